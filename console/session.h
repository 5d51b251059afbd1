// Sessions: one conversation on the operator's console.
//
// Each session owns two local stream sockets: keys typed while it is current
// arrive as lines on `input`, and text written to `output` is shown on its
// screen by the display pump rflush(). A client process uses them as its own
// standard input and output.
#ifndef KROV_CONSOLE_SESSION_H
#define KROV_CONSOLE_SESSION_H

#include <cstdio>

#include "kernel/kernel.h"

struct mbuf;
struct screen;

struct ttystate {
    struct mbuf *line; // the line being edited
    int echo;
    int edit;
    int crnl;
};

struct cur_dirs {
    char *dir; // absolute path, no trailing "/" except the root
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
struct session *newsession(const char *name, int type, int flags);
struct session *sm_newsession(const char *smname, const char *name, int type, int flags);
void freesession(struct session *sp);
struct session *sessptr(const char *cp);
int go(int argc, char *argv[], void *p);
// Display pump: drain every session's output socket to its screen.
void rflush(void);

#endif
