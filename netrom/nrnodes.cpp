// NODES broadcasts: receiving (nr_nodercv), sending (nr_bcnodes, nr_bcpoll),
// the delayed answer to polls and new neighbours (nr_poll_respond), and the
// two periodic timers.
//
// (ax_recv -> Axlink PID 0xCF, multicast ->) nr_nodercv() -> accept_bc() ->
// nr_routeadd() per entry. Input runs in the network process, broadcasts in
// the timer process or a command; nothing here waits.
#include <cstdlib>
#include <cstring>

#include "ax25/ax25.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"
#include "netrom/netrom.h"
#include "netrom/nrint.h"

// Learns routes from the NODES broadcasts of neighbours and puts this node's own table on the air.
// A received datagram is rated by accept_bc(), checked, and turned into nr_routeadd() calls, one
// for the sender and one for each usable entry. In the other direction nr_bcnodes() packs the best
// fresh bindings into frames started by nr_head(), driven by Nodetimer, by answers waiting in
// Nr_polls or by a direct call. nr_timers_init() must run before nr_timers_start(), since it sets
// the handlers and durations.
struct timer Nodetimer;
struct timer Obsotimer;

namespace {

const char Nodes_call[ADDR_LEN] = {'\x9c', '\x9e', '\x88', '\x8a', '\xa6', '\x40', '\x60'}; // NODES-0

// One pending answer per interface; the list holds at most one entry for
// every interface, so it cannot grow from the air.
struct nrpoll {
    struct nrpoll *next;
    struct iface *iface;
    struct timer t;
};
struct nrpoll *Nr_polls;

// Deliberate: a call whose characters a listing cannot show (or that is not
// a shifted address at all) is refused with the entry that carries it.
bool nr_callck(const char *call) {
    // Shifted address characters have bit 0 clear: 'A' (0x41) travels as 0x82 and passes, while
    // 0x83 fails. Only the six characters are tested, not the SSID byte.
    for (int i = 0; i < ALEN; i++) {
        unsigned char c = static_cast<unsigned char>(call[i]);
        if ((c & 1) != 0 || (c >> 1) < 0x20 || (c >> 1) > 0x7e)
            return false;
    }
    return true;
}

// Gives the path quality for a broadcast from source, where 0 means refuse it. Accept mode takes
// the quality from the filter entry, the other two modes use the interface's.
unsigned accept_bc(const char *source, struct iface *ifp) {
    struct nrnf_tab *fp = find_nrnf(source, ifp);
    unsigned q = 0;
    switch (Nr_nfmode) {
    case NRNF_NOFILTER:
        q = ifp->quality;
        break;
    case NRNF_ACCEPT:
        q = fp != nullptr ? fp->quality : 0;
        break;
    case NRNF_REJECT:
        q = fp != nullptr ? 0 : ifp->quality;
        break;
    default:
        q = 0;
        break;
    }
    // Promiscuous mode overrides a refusal by the filter: a sender rated 0 gets the interface's
    // quality instead.
    if (q == 0 && Nr_promisc)
        q = ifp->quality;
    return q;
}

void poll_expiry(void *arg) {
    auto *pp = static_cast<struct nrpoll *>(arg);
    struct iface *ifp = pp->iface;
    // The entry leaves the list before the broadcast, so a poll that comes later can queue a new
    // answer.
    for (struct nrpoll **pq = &Nr_polls; *pq != nullptr; pq = &(*pq)->next)
        if (*pq == pp) {
            *pq = pp->next;
            break;
        }
    k_free(pp);
    nr_bcnodes(ifp);
}

void nodetimer_expiry(void *) {
    for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next)
        if (ifp->flags & IF_NETROM)
            nr_bcnodes(ifp);
    start_timer(&Nodetimer);
}

void obsotimer_expiry(void *) {
    doobsotick();
    start_timer(&Obsotimer);
}

int nr_sendframe(struct iface *ifp, struct mbuf *bp) {
    if (ifp->output == nullptr || Nr_iface == nullptr) {
        free_p(bp);
        return -1;
    }
    return ifp->output(ifp, Nodes_call, Nr_iface->hwaddr, PID_NETROM, bp);
}

struct mbuf *nr_head(int sig) {
    // Room for a full packet is taken at once, because nr_bcnodes() writes entries straight behind
    // the header without further allocation.
    struct mbuf *bp = ambufw(1 + ALEN + NRDESTPERPACK * NRRTDESTLEN);
    bp->data[0] = static_cast<char>(sig);
    for (int i = 0; i < ALEN; i++)
        bp->data[1 + i] = Nralias[i] != '\0' ? Nralias[i] : ' ';
    bp->cnt = 1 + ALEN;
    return bp;
}

} // namespace

void nr_timers_init(void) {
    Nodetimer.func = nodetimer_expiry;
    Obsotimer.func = obsotimer_expiry;
    // In milliseconds: broadcasts every 30 minutes, ageing every 35.
    set_timer(&Nodetimer, 1800000);
    set_timer(&Obsotimer, 2100000);
}

void nr_timers_start(void) {
    start_timer(&Nodetimer);
    start_timer(&Obsotimer);
}

void nr_timers_stop(void) {
    stop_timer(&Nodetimer);
    stop_timer(&Obsotimer);
    while (Nr_polls != nullptr)
        nr_poll_cancel(Nr_polls->iface);
}

void nr_poll_cancel(struct iface *ifp) {
    for (struct nrpoll **pq = &Nr_polls; *pq != nullptr; pq = &(*pq)->next)
        if ((*pq)->iface == ifp) {
            struct nrpoll *pp = *pq;
            *pq = pp->next;
            // The timer is part of the entry and must be off before the memory goes.
            stop_timer(&pp->t);
            k_free(pp);
            return;
        }
}

void nr_poll_respond(struct iface *ifp) {
    // Deliberate: one answer per interface is pending at most; more polls
    // while it waits are answered by the same broadcast.
    for (struct nrpoll *pp = Nr_polls; pp != nullptr; pp = pp->next)
        if (pp->iface == ifp)
            return;
    auto *pp = static_cast<struct nrpoll *>(callocw(1, sizeof(struct nrpoll)));
    pp->iface = ifp;
    pp->t.func = poll_expiry;
    pp->t.arg = pp;
    // The delay is 1 to 30001 ms: rand() of 0 gives 1, RAND_MAX gives 30001. The product is formed
    // in 64 bits because rand() * 30000 can overflow an int.
    set_timer(&pp->t, static_cast<uint32>(static_cast<int64_t>(rand()) * 30000 / RAND_MAX + 1));
    start_timer(&pp->t);
    pp->next = Nr_polls;
    Nr_polls = pp;
}

void nr_nodercv(struct iface *iface, const char *source, struct mbuf *bp) {
    if (iface == nullptr || !(iface->flags & IF_NETROM) || Nr_iface == nullptr || source == nullptr) {
        Nr_drops[NRD_BADNODES]++;
        free_p(bp);
        return;
    }
    unsigned qual = accept_bc(source, iface);
    int sig = pullchar(&bp);
    if (qual == 0 || (sig != NR3NODESIG && sig != NR3POLLSIG)) {
        Nr_drops[NRD_BADNODES]++;
        free_p(bp);
        return;
    }
    if (sig == NR3POLLSIG)
        nr_poll_respond(iface);
    char alias[ALEN + 1] = {};
    if (pullup(&bp, alias, ALEN) < ALEN || nr_aliasck(alias) != 0 || !nr_callck(source)) {
        Nr_drops[NRD_BADNODES]++;
        free_p(bp);
        return;
    }
    if (addreq(source, Nr_iface->hwaddr)) {
        free_p(bp);
        return;
    }
    // Must be asked before nr_routeadd() below, which creates the neighbour record. A poll has
    // already queued its answer above.
    if (find_nrnbr(source, iface) == nullptr && sig != NR3POLLSIG)
        nr_poll_respond(iface);
    nr_routeadd(alias, source, iface, qual, source, 0, 0);
    if (sig == NR3POLLSIG) {
        free_p(bp);
        return;
    }
    for (;;) {
        uint8_t e[NRRTDESTLEN];
        uint16 n = pullup(&bp, e, NRRTDESTLEN);
        if (n == 0)
            break;
        if (n < NRRTDESTLEN) {
            // Deliberate: a cut-off last entry is ignored, not read short.
            Nr_drops[NRD_PARTIAL]++;
            break;
        }
        const char *dest = reinterpret_cast<const char *>(e);
        char ealias[ALEN + 1];
        memcpy(ealias, e + ADDR_LEN, ALEN);
        ealias[ALEN] = '\0';
        const char *nbr = reinterpret_cast<const char *>(e + ADDR_LEN + ALEN);
        unsigned equal = e[NRRTDESTLEN - 1];
        // An entry for this node, or one whose sender routes through this node, would make a loop.
        // The entry is already pulled off bp, so continue moves on to the next one.
        if (nr_aliasck(ealias) != 0 || !nr_callck(dest) || addreq(dest, Nr_iface->hwaddr) ||
            addreq(nbr, Nr_iface->hwaddr)) {
            Nr_drops[NRD_BADENTRY]++;
            continue;
        }
        // Scales the sender's quality by the path's, rounded to nearest: path 203 and entry 200
        // give (40600 + 128) / 256 = 159, where plain division would give 158.
        unsigned q = (qual * equal + 128) / 256;
        if (q >= Nr_autofloor) {
            char d[ADDR_LEN];
            memcpy(d, dest, ADDR_LEN);
            d[ALEN] &= ~AX_EBIT;
            nr_routeadd(ealias, d, iface, q, source, 0, 0);
        }
    }
    free_p(bp);
}

int nr_bcnodes(struct iface *ifp) {
    if (ifp == nullptr || Nr_iface == nullptr)
        return -1;
    struct mbuf *bp = nr_head(NR3NODESIG);
    if (ifp->nr_autofloor == 0)
        return nr_sendframe(ifp, bp);
    int entries = 0;
    bool sent = false;
    for (auto *chain : Nrroute_tab)
        for (struct nrroute_tab *rp = chain; rp != nullptr; rp = rp->next) {
            // Argument 0 leaves out bindings whose count has sunk below Obso_minbc, so ageing
            // routes stop being advertised before they are deleted.
            struct nr_bind *best = find_best(rp->routes, 0);
            if (best == nullptr || best->quality == 0 ||
                best->quality < static_cast<unsigned>(ifp->nr_autofloor) ||
                nr_aliasck(rp->alias) != 0 || best->via == nullptr)
                continue;
            uint8_t *cp = reinterpret_cast<uint8_t *>(bp->data) + bp->cnt;
            memcpy(cp, rp->call, ADDR_LEN);
            cp[ALEN] &= ~AX_EBIT;
            memcpy(cp + ADDR_LEN, rp->alias, ALEN);
            memcpy(cp + ADDR_LEN + ALEN, best->via->call, ADDR_LEN);
            cp[ADDR_LEN + ALEN + ALEN] &= ~AX_EBIT;
            // The field is one byte: a quality of 300 goes out as 255 rather than wrapping to 44.
            cp[NRRTDESTLEN - 1] = static_cast<uint8_t>(best->quality > 255 ? 255 : best->quality);
            bp->cnt = static_cast<uint16>(bp->cnt + NRRTDESTLEN);
            if (++entries == NRDESTPERPACK) {
                nr_sendframe(ifp, bp);
                sent = true;
                entries = 0;
                bp = nr_head(NR3NODESIG);
            }
        }
    // A fresh header left over after a full frame is dropped. If no frame went out yet, the header
    // is sent even without entries.
    if (entries == 0 && sent) {
        free_p(bp);
        return 0;
    }
    return nr_sendframe(ifp, bp);
}

int nr_bcpoll(struct iface *ifp) {
    if (ifp == nullptr || Nr_iface == nullptr)
        return -1;
    return nr_sendframe(ifp, nr_head(NR3POLLSIG));
}
