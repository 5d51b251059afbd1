// The telephone ("tip") mailbox and the HF data terminal: the mailbox on
// plain serial lines.
//
// start tip <iface> -> tip_proc ("Mbox tip"): takes the port from its
// framing (raw = bitbucket, receive process suspended), then per caller:
// modem line up, wait for carrier (modem lines), a local socket pair, a
// mailbox session on one end ("MBOX Tip Server", type 256), the reader
// "Mbox tip in" (line -> editor -> mailbox) and the 1-second idle timer.
// The tip process itself copies mailbox -> line, answering the mailbox's
// telnet echo negotiation. The session ends on a closed mailbox, the idle
// time-out, lost carrier or stop tip; then the line rests and waits again.
//
// TIP <iface> <call> (mailbox command, dombtip): the session process reads
// the HF controller ("<iface> hfdd in") and a second process ("<iface>
// hfdd out") initialises it, connects and copies the user's typing.
//
// The byte-level rules (line editor, telnet filter, idle count, HF command
// blocks and the "+++" escape) are pure functions below so they can be
// tested without a line.
#ifndef KROV_MAILBOX_TIP_H
#define KROV_MAILBOX_TIP_H

#include <string>

#include "iface/iface.h"
#include "kernel/kernel.h"

#define TIP_ECHO_MBX 251  // the mailbox echoes (it sent IAC WILL ECHO)
#define TIP_ECHO_LINE 252 // the tip side echoes and edits
#define TIP_LINE 127      // characters handed over at most in one line
#define TIP_DEFTIMEOUT 180
#define TIP_WARNSECS 60

// Line editor state of the tip side.
struct tip_edit {
    char buf[TIP_LINE + 1];
    int len;
    int lastcr; // the previous byte was a carriage return
};

struct tipcb {
    struct tipcb *next;
    struct proc *proc;   // "Mbox tip"
    struct proc *in;     // "Mbox tip in"
    struct iface *iface;
    struct timer timer;  // 1 s idle tick
    if_rawfn rawsave;    // the port's own output routine, put back at the end
    int s;               // tip end of the socket pair, -1 none
    int echo;            // TIP_ECHO_MBX or TIP_ECHO_LINE
    int asy_dev;
    int default_timeout; // s, 0 none
    int timeout;         // s left
    int firstwarn;       // the one-minute warning is still to come
    int chk_modem_cd;    // modem line: wait for and watch carrier
    int raw;             // copy bytes unchanged
    // Kept beyond the classic record:
    struct proc *rxsave; // the framing receive process, suspended meanwhile
    int stopping;        // stop tip asked for
    int hangup;          // the current session must end (idle, carrier)
    struct tip_edit ed;
    int tnstate;         // telnet filter state (mailbox -> line)
    int tncmd;
    struct proc *mbxproc; // the session's process while it runs
};
extern struct tipcb *Tiplist;

// --- pure rules ---

// One byte from the line. lineecho: the tip side echoes and edits (else the
// byte goes over as it is). Echo bytes are appended to *echo, text for the
// mailbox to *out. A CR LF pair is one line end.
void tip_editbyte(struct tip_edit *ed, int c, bool lineecho, std::string *echo, std::string *out);

// One byte from the mailbox: bytes for the line go to *line ("\n" as
// "\r\n"), answers to the mailbox to *reply; *echo follows IAC WILL/WONT ECHO.
void tip_tnbyte(int *state, int *cmd, int c, int *echo, std::string *line, std::string *reply);

// The idle count, once a second (carrier present or not watched).
enum tip_idle { TIP_IDLE_NONE, TIP_IDLE_WARN, TIP_IDLE_HANGUP };
enum tip_idle tip_idletick(struct tipcb *tip);
// A byte came from the line.
void tip_idlereset(struct tipcb *tip);

// HF controller commands (0x80 escapes a command byte).
#define HF_ESC 0x80
#define HF_MYCALL 0x13
#define HF_CONNECT 0x10
#define HF_DISCONNECT 0x07
#define HF_ST_TRYING 0x10
#define HF_ST_CONNECTED 0x20
#define HF_ST_FAILED 0x24
#define HF_ST_LINKLOST 0x23
// The four initialisation blocks, sent one second apart.
extern const std::string Hf_init[4];
// code followed by text, each character escaped, then the end 0x80 0x00.
std::string hf_callcmd(int code, const char *call);

// One character typed in the data state. Bytes for the modem go to *modem;
// returns 1 when a line end closed a run of exactly three "+" (the escape).
// A run of "+" is withheld while it lasts and passed on by whatever else
// follows it.
int hf_typed(int *plus, int c, std::string *modem);

// --- commands ---
int tipstart(int argc, char *argv[], void *p); // start tip <iface> [m] [seconds]
int tip0(int argc, char *argv[], void *p);     // stop tip <iface>
int dombtip(int argc, char *argv[], void *p);  // mailbox TIP <iface> <call>

// Session glue (tipsess.cpp): runs the caller's mailbox session on socket
// s (type 256, m->tip = tip); forgets tip in every session that names it.
void mbx_incom_tip(int s, struct tipcb *tip);
void mbx_tipgone(struct tipcb *tip);

// The tip line that owns ifp's port, or null.
struct tipcb *tip_find(const struct iface *ifp);

#endif
