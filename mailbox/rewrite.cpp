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
    long start = 0, since = 0;
    int unread = 0, result = 0;
    for (uint32_t n = 1; n <= msgs && result == 0; n++) {
        uint32_t len = get_le32(p + pos);
        struct mailindex ind;
        mbx_decode_index(p + pos + 4, len, &ind); // checked by store_index_valid
        pos += 4 + len;
        long msgstart = start, oldsize = ind.size;
        start += oldsize;
        std::string extra;
        if (decide(arg, static_cast<int>(n), &ind, &extra) == 0) {
            (*dropped)++;
            free_index(&ind);
            continue;
        }
        char env[5];
        if (pread(tfd, env, 5, msgstart) != 5 || !store_envelope(env, 5)) {
            *badmsg = static_cast<int>(n);
            result = -3;
            free_index(&ind);
            break;
        }
        if (extra.empty()) {
            result = copy_range(tfd, msgstart, oldsize, nfd, &since);
        } else {
            long he = header_end(tfd, msgstart, oldsize);
            result = copy_range(tfd, msgstart, he, nfd, &since);
            if (result == 0)
                result = store_writeall(nfd, extra.data(), extra.size());
            if (result == 0)
                result = copy_range(tfd, msgstart + he, oldsize - he, nfd, &since);
            ind.size = oldsize + static_cast<long>(extra.size());
        }
        long r = result == 0 ? mbx_encode_index(&ind, rec.data(), rec.size()) : -1;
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
