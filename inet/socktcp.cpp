// The TCP socket kind: a struct sockproto entry that maps the socket calls
// onto the TCP user calls, the three upcalls (s_trcall, s_ttcall, s_tscall)
// that wake the processes waiting on a socket, and the Tcp_server hooks
// through which start_tcp() services open and hand over connections.
//
// k_listen -> open_tcp(passive/server) -> (SYN) s_tscall(SYN received) ->
// sock_clone + sock_ready -> k_accept. k_connect -> open_tcp(active) ->
// wait for Established. close_s -> close_tcp; the block stays, owned by
// nobody (user -1), and s_tscall deletes it when it reaches Closed.
//
// Socket calls run in the caller's process; the upcalls run in the process
// driving TCP (network or timer) and yield after waking a reader, so a
// woken process runs before the next segment is processed.
#include <cerrno>
#include <cstring>

#include "inet/iproute.h"
#include "inet/tcp.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockint.h"

static_assert(I_TCP_CLOSED == TCP_CLOSED && I_TCP_LISTEN == TCP_LISTEN);

static void s_trcall(struct tcb *tcb, int32 cnt);
static void s_ttcall(struct tcb *tcb, int32 cnt);
static void s_tscall(struct tcb *tcb, int oldstate, int newstate);
static void s_tdiscard(struct tcb *tcb, int32 cnt);

static int net_errno(void) {
    switch (Net_error) {
    case CON_EXISTS:
        return EADDRINUSE;
    case NO_MEM:
        return ENOMEM;
    case INVALID:
        return EINVAL;
    case NOROUTE:
        return EHOSTUNREACH;
    case WOULDBLK:
        return EWOULDBLOCK;
    default:
        return ENOTCONN;
    }
}

// The socket owning tcb, or null (none, or its number now names another).
static struct usock *tcb_sock(const struct tcb *tcb) {
    struct usock *up = tcb->user < 0 ? nullptr : itop(tcb->user);
    return up != nullptr && up->type == TYPE_TCP && up->cb.tcb == tcb ? up : nullptr;
}

static void sin_of(const struct socket *sp, struct sockaddr_in_k *sin) {
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET_K;
    sin->sin_port = sp->port;
    sin->sin_addr = static_cast<uint32_t>(sp->address);
}

static struct socket sock_of(const char *name) {
    struct sockaddr_in_k sin;
    memcpy(&sin, name, sizeof sin);
    struct socket s;
    s.address = static_cast<int32>(sin.sin_addr);
    s.port = sin.sin_port;
    return s;
}

// --- upcalls ---

static void s_trcall(struct tcb *tcb, int32 cnt) {
    (void)cnt;
    if (struct usock *up = tcb_sock(tcb); up != nullptr) {
        k_psignal(up, 1);
        pwait(nullptr);
    }
}

static void s_ttcall(struct tcb *tcb, int32 cnt) {
    (void)cnt;
    if (struct usock *up = tcb_sock(tcb); up != nullptr) {
        k_psignal(up, 1);
        pwait(nullptr);
    }
}

// Receive upcall once nobody reads any more: what arrives is thrown away,
// so the window stays open and the peer can finish.
static void s_tdiscard(struct tcb *tcb, int32 cnt) {
    (void)cnt;
    struct mbuf *bp = nullptr;
    if (recv_tcp(tcb, &bp, 0) > 0)
        free_p(bp);
}

// A connection that arrived on the listener owning tcb (tcb->user). 0, or
// -1 when it was refused (tcb reset and gone).
static int s_taccept(struct tcb *tcb) {
    struct usock *lp = tcb->user < 0 ? nullptr : itop(tcb->user);
    if (lp == nullptr || lp->type != TYPE_TCP) {
        tcb->user = -1;
        reset_tcp(tcb);
        return -1;
    }
    const int listener = lp->number;
    struct sockaddr_in_k local, remote;
    sin_of(&tcb->conn.local, &local);
    sin_of(&tcb->conn.remote, &remote);
    int ns = listener;
    if (tcb->flags.clone) {
        ns = sock_clone(listener);
        if (ns == -1) {
            tcb->user = -1;
            reset_tcp(tcb);
            return -1;
        }
        itop(ns)->cb.tcb = tcb;
        tcb->user = ns;
    }
    if (sock_ready(listener, ns, reinterpret_cast<const char *>(&local),
                   reinterpret_cast<const char *>(&remote)) == -1) {
        tcb->user = -1;
        if (ns != listener) {
            itop(ns)->cb.p = nullptr;
            close_s(ns);
        } else {
            lp->cb.p = nullptr;
        }
        reset_tcp(tcb);
        return -1;
    }
    return 0;
}

static void s_tscall(struct tcb *tcb, int oldstate, int newstate) {
    struct usock *up = tcb_sock(tcb);
    void *event = up;
    switch (newstate) {
    case TCP_CLOSED:
        if (up != nullptr) {
            up->cb.p = nullptr;
            up->errcodes[0] = tcb->reason;
            up->errcodes[1] = tcb->type;
            up->errcodes[2] = tcb->code;
        }
        del_tcp(tcb);
        break;
    case TCP_SYN_RECEIVED:
        if (oldstate == TCP_LISTEN) {
            // The listener is woken by sock_ready; it runs before we go on.
            if (s_taccept(tcb) == 0)
                pwait(nullptr);
            return;
        }
        break;
    case TCP_LISTEN:
    case TCP_SYN_SENT:
    case TCP_ESTABLISHED:
    case TCP_FINWAIT1:
    case TCP_FINWAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
    case TCP_TIME_WAIT:
        break;
    }
    if (event != nullptr)
        k_psignal(event, 0); // only the address is used: it may be freed
}

// --- the kind's entry ---

static int tcp_sock_listen(struct usock *up, int backlog) {
    struct socket lsock = sock_of(up->name);
    struct tcb *tcb = open_tcp(&lsock, nullptr, backlog ? TCP_SERVER : TCP_PASSIVE, 0, s_trcall,
                               s_ttcall, s_tscall, 0, up->number);
    if (tcb == nullptr)
        return fail(net_errno());
    up->cb.tcb = tcb;
    return 0;
}

static int tcp_sock_connect(struct usock **upp) {
    struct usock *up = *upp;
    struct socket lsock = sock_of(up->name);
    struct socket fsock = sock_of(up->peername);
    if (lsock.address == 0) {
        lsock.address = locaddr(fsock.address);
        struct sockaddr_in_k sin;
        sin_of(&lsock, &sin);
        memcpy(up->name, &sin, sizeof sin);
    }
    struct tcb *tcb =
        open_tcp(&lsock, &fsock, TCP_ACTIVE, 0, s_trcall, s_ttcall, s_tscall, 0, up->number);
    if (tcb == nullptr)
        return fail(Net_error == NOROUTE ? EHOSTUNREACH : ECONNREFUSED);
    up->cb.tcb = tcb;
    const int s = up->number;
    const uint64_t serial = up->serial;
    for (;;) {
        tcb = up->cb.tcb;
        if (tcb == nullptr)
            return fail(Net_error == NOROUTE ? EHOSTUNREACH : ECONNREFUSED);
        // Reached Established, even if the peer has closed again since.
        if (tcb->state >= TCP_ESTABLISHED)
            return 0;
        if ((up = sock_wait(s, serial, up)) == nullptr)
            return -1;
        *upp = up;
    }
}

static int tcp_sock_recv(struct usock **upp, struct mbuf **bpp, char *from, int *fromlen) {
    (void)from;
    if (fromlen != nullptr)
        *fromlen = 0;
    struct usock *up = *upp;
    const int s = up->number;
    const uint64_t serial = up->serial;
    for (;;) {
        struct tcb *tcb = up->cb.tcb;
        if (tcb == nullptr || tcb->r_upcall == s_tdiscard)
            return fail(ENOTCONN);
        int32 n = recv_tcp(tcb, bpp, 0);
        if (n >= 0)
            return static_cast<int>(n);
        if (Net_error != WOULDBLK)
            return fail(ENOTCONN);
        if ((up = sock_wait(s, serial, up)) == nullptr)
            return -1;
        *upp = up;
    }
}

static int tcp_sock_send(struct usock *up, struct mbuf *bp, const char *to, int tolen, int wait) {
    (void)to;
    (void)tolen;
    struct tcb *tcb = up->cb.tcb;
    if (tcb == nullptr) {
        free_p(bp);
        return fail(ENOTCONN);
    }
    // Deliberate: a non-blocking sender is refused before anything is
    // queued, so -1 always means "not sent" and a retry duplicates nothing.
    if (wait && up->noblock && tcb->sndcnt > tcb->window) {
        free_p(bp);
        return fail(EWOULDBLOCK);
    }
    const int32 n = send_tcp(tcb, bp);
    if (n == -1)
        return fail(net_errno());
    if (!wait || up->noblock)
        return static_cast<int>(n);
    const int s = up->number;
    const uint64_t serial = up->serial;
    while ((tcb = up->cb.tcb) != nullptr && tcb->sndcnt > tcb->window) {
        if ((up = sock_wait(s, serial, up)) == nullptr)
            return -1;
    }
    return static_cast<int>(n);
}

static int tcp_sock_qlen(const struct usock *up, int rtx) {
    const struct tcb *tcb = up->cb.tcb;
    if (rtx == 0)
        return len_p32(up->ibuf) + tcb->rcvcnt;
    return len_p32(up->obuf) + tcb->sndcnt;
}

static int tcp_sock_kick(struct usock *up) {
    if (kick_tcp(up->cb.tcb) == -1)
        return fail(EINVAL);
    return 0;
}

static int tcp_sock_shutdown(struct usock *up, int how) {
    struct tcb *tcb = up->cb.tcb;
    switch (how) {
    case 0:
        tcb->r_upcall = s_tdiscard;
        s_tdiscard(tcb, 0);
        return 0;
    case 1:
        if (close_tcp(tcb) == -1)
            return fail(net_errno());
        return 0;
    case 2:
        reset_tcp(tcb); // s_tscall forgets and deletes the block
        up->cb.p = nullptr;
        return 0;
    default:
        return fail(EINVAL);
    }
}

static void tcp_sock_close(struct usock *up) {
    struct tcb *tcb = up->cb.tcb;
    if (tcb == nullptr)
        return;
    up->cb.p = nullptr;
    tcb->user = -1;
    tcb->r_upcall = s_tdiscard;
    s_tdiscard(tcb, 0);
    close_tcp(tcb); // may delete it at once (Listen, SYN sent)
}

static const char *tcp_sock_state(const struct usock *up) {
    return Tcpstates[static_cast<int>(up->cb.tcb->state)];
}

static void tcp_sock_status(struct usock *up) {
    st_tcp(up->cb.tcb);
}

static void tcp_sock_timer(const struct usock *up, char *buf, size_t size) {
    struct timer *t = &up->cb.tcb->timer;
    snprintf(buf, size, " T: %5.5ld/%-5.5ld ms", static_cast<long>(read_timer(t)),
             static_cast<long>(dur_timer(t)));
}

static void tcp_sock_bytes(const struct usock *up, unsigned long *sent, unsigned long *rcvd) {
    tcb_bytes(up->cb.tcb, sent, rcvd);
}

static const struct sockproto Tcpproto = {
    .create = nullptr,
    .bind = nullptr,
    .listen = tcp_sock_listen,
    .connect = tcp_sock_connect,
    .recv = tcp_sock_recv,
    .send = tcp_sock_send,
    .qlen = tcp_sock_qlen,
    .kick = tcp_sock_kick,
    .shutdown = tcp_sock_shutdown,
    .close = tcp_sock_close,
    .state = tcp_sock_state,
    .status = tcp_sock_status,
    .timer = tcp_sock_timer,
    .bytes = tcp_sock_bytes,
};

// --- start_tcp() hooks ---

static struct tcb *srv_listen(uint16_t port) {
    struct socket lsock = {0, port};
    struct tcb *tcb = open_tcp(&lsock, nullptr, TCP_SERVER, 0, nullptr, nullptr, i_upcall, 0, -1);
    if (tcb == nullptr)
        errno = net_errno();
    return tcb;
}

static void srv_close(struct tcb *tcb) {
    if (tcb->state != TCP_LISTEN) {
        // A connection nobody took: s_tscall with no socket deletes it
        // once it has closed.
        tcb->user = -1;
        tcb->r_upcall = s_tdiscard;
        tcb->t_upcall = nullptr;
        tcb->s_upcall = s_tscall;
    }
    close_tcp(tcb);
}

static void srv_del(struct tcb *tcb) {
    del_tcp(tcb);
}

static void srv_conn(const struct tcb *tcb, struct sockaddr_in_k *local, struct sockaddr_in_k *remote) {
    sin_of(&tcb->conn.local, local);
    sin_of(&tcb->conn.remote, remote);
}

static void srv_attach(struct tcb *tcb, int s) {
    tcb->user = s;
    tcb->r_upcall = s_trcall;
    tcb->t_upcall = s_ttcall;
    tcb->s_upcall = s_tscall;
}

static const struct tcp_server Tcp_hooks = {srv_listen, srv_close, srv_del, srv_conn, srv_attach};

// Before main(): close reasons show without TCP being started.
static const bool Reasons_registered = [] {
    sockreasons_set(TYPE_TCP, Tcpreasons, 4);
    return true;
}();

void socktcp_init(void) {
    sockproto_set(TYPE_TCP, &Tcpproto);
    Tcp_server = &Tcp_hooks;
}
