// Sending messages from the mailbox (the S command family, in mbxsend.cpp)
// and the bulletin-id history it shares with the SMTP server.
//
// History file (Historyfile): one line per BID received, "BID seconds\n";
// the first word is the BID. Writers hold the lock Historyfile + ".lck"
// (mlock with an empty name) while they append; expiry rewrites it under
// the same lock.
#ifndef KROV_MAILBOX_MBXSEND_H
#define KROV_MAILBOX_MBXSEND_H

struct mbx;
struct list;

// The destination words after S: "name [@ host] [< from] [$bid]" (the
// separators alone or attached) into m->to, m->tofrom, m->tomsgid; -1 on a
// syntax error.
int mbx_to(int argc, char *argv[], struct mbx *m);
// The header lines of the message being sent, into m->tfile.
void mbx_data(struct mbx *m, struct list *cclist, const char *extra);
// Prepare a reply to message argv[1] (or the current one): m->to,
// m->subject, the carbon copies and the In-Reply-To line (*extra, heap).
int mbx_reply(int argc, char *argv[], struct mbx *m, struct list **cclist, char **extra);

#define BIDMAX 12 // characters of a BID taken from a message id

// 1 when the BID is known: one of this system's own ("digits_name" with the
// first label of this host's name), or a line of the history file (case
// ignored). An empty BID is unknown.
int msgidcheck(const char *bid);
// Append the BID to the history file (the lock waited for up to 30 times,
// 2 s apart; the line synced). 1 stored, 0 not.
int storebid(const char *bid);

// Whether a user without third-party rights may send to `to`: this host's
// first label, "sysop" or a public area.
int thirdparty(struct mbx *m);

// For a message from a BBS whose text came whole (FBB forwarding): its
// leading R: lines are read as the send command reads them (by the
// "bulletin" settings: return address into m->origbbs, date into m->date,
// the loop hold and X-Forwarded-To lines), then the header and its empty
// line go into m->tfile. The caller writes the text, R: lines included.
void mbx_bbs_header(struct mbx *m, const char *text);

// Console "bulletin" and its settings (R: line handling of incoming
// bulletins).
int dobulletin(int argc, char *argv[], void *p);
extern int Rfwdcheck, Rdate, Rreturn, Rholdold, Rhold;
// BBS names of the forward file (upper case) and the count of sessions
// collecting R: lines (the list is not re-read meanwhile).
extern char *Fwdbbs[];
extern int Nfwdbbs, Checklock;

#endif
