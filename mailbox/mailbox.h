// The mailbox session record. One struct mbx per session, kept in the list
// `Mbox`; the session code owns it, the store (mailbox/store.h) reads and
// updates the area fields (`mboxsize` to `newlastread`) and nothing else.
#ifndef KROV_MAILBOX_MAILBOX_H
#define KROV_MAILBOX_MAILBOX_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

struct proc;
struct tipcb;

// One message of the open area, numbered from 1 in `mbox`.
struct let {
    long start;       // offset in P.txt: the sum of the sizes before it
    long size;        // bytes
    char status;      // BM_* bits (mailbox/store.h)
    long msgid;
    long indexoffset; // offset of its record in P.ind
};

#define MBXNAME 20
#define MBXLINE 127
#define AREALEN 64

struct mbx {
    struct mbx *next;
    int state;
    int family;             // 0 TCP/IP, 1 AX.25, 2 NET/ROM, 3 local
    char name[MBXNAME + 1]; // login name, lower case
    char call[7];           // AX.25 address form
    char *username, *homebbs, *IPemail;
    long last;              // previous login, seconds since 1970
    char *to, *origto, *tofrom, *origbbs, *tomsgid, *subject, *date;
    FILE *mfile, *tfile, *tfp;
    char line[MBXLINE + 2];
    int sid;
    char stype;
    int type;
    int user;               // socket of the connection
    struct proc *proc;
    char escape;
    long privs;
    uint32_t tel_opts[2];
    uint32_t opt_defined[2];
    char *path;
    char *startmsg;
    long mboxsize;          // bytes of P.txt when the area was last read
    int mycnt;
    struct let *mbox;       // [0] unused, [1..nmsgs]
    int current;
    int nmsgs;
    int newmsgs;
    int change;
    int anyread;
    char area[AREALEN + 1]; // name form
    int areatype;           // 0 other's private, 1 own private, 2 public
    int lockcnt;
    int morerows;
    long lastread, newlastread;
    char *stdinbuf, *stdoutbuf;
    struct tipcb *tip;
    // Store bookkeeping, not part of the classic record: which P.txt the
    // table was read from, so that a rewrite by another process in between
    // is noticed and the marks are carried over by message id.
    dev_t mboxdev;
    ino_t mboxino;
};

#define AREA_OTHER 0
#define AREA_OWN 1
#define AREA_PUBLIC 2

#define SID_MAILBOX 0x0001 // peer is a BBS
#define PRIV_NOTRACK 0x80000L // no last-read tracking

#endif
