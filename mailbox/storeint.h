// Private to the store's files: the start-up settings it reads, the system
// log, and the small file helpers the index, rewrite and expiry share.
#ifndef KROV_MAILBOX_STOREINT_H
#define KROV_MAILBOX_STOREINT_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "console/main.h"
#include "kernel/kernel.h"
#include "kernel/settings.h"
#include "socket/log.h"
#include "mailbox/store.h"


// Path of an area's file: Mailspool/<path form of area><ext>.
std::string store_path(const char *area, const char *ext);
// Let other processes run (nothing outside the kernel).
void store_yield(void);
// Sleep ms, as a process when the kernel runs, else the host thread.
void store_sleep(int32_t ms);
// Write all of len bytes at fd's position; 0 or -1.
int store_writeall(int fd, const void *buf, size_t len);
// fsync the directory holding path.
int store_syncdir(const std::string &path);
// Whole file into out; 0, or -1 with errno (ENOENT when missing).
int store_slurp(const std::string &path, std::string &out);
// The entries of dir, "." and ".." left out: the names of its
// subdirectories and of everything else (links are not followed). False
// when dir can't be read. The spool walks (lock sweep, id recovery, index
// check) all list directories through this.
bool store_listdir(const std::string &dir, std::vector<std::string> &subdirs,
                   std::vector<std::string> &files);
// name ends in ext and has something before it.
bool store_hasext(const std::string &name, const char *ext);
// mtime of a before that of b (nanoseconds).
bool store_older(const struct stat &a, const struct stat &b);
// 1 when the index (bytes) is consistent with a text of txtsize bytes: a
// good header, exactly `msgs` records that parse, sizes summing to txtsize.
int store_index_valid(const std::string &idx, long txtsize);
// Walk one record body without keeping its strings: 0 with its id, status,
// size and (dates non-null) mydate and date, or -1 when it does not parse to
// exactly len bytes.
int store_skim_record(const unsigned char *body, size_t len, long *msgid, char *status,
                      long *size, time_t *dates);
// Resolve leftovers (P.new, P.idn) of a rewrite interrupted by a crash;
// caller holds the lock. Returns 1 when something was done.
int store_recover(const char *area);
// Every area of the spool under its lock: leftovers resolved (mode 0),
// stale indexes rebuilt as well (1), every index rebuilt (2). Busy areas are
// skipped. The number of areas that failed.
int store_walk(int mode);
// Set while start-up runs with stale locks kept: the walk then leaves every
// locked area alone instead of taking a stale lock over.
extern int Walk_keeplocks;
// Remove one lock file at start-up unless a live holder owns it.
void store_remove_lock(const char *path);
// Is a line an envelope line ("From " at a line start).
inline bool store_envelope(const char *s, size_t n) {
    return n >= 5 && s[0] == 'F' && s[1] == 'r' && s[2] == 'o' && s[3] == 'm' && s[4] == ' ';
}
// Build the index record of one message held in text[0..len) (envelope line
// first); area decides the default type.
void store_index_message(const char *area, const char *text, size_t len, struct mailindex *ind);

// Little-endian helpers of the index format.
inline void put_le32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
inline uint32_t get_le32(const unsigned char *p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

#endif

// Physical lines of a file, any length: each line's offset and full length
// are exact, its text is kept up to `keep` bytes (enough for any header the
// index stores), the rest of a longer line is consumed unseen.
class store_lines {
  public:
    // The buffer is on the heap: the store runs on small process stacks.
    explicit store_lines(int fd, size_t keep = 16384, long base = 0)
        : fd_(fd), keep_(keep), buf_(65536), base_(base) {}
    // 1 with the next line, 0 at the end, -1 on a read error.
    int next(void);
    std::string text; // without the line end ("\n", "\r\n")
    long off = 0;     // offset of the line in the file
    long len = 0;     // bytes of the line, its end included
    long pos(void) const { return base_ + static_cast<long>(at_); }

  private:
    int fill(void);
    int fd_;
    size_t keep_;
    std::vector<char> buf_;
    long base_; // file offset of buf_[0]
    size_t at_ = 0, end_ = 0;
};

// Builds one index record from the lines of a message, envelope first.
class store_parser {
  public:
    void begin(const char *area, struct mailindex *ind);
    // Feed one line (without its end); false once the header is over.
    bool line(const std::string &s);

  private:
    struct mailindex *ind_ = nullptr;
    int n_ = 0;        // lines seen of this message
    int prev_ = -1;    // header type of the line before
    bool sawto_ = false;
    bool rcvd_ = false;
};

// The rewrite engine closenotes() and expiry share. Caller holds the area
// lock. For each record n (from 1) decide() is called with the record's
// msgid, status, size, mydate and date filled in (no strings, bbslist
// empty); it may change status and add bbslist entries (which the engine
// appends to the stored list), and returns 1 to keep the
// message, 0 to drop it; lines it appends to *extra (each ending "\n") are
// inserted before the message's empty line. want is the number of records
// the caller expects (-1: any). Results: 0 done (*kept, *dropped set), -1 a
// read or write error (errno), -2 index and text disagree, -3 a message
// does not begin with an envelope line (*badmsg set); on every failure the
// old files are untouched and the temporaries removed.
typedef int (*store_decide_fn)(void *arg, int n, struct mailindex *ind, std::string *extra);
int store_rewrite(const char *area, int want, store_decide_fn decide, void *arg, int *kept,
                  int *dropped, int *badmsg);

// Expiry and old-BID runs in processes of their own; -1 when one is already
// running. The timers (intervals in hours) the commands set.
int mbx_expire_start(void);
int mbx_oldbid_start(void);
void mbx_expire_timer(uint32_t hours);
void mbx_oldbid_timer(uint32_t hours);
extern struct timer Expiretimer, Oldbidtimer;
