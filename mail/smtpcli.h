// The SMTP client: empties the mail queue towards other hosts.
//
// smtp_fwd() (the queue run, after the jobs for this host) -> smtp_remote()
//   -> per job bound elsewhere: lock -> mailroute(host) -> one session per
//      destination address (at most Smtpmaxcli, never more than 10)
//   -> one process "smtp_send" per new session, and the run ends.
// smtp_send(): connect (the address, then the MX hosts, then the gateway)
//   -> greeting -> [XLZW] -> EHLO/HELO -> per job MAIL, RCPT..., DATA,
//   text, final reply -> QUIT.
//   2xx: the job is removed ("250" is the only thing that removes it);
//   4xx: it stays (returned to the sender once older than "dtimeout");
//   5xx: returned to the sender with the transcript and removed.
//   Recipients refused for the time being stay in the job on their own.
// Every job lock a run takes is released on every path that does not hand
// the job to a sender, and by the sender when it is done with the job.
#ifndef KROV_MAIL_SMTPCLI_H
#define KROV_MAIL_SMTPCLI_H

#include <cstdint>

#include "kernel/kernel.h"

#define SMTP_MAXCLI 10          // sessions at once, whatever "maxclients" says
#define SMTP_BUFLEN 256         // the last command kept for error reports
#define SMTP_REPLYLEN 512       // characters of a reply line read
#define SMTP_REPLYLINES 100     // lines of one (multi-line) reply at most
#define SMTP_DEFAULT_WAIT 600   // seconds for a reply when "t4" is 0

// Settings (sub-commands of "smtp").
extern int Smtpbatch;        // "batch": pipelining when the peer allows it
extern int Smtp_dtimeout;    // "dtimeout": hours, 0 none
extern int Smtpmaxcli;       // "maxclients"
extern int Smtpsendlzw;      // "sendlzw": offer XLZW
extern int Smtp_t4;          // "t4": seconds for connecting and each reply, 0 none
extern int Smtpusemx;        // "usemx": look up mail exchangers
extern int32 Gateway;        // "gateway": smart host address, 0 none
extern char *Gatewayname;    // its name as given (heap), null none
extern int Smtpclicnt;       // sessions now

// The remote branch of the queue run (fills Smtp_fwd_remote).
void smtp_remote(const char *target);
// The route of a host that is not this one: its first mail exchanger when
// "usemx" is on, else its address, else the gateway, else 0 (fills
// Smtp_route_remote).
int32 smtp_route(const char *host);

// The sub-commands this module adds to the "smtp" table.
int dosmtpbatch(int argc, char *argv[], void *p);
int dosmtpdtimeout(int argc, char *argv[], void *p);
int dosmtpgateway(int argc, char *argv[], void *p);
int dosmtpkill(int argc, char *argv[], void *p);
int dosmtplist(int argc, char *argv[], void *p);
int dosmtpmaxcli(int argc, char *argv[], void *p);
int dosmtpsendlzw(int argc, char *argv[], void *p);
int dosmtpt4(int argc, char *argv[], void *p);
int dosmtpusemx(int argc, char *argv[], void *p);

#endif
