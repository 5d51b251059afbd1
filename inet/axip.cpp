// AX.25 over IP and UDP tunnels: attach, output with FCS, input with FCS
// check, and re-resolution of remote host names.
//
// A slot is free while its ipaddr is 0; an attach that waits for the
// resolver marks it busy so that a second attach cannot take it meanwhile.
// Every attach and detach bumps the slot's gen, so the resolver process,
// which waits inside each lookup, never stores an address into a slot that
// was freed or given to another tunnel while it waited.
#include "inet/axip.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "ax25/ax25.h"
#include "ax25/ax25addr.h"
#include "iface/iface.h"
#include "inet/ip.h"
#include "inet/netuser.h"
#include "inet/udp.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"
#include "kernel/settings.h"
#include "socket/log.h"
#include "socket/sockio.h"

AXIPCFG *Axip;
int Axip_max;
uint32 Axip_drops[AXIPD_N];
const char *const Axip_droplabels[AXIPD_N] = {
    "no tunnel for the sender",
    "tunnel without interface",
    "too short for an FCS",
    "bad FCS",
};

static struct proc *Axip_resolver; // "axip resolver", started by the first host name
static char Axip_due;              // its wake-up event

// RFC 1662 FCS-16 lookup table (reflected polynomial 0x8408).
static const uint16 fcstab[256] = {
    0x0000, 0x1189, 0x2312, 0x329b, 0x4624, 0x57ad, 0x6536, 0x74bf, 0x8c48, 0x9dc1, 0xaf5a,
    0xbed3, 0xca6c, 0xdbe5, 0xe97e, 0xf8f7, 0x1081, 0x0108, 0x3393, 0x221a, 0x56a5, 0x472c,
    0x75b7, 0x643e, 0x9cc9, 0x8d40, 0xbfdb, 0xae52, 0xdaed, 0xcb64, 0xf9ff, 0xe876, 0x2102,
    0x308b, 0x0210, 0x1399, 0x6726, 0x76af, 0x4434, 0x55bd, 0xad4a, 0xbcc3, 0x8e58, 0x9fd1,
    0xeb6e, 0xfae7, 0xc87c, 0xd9f5, 0x3183, 0x200a, 0x1291, 0x0318, 0x77a7, 0x662e, 0x54b5,
    0x453c, 0xbdcb, 0xac42, 0x9ed9, 0x8f50, 0xfbef, 0xea66, 0xd8fd, 0xc974, 0x4204, 0x538d,
    0x6116, 0x709f, 0x0420, 0x15a9, 0x2732, 0x36bb, 0xce4c, 0xdfc5, 0xed5e, 0xfcd7, 0x8868,
    0x99e1, 0xab7a, 0xbaf3, 0x5285, 0x430c, 0x7197, 0x601e, 0x14a1, 0x0528, 0x37b3, 0x263a,
    0xdecd, 0xcf44, 0xfddf, 0xec56, 0x98e9, 0x8960, 0xbbfb, 0xaa72, 0x6306, 0x728f, 0x4014,
    0x519d, 0x2522, 0x34ab, 0x0630, 0x17b9, 0xef4e, 0xfec7, 0xcc5c, 0xddd5, 0xa96a, 0xb8e3,
    0x8a78, 0x9bf1, 0x7387, 0x620e, 0x5095, 0x411c, 0x35a3, 0x242a, 0x16b1, 0x0738, 0xffcf,
    0xee46, 0xdcdd, 0xcd54, 0xb9eb, 0xa862, 0x9af9, 0x8b70, 0x8408, 0x9581, 0xa71a, 0xb693,
    0xc22c, 0xd3a5, 0xe13e, 0xf0b7, 0x0840, 0x19c9, 0x2b52, 0x3adb, 0x4e64, 0x5fed, 0x6d76,
    0x7cff, 0x9489, 0x8500, 0xb79b, 0xa612, 0xd2ad, 0xc324, 0xf1bf, 0xe036, 0x18c1, 0x0948,
    0x3bd3, 0x2a5a, 0x5ee5, 0x4f6c, 0x7df7, 0x6c7e, 0xa50a, 0xb483, 0x8618, 0x9791, 0xe32e,
    0xf2a7, 0xc03c, 0xd1b5, 0x2942, 0x38cb, 0x0a50, 0x1bd9, 0x6f66, 0x7eef, 0x4c74, 0x5dfd,
    0xb58b, 0xa402, 0x9699, 0x8710, 0xf3af, 0xe226, 0xd0bd, 0xc134, 0x39c3, 0x284a, 0x1ad1,
    0x0b58, 0x7fe7, 0x6e6e, 0x5cf5, 0x4d7c, 0xc60c, 0xd785, 0xe51e, 0xf497, 0x8028, 0x91a1,
    0xa33a, 0xb2b3, 0x4a44, 0x5bcd, 0x6956, 0x78df, 0x0c60, 0x1de9, 0x2f72, 0x3efb, 0xd68d,
    0xc704, 0xf59f, 0xe416, 0x90a9, 0x8120, 0xb3bb, 0xa232, 0x5ac5, 0x4b4c, 0x79d7, 0x685e,
    0x1ce1, 0x0d68, 0x3ff3, 0x2e7a, 0xe70e, 0xf687, 0xc41c, 0xd595, 0xa12a, 0xb0a3, 0x8238,
    0x93b1, 0x6b46, 0x7acf, 0x4854, 0x59dd, 0x2d62, 0x3ceb, 0x0e70, 0x1ff9, 0xf78f, 0xe606,
    0xd49d, 0xc514, 0xb1ab, 0xa022, 0x92b9, 0x8330, 0x7bc7, 0x6a4e, 0x58d5, 0x495c, 0x3de3,
    0x2c6a, 0x1ef1, 0x0f78,
};

static uint16 fcs_step(uint16 fcs, const uint8_t *buf, long len) {
    for (long i = 0; i < len; i++)
        fcs = static_cast<uint16>((fcs >> 8) ^ fcstab[(fcs ^ buf[i]) & 0xff]);
    return fcs;
}

uint16 axip_fcs(const uint8_t *buf, long len) {
    return static_cast<uint16>(~fcs_step(0xffff, buf, len));
}

uint16 axip_fcs_p(const struct mbuf *bp) {
    uint16 fcs = 0xffff;
    for (; bp != nullptr; bp = bp->next)
        fcs = fcs_step(fcs, reinterpret_cast<const uint8_t *>(bp->data), bp->cnt);
    return static_cast<uint16>(~fcs);
}

// --- output ---

static bool slot_ok(const struct iface *ifp) {
    return ifp != nullptr && Axip != nullptr && ifp->dev >= 0 && ifp->dev < Axip_max &&
           Axip[ifp->dev].ipaddr != 0;
}

int axip_raw(struct iface *ifp, struct mbuf *frame) {
    if (!slot_ok(ifp) || frame == nullptr) {
        free_p(frame);
        return -1;
    }
    if (If_hooks.dump != nullptr)
        If_hooks.dump(ifp, 0x01, CLASS_AX25, frame);
    ifp->rawsndcnt++;
    ifp->lastsent = secclock();
    uint16 fcs = axip_fcs_p(frame);
    struct mbuf *tail = frame;
    while (tail->next != nullptr)
        tail = tail->next;
    char fb[2] = {static_cast<char>(fcs & 0xff), static_cast<char>(fcs >> 8)};
    tail->next = qdata(fb, 2);
    if (tail->next == nullptr) {
        free_p(frame);
        return -1;
    }
    const AXIPCFG *cp = &Axip[ifp->dev];
    if (cp->source == 0 && cp->dest == 0)
        return ip_send(0, static_cast<int32>(cp->ipaddr), static_cast<char>(AX25_PTCL), 0, 0,
                       frame, 0, 0, 0);
    struct socket ls {};
    ls.port = static_cast<uint16>(cp->source);
    struct socket fs {};
    fs.address = static_cast<int32>(cp->ipaddr);
    fs.port = static_cast<uint16>(cp->dest);
    return send_udp(&ls, &fs, 0, 0, frame, 0, 0, 0) == 0 ? -1 : 0;
}

// --- input ---

// The interface of slot, or null.
static struct iface *slot_iface(int slot) {
    for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next)
        if (ifp->raw == axip_raw && ifp->dev == slot)
            return ifp;
    return nullptr;
}

// Checks and strips the FCS of bp (consumed) and hands the frame to AX.25.
static void tunnel_input(int slot, struct mbuf *bp) {
    if (slot < 0) {
        Axip_drops[AXIPD_NOSLOT]++;
        free_p(bp);
        return;
    }
    struct iface *ifp = slot_iface(slot);
    if (ifp == nullptr) {
        Axip_drops[AXIPD_NOIFACE]++;
        free_p(bp);
        return;
    }
    uint16 len = len_p(bp);
    if (len <= 2) {
        Axip_drops[AXIPD_SHORT]++;
        free_p(bp);
        return;
    }
    // FCS over all but the last two bytes, which carry it low byte first.
    uint16 fcs = 0xffff;
    uint8_t got[2] = {};
    uint16 i = 0;
    for (const struct mbuf *mp = bp; mp != nullptr; mp = mp->next) {
        for (uint16 j = 0; j < mp->cnt; j++, i++) {
            uint8_t c = static_cast<uint8_t>(mp->data[j]);
            if (i < len - 2)
                fcs = static_cast<uint16>((fcs >> 8) ^ fcstab[(fcs ^ c) & 0xff]);
            else
                got[i - (len - 2)] = c;
        }
    }
    fcs = static_cast<uint16>(~fcs);
    if (got[0] != (fcs & 0xff) || got[1] != (fcs >> 8)) {
        Axip_drops[AXIPD_FCS]++;
        free_p(bp);
        return;
    }
    trim_mbuf(&bp, static_cast<uint16>(len - 2));
    ifp->rawrecvcnt++;
    ifp->lastrecv = secclock();
    if (If_hooks.dump != nullptr)
        If_hooks.dump(ifp, 0x10, CLASS_AX25, bp);
    ax_recv(ifp, bp);
}

// Slot whose remote address is source and whose ports fit: UDP tunnels
// (ports given) or IP tunnels (udp null). -1 when none.
static int find_slot(uint32 source, const struct udp *udp) {
    if (Axip == nullptr)
        return -1;
    for (int i = 0; i < Axip_max; i++) {
        const AXIPCFG *cp = &Axip[i];
        if (cp->ipaddr != source)
            continue;
        // Deliberate: a slot takes only what its own kind carries, and a UDP
        // slot only its own port pair, so that two tunnels to one host (an
        // axip and an axudp, or axudp on two port pairs) each get their own
        // frames instead of all going to the lowest slot.
        if (udp == nullptr ? (cp->source == 0 && cp->dest == 0)
                           : (cp->source == udp->source && cp->dest == udp->dest))
            return i;
    }
    return -1;
}

void axip_input(struct iface *, struct ip *ip, struct mbuf *bp, int) {
    tunnel_input(ip != nullptr ? find_slot(static_cast<uint32>(ip->source), nullptr) : -1, bp);
}

void axudp_input(struct iface *, struct ip *ip, const struct udp *udp, struct mbuf *bp, int) {
    tunnel_input(ip != nullptr && udp != nullptr ? find_slot(static_cast<uint32>(ip->source), udp)
                                                 : -1,
                 bp);
}

int axudp_frame(const struct udp *udp) {
    if (Axip == nullptr || udp == nullptr)
        return 0;
    for (int i = 0; i < Axip_max; i++) {
        const AXIPCFG *cp = &Axip[i];
        if (cp->ipaddr != 0 && (cp->source != 0 || cp->dest != 0) && cp->dest == udp->dest &&
            cp->source == udp->source)
            return 1;
    }
    return 0;
}

// --- detach and attach ---

int axip_stop(struct iface *ifp) {
    if (ifp == nullptr || Axip == nullptr || ifp->dev < 0 || ifp->dev >= Axip_max)
        return 0;
    AXIPCFG *cp = &Axip[ifp->dev];
    stop_timer(&cp->resolv_t);
    cp->ipaddr = 0;
    cp->source = 0;
    cp->dest = 0;
    cp->due = 0;
    cp->gen++;
    k_free(cp->axhost);
    cp->axhost = nullptr;
    return 0;
}

static void resolve_due(void *arg) {
    auto *cp = static_cast<AXIPCFG *>(arg);
    cp->due = 1;
    k_psignal(&Axip_due, 1);
}

static void dotted(char *buf, size_t size, uint32 a) {
    snprintf(buf, size, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

// The "axip resolver" process: resolves every slot marked due. Each lookup
// may wait; the slot is checked against its gen afterwards.
static void axip_resolver(int, void *, void *) {
    for (;;) {
        for (int i = 0; i < Axip_max; i++) {
            AXIPCFG *cp = &Axip[i];
            if (!cp->due)
                continue;
            cp->due = 0;
            if (cp->ipaddr == 0 || cp->axhost == nullptr)
                continue;
            const unsigned gen = cp->gen;
            const std::string host = cp->axhost;
            int32 a = inet_resolve(host.c_str());
            if (cp->gen != gen || cp->ipaddr == 0)
                continue; // detached, or taken by another tunnel, meanwhile
            if (a == 0) {
                log(-1, "axudp: [%s] not resolved", host.c_str());
            } else if (static_cast<uint32>(a) != cp->ipaddr) {
                char buf[16];
                dotted(buf, sizeof buf, static_cast<uint32>(a));
                log(-1, "axudp: [%s] changed to [%s]", host.c_str(), buf);
                cp->ipaddr = static_cast<uint32>(a);
            }
            start_timer(&cp->resolv_t);
        }
        // A slot may have become due while a lookup waited.
        bool due = false;
        for (int i = 0; i < Axip_max; i++)
            due = due || Axip[i].due;
        if (!due)
            pwait(&Axip_due);
    }
}

// A port word: 1..65535, else -1.
static int portword(const char *w) {
    char *end = nullptr;
    long v = strtol(w, &end, 10);
    // Deliberate: values above 65535 are refused like those below 1; as a
    // 16-bit port they would silently name a different port.
    if (end == w || v < 1 || v > 65535)
        return -1;
    return static_cast<int>(v);
}

int doattachaxip(int argc, char *argv[], void *) {
    const bool udp = strncasecmp(argv[0], "axu", 3) == 0;
    if (strlen(argv[1]) > AXIP_NAMELEN) {
        tprintf("interface max %d chars\n", AXIP_NAMELEN);
        return -1;
    }
    if (if_lookup(argv[1]) != nullptr) {
        tprintf("interface %s already attached\n", argv[1]);
        return -1;
    }
    int slot = -1;
    for (int i = 0; Axip != nullptr && i < Axip_max && slot == -1; i++)
        if (Axip[i].ipaddr == 0 && !Axip[i].busy)
            slot = i;
    if (slot == -1) {
        tprintf("too many AX25 interfaces attached\n");
        return -1;
    }
    AXIPCFG *cp = &Axip[slot];
    cp->busy = 1;
    std::string host = argv[3];
    int32 addr = inet_resolve(host.c_str()); // may wait
    cp->busy = 0;
    if (addr == 0) {
        tprintf("invalid address\n");
        return -1;
    }
    int source = 0, dest = 0;
    if (udp) {
        source = dest = AXIP_DEFPORT;
        if (argc > 5 && (source = portword(argv[5])) == -1) {
            tprintf("invalid source port\n");
            return -1;
        }
        if (argc > 6 && (dest = portword(argv[6])) == -1) {
            tprintf("invalid destination port\n");
            return -1;
        }
    }
    // The lookup may have waited: the name or the slot may be taken now.
    if (if_lookup(argv[1]) != nullptr) {
        tprintf("interface %s already attached\n", argv[1]);
        return -1;
    }
    if (cp->ipaddr != 0) {
        tprintf("too many AX25 interfaces attached\n");
        return -1;
    }
    auto *ifp = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
    ifp->dev = slot;
    ifp->addr = Ip_addr;
    ifp->name = k_strdup(argv[1]);
    ifp->trsock = -1;
    ifp->hwaddr = static_cast<char *>(mallocw(ADDR_LEN));
    memcpy(ifp->hwaddr, Mycall, ADDR_LEN);
    ifp->mtu = static_cast<uint16>(atoi(argv[2]));
    setencap(ifp, "AX25");
    if (argc > 4 && argv[4][0] != '-')
        setcall(ifp->hwaddr, argv[4]);
    ifp->raw = axip_raw;
    ifp->stop = axip_stop;
    ifp->next = Ifaces;
    Ifaces = ifp;

    k_free(cp->axhost);
    cp->axhost = k_strdup(host.c_str());
    cp->ipaddr = static_cast<uint32>(addr);
    cp->source = source;
    cp->dest = dest;
    cp->due = 0;
    cp->gen++;
    if (isalpha(static_cast<unsigned char>(host[0]))) {
        char buf[16];
        dotted(buf, sizeof buf, cp->ipaddr);
        log(-1, "axudp: [%s] started at [%s]", host.c_str(), buf);
        cp->resolv_t.func = resolve_due;
        cp->resolv_t.arg = cp;
        set_timer(&cp->resolv_t, AXIP_RESOLVE_MS);
        if (Axip_resolver == nullptr)
            Axip_resolver = newproc("axip resolver", 1024, axip_resolver, 0, nullptr, nullptr, 0);
        resolve_due(cp); // once now; the process restarts the timer
    }
    return 0;
}

static const char *axip_dest(struct iface *ifp) {
    static char buf[16];
    if (ifp == nullptr || ifp->raw != axip_raw || !slot_ok(ifp))
        return nullptr;
    dotted(buf, sizeof buf, Axip[ifp->dev].ipaddr);
    return buf;
}

void init_max_ax25(int howmany) {
    if (howmany < 1)
        howmany = AXIP_DEFMAX;
    Axip = static_cast<AXIPCFG *>(callocw(static_cast<size_t>(howmany), sizeof(AXIPCFG)));
    Axip_max = howmany;
    Ip_hooks.axip_input = axip_input;
    Udp_hooks.axudp_frame = axudp_frame;
    Udp_hooks.axudp_input = axudp_input;
    If_hooks.axipdest = axip_dest;
}
