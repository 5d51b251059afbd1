// TCP input: one arriving segment through the connection state machine.
//
// (ip_recv() ->) tcp_input() -> checksum, header -> lookup_tcb() / listener
// clone -> by state (Closed, Listen, SYN sent) -> trim() -> resequencing ->
// in-order processing (RST, SYN, ACK = update(), data, FIN) repeated for
// each queued segment that falls into order -> tcp_output().
// tcp_icmp() is the ICMP error path. Layout: state-major, since there is
// one input kind: checks common to all states run once, then one switch.
//
// Runs in the network process. Nothing here waits, but k_setstate() and the
// data upcalls may yield (the socket layer wakes its reader), after which
// the block may be gone: every such call is followed by a tcp_alive() check
// and nothing touches the block once it fails.
#include <algorithm>
#include <cstring>

#include "iface/iface.h"
#include "inet/icmp.h"
#include "inet/iproute.h"
#include "inet/tcp.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"

static void proc_syn(struct tcb *tcb, char tos, struct tcp *seg);
static int trim(struct tcb *tcb, struct tcp *seg, struct mbuf **bpp, uint16 *length);
static bool update(struct tcb *tcb, struct tcp *seg, uint16 length);
static void add_reseq(struct tcb *tcb, char tos, struct tcp *seg, struct mbuf *bp, uint16 length);
static bool get_reseq(struct tcb *tcb, char *tos, struct tcp *seg, struct mbuf **bp,
                      uint16 *length);
static struct tcb *clone_listener(struct tcb *lp);
static void challenge_ack(struct tcb *tcb);

// Pulls n bytes (any count) off the front of *bpp.
static void pull_bytes(struct mbuf **bpp, uint32 n) {
    while (n > 0 && *bpp != nullptr) {
        uint16 chunk = n > 65535 ? 65535 : static_cast<uint16>(n);
        uint16 got = pullup(bpp, nullptr, chunk);
        if (got == 0)
            break;
        n -= got;
    }
}

void tcp_input(struct iface *iface, struct ip *ip, struct mbuf *bp, int rxbroadcast) {
    struct tcp seg;
    struct tcb *tcb;
    uint64_t serial;
    char tos = static_cast<char>(ip->tos);
    uint16 length;
    int hdrlen;
    uint32 seq0;

    Tcp_mib[tcpInSegs].value.integer++;
    if (rxbroadcast) {
        Tcp_drops[TCPD_BCAST]++;
        goto drop; // TCP is point to point
    }
    {
        const int total = ip->length - IPLEN - ip->optlen;
        if (total < TCPLEN || total > len_p(bp)) {
            Tcp_drops[TCPD_HDR]++;
            goto drop;
        }
        length = static_cast<uint16>(total);
        struct pseudo_header ph = {};
        ph.source = ip->source;
        ph.dest = ip->dest;
        ph.protocol = TCP_PTCL;
        ph.length = length;
        if (cksum(&ph, bp, length) != 0) {
            Tcp_mib[tcpInErrs].value.integer++;
            goto drop;
        }
        if ((hdrlen = ntohtcp(&seg, &bp)) < 0 || hdrlen > length) {
            Tcp_drops[TCPD_HDR]++;
            goto drop;
        }
        length = static_cast<uint16>(length - hdrlen);
        if (len_p(bp) > length)
            trim_mbuf(&bp, length);
    }
    seq0 = seg.seq;
    {
        struct connection conn;
        conn.local.address = ip->dest;
        conn.local.port = seg.dest;
        conn.remote.address = ip->source;
        conn.remote.port = seg.source;
        tcb = lookup_tcb(&conn);
        if (tcb == nullptr) {
            if (seg.flags.syn && !seg.flags.ack && !seg.flags.rst) {
                struct connection lconn = {};
                lconn.local.port = seg.dest;
                tcb = lookup_tcb(&lconn);
            }
            if (tcb == nullptr) {
                Tcp_drops[TCPD_NOCONN]++;
                reset(ip, &seg);
                goto drop;
            }
            if (tcb->flags.clone) {
                if ((tcb = clone_listener(tcb)) == nullptr) {
                    Tcp_drops[TCPD_TCBFULL]++;
                    goto drop; // no room even after evicting: let the peer retry
                }
            }
            tcb->conn.local.address = ip->dest;
            tcb->conn.remote = conn.remote;
            tcb->parms = iface != nullptr && iface->tcp != nullptr ? iface->tcp : &def_iftcp;
            set_irtt(tcb);
        }
    }
    serial = tcb->serial;
    tcb->flags.congest = ip->flags.congest;

    switch (tcb->state) {
    case TCP_CLOSED:
        Tcp_drops[TCPD_STATE]++;
        reset(ip, &seg);
        goto drop;
    case TCP_LISTEN:
        if (seg.flags.rst) {
            Tcp_drops[TCPD_STATE]++;
            goto drop;
        }
        if (seg.flags.ack) {
            Tcp_drops[TCPD_BADACK]++;
            reset(ip, &seg);
            goto drop;
        }
        if (!seg.flags.syn) {
            Tcp_drops[TCPD_STATE]++;
            goto drop;
        }
        proc_syn(tcb, tos, &seg);
        send_syn(tcb);
        k_setstate(tcb, TCP_SYN_RECEIVED);
        if (!tcp_alive(tcb, serial))
            goto drop;
        if (length == 0 && !seg.flags.fin) {
            tcp_output(tcb); // our SYN+ACK
            goto drop;
        }
        break;
    case TCP_SYN_SENT:
        if (seg.flags.ack && !seq_within(seg.ack, tcb->iss + 1, tcb->snd.nxt)) {
            Tcp_drops[TCPD_BADACK]++;
            reset(ip, &seg);
            goto drop;
        }
        if (seg.flags.rst) {
            if (seg.flags.ack)
                close_self(tcb, TCP_RESET); // refused; dead from here on
            goto drop;
        }
        if (!seg.flags.syn) {
            Tcp_drops[TCPD_STATE]++;
            goto drop;
        }
        proc_syn(tcb, tos, &seg);
        if (seg.flags.ack) {
            if (!update(tcb, &seg, length) || !tcp_alive(tcb, serial))
                goto drop;
            k_setstate(tcb, TCP_ESTABLISHED);
        } else {
            k_setstate(tcb, TCP_SYN_RECEIVED);
        }
        if (!tcp_alive(tcb, serial))
            goto drop;
        if (length == 0 && !seg.flags.fin) {
            tcp_output(tcb);
            goto drop;
        }
        break;
    case TCP_SYN_RECEIVED:
    case TCP_ESTABLISHED:
    case TCP_FINWAIT1:
    case TCP_FINWAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
    case TCP_TIME_WAIT:
        break; // synchronised: acceptance decides
    }

    if (trim(tcb, &seg, &bp, &length) == -1) {
        // bp was freed by trim.
        if (!seg.flags.rst) {
            if (tcb->state == TCP_SYN_RECEIVED)
                tcb->snd.ptr = tcb->snd.una; // our SYN+ACK again
            tcb->flags.force = 1;
            tcp_output(tcb);
        }
        return;
    }
    // Deliberate: a reset must carry exactly the next expected sequence
    // number, and a SYN on a synchronised connection is never taken at its
    // word; both get a challenge ACK instead (RFC 5961), so a blind attacker
    // who only hits the window cannot tear the connection down. A genuine
    // peer that lost its state answers the ACK with an exact reset.
    if ((seg.flags.rst && seq0 != tcb->rcv.nxt) || seg.flags.syn) {
        Tcp_drops[TCPD_CHALLENGE]++;
        challenge_ack(tcb);
        goto drop;
    }
    if (seg.seq != tcb->rcv.nxt && (length != 0 || seg.flags.fin)) {
        add_reseq(tcb, tos, &seg, bp, length);
        tcb->flags.force = 1;
        tcp_output(tcb);
        return;
    }

    for (;;) {
        if (seg.flags.rst) {
            if (tcb->state == TCP_SYN_RECEIVED && !tcb->flags.clone && !tcb->flags.active)
                k_setstate(tcb, TCP_LISTEN);
            else
                close_self(tcb, TCP_RESET);
            goto drop; // the block may be gone
        }
        if (!seg.flags.ack) {
            Tcp_drops[TCPD_STATE]++;
            goto drop;
        }
        switch (tcb->state) {
        case TCP_SYN_RECEIVED:
            if (!seq_within(seg.ack, tcb->snd.una + 1, tcb->snd.nxt)) {
                Tcp_drops[TCPD_BADACK]++;
                reset(ip, &seg);
                goto drop;
            }
            if (!update(tcb, &seg, length) || !tcp_alive(tcb, serial))
                goto drop;
            k_setstate(tcb, TCP_ESTABLISHED);
            break;
        case TCP_ESTABLISHED:
        case TCP_CLOSE_WAIT:
        case TCP_FINWAIT2:
            update(tcb, &seg, length);
            break;
        case TCP_FINWAIT1:
            if (update(tcb, &seg, length) && tcp_alive(tcb, serial) && tcb->sndcnt == 0)
                k_setstate(tcb, TCP_FINWAIT2);
            break;
        case TCP_LAST_ACK:
            if (update(tcb, &seg, length) && tcp_alive(tcb, serial) && tcb->sndcnt == 0) {
                close_self(tcb, TCP_NORMAL);
                goto drop;
            }
            break;
        case TCP_CLOSING:
            if (update(tcb, &seg, length) && tcp_alive(tcb, serial) && tcb->sndcnt == 0) {
                set_timer(&tcb->timer, MSL2 * 1000);
                start_timer(&tcb->timer);
                k_setstate(tcb, TCP_TIME_WAIT);
            }
            break;
        case TCP_TIME_WAIT:
            start_timer(&tcb->timer);
            break;
        case TCP_CLOSED:
        case TCP_LISTEN:
        case TCP_SYN_SENT:
            Tcp_drops[TCPD_STATE]++;
            goto drop; // never here: these states were dealt with above
        }
        if (!tcp_alive(tcb, serial))
            goto drop;

        if (length != 0) {
            switch (tcb->state) {
            case TCP_SYN_RECEIVED:
            case TCP_ESTABLISHED:
            case TCP_FINWAIT1:
            case TCP_FINWAIT2:
                append(&tcb->rcvq, bp);
                bp = nullptr;
                tcb->rcvcnt += length;
                tcb->rcv.nxt += length;
                tcb->rcv.wnd = static_cast<uint16>(tcb->rcv.wnd - std::min<uint16>(length, tcb->rcv.wnd));
                tcb->flags.force = 1;
                if (tcb->r_upcall != nullptr)
                    tcb->r_upcall(tcb, tcb->rcvcnt);
                if (!tcp_alive(tcb, serial))
                    return;
                break;
            case TCP_CLOSED:
            case TCP_LISTEN:
            case TCP_SYN_SENT:
            case TCP_CLOSE_WAIT:
            case TCP_LAST_ACK:
            case TCP_CLOSING:
            case TCP_TIME_WAIT:
                break; // the peer sent after its FIN: nobody can take it
            }
        }
        free_p(bp);
        bp = nullptr;

        if (seg.flags.fin) {
            tcb->flags.force = 1;
            switch (tcb->state) {
            case TCP_SYN_RECEIVED:
            case TCP_ESTABLISHED:
                tcb->rcv.nxt++;
                k_setstate(tcb, TCP_CLOSE_WAIT);
                break;
            case TCP_FINWAIT1:
                tcb->rcv.nxt++;
                if (tcb->sndcnt != 0) {
                    k_setstate(tcb, TCP_CLOSING);
                } else {
                    set_timer(&tcb->timer, MSL2 * 1000);
                    start_timer(&tcb->timer);
                    k_setstate(tcb, TCP_TIME_WAIT);
                }
                break;
            case TCP_FINWAIT2:
                tcb->rcv.nxt++;
                set_timer(&tcb->timer, MSL2 * 1000);
                start_timer(&tcb->timer);
                k_setstate(tcb, TCP_TIME_WAIT);
                break;
            case TCP_TIME_WAIT:
                start_timer(&tcb->timer);
                break;
            case TCP_CLOSED:
            case TCP_LISTEN:
            case TCP_SYN_SENT:
            case TCP_CLOSE_WAIT:
            case TCP_LAST_ACK:
            case TCP_CLOSING:
                break; // a repeated FIN
            }
            if (!tcp_alive(tcb, serial))
                return;
            if (tcb->r_upcall != nullptr)
                tcb->r_upcall(tcb, tcb->rcvcnt);
            if (!tcp_alive(tcb, serial))
                return;
        }

        // The next queued segment that has fallen into order, if any.
        bool more = false;
        while (get_reseq(tcb, &tos, &seg, &bp, &length)) {
            if (trim(tcb, &seg, &bp, &length) == 0) {
                more = true;
                break;
            }
        }
        if (!more)
            break;
    }
    tcp_output(tcb); // the ACK, if force is set, and whatever the window allows
    return;

drop:
    free_p(bp);
}

// --- listeners ---

// Oldest half-open connection made by cloning, on port (0: any port).
static struct tcb *oldest_halfopen(uint16 port, int *count) {
    struct tcb *oldest = nullptr;
    *count = 0;
    for (struct tcb *t = Tcbs; t != nullptr; t = t->next) {
        if (t->state != TCP_SYN_RECEIVED || !t->flags.clone || t->flags.active)
            continue;
        if (port != 0 && t->conn.local.port != port)
            continue;
        ++*count;
        // Tcbs is newest first, so the last match is the oldest.
        oldest = t;
    }
    return oldest;
}

// A copy of listener lp for one connection request, at the head of Tcbs;
// null when there is no room.
static struct tcb *clone_listener(struct tcb *lp) {
    // Deliberate: a listening port holds at most TCP_MAXHALF connections
    // that have not completed the handshake, and the station at most
    // TCP_MAXTCB blocks; beyond that the oldest half-open one is reset to
    // make room, so a SYN flood cannot use up memory and a real client's
    // handshake, which completes within a round trip, still gets through.
    int count;
    struct tcb *old = oldest_halfopen(lp->conn.local.port, &count);
    if (count >= TCP_MAXHALF && old != nullptr) {
        Tcp_drops[TCPD_HALFOPEN]++;
        reset_tcp(old);
    }
    if (Tcb_count >= TCP_MAXTCB) {
        old = oldest_halfopen(0, &count);
        if (old == nullptr)
            return nullptr;
        Tcp_drops[TCPD_HALFOPEN]++;
        reset_tcp(old);
    }
    if (!tcpval(lp) || Tcb_count >= TCP_MAXTCB)
        return nullptr; // the eviction's upcalls may have closed the listener
    struct connection conn = lp->conn;
    conn.remote.address = 0xffffffff; // unique until the caller sets it
    struct tcb *tcb = create_tcb(&conn);
    if (tcb == nullptr)
        return nullptr;
    // Everything but the list link, identity, timer and queues: those are
    // the copy's own, so freeing one block never touches the other's data.
    struct tcb *next = tcb->next;
    const uint64_t serial = tcb->serial;
    const int32 created = tcb->created;
    *tcb = *lp;
    tcb->next = next;
    tcb->serial = serial;
    tcb->created = created;
    memset(&tcb->timer, 0, sizeof tcb->timer);
    tcb->timer.func = tcp_timeout;
    tcb->timer.arg = tcb;
    tcb->rcvq = tcb->sndq = nullptr;
    tcb->rcvcnt = tcb->sndcnt = 0;
    tcb->reseq = nullptr;
    tcb->nreseq = 0;
    return tcb;
}

// --- SYN, trim, resequencing ---

static void proc_syn(struct tcb *tcb, char tos, struct tcp *seg) {
    tcb->flags.force = 1;
    if ((tos & 0xe0) > (tcb->tos & 0xe0))
        tcb->tos = tos;
    tcb->rcv.nxt = seg->seq + 1;
    tcb->irs = tcb->snd.wl1 = seg->seq;
    tcb->snd.wnd = seg->wnd;
    // Deliberate: an announced MSS below TCP_MINMSS is raised to it. A zero
    // or tiny MSS would stall the connection (no segment could carry data)
    // or divide by zero in the congestion window arithmetic.
    if (seg->mss != 0)
        tcb->mss = std::max<uint16>(seg->mss, TCP_MINMSS);
    const uint16 mtu = ip_mtu(tcb->conn.remote.address);
    if (mtu != 0) {
        int m = std::min<int>({tcb->mss, tcb->parms->mss, mtu - IPLEN - TCPLEN});
        tcb->mss = static_cast<uint16>(std::max(m, TCP_MINMSS));
        tcb->cwind = tcb->mss;
    }
    tcb->rcv.wnd = tcb->window = tcb->parms->window;
    set_irtt(tcb);
}

// Fits seg into the receive window: 0 with duplicates and what lies beyond
// the window cut off (*length and *bpp follow), or -1 when nothing of it
// is acceptable (*bpp freed and null).
static int trim(struct tcb *tcb, struct tcp *seg, struct mbuf **bpp, uint16 *length) {
    const uint32 len = static_cast<uint32>(*length) + (seg->flags.syn ? 1 : 0) + (seg->flags.fin ? 1 : 0);
    const uint32 nxt = tcb->rcv.nxt;
    bool accept;
    if (tcb->rcv.wnd == 0) {
        accept = seg->seq == nxt && len == 0;
        if (accept)
            return 0;
    } else {
        const uint32 last_ok = nxt + tcb->rcv.wnd - 1;
        accept = seq_within(seg->seq, nxt, last_ok) ||
                 (len > 0 && (seq_within(seg->seq + len - 1, nxt, last_ok) ||
                              (seq_lt(seg->seq, nxt) && seq_gt(seg->seq + len - 1, last_ok))));
    }
    if (!accept) {
        tcb->rerecv += len;
        free_p(*bpp);
        *bpp = nullptr;
        return -1;
    }
    if (seq_lt(seg->seq, nxt)) {
        uint32 dup = nxt - seg->seq;
        tcb->rerecv += dup;
        if (seg->flags.syn) {
            seg->flags.syn = 0;
            seg->seq++;
            dup--;
        }
        if (dup > *length)
            dup = *length; // cannot happen for an accepted segment
        pull_bytes(bpp, dup);
        seg->seq += dup;
        *length = static_cast<uint16>(*length - dup);
    }
    const uint32 right = nxt + tcb->rcv.wnd;
    const uint32 end = seg->seq + (seg->flags.syn ? 1 : 0) + *length + (seg->flags.fin ? 1 : 0);
    if (seq_gt(end, right)) {
        uint32 over = end - right;
        if (seg->flags.fin) {
            seg->flags.fin = 0;
            over--;
        }
        if (over > *length)
            over = *length;
        if (over > 0) {
            tcb->rerecv += over;
            *length = static_cast<uint16>(*length - over);
            trim_mbuf(bpp, *length);
        }
    }
    return 0;
}

static void add_reseq(struct tcb *tcb, char tos, struct tcp *seg, struct mbuf *bp, uint16 length) {
    struct reseq **pp = &tcb->reseq;
    for (; *pp != nullptr && seq_le((*pp)->seg.seq, seg->seq); pp = &(*pp)->next) {
        const struct reseq *rp = *pp;
        if (rp->seg.seq == seg->seq && rp->length >= length &&
            (rp->seg.flags.fin || !seg->flags.fin)) {
            // Deliberate: a retransmission of what is queued already is
            // not queued again; copies would pile up to the cap.
            Tcp_drops[TCPD_RESEQDUP]++;
            free_p(bp);
            return;
        }
    }
    // Deliberate: the queue holds at most TCP_MAXRESEQ segments; tiny
    // segments scattered over the window would otherwise cost memory far
    // beyond the window's bytes. What is refused comes again.
    if (tcb->nreseq >= TCP_MAXRESEQ) {
        Tcp_drops[TCPD_RESEQFULL]++;
        free_p(bp);
        return;
    }
    auto *rp = static_cast<struct reseq *>(mallocw(sizeof(struct reseq)));
    rp->seg = *seg;
    rp->bp = bp;
    rp->length = length;
    rp->tos = tos;
    rp->next = *pp;
    *pp = rp;
    tcb->nreseq++;
}

// Takes the first queued segment if it starts at or before rcv.nxt.
static bool get_reseq(struct tcb *tcb, char *tos, struct tcp *seg, struct mbuf **bp,
                      uint16 *length) {
    struct reseq *rp = tcb->reseq;
    if (rp == nullptr || seq_gt(rp->seg.seq, tcb->rcv.nxt))
        return false;
    tcb->reseq = rp->next;
    tcb->nreseq--;
    *tos = rp->tos;
    *seg = rp->seg;
    *bp = rp->bp;
    *length = rp->length;
    k_free(rp);
    return true;
}

static void challenge_ack(struct tcb *tcb) {
    tcb->flags.force = 1;
    tcp_output(tcb);
}

// --- acknowledgements ---

// Processes seg's ACK (and window). False when the block went away in the
// transmit upcall.
static bool update(struct tcb *tcb, struct tcp *seg, uint16 length) {
    if (seq_gt(seg->ack, tcb->snd.nxt)) {
        tcb->flags.force = 1; // acknowledges what we never sent: tell it where we are
        return true;
    }
    if (seq_gt(seg->seq, tcb->snd.wl1) ||
        (seg->seq == tcb->snd.wl1 && seq_ge(seg->ack, tcb->snd.wl2))) {
        if (tcb->snd.wnd == 0 && seg->wnd != 0)
            tcb->snd.ptr = tcb->snd.una; // the probe's window opened: resend from the start
        tcb->snd.wnd = seg->wnd;
        tcb->snd.wl1 = seg->seq;
        tcb->snd.wl2 = seg->ack;
    }
    if (!seq_gt(seg->ack, tcb->snd.una)) {
        if (seg->ack != tcb->snd.una || length != 0 || seg->flags.syn || seg->flags.fin)
            return true;
        if (tcb->snd.wnd == 0 && seq_gt(tcb->snd.ptr, tcb->snd.una)) {
            // Deliberate: the peer answered our window probe, so it is
            // alive and only slow to read; the backoff is cleared so the
            // retry limit never resets a live connection.
            tcb->backoff = 0;
        }
        // Deliberate: only an ACK while data is outstanding counts as a
        // duplicate; the peer's window updates with nothing in flight are
        // not a sign of loss and must not trigger a retransmission.
        if (tcb->snd.una == tcb->snd.nxt)
            return true;
        if (++tcb->dupacks == 3) {
            tcb->ssthresh = std::max<uint16>(tcb->cwind / 2, tcb->mss);
            const uint32 ptr = tcb->snd.ptr;
            tcb->snd.ptr = tcb->snd.una;
            tcb->cwind = tcb->mss;
            tcp_output(tcb); // just the oldest segment: cwind allows one
            if (seq_gt(ptr, tcb->snd.ptr))
                tcb->snd.ptr = ptr;
            tcb->cwind = static_cast<uint16>(
                std::min<uint32>(65535, static_cast<uint32>(tcb->ssthresh) + 3u * tcb->mss));
        } else if (tcb->dupacks > 3) {
            tcb->cwind = static_cast<uint16>(std::min<uint32>(65535, static_cast<uint32>(tcb->cwind) + tcb->mss));
        }
        return true;
    }

    if (tcb->dupacks >= 3 && tcb->cwind > tcb->ssthresh)
        tcb->cwind = tcb->ssthresh;
    tcb->dupacks = 0;
    uint32 acked = seg->ack - tcb->snd.una;

    if (tcb->cwind < tcb->snd.wnd && !tcb->flags.retran) {
        uint32 add;
        if (tcb->cwind < tcb->ssthresh)
            add = std::min<uint32>(acked, tcb->mss);
        else
            add = tcb->cwind != 0 ? static_cast<uint32>(tcb->mss) * tcb->mss / tcb->cwind : tcb->mss;
        uint32 n = static_cast<uint32>(tcb->cwind) + add;
        n = std::min<uint32>(n, 65535);
        n = std::min<uint32>(n, tcb->snd.wnd);
        tcb->cwind = static_cast<uint16>(n);
    }

    if (tcb->flags.rtt_run && seq_ge(seg->ack, tcb->rttseq)) {
        tcb->flags.rtt_run = 0;
        if (!tcb->flags.retran) {
            // Karn: only a segment sent once gives a measurement.
            // Difference taken modulo 2^32 so a wrap of the ms clock between
            // send and ack still gives the true round trip.
            int64_t rtt = static_cast<int32>(static_cast<uint32>(msclock()) -
                                             static_cast<uint32>(tcb->rtt_time));
            if (rtt < 0)
                rtt = 0;
            const int64_t srtt = tcb->srtt;
            const int64_t abserr = rtt > srtt ? rtt - srtt : srtt - rtt;
            tcb->srtt = static_cast<int32>(((srtt << 3) - srtt + rtt + 4) >> 3);
            tcb->mdev = static_cast<int32>(((static_cast<int64_t>(tcb->mdev) << 2) - tcb->mdev + abserr + 2) >> 2);
            rtt_add(tcb->conn.remote.address, static_cast<int32>(rtt));
            tcb->backoff = 0;
        }
    }

    tcb->sndcnt -= static_cast<int32>(acked);
    if (tcb->sndcnt < 0)
        tcb->sndcnt = 0;
    tcb->snd.una = seg->ack;
    if (!tcb->flags.synack) {
        tcb->flags.synack = 1;
        acked--; // the SYN took a sequence number but no queue byte
    }
    uint32 before = len_p32(tcb->sndq);
    pull_bytes(&tcb->sndq, acked);
    uint32 after = len_p32(tcb->sndq);

    stop_timer(&tcb->timer);
    if (tcb->snd.una == tcb->snd.nxt)
        tcb->lastactive = msclock();
    else
        start_timer(&tcb->timer);
    if (seq_lt(tcb->snd.ptr, tcb->snd.una))
        tcb->snd.ptr = tcb->snd.una;
    tcb->flags.retran = 0;

    if (before != after && (tcb->state == TCP_ESTABLISHED || tcb->state == TCP_CLOSE_WAIT) &&
        tcb->t_upcall != nullptr) {
        const uint64_t serial = tcb->serial;
        tcb->t_upcall(tcb, tcb->window - tcb->sndcnt);
        return tcp_alive(tcb, serial);
    }
    return true;
}

// --- ICMP ---

void tcp_icmp(int32 icsource, int32 source, int32 dest, unsigned char type, unsigned char code,
              struct mbuf **bpp) {
    (void)icsource;
    char hdr[8];
    if (bpp == nullptr || pullup(bpp, hdr, sizeof hdr) != sizeof hdr)
        return; // too little of our segment came back
    struct connection conn;
    conn.local.address = source;
    conn.local.port = get16(hdr);
    conn.remote.address = dest;
    conn.remote.port = get16(hdr + 2);
    const uint32 seq = static_cast<uint32>(get32(hdr + 4));
    struct tcb *tcb = lookup_tcb(&conn);
    if (tcb == nullptr || !seq_within(seq, tcb->snd.una, tcb->snd.nxt))
        return; // not about anything in flight: possibly forged
    switch (type) {
    case ICMP_DEST_UNREACH:
    case ICMP_TIME_EXCEED:
        tcb->type = static_cast<char>(type);
        tcb->code = static_cast<char>(code);
        break;
    case ICMP_QUENCH:
        tcb->ssthresh = std::max<uint16>(tcb->cwind / 2, tcb->mss);
        tcb->cwind = tcb->mss;
        break;
    default:
        break;
    }
}
