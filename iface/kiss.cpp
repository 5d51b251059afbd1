// KISS: the type byte in front of AX.25 frames, the 16 ports of one TNC, and
// the parameter frames `param` sends to it.
//
// Input (network process): kiss_recv() -> type byte off -> port's interface
// -> class 9's input (AX.25). Output (any process): kiss_raw() -> type byte
// on -> slip_raw() on the port's serial interface. kiss_ioctl() passes line
// parameters to asy_ioctl() and builds {type, value} frames for the rest.
// attach kiss adds sub-port interfaces 1..15; they have no processes of
// their own and share the serial interface's Slip slot.
#include <cstdlib>
#include <cstring>

#include "iface/asy.h"
#include "iface/iface.h"
#include "iface/slip.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"

long Kiss_drops[KISS_NDROP];
const char *const Kiss_droplabels[KISS_NDROP] = {"empty", "no port", "command"};

// The Slip slot behind a KISS interface, or null when it is gone (a
// sub-port whose serial interface was detached).
static struct slip *kiss_slot(const struct iface *ifp) {
    if (ifp == nullptr || ifp->xdev < 0 || ifp->xdev >= SLIP_MAX || ifp->port < 0 ||
        ifp->port >= KISS_PORTS)
        return nullptr;
    struct slip *sp = &Slip[ifp->xdev];
    if (sp->iface == nullptr || sp->kiss[ifp->port] != ifp)
        return nullptr;
    return sp;
}

void kiss_init(void) {
    net_input_set(CLASS_KISS, kiss_recv);
}

int kiss_raw(struct iface *ifp, struct mbuf *bp) {
    struct slip *sp = kiss_slot(ifp);
    if (sp == nullptr) {
        free_p(bp);
        return -1;
    }
    bp = pushdown(bp, 1);
    bp->data[0] = static_cast<char>(ifp->port << 4 | KISS_DATA);
    if (ifp->port != 0) {
        ifp->rawsndcnt++;
        ifp->lastsent = secclock();
    }
    return slip_raw(sp->iface, bp);
}

void kiss_recv(struct iface *ifp, struct mbuf *bp) {
    struct slip *sp = ifp != nullptr && ifp->xdev >= 0 && ifp->xdev < SLIP_MAX &&
                              Slip[ifp->xdev].iface == ifp
                          ? &Slip[ifp->xdev]
                          : nullptr;
    enum kiss_drop why;
    struct iface *port;
    net_inputfn ax;
    int type = pullchar(&bp);
    if (type == -1 || bp == nullptr) {
        why = KISS_DROP_EMPTY; // no type byte, or nothing after it
        goto drop;
    }
    port = sp != nullptr ? sp->kiss[type >> 4 & 0x0f] : nullptr;
    if (port == nullptr) {
        why = KISS_DROP_NOPORT;
        goto drop;
    }
    if ((type & 0x0f) != KISS_DATA) {
        why = KISS_DROP_CMD;
        goto drop;
    }
    ax = net_input_get(CLASS_AX25);
    if (ax == nullptr) {
        // Counted where every frame without an input is counted.
        Net_drops[NET_DROP_NOINPUT]++;
        free_p(bp);
        return;
    }
    ax(port, bp);
    return;
drop:
    Kiss_drops[why]++;
    free_p(bp);
}

int32 kiss_ioctl(struct iface *ifp, int cmd, int set, int32 val) {
    struct slip *sp = kiss_slot(ifp);
    if (sp == nullptr)
        return -1;
    switch (cmd) {
    case 8:   // DTR
    case 9:   // RTS
    case 10:  // Speed
    case 129: // Down
    case 130: // Up
        return asy_ioctl(sp->iface, cmd, set, val);
    case PARAM_RETURN:
        set = 1;
        break;
    default:
        break;
    }
    if (!set)
        return -1; // a TNC cannot be asked for its parameters
    // Deliberate: only codes that fit the command nibble (1..15) and Return
    // go out; any other code would read as a data frame or a command on
    // another port (16 on port 0 is data for port 1), so it is refused.
    if (cmd != PARAM_RETURN && (cmd < 1 || cmd > 15))
        return -1;
    struct mbuf *bp = ambufw(2);
    bp->data[0] = static_cast<char>(cmd == PARAM_RETURN ? 0xff : (ifp->port << 4 | cmd));
    bp->data[1] = static_cast<char>(val);
    bp->cnt = 2;
    if (ifp->port != 0) {
        ifp->rawsndcnt++;
        ifp->lastsent = secclock();
    }
    slip_raw(sp->iface, bp);
    return val;
}

void kiss_orphan(int xdev) {
    if (xdev < 0 || xdev >= SLIP_MAX)
        return;
    for (int p = 1; p < KISS_PORTS; p++) {
        struct iface *ifp = Slip[xdev].kiss[p];
        Slip[xdev].kiss[p] = nullptr;
        if (ifp != nullptr)
            ifp->xdev = -1;
    }
    Slip[xdev].kiss[0] = nullptr;
}

static int kiss_stop(struct iface *ifp) {
    if (kiss_slot(ifp) != nullptr)
        Slip[ifp->xdev].kiss[ifp->port] = nullptr;
    return 0;
}

// attach kiss <asy_interface_label> <port> <label> [mtu]
int doattachkiss(int argc, char *argv[], void *) {
    struct iface *asyif = if_lookup(argv[1]);
    if (asyif == nullptr) {
        tprintf("Interface %s does not exist\n", argv[1]);
        return -1;
    }
    // Deliberate: besides class 9 the interface must really be a KISS port
    // with a live Slip slot; a NET/ROM-serial port is class 9 as well, and
    // its xdev indexes Nrs, not Slip.
    struct slip *sp = kiss_slot(asyif);
    if (asyif->type != CLASS_AX25 || asyif->raw != kiss_raw || sp == nullptr) {
        tprintf("Multidrop KISS not allowed in interface: %s\n", asyif->name);
        return -1;
    }
    if (if_lookup(argv[3]) != nullptr) {
        tprintf("Interface %s already exists\n", argv[3]);
        return -1;
    }
    int port = atoi(argv[2]);
    if (port == 0) {
        tprintf("Port 0 automatically assigned to interface %s\n", sp->iface->name);
        return -1;
    }
    if (port < 1 || port >= KISS_PORTS) {
        tprintf("Ports 1 to 15 only\n");
        return -1;
    }
    if (sp->kiss[port] != nullptr) {
        tprintf("Port %d already allocated on interface %s\n", port, sp->iface->name);
        return -1;
    }
    long mtu = argc > 4 ? atol(argv[4]) : asyif->mtu;
    // Deliberate: an MTU IP cannot work with is refused.
    if (mtu > 0 && mtu < IF_MINMTU) {
        tprintf("MTU must be at least %d\n", IF_MINMTU);
        return -1;
    }
    auto *ifp = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
    ifp->addr = asyif->addr;
    ifp->dev = asyif->dev;
    ifp->name = k_strdup(argv[3]);
    ifp->trsock = -1;
    ifp->mtu = static_cast<uint16>(mtu > 0 && mtu <= 65535 ? mtu : asyif->mtu);
    ifp->stop = kiss_stop;
    setencap(ifp, "AX25");
    ifp->ioctl = kiss_ioctl;
    ifp->raw = kiss_raw;
    if_setcall(ifp);
    ifp->xdev = asyif->xdev;
    ifp->port = port;
    ifp->next = Ifaces;
    Ifaces = ifp;
    sp->kiss[port] = ifp;
    return 0;
}
