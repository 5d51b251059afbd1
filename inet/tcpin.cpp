// TCP input: one arriving segment through the connection state machine.
//
// (ip_recv() ->) tcp_input() -> checksum, header
//   -> tcp_lookup(): the connection, else a listener for the destination
//      address, then for any address; clone it, or answer from a SYN cookie
//   -> tcp_process(): Closed, Listen and SYN sent by state; then trim(),
//      challenge ACKs, resequencing
//   -> tcp_receive(): each in-order segment (RST, SYN, ACK = update(),
//      data, FIN), repeated for queued segments that fall into order
//   -> tcp_deliver(): the upcalls held back meanwhile, then tcp_output().
// tcp_icmp() is the ICMP error path. Layout: state-major, since there is
// one input kind: checks common to all states run once, then one switch.
//
// Runs in the network process and never waits. The upcalls may yield and
// the socket layer may delete the block in them, so while a segment is
// processed k_setstate() and the data path only note them (Tcp_pending);
// tcp_deliver() is the one place they run, and the one place after which
// the block may be gone.
#include <algorithm>
#include <cstring>

#include "iface/iface.h"
#include "inet/icmp.h"
#include "inet/iproute.h"
#include "inet/tcpint.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"
#include "kernel/rtt.h"

// What is left once tcp_process() has dealt with a segment.
enum tcp_after {
    TCP_AFTER_NONE,   // dropped or finished: only the upcalls
    TCP_AFTER_OUTPUT, // the upcalls, then tcp_output() (ACK, SYN+ACK, data)
};

static struct tcb *tcp_lookup(struct iface *iface, struct ip *ip, struct tcp *seg, bool *cookie,
                              uint16 *cookie_mss);
static struct tcb *find_listener(int32 addr, uint16 port, bool move);
static struct tcb *clone_listener(struct tcb *lp, const struct connection *conn);
static void cookie_open(struct tcb *tcb, char tos, const struct tcp *seg, uint16 mss);
static void cookie_synack(struct iface *iface, struct ip *ip, const struct tcp *seg,
                          const struct tcb *lp);
static enum tcp_after tcp_process(struct tcb *tcb, struct ip *ip, struct tcp *seg,
                                  struct mbuf *bp, uint16 length);
static bool tcp_receive(struct tcb *tcb, struct ip *ip, struct tcp *seg, struct mbuf *bp,
                        uint16 length);
static void tcp_deliver(struct tcb *tcb, uint64_t serial, enum tcp_after after);
static void proc_syn(struct tcb *tcb, char tos, struct tcp *seg);
static int trim(struct tcb *tcb, struct tcp *seg, struct mbuf **bpp, uint16 *length);
static void update(struct tcb *tcb, struct tcp *seg, uint16 length);
static void add_reseq(struct tcb *tcb, char tos, struct tcp *seg, struct mbuf *bp, uint16 length);
static bool get_reseq(struct tcb *tcb, char *tos, struct tcp *seg, struct mbuf **bp,
                      uint16 *length);
static void time_wait(struct tcb *tcb);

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
    uint16 length;

    Tcp_mib[tcpInSegs].value.integer++;
    if (rxbroadcast) {
        Tcp_drops[TCPD_BCAST]++;
        free_p(bp); // TCP is point to point
        return;
    }
    {
        const int total = ip->length - IPLEN - ip->optlen;
        if (total < TCPLEN || total > len_p(bp)) {
            Tcp_drops[TCPD_HDR]++;
            free_p(bp);
            return;
        }
        length = static_cast<uint16>(total);
        struct pseudo_header ph = {};
        ph.source = ip->source;
        ph.dest = ip->dest;
        ph.protocol = TCP_PTCL;
        ph.length = length;
        if (cksum(&ph, bp, length) != 0) {
            Tcp_mib[tcpInErrs].value.integer++;
            free_p(bp);
            return;
        }
        const int hdrlen = ntohtcp(&seg, &bp);
        if (hdrlen < 0 || hdrlen > length) {
            Tcp_drops[TCPD_HDR]++;
            free_p(bp);
            return;
        }
        length = static_cast<uint16>(length - hdrlen);
        if (len_p(bp) > length)
            trim_mbuf(&bp, length);
    }

    bool cookie = false;
    uint16 cookie_mss = 0;
    struct tcb *tcb = tcp_lookup(iface, ip, &seg, &cookie, &cookie_mss);
    if (tcb == nullptr) {
        free_p(bp); // answered (reset, cookie) or dropped there
        return;
    }
    const uint64_t serial = tcb->serial;
    tcb->flags.congest = ip->flags.congest;
    Tcp_pending = {};
    Tcp_pending.tcb = tcb;
    if (cookie)
        cookie_open(tcb, static_cast<char>(ip->tos), &seg, cookie_mss);
    const enum tcp_after after = tcp_process(tcb, ip, &seg, bp, length);

    // ---- Below this line the block may be gone: only tcp_deliver() ----
    // ---- touches it, checking after every upcall.                    ----
    tcp_deliver(tcb, serial, after);
}

// --- lookup and listeners ---

// The block seg belongs to: a connection, or a listener's clone (or the
// listener itself) for a SYN or for the ACK of a cookie handshake, which
// sets *cookie and *cookie_mss. Null when the segment has been dealt with
// here: answered with a reset or a cookie, or dropped without an answer.
static struct tcb *tcp_lookup(struct iface *iface, struct ip *ip, struct tcp *seg, bool *cookie,
                              uint16 *cookie_mss) {
    struct connection conn;
    conn.local.address = ip->dest;
    conn.local.port = seg->dest;
    conn.remote.address = ip->source;
    conn.remote.port = seg->source;
    if (struct tcb *tcb = lookup_tcb(&conn); tcb != nullptr)
        return tcb;

    const bool syn = seg->flags.syn && !seg->flags.ack && !seg->flags.rst;
    const bool ack = seg->flags.ack && !seg->flags.syn && !seg->flags.rst;
    struct tcb *lp = syn || ack ? find_listener(ip->dest, seg->dest, syn) : nullptr;
    if (lp != nullptr && ack) {
        // Only a cloning listener in Listen hands out cookies, so only its
        // ACKs can complete one.
        if (!lp->flags.clone || lp->state != TCP_LISTEN ||
            !tcp_cookie_check(&conn, seg->seq - 1, seg->ack, cookie_mss)) {
            Tcp_drops[lp->flags.clone ? TCPD_BADCOOKIE : TCPD_NOCONN]++;
            reset(ip, seg);
            return nullptr;
        }
        *cookie = true;
    }
    if (lp == nullptr) {
        Tcp_drops[TCPD_NOCONN]++;
        reset(ip, seg);
        return nullptr;
    }
    struct tcb *tcb = lp;
    if (lp->flags.clone) {
        // Deliberate: a listening port holds at most TCP_MAXHALF
        // connections that have not completed the handshake; beyond that
        // a SYN is answered with a cookie and no block (RFC 4987), so a
        // SYN flood costs no memory and no half-open connection is ever
        // evicted (whose ACK may still be queued behind the flood). With
        // Tcp_maxtcb blocks in use a SYN (or a cookie's ACK) gets no
        // answer at all: the peer tries again, and no live connection is
        // reset to make room.
        if (Tcb_count >= Tcp_maxtcb) {
            Tcp_drops[TCPD_TCBFULL]++;
            return nullptr;
        }
        if (!*cookie && tcp_halfopen(lp->conn.local.port) >= TCP_MAXHALF) {
            if (lp->state == TCP_LISTEN) {
                Tcp_drops[TCPD_HALFOPEN]++;
                cookie_synack(iface, ip, seg, lp);
            } else {
                Tcp_drops[TCPD_STATE]++;
            }
            return nullptr;
        }
        if ((tcb = clone_listener(lp, &conn)) == nullptr) {
            Tcp_drops[TCPD_TCBFULL]++;
            return nullptr;
        }
    } else {
        tcb_rekey(tcb, &conn); // the listener itself becomes the connection
    }
    tcb->parms = iface != nullptr && iface->tcp != nullptr ? iface->tcp : &def_iftcp;
    set_irtt(tcb);
    return tcb;
}

// The listener for port: one bound to addr (one of ours) first, then one
// bound to any address. With move it goes to the front of Tcbs, as every
// block a SYN finds does; an ACK probing for a cookie leaves the order.
static struct tcb *find_listener(int32 addr, uint16 port, bool move) {
    struct connection lconn = {};
    lconn.local.port = port;
    if (addr != 0) {
        // Deliberate: a listener bound to one of the station's addresses
        // takes the connections made to that address; listeners were
        // looked up by address 0 only, and such a listener never received
        // a connection.
        lconn.local.address = addr;
        if (struct tcb *tcb = move ? lookup_tcb(&lconn) : tcb_find(&lconn); tcb != nullptr)
            return tcb;
        lconn.local.address = 0;
    }
    return move ? lookup_tcb(&lconn) : tcb_find(&lconn);
}

// A copy of listener lp for the connection conn, at the head of Tcbs; null
// when there is no room.
static struct tcb *clone_listener(struct tcb *lp, const struct connection *conn) {
    struct tcb *tcb = create_tcb(const_cast<struct connection *>(conn));
    if (tcb == nullptr)
        return nullptr;
    // Everything but the list links, identity, timer and queues: those are
    // the copy's own, so freeing one block never touches the other's data.
    struct tcb *next = tcb->next, *prev = tcb->prev, *hnext = tcb->hnext;
    const uint64_t serial = tcb->serial;
    const int32 created = tcb->created;
    *tcb = *lp;
    tcb->next = next;
    tcb->prev = prev;
    tcb->hnext = hnext;
    tcb->conn = *conn;
    tcb->serial = serial;
    tcb->created = created;
    tcb->halfopen = 0;
    memset(&tcb->timer, 0, sizeof tcb->timer);
    tcb->timer.func = tcp_timeout;
    tcb->timer.arg = tcb;
    tcb->rcvq = tcb->sndq = nullptr;
    tcb->rcvcnt = tcb->sndcnt = 0;
    tcb->reseq = nullptr;
    tcb->nreseq = 0;
    return tcb;
}

// --- SYN cookies ---

// Answers a SYN for listener lp with a SYN+ACK whose sequence number is
// the cookie; no block is kept. What the answer says is what tcp_output()
// would say for a clone: our MSS and window from the interface's
// parameters.
static void cookie_synack(struct iface *iface, struct ip *ip, const struct tcp *seg,
                          const struct tcb *lp) {
    const struct iftcp *parms =
        iface != nullptr && iface->tcp != nullptr ? iface->tcp : &def_iftcp;
    struct connection conn;
    conn.local.address = ip->dest;
    conn.local.port = seg->dest;
    conn.remote.address = ip->source;
    conn.remote.port = seg->source;
    char tos = lp->tos;
    if ((static_cast<char>(ip->tos) & 0xe0) > (tos & 0xe0))
        tos = static_cast<char>(ip->tos);
    struct tcp out = {};
    out.source = seg->dest;
    out.dest = seg->source;
    out.seq = tcp_cookie(&conn, seg->seq, seg->mss);
    out.ack = seg->seq + 1;
    out.flags.syn = 1;
    out.flags.ack = 1;
    out.flags.congest = ip->flags.congest;
    out.wnd = parms->window;
    out.mss = parms->mss;
    struct pseudo_header ph = {};
    ph.source = ip->dest;
    ph.dest = ip->source;
    ph.protocol = TCP_PTCL;
    ph.length = TCPLEN + MSS_LENGTH;
    struct mbuf *bp = htontcp(&out, nullptr, &ph);
    if (bp == nullptr)
        return;
    Tcp_mib[tcpOutSegs].value.integer++;
    ip_send(ip->dest, ip->source, TCP_PTCL, tos, 0, bp, 0, 0, 0);
}

// Makes a fresh clone look as if it had taken the peer's SYN and sent the
// cookie as its SYN+ACK, so that the ACK in seg completes the handshake
// through the SYN received path like any other.
static void cookie_open(struct tcb *tcb, char tos, const struct tcp *seg, uint16 mss) {
    struct tcp syn = {};
    syn.seq = seg->seq - 1;
    syn.wnd = seg->wnd;
    syn.mss = mss;
    syn.flags.syn = 1;
    proc_syn(tcb, tos, &syn);
    tcb->flags.force = 0; // the SYN+ACK went out with the cookie
    tcb->iss = seg->ack - 1;
    tcb->snd.una = tcb->iss;
    tcb->snd.nxt = tcb->snd.ptr = tcb->iss + 1;
    tcb->snd.wl2 = tcb->rttseq = tcb->iss;
    tcb->sndcnt = 1; // our SYN, acknowledged by seg
    k_setstate(tcb, TCP_SYN_RECEIVED);
}

// --- by state ---

// Everything a segment does to its block; bp is consumed. Upcalls only
// noted (Tcp_pending), so the block stays throughout.
static enum tcp_after tcp_process(struct tcb *tcb, struct ip *ip, struct tcp *seg,
                                  struct mbuf *bp, uint16 length) {
    const char tos = static_cast<char>(ip->tos);
    const uint32 seq0 = seg->seq;

    switch (tcb->state) {
    case TCP_CLOSED:
        Tcp_drops[TCPD_STATE]++;
        reset(ip, seg);
        goto drop;
    case TCP_LISTEN:
        if (seg->flags.rst) {
            Tcp_drops[TCPD_STATE]++;
            goto drop;
        }
        if (seg->flags.ack) {
            Tcp_drops[TCPD_BADACK]++;
            reset(ip, seg);
            goto drop;
        }
        if (!seg->flags.syn) {
            Tcp_drops[TCPD_STATE]++;
            goto drop;
        }
        proc_syn(tcb, tos, seg);
        send_syn(tcb);
        k_setstate(tcb, TCP_SYN_RECEIVED);
        if (length == 0 && !seg->flags.fin) {
            free_p(bp);
            return TCP_AFTER_OUTPUT; // our SYN+ACK
        }
        break;
    case TCP_SYN_SENT:
        if (seg->flags.ack && !seq_within(seg->ack, tcb->iss + 1, tcb->snd.nxt)) {
            Tcp_drops[TCPD_BADACK]++;
            reset(ip, seg);
            goto drop;
        }
        if (seg->flags.rst) {
            if (seg->flags.ack)
                close_self(tcb, TCP_RESET); // refused
            goto drop;
        }
        if (!seg->flags.syn) {
            Tcp_drops[TCPD_STATE]++;
            goto drop;
        }
        proc_syn(tcb, tos, seg);
        if (seg->flags.ack) {
            update(tcb, seg, length);
            k_setstate(tcb, TCP_ESTABLISHED);
        } else {
            k_setstate(tcb, TCP_SYN_RECEIVED);
        }
        if (length == 0 && !seg->flags.fin) {
            free_p(bp);
            return TCP_AFTER_OUTPUT;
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

    if (trim(tcb, seg, &bp, &length) == -1) {
        // bp was freed by trim.
        if (seg->flags.rst)
            return TCP_AFTER_NONE;
        if (tcb->state == TCP_SYN_RECEIVED)
            tcb->snd.ptr = tcb->snd.una; // our SYN+ACK again
        tcb->flags.force = 1;
        return TCP_AFTER_OUTPUT;
    }
    // Deliberate: a reset must carry exactly the next expected sequence
    // number, and a SYN on a synchronised connection is never taken at its
    // word; both get a challenge ACK instead (RFC 5961), so a blind attacker
    // who only hits the window cannot tear the connection down. A genuine
    // peer that lost its state answers the ACK with an exact reset.
    if ((seg->flags.rst && seq0 != tcb->rcv.nxt) || seg->flags.syn) {
        Tcp_drops[TCPD_CHALLENGE]++;
        free_p(bp);
        tcb->flags.force = 1;
        return TCP_AFTER_OUTPUT;
    }
    if (seg->seq != tcb->rcv.nxt && (length != 0 || seg->flags.fin)) {
        add_reseq(tcb, tos, seg, bp, length);
        tcb->flags.force = 1;
        return TCP_AFTER_OUTPUT;
    }

    for (;;) {
        if (!tcp_receive(tcb, ip, seg, bp, length))
            return TCP_AFTER_NONE;
        // The next queued segment that has fallen into order, if any.
        char qtos;
        bool more = false;
        while (get_reseq(tcb, &qtos, seg, &bp, &length)) {
            if (trim(tcb, seg, &bp, &length) == 0) {
                more = true;
                break;
            }
        }
        if (!more)
            return TCP_AFTER_OUTPUT; // the ACK, if force is set, and whatever the window allows
    }

drop:
    free_p(bp);
    return TCP_AFTER_NONE;
}

// One in-order segment of a synchronised connection: RST, SYN, the ACK,
// the data and the FIN. bp is consumed. False when processing ends here
// without output (a reset, a refused ACK, the last ACK of a close).
static bool tcp_receive(struct tcb *tcb, struct ip *ip, struct tcp *seg, struct mbuf *bp,
                        uint16 length) {
    if (seg->flags.rst) {
        if (tcb->state == TCP_SYN_RECEIVED && !tcb->flags.clone && !tcb->flags.active)
            k_setstate(tcb, TCP_LISTEN);
        else
            close_self(tcb, TCP_RESET);
        free_p(bp);
        return false;
    }
    if (!seg->flags.ack) {
        Tcp_drops[TCPD_STATE]++;
        free_p(bp);
        return false;
    }
    switch (tcb->state) {
    case TCP_SYN_RECEIVED:
        if (!seq_within(seg->ack, tcb->snd.una + 1, tcb->snd.nxt)) {
            Tcp_drops[TCPD_BADACK]++;
            reset(ip, seg);
            free_p(bp);
            return false;
        }
        update(tcb, seg, length);
        k_setstate(tcb, TCP_ESTABLISHED);
        break;
    case TCP_ESTABLISHED:
    case TCP_CLOSE_WAIT:
    case TCP_FINWAIT2:
        update(tcb, seg, length);
        break;
    case TCP_FINWAIT1:
        update(tcb, seg, length);
        if (tcb->sndcnt == 0)
            k_setstate(tcb, TCP_FINWAIT2); // our FIN is acknowledged
        break;
    case TCP_LAST_ACK:
        update(tcb, seg, length);
        if (tcb->sndcnt == 0) {
            close_self(tcb, TCP_NORMAL);
            free_p(bp);
            return false;
        }
        break;
    case TCP_CLOSING:
        update(tcb, seg, length);
        if (tcb->sndcnt == 0)
            time_wait(tcb);
        break;
    case TCP_TIME_WAIT:
        start_timer(&tcb->timer);
        break;
    case TCP_CLOSED:
    case TCP_LISTEN:
    case TCP_SYN_SENT:
        Tcp_drops[TCPD_STATE]++;
        free_p(bp);
        return false; // never here: these states were dealt with before
    }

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
            Tcp_pending.recv = true;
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

    if (seg->flags.fin) {
        tcb->flags.force = 1;
        switch (tcb->state) {
        case TCP_SYN_RECEIVED:
        case TCP_ESTABLISHED:
            tcb->rcv.nxt++;
            k_setstate(tcb, TCP_CLOSE_WAIT);
            break;
        case TCP_FINWAIT1:
            tcb->rcv.nxt++;
            if (tcb->sndcnt != 0)
                k_setstate(tcb, TCP_CLOSING);
            else
                time_wait(tcb);
            break;
        case TCP_FINWAIT2:
            tcb->rcv.nxt++;
            time_wait(tcb);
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
        Tcp_pending.recv = true; // the reader learns of the end
    }
    return true;
}

static void time_wait(struct tcb *tcb) {
    set_timer(&tcb->timer, MSL2 * 1000);
    start_timer(&tcb->timer);
    k_setstate(tcb, TCP_TIME_WAIT);
}

// --- the upcalls ---

// Runs what tcp_process() held back, in order: the state changes (with
// their t_upcall), send space, received data; then output. Any upcall may
// delete the block, so each is followed by the liveness check.
static void tcp_deliver(struct tcb *tcb, uint64_t serial, enum tcp_after after) {
    const struct tcp_pending p = Tcp_pending;
    // From here user calls made in the upcalls run their own upcalls.
    Tcp_pending = {};
    for (int i = 0; i < p.nstates; i++)
        if (!tcp_state_upcalls(tcb, p.states[i].oldstate, p.states[i].newstate))
            return;
    if (p.space && tcb->t_upcall != nullptr) {
        tcb->t_upcall(tcb, tcb->window - tcb->sndcnt);
        if (!tcp_alive(tcb, serial))
            return;
    }
    if (p.recv && tcb->r_upcall != nullptr) {
        tcb->r_upcall(tcb, tcb->rcvcnt);
        if (!tcp_alive(tcb, serial))
            return;
    }
    if (after == TCP_AFTER_OUTPUT)
        tcp_output(tcb);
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

// --- acknowledgements ---

// Processes seg's ACK (and window); the transmit upcall it may call for is
// noted in Tcp_pending.
static void update(struct tcb *tcb, struct tcp *seg, uint16 length) {
    if (seq_gt(seg->ack, tcb->snd.nxt)) {
        tcb->flags.force = 1; // acknowledges what we never sent: tell it where we are
        return;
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
            return;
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
            return;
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
        return;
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
            rtt_smooth(&tcb->srtt, &tcb->mdev, static_cast<int32>(rtt));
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

    if (before != after && (tcb->state == TCP_ESTABLISHED || tcb->state == TCP_CLOSE_WAIT))
        Tcp_pending.space = true;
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
