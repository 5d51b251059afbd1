// The message store: mail areas (a text file plus a binary index beside it),
// their lock files, last-read marks and message ids. Every user of the mail
// spool (mailbox sessions, local delivery, forwarding, POP3, expiry) goes
// through this contract; nothing else opens the files of an area.
//
// An area N (name form, "uk.packet") lives in the spool as P.txt and P.ind
// (path form, "uk/packet"). The text holds the messages one after another,
// each starting with an envelope line ("From " at a physical line start);
// the index holds a 12-byte header and one record per message, in text
// order, all integers 32-bit little-endian.
//
// Call order of a session:
//   initnotes(m) -> readnotes()            enter: the per-message table
//   scanmail(m) / isnewmail(m)             new mail? (a stat when nothing is new)
//   mbx_msgopen(m, n), mbx_getrecord()     read one message / its record
//   mbx_mark(m, n, bits)                   kill (1), read (2), forwarded (4), hold (8)
//   closenotes(m)                          write the marks back, forget the area
// Delivery: mbx_deliver(area, text, len) or copymail(area, file); one
// message id for each from get_msgid().
//
// Processes: everything runs in the caller. Lock waits and the long loops
// (rebuild, rewrite, expiry) yield (k_pause / pwait), so any other process
// may run, and may deliver into or rewrite other areas, before a call
// returns. Between calls a session holds no lock; the lock is taken only for
// a scan, a rewrite or a delivery, and always released before return. Called
// outside the kernel (test tools) the waits sleep the host thread instead.
//
// Durability: a rewrite or rebuild writes temporaries (P.new, P.idn), syncs
// them, renames the text and then the index into place and syncs the
// directory; the live files are never truncated in place. A delivery that
// fails is cut back to where it began. A crash at any moment leaves either
// the old or the new area, which the next check (start-up, or the next
// session) puts in order.
#ifndef KROV_MAILBOX_STORE_H
#define KROV_MAILBOX_STORE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

struct mbx; // mailbox/mailbox.h

// --- on-disk index ---

// 12 bytes at offset 0 of P.ind.
struct indexhdr {
    int32_t version; // always 1; anything else makes the index unreadable
    int32_t msgs;    // records that follow
    int32_t unread;  // records with neither the read (2) nor the hold (8) bit
};

#define INDEX_VERSION 1
#define INDEXHDR_LEN 12
#define MAXINDEXREC 8192 // most bytes after a record's length field

// Message status bits. Only READ and HOLD are stored; KILLED and FWD live in
// a session's table.
#define BM_DELETE 1 // killed in this session
#define BM_READ 2
#define BM_FORWARDED 4 // forwarded to the BBS of this session
#define BM_HOLD 8

struct cclist {
    struct cclist *next;
    char *to;
};
struct fwdbbs {
    struct fwdbbs *next;
    char call[10]; // at most 9 characters and a NUL
};

// One record, in memory. Strings are heap copies (null = empty) owned by the
// record: default_index() starts one, default_index() again or
// free_index() releases them.
struct mailindex {
    long msgid;  // the "AA" number of the Received line
    char type;   // 'B', 'P', 'T' or an X-BBS-Msg-Type letter
    char status; // BM_READ | BM_HOLD
    long size;   // bytes in P.txt, envelope and trailing empty line included
    char *to, *from, *subject, *replyto, *messageid;
    time_t mydate; // arrival (Received line), seconds since 1970
    time_t date;   // "Date:" header, 0 when missing or unparsable
    struct cclist *cclist;
    struct fwdbbs *bbslist;
};

// The longest text kept for each header string, in bytes without the NUL;
// longer fields are cut so that every record fits in MAXINDEXREC, however
// long one message's headers are.
#define IDX_FIELD_MAX 1023
#define IDX_CCLIST_MAX 2048 // bytes of the whole cc list
#define IDX_BBSLIST_MAX 64  // forwarded-to entries

// A fresh record: id 0, type 'B' for a public area else 'P', status 0, size
// 0, no strings (frees what ind held when it had been used: ind must be
// zeroed or a record from this module).
void default_index(const char *area, struct mailindex *ind);
void free_index(struct mailindex *ind);
// Encode ind as one record (length field included) into buf of cap bytes.
// Returns the bytes used, or -1 when it does not fit (never with cap >=
// MAXINDEXREC + 4, the fields being capped).
long mbx_encode_index(const struct mailindex *ind, unsigned char *buf, size_t cap);
// Decode the record body (after the length field) of len bytes. 0, or -1
// when it does not parse to exactly len bytes (ind then holds no strings).
int mbx_decode_index(const unsigned char *body, size_t len, struct mailindex *ind);

// Header at offset 0 of fd. read: 0, or -1 on a short read or a version
// other than 1. write sets the version and returns 0 or -1.
int read_header(int fd, struct indexhdr *hdr);
int write_header(int fd, struct indexhdr *hdr);
// The next record at fd's position into ind, which must hold no strings
// (zeroed, or after free_index): 0, or -1 on a short read, a length above
// MAXINDEXREC or a record that does not parse exactly.
int read_index(int fd, struct mailindex *ind);
// Append one record at fd's position, then count it in the header; the
// position is left at the end. -1 when not all of it could be written.
int WriteIndex(int fd, struct mailindex *ind);
// P.ind of area opened (created with an empty header when missing), then
// WriteIndex at its end. Caller holds the area lock.
int write_index(const char *area, struct mailindex *ind);
// Record n (from 1) of the area's index, into ind as read_index(); -1 when
// there are fewer.
int get_index(int n, const char *area, struct mailindex *ind);
// The header's message count; 0 without an index.
int MsgsInMbx(const char *area);
void delete_index(const char *area);

// --- rebuild and checks ---

// Parse the text of one area into a fresh index. Results: 0 done, -2 no
// text file, -3 index not creatable, -10 write error. Caller holds the lock.
int IndexFile(const char *area, int);
// P.ind rebuilt when it is missing, older than P.txt (nanosecond times) or
// does not match the text; removed when there is no text. Caller holds the
// lock. 0, or the IndexFile() error.
int SyncIndex(const char *area);
// Every area under dir (null: the whole spool), recursively: leftovers of an
// interrupted rewrite resolved, and with force every index rebuilt,
// otherwise only stale or damaged ones; areas whose lock cannot be taken are
// skipped. Returns the number of areas that failed.
int UpdateIndex(const char *dir, int force);

// Parsers the rebuild uses, exposed for tests and the fuzz target.
// Header type of a line (0..19 for the known headers, 20 other header, -1
// no header); prevtype is what a continuation line inherits.
int htype(const char *s, int *prevtype);
// The address of a header line, into buf (cap bytes, always terminated).
// Returns buf, or null when the line holds none.
char *getaddress(const char *line, char *buf, size_t cap);
// A header date ("[Day,] dd Mon yy[yy] hh:mm:ss ..."), local time; 0 when
// it cannot be parsed.
time_t mbx_parse_date(const char *s);

// --- locks ---

// Lock file dir/name.lck (dir.lck for an empty name), created exclusively.
// 0 taken, -1 busy. A lock left by a dead process, or by an earlier run of
// this program under the same process id, is taken over.
int mlock(const char *dir, const char *name);
int rmlock(const char *dir, const char *name);
// Bounded wait for mlock(Mailspool, area): tries every interval_ms, at most
// tries times. 0 taken, -1 never free (errno EBUSY).
int mbx_lockwait(const char *area, int tries, int32_t interval_ms);
// Every "*.lck" under the spool, recursively, that no live holder owns.
void RemoveMailLocks(void);

// --- message ids ---

// The next message id, unique for this spool. Exits the program when the
// sequence lock can never be had (ids must stay unique).
long get_msgid(void);

// --- delivery ---

// Append one complete message (envelope line first, ">From " escaping and
// the trailing empty line done by the caller) to the area, with its index
// record, under the area lock (bounded wait). Subdirectories are created.
// 0; -1 when the area stayed busy (errno EBUSY) or a write failed, and then
// both files are as they were.
int mbx_deliver(const char *area, const char *text, size_t len);
// The same for a prepared message file; its errors are also reported on the
// caller's output ("\n*** Unable to open %s!!!\n") and logged.
int copymail(const char *area, const char *file);

// --- area sessions (struct mbx from mailbox/mailbox.h) ---
// m->area (name form) and m->areatype are set by the caller before
// initnotes(). Message numbers count from 1.

// Forget any open area and read the index of m->area (none: empty area).
// 0, -1 when the index is damaged beyond repair or the lock stayed busy.
int initnotes(struct mbx *m);
// Build m->mbox from the index open on fd (session marks kept, see the .cpp).
int readnotes(struct mbx *m, int fd);
// Growth of P.txt in bytes since the area was read, 0 nothing new, -1 when
// an empty area gained messages, an open one lost its files, or the lock
// was refused; negative when the text shrank.
long isnewmail(struct mbx *m);
// Re-read the index when new mail arrived, keeping the session marks.
// Returns 0, or -1 after an error it has reported.
int scanmail(struct mbx *m);
// Messages in the user's own private area not yet known to the session.
int isnewprivmail(struct mbx *m);
// Set bits (BM_*) on message n; 0, or -1 for a bad number.
int mbx_mark(struct mbx *m, int n, int bits);
int mbx_unmark(struct mbx *m, int n, int bits);
// Record of message n, read from its known offset. 0 or -1.
int mbx_getrecord(struct mbx *m, int n, struct mailindex *ind);
// P.txt open for reading at the start of message n, whose bytes number
// m->mbox[n].size; the caller fcloses it. Null when n is bad or the text
// does not hold an envelope line there.
FILE *mbx_msgopen(struct mbx *m, int n);
// Write kills, read and forwarding marks back (a rewrite of the area) and
// forget the area. 0, or -1 when the change could not be written; the
// reason has then been reported on the session's output and logged.
int closenotes(struct mbx *m);
// Session lock with nesting (m->lockcnt). 0 taken, 1 given up (the area is
// then treated as empty).
int lockit(struct mbx *m);
void unlockit(struct mbx *m);

// Last-read marks of a public area (N.usr).
void getlastread(struct mbx *m);
void setlastread(struct mbx *m);
void resetlastread(struct mbx *m);

// --- expiry ---

// Expire one area: messages at least days old are removed. The number
// removed, or -1 (files left as they were; the reason logged).
int expire(const char *area, int days);
// One run over the expiry control file (waits while FBB proposals are out).
void mbx_expire_run(void);
// Old entries of the BID history file removed; the number dropped or -1.
int mbx_oldbid_run(void);
extern int Eproc;           // an expiry run is active; forwarding reads it
extern int FBBSendingCnt;   // links proposing FBB messages; forwarding keeps it
extern int Oldbid_age;      // days
// Forwarding signals this after lowering FBBSendingCnt, to release a
// waiting expiry run.
void mbx_fbb_done(void);

// --- start-up ---

// The mail steps of start-up: unless no_check, every index checked (every
// one rebuilt with rebuild); with rmlocks, stale locks under the spool and
// the history lock removed. Leftovers of an interrupted rewrite are always
// resolved.
void mbx_startup(int rebuild, int no_check, int rmlocks);

// Name form of an area (every "/" and "\\" becomes "."), in place; returns s.
// The path form is dirformat() of the start-up code.
char *dotformat(char *s);
// 1 when the area is in the public-area list.
int isarea(const char *area);

#endif
