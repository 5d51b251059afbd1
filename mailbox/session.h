// Mailbox sessions: the command loop every caller of the BBS runs, and the
// settings of the `mbox` console command.
//
// Entry: a server process calls mbx_incom(socket, type) with the accepted
// connection; it returns when the session is over. Inside:
//   newmbx() -> mbx_getname() (login or callsign) -> loguser() -> SID,
//   greeting, own area (changearea) -> loop { mbxrecvline() -> alias ->
//   mbx_parse() -> Mbcmds handler -> putprompt() } -> exitbbs().
// Every session is its own process; the handlers it runs print with
// tprintf(), which goes to the caller's socket. The `Mbox` list and the
// counters are read by other processes (M, mbox status, the console status
// line); the kernel only switches processes while one waits, so no locks.
//
// Other modules use this header only: add declarations, never rename.
#ifndef KROV_MAILBOX_SESSION_H
#define KROV_MAILBOX_SESSION_H

#include <cstdint>
#include <ctime>

#include "mailbox/mailbox.h"

struct tipcb;

// --- sid bits (struct mbx sid) ---
#define MBX_SID 0x0001        // peer is a BBS (also SID_MAILBOX)
#define MBX_SID_RLI 0x0002    // RLI-type BBS
#define MBX_SID_HIER 0x0004   // hierarchical addresses and bulletin ids ("h" and "$")
#define MBX_SID_EXPERT 0x0008 // expert user
#define MBX_SID_AREA 0x0010   // area name in the prompt
#define MBX_SID_NRID 0x0020   // NET/ROM identity before the prompt
#define MBX_SID_FBBCMP 0x0040 // FBB compressed forwarding agreed ("b", fbb 2)
#define MBX_SID_MID 0x0100    // message ids ("m")
#define MBX_SID_FBB 0x0200    // FBB BBS (type letter F)
#define MBX_SID_REPLYTO 0x0400 // add a Reply-To: header to mail sent
#define MBX_SID_FBBFWD 0x0800 // FBB-style forwarding agreed ("f"): no prompt
#define MBX_SID_LINEMODE 0x1000 // not character-mode capable
#define MBX_SID_NOCMP 0x2000  // FBB compression refused for this account

// --- privilege bits (struct mbx privs, from the user file) ---
#define MBX_PRIV_KILLANY 0x4L
#define MBX_PRIV_AX25GW 0x8L       // C port call
#define MBX_PRIV_TELNET 0x10L      // T, F, PI, APRS message center
#define MBX_PRIV_NETROM 0x20L      // NET/ROM connects, nodes, routes
#define MBX_PRIV_SYSOP 0x40L
#define MBX_PRIV_EXCLUDED 0x80L    // refused after identification
#define MBX_PRIV_NOSEND 0x400L
#define MBX_PRIV_NOREAD 0x800L
#define MBX_PRIV_NO3RDPARTY 0x1000L
#define MBX_PRIV_BBS 0x2000L
#define MBX_PRIV_EXPERT 0x4000L
#define MBX_PRIV_NOESCAPE 0x10000L
#define MBX_PRIV_NOPORTS 0x20000L  // no P, J, IP
#define MBX_PRIV_NOLINKED 0x40000L // no "***"
#define MBX_PRIV_NOTRACK 0x80000L  // = PRIV_NOTRACK
#define MBX_PRIV_NOCMP 0x100000L

// --- session states (struct mbx state) ---
#define MBX_LOGIN 0
#define MBX_CMD 1
#define MBX_SUBJ 2
#define MBX_DATA 3
#define MBX_REVFWD 4
#define MBX_TRYING 5
#define MBX_FORWARD 6
#define MBX_GATEWAY 7
#define MBX_READMSG 8
#define MBX_UPLOAD 9
#define MBX_DOWNLOAD 10
#define MBX_CHAT 12
#define MBX_WHAT 13
#define MBX_SYSOPTRY 14
#define MBX_SYSOP 15

// --- connection types (struct mbx type, mbx_incom's type) ---
#define MBX_TYPE_TELNET 64 // every TCP connection; the default
#define MBX_TYPE_NETROM 32
#define MBX_TYPE_TIP 256   // telephone tip line: pass the struct tipcb as tip

// --- families (struct mbx family) ---
#define MBX_FAM_TCP 0
#define MBX_FAM_AX25 1
#define MBX_FAM_NETROM 2
#define MBX_FAM_LOCAL 3

#define MBX_ESCAPE 20   // control-T, the initial gateway escape character
#define MBX_MOREROWS 20 // initial lines per page
#define MBX_PATHLEN 128 // bytes of the path buffer
#define MBX_STACK 2048  // stack of a mailbox server process
#define MBX_TCP_PORT 23
#define MBX_MAXSESSIONS 1000 // sessions at most, whatever `maxusers` says

// --- sessions ---
extern struct mbx *Mbox;    // every open session, oldest first
extern int BbsUsers;        // open sessions
extern int Totallogins;     // successful logins since start-up
extern int DiffUsers;       // past-user entries ever created

// Process body of one mailbox connection (a procfunc for newproc(), stack
// MBX_STACK): s the accepted socket, which the session owns from here on
// and closes before it returns; t the connection type as an integer in the
// pointer (MBX_TYPE_*, an AX.25 link's address class; 0 means telnet); p the
// struct tipcb of a tip line (MBX_TYPE_TIP), else null, kept in m->tip.
void mbx_incom(int s, void *t, void *p);
// A zeroed session appended to Mbox and counted in BbsUsers; null when
// `maxusers` is reached.
struct mbx *newmbx(void);
// Teardown: drain, close the socket, write the area back, free, unlink.
void exitbbs(struct mbx *m);
// One line into m->line (at most 127 characters, terminated). The count,
// -1 at end of connection or idle time-out with nothing read, -2 when the
// user typed the escape character.
int mbxrecvline(struct mbx *m);
// Parse and run m->line against Mbcmds: the handler's result.
int mbx_parse(struct mbx *m);
void putprompt(struct mbx *m);
// Telnet and tip sessions without the linemode bit.
int charmode_ok(struct mbx *m);
// Prompt, read a line; a non-empty one replaces *field (heap copy, newline
// removed). The reader's result.
int mbxpromptingread(const char *prompt, struct mbx *m, char **field);
// Selects area name (any form) as the current area (see mbxarea.cpp).
void changearea(struct mbx *m, const char *name);
// Rewrites the user's line of the user defaults file.
void updatedefaults(struct mbx *m);
// Lists the public areas with mail since the user's previous login;
// the number listed.
int listnewmail(struct mbx *m);
// The NET/ROM identity text of prompts ("ALIAS:CALL " or "CALL ").
const char *mbx_nrid(void);
// The session whose process is pp (the running handler's), or null.
struct mbx *mbx_of(struct proc *pp);
// 1 when the login name came only from a wildcard default entry whose
// password is "*" (anyone may give that name): such a session owns no
// private area that exists already.
int mbx_guest(const struct mbx *m);
// Sends the telnet option command (WILL..DONT, option) to the session.
void mbx_telopt(struct mbx *m, int cmd, int opt);

// The table of user commands, in table order, and its terminating entry.
struct cmds;
extern const struct cmds Mbcmds[];

// --- settings (mbox ...) ---
extern int Mbattend;        // attend
extern int Mfbb;            // fbb 0..2 [2]
extern int Mbheader;        // header (our R: line)
extern int Mbifilter;       // ifilter
extern int MbMaxUsers;      // maxusers [0: none]
extern int Mbnewmail;       // newmail [1]
extern int Mbnobid;         // nobid
extern int Mbnrid;          // nrid
extern int MbRegister;      // register [1]
extern int Mbsecure;        // secure
extern int Mbsendquery;     // sendquery [1]
extern int Mbshowalias;     // showalias
extern int MbSmtptoo;       // smtptoo
extern long Mbtdiscinit;    // tdisc, seconds [0: none]
extern int Mbtrace;         // trace
extern char *Mbfwdinfo;     // fwdinfo, or null
extern char *Mbhaddress;    // haddress (upper case), or null
extern char *Mbqth;         // qth, or null
extern char *Mbzip;         // zipcode, or null
extern char *Mtmsg;         // tmsg (with its newline), or null
// The sysop password of the challenge and linked-to commands, or null.
const char *mbx_sysop_password(void);
// The BBS callsign as text ("N0CALL-1"), from Bbscall, else Mycall; "" when
// neither is set. Static buffer.
const char *mbx_bbscall(void);

// Statistics (MS, mbox mailstats).
extern int MbSent, MbRead, MbRecvd, MbForwarded;
// Watched mail counted by the last mail-for tick (console status line).
extern int MbWatched;

// Aliases (mbox alias): a line equal to name (case ignored) runs cmd.
struct alias {
    struct alias *next;
    char *name; // upper case
    char *cmd;
};
extern struct alias *AliasList;

// Past users, most recently seen first; capped (oldest dropped).
struct pu {
    struct pu *next;
    int32_t time;  // secclock() of the last login
    int number;    // logins
    char name[MBXNAME + 1];
};
extern struct pu *Pu;
#define MBX_PU_MAX 1000

// Console "mbox ..." and its table.
int domailbox(int argc, char *argv[], void *p);
// Console "start telnet [port]" / "stop telnet [port]".
int mbxtcpstart(int argc, char *argv[], void *p);
int mbxtcpstop(int argc, char *argv[], void *p);

// User defaults: one line parsed (see mbxconf.cpp/mbx.cpp), for tests.
struct mbx_udef {
    char name[MBXNAME + 1];
    unsigned long last;
    int morerows;
    int sidbits; // A/N/P/R/X as MBX_SID_*
    char username[64], homebbs[64], email[128];
    char conn;   // 'A', 'N', 'T'
};
// 0 when line is a user defaults line (its name need not match anything).
int mbx_parse_udef(const char *line, struct mbx_udef *u);
// The telnet option state machine of the line reader, fed one byte at a
// time; exposed for the unit tests and the fuzz target. Returns the data
// byte (0..255) or -1 when the byte was part of a command. Answers go to
// the session's socket (m->user).
struct mbx_telnet {
    int state;
    int cmd;
};
int mbx_telnet_byte(struct mbx *m, struct mbx_telnet *t, int c);

#endif
