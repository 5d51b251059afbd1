// Serial port commands: attach asy, asystat, asyconfig, comm, and the detach
// routine of serial interfaces.
//
// doattachasy() -> options -> framing slot (Slip or Nrs) -> interface at the
// head of Ifaces -> asy_init() -> receive process ("<if> rx" / "<if> nrs").
// On failure the interface goes again through if_detach() -> asy_detach().
// All of it runs in the calling process.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "iface/asy.h"
#include "iface/iface.h"
#include "iface/slip.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/cmdarg.h"
#include "socket/sockio.h"

// Serial port commands find their target in two steps: if_lookup() turns a name into an interface,
// and asy_slot() turns that into an index into Asy, negative when it is not a serial port.
// Attaching takes one slot in Asy and one in Slip or Nrs, where a null iface marks a slot as free.
// The record must be filled in and linked into Ifaces before the port is opened, because the
// failure path relies on if_detach() finding it there. Settings are changed through a sub-command
// table whose handlers receive the Asy slot as p.
static int doasyrxq(int argc, char *argv[], void *p);
static int doasytxq(int argc, char *argv[], void *p);
static int doasybufsize(int argc, char *argv[], void *p);
static int doasystatus(int argc, char *argv[], void *p);

static const struct cmds AsyPcmds[] = {
    {"rxqueue", doasyrxq, 0, 0, nullptr},
    {"txqueue", doasytxq, 0, 0, nullptr},
    {"bufsize", doasybufsize, 0, 0, nullptr},
    {"status", doasystatus, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// `stop` of serial interfaces: the port first, then the framing slot.
static int asy_detach(struct iface *ifp) {
    asy_stop(ifp);
    // An NRS interface carries the AX25 encapsulation just as a KISS one does, so the type name
    // cannot tell them apart; the raw routine can.
    if (ifp->raw == nrs_raw) {
        // The owner test keeps a stale or foreign xdev from resetting a slot that now belongs to
        // another interface.
        if (ifp->xdev >= 0 && ifp->xdev < NRS_MAX && Nrs[ifp->xdev].iface == ifp) {
            nrs_reset(&Nrs[ifp->xdev]);
            Nrs[ifp->xdev].iface = nullptr;
        }
        return 0;
    }
    const char *tname = ifp->iftype != nullptr ? ifp->iftype->name : "";
    if (strcasecmp(tname, "SLIP") != 0 && strcasecmp(tname, "AX25") != 0) {
        tprintf("invalid type %s for interface %s\n", tname, ifp->name);
        return -1;
    }
    if (ifp->xdev >= 0 && ifp->xdev < SLIP_MAX && Slip[ifp->xdev].iface == ifp) {
        struct slip *sp = &Slip[ifp->xdev];
        slip_reset(sp);
        sp->skip = 0;
        kiss_orphan(ifp->xdev);
        // Cleared last, since a null iface is what offers the slot to slip_free() again.
        sp->iface = nullptr;
    }
    return 0;
}

// Lowest free index in Slip, or -1 when all are taken. SLIP and KISS ports share this table, so
// together they can number at most SLIP_MAX.
static int slip_free(void) {
    for (int i = 0; i < SLIP_MAX; i++)
        if (Slip[i].iface == nullptr)
            return i;
    return -1;
}

static int nrs_free(void) {
    for (int i = 0; i < NRS_MAX; i++)
        if (Nrs[i].iface == nullptr)
            return i;
    return -1;
}

// attach asy <address> <vector> slip|ax25|nrs <label> <bufsize> <mtu> <speed> [options] [triglevel]
int doattachasy(int argc, char *argv[], void *) {
    // The lookup ignores case, so "TTY0" clashes with "tty0". argv[1] to argv[7] are read without
    // a look at argc, so the caller must guarantee them.
    if (if_lookup(argv[4]) != nullptr) {
        tprintf("Interface %s already exists\n", argv[4]);
        return -1;
    }
    int dev = 0;
    while (dev < ASY_MAX && Asy[dev].iface != nullptr)
        dev++;
    if (dev >= ASY_MAX) {
        tprintf("Too many async controllers\n");
        return -1;
    }
    struct asy *ap = &Asy[dev];
    // A slot can be used again after a detach, so settings of its previous owner are wiped before
    // the options are applied.
    ap->flags = 0;
    ap->nrs_cts = 0;
    int triglevel = 0, force = 0;
    if (argc > 8) {
        char opts[64];
        // Options are parsed in a copy, so argv stays intact. Each recognised letter is
        // overwritten with a blank, which leaves only unknown characters for the check at the end.
        strncpy(opts, argv[8], sizeof opts - 1);
        opts[sizeof opts - 1] = '\0';
        char *cp;
        if ((cp = strchr(opts, 'r')) != nullptr) {
            ap->flags |= ASY_CARRIER;
            *cp = ' ';
        }
        if ((cp = strchr(opts, 'f')) != nullptr) {
            force = 1;
            *cp = ' ';
            // "f64" gives 64 directly, while "f" followed by a separate "64" gives 0 here and
            // takes argv[9]. "fr64" works too: the r is already a blank, and atoi() skips it.
            triglevel = atoi(cp + 1);
            if (triglevel == 0 && argc > 9)
                triglevel = atoi(argv[9]);
        }
        if ((cp = strchr(opts, 'n')) != nullptr) {
            ap->nrs_cts = 1;
            *cp = ' ';
        }
        // Digits pass because they may belong to the trigger level. An unknown letter is only
        // reported; the attach goes on.
        for (cp = opts; *cp != '\0'; cp++)
            if (*cp != ' ' && !isdigit(static_cast<unsigned char>(*cp))) {
                tprintf("attach: invalid flag (%s) ignored.\n", opts);
                break;
            }
    }
    // Deliberate: the trigger level is a byte count of the terminal (0..255).
    if (triglevel < 0 || triglevel > 255)
        triglevel = triglevel < 0 ? 0 : 255;

    char mode[8];
    strncpy(mode, argv[3], sizeof mode - 1);
    mode[sizeof mode - 1] = '\0';
    // Upper-casing the copy makes the mode word case-insensitive. The cast matters because
    // toupper() is undefined for negative char values.
    for (char *cp = mode; *cp != '\0'; cp++)
        *cp = static_cast<char>(toupper(static_cast<unsigned char>(*cp)));
    bool slip = strcmp(mode, "SLIP") == 0, ax25 = strcmp(mode, "AX25") == 0,
         nrs = strcmp(mode, "NRS") == 0;
    if (strlen(argv[3]) >= sizeof mode || !(slip || ax25 || nrs)) {
        tprintf("Mode %s unknown for interface %s\n", argv[3], argv[4]);
        return -1;
    }
    // Nothing has been allocated or linked yet, so the failures up to here can simply return.
    int xdev = nrs ? nrs_free() : slip_free();
    if (xdev < 0) {
        tprintf(slip ? "Too many slip devices\n"
                     : ax25 ? "Too many ax25 devices\n" : "Too many nrs devices\n");
        return -1;
    }

    long mtu = atol(argv[6]);
    // Deliberate: an MTU IP cannot work with is refused (0 still means 256).
    if (mtu > 0 && mtu < IF_MINMTU) {
        tprintf("MTU must be at least %d\n", IF_MINMTU);
        return -1;
    }
    auto *ifp = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
    ifp->addr = if_defaddr();
    ifp->name = k_strdup(argv[4]);
    // Zero, negative, non-numeric and oversized values all become 256: "1500" stays 1500, but
    // "70000" gives 256 instead of being cut to 16 bits.
    ifp->mtu = static_cast<uint16>(mtu > 0 && mtu <= 65535 ? mtu : 256);
    ifp->dev = dev;
    // Must not stay 0, because if_detach() treats every value from 0 up as an open trace socket to
    // close.
    ifp->trsock = -1;
    ifp->stop = asy_detach;
    ifp->xdev = xdev;
    if (slip) {
        setencap(ifp, "SLIP");
        ifp->ioctl = asy_ioctl;
        ifp->raw = slip_raw;
        ifp->show = slip_status;
        ifp->flags = 0;
    } else {
        setencap(ifp, "AX25");
        // Allocates the link address, which the interface owns and if_detach() frees.
        if_setcall(ifp);
        if (ax25) {
            ifp->ioctl = kiss_ioctl;
            ifp->raw = kiss_raw;
            ifp->show = slip_status;
            ifp->port = 0;
        } else {
            ifp->ioctl = asy_ioctl;
            ifp->raw = nrs_raw;
        }
    }
    if (nrs) {
        struct nrs *np = &Nrs[xdev];
        nrs_reset(np);
        np->iface = ifp;
        np->k_send = asy_send;
        np->get = get_asy;
    } else {
        struct slip *sp = &Slip[xdev];
        slip_reset(sp);
        // Drops KISS port entries left by an earlier user of the slot; an ax25 attach then enters
        // itself as port 0 below.
        memset(sp->kiss, 0, sizeof sp->kiss);
        sp->iface = ifp;
        sp->k_send = asy_send;
        sp->get = get_asy;
        // The slot's type separates SLIP from KISS framing. It is not the interface's own type,
        // which setencap() copied from Iftypes and which is CLASS_NONE for SLIP.
        sp->type = slip ? CLASS_SLIP : CLASS_KISS;
        sp->slcomp = nullptr;
        sp->usecrc = 0;
        sp->skip = 0;
        if (ax25) {
            sp->kiss[0] = ifp;
            kiss_init();
        }
    }
    // Linking has to come before asy_init(): if_detach() refuses an interface that is not on the
    // list, so a failed open would otherwise leak the record and keep the framing slot occupied.
    ifp->next = Ifaces;
    Ifaces = ifp;

    long bufsize = atol(argv[5]);
    // The frame delimiter depends on the framing: ETX for NRS, FEND for both SLIP and KISS. A
    // negative or unreadable buffer size is passed as 0.
    if (asy_init(dev, ifp, argv[1], argv[2], bufsize > 0 ? static_cast<unsigned>(bufsize) : 0,
                 nrs ? ETX : FEND, 0, atol(argv[7]), force, triglevel, 0) != 0) {
        // Runs asy_detach() through ifp->stop, then unlinks and frees the record, so ifp must not
        // be used afterwards.
        if_detach(ifp);
        // Deliberate: a port that could not be opened is reported as a
        // failed command, so a start-up file or script can tell.
        return 1;
    }
    // The receive process starts once the port is live, so it never finds
    // the slot still empty and ends at once.
    char *name = if_name(ifp, nrs ? " nrs" : " rx");
    // The process is given the framing slot, not the Asy slot. Keeping it in rxproc lets
    // if_detach() kill it.
    ifp->rxproc = newproc(name, 256, nrs ? nrs_recv : asy_rx, xdev, nullptr, nullptr, 0);
    k_free(name);
    return 0;
}

int doasystat(int argc, char *argv[], void *) {
    if (argc < 2) {
        for (int i = 0; i < ASY_MAX; i++)
            if (Asy[i].iface != nullptr)
                asy_status(i);
        return 0;
    }
    // A bad name does not end the loop: with one unknown name among three, the other two are still
    // shown and the result is 1.
    int rc = 0;
    for (int i = 1; i < argc; i++) {
        struct iface *ifp = if_lookup(argv[i]);
        if (ifp == nullptr) {
            tprintf("Interface %s unknown\n", argv[i]);
            rc = 1;
            continue;
        }
        int dev = asy_slot(ifp);
        if (dev < 0) {
            tprintf("Interface %s not asy\n", argv[i]);
            rc = 1;
            continue;
        }
        asy_status(dev);
    }
    return rc;
}

int doasyconfig(int argc, char *argv[], void *) {
    if (argc < 3)
        return 1;
    struct iface *ifp = if_lookup(argv[1]);
    if (ifp == nullptr) {
        tprintf("Interface %s unknown\n", argv[1]);
        return 1;
    }
    int dev = asy_slot(ifp);
    if (dev < 0) {
        tprintf("Interface %s not asy\n", argv[1]);
        return 1;
    }
    // Shifting by one puts the interface name where a command name would stand: "asyconfig tty0
    // rxqueue 5" is passed on as "tty0 rxqueue 5" with argc 3.
    return subcmd(AsyPcmds, argc - 1, argv + 1, &Asy[dev]);
}

static int doasyrxq(int argc, char *argv[], void *p) {
    return setint(&static_cast<struct asy *>(p)->rxq, "Receive queue size", argc, argv);
}

static int doasytxq(int argc, char *argv[], void *p) {
    return setint(&static_cast<struct asy *>(p)->txq, "Transmit queue size", argc, argv);
}

// The reader clamps the size to 1..65535 when it next reads.
static int doasybufsize(int argc, char *argv[], void *p) {
    return setuns(&static_cast<struct asy *>(p)->rxbuf, "Receive buffer size", argc, argv);
}

static int doasystatus(int, char *[], void *p) {
    // p points into Asy, so the subtraction recovers the slot number: &Asy[2] - Asy is 2.
    asy_status(static_cast<int>(static_cast<struct asy *>(p) - Asy));
    return 0;
}

// Sends the single word argv[2], followed by a carriage return, out of the port as it stands,
// without SLIP, KISS or NRS framing being added here. Both arguments are read without checking
// argc.
int docomm(int, char *argv[], void *) {
    struct iface *ifp = if_lookup(argv[1]);
    if (ifp == nullptr) {
        tprintf(Badinterface, argv[1]);
        return 1;
    }
    int dev = asy_slot(ifp);
    if (dev < 0) {
        tprintf("Interface %s not asy port\n", argv[1]);
        return 1;
    }
    size_t n = strlen(argv[2]);
    // Leaves room for the carriage return within a 16-bit count: a text of 100000 bytes is cut to
    // 65534, making 65535 with the return.
    if (n > 65534)
        n = 65534;
    struct mbuf *bp = ambufw(static_cast<uint16>(n + 1));
    memcpy(bp->data, argv[2], n);
    bp->data[n] = '\r';
    bp->cnt = static_cast<uint16>(n + 1);
    asy_send(dev, bp);
    return 0;
}
