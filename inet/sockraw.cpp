// The Raw IP socket kind: a socket owns one raw IP receiver (inet/ip.h) from
// creation to close. Input: ip_recv() (network process) -> rip_upcall() ->
// wakes the reader -> rip_recv() takes a datagram off rcvq and strips its
// header. Output: rip_send() -> ip_send() (queued on Hopper, never waits).
#include <cerrno>
#include <cstring>

#include "inet/ip.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockint.h"

// A datagram was queued for rp: wake the socket's reader, and let it run
// before the network process goes on.
static void rip_upcall(struct raw_ip *rp) {
    if (struct usock *up = itop(rp->user); up != nullptr && up->cb.rip == rp) {
        k_psignal(up, 1);
        pwait(nullptr);
    }
}

static int rip_create(struct usock *up, int protocol) {
    struct raw_ip *rp = raw_ip(protocol, rip_upcall);
    rp->user = up->number;
    up->cb.rip = rp;
    return 0;
}

static int rip_recv(struct usock **upp, struct mbuf **bpp, char *from, int *fromlen) {
    struct usock *up = *upp;
    const int s = up->number;
    const uint64_t serial = up->serial;
    while (up->cb.rip != nullptr && up->cb.rip->rcvq == nullptr) {
        if (up->noblock)
            return fail(EWOULDBLOCK);
        if ((up = sock_wait(s, serial, up)) == nullptr) {
            *upp = nullptr;
            return -1;
        }
        *upp = up;
    }
    if (up->cb.rip == nullptr)
        return fail(ENOTCONN);
    struct mbuf *bp = dequeue(&up->cb.rip->rcvq);
    struct ip ip;
    if (ntohip(&ip, &bp) == -1) {
        free_p(bp);
        return fail(EIO); // we rebuilt this header ourselves
    }
    if (from != nullptr && fromlen != nullptr) {
        struct sockaddr_in_k sin = {};
        sin.sin_family = AF_INET_K;
        sin.sin_addr = static_cast<uint32_t>(ip.source);
        int n = *fromlen < static_cast<int>(sizeof sin) ? *fromlen : static_cast<int>(sizeof sin);
        if (n > 0)
            memcpy(from, &sin, static_cast<size_t>(n));
        *fromlen = n > 0 ? n : 0;
    }
    int len = len_p(bp);
    if (bpp != nullptr)
        *bpp = bp;
    else
        free_p(bp);
    return len;
}

static int rip_send(struct usock *up, struct mbuf *bp, const char *to, int tolen, int) {
    struct sockaddr_in_k local = {}, remote = {};
    if (up->name != nullptr)
        memcpy(&local, up->name, sizeof local);
    if (to != nullptr && tolen >= static_cast<int>(sizeof remote)) {
        memcpy(&remote, to, sizeof remote);
    } else if (up->peername != nullptr) {
        memcpy(&remote, up->peername, sizeof remote);
    } else {
        free_p(bp);
        return fail(ENOTCONN);
    }
    if (up->cb.rip == nullptr) {
        free_p(bp);
        return fail(ENOTCONN);
    }
    int len = len_p(bp);
    if (ip_send(static_cast<int32>(local.sin_addr), static_cast<int32>(remote.sin_addr),
                static_cast<char>(up->cb.rip->protocol), 0, 0, bp, 0, 0, 0) == -1)
        return fail(ENOBUFS);
    return len;
}

static int rip_qlen(const struct usock *up, int rtx) {
    return rtx == 0 ? len_q(up->cb.rip->rcvq) : 0;
}

static void rip_close(struct usock *up) {
    del_ip(up->cb.rip);
    up->cb.rip = nullptr;
}

static const struct sockproto Rawproto = {
    rip_create, nullptr, nullptr, nullptr, rip_recv, rip_send, rip_qlen,
    nullptr,    nullptr, rip_close, nullptr, nullptr, nullptr, nullptr,
};

void sockraw_init(void) {
    sockproto_set(TYPE_RAW, &Rawproto);
}
