// The UDP socket kind: binding opens the endpoint, reads wait for a
// datagram, writes go to the given or the connected peer.
//
// The endpoint's receive upcall runs in the network process: it wakes one
// reader and yields, so the reader usually takes the datagram before the
// next frame is processed.
#include <cerrno>
#include <cstring>

#include "inet/netuser.h"
#include "inet/udp.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockint.h"
#include "socket/sockio.h"

static struct socket to_socket(const char *name) {
    struct sockaddr_in_k sin;
    memcpy(&sin, name, sizeof sin);
    struct socket sk {};
    sk.address = static_cast<int32>(sin.sin_addr);
    sk.port = sin.sin_port;
    return sk;
}

static void s_urcall(struct iface *, struct udp_cb *ucb, int) {
    struct usock *up = itop(ucb->user);
    if (up == nullptr)
        return;
    k_psignal(up, 1);
    pwait(nullptr);
}

static int udp_bind(struct usock *up) {
    struct socket ls = to_socket(up->name);
    struct udp_cb *ucb = open_udp(&ls, s_urcall);
    if (ucb == nullptr)
        return fail(EISCONN);
    ucb->user = up->number;
    up->cb.udp = ucb;
    return 0;
}

static int udp_recv(struct usock **upp, struct mbuf **bpp, char *from, int *fromlen) {
    struct usock *up = *upp;
    const int s = up->number;
    const uint64_t serial = up->serial;
    while (up->cb.udp != nullptr && up->cb.udp->rcvcnt == 0) {
        if ((up = sock_wait(s, serial, up)) == nullptr) {
            *upp = nullptr;
            return -1;
        }
    }
    *upp = up;
    if (up->cb.udp == nullptr)
        return fail(ENOTCONN);
    struct socket fs {};
    struct mbuf *bp = nullptr;
    int r = recv_udp(up->cb.udp, &fs, &bp);
    if (r == -1)
        return fail(ENOTCONN);
    if (from != nullptr && fromlen != nullptr && *fromlen >= SOCKSIZE) {
        struct sockaddr_in_k sin {};
        sin.sin_family = AF_INET_K;
        sin.sin_port = fs.port;
        sin.sin_addr = static_cast<uint32_t>(fs.address);
        memcpy(from, &sin, sizeof sin);
        *fromlen = SOCKSIZE;
    }
    if (bpp != nullptr)
        *bpp = bp;
    else
        free_p(bp);
    return r;
}

static int udp_send(struct usock *up, struct mbuf *bp, const char *to, int tolen, int) {
    if (up->cb.udp == nullptr) {
        free_p(bp);
        return fail(ENOTCONN);
    }
    const char *dest = to;
    if (dest != nullptr) {
        struct sockaddr_in_k sin;
        if (tolen < SOCKSIZE) {
            free_p(bp);
            return fail(EAFNOSUPPORT);
        }
        memcpy(&sin, dest, sizeof sin);
        if (sin.sin_family != AF_INET_K) {
            free_p(bp);
            return fail(EAFNOSUPPORT);
        }
    } else {
        dest = up->peername;
    }
    if (dest == nullptr) {
        free_p(bp);
        return fail(ENOTCONN);
    }
    struct socket ls = up->cb.udp->k_socket;
    struct socket fs = to_socket(dest);
    int len = len_p(bp);
    if (send_udp(&ls, &fs, 0, 0, bp, 0, 0, 0) == 0)
        return fail(len > 65535 - IPLEN - UDPHDR ? EMSGSIZE : ENOMEM);
    return len;
}

static int udp_qlen(const struct usock *up, int rtx) {
    return rtx == 0 ? up->cb.udp->rcvcnt : 0;
}

static void udp_close(struct usock *up) {
    del_udp(up->cb.udp);
    up->cb.udp = nullptr;
}

static void udp_status(struct usock *up) {
    struct socket ls = up->cb.udp->k_socket;
    unsigned long handle = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(up->cb.udp));
    unsigned cnt = static_cast<unsigned>(up->cb.udp->rcvcnt);
    tprintf("&UCB Rcv-Q  Local socket\n%8.8lx%6u  %s\n", handle, cnt, pinet(&ls));
}

static const struct sockproto Udp_proto = {
    nullptr,    // create
    udp_bind,   // bind
    nullptr,    // listen
    nullptr,    // connect: only the peer name matters
    udp_recv,   // recv
    udp_send,   // send
    udp_qlen,   // qlen
    nullptr,    // kick
    nullptr,    // shutdown: the socket layer closes it
    udp_close,  // close
    nullptr,    // state
    udp_status, // status
    nullptr,    // timer: datagrams are not retransmitted
    nullptr,    // bytes
};

void sockudp_init(void) {
    sockproto_set(TYPE_UDP, &Udp_proto);
}
