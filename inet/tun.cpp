// TUN interfaces: the host's IP stack as a link.
//
// attach tun -> doattachtun() -> tun_open() -> reader process "<if> rd":
//   pwait(&fd) -> read() one datagram at a time, up to TUN_BURST per
//   wake-up -> net_enqueue(ifp, CLASS_NONE) -> network() -> ip_route().
// Output: ip_route() -> ifp->k_send == tun_send() -> tun_raw() -> dump()
//   -> one write() of the whole datagram.
// detach -> if_detach() -> tun_stop() (unwatch, close, free the slot), then
// if_detach kills the reader (ifp->rxproc).
//
// The descriptor is non-blocking: the one host thread never sleeps in read()
// or write(). A write the host refuses (its queue full, device down) drops
// the datagram, as a full link would. The reader stops taking datagrams
// while Hopper is nearly full, so a flood waits in the host's bounded device
// queue instead of displacing other interfaces' traffic from Hopper.
#include "inet/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "iface/iface.h"
#include "inet/ip.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"

struct tun Tun[TUN_MAX];

const char *const Tun_droplabels[TUN_NDROP] = {
    "rxerr", "rxshort", "txbig", "txerr",
};

#define TUN_HOPPER_HI (HOPPER_MAX * 3 / 4) // Hopper fill at which reading pauses
#define TUN_RXBUF 65535 // bytes: the largest datagram an mbuf can hold
#define TUN_ERRPAUSE_MS 1000 // how long the reader rests after a hard error

// Shared by every reader: a reader never waits between read() and qdata().
static char Tun_rxbuf[TUN_RXBUF];

static struct tun *tun_slot(struct iface *ifp) {
    if (ifp == nullptr || ifp->dev < 0 || ifp->dev >= TUN_MAX || Tun[ifp->dev].iface != ifp)
        return nullptr;
    return &Tun[ifp->dev];
}

// Reads what is queued, at most TUN_BURST datagrams. True when more may be
// waiting (the burst limit or a nearly full Hopper ended it).
static bool tun_burst(struct tun *tp) {
    for (int n = 0; n < TUN_BURST; n++) {
        if (Hopper_len >= TUN_HOPPER_HI) {
            tp->rxpauses++;
            return true;
        }
        ssize_t got = read(tp->fd, Tun_rxbuf, sizeof Tun_rxbuf);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return false;
            if (errno == EINTR)
                continue;
            // Counted once; the pause keeps a persistently failing device
            // (host side deleted) from spinning the station.
            tp->drops[TUN_DROP_RXERR]++;
            k_pause(TUN_ERRPAUSE_MS);
            return true;
        }
        if (got < 20) {
            tp->drops[TUN_DROP_RXSHORT]++;
            continue;
        }
        tp->rxpkts++;
        tp->rxbytes += static_cast<unsigned long>(got);
        // A full Hopper drops it and counts that in Net_drops.
        net_enqueue(tp->iface, CLASS_NONE, qdata(Tun_rxbuf, static_cast<uint16>(got)));
    }
    return true;
}

// Never returns: if_detach kills it after tun_stop() has closed the device.
static void tun_reader(int dev, void *, void *) {
    struct tun *tp = &Tun[dev];
    for (;;) {
        if (tp->fd < 0) {
            pwait(&tp->rxproc); // the device is gone; only killing ends us
            continue;
        }
        tp->rxwakes++;
        if (tun_burst(tp)) {
            pwait(nullptr); // let the network process take what we queued
            continue;
        }
        // Readiness is polled level-triggered, so a datagram that arrives
        // between the last EAGAIN and this wait still wakes us.
        pwait(&tp->fd);
    }
}

int tun_raw(struct iface *ifp, struct mbuf *bp) {
    struct tun *tp = tun_slot(ifp);
    if (tp == nullptr || tp->fd < 0) {
        free_p(bp);
        return -1;
    }
    if (If_hooks.dump != nullptr)
        If_hooks.dump(ifp, IF_TRACE_OUT, CLASS_NONE, bp);
    uint16 len = len_p(bp);
    if (len == 0 || len > ifp->mtu) {
        tp->drops[TUN_DROP_TXBIG]++;
        free_p(bp);
        return -1;
    }
    const char *data;
    static char txbuf[TUN_RXBUF];
    if (bp->next == nullptr) {
        data = bp->data; // the common case: one buffer, no copy
    } else {
        uint16 got = pullup(&bp, txbuf, len);
        if (got != len) {
            tp->drops[TUN_DROP_TXBIG]++;
            free_p(bp);
            return -1;
        }
        data = txbuf;
    }
    ssize_t w = write(tp->fd, data, len);
    free_p(bp);
    if (w != static_cast<ssize_t>(len)) {
        tp->drops[TUN_DROP_TXERR]++;
        return -1;
    }
    ifp->rawsndcnt++;
    ifp->lastsent = secclock();
    tp->txpkts++;
    tp->txbytes += len;
    return 0;
}

int tun_send(struct mbuf *bp, struct iface *ifp, int32, int, int, int, int) {
    return tun_raw(ifp, bp);
}

int tun_stop(struct iface *ifp) {
    struct tun *tp = tun_slot(ifp);
    if (tp == nullptr)
        return -1;
    if (tp->registered) {
        unregister_io(tp->fd);
        tp->registered = 0;
    }
    if (tp->fd >= 0)
        close(tp->fd);
    tp->fd = -1;
    tp->iface = nullptr;
    return 0;
}

static void tun_show(struct iface *ifp) {
    struct tun *tp = tun_slot(ifp);
    if (tp == nullptr)
        return;
    // Copied first: printing may wait, and the slot may be freed meanwhile.
    struct tun t = *tp;
    tprintf("         tun %s: rx %lu pkts %lu bytes, tx %lu pkts %lu bytes, wakeups %lu"
            " pauses %lu\n",
            t.hostdev, t.rxpkts, t.rxbytes, t.txpkts, t.txbytes, t.rxwakes, t.rxpauses);
    tprintf("         drops:");
    for (int i = 0; i < TUN_NDROP; i++)
        tprintf(" %s %lu", Tun_droplabels[i], t.drops[i]);
    tprintf("\n");
}

// Opens the host device into tp. 0, or -1 with errno.
static int tun_open(struct tun *tp) {
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(ifr.ifr_name, tp->hostdev, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    tp->fd = fd;
    return 0;
}

int doattachtun(int argc, char *argv[], void *) {
    const char *name = argv[1];
    const char *hostdev = argc > 3 ? argv[3] : argv[1];
    if (if_lookup(name) != nullptr) {
        tprintf("Interface %s already exists\n", name);
        return -1;
    }
    char *end = nullptr;
    long mtu = strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || mtu < TUN_MINMTU || mtu > 65535) {
        tprintf("MTU must be from %d to 65535\n", TUN_MINMTU);
        return -1;
    }
    if (strlen(hostdev) == 0 || strlen(hostdev) >= IFNAMSIZ) {
        tprintf("Host device name must be 1 to %d characters\n", IFNAMSIZ - 1);
        return -1;
    }
    int dev = -1;
    for (int i = 0; i < TUN_MAX; i++) {
        if (Tun[i].iface == nullptr) {
            if (dev < 0)
                dev = i;
        } else if (strcmp(Tun[i].hostdev, hostdev) == 0) {
            tprintf("Host device %s already attached as %s\n", hostdev, Tun[i].iface->name);
            return -1;
        }
    }
    if (dev < 0) {
        tprintf("Too many tun interfaces\n");
        return -1;
    }
    struct tun *tp = &Tun[dev];
    *tp = tun{};
    tp->fd = -1;
    strncpy(tp->hostdev, hostdev, sizeof tp->hostdev - 1);
    if (tun_open(tp) != 0) {
        tprintf("Can't open tun device %s: %s\n", hostdev, strerror(errno));
        return -1;
    }

    auto *ifp = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
    ifp->addr = Ip_addr;
    ifp->name = k_strdup(name);
    ifp->mtu = static_cast<uint16>(mtu);
    ifp->dev = dev;
    ifp->trsock = -1;
    setencap(ifp, "None");
    ifp->k_send = tun_send;
    ifp->raw = tun_raw;
    ifp->stop = tun_stop;
    ifp->show = tun_show;
    tp->iface = ifp;
    ifp->next = Ifaces;
    Ifaces = ifp;

    char *pname = if_name(ifp, " rd");
    tp->rxproc = newproc(pname, 256, tun_reader, dev, nullptr, nullptr, 0);
    k_free(pname);
    ifp->rxproc = tp->rxproc;
    register_io(tp->fd, &tp->fd);
    tp->registered = 1;
    return 0;
}
