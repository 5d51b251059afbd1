// The rewrite engine: a new text and index are written beside the old ones
// (P.new, P.idn), synced, and renamed into place text first; an area left
// empty is removed entirely. Used by closenotes() and expire().
//
// store_rewrite() -> per record: decide() -> copy_msg() -> index record
//   -> fsync both -> rename P.new over P.txt -> rename P.idn over P.ind
//   -> fsync the directory
//
// Runs in the caller, which holds the area lock; yields after every
// megabyte copied.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mailbox/storeint.h"

// Copy len bytes from in at off to out's position.
static int copy_range(int in, long off, long len, int out, long *since_yield) {
    static std::vector<char> buf(1 << 20);
    // The kernel copies (or shares extents) without passing the bytes
    // through here; a plain read and write is the fallback.
    while (len > 0) {
        loff_t ioff = off;
        size_t want = static_cast<size_t>(len) < (8u << 20) ? static_cast<size_t>(len) : (8u << 20);
        ssize_t n = copy_file_range(in, &ioff, out, nullptr, want, 0);
        if (n <= 0)
            break;
        off += n;
        len -= n;
        *since_yield += n;
        if (*since_yield >= (1 << 20)) {
            *since_yield = 0;
            // Start writing out what is copied so far: the final fsync then
            // waits for little.
            sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
            store_yield();
        }
    }
    while (len > 0) {
        size_t want = static_cast<size_t>(len) < buf.size() ? static_cast<size_t>(len) : buf.size();
        ssize_t n = pread(in, buf.data(), want, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        if (store_writeall(out, buf.data(), static_cast<size_t>(n)) == -1)
            return -1;
        off += n;
        len -= n;
        *since_yield += n;
        if (*since_yield >= (1 << 20)) {
            *since_yield = 0;
            store_yield();
        }
    }
    return 0;
}

// A read-ahead window over the old text, so that checking every message's
// envelope line costs a read per megabyte rather than one per message.
struct window {
    std::vector<char> buf = std::vector<char>(1 << 20);
    long start = 0, len = 0;
};

static bool env_at(int fd, long off, window *w) {
    if (off < w->start || off + 5 > w->start + w->len) {
        ssize_t n = pread(fd, w->buf.data(), w->buf.size(), off);
        w->start = off;
        w->len = n > 0 ? n : 0;
        if (w->len < 5)
            return false;
    }
    return store_envelope(w->buf.data() + (off - w->start), 5);
}

// Offset (from the message start) of the empty line ending the header, or
// size when there is none.
static long header_end(int fd, long start, long size) {
    lseek(fd, start, SEEK_SET);
    store_lines rd(fd, 16, start);
    while (rd.next() == 1 && rd.off < start + size) {
        if (rd.off > start && rd.text.empty())
            return rd.off - start;
    }
    return size;
}

int store_rewrite(const char *area, int want, store_decide_fn decide, void *arg, int *kept,
                  int *dropped, int *badmsg) {
    std::string txt = store_path(area, ".txt"), idx = store_path(area, ".ind");
    std::string ntxt = store_path(area, ".new"), nidx = store_path(area, ".idn");
    *kept = *dropped = *badmsg = 0;
    int tfd = open(txt.c_str(), O_RDONLY | O_CLOEXEC);
    if (tfd == -1)
        return -1;
    struct stat ts;
    std::string bytes;
    if (fstat(tfd, &ts) == -1 || store_slurp(idx, bytes) == -1) {
        int e = errno;
        close(tfd);
        errno = e;
        return -1;
    }
    if (!store_index_valid(bytes, ts.st_size) ||
        (want >= 0 && static_cast<int>(get_le32(reinterpret_cast<const unsigned char *>(bytes.data()) + 4)) != want)) {
        close(tfd);
        return -2;
    }
    int nfd = open(ntxt.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (nfd == -1) {
        int e = errno;
        close(tfd);
        errno = e;
        return -1;
    }
    auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    uint32_t msgs = get_le32(p + 4);
    std::string out(INDEXHDR_LEN, '\0');
    std::vector<unsigned char> rec(MAXINDEXREC + 4);
    size_t pos = INDEXHDR_LEN;
    long start = 0, since = 0, runstart = 0, runlen = 0;
    window win;
    int unread = 0, result = 0;
    for (uint32_t n = 1; n <= msgs && result == 0; n++) {
        uint32_t len = get_le32(p + pos);
        const unsigned char *body = p + pos + 4;
        struct mailindex ind = {};
        time_t dates[2];
        store_skim_record(body, len, &ind.msgid, &ind.status, &ind.size, dates); // checked above
        ind.mydate = dates[0];
        ind.date = dates[1];
        char oldstatus = ind.status;
        pos += 4 + len;
        long msgstart = start, oldsize = ind.size;
        start += oldsize;
        std::string extra;
        if (decide(arg, static_cast<int>(n), &ind, &extra) == 0) {
            (*dropped)++;
            free_index(&ind);
            continue;
        }
        if (!env_at(tfd, msgstart, &win)) {
            *badmsg = static_cast<int>(n);
            result = -3;
            free_index(&ind);
            break;
        }
        // Deliberate: message bytes are copied as they are (line ends
        // included), so a rewrite or expiry never changes a kept message.
        if (extra.empty()) {
            // Runs of unchanged messages go out as one range.
            if (runlen > 0 && runstart + runlen != msgstart) {
                result = copy_range(tfd, runstart, runlen, nfd, &since);
                runlen = 0;
            }
            if (runlen == 0)
                runstart = msgstart;
            runlen += oldsize;
        } else {
            if (runlen > 0) {
                result = copy_range(tfd, runstart, runlen, nfd, &since);
                runlen = 0;
            }
            long he = header_end(tfd, msgstart, oldsize);
            if (result == 0)
                result = copy_range(tfd, msgstart, he, nfd, &since);
            if (result == 0)
                result = store_writeall(nfd, extra.data(), extra.size());
            if (result == 0)
                result = copy_range(tfd, msgstart + he, oldsize - he, nfd, &since);
            ind.size = oldsize + static_cast<long>(extra.size());
        }
        long r = -1;
        if (result == 0 && extra.empty() && ind.status == oldstatus && ind.bbslist == nullptr) {
            // Unchanged: the record goes over as it was.
            memcpy(rec.data(), body - 4, len + 4);
            r = len + 4;
        } else if (result == 0) {
            struct mailindex full;
            mbx_decode_index(body, len, &full);
            full.status = ind.status;
            full.size = ind.size;
            struct fwdbbs **t = &full.bbslist;
            while (*t != nullptr)
                t = &(*t)->next;
            *t = ind.bbslist;
            ind.bbslist = nullptr;
            r = mbx_encode_index(&full, rec.data(), rec.size());
            free_index(&full);
        }
        if (r < 0) {
            if (result == 0)
                errno = EOVERFLOW;
            result = -1;
        } else {
            out.append(reinterpret_cast<const char *>(rec.data()), static_cast<size_t>(r));
            if ((ind.status & (BM_READ | BM_HOLD)) == 0)
                unread++;
            (*kept)++;
        }
        free_index(&ind);
    }
    if (result == 0 && runlen > 0)
        result = copy_range(tfd, runstart, runlen, nfd, &since);
    close(tfd);
    int ifd = -1;
    if (result == 0 && *kept > 0) {
        auto *h = reinterpret_cast<unsigned char *>(out.data());
        put_le32(h, INDEX_VERSION);
        put_le32(h + 4, static_cast<uint32_t>(*kept));
        put_le32(h + 8, static_cast<uint32_t>(unread));
        ifd = open(nidx.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (ifd == -1 || store_writeall(ifd, out.data(), out.size()) == -1 || fsync(ifd) == -1 ||
            fsync(nfd) == -1)
            result = -1;
    }
    int e = errno;
    if (ifd != -1)
        close(ifd);
    close(nfd);
    if (result != 0) {
        unlink(ntxt.c_str());
        unlink(nidx.c_str());
        errno = e;
        return result;
    }
    if (*kept == 0) {
        // Nothing left: the area goes, text first (an index without text is
        // removed by the next check).
        unlink(ntxt.c_str());
        unlink(txt.c_str());
        unlink(idx.c_str());
        unlink(store_path(area, ".inf").c_str());
        store_syncdir(txt);
        return 0;
    }
    // Deliberate: the text is renamed before the index, and the directory
    // synced after both; a crash between the two renames leaves P.idn,
    // which the next check validates against the new text and puts in place.
    if (rename(ntxt.c_str(), txt.c_str()) == -1) {
        e = errno;
        unlink(ntxt.c_str());
        unlink(nidx.c_str());
        errno = e;
        return -1;
    }
    if (rename(nidx.c_str(), idx.c_str()) == -1) {
        // The text is new already: rebuild its index from it.
        unlink(nidx.c_str());
        IndexFile(area, 0);
    }
    store_syncdir(txt);
    return 0;
}
