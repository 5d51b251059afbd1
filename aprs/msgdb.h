// APRS messaging: the message database, the message centers (`aprsc` at
// the console and in the mailbox, the web page on port 45845) and the
// sending of a message to RF or APRS-IS on behalf of a callsign.
//
// The database is one small text file per message in "msgdb" under the
// working directory: "msgdb.U<n>.txt" for messages from the gateway's
// callsign, "msgdb.T<n>.txt" for messages to it, each holding
// "time from to status text\n" (status: the id, "-" for none, "A<id>" once
// acknowledged). <n> is the message's id when it carries one, else the next
// number of the one pool that also numbers the messages the centers send.
// The pool continues after a restart from the highest file present, a file
// already there is never overwritten by another message (a repeat of the
// same message is recognised and kept once), and "msgdb.idx" keeps the
// pool's low byte as it always has.
#ifndef KROV_APRS_MSGDB_H
#define KROV_APRS_MSGDB_H

#include <cstdio>

struct proc;

#define MSGDB_TAIL 20     // records msgdb_tailrecs() returns at most
#define APRS_MSG_MAX 67   // characters of one message text
#define APRS_POOL_MAX 99999

struct MSGDBREC {
    long time;      // Unix time; 0: the file could not be read
    char from[10];
    char to[10];
    char status[7];
    char msg[100];
};

// The directory of the database, created when missing ("msgdb" in the
// working directory; Msgdb_dir overrides it, for tests).
extern const char *Msgdb_dir;
// Stores a message from -> to (or, for a text "ackN", marks message N
// acknowledged). Only messages from or to the logon callsign are kept.
// 0, or -1 when nothing was stored.
int msgdb_save(const char *from, const char *to, const char *text);
// Reads one record file; 0, or -1 when it is not a record.
int msgdb_get_record(FILE *fp, MSGDBREC *rec);
// The records of the count newest files, oldest first; *n gets how many.
MSGDBREC *msgdb_tailrecs(int count, int *n = nullptr);
// The pool's next number (loading it first when needed).
long msgdb_get_last_idx(void);
// Takes the next number of the pool for a message id.
long msgdb_take_id(void);
// Forget the loaded pool, so the next call reloads it (tests, restarts).
void msgdb_reset(void);

// Sends text from `from` to `to`: rf 1 on the radio (third-party form when
// from is not the gateway), 0 to APRS-IS. 0, or -1 (the reason printed).
int aprs_sendmsg(int rf, const char *from, const char *to, const char *text);
// Sends and stores a message of a message center.
int send45845msg(int rf, const char *from, const char *to, const char *text);
// 1 when text may go out as an APRS message: printable ASCII without the
// characters "|", "~" and "{" (the id separator).
int aprs_msgtext_ok(const char *text);

// The process running the console's message center, or null: messages for
// the gateway's callsign are shown on its output while it runs.
extern struct proc *CurConsoleAPRSC;
int dombaprs(int argc, char *argv[], void *p);

#endif
