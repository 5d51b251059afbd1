// NET/ROM datagram routing and the "netrom" pseudo-interface.
//
// (ax_recv -> lapb -> Axlink PID 0xCF ->) nr_route(): record the previous
// hop as a route to the origin, then forward to the best neighbour over an
// AX.25 link (opened on demand), or hand the datagram to the transport
// (nr4input) or to IP. nr3output()/nr_sendraw()/nr_send() originate
// datagrams and route them the same way. Runs in the network process (input)
// or the caller (output); never waits.
#include <cstring>

#include "ax25/ax25.h"
#include "ax25/lapb.h"
#include "iface/iface.h"

#include "inet/arp.h"
#include "inet/ip.h"
#include "inet/iproute.h"
#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"
#include "netrom/netrom.h"
#include "netrom/nr4.h"
#include "netrom/nrint.h"
#include "socket/sockio.h"

struct iface *Nr_iface;

namespace {

struct nr3hdr {
    char source[ADDR_LEN];
    char dest[ADDR_LEN];
    unsigned ttl;
};

int ntohnr3(struct nr3hdr *h, struct mbuf **bpp) {
    uint8_t buf[NR3HLEN];
    if (len_p(*bpp) < NR3HLEN)
        return -1;
    pullup(bpp, buf, NR3HLEN);
    memcpy(h->source, buf, ADDR_LEN);
    memcpy(h->dest, buf + ADDR_LEN, ADDR_LEN);
    h->ttl = buf[14];
    return 0;
}

struct mbuf *htonnr3(const struct nr3hdr *h, struct mbuf *bp) {
    bp = pushdown(bp, NR3HLEN);
    char *cp = reinterpret_cast<char *>(bp->data);
    memcpy(cp, h->source, ADDR_LEN);
    cp[6] &= ~AX_EBIT;
    memcpy(cp + ADDR_LEN, h->dest, ADDR_LEN);
    cp[13] |= AX_EBIT;
    cp[14] = static_cast<char>(h->ttl);
    return bp;
}

// The extra fields of connect frames tell us the origin's hop count and
// round-trip time. hdr is the datagram's network header.
void nr_learn(const struct nr3hdr &hdr, const struct nr4hdr &t) {
    struct nrroute_tab *rp = find_nrroute(hdr.source);
    if (rp == nullptr)
        return;
    if (t.opcode == NR4OPCONAK && t.has_ttl && t.ttl + 1 > hdr.ttl) {
        rp->hops = t.ttl - hdr.ttl + 1;
        rp->flags |= NRR_HOPS;
    } else if (t.opcode == NR4OPCONRQ && t.has_timeout) {
        rp->irtt = t.timeout;
        rp->flags |= NRR_IRTT;
    }
}

void nr_learn_copy(const struct nr3hdr &hdr, const struct mbuf *bp) {
    struct mbuf *copy = nullptr;
    dup_p(&copy, const_cast<struct mbuf *>(bp), 0, 32);
    struct nr4hdr t;
    if (ntohnr4(&t, &copy) == 0)
        nr_learn(hdr, t);
    free_p(copy);
}

void drop(enum nr_drop why, struct mbuf *bp) {
    Nr_drops[why]++;
    free_p(bp);
}

} // namespace

const char *nr_mycall(void) {
    return Nr_iface != nullptr ? Nr_iface->hwaddr : nullptr;
}

void nr_route(struct mbuf *bp, struct ax25_cb *link) {
    struct nr3hdr hdr;
    if (Nr_iface == nullptr)
        return drop(NRD_NOTNR, bp);
    if (ntohnr3(&hdr, &bp) == -1)
        return drop(NRD_SHORT, bp);
    const char *mycall = Nr_iface->hwaddr;
    if (link != nullptr) {
        if (link->iface == nullptr || !(link->iface->flags & IF_NETROM))
            return drop(NRD_NOTNR, bp);
        nr_routeadd("##temp", hdr.source, link->iface, 0, link->remote, 0, 1);
        Nr_iface->rawrecvcnt++;
        Nr_iface->lastrecv = secclock();
    } else {
        Nr_iface->rawsndcnt++;
        Nr_iface->lastsent = secclock();
    }
    if (!addreq(hdr.dest, mycall)) {
        if (link != nullptr)
            nr_learn_copy(hdr, bp);
        struct nrroute_tab *rp = find_nrroute(hdr.dest);
        struct nr_bind *best = rp != nullptr ? find_best(rp->routes, 1) : nullptr;
        if (best == nullptr || best->via == nullptr)
            return drop(NRD_NOROUTE, bp);
        if (link == nullptr)
            memcpy(hdr.source, mycall, ADDR_LEN);
        // Deliberate: the time to live is checked before a link is opened,
        // so a datagram that would be dropped anyway never calls a neighbour.
        if (hdr.ttl <= 1)
            return drop(NRD_TTL, bp);
        hdr.ttl--;
        struct nrnbr_tab *np = best->via;
        struct ax25_cb *cb = find_ax25(mycall, np->call, np->iface);
        // Deliberate: a link still being set up takes the datagram into its
        // queue instead of losing it; only a missing link is opened.
        if (cb == nullptr || cb->state == LAPB_DISCONNECTED) {
            cb = open_ax25(np->iface, mycall, np->call, AX_ACTIVE, 0, Ax25_sock_upcalls.r_upcall,
                           Ax25_sock_upcalls.t_upcall, Ax25_sock_upcalls.s_upcall, -1);
            if (cb == nullptr)
                return drop(NRD_NOLINK, bp);
        }
        bp = htonnr3(&hdr, bp);
        np->lastsent = secclock();
        best->usage++;
        np->tries++;
        send_ax25(cb, bp, PID_NETROM);
        return;
    }
    if (link == nullptr)
        return drop(NRD_SELF, bp);
    struct nr4hdr t;
    if (ntohnr4(&t, &bp) == -1)
        return drop(NRD_TPHDR, bp);
    nr_learn(hdr, t);
    if (t.opcode != NR4OPPID) {
        nr4input(&t, bp);
        return;
    }
    if (t.family == NRPROTO_IP && t.proto == NRPROTO_IP) {
        if (Nr_iface->flags & IF_IPHEARD) {
            uint8_t ih[16];
            struct mbuf *copy = nullptr;
            if (dup_p(&copy, bp, 0, 16) == 16) {
                pullup(&copy, ih, 16);
                log_ipheard(static_cast<int32>(get32(reinterpret_cast<char *>(ih) + 12)), Nr_iface);
            }
            free_p(copy);
        }
        Nr_iface->iprecvcnt++;
        ip_route(link->iface, bp, 0);
        return;
    }
    drop(NRD_PROTO, bp);
}

void nr3output(const char *dest, struct mbuf *data) {
    if (Nr_iface == nullptr)
        return drop(NRD_NOTNR, data);
    struct nr3hdr hdr;
    memcpy(hdr.source, Nr_iface->hwaddr, ADDR_LEN);
    memcpy(hdr.dest, dest, ADDR_LEN);
    hdr.ttl = Nr_ttl;
    nr_route(htonnr3(&hdr, data), nullptr);
}

void nr_sendraw(const char *dest, unsigned family, unsigned proto, struct mbuf *data) {
    struct nr4hdr h = {};
    h.opcode = NR4OPPID;
    h.family = family;
    h.proto = proto;
    nr3output(dest, htonnr4(&h, data));
}

int nr_send(struct mbuf *bp, struct iface *iface, int32 gateway, int, int, int, int) {
    if (If_hooks.dump != nullptr)
        If_hooks.dump(iface, IF_TRACE_OUT, CLASS_NETROM, bp);
    struct arp_tab *ap = arp_lookup(ARP_NETROM, gateway, iface);
    if (ap == nullptr || ap->state != ARP_VALID || ap->hw_addr == nullptr) {
        free_p(bp);
        return -1;
    }
    iface->ipsndcnt++;
    nr_sendraw(ap->hw_addr, NRPROTO_IP, NRPROTO_IP, bp);
    return 0;
}

int nr_attach(int argc, char *argv[], void *) {
    if (Nr_iface != nullptr) {
        k_tputs("netrom interface already attached\n");
        return -1;
    }
    auto *ifp = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
    ifp->name = k_strdup("netrom");
    ifp->addr = Ip_addr;
    // Deliberate: an address given after "netrom", as the usage line
    // offers, is the interface's own instead of being ignored.
    if (argc > 1) {
        int32 a = aton(argv[1]);
        if (a != 0)
            ifp->addr = a;
    }
    ifp->mtu = NR_MTU;
    ifp->trsock = -1;
    ifp->stop = nr_stop;
    setencap(ifp, "NETROM");
    ifp->hwaddr = static_cast<char *>(mallocw(ADDR_LEN));
    memcpy(ifp->hwaddr, Mycall, ADDR_LEN);
    ifp->next = Ifaces;
    Ifaces = ifp;
    Nr_iface = ifp;
    memcpy(Nr4user, Mycall, ADDR_LEN);
    nr_timers_start();
    return 0;
}

int nr_stop(struct iface *) {
    for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next)
        if_nrdrop(ifp);
    nr_timers_stop();
    Nr_iface = nullptr;
    return 0;
}

void if_nrdrop(struct iface *ifp) {
    if (ifp == nullptr || !(ifp->flags & IF_NETROM))
        return;
    nr_iface_forget(ifp);
    nr_poll_cancel(ifp);
    ifp->flags &= ~IF_NETROM;
}
