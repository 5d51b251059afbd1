// Serial port driver: lock file, terminal set-up, reader, writer, carrier
// monitor, device parameters, release and the crash hook.
//
// asy_init() -> asy_lock() -> open -> termios -> reopen -> asy_reader
// ("<if> hw") and asy_writer ("<if> tx") -> register_io(fd, &fd).
// Input: readiness of fd -> asy_reader() -> rcvq -> get_asy() (framing).
// Output: asy_send() -> sndq -> asy_writer() -> write().
// asy_stop() / detach_all_asy() -> asy_release().
//
// The descriptor stays non-blocking for its whole life: a read or write
// that would block ends the attempt and the process waits (readiness event
// or a one-tick pause) so every other process keeps running. A trigger
// level is emulated: bytes are collected until pktsize have arrived or the
// line has been quiet for the 0.2 s inter-character time.
// Modem-control calls fail on pseudo-terminals (ENOTTY); such a failure
// reads as "signal present", so no wait for CTS, DCD or an empty
// transmitter can hang or spin.
#include "iface/asy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"

struct asy Asy[ASY_MAX];
const char *Asy_lockdir = "/var/lock";

const struct asy_speed speed_table[] = {
    {0, B0},         {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},     {200, B200},       {300, B300},       {600, B600},       {1200, B1200},
    {1800, B1800},   {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
    {-1, B0},
};

#define INTERCHAR_MS 200 // the terminal's inter-character time, 0.2 s
#define MONITOR_MS 100   // carrier poll interval
#define HANDSHAKE_TRIES 200 // ticks a handshake wait lasts at most (about 11 s)

static void asy_reader(int dev, void *, void *);
static void asy_writer(int dev, void *, void *);
static void asy_monitor(int dev, void *, void *);

int find_speed(long bps) {
    if (bps <= 0)
        return 0;
    int i = 0;
    while (speed_table[i + 1].bps != -1 && speed_table[i].bps < bps)
        i++;
    return i;
}

static struct asy *asy_get(int dev) {
    if (dev < 0 || dev >= ASY_MAX || Asy[dev].iface == nullptr)
        return nullptr;
    return &Asy[dev];
}

int asy_slot(const struct iface *ifp) {
    if (ifp == nullptr)
        return -1;
    for (int i = 0; i < ASY_MAX; i++)
        if (Asy[i].iface == ifp)
            return i;
    return -1;
}

// ---- lock files ----

int asy_lockname(char *buf, size_t len, const char *dir, const char *device) {
    const char *slash = strrchr(device, '/');
    // Deliberate: a full path (a socat link, say) is locked by its last
    // component, the name a UUCP program would use for the same device; the
    // three-character rule would put a "/" into the lock name.
    int n = slash == nullptr || device[0] == '/'
                ? snprintf(buf, len, "%s/LCK..%s", dir, slash == nullptr ? device : slash + 1)
                : snprintf(buf, len, "%s/LCK..%.3s%s", dir, device, slash + 1);
    return n < 0 || static_cast<size_t>(n) >= len ? -1 : 0;
}

bool asy_lockstale(const char *content, size_t len) {
    char text[11];
    size_t n = len < 10 ? len : 10;
    memcpy(text, content, n);
    text[n] = '\0';
    char *end;
    errno = 0;
    long pid = strtol(text, &end, 10);
    // Deliberate: a lock without a usable number, or with 0, a negative
    // number or our own, protects nothing; probing 0 or -1 with kill()
    // would "succeed" on our own process group and keep the port locked.
    if (end == text || errno != 0 || pid <= 0 || pid > INT_MAX || pid == getpid())
        return true;
    if (kill(static_cast<pid_t>(pid), 0) == 0)
        return false;
    return errno == ESRCH;
}

// The host path of a device name: relative to /dev unless it is a full path.
static void asy_devpath(char *buf, size_t len, const char *device) {
    snprintf(buf, len, "%s%s", device[0] == '/' ? "" : "/dev/", device);
}

// Takes the lock for the device into ap->uulock. 0, or -1 (printed).
static int asy_lock(struct asy *ap, const char *device) {
    char shown[PATH_MAX];
    asy_devpath(shown, sizeof shown, device);
    if (asy_lockname(ap->uulock, sizeof ap->uulock, Asy_lockdir, device) != 0) {
        ap->uulock[0] = '\0';
        tprintf("Can't lock %s (%s): %s\n", shown, "lock name too long",
                strerror(ENAMETOOLONG));
        return -1;
    }
    // Bounded: a stale lock that keeps coming back is reported, not looped on.
    for (int tries = 0; tries < 3; tries++) {
        int fd = open(ap->uulock, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) {
            fchmod(fd, 0644);
            char pid[16];
            snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
            ssize_t w = write(fd, pid, 11);
            close(fd);
            if (w != 11) {
                int err = errno;
                unlink(ap->uulock);
                tprintf("Can't lock %s (%s): %s\n", shown, ap->uulock,
                        strerror(w < 0 ? err : ENOSPC));
                ap->uulock[0] = '\0';
                return -1;
            }
            return 0;
        }
        if (errno != EEXIST) {
            tprintf("Can't lock %s (%s): %s\n", shown, ap->uulock, strerror(errno));
            ap->uulock[0] = '\0';
            return -1;
        }
        char content[10];
        ssize_t n = 0;
        int rfd = open(ap->uulock, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (rfd >= 0) {
            n = read(rfd, content, sizeof content);
            close(rfd);
        }
        if (!asy_lockstale(content, n > 0 ? static_cast<size_t>(n) : 0)) {
            tprintf("%s is locked\n", shown);
            ap->uulock[0] = '\0';
            return -1;
        }
        tprintf("Removing stale lockfile for %s\n", device);
        unlink(ap->uulock);
    }
    tprintf("%s is locked\n", shown);
    ap->uulock[0] = '\0';
    return -1;
}

// ---- crash hook ----

static void (*Prev_crash)(void);

// Runs in the crash signal handler: only async-signal-safe calls
// (tcsetattr, unlink), and only fields written before the port went live.
static void asy_crash(void) {
    for (auto &a : Asy) {
        if (a.iface == nullptr || a.fd < 0)
            continue;
        if (a.havesaved)
            tcsetattr(a.fd, TCSANOW, &a.saved);
        if (a.uulock[0] != '\0')
            unlink(a.uulock);
    }
    if (Prev_crash != nullptr)
        Prev_crash();
}

static void asy_crash_install(void) {
    static bool installed;
    if (installed)
        return;
    installed = true;
    Prev_crash = Crash_restore;
    Crash_restore = asy_crash;
}

// ---- modem control ----

// Modem status bits; a failing call (a pty) reports every signal present.
static int asy_mstat(struct asy *ap) {
    int bits;
    if (ap->fd < 0 || ioctl(ap->fd, TIOCMGET, &bits) != 0)
        return TIOCM_CAR | TIOCM_DTR | TIOCM_CTS | TIOCM_DSR;
    return bits;
}

static void asy_setbits(struct asy *ap, int bits, bool on) {
    if (ap->fd >= 0)
        ioctl(ap->fd, on ? TIOCMBIS : TIOCMBIC, &bits);
}

// Bytes still in the transmitter; 0 when that cannot be read.
static int asy_outq(struct asy *ap) {
    int n = 0;
    if (ap->fd < 0 || ioctl(ap->fd, TIOCOUTQ, &n) != 0)
        return 0;
    return n;
}

bool carrier_detect(int dev) {
    struct asy *ap = asy_get(dev);
    if (ap == nullptr || !(ap->flags & ASY_CARRIER))
        return true;
    return (asy_mstat(ap) & TIOCM_CAR) != 0;
}

// Sets the line to bps (a table value) without recording it.
static int asy_setline(struct asy *ap, long bps) {
    struct termios t;
    if (tcgetattr(ap->fd, &t) != 0)
        return -1;
    speed_t code = speed_table[find_speed(bps)].code;
    if (cfsetispeed(&t, code) != 0 || cfsetospeed(&t, code) != 0)
        return -1;
    return tcsetattr(ap->fd, TCSANOW, &t) == 0 ? 0 : -1;
}

int asy_speed(int dev, long bps) {
    struct asy *ap = asy_get(dev);
    if (ap == nullptr || bps < 0 || (bps == 0 && ap->nrs_cts))
        return -1;
    long table = speed_table[find_speed(bps)].bps;
    if (asy_setline(ap, table) != 0)
        return -1;
    ap->speed = table;
    return 0;
}

void asy_rts(int dev, int on) {
    struct asy *ap = asy_get(dev);
    if (ap == nullptr)
        return;
    if (on)
        ap->flags |= ASY_RTSCTS;
    if (ap->nrs_cts)
        return;
    if (!on)
        ap->flags &= ~ASY_RTSCTS;
    struct termios t;
    if (tcgetattr(ap->fd, &t) != 0)
        return;
    if (on)
        t.c_cflag |= CRTSCTS;
    else
        t.c_cflag &= ~CRTSCTS;
    tcsetattr(ap->fd, TCSANOW, &t);
}

int32 asy_ioctl(struct iface *ifp, int cmd, int set, int32 val) {
    if (ifp == nullptr)
        return -1;
    int dev = ifp->dev;
    struct asy *ap = asy_get(dev);
    if (ap == nullptr)
        return -1;
    switch (cmd) {
    case 8: // DTR
        if (!set)
            return -1;
        if (val != 0) {
            asy_setline(ap, ap->speed);
            return 1;
        }
        asy_setline(ap, 0);
        return 0;
    case 9: // RTS
        if (set)
            asy_rts(dev, val);
        return ap->flags & ASY_RTSCTS;
    case 10: // Speed
        if (set && asy_speed(dev, val) != 0)
            return -1;
        return ap->speed;
    case 14: { // Min
        if (!set)
            return ap->pktsize;
        if (val < 0 || val > 255)
            return -1;
        struct termios t;
        if (tcgetattr(ap->fd, &t) == 0) {
            t.c_cc[VMIN] = static_cast<cc_t>(val);
            tcsetattr(ap->fd, TCSANOW, &t);
        }
        ap->pktsize = static_cast<unsigned char>(val);
        return ap->pktsize;
    }
    case 129: // Down
        asy_setline(ap, 0);
        return 0;
    case 130: // Up
        asy_setline(ap, ap->speed);
        return 1;
    default:
        return -1;
    }
}

// ---- attach and release ----

// Frees everything a slot holds and makes it free. Kills the port's
// processes (which may wait: other processes run meanwhile).
static void asy_release(struct asy *ap) {
    struct iface *ifp = ap->iface;
    if (ap->registered) {
        unregister_io(ap->fd);
        ap->registered = 0;
    }
    struct proc *mon = ap->monitor, *rx = ap->rxproc, *tx = ifp != nullptr ? ifp->txproc : nullptr;
    ap->monitor = ap->rxproc = nullptr;
    if (ifp != nullptr)
        ifp->txproc = nullptr;
    killproc(mon);
    killproc(tx);
    killproc(rx);
    ap->iface = nullptr;
    free_q(&ap->sndq);
    free_p(ap->txcur);
    ap->txcur = nullptr;
    if (ap->fd >= 0) {
        if (ap->havesaved)
            tcsetattr(ap->fd, TCSANOW, &ap->saved);
        close(ap->fd);
    }
    ap->fd = -1;
    ap->havesaved = 0;
    free_q(&ap->rcvq);
    ap->rcvbytes = 0;
    k_free(ap->rxbuffer);
    ap->rxbuffer = nullptr;
    ap->rxbufsz = 0;
    if (ap->uulock[0] != '\0')
        unlink(ap->uulock);
    ap->uulock[0] = '\0';
}

int asy_init(int dev, struct iface *ifp, const char *device, const char *, unsigned bufsize, int,
             int monitor, long speed, int, int triglevel, int) {
    if (dev < 0 || dev >= ASY_MAX || ifp == nullptr || Asy[dev].iface != nullptr)
        return -1;
    struct asy *ap = &Asy[dev];
    uint16 flags = ap->flags;
    int nrs_cts = ap->nrs_cts;
    memset(ap, 0, sizeof *ap);
    ap->flags = flags;
    ap->nrs_cts = nrs_cts;
    ap->fd = -1;
    asy_crash_install();
    if (asy_lock(ap, device) != 0)
        return -1;

    char path[PATH_MAX];
    asy_devpath(path, sizeof path, device);
    int fd = -1;
    struct termios t{};
    long table;
    int ofl = O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if ((fd = open(path, ofl)) < 0) {
        tprintf("Can't open port: %s\n", strerror(errno));
        goto fail;
    }
    ap->iface = ifp;
    table = speed_table[find_speed(speed)].bps;
    ap->speed = table;
    if (tcgetattr(fd, &ap->saved) == 0)
        ap->havesaved = 1;
    t.c_iflag = IGNBRK | IGNPAR;
    t.c_oflag = 0;
    t.c_cflag = CS8 | CREAD | ((ap->flags & ASY_CARRIER) ? 0 : CLOCAL);
    t.c_lflag = 0;
    t.c_cc[VTIME] = 2;
    if (triglevel != 0)
        t.c_cc[VMIN] = static_cast<cc_t>(triglevel);
    ap->pktsize = static_cast<unsigned char>(triglevel);
    if (cfsetispeed(&t, speed_table[find_speed(table)].code) != 0 ||
        cfsetospeed(&t, speed_table[find_speed(table)].code) != 0) {
        tprintf("Can't set speed: %s\n", strerror(errno));
        goto fail;
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        tprintf("Can't configure port: %s\n", strerror(errno));
        goto fail;
    }
    ap->fd = open(path, ofl);
    if (ap->fd < 0) {
        tprintf("Can't reopen port: %s\n", strerror(errno));
        goto fail;
    }
    close(fd);
    fd = -1;
    if (ap->nrs_cts)
        asy_setbits(ap, TIOCM_RTS, false);
    ap->rxq = 1;
    ap->txq = 1;
    ap->rxbuf = bufsize;
    {
        char *name = if_name(ifp, " tx");
        ifp->txproc = newproc(name, 256, asy_writer, dev, nullptr, nullptr, 0);
        k_free(name);
        name = if_name(ifp, " hw");
        ap->rxproc = newproc(name, 256, asy_reader, dev, nullptr, nullptr, 0);
        k_free(name);
    }
    if (monitor && (ap->flags & ASY_CARRIER)) {
        char *name = if_name(ifp, " monitor");
        ap->monitor = newproc(name, 350, asy_monitor, dev, nullptr, nullptr, 0);
        k_free(name);
        pwait(nullptr);
    } else if (!ap->nrs_cts) {
        int bits = asy_mstat(ap);
        if ((bits & TIOCM_CAR) && (bits & TIOCM_DTR) && ifp->iostatus != nullptr)
            ifp->iostatus(ifp, 130, 0);
    }
    register_io(ap->fd, &ap->fd);
    ap->registered = 1;
    return 0;
fail:
    tflush();
    if (fd >= 0)
        close(fd);
    if (ap->fd >= 0)
        close(ap->fd);
    ap->fd = -1;
    ap->havesaved = 0;
    if (ap->uulock[0] != '\0')
        unlink(ap->uulock);
    ap->uulock[0] = '\0';
    ap->iface = nullptr;
    return -1;
}

int asy_stop(struct iface *ifp) {
    int dev = asy_slot(ifp);
    if (dev < 0)
        return -1;
    asy_release(&Asy[dev]);
    return 0;
}

// Deliberate: every slot is visited, not only those before the first free
// one, so a port attached after a detached one is closed and unlocked too.
void detach_all_asy(void) {
    for (auto &a : Asy)
        if (a.iface != nullptr)
            asy_release(&a);
}

// ---- queues ----

int asy_send(int dev, struct mbuf *bp) {
    struct asy *ap = asy_get(dev);
    if (ap == nullptr) {
        free_p(bp);
        return -1;
    }
    // Deliberate: a writer that cannot drain (no peer reading) must not let
    // the queue grow without bound.
    if (len_q(ap->sndq) >= ASY_SNDQ_MAX) {
        ap->txdrop++;
        free_p(bp);
        return -1;
    }
    enqueue(&ap->sndq, bp);
    return 0;
}

int get_asy(int dev) {
    if (dev < 0 || dev >= ASY_MAX)
        return -1;
    struct asy *ap = &Asy[dev];
    for (;;) {
        if (ap->iface == nullptr)
            return -1;
        if (ap->rcvq != nullptr)
            break;
        int r = pwait(&ap->rcvq);
        if (r != 0 && r != EALARM) // a stale alarm is no interruption
            return -1;
    }
    int c = pullchar(&ap->rcvq);
    if (ap->rcvbytes > 0)
        ap->rcvbytes--;
    if (ap->rcvwait && ap->rcvbytes <= ASY_RCVQ_MAX / 2) {
        ap->rcvwait = 0;
        k_psignal(&ap->rcvwait, 0);
    }
    return c;
}

// ---- reader ----

// Waits for readiness; false when the process should end.
static bool asy_waitready(struct asy *ap) {
    for (;;) {
        int r = pwait(&ap->fd);
        if (r == 0)
            return true;
        if (r != EALARM)
            return false;
    }
}

static void asy_chunk(struct asy *ap, const char *buf, int n) {
    ap->rxchar += static_cast<unsigned long>(n);
    ap->rxput++;
    ap->rcvbytes += n;
    enqueue(&ap->rcvq, qdata(buf, static_cast<uint16>(n)));
}

// Ends the reader on a hard error. The descriptor is no longer watched:
// a hung-up line stays readable and would otherwise wake the idle loop
// forever with nobody to read it.
[[noreturn]] static void asy_rxdead(int dev, struct asy *ap, int err) {
    tprintf("asy_input(%d): %s read error %d, shutting down\n", dev, ap->iface->name, err);
    if (ap->registered) {
        unregister_io(ap->fd);
        ap->registered = 0;
    }
    ap->rxproc = nullptr;
    killself();
}

#define HANGUP_MS 1000 // how often a hung-up line is looked at again

// Reads what is there; >0 bytes, 0 nothing (would block), -1 interrupted,
// -2 hard error (errno set), -3 end of file (the line hung up).
static int asy_read(struct asy *ap, char *buf, unsigned len) {
    ssize_t n = read(ap->fd, buf, len);
    if (n > 0)
        return static_cast<int>(n);
    if (n == 0)
        return -3;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    if (errno == EINTR)
        return -1;
    return -2;
}

// Deliberate: a hung-up line (end of file on a non-blocking descriptor)
// stays readable for ever, so watching it would wake the idle loop without
// pause. It is no longer watched; the reader looks at it once a second and
// watches it again when bytes arrive. Counted in rxblock, once per look.
static void asy_hangup(struct asy *ap) {
    if (ap->registered) {
        unregister_io(ap->fd);
        ap->registered = 0;
    }
    for (;;) {
        ap->rxblock++;
        if (k_pause(HANGUP_MS) != 0)
            return;
        char c;
        ssize_t n = read(ap->fd, &c, 0); // 0 bytes: only asks whether it is still hung up
        struct pollfd pfd = {ap->fd, POLLIN, 0};
        if (n < 0 || poll(&pfd, 1, 0) < 0 || !(pfd.revents & POLLHUP))
            break;
    }
    register_io(ap->fd, &ap->fd);
    ap->registered = 1;
}

static void asy_reader(int dev, void *, void *) {
    struct asy *ap = &Asy[dev];
    for (;;) {
        if (!asy_waitready(ap))
            return;
        ap->rxints++;
        unsigned size = ap->rxbuf < 1 ? 1 : ap->rxbuf > ASY_RXBUF_MAX ? ASY_RXBUF_MAX : ap->rxbuf;
        if (ap->rxbufsz != size) {
            k_free(ap->rxbuffer);
            ap->rxbuffer = static_cast<char *>(mallocw(size));
            ap->rxbufsz = size;
        }
        int rxq = ap->rxq < 1 ? 1 : ap->rxq;
        int chunks = 0;
        bool full = false;
        while (chunks < rxq) {
            // Deliberate: a framing process that falls behind stops the
            // reading (the line's own buffer and flow control hold the
            // rest) instead of growing rcvq without bound.
            while (ap->rcvbytes >= ASY_RCVQ_MAX && ap->iface != nullptr) {
                ap->rxstall++;
                ap->rcvwait = 1;
                pwait(&ap->rcvwait);
            }
            int got = 0;
            int n = asy_read(ap, ap->rxbuffer, size);
            if (n == -2)
                asy_rxdead(dev, ap, errno);
            if (n == -3) {
                asy_hangup(ap);
                break;
            }
            if (n == -1)
                break;
            if (n == 0) {
                if (chunks == 0)
                    ap->rxblock++;
                break;
            }
            got = n;
            if (ap->pktsize != 0) {
                // The trigger level: keep collecting until pktsize bytes are
                // in, or the line has been quiet for the inter-character time.
                unsigned want = ap->pktsize < size ? ap->pktsize : size;
                while (static_cast<unsigned>(got) < want) {
                    n = asy_read(ap, ap->rxbuffer + got, size - got);
                    if (n == -2)
                        asy_rxdead(dev, ap, errno);
                    if (n == -3)
                        break; // deliver what came; the next read sees the hang-up
                    if (n > 0) {
                        got += n;
                        continue;
                    }
                    k_alarm(INTERCHAR_MS);
                    int r = pwait(&ap->fd);
                    k_alarm(0);
                    if (r == EALARM)
                        break;
                    if (r != 0)
                        return;
                }
            }
            asy_chunk(ap, ap->rxbuffer, got);
            chunks++;
            if (ap->pktsize != 0) {
                struct pollfd pfd = {ap->fd, POLLIN, 0};
                if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN))
                    break;
            }
        }
        if (chunks >= rxq && rxq > 1)
            full = true;
        if (full)
            ap->rxovq++;
    }
}

// ---- writer ----

// Waits for a condition in one-tick steps, at most HANDSHAKE_TRIES; false
// when the process was interrupted.
template <typename F> static bool asy_poll(F cond) {
    for (int i = 0; i < HANDSHAKE_TRIES && !cond(); i++)
        if (k_pause(MSPTICK) != 0)
            return false;
    return true;
}

// Writes one buffer whole. 0, -1 interrupted, -2 hard error (errno).
static int asy_write(struct asy *ap, const char *data, uint16 cnt) {
    uint16 off = 0;
    while (off < cnt) {
        ssize_t n = write(ap->fd, data + off, cnt - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -2;
        if (n < 0)
            n = 0;
        ap->txchar += static_cast<unsigned long>(n);
        off = static_cast<uint16>(off + n);
        if (off < cnt) {
            ap->txblock++;
            // Deliberate: a full device is given a tick to drain; yielding
            // alone would spin when nothing else is ready.
            if (k_pause(MSPTICK) != 0)
                return -1;
        }
    }
    return 0;
}

static void asy_writer(int dev, void *, void *) {
    struct asy *ap = &Asy[dev];
    int burst = 1;
    for (;;) {
        while (ap->sndq == nullptr) {
            burst = ap->txq < 1 ? 1 : ap->txq;
            int r = pwait(&ap->sndq);
            if (r != 0 && r != EALARM)
                return;
            ap->txints++;
        }
        ap->txcur = dequeue(&ap->sndq);
        ap->txget++;
        for (struct mbuf *bp = ap->txcur; bp != nullptr; bp = bp->next) {
            if (ap->nrs_cts) {
                if (!asy_poll([ap] { return (asy_mstat(ap) & TIOCM_CTS) != 0; }))
                    return;
                asy_setbits(ap, TIOCM_RTS, true);
            }
            int r = asy_write(ap, bp->data, bp->cnt);
            if (r == -2) {
                int err = errno;
                tprintf("asy_tx(%d): %s write error %d, shutting down\n", dev, ap->iface->name,
                        err);
                if (ap->nrs_cts)
                    asy_setbits(ap, TIOCM_RTS, false);
                free_p(ap->txcur);
                ap->txcur = nullptr;
                ap->iface->txproc = nullptr;
                killself();
            }
            if (r == -1)
                return;
            if (ap->nrs_cts) {
                if (!asy_poll([ap] { return asy_outq(ap) == 0; }))
                    return;
                asy_setbits(ap, TIOCM_RTS, false);
            }
        }
        free_p(ap->txcur);
        ap->txcur = nullptr;
        if (--burst < 1 && ap->txq > 1) {
            ap->txovq++;
            pwait(nullptr);
        }
    }
}

// ---- carrier monitor ----

static void asy_monitor(int dev, void *, void *) {
    struct asy *ap = &Asy[dev];
    bool dcd = (asy_mstat(ap) & TIOCM_CAR) != 0;
    for (;;) {
        if (k_pause(MONITOR_MS) != 0 || ap->iface == nullptr)
            return;
        bool now = (asy_mstat(ap) & TIOCM_CAR) != 0;
        if (now == dcd)
            continue;
        dcd = now;
        struct iface *ifp = ap->iface;
        int code = dcd ? 130 : 129;
        if (ifp->ioctl != nullptr)
            ifp->ioctl(ifp, code, 1, 0);
        if (ifp->iostatus != nullptr)
            ifp->iostatus(ifp, code, 0);
    }
}

// ---- status ----

void asy_status(int dev) {
    struct asy *ap = asy_get(dev);
    if (ap == nullptr)
        return;
    // Copied first: printing may wait, and the port may go meanwhile.
    char name[64], devname[64];
    strncpy(name, ap->iface->name, sizeof name - 1);
    name[sizeof name - 1] = '\0';
    size_t skip = strlen(Asy_lockdir) + 6; // "<dir>/LCK.."
    const char *d = strlen(ap->uulock) > skip ? ap->uulock + skip : "";
    strncpy(devname, d, sizeof devname - 1);
    devname[sizeof devname - 1] = '\0';
    struct asy a = *ap;
    int rql = len_q(ap->rcvq), sql = len_q(ap->sndq);
    tprintf("%s: %s, %lu bps, ", name, devname, static_cast<unsigned long>(a.speed));
    if (a.pktsize == 0)
        tprintf("non-blocking");
    else
        tprintf("packet size %d", a.pktsize);
    if (a.nrs_cts)
        tprintf(", NRS flow-control");
    else
        tprintf(", RTS/CTS %sabled", (a.flags & ASY_RTSCTS) ? "en" : "dis");
    tprintf(", carrier %sabled\n", (a.flags & ASY_CARRIER) ? "en" : "dis");
    tprintf("  RX: ints %lu chars %lu puts %lu rxqueue %d qlen %d ovq %ld block %ld buf %d\n",
            a.rxints, a.rxchar, static_cast<unsigned long>(a.rxput), a.rxq, rql, a.rxovq,
            a.rxblock, static_cast<int>(a.rxbuf));
    tprintf("  TX: ints %lu chars %lu gets %lu txqueue %d qlen %d ovq %ld block %ld\n", a.txints,
            a.txchar, static_cast<unsigned long>(a.txget), a.txq, sql, a.txovq, a.txblock);
}
