// Handlers of the mailbox command table `Mbcmds` and the session services
// they share. Every handler has the command-handler signature with the
// session's struct mbx as its user pointer; output goes to the process's
// standard output (the caller's socket). Result -2 ends the session, 1 makes
// the command loop answer "Bad syntax.".
//
// The handlers live with their subjects: the session core (mbx.cpp,
// mbxarea.cpp, mbxconf.cpp), reading (mbxread.cpp), help and sysop mode
// (mbxhelp.cpp), sending (mbxsend.cpp), gateways and files (mbxgw.cpp,
// mbxnet.cpp, mbxfile.cpp, hfdd.cpp), forwarding (mail/forward.cpp,
// mail/fbb.cpp) and the APRS message center (aprs/aprsmsg.cpp).
#ifndef KROV_MAILBOX_MBXCMDS_H
#define KROV_MAILBOX_MBXCMDS_H

#include <cstdio>

struct mbx;

// --- session core: login, loop, identifiers, bye ---
int dosid(int argc, char *argv[], void *p);          // "[" system identifier
int dobye(int argc, char *argv[], void *p);          // "bye", "fq"
int doarea(int argc, char *argv[], void *p);         // A, AF, AN
int dombusers(int argc, char *argv[], void *p);      // M, ML, MS (MM/MC -> dombmovemail)

// --- reading, listing, killing ---
int doreadnext(int argc, char *argv[], void *p);     // empty line
int doreadmsg(int argc, char *argv[], void *p);      // R, RM, RH, V
int dolistnotes(int argc, char *argv[], void *p);    // L and its variants
int dodelmsg(int argc, char *argv[], void *p);       // K, KA, KM, KU
int dombmovemail(int argc, char *argv[], void *p);   // MM, MC (sysop)

// --- help, options, registration, sysop, linked-to ---
int dombhelp(int argc, char *argv[], void *p);       // "?", H, I
int dombexpert(int argc, char *argv[], void *p);     // X, XA, XM, XN, XP, XR
int doregister(int argc, char *argv[], void *p);     // REG
int dombalias(int argc, char *argv[], void *p);      // AL
int dombsemicolon(int argc, char *argv[], void *p);  // ";"
int dosysop(int argc, char *argv[], void *p);        // "@"
int dostars(int argc, char *argv[], void *p);        // "***"

// --- sending ---
int dosend(int argc, char *argv[], void *p);         // S, SP, SB, ST, SC, SF, SR

// --- gateway, network and file commands ---
int dombconnect(int argc, char *argv[], void *p);    // C
int dombtelnet(int argc, char *argv[], void *p);     // T
int dochat(int argc, char *argv[], void *p);         // O
int dombfinger(int argc, char *argv[], void *p);     // F
int dombescape(int argc, char *argv[], void *p);     // E
int dombports(int argc, char *argv[], void *p);      // P
int dombnrnodes(int argc, char *argv[], void *p);    // N
int dombnrneighbour(int argc, char *argv[], void *p);// NR
int dombjheard(int argc, char *argv[], void *p);     // J
int dombipheard(int argc, char *argv[], void *p);    // IH
int dombiproute(int argc, char *argv[], void *p);    // IP
int dombping(int argc, char *argv[], void *p);       // PI
int dodownload(int argc, char *argv[], void *p);     // D, DU, DM
int dombupload(int argc, char *argv[], void *p);     // U
int dowhat(int argc, char *argv[], void *p);         // W
int dozap(int argc, char *argv[], void *p);          // Z
int dombtip(int argc, char *argv[], void *p);        // TIP (HF data terminal)

// --- forwarding ---
int dorevfwd(int argc, char *argv[], void *p);       // "f>"
int dofbbfwd(int argc, char *argv[], void *p);       // "fa", "fb", "ff"

// Console "mbox timer [seconds]" and "mbox kick [bbs]": the forward server's
// interval and wake-up (the mbox table dispatches to these).
int dombtimer(int argc, char *argv[], void *p);
int dombkick(int argc, char *argv[], void *p);

// --- mail queue ---
// Starts a queue run unless one is running (target: a host name or null).
// Called after a message was queued and when an FBB session ends.
void smtptick(void *target);

// --- APRS message center (also the console's aprsc) ---
int dombaprs(int argc, char *argv[], void *p);       // AP

// --- paged output (reading, listing, help files, message of the day) ---
// mbx_pagestart() arms the page counter from m->morerows; mbx_pageline()
// is called after every line written and, when the page is full, asks
// "--more--" (character-mode sessions) or "More(N=no)? "; it returns 0 to
// go on and -1 when the user stopped (or the connection ended).
void mbx_pagestart(struct mbx *m);
int mbx_pageline(struct mbx *m);
// Sends a text file line by line with paging; -1 when stopped early.
int mbx_sendfile(struct mbx *m, FILE *fp);

#endif
