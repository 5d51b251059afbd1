// KISS over TCP to a modem: see kisstcp.h for the flow.
#include "iface/kisstcp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "iface/hostconn.h"
#include "iface/iface.h"
#include "iface/kissstream.h"
#include "iface/slip.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"

// Runs AX.25 interfaces over outgoing TCP connections, one slot of Kt and one process per
// interface. Attaching fills a slot, links a new interface into Ifaces and starts kt_proc, which
// connects, reads bytes through the slot's decoder and queues good frames for the network process.
// Output runs in the caller: kt_raw and kt_ioctl both go through kt_put, which refuses unless the
// process has set the state to KT_UP. The slot's iface pointer ties the sides together: kt_slot
// checks it before any driver routine touches the slot, and kt_stop clears it to free the slot.
const char *const Kt_droplabels[KT_NDROP] = {"toolong", "port", "command", "empty", "down", "full"};

enum kt_state { KT_IDLE, KT_CONNECTING, KT_UP, KT_WAIT };
// Indexed by kt_state, so the order must match the enum.
static const char *const Kt_states[] = {"idle", "connecting", "connected", "waiting to reconnect"};

struct kisstcp {
    struct iface *iface; // null: slot free
    char host[64];
    int port;
    enum kt_state state;
    struct hostconn conn;
    struct kissdec dec;
    int32 backoff;            // ms the next failure waits
    int lasterr;              // errno of the last failure
    unsigned long connects;   // connections made
    unsigned long lost;       // connections that dropped
    unsigned long failed;     // attempts that did not connect
    unsigned long rxframes, txframes;
    unsigned long drops[KT_NDROP];
    struct proc *proc;
    char rxbuf[4096];         // one read; decoding it may wait (Hopper full)
};
static struct kisstcp Kt[KT_MAX];

#define KT_CONNECT_MS 10000 // how long one attempt may take
// Hopper fill at which reading pauses: the rest stays in the socket, TCP
// holds the modem back, and other interfaces' frames keep their room.
#define KT_HOPPER_HI (HOPPER_MAX / 2)

// Finds the slot of an interface, or null. The owner comparison matters as well as the range:
// another driver's interface can have a dev from 0 to KT_MAX - 1, and a stopped one no longer owns
// its slot.
static struct kisstcp *kt_slot(struct iface *ifp) {
    if (ifp == nullptr || ifp->dev < 0 || ifp->dev >= KT_MAX || Kt[ifp->dev].iface != ifp)
        return nullptr;
    return &Kt[ifp->dev];
}

// Sorts one complete frame by its type byte: low nibble command, high nibble KISS port. Reading
// f[0] is valid because the decoder returns FRAME only for a non-empty frame. The command is
// tested first, so 0x10 counts as a port drop but 0x11 as a command drop.
static void kt_input(struct kisstcp *kp) {
    const std::string &f = kp->dec.frame;
    int type = static_cast<uint8_t>(f[0]);
    if ((type & 0x0f) != KISS_DATA) {
        kp->drops[KT_DROP_CMD]++;
        return;
    }
    if ((type >> 4) != 0) {
        kp->drops[KT_DROP_PORT]++;
        return;
    }
    if (f.size() < 2) {
        kp->drops[KT_DROP_EMPTY]++;
        return;
    }
    kp->rxframes++;
    // The type byte is stripped here. The decoder's limit of KT_MAXFRAME leaves at most 2047
    // bytes, which fits the uint16 length.
    net_enqueue(kp->iface, CLASS_AX25, qdata(f.data() + 1, static_cast<uint16>(f.size() - 1)));
}

// Connects once. True when up.
static bool kt_connect(struct kisstcp *kp) {
    kp->state = KT_CONNECTING;
    int fd = hc_connect(kp->host, kp->port);
    if (fd < 0) {
        kp->lasterr = errno;
        return false;
    }
    // Stored before the wait below, so that kt_stop can close a connection that is still being
    // made.
    kp->conn.fd = fd;
    int32 waited = 0;
    for (;;) {
        int r = hc_connected(fd);
        if (r == 1)
            break;
        // The time is counted in pauses of 50 ms, so an attempt is given up after 200 of them.
        if (r < 0 || waited >= KT_CONNECT_MS) {
            kp->lasterr = r < 0 ? errno : ETIMEDOUT;
            hc_close(&kp->conn);
            return false;
        }
        k_pause(50);
        waited += 50;
    }
    kp->conn.dead = false;
    kp->conn.outcap = 65536;
    // A fresh decoder forgets any partial frame of the previous connection, which would otherwise
    // be joined to the first bytes of this one. The assignment also restores the default max, so
    // the limit is set after it.
    kp->dec = kissdec{};
    kp->dec.max = KT_MAXFRAME;
    hc_watch(&kp->conn);
    kp->state = KT_UP;
    kp->connects++;
    // Only a successful connect resets the back-off; failures in a row wait 1, 2, 4, 8, 16 and
    // then 30 seconds.
    kp->backoff = KT_BACKOFF_MIN;
    return true;
}

// The connection's process: connect, read, reconnect. Killed by if_detach
// after kt_stop() has closed the socket.
static void kt_proc(int dev, void *, void *) {
    struct kisstcp *kp = &Kt[dev];
    char *buf = kp->rxbuf;
    for (;;) {
        if (kp->state != KT_UP) {
            if (kt_connect(kp))
                continue;
            kp->failed++;
            kp->state = KT_WAIT;
            k_pause(kp->backoff);
            kp->backoff = kp->backoff * 2 > KT_BACKOFF_MAX ? KT_BACKOFF_MAX : kp->backoff * 2;
            continue;
        }
        long n = hc_read(&kp->conn, buf, sizeof kp->rxbuf);
        if (n < 0 || kp->conn.dead) {
            hc_close(&kp->conn);
            kp->lost++;
            // Leaving KT_UP before the pause makes kt_put count frames as down instead of sending
            // them on the closed connection. A lost connection waits the minimum and does not
            // double the back-off.
            kp->state = KT_WAIT;
            k_pause(KT_BACKOFF_MIN);
            continue;
        }
        if (n == 0) {
            pwait(&kp->conn.fd);
            continue;
        }
        // A read may end inside a frame or hold several. The decoder keeps its state between
        // reads, so frame boundaries need not match read boundaries.
        for (long i = 0; i < n; i++) {
            switch (kp->dec.feed(static_cast<uint8_t>(buf[i]))) {
            case kissdec::FRAME:
                kt_input(kp);
                while (Hopper_len >= KT_HOPPER_HI)
                    pwait(nullptr); // the network process catches up first
                break;
            case kissdec::TOOLONG:
                kp->drops[KT_DROP_TOOLONG]++;
                break;
            case kissdec::NONE:
                break;
            }
        }
        pwait(nullptr); // let the network process take what was queued
    }
}

// Sends one KISS frame {type, data} when connected; false when it could not.
static bool kt_put(struct kisstcp *kp, int type, const uint8_t *data, size_t len) {
    if (kp->state != KT_UP) {
        kp->drops[KT_DROP_DOWN]++;
        return false;
    }
    std::string enc;
    // Worst case: two FENDs, an escaped type byte and every data byte doubled, 2 * len + 4. Data
    // of the single byte 0xc0 with type 0 becomes c0 00 db dc c0.
    enc.reserve(len * 2 + 4);
    kiss_append(enc, type, data, len);
    if (hc_send(&kp->conn, enc.data(), enc.size()) != 0) {
        kp->drops[KT_DROP_FULL]++;
        return false;
    }
    return true;
}

// Takes ownership of bp and frees it on every path. The trace hook runs first, while the chain is
// still whole. rawsndcnt counts each frame offered, txframes only those kt_put accepted.
static int kt_raw(struct iface *ifp, struct mbuf *bp) {
    struct kisstcp *kp = kt_slot(ifp);
    if (kp == nullptr) {
        free_p(bp);
        return -1;
    }
    if (If_hooks.dump != nullptr)
        If_hooks.dump(ifp, IF_TRACE_OUT, CLASS_AX25, bp);
    ifp->rawsndcnt++;
    ifp->lastsent = secclock();
    uint16 len = len_p(bp);
    // Shared by all slots. kt_put escapes it into its own string before calling hc_send, so
    // nothing needs flat afterwards.
    static uint8_t flat[65536];
    pullup(&bp, flat, len);
    free_p(bp);
    if (!kt_put(kp, KISS_DATA, flat, len))
        return -1;
    kp->txframes++;
    return 0;
}

// Sends one parameter as a two-byte frame, command then value, and returns val, or -1 if it could
// not be sent. Return counts as a set even when the caller asked for a read.
static int32 kt_ioctl(struct iface *ifp, int cmd, int set, int32 val) {
    struct kisstcp *kp = kt_slot(ifp);
    if (kp == nullptr)
        return -1;
    if (cmd == PARAM_RETURN)
        set = 1;
    if (!set)
        return -1; // a modem cannot be asked for its parameters
    // Only codes that fit the command nibble, and Return, are KISS commands.
    if (cmd != PARAM_RETURN && (cmd < 1 || cmd > 15))
        return -1;
    uint8_t v = static_cast<uint8_t>(val);
    if (!kt_put(kp, cmd == PARAM_RETURN ? 0xff : cmd, &v, 1))
        return -1;
    return val;
}

static void kt_show(struct iface *ifp) {
    struct kisstcp *kp = kt_slot(ifp);
    if (kp == nullptr)
        return;
    // Copied: printing may wait, and the slot may be freed meanwhile.
    struct {
        char host[64];
        int port;
        enum kt_state state;
        int lasterr;
        unsigned long connects, lost, failed, rxframes, txframes;
        unsigned long drops[KT_NDROP];
    } k;
    memcpy(k.host, kp->host, sizeof k.host);
    k.port = kp->port;
    k.state = kp->state;
    k.connects = kp->connects;
    k.lost = kp->lost;
    k.failed = kp->failed;
    k.rxframes = kp->rxframes;
    k.txframes = kp->txframes;
    k.lasterr = kp->lasterr;
    memcpy(k.drops, kp->drops, sizeof k.drops);
    // Read before the first tprintf for the same reason as the copies above.
    size_t queued = kp->conn.out.size();
    tprintf("         kisstcp %s:%d %s", k.host, k.port, Kt_states[k.state]);
    // A successful connect does not clear lasterr, so the text is left out while the connection is
    // up.
    if (k.state != KT_UP && k.lasterr != 0)
        tprintf(" (%s)", strerror(k.lasterr));
    tprintf("\n         connects %lu lost %lu failed %lu rx %lu tx %lu queued %zu\n", k.connects,
            k.lost, k.failed, k.rxframes, k.txframes, queued);
    tprintf("         drops:");
    for (int i = 0; i < KT_NDROP; i++)
        tprintf(" %s %lu", Kt_droplabels[i], k.drops[i]);
    tprintf("\n");
}

static int kt_stop(struct iface *ifp) {
    struct kisstcp *kp = kt_slot(ifp);
    if (kp == nullptr)
        return -1;
    hc_close(&kp->conn);
    kp->state = KT_IDLE;
    // Gives the slot up: from here kt_slot returns null for this interface and an attach may reuse
    // the entry. The counters stay until that attach clears them.
    kp->iface = nullptr;
    kp->dec = kissdec{};
    return 0;
}

// attach kisstcp <host> <port> <label> [mtu]
int doattachkisstcp(int argc, char *argv[], void *) {
    const char *host = argv[1];
    const char *name = argv[3];
    char *end = nullptr;
    long port = strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || port < 1 || port > 65535) {
        tprintf("Port must be from 1 to 65535\n");
        return -1;
    }
    if (strlen(host) == 0 || strlen(host) >= sizeof Kt[0].host) {
        tprintf("Host name too long\n");
        return -1;
    }
    if (if_lookup(name) != nullptr) {
        tprintf("Interface %s already exists\n", name);
        return -1;
    }
    long mtu = 256;
    if (argc > 4) {
        mtu = strtol(argv[4], &end, 10);
        if (end == argv[4] || *end != '\0' || mtu < IF_MINMTU || mtu > KT_MAXFRAME) {
            tprintf("MTU must be from %d to %d\n", IF_MINMTU, KT_MAXFRAME);
            return -1;
        }
    }
    int dev = -1;
    for (int i = 0; i < KT_MAX; i++)
        if (Kt[i].iface == nullptr) {
            dev = i;
            break;
        }
    if (dev < 0) {
        tprintf("Too many kisstcp interfaces\n");
        return -1;
    }
    struct kisstcp *kp = &Kt[dev];
    kp->conn = hostconn{};
    kp->dec = kissdec{};
    memset(kp->host, 0, sizeof kp->host);
    // Copies at most 63 bytes into the zeroed field, so the name stays terminated.
    strncpy(kp->host, host, sizeof kp->host - 1);
    kp->port = static_cast<int>(port);
    kp->state = KT_IDLE;
    kp->backoff = KT_BACKOFF_MIN;
    kp->lasterr = 0;
    kp->connects = kp->lost = kp->failed = kp->rxframes = kp->txframes = 0;
    memset(kp->drops, 0, sizeof kp->drops);

    auto *ifp = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
    ifp->addr = if_defaddr();
    ifp->name = k_strdup(name);
    ifp->mtu = static_cast<uint16>(mtu);
    ifp->dev = dev;
    // No Slip or Nrs slot belongs to this interface; slip_raw and nrs_raw refuse a negative xdev.
    ifp->xdev = -1;
    ifp->trsock = -1;
    setencap(ifp, "AX25");
    ifp->raw = kt_raw;
    ifp->ioctl = kt_ioctl;
    ifp->stop = kt_stop;
    ifp->show = kt_show;
    if_setcall(ifp);
    // Claims the slot. This must come before the process starts, since kt_input delivers through
    // kp->iface and kt_slot compares against it.
    kp->iface = ifp;
    ifp->next = Ifaces;
    Ifaces = ifp;

    char *pname = if_name(ifp, " kt");
    kp->proc = newproc(pname, 512, kt_proc, dev, nullptr, nullptr, 0);
    k_free(pname);
    ifp->rxproc = kp->proc;
    return 0;
}
