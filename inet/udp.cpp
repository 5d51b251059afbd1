// UDP input, output and endpoints.
//
// An endpoint is found by local port and address (an endpoint bound to
// address 0 takes any); the list is kept most recently used first, so a busy
// endpoint is found at once. Each queued datagram carries its sender's
// struct socket in front of the data; recv_udp() pulls it off again.
#include "inet/udp.h"

#include <cstring>

#include "iface/iface.h"
#include "inet/iproute.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"

struct udp_cb *Udps;

struct mib_entry Udp_mib[NUMUDPMIB + 1] = {
    {"", {0}},
    {"udpInDatagrams", {0}},
    {"udpNoPorts", {0}},
    {"udpInErrors", {0}},
    {"udpOutDatagrams", {0}},
};

uint32 Udp_drops[UDPD_N];
const char *const Udp_droplabels[UDPD_N] = {
    "endpoint queue full",
    "internal port, not from this station",
};

struct udp_hooks Udp_hooks;

// Copies the first n bytes of bp (borrowed) to buf; false if it is shorter.
static bool peek(const struct mbuf *bp, char *buf, uint16 n) {
    uint16 got = 0;
    for (; bp != nullptr && got < n; bp = bp->next) {
        uint16 take = bp->cnt < n - got ? bp->cnt : static_cast<uint16>(n - got);
        if (take == 0)
            continue; // an empty mbuf may have no data area at all
        memcpy(buf + got, bp->data, take);
        got = static_cast<uint16>(got + take);
    }
    return got == n;
}

// Writes the header of udp in front of data as it stands, checksum
// included; null when no buffer can be had (data freed).
static struct mbuf *put_header(const struct udp *udp, struct mbuf *data) {
    struct mbuf *bp = pushdown(data, UDPHDR);
    if (bp == nullptr)
        return nullptr;
    char *cp = bp->data;
    cp = put16(cp, udp->source);
    cp = put16(cp, udp->dest);
    cp = put16(cp, udp->length);
    put16(cp, udp->checksum);
    return bp;
}

struct mbuf *htonudp(struct udp *udp, struct mbuf *data, struct pseudo_header *ph) {
    struct udp h = *udp;
    h.checksum = 0;
    struct mbuf *bp = put_header(&h, data);
    if (bp == nullptr || ph == nullptr)
        return bp;
    uint16 cs = cksum(ph, bp, ph->length);
    // 0 on the wire means "no checksum"; its ones' complement twin says the same sum.
    if (cs == 0)
        cs = 0xffff;
    put16(bp->data + 6, cs);
    return bp;
}

int ntohudp(struct udp *udp, struct mbuf **bpp) {
    char hdr[UDPHDR];
    if (bpp == nullptr || !peek(*bpp, hdr, UDPHDR))
        return -1;
    pullup(bpp, nullptr, UDPHDR);
    udp->source = get16(hdr);
    udp->dest = get16(hdr + 2);
    udp->length = get16(hdr + 4);
    udp->checksum = get16(hdr + 6);
    return 0;
}

uint16 udpcksum(struct mbuf *bp) {
    char hdr[UDPHDR];
    if (!peek(bp, hdr, UDPHDR))
        return 0;
    return get16(hdr + 6);
}

struct udp_cb *open_udp(struct socket *lsocket, udp_upcall r_upcall) {
    if (lsocket == nullptr) {
        Net_error = INVALID;
        return nullptr;
    }
    for (struct udp_cb *up = Udps; up != nullptr; up = up->next) {
        if (up->k_socket.port == lsocket->port && up->k_socket.address == lsocket->address) {
            Net_error = CON_EXISTS;
            return nullptr;
        }
    }
    auto *up = static_cast<struct udp_cb *>(callocw(1, sizeof(struct udp_cb)));
    up->k_socket = *lsocket;
    up->r_upcall = r_upcall;
    up->user = -1;
    up->next = Udps;
    Udps = up;
    return up;
}

int send_udp(struct socket *lsocket, struct socket *fsocket, char tos, char ttl,
             struct mbuf *data, uint16 length, uint16 id, char df) {
    if (lsocket == nullptr || fsocket == nullptr) {
        free_p(data);
        Net_error = INVALID;
        return 0;
    }
    if (length != 0)
        trim_mbuf(&data, length);
    long dlen = len_p32(data);
    // Deliberate: data that would not fit one IP datagram is refused. The
    // 16-bit UDP and IP lengths would wrap and describe a different,
    // corrupt datagram.
    if (dlen > 65535 - IPLEN - UDPHDR) {
        free_p(data);
        Net_error = NO_MEM;
        return 0;
    }
    struct pseudo_header ph {};
    ph.source = lsocket->address != 0 ? lsocket->address : locaddr(fsocket->address);
    ph.dest = fsocket->address;
    ph.protocol = UDP_PTCL;
    ph.length = static_cast<uint16>(dlen + UDPHDR);
    struct udp udp {};
    udp.source = lsocket->port;
    udp.dest = fsocket->port;
    udp.length = ph.length;
    struct mbuf *bp = htonudp(&udp, data, &ph);
    if (bp == nullptr) {
        Net_error = NO_MEM;
        return 0;
    }
    Udp_mib[udpOutDatagrams].value.integer++;
    ip_send(ph.source, ph.dest, UDP_PTCL, tos, ttl, bp, ph.length, id, df);
    return ph.length;
}

int recv_udp(struct udp_cb *up, struct socket *fsocket, struct mbuf **bp) {
    return recv_udp_at(up, fsocket, nullptr, bp);
}

int recv_udp_at(struct udp_cb *up, struct socket *fsocket, struct socket *lsocket,
                struct mbuf **bp) {
    if (up == nullptr) {
        Net_error = NO_CONN;
        return -1;
    }
    if (up->rcvcnt == 0 || up->rcvq == nullptr) {
        Net_error = WOULDBLK;
        return -1;
    }
    struct mbuf *dp = dequeue(&up->rcvq);
    up->rcvcnt--;
    struct socket sender {}, local {};
    pullup(&dp, &sender, sizeof sender);
    pullup(&dp, &local, sizeof local);
    if (fsocket != nullptr)
        *fsocket = sender;
    if (lsocket != nullptr)
        *lsocket = local;
    int len = len_p(dp);
    up->rcvbytes -= len;
    if (up->rcvbytes < 0)
        up->rcvbytes = 0;
    if (bp != nullptr)
        *bp = dp;
    else
        free_p(dp);
    return len;
}

int del_udp(struct udp_cb *conn) {
    struct udp_cb **pp;
    for (pp = &Udps; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == conn)
            break;
    if (conn == nullptr || *pp == nullptr) {
        Net_error = INVALID;
        return -1;
    }
    *pp = conn->next;
    free_q(&conn->rcvq);
    k_free(conn);
    return 0;
}

// The endpoint for (address, port), moved to the front; null when none.
static struct udp_cb *lookup_udp(int32 address, uint16 port) {
    struct udp_cb *prev = nullptr;
    for (struct udp_cb *up = Udps; up != nullptr; prev = up, up = up->next) {
        if (up->k_socket.port != port)
            continue;
        if (up->k_socket.address != address && up->k_socket.address != 0)
            continue;
        if (prev != nullptr) {
            prev->next = up->next;
            up->next = Udps;
            Udps = up;
        }
        return up;
    }
    return nullptr;
}

void udp_input(struct iface *iface, struct ip *ip, struct mbuf *bp, int rxbroadcast) {
    char hdr[UDPHDR];
    uint16 dlen = len_p(bp);
    if (ip == nullptr || dlen < UDPHDR || !peek(bp, hdr, UDPHDR)) {
        Udp_mib[udpInErrors].value.integer++;
        free_p(bp);
        return;
    }
    // The UDP length may be shorter than what IP delivered (link padding),
    // never longer, and never shorter than its own header.
    uint16 ulen = get16(hdr + 4);
    if (ulen < UDPHDR || ulen > dlen) {
        Udp_mib[udpInErrors].value.integer++;
        free_p(bp);
        return;
    }
    trim_mbuf(&bp, ulen);
    if (get16(hdr + 6) != 0) {
        struct pseudo_header ph {};
        ph.source = ip->source;
        ph.dest = ip->dest;
        ph.protocol = UDP_PTCL;
        ph.length = ulen;
        if (cksum(&ph, bp, ulen) != 0) {
            Udp_mib[udpInErrors].value.integer++;
            free_p(bp);
            return;
        }
    }
    struct udp udp {};
    ntohudp(&udp, &bp);

    struct socket lsocket {};
    lsocket.address = (rxbroadcast && iface != nullptr) ? iface->addr : ip->dest;
    lsocket.port = udp.dest;

    if (Udp_hooks.axudp_frame != nullptr && Udp_hooks.axudp_input != nullptr &&
        Udp_hooks.axudp_frame(&udp)) {
        Udp_hooks.axudp_input(iface, ip, &udp, bp, rxbroadcast);
        return;
    }
    if (udp.source == IPIP_UDPPORT && udp.dest == IPIP_UDPPORT) {
        ipip_recv(iface, ip, bp, rxbroadcast);
        return;
    }
    // Deliberate: the internal APRS ports take only datagrams that came
    // over Loopback, i.e. from the station itself; what reaches
    // UDP_APRS_RF is transmitted on the radio, and a sender address alone
    // could be forged by any host.
    if ((udp.dest == UDP_APRS_RF || udp.dest == UDP_APRS_IS) && iface != &Loopback) {
        Udp_drops[UDPD_REMOTE]++;
        free_p(bp);
        return;
    }
    if (udp.dest == UDP_APRS_RF && Udp_hooks.aprsd_torf != nullptr) {
        Udp_hooks.aprsd_torf(iface, bp, ip);
        return;
    }

    struct udp_cb *up = lookup_udp(lsocket.address, lsocket.port);
    if (up == nullptr) {
        if (!rxbroadcast && Ip_hooks.icmp_output != nullptr) {
            // The unreachable message quotes the header as the sender built it.
            struct mbuf *whole = put_header(&udp, bp);
            bp = nullptr;
            if (whole != nullptr)
                Ip_hooks.icmp_output(ip, whole, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, nullptr);
            free_p(whole);
        }
        Udp_mib[udpNoPorts].value.integer++;
        free_p(bp);
        return;
    }
    uint16 len = len_p(bp);
    // Deliberate: an endpoint's queue is capped; a flood at a port nobody
    // reads must not take all memory.
    if (up->rcvcnt > 0 && (up->rcvcnt >= UDP_QMAX || up->rcvbytes + len > UDP_QBYTES)) {
        Udp_drops[UDPD_QFULL]++;
        free_p(bp);
        return;
    }
    struct socket sender {};
    sender.address = ip->source;
    sender.port = udp.source;
    // The address the datagram was sent to travels with it, so that a
    // server bound to any address can answer from that one.
    bp = pushdown(bp, sizeof sender + sizeof lsocket);
    if (bp == nullptr)
        return;
    memcpy(bp->data, &sender, sizeof sender);
    memcpy(bp->data + sizeof sender, &lsocket, sizeof lsocket);
    enqueue(&up->rcvq, bp);
    up->rcvcnt++;
    up->rcvbytes += len;
    Udp_mib[udpInDatagrams].value.integer++;
    if (up->r_upcall != nullptr)
        up->r_upcall(iface, up, up->rcvcnt);
}

void udp_init(void) {
    Ip_hooks.udp_input = udp_input;
    Ip_hooks.send_udp = send_udp;
    sockudp_init();
}
