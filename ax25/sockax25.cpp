// The AX25 I and AX25 UI socket kinds: the socket layer's side of AX.25.
//
// k_connect() -> ax_conn() -> open_ax25() (or adopting a link nobody owns),
// waiting for s_ascall() to report Connected. send_mbuf() -> ax_send() ->
// send_ax25() with PID 0xF0, then flow control while the link's queue holds
// more than a receive window. recv_mbuf() -> ax_recvq() takes the whole
// receive queue. An incoming link reaches the listener Axi_sock through
// s_arcall() -> ax_offer() -> sock_clone()/sock_ready() -> k_accept().
// close_s() releases the block (user -1) and disconnects; the block is
// deleted by s_ascall() once it is Disconnected.
//
// Socket calls run in the caller and may wait (pwait on the usock record);
// the upcalls run in the network or timer process. Nothing is touched by the
// tick.
#include "ax25/sockax25.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ax25/ax25.h"
#include "ax25/ax25cmd.h"
#include "ax25/lapb.h"
#include "iface/iface.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockint.h"

namespace {

// A 16-byte AX.25 socket address, safely copied out of a stored one.
struct sockaddr_ax ax_addr(const char *name) {
    struct sockaddr_ax sax = {};
    if (name != nullptr)
        memcpy(&sax, name, sizeof sax);
    sax.iface[sizeof sax.iface - 1] = '\0';
    return sax;
}

// The interface an address names, or null (also for "any").
struct iface *ax_ifof(const struct sockaddr_ax &sax) {
    return sax.iface[0] != '\0' ? if_lookup(sax.iface) : nullptr;
}

void ax_fill(struct sockaddr_ax *sax, const char *call, const struct iface *ifp) {
    memset(sax, 0, sizeof *sax);
    sax->sax_family = AF_AX25_K;
    memcpy(sax->ax25_addr, call, ADDR_LEN);
    if (ifp != nullptr && ifp->name != nullptr)
        snprintf(sax->iface, sizeof sax->iface, "%s", ifp->name);
}

// More than a receive window of frames waits to go out.
bool ax_full(const struct ax25_cb *cb) {
    return static_cast<long>(len_q(cb->txq)) * cb->paclen > cb->window;
}

bool ax_isup(const struct ax25_cb *cb) {
    return cb->state == LAPB_CONNECTED || cb->state == LAPB_RECOVERY;
}

// --- AX25 I ---

int ax_listen(struct usock *up, int backlog) {
    struct sockaddr_ax local = ax_addr(up->name);
    const int mode = backlog ? AX_SERVER : AX_PASSIVE;
    struct iface *ifp = ax_ifof(local);
    struct ax25_cb *cb;
    if (ifp != nullptr) {
        cb = open_ax25(ifp, local.ax25_addr, nullptr, mode, 0, s_arcall, s_atcall, s_ascall,
                       up->number);
        if (cb == nullptr)
            return fail(EISCONN);
    } else {
        // Listening on every interface: a template no frame ever reaches,
        // which open_ax25() (one interface per link) does not make.
        char blank[ADDR_LEN];
        for (int i = 0; i < ALEN; i++)
            blank[i] = ' ' << 1;
        blank[ALEN] = AX_RSVD;
        cb = cr_ax25(local.ax25_addr, blank, nullptr);
        cb->r_upcall = s_arcall;
        cb->t_upcall = s_atcall;
        cb->s_upcall = nullptr;
        cb->user = up->number;
        cb->flags.clone = mode == AX_SERVER;
        lapbstate(cb, LAPB_LISTEN);
    }
    up->cb.ax25 = cb;
    return 0;
}

int ax_conn(struct usock **upp) {
    struct usock *up = *upp;
    const int s = up->number;
    const uint64_t serial = up->serial;
    struct sockaddr_ax remote = ax_addr(up->peername);
    struct iface *ifp = ax_ifof(remote);
    if (ifp == nullptr || ifp->hwaddr == nullptr)
        return fail(EINVAL);
    // The name is the 16 bytes k_bind() allocated: it shows the call used.
    auto *local = reinterpret_cast<struct sockaddr_ax *>(up->name);
    if (local->ax25_addr[0] == '\0')
        memcpy(local->ax25_addr, Bbscall[0] != '\0' ? Bbscall : ifp->hwaddr, ADDR_LEN);

    struct ax25_cb *cb = find_ax25(local->ax25_addr, remote.ax25_addr, ifp);
    if (cb != nullptr && cb->state != LAPB_DISCONNECTED && cb->user == -1) {
        // A link nobody owns (IP over VC, or one the peer started): take it.
        cb->user = s;
        cb->r_upcall = s_arcall;
        cb->t_upcall = s_atcall;
        cb->s_upcall = s_ascall;
        up->cb.ax25 = cb;
        if (ax_isup(cb))
            return 0;
    } else {
        cb = open_ax25(ifp, local->ax25_addr, remote.ax25_addr, AX_ACTIVE, 0, s_arcall, s_atcall,
                       s_ascall, s);
        if (cb == nullptr)
            return fail(ECONNREFUSED);
        up->cb.ax25 = cb;
    }
    while (!ax_isup(up->cb.ax25)) {
        if ((up = *upp = sock_wait(s, serial, up)) == nullptr)
            return -1;
        if (up->cb.ax25 == nullptr)
            return fail(ECONNREFUSED);
    }
    return 0;
}

int ax_recvq(struct usock **upp, struct mbuf **bpp, char *, int *) {
    struct usock *up = *upp;
    const int s = up->number;
    const uint64_t serial = up->serial;
    for (;;) {
        // What a link that went down left behind is still data for us.
        struct mbuf *bp = up->ibuf;
        up->ibuf = nullptr;
        if (bp == nullptr) {
            if (up->cb.ax25 == nullptr)
                return fail(ENOTCONN);
            bp = recv_ax25(up->cb.ax25, 0);
        }
        if (bp != nullptr) {
            *bpp = bp;
            return clamp_int(len_p32(bp));
        }
        if ((up = *upp = sock_wait(s, serial, up)) == nullptr)
            return -1;
    }
}

int ax_send(struct usock *up, struct mbuf *bp, const char *, int, int wait) {
    struct ax25_cb *cb = up->cb.ax25;
    if (cb == nullptr) {
        free_p(bp);
        return fail(ENOTCONN);
    }
    const long len = len_p32(bp);
    if (bp == nullptr || len == 0) {
        free_p(bp);
        return 0;
    }
    // Deliberate: a non-blocking sender is refused before its data is
    // queued, so that -1 always means "not sent" and a retry duplicates
    // nothing; afterwards the send succeeds whatever the queue holds.
    if (wait && up->noblock && ax_full(cb)) {
        free_p(bp);
        return fail(EWOULDBLOCK);
    }
    if (send_ax25(cb, bp, PID_NO_L3) == -1)
        return fail(ENOTCONN);
    if (!wait || up->noblock)
        return clamp_int(len);
    const int s = up->number;
    const uint64_t serial = up->serial;
    while ((cb = up->cb.ax25) != nullptr && ax_full(cb)) {
        if ((up = sock_wait(s, serial, up)) == nullptr)
            return -1;
    }
    if (up->cb.ax25 == nullptr)
        return fail(EBADF); // the link went while we waited
    return clamp_int(len);
}

int ax_qlen(const struct usock *up, int rtx) {
    const struct ax25_cb *cb = up->cb.ax25;
    if (rtx == 0)
        return clamp_int(static_cast<long>(len_p32(up->ibuf)) + len_p32(cb->rxq));
    return len_q(cb->txq) + (up->obuf != nullptr ? 1 : 0);
}

int ax_kick(struct usock *up) {
    return kick_ax25(up->cb.ax25) == -1 ? fail(ENOTCONN) : 0;
}

int ax_shutdown(struct usock *up, int how) {
    struct ax25_cb *cb = up->cb.ax25;
    if (cb->state == LAPB_LISTEN) {
        // Leaving Listening deletes the block without a state upcall.
        up->cb.ax25 = nullptr;
        cb->user = -1;
        disc_ax25(cb);
        return 0;
    }
    if (how != 2) {
        disc_ax25(cb); // s_ascall may forget the block at once
        return 0;
    }
    up->cb.ax25 = nullptr;
    reset_ax25(cb);
    // A block that was Disconnected already gets no state upcall to end it.
    if (ax25val(cb) && cb->state == LAPB_DISCONNECTED)
        del_ax25(cb);
    return 0;
}

void ax_close(struct usock *up) {
    struct ax25_cb *cb = up->cb.ax25;
    if (up->number == Axi_sock)
        Axi_sock = -1; // the number may name another socket soon
    if (cb == nullptr)
        return;
    cb->user = -1;
    up->cb.ax25 = nullptr;
    disc_ax25(cb);
}

const char *ax_state(const struct usock *up) {
    return ax25_statename(up->cb.ax25->state);
}

// The same display as "ax25 status <axcb>".
void ax_status(struct usock *up) {
    char hex[2 * sizeof(void *) + 1];
    snprintf(hex, sizeof hex, "%lx",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(up->cb.ax25)));
    char w0[] = "ax25", w1[] = "status";
    char *argv[] = {w0, w1, hex, nullptr};
    doax25(3, argv, nullptr);
}

// --- AX25 UI ---

int axui_send(struct usock *up, struct mbuf *bp, const char *to, int tolen, int) {
    if (to == nullptr) {
        to = up->peername;
        tolen = up->peernamelen;
    }
    if (to == nullptr) {
        free_p(bp);
        return fail(ENOTCONN);
    }
    struct sockaddr_ax dest = {};
    if (tolen < static_cast<int>(sizeof dest)) {
        free_p(bp);
        return fail(EAFNOSUPPORT);
    }
    dest = ax_addr(to);
    if (dest.sax_family != AF_AX25_K) {
        free_p(bp);
        return fail(EAFNOSUPPORT);
    }
    struct iface *ifp = ax_ifof(dest);
    if (ifp == nullptr) {
        free_p(bp);
        return fail(EINVAL);
    }
    struct sockaddr_ax local = ax_addr(up->name);
    const long len = len_p32(bp);
    if (ax_output(ifp, dest.ax25_addr, local.ax25_addr, PID_NO_L3, bp) == -1)
        return fail(EIO);
    return clamp_int(len);
}

// --- incoming links ---

// Hand cb, a link without a socket, to the listener: a new socket when the
// listener clones, else the listener itself. A link the listener cannot
// take is disconnected.
void ax_offer(struct ax25_cb *cb) {
    struct usock *lp = itop(Axi_sock);
    if (lp == nullptr || lp->type != TYPE_AX25I || lp->cb.ax25 == nullptr)
        return;
    struct ax25_cb *lcb = lp->cb.ax25;
    cb->r_upcall = s_arcall;
    cb->t_upcall = s_atcall;
    cb->s_upcall = s_ascall;
    int ns;
    if (lcb->flags.clone) {
        if ((ns = sock_clone(Axi_sock)) == -1) {
            disc_ax25(cb);
            return;
        }
    } else {
        // The listener takes this link and stops listening.
        lp->cb.ax25 = nullptr;
        lcb->user = -1;
        disc_ax25(lcb);
        ns = Axi_sock;
    }
    struct usock *np = itop(ns);
    np->cb.ax25 = cb;
    cb->user = ns;
    struct sockaddr_ax name, peer;
    ax_fill(&name, cb->local, cb->iface);
    ax_fill(&peer, cb->remote, cb->iface);
    if (sock_ready(Axi_sock, ns, reinterpret_cast<const char *>(&name),
                   reinterpret_cast<const char *>(&peer)) == -1) {
        np->cb.ax25 = nullptr;
        cb->user = -1;
        if (ns != Axi_sock)
            close_s(ns);
        disc_ax25(cb);
    }
}

void ax_timer(const struct usock *up, char *buf, size_t size) {
    struct timer *t = &up->cb.ax25->t1;
    snprintf(buf, size, " T1: %5.5ld/%5.5ld ms", static_cast<long>(read_timer(t)),
             static_cast<long>(dur_timer(t)));
}

const struct sockproto Ax25i_proto = {
    nullptr, nullptr, ax_listen, ax_conn,  ax_recvq, ax_send,   ax_qlen,
    ax_kick, ax_shutdown, ax_close, ax_state, ax_status, ax_timer, nullptr,
};

const struct sockproto Ax25ui_proto = {
    nullptr, nullptr, nullptr, nullptr, nullptr, axui_send,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

void s_arcall(struct ax25_cb *cb, int) {
    if (cb->user == -1 && Axi_sock != -1)
        ax_offer(cb);
    if (cb->user != -1)
        if (struct usock *up = itop(cb->user); up != nullptr)
            k_psignal(up, 1);
    pwait(nullptr); // let the reader run before the next frame; cb may go
}

void s_atcall(struct ax25_cb *cb, int) {
    if (cb->user != -1)
        if (struct usock *up = itop(cb->user); up != nullptr)
            k_psignal(up, 1);
    pwait(nullptr);
}

void s_ascall(struct ax25_cb *cb, int, int newstate) {
    struct usock *up = cb->user != -1 ? itop(cb->user) : nullptr;
    if (newstate == LAPB_DISCONNECTED) {
        if (up != nullptr && up->type == TYPE_AX25I && up->cb.ax25 == cb) {
            up->errcodes[0] = cb->reason;
            // Deliberate: data received and not yet read survives the link
            // in ibuf, where the next read finds it, instead of going with
            // the block when the peer disconnects right after sending.
            struct mbuf *rest = cb->rxq;
            cb->rxq = nullptr;
            if (rest != nullptr)
                append(&up->ibuf, rest);
            up->cb.ax25 = nullptr;
        }
        cb->user = -1;
        del_ax25(cb); // cb is dead from here on
    }
    if (up != nullptr)
        k_psignal(up, 0);
}

// An AX.25 address prints as its call, with the port when one is named; an
// unbound AX.25 socket takes the empty address (any call, any port).
static void ax_any(char *addr) {
    struct sockaddr_ax sax = {};
    sax.sax_family = AF_AX25_K;
    memcpy(addr, &sax, sizeof sax);
}

static void ax_format(const char *addr, char *text, size_t size) {
    struct sockaddr_ax sax;
    memcpy(&sax, addr, sizeof sax);
    char call[AXBUF];
    pax25(call, sax.ax25_addr);
    if (sax.iface[0] != '\0')
        snprintf(text, size, "%s on port %.7s", call, sax.iface);
    else
        snprintf(text, size, "%s", call);
}

static const struct sockfamily Ax25_family = {ax_any, ax_format};

// Before main(): addresses print and close reasons show without AX.25
// being started.
static const bool Family_registered = [] {
    sockfamily_set(AF_AX25_K, &Ax25_family);
    sockreasons_set(TYPE_AX25I, Axreasons, 3);
    return true;
}();

void sockax25_init(void) {
    sockproto_set(TYPE_AX25I, &Ax25i_proto);
    sockproto_set(TYPE_AX25UI, &Ax25ui_proto);
    Ax25_sock_upcalls.r_upcall = s_arcall;
    Ax25_sock_upcalls.t_upcall = s_atcall;
    Ax25_sock_upcalls.s_upcall = s_ascall;
}
