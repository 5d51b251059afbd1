// POP3: the server that lets a user's mail program fetch the messages of
// that user's private mail area, and the client (`popmail`) that fetches
// mail periodically from other POP3 servers into a local area. Both speak
// the non-standard "XLZW bits mode" to switch the connection to the
// station's LZW stream compression.
//
// Server: start pop3 -> start_tcp() -> popserv() in a process "POP3 Server"
//   per connection: USER/PASS against the popusers file, then the area lock
//   is held until the session ends; the messages are those of the area's
//   index (mailbox/store.h); QUIT writes the area back without the deleted
//   ones through the store's rewrite (closenotes), anything else leaves it
//   as it was.
// Client: popmail addserver -> timer per entry -> mailtick() (timer
//   process) -> process "POP3 Client" running pop3_job(): RETR each message,
//   store it in the local area, only then DELE it; QUIT at the end makes the
//   server remove exactly the stored messages.
#ifndef KROV_MAIL_POP3_H
#define KROV_MAIL_POP3_H

#include <cstdint>
#include <ctime>

#include "kernel/kernel.h"

#define POP3_PORT 110
#define POP3_CMDLEN 1024   // characters of a command line
#define POP3_IDLE_MS 600000 // server idle alarm
#define POP3_MAXFAIL 3     // failed PASS before the server hangs up
#define POP3_REPLYLEN 511  // characters of a reply line the client reads

// Settings of the `popmail` command.
extern int Popuselzw; // "pop lzw": client offers and server accepts XLZW
extern int Popquiet;  // "mail quiet": no bell with the new-mail message
extern int Poptrace;  // "mail tracing"
extern int Popservcnt; // POP3 server sessions now (status line)

// Milliseconds the server waits after a failed PASS (tests shorten it).
extern int32 Pop_faildelay_ms;

// One `popmail addserver` entry.
struct popserv_ent {
    struct popserv_ent *next;
    char *name;          // server host name
    const char *proto;   // "pop3"
    struct timer timer;  // poll interval
    int lowtime, hightime; // window hhmm; -1 none
    char *username;
    char *password;      // memory only, never shown or logged
    char *mailbox;       // local area, name form
    struct proc *job;    // the poll running now, or null
};
extern struct popserv_ent *Popservers;

// --- server ---
void popserv(int s, void *, void *);
int pop3start(int argc, char *argv[], void *p);
int pop30(int argc, char *argv[], void *p);

// 1 when file has a line "user:password[:...]" with exactly user and a
// password field that matches pass (plain text, or a crypt(3) hash when the
// field begins with "$"); 0 when not; -1 when the file cannot be read.
int pop_checkuser(const char *file, const char *user, const char *pass);
// 1 when name can be an area name: 1..64 characters from letters, digits,
// "_", "-" and "." without a leading "." or "..", so it stays in the spool.
int pop_areaname_ok(const char *name);

// --- client ---
// `popmail` and its sub-commands.
int dopopmail(int argc, char *argv[], void *p);
// The timer of an entry: poll now when the window is open, else restart.
void mailtick(void *arg);
// 1 when now (hours*100+minutes) lies in [low, high), wrapping past
// midnight when low is not before high; always 1 without a window (-1).
int pop_window_open(int now, int low, int high);

#endif
