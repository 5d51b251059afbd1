// TCP user calls: what the socket layer (and start_tcp's hooks) use to
// open, feed, drain, close, reset and delete connections.
//
// open_tcp() -> send_tcp()/recv_tcp()* -> close_tcp() -> (Closed, through
// the s_upcall) del_tcp(). Each runs in the caller's process, never waits,
// and reports failure as -1 (or null) with the cause in Net_error. The
// calls that change state run the block's upcalls, which may yield.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "iface/iface.h"
#include "inet/iproute.h"
#include "inet/tcpint.h"
#include "kernel/alloc.h"
#include "kernel/cballoc.h"
#include "kernel/mbuf.h"

// Turns the socket layer's requests into work on connection blocks. open_tcp() creates a block and
// either listens or sends a SYN, send_tcp() and recv_tcp() move data through sndq and rcvq,
// close_tcp() ends our side, and del_tcp() frees what is left. A state change can run an upcall
// that deletes the block, so calls that go on using it take its serial first and test tcp_alive()
// afterwards. kick() and reset_all() do the same over a snapshot of the list.
struct tcb *open_tcp(struct socket *lsocket, struct socket *fsocket, int mode, uint16 window,
                     void (*r_upcall)(struct tcb *, int32), void (*t_upcall)(struct tcb *, int32),
                     void (*s_upcall)(struct tcb *, int, int), int tos, int user) {
    if (lsocket == nullptr || mode < TCP_PASSIVE || mode > TCP_SERVER) {
        Net_error = INVALID;
        return nullptr;
    }
    struct connection conn = {};
    conn.local = *lsocket;
    if (fsocket != nullptr)
        conn.remote = *fsocket;
    // create_tcb() would hand back a block that exists, so a duplicate has to be refused before it
    // is called.
    if (lookup_tcb(&conn) != nullptr) {
        Net_error = CON_EXISTS;
        return nullptr;
    }
    struct iface *ifp = nullptr;
    if (mode == TCP_ACTIVE) {
        if ((ifp = ismyaddr(conn.remote.address)) == nullptr) {
            struct route *rp = rt_lookup(conn.remote.address);
            if (rp == nullptr) {
                Net_error = NOROUTE;
                return nullptr;
            }
            ifp = rp->iface;
        }
    }
    struct tcb *tcb = create_tcb(&conn);
    if (tcb == nullptr)
        return nullptr; // Net_error is NO_MEM
    tcb->user = user;
    if (window == 0) {
        if (mode == TCP_ACTIVE && ifp != nullptr && ifp->tcp != nullptr)
            window = ifp->tcp->window;
        else
            window = Tcp_window;
    }
    tcb->window = tcb->rcv.wnd = window;
    tcb->snd.wnd = 1; // lets the SYN out before the peer's window is known
    tcb->r_upcall = r_upcall;
    tcb->t_upcall = t_upcall;
    tcb->s_upcall = s_upcall;
    tcb->tos = static_cast<char>(tos);
    const uint64_t serial = tcb->serial;
    switch (mode) {
    case TCP_SERVER:
        tcb->flags.clone = 1;
        [[fallthrough]];
    case TCP_PASSIVE:
        tcb->parms = &def_iftcp;
        k_setstate(tcb, TCP_LISTEN);
        break;
    case TCP_ACTIVE:
        // The order counts: set_irtt() reads parms for its default, and send_syn() must set the
        // sequence numbers before k_setstate() tells the owner.
        tcb->parms = ifp != nullptr && ifp->tcp != nullptr ? ifp->tcp : &def_iftcp;
        tcb->mss = tcb->cwind = tcb->parms->mss;
        set_irtt(tcb);
        tcb->flags.active = 1;
        send_syn(tcb);
        k_setstate(tcb, TCP_SYN_SENT);
        if (tcp_alive(tcb, serial))
            tcp_output(tcb);
        break;
    default:
        break;
    }
    if (!tcp_alive(tcb, serial)) {
        Net_error = NO_CONN;
        return nullptr;
    }
    return tcb;
}

// Takes bp over: it is queued on success and freed on failure, so the caller must not touch it
// again. The window does not limit what is queued; the return value is the whole length.
int32 send_tcp(struct tcb *tcb, struct mbuf *bp) {
    if (tcb == nullptr || bp == nullptr || !tcpval(tcb)) {
        free_p(bp);
        Net_error = INVALID;
        return -1;
    }
    const int32 cnt = len_p32(bp);
    switch (tcb->state) {
    case TCP_CLOSED:
        free_p(bp);
        Net_error = NO_CONN;
        return -1;
    case TCP_LISTEN:
        // A listener without a named peer holds the data; one opened with a peer's address or port
        // turns into an active open on its first send.
        if (tcb->conn.remote.address == 0 && tcb->conn.remote.port == 0) {
            append(&tcb->sndq, bp); // goes once a peer connects
            tcb->sndcnt += cnt;
            return cnt;
        }
        {
            const uint64_t serial = tcb->serial;
            tcb->flags.active = 1;
            send_syn(tcb);
            k_setstate(tcb, TCP_SYN_SENT);
            if (!tcp_alive(tcb, serial)) {
                free_p(bp);
                Net_error = NO_CONN;
                return -1;
            }
        }
        [[fallthrough]];
    case TCP_SYN_SENT:
    case TCP_SYN_RECEIVED:
    case TCP_ESTABLISHED:
    case TCP_CLOSE_WAIT:
        append(&tcb->sndq, bp);
        tcb->sndcnt += cnt;
        tcp_output(tcb);
        return cnt;
    case TCP_FINWAIT1:
    case TCP_FINWAIT2:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
    case TCP_TIME_WAIT:
        break;
    }
    free_p(bp);
    Net_error = CON_CLOS;
    return -1;
}

// Waiting data is handed out first, whatever the state. With none left, 0 means end of data and -1
// with WOULDBLK means nothing yet. The returned mbuf belongs to the caller.
int32 recv_tcp(struct tcb *tcb, struct mbuf **bpp, int32 cnt) {
    if (tcb == nullptr || bpp == nullptr || !tcpval(tcb)) {
        Net_error = INVALID;
        return -1;
    }
    *bpp = nullptr;
    if (tcb->rcvcnt == 0) {
        switch (tcb->state) {
        case TCP_CLOSED:
        case TCP_CLOSE_WAIT:
        case TCP_LAST_ACK:
        case TCP_CLOSING:
        case TCP_TIME_WAIT:
            return 0; // the peer has closed: end of data
        case TCP_LISTEN:
        case TCP_SYN_SENT:
        case TCP_SYN_RECEIVED:
        case TCP_ESTABLISHED:
        case TCP_FINWAIT1:
        case TCP_FINWAIT2:
            break;
        }
        Net_error = WOULDBLK;
        return -1;
    }
    // A cnt of zero or less, or one that covers everything, takes the queue without copying. With
    // 1000 bytes waiting, cnt 300 copies 300 and leaves 700.
    if (cnt <= 0 || cnt >= tcb->rcvcnt) {
        cnt = tcb->rcvcnt;
        *bpp = tcb->rcvq;
        tcb->rcvq = nullptr;
    } else {
        // cnt < rcvcnt, and rcvcnt never exceeds one 16-bit window.
        const uint16 n = static_cast<uint16>(cnt > 65535 ? 65535 : cnt);
        struct mbuf *bp = ambufw(n);
        bp->cnt = pullup(&tcb->rcvq, bp->data, n);
        cnt = bp->cnt;
        *bpp = bp;
    }
    tcb->rcvcnt -= cnt;
    const uint16 oldwnd = tcb->rcv.wnd;
    // The bytes read are offered to the peer again: a window of 1748 grows to 2048 after 300. The
    // sum is formed in 64 bits and capped, since the field holds 16.
    tcb->rcv.wnd = static_cast<uint16>(std::min<int64_t>(65535, static_cast<int64_t>(tcb->rcv.wnd) + cnt));
    if (oldwnd == 0) {
        tcb->flags.force = 1; // tell the peer the window is open again
        tcp_output(tcb);
    }
    return cnt;
}

int close_tcp(struct tcb *tcb) {
    if (tcb == nullptr || !tcpval(tcb)) {
        Net_error = INVALID;
        return -1;
    }
    switch (tcb->state) {
    case TCP_CLOSED:
        return 0;
    case TCP_LISTEN:
    case TCP_SYN_SENT:
        close_self(tcb, TCP_NORMAL);
        return 0;
    case TCP_SYN_RECEIVED:
    case TCP_ESTABLISHED:
    case TCP_CLOSE_WAIT: {
        const uint64_t serial = tcb->serial;
        // The FIN takes one sequence number, which must be counted before k_setstate() and
        // tcp_output() work on the block.
        tcb->sndcnt++; // the FIN
        tcb->snd.nxt++;
        k_setstate(tcb, tcb->state == TCP_CLOSE_WAIT ? TCP_LAST_ACK : TCP_FINWAIT1);
        if (tcp_alive(tcb, serial))
            tcp_output(tcb);
        return 0;
    }
    case TCP_FINWAIT1:
    case TCP_FINWAIT2:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
    case TCP_TIME_WAIT:
        break;
    }
    Net_error = CON_CLOS;
    return -1;
}

// Frees the block in whatever state it is, without a segment or an upcall. tcb_unlink() goes first
// because it still reads conn, and from then on validity checks on this pointer fail.
int del_tcp(struct tcb *conn) {
    if (!tcpval(conn)) {
        Net_error = INVALID;
        return -1;
    }
    tcb_unlink(conn);
    stop_timer(&conn->timer);
    for (struct reseq *rp = conn->reseq, *next; rp != nullptr; rp = next) {
        next = rp->next;
        free_p(rp->bp);
        k_free(rp);
    }
    free_p(conn->rcvq);
    free_p(conn->sndq);
    cb_free(conn);
    return 0;
}

// Runs the expiry action at once, so it can cost a backoff step, resets the connection if the
// retries are used up, and closes one in Time wait. The block may be gone when 0 is returned.
int kick_tcp(struct tcb *tcb) {
    if (!tcpval(tcb)) {
        Net_error = INVALID;
        return -1;
    }
    tcb->flags.force = 1;
    tcp_timeout(tcb);
    return 0;
}

// The blocks to act on, by identity, so that upcalls deleting blocks
// meanwhile cannot break the walk.
static std::vector<std::pair<struct tcb *, uint64_t>> tcb_snapshot(bool all, int32 addr) {
    std::vector<std::pair<struct tcb *, uint64_t>> v;
    for (struct tcb *t = Tcbs; t != nullptr; t = t->next)
        if (all || t->conn.remote.address == addr)
            v.emplace_back(t, t->serial);
    return v;
}

// Counts the kicked blocks of this remote address, whatever their ports; the serial check skips
// those deleted by an earlier kick's upcall.
int kick(int32 addr) {
    int n = 0;
    for (auto [t, serial] : tcb_snapshot(false, addr))
        if (tcp_alive(t, serial) && kick_tcp(t) == 0)
            n++;
    return n;
}

void reset_tcp(struct tcb *tcb) {
    if (tcb == nullptr || !tcpval(tcb))
        return;
    if (tcb->state != TCP_LISTEN) {
        // As if answering the peer's segment that acknowledged the far end
        // of its window: the reset's sequence number is likely inside it.
        struct tcp fakeseg = {};
        struct ip fakeip = {};
        fakeseg.source = tcb->conn.remote.port;
        fakeseg.dest = tcb->conn.local.port;
        fakeseg.flags.ack = 1;
        // reset() copies this ack into the reset's sequence number: snd.nxt 1000 and snd.wnd 500
        // give 1499.
        fakeseg.ack = tcb->snd.nxt + tcb->snd.wnd - 1;
        fakeip.source = tcb->conn.remote.address;
        fakeip.dest = tcb->conn.local.address;
        fakeip.tos = static_cast<unsigned char>(tcb->tos);
        reset(&fakeip, &fakeseg);
    }
    close_self(tcb, TCP_RESET);
}

// Listeners are closed too, without a segment. The final pwait() gives other processes a turn.
void reset_all(void) {
    for (auto [t, serial] : tcb_snapshot(true, 0))
        if (tcp_alive(t, serial))
            reset_tcp(t);
    pwait(nullptr);
}
