// ARP cache, requests, answers and the queue of datagrams waiting for an
// answer.
//
// Only AX.25 and NET/ROM have table rows; NET/ROM has no link protocol for
// ARP, so its entries come from commands only and no request is ever sent
// for it. Received packets are checked against the row of their hardware
// type: a type without a row or an address length other than the row's is
// dropped before anything is copied.
#include "inet/arp.h"

#include <cstring>

#include "ax25/ax25.h"
#include "ax25/ax25addr.h"
#include "iface/iface.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "inet/iproute.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"

// Keeps a hash table that maps an IP address, hardware type and interface to a link address, and
// handles the packets that fill it. An outgoing datagram enters through res_arp, which returns the
// address of a valid entry or parks the datagram on a pending one. The answer arrives in
// arp_input, whose call to arp_add makes the entry valid and hands the parked datagrams back to
// ip_route. Each entry carries a timer that ends in arp_timeout; duration 0 marks an entry that
// stays. arp_init has to run before AX.25 traffic, since it fills the broadcast address and
// installs the hooks.
static char Ax25_bdcst[ADDR_LEN];

static char *ax_format(char *buf, const char *hwaddr) {
    return pax25(buf, hwaddr);
}

static int ax_scan(char *out, const char *text) {
    return setcall(out, text);
}

// The position of a row is the hardware type number, so rows must stay in the order of the ARP_
// constants. hwalen 0 makes hwtype_ok refuse the type, and arptype 0 keeps arp_output from sending
// for it.
struct arp_type Arp_type[NHWTYPES] = {
    {ADDR_LEN, 0, 0, 0, 0, nullptr, ax_format, ax_scan},                       // NET/ROM
    {0, 0, 0, 0, 0, nullptr, nullptr, nullptr},                                // 10 Mb Ethernet
    {0, 0, 0, 0, 0, nullptr, nullptr, nullptr},                                // 3 Mb Ethernet
    {ADDR_LEN, PID_IP, PID_ARP, PID_RARP, 10, Ax25_bdcst, ax_format, ax_scan}, // AX.25
    {0, 0, 0, 0, 0, nullptr, nullptr, nullptr},                                // Pronet
    {0, 0, 0, 0, 0, nullptr, nullptr, nullptr},                                // Chaos
    {0, 0, 0, 0, 0, nullptr, nullptr, nullptr},                                // 6
    {0, 0, 0, 0, 0, nullptr, nullptr, nullptr},                                // Arcnet
    {0, 0, 0, 0, 0, nullptr, nullptr, nullptr},                                // Appletalk
};

const char *const Arptypes[NHWTYPES] = {
    "NET/ROM", "10 Mb Ethernet", "3 Mb Ethernet", "AX.25", "Pronet",
    "Chaos",   "",               "Arcnet",        "Appletalk",
};

struct arp_tab *Arp_tab[ARPSIZE];
struct arp_stat Arp_stat;
uint32 Arp_drops[ARPD_N];
const char *const Arp_droplabels[ARPD_N] = {
    "packet cut short",
    "pending queue full",
    "evicted, table full",
    "interface has no link output",
};
int Maxarpq = 5;
int Arp_Sort = 1;

static void arp_timeout(void *arg);

// The range test comes first because the number may come straight from a packet and is then used
// as an index.
static bool hwtype_ok(int hardware) {
    return hardware >= 0 && hardware < NHWTYPES && Arp_type[hardware].hwalen != 0;
}

// --- wire codec ---

struct mbuf *htonarp(struct arp *arp) {
    // Read as unsigned, so that a length byte of 128 or more does not turn negative and slip past
    // the limit. The limit itself keeps both memcpy calls inside the 16-byte address arrays.
    int hwalen = static_cast<unsigned char>(arp->hwalen);
    if (hwalen > MAXHWALEN)
        hwalen = MAXHWALEN;
    // The fixed part, two link addresses and two IP addresses of 4 bytes: with hwalen 7 that is 8
    // + 14 + 8 = 30 bytes. The 8 does not follow pralen, because put32 writes 4 bytes whatever
    // pralen says.
    uint16 len = static_cast<uint16>(ARPLEN + 2 * hwalen + 8);
    struct mbuf *bp = pushdown(nullptr, len);
    if (bp == nullptr)
        return nullptr;
    char *cp = bp->data;
    cp = put16(cp, static_cast<uint16>(arp->hardware));
    cp = put16(cp, static_cast<uint16>(arp->protocol));
    *cp++ = static_cast<char>(hwalen);
    *cp++ = arp->pralen;
    cp = put16(cp, static_cast<uint16>(arp->opcode));
    memcpy(cp, arp->shwaddr, static_cast<size_t>(hwalen));
    cp += hwalen;
    cp = put32(cp, arp->sprotaddr);
    memcpy(cp, arp->thwaddr, static_cast<size_t>(hwalen));
    cp += hwalen;
    put32(cp, arp->tprotaddr);
    return bp;
}

// The fixed part: 0, or -1 when fewer than ARPLEN bytes.
static int pull_fixed(struct arp *arp, struct mbuf **bpp) {
    char hdr[ARPLEN];
    if (pullup(bpp, hdr, ARPLEN) != ARPLEN)
        return -1;
    // Offsets in the fixed part: hardware type 0, protocol 2, the two length bytes 4 and 5, opcode
    // 6. Nothing is judged here; the callers check the lengths before they let pull_addrs run.
    arp->hardware = static_cast<int16>(get16(hdr));
    arp->protocol = static_cast<int16>(get16(hdr + 2));
    arp->hwalen = hdr[4];
    arp->pralen = hdr[5];
    arp->opcode = static_cast<int16>(get16(hdr + 6));
    return 0;
}

// The addresses, hwalen (at most MAXHWALEN) bytes each: 0, or -1 when short.
static int pull_addrs(struct arp *arp, struct mbuf **bpp) {
    uint16 hwalen = static_cast<unsigned char>(arp->hwalen);
    char ip[4];
    // Cleared first, so that bytes beyond hwalen are zero and not left over from an earlier use of
    // the structure.
    memset(arp->shwaddr, 0, sizeof arp->shwaddr);
    memset(arp->thwaddr, 0, sizeof arp->thwaddr);
    // On the wire each link address is followed by its IP address, sender first and target second.
    // A packet that ends early can leave the sender half filled in, so the fields count only when
    // 0 is returned.
    if (pullup(bpp, arp->shwaddr, hwalen) != hwalen || pullup(bpp, ip, 4) != 4)
        return -1;
    arp->sprotaddr = get32(ip);
    if (pullup(bpp, arp->thwaddr, hwalen) != hwalen || pullup(bpp, ip, 4) != 4)
        return -1;
    arp->tprotaddr = get32(ip);
    return 0;
}

int ntoharp(struct arp *arp, struct mbuf **bpp) {
    int r = -1;
    // The length test has to stand between the two pulls: pull_addrs copies hwalen bytes into
    // arrays of MAXHWALEN without checking again.
    if (arp != nullptr && bpp != nullptr && pull_fixed(arp, bpp) == 0 &&
        static_cast<unsigned char>(arp->hwalen) <= MAXHWALEN && arp->pralen == 4)
        r = pull_addrs(arp, bpp);
    // The rest of the packet is freed on success as well, and the caller's pointer is cleared so
    // that it cannot be used or freed a second time.
    if (bpp != nullptr) {
        free_p(*bpp);
        *bpp = nullptr;
    }
    return r;
}

// --- the table ---

struct arp_tab *arp_lookup(int16 hardware, int32 ipaddr, struct iface *iface) {
    // All three keys must match, so the same IP address may have separate entries on two
    // interfaces or for two hardware types.
    for (struct arp_tab *ap = Arp_tab[hash_ip(ipaddr)]; ap != nullptr; ap = ap->next)
        if (ap->ip_addr == ipaddr && ap->hardware == hardware && ap->iface == iface)
            return ap;
    return nullptr;
}

void arp_drop(struct arp_tab *ap) {
    if (ap == nullptr)
        return;
    // The timer holds a pointer to this entry, so it must be stopped before the memory goes.
    stop_timer(&ap->timer);
    if (ap->next != nullptr)
        ap->next->prev = ap->prev;
    // A null prev means the entry heads its chain. The chain is found again from ip_addr, which
    // therefore must not change while the entry is linked.
    if (ap->prev != nullptr)
        ap->prev->next = ap->next;
    else
        Arp_tab[hash_ip(ap->ip_addr)] = ap->next;
    free_q(&ap->pending);
    k_free(ap->hw_addr);
    k_free(ap);
}

// Deliberate: the table has a size limit. Without one, eavesdropping and
// requests from made-up senders grow it without end; the entry closest to
// expiry makes room, entries made by command are never pushed out.
static void make_room(void) {
    int n = 0;
    struct arp_tab *first = nullptr;
    int32 left = 0;
    for (auto *chain : Arp_tab) {
        for (struct arp_tab *ap = chain; ap != nullptr; ap = ap->next) {
            // Duration 0 means permanent: such an entry is neither counted nor a candidate.
            if (dur_timer(&ap->timer) == 0)
                continue;
            n++;
            int32 t = read_timer(&ap->timer);
            if (first == nullptr || t < left) {
                first = ap;
                left = t;
            }
        }
    }
    // Runs before the new entry is linked: with 512 counted entries one goes, 511 remain, and the
    // new one brings the count back to 512.
    if (n >= ARP_MAXENTRIES && first != nullptr) {
        Arp_drops[ARPD_EVICT]++;
        arp_drop(first);
    }
}

struct arp_tab *arp_add(int32 ipaddr, int16 hardware, const char *hw_addr, int pub,
                        struct iface *iface) {
    if (!hwtype_ok(hardware))
        return nullptr;
    const struct arp_type *at = &Arp_type[hardware];
    struct arp_tab *ap = arp_lookup(hardware, ipaddr, iface);
    if (ap == nullptr) {
        // Must come before the chain head is read below, because the entry it drops may be the
        // head of that same chain.
        make_room();
        // The zeroed memory matters: prev stays null for the new head, pending starts as an empty
        // queue and pub is off.
        ap = static_cast<struct arp_tab *>(callocw(1, sizeof(struct arp_tab)));
        ap->hw_addr = static_cast<char *>(callocw(1, static_cast<size_t>(at->hwalen)));
        ap->timer.func = arp_timeout;
        ap->timer.arg = ap;
        ap->ip_addr = ipaddr;
        ap->hardware = hardware;
        ap->iface = iface;
        int h = hash_ip(ipaddr);
        ap->next = Arp_tab[h];
        if (ap->next != nullptr)
            ap->next->prev = ap;
        Arp_tab[h] = ap;
    }
    if (hw_addr != nullptr) {
        // Set together with the address before the queue is drained: ip_route may come back
        // through res_arp, which would queue the datagram again if the entry were still pending.
        // An entry that was already valid gets a fresh 15 minutes and the new pub value.
        ap->state = ARP_VALID;
        set_timer(&ap->timer, ARP_VALID_MS);
        memcpy(ap->hw_addr, hw_addr, static_cast<size_t>(at->hwalen));
        ap->pub = static_cast<char>(pub);
        start_timer(&ap->timer);
        // Routed again, they now find the entry valid and leave.
        struct mbuf *bp;
        while ((bp = dequeue(&ap->pending)) != nullptr)
            ip_route(nullptr, bp, 0);
    } else {
        ap->state = ARP_PENDING;
        // pendtime is in seconds and the timer in milliseconds: the 10 of AX.25 becomes 10000.
        set_timer(&ap->timer, static_cast<uint32>(at->pendtime) * 1000);
        start_timer(&ap->timer);
    }
    return ap;
}

static void arp_timeout(void *arg) {
    auto *ap = static_cast<struct arp_tab *>(arg);
    // The duration tells a learned entry from one that is waiting. A learned entry has 900000 ms
    // and is polled once; the poll shortens this to 10000 ms for AX.25, so the next timeout fails
    // the test and drops the entry. The state stays ARP_VALID during the poll, so res_arp goes on
    // using the address.
    if (ap->iface != nullptr && (ap->iface->flags & IF_ARPPOLL) &&
        dur_timer(&ap->timer) >= ARP_VALID_MS) {
        // Ask the known address directly; an answer renews the entry,
        // silence lets it go at the next timeout.
        set_timer(&ap->timer, static_cast<uint32>(Arp_type[ap->hardware].pendtime) * 1000);
        arp_output(ap->iface, ap->hardware, ap->ip_addr, ap->hw_addr);
        start_timer(&ap->timer);
        return;
    }
    // Datagrams still queued on an unanswered entry are freed with it.
    arp_drop(ap);
}

// --- output ---

// Sends arp (an answer) from ifp's forw or ifp to its target hardware
// address with link protocol pid.
static void arp_answer(struct iface *ifp, struct arp *arp, uint16 pid) {
    struct iface *out = ifp->forw != nullptr ? ifp->forw : ifp;
    // Tested before the packet is built, so there is no buffer to release on this path.
    if (out->output == nullptr) {
        Arp_drops[ARPD_NOOUT]++;
        return;
    }
    struct mbuf *bp = htonarp(arp);
    if (bp == nullptr)
        return;
    // The frame carries the address of the interface that sends it, while the addresses inside the
    // packet are those the caller chose.
    out->output(out, arp->thwaddr, out->hwaddr, pid, bp);
    Arp_stat.inreq++;
}

void arp_output(struct iface *iface, int16 hardware, int32 target, const char *hw_addr) {
    if (iface == nullptr || !hwtype_ok(hardware))
        return;
    const struct arp_type *at = &Arp_type[hardware];
    // A null hw_addr means broadcast, as for a first request; arp_timeout passes the known address
    // instead, so a poll goes to one station.
    const char *dest = hw_addr != nullptr ? hw_addr : at->bdcst;
    // A type without a link protocol for ARP (NET/ROM) never sends one.
    if (iface->output == nullptr || at->arptype == 0 || dest == nullptr) {
        Arp_drops[ARPD_NOOUT]++;
        return;
    }
    // Zeroed, and thwaddr is left that way: the target's link address is what the request asks
    // for.
    struct arp arp {};
    arp.hardware = hardware;
    arp.protocol = at->iptype;
    arp.hwalen = static_cast<char>(at->hwalen);
    arp.pralen = 4;
    arp.opcode = ARP_REQUEST;
    if (iface->hwaddr != nullptr)
        memcpy(arp.shwaddr, iface->hwaddr, static_cast<size_t>(at->hwalen));
    arp.sprotaddr = iface->addr;
    arp.tprotaddr = target;
    struct mbuf *bp = htonarp(&arp);
    if (bp == nullptr)
        return;
    iface->output(iface, dest, iface->hwaddr, static_cast<uint16>(at->arptype), bp);
    Arp_stat.outreq++;
}

// --- resolving ---

// Source Quench to the sender of the datagram bp (borrowed).
static void quench(struct mbuf *bp) {
    if (Ip_hooks.icmp_output == nullptr)
        return;
    struct mbuf *cp = nullptr;
    // Works on a copy because ntohip takes the header off, and bp still belongs to res_arp, which
    // frees it afterwards.
    dup_p(&cp, bp, 0, len_p(bp));
    struct ip ip {};
    if (ntohip(&ip, &cp) != -1)
        Ip_hooks.icmp_output(&ip, cp, ICMP_QUENCH, 0, nullptr);
    free_p(cp);
}

char *res_arp(struct iface *iface, int16 hardware, int32 target, struct mbuf *bp) {
    struct arp_tab *ap = arp_lookup(hardware, target, iface);
    if (ap != nullptr && ap->state == ARP_VALID)
        return ap->hw_addr;
    if (ap != nullptr) {
        // Tested before the datagram is added: with Maxarpq 5, queue lengths 0 to 5 still accept
        // one, so six can wait and the seventh is dropped.
        if (len_q(ap->pending) > Maxarpq) {
            Arp_drops[ARPD_QFULL]++;
            quench(bp);
            free_p(bp);
        } else {
            enqueue(&ap->pending, bp);
        }
        return nullptr;
    }
    ap = arp_add(target, hardware, nullptr, 0, iface);
    if (ap == nullptr) {
        free_p(bp);
        return nullptr;
    }
    // From here the entry owns the datagram, and arp_add or arp_drop disposes of it. The request
    // goes out once, on creation; later datagrams for the same target just join the queue.
    enqueue(&ap->pending, bp);
    arp_output(iface, hardware, target, nullptr);
    return nullptr;
}

// --- input ---

void arp_input(struct iface *iface, struct mbuf *bp) {
    Arp_stat.recv++;
    struct arp arp {};
    // The steps run from cheap to specific: fixed part, hardware type, lengths, addresses. Each
    // one makes the next possible, since the type selects the row and the row gives the length to
    // copy.
    if (iface == nullptr || pull_fixed(&arp, &bp) == -1) {
        Arp_drops[ARPD_SHORT]++;
        free_p(bp);
        return;
    }
    int hw = static_cast<uint16>(arp.hardware);
    if (!hwtype_ok(hw) || arp.protocol != Arp_type[hw].iptype) {
        Arp_stat.badtype++;
        free_p(bp);
        return;
    }
    const struct arp_type *at = &Arp_type[hw];
    // Deliberate: the address length must be exactly the row's, not merely
    // at most 16: a shorter one would be learned padded with bytes that
    // were never sent.
    if (static_cast<unsigned char>(arp.hwalen) != at->hwalen || arp.pralen != 4) {
        Arp_stat.badlen++;
        free_p(bp);
        return;
    }
    int r = pull_addrs(&arp, &bp);
    free_p(bp);
    if (r == -1) {
        Arp_drops[ARPD_SHORT]++;
        return;
    }
    // Neither a zero address nor the broadcast address may get into the table; a broadcast address
    // learned for a host would send its datagrams to everybody.
    if (arp.sprotaddr == 0 || arp.tprotaddr == 0 ||
        (at->bdcst != nullptr && memcmp(arp.shwaddr, at->bdcst, static_cast<size_t>(at->hwalen)) == 0)) {
        Arp_stat.badaddr++;
        return;
    }
    const int16 hardware = static_cast<int16>(hw);
    struct arp_tab *ap = arp_lookup(hardware, arp.sprotaddr, iface);
    // An existing entry is refreshed from whatever packet its owner sends, but not a permanent
    // one, so traffic cannot overwrite what an operator entered. Unknown senders are learned here
    // only with IF_ARPEAVES set.
    if ((ap != nullptr && dur_timer(&ap->timer) != 0) ||
        (ap == nullptr && (iface->flags & IF_ARPEAVES) && arp.opcode != REVARP_REQUEST))
        ap = arp_add(arp.sprotaddr, hardware, arp.shwaddr, 0, iface);

    if (ismyaddr(arp.tprotaddr) != nullptr) {
        // A host that addresses us is learned even without IF_ARPEAVES, as we are likely to need
        // its address soon. A permanent entry leaves ap non-null and so stays untouched.
        if (ap == nullptr)
            arp_add(arp.sprotaddr, hardware, arp.shwaddr, 0, iface);
        if (arp.opcode != ARP_REQUEST) {
            Arp_stat.replies++;
            return;
        }
        // The request is turned into its answer in place. The sender's address must be saved as
        // the target before shwaddr is overwritten; the table took its own copy earlier, so the
        // bit set below does not reach it.
        memcpy(arp.thwaddr, arp.shwaddr, static_cast<size_t>(at->hwalen));
        if (hw == ARP_AX25)
            arp.thwaddr[at->hwalen - 1] |= AX_EBIT; // the last address of a field
        memset(arp.shwaddr, 0, sizeof arp.shwaddr);
        if (iface->hwaddr != nullptr)
            memcpy(arp.shwaddr, iface->hwaddr, static_cast<size_t>(at->hwalen));
        int32 t = arp.tprotaddr;
        arp.tprotaddr = arp.sprotaddr;
        arp.sprotaddr = t;
        arp.opcode = ARP_REPLY;
        arp_answer(iface, &arp, static_cast<uint16>(at->arptype));
        return;
    }
    struct arp_tab *pp;
    // Proxy answer: the packet names the published entry's link address, not ours, as the owner of
    // the IP address asked for. The sender's IP address has to move to the target field before it
    // is replaced.
    if (arp.opcode == ARP_REQUEST && (pp = arp_lookup(hardware, arp.tprotaddr, iface)) != nullptr &&
        pp->pub) {
        memcpy(arp.thwaddr, arp.shwaddr, static_cast<size_t>(at->hwalen));
        memcpy(arp.shwaddr, pp->hw_addr, static_cast<size_t>(at->hwalen));
        arp.tprotaddr = arp.sprotaddr;
        arp.sprotaddr = pp->ip_addr;
        arp.opcode = ARP_REPLY;
        arp_answer(iface, &arp, static_cast<uint16>(at->arptype));
        return;
    }
    if (arp.opcode == REVARP_REQUEST) {
        // The reverse question starts from a link address, which the hash does not cover, so every
        // chain is searched. The first match decides: if it is not published, no answer is sent.
        for (auto *chain : Arp_tab) {
            for (pp = chain; pp != nullptr; pp = pp->next) {
                if (pp->hardware != hardware ||
                    memcmp(pp->hw_addr, arp.thwaddr, static_cast<size_t>(at->hwalen)) != 0)
                    continue;
                if (!pp->pub)
                    return;
                memset(arp.shwaddr, 0, sizeof arp.shwaddr);
                if (iface->hwaddr != nullptr)
                    memcpy(arp.shwaddr, iface->hwaddr, static_cast<size_t>(at->hwalen));
                // thwaddr is left as received, so the reply goes to the station whose address was
                // asked about.
                arp.tprotaddr = pp->ip_addr;
                arp.sprotaddr = iface->addr;
                arp.opcode = REVARP_REPLY;
                arp_answer(iface, &arp, RARP_TYPE_ETHER);
                return;
            }
        }
    }
}

// --- plugging in ---

static int ax_res_arp(struct iface *iface, int32 gateway, struct mbuf *bp, char *out) {
    // On null, res_arp has already queued or freed bp, so -1 tells the caller that the datagram is
    // no longer its own.
    char *hw = res_arp(iface, ARP_AX25, gateway, bp);
    if (hw == nullptr)
        return -1;
    memcpy(out, hw, ADDR_LEN);
    return 0;
}

static void arp_detach(struct iface *ifp) {
    // Entries hold a bare pointer to their interface, so all of them, permanent ones included,
    // must go when it does. next is read before arp_drop frees the entry.
    for (auto &chain : Arp_tab) {
        struct arp_tab *ap = chain;
        while (ap != nullptr) {
            struct arp_tab *next = ap->next;
            if (ap->iface == ifp)
                arp_drop(ap);
            ap = next;
        }
    }
}

void arp_init(void) {
    // Fills the array that the AX.25 row's bdcst points to; until then requests would carry an
    // all-zero destination.
    setcall(Ax25_bdcst, "QST-0");
    Ax25_hooks.arp_input = arp_input;
    Ax25_hooks.res_arp = ax_res_arp;
    if_detach_hook(arp_detach);
}
