// Index records: the in-memory struct mailindex and its on-disk form, the
// 12-byte header, and the calls that read and append records.
//
// (delivery ->) write_index() -> WriteIndex() -> mbx_encode_index()
// (session, expiry ->) read_header() -> read_index() -> mbx_decode_index()
//
// Everything runs in the caller and never waits. A record on disk is
// [length][msgid][type][status][size] to\0 from\0 subject\0 replyto\0
// messageid\0 [mydate][date] cc\0...\0 bbs\0...\0, integers 32-bit little-
// endian, length counting the bytes after itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "mailbox/storeint.h"

// --- helpers shared by the store's files ---

std::string store_path(const char *area, const char *ext) {
    char buf[256];
    // dirformat edits its argument in place, so it gets this copy; a name longer than 255
    // characters is cut.
    snprintf(buf, sizeof(buf), "%s", area);
    dirformat(buf);
    std::string p = Mailspool;
    p += '/';
    p += buf;
    p += ext;
    return p;
}

// Does nothing when no process is current, so the same store code can run outside the scheduler.
void store_yield(void) {
    if (Curproc != nullptr)
        pwait(nullptr);
}

void store_sleep(int32_t ms) {
    if (Curproc != nullptr) {
        k_pause(ms);
        return;
    }
    // 1500 ms becomes 1 second and 500000000 ns; tv_nsec has to stay below one full second.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Loops because write may take only part of the buffer. On -1 some bytes may already be in the
// file, and the caller has to remove them, as WriteIndex does.
int store_writeall(int fd, const void *buf, size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            // A write of zero bytes sets no errno, so one is supplied here; retrying could loop
            // forever.
            errno = ENOSPC;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int store_syncdir(const std::string &path) {
    std::string dir = path;
    size_t slash = dir.rfind('/');
    // "a/b/c" gives "a/b" and a bare "c" gives "."; "/c" keeps its one slash, since an empty name
    // cannot be opened.
    dir = (slash == std::string::npos) ? "." : dir.substr(0, slash == 0 ? 1 : slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    int r = fsync(fd);
    close(fd);
    return r;
}

// An empty file is a success with out empty. On -1 out is empty too, and errno is that of the
// failed open or read, saved across the close.
int store_slurp(const std::string &path, std::string &out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    // Read straight into the string: the store runs on small stacks.
    struct stat st;
    // The size is only a hint: the loop ends when read returns 0, so a file that grew after fstat
    // is still read to its end.
    size_t want = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
    for (;;) {
        size_t have = out.size();
        out.resize(have + want);
        ssize_t n = read(fd, out.data() + have, want);
        if (n < 0 && errno == EINTR) {
            // Takes back the bytes resize just added; left in place, they would count as file
            // content on the next round.
            out.resize(have);
            continue;
        }
        if (n < 0) {
            int e = errno;
            out.clear();
            close(fd);
            errno = e;
            return -1;
        }
        out.resize(have + static_cast<size_t>(n));
        if (n == 0)
            break;
        want = 65536;
    }
    close(fd);
    return 0;
}

// Deliberate: staleness compares nanosecond modification times; whole
// seconds would call an index written in the same second as a hand edit of
// its text up to date.
bool store_older(const struct stat &a, const struct stat &b) {
    // Equal times give false, so an index stamped exactly like its text counts as current.
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec)
        return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

// --- records ---

void free_index(struct mailindex *ind) {
    // The struct must be zeroed or properly filled, since whatever these pointers hold is freed.
    // They are reset as it goes, so a second call finds nothing left to free; the numeric fields
    // keep their values.
    char **strs[] = {&ind->to, &ind->from, &ind->subject, &ind->replyto, &ind->messageid};
    for (char **s : strs) {
        k_free(*s);
        *s = nullptr;
    }
    while (ind->cclist != nullptr) {
        struct cclist *c = ind->cclist;
        ind->cclist = c->next;
        k_free(c->to);
        k_free(c);
    }
    while (ind->bbslist != nullptr) {
        struct fwdbbs *b = ind->bbslist;
        ind->bbslist = b->next;
        k_free(b);
    }
}

// Frees the old strings before clearing, so ind must not be raw stack memory. The type set here is
// a default that an X-BBS-Msg-Type header can replace later.
void default_index(const char *area, struct mailindex *ind) {
    free_index(ind);
    memset(ind, 0, sizeof(*ind));
    ind->type = isarea(area) ? 'B' : 'P';
}

namespace {
// Bounded writer over a caller's buffer. Once one write does not fit, ok stays false and later
// writes are dropped as well, so the encoder needs to test it only once, at the end.
struct enc {
    unsigned char *buf;
    size_t cap, len;
    bool ok;
    void bytes(const void *p, size_t n) {
        // len never passes cap, so cap - len cannot wrap, while a test on len + n could.
        if (!ok || n > cap - len) {
            ok = false;
            return;
        }
        memcpy(buf + len, p, n);
        len += n;
    }
    void u32(uint32_t v) {
        unsigned char b[4];
        put_le32(b, v);
        bytes(b, 4);
    }
    void u8(char c) { bytes(&c, 1); }
    void str(const char *s, size_t max) {
        // Null and empty strings both become a lone NUL; decoding gives null for either.
        size_t n = s == nullptr ? 0 : strnlen(s, max);
        bytes(s == nullptr ? "" : s, n);
        u8('\0');
    }
};
} // namespace

// Returns the record's full size with its length word, or -1 when it does not fit cap or the body
// exceeds MAXINDEXREC. After -1 the buffer may be partly filled.
long mbx_encode_index(const struct mailindex *ind, unsigned char *buf, size_t cap) {
    enc e{buf, cap, 0, true};
    e.u32(0); // length, filled in below
    e.u32(static_cast<uint32_t>(ind->msgid));
    e.u8(ind->type);
    e.u8(ind->status);
    e.u32(static_cast<uint32_t>(ind->size));
    // Deliberate: every string is cut to a fixed maximum here as well as when
    // parsed, so one message with huge headers can never produce a record
    // over the limit that would make the whole index unreadable.
    e.str(ind->to, IDX_FIELD_MAX);
    e.str(ind->from, IDX_FIELD_MAX);
    e.str(ind->subject, IDX_FIELD_MAX);
    e.str(ind->replyto, IDX_FIELD_MAX);
    e.str(ind->messageid, IDX_FIELD_MAX);
    e.u32(static_cast<uint32_t>(ind->mydate));
    e.u32(static_cast<uint32_t>(ind->date));
    size_t ccbytes = 0;
    for (const struct cclist *c = ind->cclist; c != nullptr; c = c->next) {
        size_t n = c->to == nullptr ? 0 : strnlen(c->to, IDX_FIELD_MAX);
        if (n == 0)
            continue; // an empty entry would end the list early
        // Each entry is counted with its NUL, the same sum add_cc keeps. The first one that does
        // not fit ends the list, but the record is still written.
        if (ccbytes + n + 1 > IDX_CCLIST_MAX)
            break;
        ccbytes += n + 1;
        e.str(c->to, IDX_FIELD_MAX);
    }
    e.u8('\0');
    int nb = 0;
    for (const struct fwdbbs *b = ind->bbslist; b != nullptr && nb < IDX_BBSLIST_MAX; b = b->next) {
        // An empty call would read back as the end of the list, so it is skipped and not counted.
        if (b->call[0] == '\0')
            continue;
        e.str(b->call, 9);
        nb++;
    }
    e.u8('\0');
    if (!e.ok || e.len - 4 > MAXINDEXREC)
        return -1;
    // The length leaves out its own four bytes: a record of 60 bytes in all carries 56.
    put_le32(buf, static_cast<uint32_t>(e.len - 4));
    return static_cast<long>(e.len);
}

// Takes the bytes after the length word. Old pointers in ind are overwritten, not freed. On 0 the
// caller owns the strings and lists and releases them with free_index; on -1 they are already
// freed.
int mbx_decode_index(const unsigned char *body, size_t len, struct mailindex *ind) {
    memset(ind, 0, sizeof(*ind));
    size_t pos = 0;
    auto need = [&](size_t n) { return n <= len - pos; };
    auto str = [&](char **out) -> bool {
        // The search is limited to the bytes left, so a string without its NUL fails instead of
        // running past the record.
        const void *z = memchr(body + pos, '\0', len - pos);
        if (z == nullptr)
            return false;
        size_t n = static_cast<size_t>(static_cast<const unsigned char *>(z) - (body + pos));
        if (out != nullptr && n > 0) {
            *out = static_cast<char *>(mallocw(n + 1));
            memcpy(*out, body + pos, n + 1);
        }
        pos += n + 1;
        return true;
    };
    // The fixed part is 10 bytes: msgid 4, type 1, status 1, size 4.
    if (len > MAXINDEXREC || !need(10))
        return -1;
    ind->msgid = static_cast<long>(get_le32(body));
    ind->type = static_cast<char>(body[4]);
    ind->status = static_cast<char>(body[5]);
    ind->size = static_cast<long>(get_le32(body + 6));
    pos = 10;
    if (!str(&ind->to) || !str(&ind->from) || !str(&ind->subject) || !str(&ind->replyto) ||
        !str(&ind->messageid) || !need(8))
        goto bad;
    ind->mydate = static_cast<time_t>(get_le32(body + pos));
    ind->date = static_cast<time_t>(get_le32(body + pos + 4));
    pos += 8;
    {
        // The block around both lists ends before the bad label, because C++ forbids a goto that
        // jumps over initialisations into their scope.
        struct cclist **ctail = &ind->cclist;
        for (;;) {
            if (!need(1))
                goto bad;
            if (body[pos] == '\0') {
                pos++;
                break;
            }
            char *s = nullptr;
            if (!str(&s))
                goto bad;
            // The zeroed node already ends the list, so free_index can walk a half-built one after
            // a jump to bad.
            auto *c = static_cast<struct cclist *>(callocw(1, sizeof(struct cclist)));
            c->to = s;
            *ctail = c;
            ctail = &c->next;
        }
        struct fwdbbs **btail = &ind->bbslist;
        for (;;) {
            if (!need(1))
                goto bad;
            if (body[pos] == '\0') {
                pos++;
                break;
            }
            char *s = nullptr;
            if (!str(&s))
                goto bad;
            auto *b = static_cast<struct fwdbbs *>(callocw(1, sizeof(struct fwdbbs)));
            snprintf(b->call, sizeof(b->call), "%s", s);
            k_free(s);
            *btail = b;
            btail = &b->next;
        }
    }
    // Leftover bytes mean that the length and the contents disagree, so the record is refused.
    if (pos != len)
        goto bad;
    return 0;
bad:
    free_index(ind);
    return -1;
}

// --- header and records on a descriptor ---

static int preadall(int fd, void *buf, size_t len, off_t off) {
    // pread leaves the descriptor's offset alone. Reaching the end of the file before len bytes is
    // a failure.
    char *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = pread(fd, p, len, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        off += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Refuses another version or a negative message count; unread is passed on unchecked.
int read_header(int fd, struct indexhdr *hdr) {
    unsigned char b[INDEXHDR_LEN];
    if (preadall(fd, b, sizeof(b), 0) == -1)
        return -1;
    hdr->version = static_cast<int32_t>(get_le32(b));
    hdr->msgs = static_cast<int32_t>(get_le32(b + 4));
    hdr->unread = static_cast<int32_t>(get_le32(b + 8));
    if (hdr->version != INDEX_VERSION || hdr->msgs < 0)
        return -1;
    return 0;
}

// Also sets the version in the caller's struct. pwrite does not move the file offset.
int write_header(int fd, struct indexhdr *hdr) {
    hdr->version = INDEX_VERSION;
    unsigned char b[INDEXHDR_LEN];
    put_le32(b, static_cast<uint32_t>(hdr->version));
    put_le32(b + 4, static_cast<uint32_t>(hdr->msgs));
    put_le32(b + 8, static_cast<uint32_t>(hdr->unread));
    const unsigned char *p = b;
    size_t len = sizeof(b);
    off_t off = 0;
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        off += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

static int readall(int fd, void *buf, size_t len) {
    char *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Reads at the current offset and stops at the next record. read_header does not move the offset,
// so the caller must first seek past the header. The end of the file also gives -1; only the
// header's count tells it from damage.
int read_index(int fd, struct mailindex *ind) {
    unsigned char lb[4];
    memset(ind, 0, sizeof(*ind));
    if (readall(fd, lb, 4) == -1)
        return -1;
    uint32_t len = get_le32(lb);
    // Must come before the read, because body has room for MAXINDEXREC bytes only.
    if (len > MAXINDEXREC)
        return -1;
    unsigned char body[MAXINDEXREC];
    if (readall(fd, body, len) == -1)
        return -1;
    return mbx_decode_index(body, len, ind);
}

// Encoding comes first, so a record that cannot be encoded leaves the file untouched. The record
// goes in before the count: a crash between the two leaves trailing bytes, which store_index_valid
// rejects. The descriptor must allow both reading and writing.
int WriteIndex(int fd, struct mailindex *ind) {
    unsigned char buf[MAXINDEXREC + 4];
    long n = mbx_encode_index(ind, buf, sizeof(buf));
    if (n < 0)
        return -1;
    // Serves as the place to append and as the length to cut back to on failure.
    off_t at = lseek(fd, 0, SEEK_END);
    if (at == -1)
        return -1;
    struct indexhdr hdr;
    if (at < INDEXHDR_LEN || read_header(fd, &hdr) == -1)
        return -1;
    if (store_writeall(fd, buf, static_cast<size_t>(n)) == -1) {
        // Deliberate: a partly written record is cut off again, so that the
        // index stays readable instead of ending in a broken record.
        if (ftruncate(fd, at) == -1) {
            // nothing more to do; the next check rebuilds it
        }
        return -1;
    }
    hdr.msgs++;
    // Only messages neither read nor held count as unread.
    if ((ind->status & (BM_READ | BM_HOLD)) == 0)
        hdr.unread++;
    if (write_header(fd, &hdr) == -1) {
        if (ftruncate(fd, at) == -1) {
        }
        return -1;
    }
    lseek(fd, 0, SEEK_END);
    return 0;
}

// Creates the index on first use. Record and count are written in separate steps, so the caller
// has to keep two writers of one area apart.
int write_index(const char *area, struct mailindex *ind) {
    std::string path = store_path(area, ".ind");
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd == -1 && errno == ENOENT) {
        // O_EXCL fails if the file has appeared since the first open, so an existing index does
        // not get its counts reset to zero.
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd != -1) {
            struct indexhdr hdr = {INDEX_VERSION, 0, 0};
            if (write_header(fd, &hdr) == -1) {
                close(fd);
                // A file left without its header would be refused by WriteIndex on each later
                // delivery.
                unlink(path.c_str());
                return -1;
            }
        }
    }
    if (fd == -1)
        return -1;
    // Not synced: the text is, and an index that lost its last record to a
    // crash no longer adds up to the text, so the next check rebuilds it.
    int r = WriteIndex(fd, ind);
    close(fd);
    return r;
}

// n counts from 1. Records vary in length, so the n-1 before it are stepped over: with bodies of
// 50 and 70 bytes, record 3 starts at 12 + 54 + 74 = 140.
int get_index(int n, const char *area, struct mailindex *ind) {
    std::string path = store_path(area, ".ind");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    struct indexhdr hdr;
    if (read_header(fd, &hdr) == -1 || n < 1 || n > hdr.msgs) {
        close(fd);
        return -1;
    }
    off_t off = INDEXHDR_LEN;
    for (int i = 1; i < n; i++) {
        unsigned char lb[4];
        if (preadall(fd, lb, 4, off) == -1) {
            close(fd);
            return -1;
        }
        off += 4 + get_le32(lb);
    }
    lseek(fd, off, SEEK_SET);
    int r = read_index(fd, ind);
    close(fd);
    return r;
}

// A missing or unreadable index gives 0, the same as an empty one.
int MsgsInMbx(const char *area) {
    std::string path = store_path(area, ".ind");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return 0;
    struct indexhdr hdr;
    int r = read_header(fd, &hdr) == -1 ? 0 : hdr.msgs;
    close(fd);
    return r;
}

void delete_index(const char *area) {
    unlink(store_path(area, ".ind").c_str());
}

// Makes the same structural checks as mbx_decode_index but allocates nothing. dates may be null;
// it can be filled even when the result is -1, while the other outputs are set only on success.
int store_skim_record(const unsigned char *body, size_t len, long *msgid, char *status,
                      long *size, time_t *dates) {
    if (len > MAXINDEXREC || len < 10)
        return -1;
    size_t pos = 10;
    for (int i = 0; i < 5; i++) {
        const void *z = memchr(body + pos, '\0', len - pos);
        if (z == nullptr)
            return -1;
        pos = static_cast<size_t>(static_cast<const unsigned char *>(z) - body) + 1;
    }
    if (len - pos < 8)
        return -1;
    if (dates != nullptr) {
        dates[0] = static_cast<time_t>(get_le32(body + pos));
        dates[1] = static_cast<time_t>(get_le32(body + pos + 4));
    }
    pos += 8;
    for (int list = 0; list < 2; list++) {
        for (;;) {
            if (pos >= len)
                return -1;
            if (body[pos] == '\0') {
                pos++;
                break;
            }
            const void *z = memchr(body + pos, '\0', len - pos);
            if (z == nullptr)
                return -1;
            pos = static_cast<size_t>(static_cast<const unsigned char *>(z) - body) + 1;
        }
    }
    if (pos != len)
        return -1;
    *msgid = static_cast<long>(get_le32(body));
    *status = static_cast<char>(body[5]);
    *size = static_cast<long>(get_le32(body + 6));
    return 0;
}

// Returns 1 only if the records parse, fill the file exactly and have sizes that add up to the
// text: sizes of 500 and 700 need a text of 1200 bytes.
int store_index_valid(const std::string &idx, long txtsize) {
    if (idx.size() < INDEXHDR_LEN)
        return 0;
    auto *p = reinterpret_cast<const unsigned char *>(idx.data());
    if (get_le32(p) != INDEX_VERSION)
        return 0;
    uint32_t msgs = get_le32(p + 4);
    size_t pos = INDEXHDR_LEN;
    long sum = 0;
    for (uint32_t i = 0; i < msgs; i++) {
        // pos never passes the end, so the subtraction cannot wrap, and the test below may then
        // take off 4 more.
        if (idx.size() - pos < 4)
            return 0;
        uint32_t len = get_le32(p + pos);
        if (len > MAXINDEXREC || idx.size() - pos - 4 < len)
            return 0;
        long id, size;
        char st;
        if (store_skim_record(p + pos + 4, len, &id, &st, &size, nullptr) == -1)
            return 0;
        sum += size;
        pos += 4 + len;
    }
    // Deliberate: trailing bytes after the counted records, or sizes that do
    // not add up to the text, mean the index does not describe this text and
    // is rebuilt rather than trusted.
    return pos == idx.size() && sum == txtsize;
}
