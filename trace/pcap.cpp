// Packet capture files: the pcapng blocks, the per-file write buffer with
// its rotation, the flush timer, and the pcap words of the trace command.
//
// dump() -> pcap_frame() -> the interface's capture -> its file's buffer
// (whole blocks only) -> write() when the buffer fills, on the 1 s timer,
// on rotation and when the last writer stops. Everything runs in process
// context and never waits: write() on a regular file does not block the
// cooperative kernel for long, and a pipe is opened non-blocking.
#include "trace/pcap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <csignal>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "iface/iface.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/cmdarg.h"
#include "socket/log.h"
#include "socket/sockio.h"

int Pcap_active;

static uint64_t pcap_realclock(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
uint64_t (*Pcap_clock)(void) = pcap_realclock;

// ---- blocks ----

static void put16(std::string &out, uint16_t v) {
    char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    out.append(b, 2);
}
static void put32(std::string &out, uint32_t v) {
    char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                 static_cast<char>(v >> 24)};
    out.append(b, 4);
}
static void pad4(std::string &out, size_t len) {
    static const char zero[4] = {};
    out.append(zero, (4 - (len & 3)) & 3);
}
// One option: code, length, value padded to 4.
static void option(std::string &out, uint16_t code, const void *val, size_t len) {
    put16(out, code);
    put16(out, static_cast<uint16_t>(len));
    out.append(static_cast<const char *>(val), len);
    pad4(out, len);
}
// The block's total length goes in at start+4 and again at the end.
static size_t close_block(std::string &out, size_t start) {
    uint32_t total = static_cast<uint32_t>(out.size() - start + 4);
    put32(out, total);
    for (int i = 0; i < 4; i++)
        out[start + 4 + i] = static_cast<char>(total >> (8 * i));
    return total;
}

#define OPT_ENDOFOPT 0
#define SHB_USERAPPL 4
#define IF_NAME 2
#define IF_TSRESOL 9
#define EPB_FLAGS 2

size_t pcapng_shb(std::string &out) {
    size_t start = out.size();
    put32(out, 0x0A0D0D0A);
    put32(out, 0);
    put32(out, 0x1A2B3C4D); // byte-order magic: the reader learns we wrote little-endian
    put16(out, 1);
    put16(out, 0);
    put32(out, 0xffffffff); // section length unknown: it grows while we write
    put32(out, 0xffffffff);
    option(out, SHB_USERAPPL, "krov", 4);
    option(out, OPT_ENDOFOPT, nullptr, 0);
    return close_block(out, start);
}

size_t pcapng_idb(std::string &out, uint16_t linktype, const char *name) {
    size_t start = out.size();
    put32(out, 1);
    put32(out, 0);
    put16(out, linktype);
    put16(out, 0);
    put32(out, 0); // no snap length: frames are kept whole
    if (name != nullptr && *name != '\0')
        option(out, IF_NAME, name, strnlen(name, 64));
    const uint8_t usec = 6;
    option(out, IF_TSRESOL, &usec, 1);
    option(out, OPT_ENDOFOPT, nullptr, 0);
    return close_block(out, start);
}

static inline void le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Every frame comes through here: the fixed parts are built on the stack
// and appended in three pieces.
size_t pcapng_epb(std::string &out, uint32_t ifid, uint64_t usec, int direction,
                  const uint8_t *prefix, size_t prefixlen, const struct mbuf *bp) {
    size_t len = prefixlen;
    for (const struct mbuf *mp = bp; mp != nullptr; mp = mp->next)
        len += mp->cnt;
    size_t pad = (4 - (len & 3)) & 3;
    uint32_t total = static_cast<uint32_t>(28 + len + pad + 12 + 4);
    uint8_t head[28];
    le32(head, 6);
    le32(head + 4, total);
    le32(head + 8, ifid);
    le32(head + 12, static_cast<uint32_t>(usec >> 32));
    le32(head + 16, static_cast<uint32_t>(usec));
    le32(head + 20, static_cast<uint32_t>(len));
    le32(head + 24, static_cast<uint32_t>(len));
    out.append(reinterpret_cast<const char *>(head), sizeof head);
    if (prefixlen != 0)
        out.append(reinterpret_cast<const char *>(prefix), prefixlen);
    for (const struct mbuf *mp = bp; mp != nullptr; mp = mp->next)
        out.append(mp->data, mp->cnt);
    // Padding, epb_flags (bits 0-1: 1 inbound, 2 outbound), end of
    // options, the length again.
    uint8_t tail[3 + 16] = {};
    uint8_t *t = tail + pad;
    t[0] = EPB_FLAGS;
    t[2] = 4;
    t[4] = (direction & IF_TRACE_OUT) ? 2 : 1;
    le32(t + 12, total);
    out.append(reinterpret_cast<const char *>(tail), pad + 16);
    return total;
}

// ---- files ----

#define PCAP_BUFSIZE (128u * 1024u) // written when the next block would not fit
#define PCAP_MAXCAPS 32             // interfaces captured at once
#define PCAP_MAXFILES 100           // rotation keeps at most this many
#define PCAP_MINBYTES 10000u        // smallest rotation size

namespace {

struct idbrec {
    uint16_t linktype;
    std::string name;
};

struct pcapfile {
    std::string path;
    int fd = -1;
    bool regular = false;
    uint64_t maxbytes = 0; // 0: never rotates
    int nfiles = 1;
    uint64_t written = 0;  // bytes of the current file already written
    std::string buf;       // whole blocks not yet written
    std::vector<idbrec> idbs; // every interface block of the file, by id
    int writers = 0;
    unsigned long frames = 0, dropped = 0;
};

struct capture {
    struct iface *ifp = nullptr;
    pcapfile *file = nullptr;
    long ifid_ax = -1, ifid_ip = -1; // interface block per link type, -1 none yet
    unsigned long frames = 0;
};

} // namespace

static capture Caps[PCAP_MAXCAPS];
static std::vector<std::unique_ptr<pcapfile>> Files;
static struct timer Pcap_timer;

static bool write_all(pcapfile *f, const char *data, size_t len, size_t *done) {
    *done = 0;
    while (*done < len) {
        ssize_t n = write(f->fd, data + *done, len - *done);
        if (n > 0) {
            *done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !f->regular)
            return true; // a pipe whose reader lags: the rest waits in the buffer
        if (n == 0)
            errno = ENOSPC;
        return false;
    }
    return true;
}

static void file_close(pcapfile *f);

// Write what is buffered. false when the file had to be closed.
static bool file_flush(pcapfile *f) {
    if (f->fd < 0 || f->buf.empty())
        return f->fd >= 0;
    size_t done = 0;
    bool ok = write_all(f, f->buf.data(), f->buf.size(), &done);
    if (!ok) {
        int err = errno;
        // Whole blocks only on the disk: a part block would spoil the end
        // of the file for every reader.
        if (f->regular)
            (void)!ftruncate(f->fd, static_cast<off_t>(f->written));
        log(-1, "pcap %s: %s; capture stopped", f->path.c_str(), strerror(err));
        file_close(f);
        return false;
    }
    f->written += done;
    f->buf.erase(0, done);
    return true;
}

// Every capture on f ends; the file is closed and forgotten.
static void file_close(pcapfile *f) {
    for (capture &c : Caps) {
        if (c.file == f) {
            c = capture();
            Pcap_active--;
        }
    }
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
    for (auto it = Files.begin(); it != Files.end(); ++it) {
        if (it->get() == f) {
            Files.erase(it);
            break;
        }
    }
}

// "<base>.<n><.ext>" for rotation file n (n 0: the path itself).
static std::string rotated_name(const std::string &path, int n) {
    if (n == 0)
        return path;
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    std::string num = "." + std::to_string(n);
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == 0 ||
        (slash != std::string::npos && dot == slash + 1))
        return path + num;
    return path.substr(0, dot) + num + path.substr(dot);
}

// A capture starts a file afresh: a file already there is only replaced
// when it is empty or a capture itself, so a slip of the keyboard cannot
// wipe the start-up file or a mail area.
static bool replaceable(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return true;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return true; // open for writing will tell
    unsigned char magic[4] = {};
    ssize_t n = read(fd, magic, sizeof magic);
    close(fd);
    return n == 4 && magic[0] == 0x0a && magic[1] == 0x0d && magic[2] == 0x0d && magic[3] == 0x0a;
}

static int file_open(pcapfile *f) {
    f->fd = open(f->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
    if (f->fd < 0)
        return -1;
    struct stat st;
    f->regular = fstat(f->fd, &st) == 0 && S_ISREG(st.st_mode);
    f->written = 0;
    f->buf.clear();
    pcapng_shb(f->buf);
    for (const idbrec &r : f->idbs)
        pcapng_idb(f->buf, r.linktype, r.name.c_str());
    return 0;
}

// Start the next file: the older ones move up one number, the oldest goes.
static bool file_rotate(pcapfile *f) {
    if (!file_flush(f))
        return false;
    close(f->fd);
    f->fd = -1;
    unlink(rotated_name(f->path, f->nfiles - 1).c_str());
    for (int n = f->nfiles - 1; n >= 1; n--)
        rename(rotated_name(f->path, n - 1).c_str(), rotated_name(f->path, n).c_str());
    if (file_open(f) != 0) {
        log(-1, "pcap %s: %s; capture stopped", f->path.c_str(), strerror(errno));
        file_close(f);
        return false;
    }
    return true;
}

static void pcap_tick(void *) {
    pcap_flush();
    if (!Files.empty())
        start_timer(&Pcap_timer);
}

void pcap_flush(void) {
    // A flush that fails closes its file and changes the list.
    for (size_t i = 0; i < Files.size();) {
        pcapfile *f = Files[i].get();
        if (file_flush(f))
            i++;
    }
}

static capture *find_capture(const struct iface *ifp) {
    for (capture &c : Caps)
        if (c.ifp == ifp && ifp != nullptr)
            return &c;
    return nullptr;
}

static long add_idb(pcapfile *f, uint16_t linktype, const char *name) {
    f->idbs.push_back({linktype, name != nullptr ? name : ""});
    pcapng_idb(f->buf, linktype, name);
    return static_cast<long>(f->idbs.size() - 1);
}

static void ensure_room(pcapfile *f, size_t need) {
    if (f->buf.size() + need > PCAP_BUFSIZE)
        file_flush(f);
}

void pcap_frame_slow(struct iface *ifp, int direction, int type, const struct mbuf *bp) {
    capture *c = find_capture(ifp);
    if (c == nullptr || bp == nullptr)
        return;
    pcapfile *f = c->file;
    uint8_t kiss = 0;
    size_t prefixlen = 0;
    uint16_t link;
    long *ifid;
    switch (type) {
    case CLASS_KISS:
        link = PCAP_LINK_AX25KISS;
        ifid = &c->ifid_ax;
        break;
    case CLASS_AX25:
        // The KISS type byte Wireshark expects: a data frame of our port.
        kiss = static_cast<uint8_t>((ifp->port & 0x0f) << 4);
        prefixlen = 1;
        link = PCAP_LINK_AX25KISS;
        ifid = &c->ifid_ax;
        break;
    case CLASS_NONE:
    case CLASS_SLIP:
    case CLASS_IP15:
    case CLASS_NETROM:
        link = PCAP_LINK_RAW;
        ifid = &c->ifid_ip;
        break;
    default:
        return; // nothing Wireshark could decode
    }
    size_t len = prefixlen;
    for (const struct mbuf *mp = bp; mp != nullptr; mp = mp->next)
        len += mp->cnt;
    if (len == 0)
        return;
    size_t need = 32 + len + 3 + 12 + 200; // the block, and an interface block before it
    if (f->maxbytes != 0 && f->regular && f->written + f->buf.size() + need > f->maxbytes &&
        f->written + f->buf.size() > PCAP_MINBYTES / 2) {
        if (!file_rotate(f))
            return; // closed, f is gone
    }
    ensure_room(f, need);
    if (c->ifp != ifp)
        return; // the flush failed and closed the file (f is gone)
    if (f->buf.size() + need > PCAP_BUFSIZE) {
        f->dropped++; // a pipe that takes nothing
        return;
    }
    if (*ifid < 0)
        *ifid = add_idb(f, link, ifp->name);
    pcapng_epb(f->buf, static_cast<uint32_t>(*ifid), Pcap_clock(), direction, &kiss, prefixlen,
               bp);
    c->frames++;
    f->frames++;
}

// ---- starting and stopping ----

static void pcap_detached(struct iface *ifp) {
    pcap_stop(ifp);
}

static pcapfile *file_lookup(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0)
        return nullptr;
    for (auto &f : Files) {
        struct stat fs;
        if (f->fd >= 0 && fstat(f->fd, &fs) == 0 && fs.st_dev == st.st_dev &&
            fs.st_ino == st.st_ino)
            return f.get();
    }
    return nullptr;
}

int pcap_start(struct iface *ifp, const char *path, uint64_t maxbytes, int nfiles,
               std::string *err) {
    if (ifp == nullptr || path == nullptr || *path == '\0') {
        *err = "no file";
        return -1;
    }
    // Every time: a refusal only means it is there already (or the table
    // was reset under us, as the unit tests do).
    if_detach_hook(pcap_detached);
    if (Pcap_timer.func == nullptr) {
        // A file-size limit would otherwise kill the station at the write
        // that crosses it; ignored, the write fails with EFBIG and only
        // the capture ends.
        signal(SIGXFSZ, SIG_IGN);
        Pcap_timer.func = pcap_tick;
        Pcap_timer.arg = nullptr;
        set_timer(&Pcap_timer, 1000);
    }
    pcap_stop(ifp);
    capture *slot = nullptr;
    for (capture &c : Caps) {
        if (c.ifp == nullptr) {
            slot = &c;
            break;
        }
    }
    if (slot == nullptr) {
        *err = "too many captures";
        return -1;
    }
    pcapfile *f = file_lookup(path);
    if (f == nullptr && !replaceable(path)) {
        *err = "not a capture file, left alone";
        return -1;
    }
    if (f == nullptr) {
        auto nf = std::make_unique<pcapfile>();
        nf->path = path;
        nf->maxbytes = maxbytes;
        nf->nfiles = nfiles < 1 ? 1 : nfiles > PCAP_MAXFILES ? PCAP_MAXFILES : nfiles;
        nf->buf.reserve(PCAP_BUFSIZE + 1024);
        if (file_open(nf.get()) != 0) {
            *err = strerror(errno);
            return -1;
        }
        f = nf.get();
        Files.push_back(std::move(nf));
    }
    slot->ifp = ifp;
    slot->file = f;
    slot->frames = 0;
    f->writers++;
    Pcap_active++;
    // The block for the interface's own class goes in now, so the file
    // names it even before the first frame.
    ensure_room(f, 256);
    if (slot->ifp != ifp) {
        *err = "write failed";
        return -1;
    }
    if (ifp->type == CLASS_AX25 || ifp->type == CLASS_KISS)
        slot->ifid_ax = add_idb(f, PCAP_LINK_AX25KISS, ifp->name);
    else
        slot->ifid_ip = add_idb(f, PCAP_LINK_RAW, ifp->name);
    if (Pcap_timer.state != TIMER_RUN)
        start_timer(&Pcap_timer);
    return 0;
}

int pcap_stop(struct iface *ifp) {
    capture *c = find_capture(ifp);
    if (c == nullptr)
        return -1;
    pcapfile *f = c->file;
    *c = capture();
    Pcap_active--;
    if (--f->writers > 0)
        return 0;
    if (file_flush(f))
        file_close(f);
    return 0;
}

void pcap_shut(void) {
    while (!Files.empty()) {
        pcapfile *f = Files.front().get();
        if (file_flush(f))
            file_close(f);
    }
    stop_timer(&Pcap_timer);
}

std::string pcap_status(const struct iface *ifp) {
    const capture *c = find_capture(ifp);
    if (c == nullptr)
        return "";
    char line[512];
    int n = snprintf(line, sizeof line, "%s: pcap file %s, %lu frames", ifp->name,
                     c->file->path.c_str(), c->frames);
    std::string out(line, n < 0 ? 0 : static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
    if (c->file->dropped != 0)
        out += ", " + std::to_string(c->file->dropped) + " dropped (reader too slow)";
    return out + "\n";
}

// ---- the command ----

int dotracepcap(struct iface *ifp, int argc, char *argv[]) {
    if (argc < 3) {
        std::string s = pcap_status(ifp);
        if (s.empty())
            s = std::string(ifp->name) + ": pcap off\n";
        k_tputs(s.c_str());
        return 0;
    }
    if (strcasecmp(argv[2], "off") == 0) {
        pcap_stop(ifp);
        tprintf("%s: pcap off\n", ifp->name);
        return 0;
    }
    uint64_t maxbytes = 0;
    int nfiles = 1;
    if (argc >= 4) {
        char *end = nullptr;
        double mb = strtod(argv[3], &end);
        if (end == argv[3] || *end != '\0' || !(mb >= 0) || mb > 1e6) {
            tprintf("Bad size %s (MB)\n", argv[3]);
            return 1;
        }
        maxbytes = static_cast<uint64_t>(mb * 1e6);
        if (maxbytes != 0 && maxbytes < PCAP_MINBYTES)
            maxbytes = PCAP_MINBYTES;
        nfiles = 2;
    }
    if (argc >= 5) {
        char *end = nullptr;
        long n = strtol(argv[4], &end, 10);
        if (end == argv[4] || *end != '\0' || n < 1 || n > PCAP_MAXFILES) {
            tprintf("Files must be 1..%d\n", PCAP_MAXFILES);
            return 1;
        }
        nfiles = static_cast<int>(n);
    }
    std::string err;
    if (pcap_start(ifp, argv[2], maxbytes, nfiles, &err) != 0) {
        tprintf("Can't open %s: %s\n", argv[2], err.c_str());
        return 1;
    }
    k_tputs(pcap_status(ifp).c_str());
    return 0;
}
