// The NETROM socket kind: the socket layer's side of the transport, and the
// NETROM listener ("start netrom").
//
// k_connect() -> nr_conn() -> open_nr4(active), waiting for s_nscall() to
// report Connected. send_mbuf() -> nr_sendm() -> send_nr4(), then flow
// control while the window is full. recv_mbuf() -> nr_recvq() takes the
// whole receive queue. An incoming circuit (Disconnected -> Connected on a
// listener's circuit) reaches k_accept() through s_nscall() ->
// sock_clone()/sock_ready(). close_s() releases the circuit (user -1) and
// disconnects; the transport frees it once it is Disconnected.
//
// Socket calls run in the caller and may wait; the upcalls run in the
// network or timer process. Nothing is touched by the tick.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "kernel/mbuf.h"
#include "netrom/netrom.h"
#include "netrom/nr4.h"
#include "netrom/nrint.h"
#include "socket/sockint.h"
#include "socket/socket.h"
#include "socket/sockio.h"

int Nr4i_sock = -1;

// The mailbox sits above NET/ROM: it registers its session body here
// (null: callers are told there is no mailbox).
procfunc Nr_mbox_hook;

namespace {

struct sockaddr_nr nr_addr(const char *name) {
    struct sockaddr_nr snr = {};
    if (name != nullptr)
        memcpy(&snr, name, sizeof snr);
    return snr;
}

void nr_fill(struct sockaddr_nr *snr, const struct nr4_addr *a) {
    memset(snr, 0, sizeof *snr);
    snr->nr_family = AF_NETROM_K;
    snr->nr_addr = *a;
}

// Deliberate: besides a full window, a queue of unsent frames longer than
// the window also holds the writer back, so a choked peer cannot make a
// fast writer queue without end.
bool nr_full(const struct nr4cb *cb) {
    return cb->nbuffered >= cb->window || len_q(cb->txq) > cb->window;
}

void s_nrcall(struct nr4cb *cb, uint16) {
    if (cb->user != -1)
        if (struct usock *up = itop(cb->user); up != nullptr)
            k_psignal(up, 1);
    pwait(nullptr);
}

void s_ntcall(struct nr4cb *cb, uint16) {
    if (cb->user != -1)
        if (struct usock *up = itop(cb->user); up != nullptr)
            k_psignal(up, 0);
    pwait(nullptr);
}

// A new circuit on a listener: a socket of its own when the listener
// clones, else the listener's socket itself.
void nr_offer(struct nr4cb *cb, struct usock *lp) {
    int ns;
    if (cb->clone) {
        cb->clone = 0;
        if ((ns = sock_clone(lp->number)) == -1) {
            cb->user = -1;
            reset_nr4(cb);
            return;
        }
    } else {
        struct nr4cb *lcb = lp->cb.nr4;
        lp->cb.nr4 = nullptr;
        if (lcb != nullptr && lcb != cb) {
            lcb->user = -1;
            disc_nr4(lcb);
        }
        ns = lp->number;
    }
    struct usock *np = itop(ns);
    np->cb.nr4 = cb;
    cb->user = ns;
    struct sockaddr_nr name, peer;
    nr_fill(&name, &cb->local);
    nr_fill(&peer, &cb->remote);
    if (sock_ready(lp->number, ns, reinterpret_cast<const char *>(&name),
                   reinterpret_cast<const char *>(&peer)) == -1) {
        np->cb.nr4 = nullptr;
        cb->user = -1;
        if (ns != lp->number)
            close_s(ns);
        reset_nr4(cb);
        return;
    }
    pwait(nullptr);
}

void s_nscall(struct nr4cb *cb, int oldstate, int newstate) {
    struct usock *up = cb->user != -1 ? itop(cb->user) : nullptr;
    if (newstate == NR4STDISC) {
        if (up != nullptr && up->type == TYPE_NETROML4 && up->cb.nr4 == cb) {
            up->errcodes[0] = static_cast<char>(cb->dreason);
            struct mbuf *rest = cb->rxq;
            cb->rxq = nullptr;
            if (rest != nullptr)
                append(&up->ibuf, rest);
            up->cb.nr4 = nullptr;
        }
        cb->user = -1;
    } else if (oldstate == NR4STDISC && newstate == NR4STCON && up != nullptr &&
               up->cb.nr4 != cb) {
        const int ls = up->number;
        nr_offer(cb, up); // may yield
        up = itop(ls);
    }
    if (up != nullptr)
        k_psignal(up, 0);
}

int nr_listen(struct usock *up, int backlog) {
    struct sockaddr_nr local = nr_addr(up->name);
    struct nr4cb *cb = open_nr4(&local.nr_addr, nullptr, backlog ? AX_NR4SERVER : AX_NR4PASSIVE,
                                s_nrcall, s_ntcall, s_nscall, up->number);
    if (cb == nullptr)
        return fail(EISCONN);
    up->cb.nr4 = cb;
    return 0;
}

int nr_conn(struct usock **upp) {
    struct usock *up = *upp;
    const int s = up->number;
    const uint64_t serial = up->serial;
    struct sockaddr_nr local = nr_addr(up->name), remote = nr_addr(up->peername);
    if (Nr_iface == nullptr)
        return fail(ENOTCONN);
    struct nr4cb *cb = open_nr4(&local.nr_addr, &remote.nr_addr, AX_NR4ACTIVE, s_nrcall, s_ntcall,
                                s_nscall, s);
    if (cb == nullptr)
        return fail(ECONNREFUSED);
    up->cb.nr4 = cb;
    while (up->cb.nr4 == nullptr || up->cb.nr4->state != NR4STCON) {
        if (up->cb.nr4 == nullptr)
            return fail(ECONNREFUSED);
        if ((up = *upp = sock_wait(s, serial, up)) == nullptr)
            return -1;
        if (up->cb.nr4 == nullptr)
            return fail(ECONNREFUSED);
    }
    return 0;
}

int nr_recvq(struct usock **upp, struct mbuf **bpp, char *, int *) {
    struct usock *up = *upp;
    const int s = up->number;
    const uint64_t serial = up->serial;
    for (;;) {
        struct mbuf *bp = up->ibuf;
        up->ibuf = nullptr;
        if (bp == nullptr) {
            if (up->cb.nr4 == nullptr)
                return fail(ENOTCONN);
            bp = recv_nr4(up->cb.nr4, 0);
        }
        if (bp != nullptr) {
            *bpp = bp;
            return clamp_int(len_p32(bp));
        }
        if ((up = *upp = sock_wait(s, serial, up)) == nullptr)
            return -1;
    }
}

int nr_sendm(struct usock *up, struct mbuf *bp, const char *, int, int wait) {
    struct nr4cb *cb = up->cb.nr4;
    if (cb == nullptr) {
        free_p(bp);
        return fail(ENOTCONN);
    }
    const long len = len_p32(bp);
    if (bp == nullptr || len == 0) {
        free_p(bp);
        return 0;
    }
    if (wait && up->noblock && nr_full(cb)) {
        free_p(bp);
        return fail(EWOULDBLOCK);
    }
    if (send_nr4(cb, bp) == -1)
        return fail(ENOTCONN);
    if (!wait || up->noblock)
        return clamp_int(len);
    const int s = up->number;
    const uint64_t serial = up->serial;
    while ((cb = up->cb.nr4) != nullptr && nr_full(cb)) {
        if ((up = sock_wait(s, serial, up)) == nullptr)
            return -1;
    }
    if (up->cb.nr4 == nullptr)
        return fail(EBADF);
    return clamp_int(len);
}

int nr_qlen(const struct usock *up, int rtx) {
    const struct nr4cb *cb = up->cb.nr4;
    if (rtx == 0)
        return clamp_int(len_p32(up->ibuf) + len_p32(cb->rxq));
    return static_cast<int>(len_q(cb->txq) + cb->nbuffered) + (up->obuf != nullptr ? 1 : 0);
}

int nr_kick(struct usock *up) {
    return kick_nr4(up->cb.nr4) == -1 ? fail(ENOTCONN) : 0;
}

int nr_shutdown(struct usock *up, int how) {
    struct nr4cb *cb = up->cb.nr4;
    if (cb->state == NR4STLISTEN || how == 2 || cb->state == NR4STCPEND) {
        up->cb.nr4 = nullptr;
        cb->user = -1;
        if (cb->state == NR4STLISTEN)
            disc_nr4(cb);
        else
            reset_nr4(cb);
        return 0;
    }
    disc_nr4(cb);
    return 0;
}

void nr_close(struct usock *up) {
    struct nr4cb *cb = up->cb.nr4;
    if (up->number == Nr4i_sock)
        Nr4i_sock = -1;
    if (cb == nullptr)
        return;
    cb->user = -1;
    up->cb.nr4 = nullptr;
    // Deliberate: a circuit still connecting would connect for nobody, so
    // it is reset instead of being left to finish.
    if (cb->state == NR4STCPEND)
        reset_nr4(cb);
    else
        disc_nr4(cb);
}

const char *nr_state(const struct usock *up) {
    int st = up->cb.nr4->state;
    return st >= 0 && st < 5 ? Nr4states[st] : "";
}

void nr_status(struct usock *up) {
    char hex[2 * sizeof(void *) + 1];
    snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(up->cb.nr4)));
    char w0[] = "netrom", w1[] = "status";
    char *argv[] = {w0, w1, hex, nullptr};
    donetrom(3, argv, nullptr);
}

void nr_timer(const struct usock *up, char *buf, size_t size) {
    struct timer *t = &up->cb.nr4->tcd;
    snprintf(buf, size, " T: %5.5ld/%5.5ld ms", static_cast<long>(read_timer(t)),
             static_cast<long>(dur_timer(t)));
}

const struct sockproto Netrom_proto = {
    nullptr, nullptr, nr_listen, nr_conn,  nr_recvq, nr_sendm, nr_qlen,
    nr_kick, nr_shutdown, nr_close, nr_state, nr_status, nr_timer, nullptr,
};

// --- the listener ---

#define NRDRAIN_TRIES 20 // checks of pending output before the close
#define NRDRAIN_MS 500   // ms between them

// Process "mbox" without a mailbox: say so and hang up once the text has
// gone.
void nr_nombox(int s, void *, void *) {
    sockowner(s, Curproc);
    usputs(s, "Mailbox not available\r");
    usflush(s);
    for (int i = 0; i < NRDRAIN_TRIES && socklen(s, 1) > 0; i++)
        k_pause(NRDRAIN_MS);
    close_s(s);
}

void nr4listener(int s, void *, void *) {
    for (;;) {
        char peer[SOCKSIZE];
        int plen = sizeof peer;
        int ns = k_accept(s, peer, &plen);
        if (ns == -1)
            break;
        procfunc body = Nr_mbox_hook != nullptr ? Nr_mbox_hook : nr_nombox;
        struct proc *pp = newproc("mbox", 2048, body, ns, reinterpret_cast<void *>(0x20), nullptr, 0);
        if (pp == nullptr) {
            close_s(ns);
            continue;
        }
        sockowner(ns, pp);
    }
    close_s(s);
    if (Nr4i_sock == s)
        Nr4i_sock = -1;
}

} // namespace

int nr4start(int, char *[], void *) {
    if (Nr4i_sock != -1) {
        tprintf("NETROM listener already running\n");
        return 1;
    }
    int s = k_socket(AF_NETROM_K, SOCK_SEQPACKET_K, 0);
    if (s == -1) {
        tprintf("NETROM listener: can't create socket: %s\n", strerror(errno));
        return 1;
    }
    Nr4i_sock = s;
    if (k_listen(s, 1) == -1) {
        int e = errno;
        close_s(s);
        Nr4i_sock = -1;
        tprintf("NETROM listener: can't listen: %s\n", strerror(e));
        return 1;
    }
    struct proc *pp = newproc("NETROM listener", 2048, nr4listener, s, nullptr, nullptr, 0);
    if (pp == nullptr) {
        close_s(s);
        Nr4i_sock = -1;
        tprintf("NETROM listener: can't start process\n");
        return 1;
    }
    sockowner(s, pp);
    return 0;
}

int nr40(int, char *[], void *) {
    if (Nr4i_sock == -1) {
        tprintf("NETROM listener not running\n");
        return 1;
    }
    int s = Nr4i_sock;
    Nr4i_sock = -1;
    if (k_shutdown(s, 1) == -1)
        close_s(s);
    return 0;
}

void socknr_init(void) {
    sockproto_set(TYPE_NETROML4, &Netrom_proto);
}
