// Sessions: one conversation on the operator's console.
//
// Each session owns two local stream sockets: keys typed while it is current
// arrive as lines on `input`, and text written to `output` is shown on its
// screen by the display pump rflush(). A client process uses them as its own
// standard input and output.
//
// References: the session holds one reference to each of `input` and
// `output`, and every process using them as its input or output holds one of
// its own (the client from newsession(), its children from newproc()). No
// process owns these sockets, so a dying process only closes its own
// references and the numbers stay valid until freesession() closes the
// session's. `s` is the session's reference to the network socket: a client
// that closes `s` itself sets it to -1 first. A client that dies without
// freeing its session has it freed by killproc() (sess_procdied()).
//
// Everything here runs in process context, never in the tick; the session
// table is shared by the keyboard, the clients and the display pump without
// locks because switching is cooperative.
#ifndef KROV_CONSOLE_SESSION_H
#define KROV_CONSOLE_SESSION_H

#include <cstdio>

#include "kernel/files.h"
#include "kernel/kernel.h"

struct mbuf;
struct screen;

struct ttystate {
    struct mbuf *line; // the line being edited
    int echo;
    int edit;
    int crnl;
};


struct session {
    int type;
    int num;
    char *name;
    void *cb;
    struct proc *proc;
    struct proc *proc1, *proc2;
    int s;
    FILE *record;
    char *rfile;
    FILE *upload;
    char *ufile;
    struct ttystate ttystate;
    struct screen *screen;
    int input, output;
    int flowmode;
    int row;
    int morewait;
    int tsavex, tsavey, bsavex, bsavey;
    int split;
    struct cur_dirs *curdirs;
    // Host-side bookkeeping, not part of the classic record.
    struct proc *freeing; // the process inside freesession() for it, else null
};

// Session kinds (index into Sestypes).
#define FREE 0
#define TELNET 1
#define FTP 2
#define AX25TNC 3
#define FINGER 4
#define PING 5
#define NRSESSION 6
#define COMMAND 7
#define MORE 8
#define HOPCHECK 9
#define TIP 10
#define PPPPAP 11
#define DIAL 12
#define DQUERY 13
#define DCLIST 14
#define RLOGIN 15
#define REPEAT 16
#define LOOK 17
#define TRACESESSION 18
#define AXUI 19
#define EDIT 20
#define NNTP 21
extern const char *const Sestypes[];

#define SPLIT 1
#define SWAP 2

extern unsigned Nsessions;
extern struct session *Sessions;
extern struct session *Command, *Current, *Lastcurr, *Trace;

void alloc_sessions(void);
// A session of kind type for the calling process, in the lowest free slot
// (the trace kind: only the last one); name is copied (may be null); flags
// SPLIT, SWAP (do not make it current). Except for the trace kind the
// caller's input and output are closed (one reference each) and replaced by
// the session's new sockets. Null when no slot is free: the caller prints
// "Too many sessions\n". May wait only for the screen layer (never here).
struct session *newsession(const char *name, int type, int flags);
// The same for start-up: sockets for every kind, the caller's previous input
// and output are not closed; smname names the session manager (null or ""
// for the default; the pipe console has only one).
struct session *sm_newsession(const char *smname, const char *name, int type, int flags);
// End sp: shows pending output, kills proc1/proc2, closes s, the files and
// the sockets (the session's references and the owner's), and returns the
// display to Command. Waits (yields once), so any process may run first.
// Null, free slots, the command session and a session already being freed
// are ignored.
void freesession(struct session *sp);
// Called by killproc() for a dying process pp, before its sockets go:
// frees every session pp runs (unless one is being freed already, which then
// forgets pp) and forgets pp as proc1/proc2. May wait (freesession).
void sess_procdied(struct proc *pp);
// The session numbered cp (decimal digits only), or Lastcurr when cp is null;
// null when out of range, not a number or not in use.
struct session *sessptr(const char *cp);
// The session p if it is a slot of the table in use, else null. For user
// pointers handed to command handlers, which need not be sessions.
struct session *sess_check(void *p);
int go(int argc, char *argv[], void *p);
// Display pump: drain every session's output socket to its screen. Runs in
// the caller (the idle wait, freesession); never waits.
void rflush(void);

// The FTP client's data connection of an FTP session, -1 when none. Weak:
// the FTP client defines it; until it is linked in there is none.
int ftp_datasock(const struct session *sp) __attribute__((weak));

// Console commands (sesscmd.cpp); p is the default session (Lastcurr at the
// console, null from command files).
int dosession(int argc, char *argv[], void *p);
int doclose(int argc, char *argv[], void *p);
int doreset(int argc, char *argv[], void *p);
int dokick(int argc, char *argv[], void *p);
int dorecord(int argc, char *argv[], void *p);
int doupload(int argc, char *argv[], void *p);

#endif
