// BBS forwarding: the forward server, one forwarding process per BBS, and
// the exchange on a link (plain "S" offers, "F>" turns, then the FBB
// protocol of fbb.cpp when both sides announced it).
//
// Processes:
//   "FWD server" (fwdstart): waits on its timer or a kick, then runs one
//     pass (fwdproc) that starts a "Mbox forwarding" process (startfwd) per
//     BBS with something waiting or to be polled.
//   "Mbox forwarding": connect -> script -> identifiers -> our messages
//     (plain, or dofbbfwd) -> "F>" and the remote's messages -> exitbbs.
// A remote that calls us runs the same sending code from its own mailbox
// process ("F>": dorevfwd; "FA"/"FB"/"FF": dofbbfwd).
//
// Messages are marked done (forwarded in a public area, killed in a private
// one) in the session table only after the peer took them; the marks reach
// the area when it is closed, so a dropped link offers the rest again.
#ifndef KROV_MAIL_FORWARD_H
#define KROV_MAIL_FORWARD_H

#include <string>
#include <vector>

#include "mail/fwdfile.h"
#include "mail/fwdproto.h"

struct mbx;

// One message-sending run on a link.
struct fwd {
    struct mbx *m;
    fwdblock blk;          // the BBS's block of the forward file
    bool noiac = false;    // binary blocks go out without 0xFF doubling
    char bid[15] = {};     // BID of the message being offered ("$...")
};

extern int FwdUsers;       // forwarding processes running
extern int Fwdinterval;    // seconds between passes, 0 none
#define FWD_STACK 2048

// The blocks of the forward file (empty when it cannot be read).
std::vector<fwdblock> fwd_readfile(void);
// The session's applicable block into f->blk: 0, or -1 when there is none
// now, or when FBB forwarding is agreed and an expiry run is active.
int fwdinit(struct fwd *f);

// Offer message n of the open area (dest: destination override or null).
// 0 done (sent, refused or skipped), -1 the link failed.
int sendmsgtobbs(struct fwd *f, int n, const char *dest);
// The offer line of message n and its subject; bulletin set for a public
// area. 0, or -1 when it is not to be offered.
int makecl(struct fwd *f, int n, const char *dest, std::string &line, std::string &subject, int *bulletin);
// Send the text of message n (plain forwarding). 0, or -1 when the stored
// message is incomplete (the peer has been told) or the link failed.
int sendmsg(struct fwd *f, int n);
// The text of message n as it is forwarded (our R: line, stored R: lines,
// body), with "\r\n" line ends when crlf. 0, or -1 when incomplete.
int fwd_msgtext(struct fwd *f, int n, std::string &text, bool crlf);
// text as it goes out on the session: on telnet connections every 0xFF
// doubled.
std::string fwd_telnet_text(struct mbx *m, const std::string &text);
// Mark message n done for the session's BBS.
void fwd_markdone(struct mbx *m, int n);
// Message n is already forwarded to the session's BBS (marked, or listed
// in its record).
bool fwd_already(struct mbx *m, int n);
// A line from the link into m->line, waiting at most the idle time-out (300
// seconds when none is set). The count, or -1.
int fwd_getline(struct mbx *m);
// Whether a forwarding command may run on this session (BBS privilege or a
// forward-file block of its own on TCP); prints "Permission denied." if not.
bool fwd_allowed(struct mbx *m);
// Our messages for the BBS of f (the reverse forward procedure). 0, or -1
// when the link failed.
int fwd_sendall(struct fwd *f);

// Console: start forward / stop forward [n] (start/main.cpp tables).
int dostartfwd(int argc, char *argv[], void *p);
int dostopfwd(int argc, char *argv[], void *p);
// Process bodies.
void fwdstart(int, void *, void *);
void fwdproc(const char *target);
void startfwd(int, void *name, void *);

#endif
