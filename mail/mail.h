// Mail transport: the address pipeline, the mail queue and local delivery.
//
// Every message enters the queue directory `Mailqdir` as one job:
//   queuejob(data, host, to, from)
//     -> id = get_msgid(); Mailqdir/<id>.lck taken (mlock)
//     -> <id>.txt created exclusively, the message copied, fsynced
//     -> <id>.wrk written beside it under a temporary name, fsynced,
//        linked into place (never over an existing job), directory synced
//     -> lock released
// so a job whose .wrk exists is complete and on disk. Job files:
//   <id>.txt  the message (RFC 822 header, empty line, body; "\n" line ends)
//   <id>.wrk  line 1 destination host (this host's name: local delivery),
//             line 2 the sender, then one recipient per line
//   <id>.lck  lock while the job is written or worked on
// A ".wrk" is only ever replaced whole (rename), never edited in place.
//
// The queue run (process "smtp_fwd", started by smtptick()) takes each job's
// lock in turn; jobs for this host are delivered here (mailit() into the
// areas, through the store); then Smtp_fwd_remote, when set, runs in the
// same process for the jobs bound elsewhere (the SMTP client).
//
// Address pipeline of a recipient:
//   rewrite_address() -> "refuse"? -> validate_address() (may cut "@host")
//   -> local: expandalias(); remote: addlist(REMOTE)
//
// Everything runs in the calling process; the queue and delivery calls may
// wait (lock waits, disk, the resolver) and let other processes run.
#ifndef KROV_MAIL_MAIL_H
#define KROV_MAIL_MAIL_H

#include <cstdint>
#include <cstdio>

#include "kernel/kernel.h"

// --- address lists ---

#define LOCAL 1
#define DOMAIN 2 // remote
#define NOMAIL 0 // already handled

struct list {
    struct list *next;
    char *val; // the address (heap)
    char *aux; // the address as given, before rewriting (heap; may be null)
    char type; // LOCAL, DOMAIN, NOMAIL
};

// Append an entry (copies of val and aux). Returns the new entry.
struct list *addlist(struct list **head, const char *val, int type, const char *aux);
void del_list(struct list *lp);

// Longest address the pipeline handles, in characters.
#define MAIL_ADDRMAX 255

// The rewrite file applied to addr (first matching line wins; an "r" flag
// rewrites the result again). A new string (k_free), or null when no line
// matches. The result "refuse" means the address is not accepted.
char *rewrite_address(const char *addr, int filecheck);
// 0 invalid, LOCAL, DOMAIN. addr is writable and may lose a "@thishost"
// part; a "%" hack turns the last "%" into "@".
int validate_address(char *addr);
// Local recipients of addr from the alias file appended to *head (or addr
// itself as LOCAL with orig as aux when it is no alias).
void expandalias(struct list **head, const char *addr, const char *orig);
// Where mail for host goes: this host's address for "" or one of its names,
// else the remote route (Smtp_route_remote when set: MX, gateway), else the
// host's address, else 0.
int32 mailroute(const char *host);
// One of this system's names (the host name, case ignored).
int mail_islocalhost(const char *host);
// The SMTP client's remote routing (MX records, the gateway). Null: plain
// address lookup.
extern int32 (*Smtp_route_remote)(const char *host);

// --- queue ---

// One job as read from its ".wrk" file.
struct mailjob {
    char id[16];      // job name (decimal id)
    char *host;       // line 1
    char *from;       // line 2
    struct list *to;  // the recipients, type NOMAIL
};
// Create a job in Mailqdir from the message data (read from its current
// position to the end). 0 on success (the job is on disk), 1 on failure
// (nothing is left behind).
int queuejob(FILE *data, const char *host, struct list *to, const char *from);
// The same in Routeqdir, for an external router ("From: " / "To: " lines).
int router_queue(FILE *data, const char *from, struct list *to);
// Read Mailqdir/<id>.wrk into job; 0 or -1. mailjob_free() releases it.
int mailjob_read(const char *id, struct mailjob *job);
void mailjob_free(struct mailjob *job);
// Replace the job's recipients with to (written whole, synced, renamed into
// place); an empty list removes the job. 0 or -1.
int mailjob_rewrite(const struct mailjob *job, struct list *to);
// Remove a job's files (.wrk first, then .txt). The caller holds its lock.
void mailjob_remove(const char *id);
// Job lock: 0 taken, -1 busy.
int mailjob_lock(const char *id);
void mailjob_unlock(const char *id);
// The job ids waiting in Mailqdir (the names of the ".wrk" files), in
// ascending order, at most max of them; returns how many are in ids
// (caller frees each with k_free).
int mailq_list(char **ids, int max);

// The queue run for one target (a host name, or null for every job). In the
// process "smtp_fwd"; smtptick() (mailbox/mbxcmds.h) starts it.
void smtp_fwd(int, void *target, void *);
// Remote branch of the queue run, filled by the SMTP client: called once at
// the end of each run, in the "smtp_fwd" process, after the jobs for this
// host have been delivered; target as given to smtptick() (may be null). It
// scans Mailqdir itself (mailq_list, mailjob_lock, mailjob_read) and skips
// jobs whose host is local (mail_islocalhost). Null: remote jobs wait.
extern void (*Smtp_fwd_remote)(const char *target);
// Make the queue run happen within secs seconds (keeps the timer's period).
void smtp_kicksoon(int secs);
// The queue timer and its period in seconds ("smtp timer"; 0: no periodic
// runs). smtp_settimer() sets the period and restarts the timer.
extern struct timer Smtpcli_t;
extern uint32_t Smtp_period;
void smtp_settimer(uint32_t secs);

// --- delivery ---

// Deliver the message data (from its start) from `from` to every entry of
// to (LOCAL into the areas, DOMAIN queued per host). requeue: a busy area
// re-queues that recipient as a job for this host. Nonzero when something
// failed.
int mailit(FILE *data, const char *from, struct list *to, int requeue);
// Rewrite, validate and expand to, then queue the message for this host
// (from not empty) or deliver it at once (empty sender: bounces). 0 or
// nonzero.
int mailuser(FILE *data, const char *from, const char *to);
// A delivery report about the message data: a failure report with the
// transcript lines (bounce set) or a return receipt, to `to` (or the
// message's Errors-To:). 0 sent, -1 not.
int mdaemon(FILE *data, const char *to, struct list *transcript, int bounce);
// Append one line to the mail log (Maillog), time first.
void smtplog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// --- dates and ids ---

// "%s, %.2d %s %04d %02d:%02d:%02d %.3s\n" of t (local time); static.
const char *ptime(const time_t *t);
// The standard 24-character time text without its newline; static.
const char *mail_ctime(time_t t);

// --- settings (console "smtp") ---

#define SMTP_PORT 25
#define QUEUE 1 // "smtp mode queue"
#define ROUTE 0
extern int Smtpmode;
extern int Smtptrace;      // trace level
extern int Smtpquiet;      // no bell with "New mail for"
extern int Smtpslzw;       // server accepts XLZW
extern int SmtpServTdisc;  // server idle seconds, 0 none
extern int Smtpmaxserv;    // server sessions at once, 0 no limit
extern int Smtpservcnt;    // server sessions now
extern long Smtpmaxsize;   // largest accepted message in bytes, 0 no limit
extern int Smtpmaxrcpt;    // recipients per message
extern int Smtpexpn;       // EXPN and VRFY answered
// The relay list: sources allowed to send to remote recipients. Empty
// means everyone (so partner systems keep working).
int smtp_relay_ok(uint32_t addr);

#endif
