// Console entry points of the mail transport: the SMTP server's start and
// stop, the "smtp" command table, "mailmsg", "rewrite" and the
// remote-control listener. The start-up code and the command table call
// these; nothing below them does.
#ifndef KROV_MAIL_SMTPSERV_H
#define KROV_MAIL_SMTPSERV_H

#include <cstdint>

// One server session (the start_tcp task of `start smtp [port]`).
void smtpserv(int s, void *, void *);
int smtp1(int argc, char *argv[], void *p); // start smtp [port]
int smtp0(int argc, char *argv[], void *p); // stop smtp [port]

// Console "smtp": the table is in smtpcmd.cpp (Smtpcmds), one entry per
// sub-command in alphabetical order.
int dosmtp(int argc, char *argv[], void *p);
// "smtp relay [any | net/bits ...]" (smtpserv.cpp).
int smtp_relay_set(int argc, char *argv[]);

int domailmsg(int argc, char *argv[], void *p); // mailmsg <to> [<subj>] <msg|/pathname>
int dorewrite(int argc, char *argv[], void *p); // rewrite <address>

// The remote-control listener: start remote [port] [net/bits ...]; stop
// remote. Datagrams: 1 reset + key, 2 exit + key, 3 kick [+ 4-byte address].
int rem1(int argc, char *argv[], void *p);
int rem0(int argc, char *argv[], void *p);
// What one datagram asks for, without doing it (tests): 0 ignored, 1
// reset, 2 exit, 3 kick (with *kickaddr set).
int remote_decide(const unsigned char *buf, int len, uint32_t from, uint32_t *kickaddr);

#endif
