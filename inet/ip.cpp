// IPv4 datagram layer: header codec and checksum, sending, input and
// forwarding, local delivery to raw receivers and transports, IP-in-IP.
//
// Output: ip_send() -> htonip() -> net_enqueue(Hopper). Input, in the
// network process: ip_netinput() -> ip_route() -> [header checks, IP heard,
// options] -> ip_recv() (ours or broadcast) or [TTL, rt_lookup(), k_send()
// or ip_fragment()]. ip_recv() -> fraghandle() (ipfrag.cpp) -> Raw_ip
// copies -> Iplink row. ipip_recv() puts an inner datagram back on Hopper
// for Encap; ip_encap() is Encap's k_send. Nothing here waits.
#include "inet/ip.h"

#include <cstring>

#include "ax25/ax25.h"
#include "iface/iface.h"
#include "inet/ipint.h"
#include "inet/iproute.h"
#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "kernel/files.h"
#include "kernel/mbuf.h"

struct mib_entry Ip_mib[NUMIPMIB + 1] = {
    {"", {0}},
    {"ipForwarding", {1}},
    {"ipDefaultTTL", {MAXTTL}},
    {"ipInReceives", {0}},
    {"ipInHdrErrors", {0}},
    {"ipInAddrErrors", {0}},
    {"ipForwDatagrams", {0}},
    {"ipInUnknownProtos", {0}},
    {"ipInDiscards", {0}},
    {"ipInDelivers", {0}},
    {"ipOutRequests", {0}},
    {"ipOutDiscards", {0}},
    {"ipOutNoRoutes", {0}},
    {"ipReasmTimeout", {30}},
    {"ipReasmReqds", {0}},
    {"ipReasmOKs", {0}},
    {"ipReasmFails", {0}},
    {"ipFragOKs", {0}},
    {"ipFragFails", {0}},
    {"ipFragCreates", {0}},
};

uint32 Ip_drops[IPD_N];
const char *const Ip_droplabels[IPD_N] = {
    "IP-in-IP from a host that is no encapsulation gateway",
    "IP-in-IP with our own or a loopback inner source",
    "IP-in-IP with a truncated inner header",
    "raw receiver queue full",
    "IP-in-UDP route without UDP",
};

int32 Ip_addr;
int EncapPID = IP_PTCL;
uint16 id_cntr;
struct raw_ip *Raw_ip;
struct ip_hooks Ip_hooks;

static void ipl_tcp(struct iface *ifp, struct ip *ip, struct mbuf *bp, int rxbroadcast) {
    Ip_hooks.tcp_input(ifp, ip, bp, rxbroadcast);
}
static void ipl_udp(struct iface *ifp, struct ip *ip, struct mbuf *bp, int rxbroadcast) {
    Ip_hooks.udp_input(ifp, ip, bp, rxbroadcast);
}
static void ipl_icmp(struct iface *ifp, struct ip *ip, struct mbuf *bp, int rxbroadcast) {
    Ip_hooks.icmp_input(ifp, ip, bp, rxbroadcast);
}
static void ipl_axip(struct iface *ifp, struct ip *ip, struct mbuf *bp, int rxbroadcast) {
    Ip_hooks.axip_input(ifp, ip, bp, rxbroadcast);
}

struct iplink Iplink[] = {
    {TCP_PTCL, ipl_tcp},   {UDP_PTCL, ipl_udp},  {ICMP_PTCL, ipl_icmp}, {IP_PTCL, ipip_recv},
    {IP4_PTCL, ipip_recv}, {AX25_PTCL, ipl_axip}, {0, nullptr},
};

// The Iplink row of protocol whose module is plugged in, or null.
static const struct iplink *iplink_find(unsigned char protocol) {
    for (const struct iplink *ipp = Iplink; ipp->funct != nullptr; ipp++) {
        if (ipp->proto != protocol)
            continue;
        ip_inputfn hook = ipp->funct;
        if (hook == ipl_tcp)
            hook = Ip_hooks.tcp_input;
        else if (hook == ipl_udp)
            hook = Ip_hooks.udp_input;
        else if (hook == ipl_icmp)
            hook = Ip_hooks.icmp_input;
        else if (hook == ipl_axip)
            hook = Ip_hooks.axip_input;
        return hook != nullptr ? ipp : nullptr;
    }
    return nullptr;
}

void ip_icmp(struct ip *ip, struct mbuf *data, unsigned char type, unsigned char code,
             union icmp_args *args) {
    if (Ip_hooks.icmp_output != nullptr)
        Ip_hooks.icmp_output(ip, data, type, code, args);
}

// --- checksum ---

uint16 eac(int32 sum) {
    uint32 s = static_cast<uint32>(sum);
    while (s > 0xffff)
        s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16>(s);
}

uint16 cksum(struct pseudo_header *ph, struct mbuf *m, uint16 len) {
    uint32 sum = 0;
    if (ph != nullptr) {
        sum += (static_cast<uint32>(ph->source) >> 16) + (static_cast<uint32>(ph->source) & 0xffff);
        sum += (static_cast<uint32>(ph->dest) >> 16) + (static_cast<uint32>(ph->dest) & 0xffff);
        sum += ph->protocol;
        sum += ph->length;
    }
    // Summed in byte order of the string: an odd byte left at the end of
    // one mbuf pairs with the first of the next.
    int pending = -1;
    for (; m != nullptr && len != 0; m = m->next) {
        const unsigned char *cp = reinterpret_cast<const unsigned char *>(m->data);
        uint16 n = m->cnt < len ? m->cnt : len;
        len = static_cast<uint16>(len - n);
        if (n == 0)
            continue;
        if (pending >= 0) {
            sum += static_cast<uint32>((pending << 8) | *cp++);
            n--;
            pending = -1;
        }
        uint16 words = n / 2;
        if (words != 0)
            sum += lcsum(reinterpret_cast<const uint16 *>(cp), words);
        if (n & 1)
            pending = cp[n - 1];
        sum = eac(static_cast<int32>(sum));
    }
    if (pending >= 0)
        sum += static_cast<uint32>(pending << 8);
    return static_cast<uint16>(~eac(static_cast<int32>(sum)));
}

// --- header codec ---

struct mbuf *htonip(struct ip *ip, struct mbuf *data, int cflag) {
    unsigned optlen = ip->optlen > IP_MAXOPT ? IP_MAXOPT : ip->optlen;
    unsigned hdr_len = (IPLEN + optlen + 3) & ~3u;
    struct mbuf *bp = pushdown(data, static_cast<uint16>(hdr_len));
    if (bp == nullptr)
        return nullptr;
    char *cp = bp->data;
    *cp++ = static_cast<char>((ip->version << 4) | (hdr_len >> 2));
    *cp++ = static_cast<char>(ip->tos);
    cp = put16(cp, ip->length);
    cp = put16(cp, ip->id);
    uint16 fl_offs = static_cast<uint16>((ip->offset >> 3) & 0x1fff);
    if (ip->flags.congest)
        fl_offs |= 0x8000;
    if (ip->flags.df)
        fl_offs |= 0x4000;
    if (ip->flags.mf)
        fl_offs |= 0x2000;
    cp = put16(cp, fl_offs);
    *cp++ = static_cast<char>(ip->ttl);
    *cp++ = static_cast<char>(ip->protocol);
    char *ckp = cp;
    cp = put16(cp, cflag == IP_CS_OLD ? ip->checksum : 0);
    cp = put32(cp, ip->source);
    cp = put32(cp, ip->dest);
    memset(cp, 0, hdr_len - IPLEN);
    memcpy(cp, ip->options, optlen);
    if (cflag != IP_CS_OLD) {
        uint16 ck = static_cast<uint16>(
            ~lcsum(reinterpret_cast<const uint16 *>(bp->data), static_cast<uint16>(hdr_len / 2)));
        put16(ckp, ck);
        ip->checksum = ck;
    }
    return bp;
}

// Copies up to n leading bytes of bp into buf without consuming them.
static uint16 peek(const struct mbuf *bp, char *buf, uint16 n) {
    uint16 got = 0;
    for (; bp != nullptr && got < n; bp = bp->next) {
        uint16 k = bp->cnt < n - got ? bp->cnt : static_cast<uint16>(n - got);
        if (k == 0)
            continue; // an empty mbuf may have no data area at all
        memcpy(buf + got, bp->data, k);
        got = static_cast<uint16>(got + k);
    }
    return got;
}

int ntohip(struct ip *ip, struct mbuf **bpp) {
    char hdr[IPLEN + IP_MAXOPT];
    if (bpp == nullptr || peek(*bpp, hdr, 1) < 1)
        return -1;
    unsigned ihl = (static_cast<unsigned char>(hdr[0]) & 0xf) * 4u;
    if (ihl < IPLEN || peek(*bpp, hdr, static_cast<uint16>(ihl)) < ihl)
        return -1;
    pullup(bpp, nullptr, static_cast<uint16>(ihl));
    const unsigned char *u = reinterpret_cast<const unsigned char *>(hdr);
    ip->version = static_cast<unsigned char>(u[0] >> 4);
    ip->tos = u[1];
    ip->length = get16(hdr + 2);
    ip->id = get16(hdr + 4);
    uint16 fl_offs = get16(hdr + 6);
    ip->offset = static_cast<uint16>((fl_offs & 0x1fff) << 3);
    ip->flags.congest = (fl_offs & 0x8000) != 0;
    ip->flags.df = (fl_offs & 0x4000) != 0;
    ip->flags.mf = (fl_offs & 0x2000) != 0;
    ip->ttl = u[8];
    ip->protocol = u[9];
    ip->checksum = get16(hdr + 10);
    ip->source = get32(hdr + 12);
    ip->dest = get32(hdr + 16);
    ip->optlen = static_cast<unsigned char>(ihl - IPLEN);
    memcpy(ip->options, hdr + IPLEN, ip->optlen);
    return static_cast<int>(ihl);
}

// --- sending ---

int ip_send(int32 source, int32 dest, char protocol, char tos, char ttl, struct mbuf *bp,
            uint16 length, uint16 id, char df) {
    Ip_mib[ipOutRequests].value.integer++;
    if (source == 0)
        source = locaddr(dest);
    if (length == 0)
        length = len_p(bp);
    else if (len_p(bp) > length)
        trim_mbuf(&bp, length);
    else
        length = len_p(bp);
    if (id == 0)
        id = id_cntr++;
    if (ttl == 0)
        ttl = static_cast<char>(Ip_mib[ipDefaultTTL].value.integer);
    // Deliberate: a payload too long for the 16-bit total length is refused
    // instead of going out with a wrapped length.
    if (static_cast<uint32>(length) + IPLEN > 0xffff) {
        Ip_mib[ipOutDiscards].value.integer++;
        free_p(bp);
        return -1;
    }
    struct ip ip = {};
    ip.version = IPVERSION;
    ip.tos = static_cast<unsigned char>(tos);
    ip.length = static_cast<uint16>(length + IPLEN);
    ip.id = id;
    ip.flags.df = df != 0;
    ip.ttl = static_cast<unsigned char>(ttl);
    ip.protocol = static_cast<unsigned char>(protocol);
    ip.source = source;
    ip.dest = dest;
    struct mbuf *dg = htonip(&ip, bp, IP_CS_NEW);
    if (dg == nullptr)
        return -1; // htonip freed the payload
    struct iface *ifp = nullptr;
    if (ismyaddr(dest) != nullptr) {
        ifp = &Loopback;
        Loopback.ipsndcnt++;
        Loopback.rawsndcnt++;
        Loopback.lastsent = secclock();
    }
    return net_enqueue(ifp, CLASS_NONE, dg) == 0 ? 0 : -1;
}

// --- input ---

// Walks the options of ip (network process). 0 to go on, -1 when the
// datagram was answered with a Parameter Problem (or must be dropped).
// Sets *strict for a strict source route and *newck when a rewritten
// option needs a new header checksum.
static int ip_options(struct ip *ip, struct mbuf *data, int rxbroadcast, int *strict, int *newck) {
    unsigned optlen = ip->optlen;
    unsigned char *opt = ip->options;
    for (unsigned i = 0; i < optlen;) {
        unsigned type = opt[i] & 0x1f;
        if (type == IP_EOL)
            break;
        if (type == IP_NOOP) {
            i++;
            continue;
        }
        unsigned left = optlen - i;
        unsigned olen = left >= 2 ? opt[i + 1] : 0;
        bool bad = left < 2 || olen < 2 || olen > left;
        if (!bad && (type == IP_LSROUTE || type == IP_SSROUTE || type == IP_RROUTE) && olen <= 2)
            bad = true;
        // Deliberate: a route pointer below 4 points into the option's own
        // type/length/pointer bytes (or before the options); it is taken as
        // malformed instead of being followed there.
        unsigned ptr = !bad && olen >= 3 ? opt[i + 2] : 0;
        if (!bad && type == IP_RROUTE && ptr < 4)
            bad = true;
        if (bad) {
            if (!rxbroadcast) {
                union icmp_args args = {};
                args.pointer = static_cast<unsigned char>(IPLEN + i);
                ip_icmp(ip, data, ICMP_PARAM_PROB, 0, &args);
            }
            return -1;
        }
        switch (type) {
        case IP_SSROUTE:
            *strict = 1;
            [[fallthrough]];
        case IP_LSROUTE:
            if (ismyaddr(ip->dest) != nullptr && ptr >= 4 && ptr + 3 <= olen) {
                unsigned char *slot = &opt[i + ptr - 1];
                ip->dest = get32(reinterpret_cast<char *>(slot));
                put32(reinterpret_cast<char *>(slot), locaddr(ip->dest));
                opt[i + 2] = static_cast<unsigned char>(ptr + 4);
                *newck = 1;
            }
            break;
        case IP_RROUTE:
            if (ptr + 3 <= olen) {
                put32(reinterpret_cast<char *>(&opt[i + ptr - 1]), locaddr(ip->dest));
                opt[i + 2] = static_cast<unsigned char>(ptr + 4);
                *newck = 1;
            } else if (ptr != olen + 1) {
                if (!rxbroadcast) {
                    union icmp_args args = {};
                    args.pointer = static_cast<unsigned char>(IPLEN + i);
                    ip_icmp(ip, data, ICMP_PARAM_PROB, 0, &args);
                }
                return -1;
            }
            // Deliberate: a full route (pointer just past the end) goes on
            // unrecorded without a Parameter Problem: it is a valid
            // datagram, and an error would be sent for every one.
            break;
        default:
            break;
        }
        i += olen;
    }
    return 0;
}

int ip_proc(struct iface *iface, struct mbuf *bp) {
    return ip_route(iface, bp, 0);
}

int ip_route(struct iface *i_iface, struct mbuf *bp, int rxbroadcast) {
    struct ip ip;
    int strict = 0, newck = 0;
    if (i_iface != nullptr) {
        Ip_mib[ipInReceives].value.integer++;
        i_iface->iprecvcnt++;
    }
    uint16 have = len_p(bp);
    char hdr[IPLEN + IP_MAXOPT];
    uint16 got = peek(bp, hdr, sizeof hdr);
    unsigned ihl = got >= 1 ? (static_cast<unsigned char>(hdr[0]) & 0xf) * 4u : 0;
    if (have < IPLEN || ihl < IPLEN || ihl > got ||
        lcsum(reinterpret_cast<const uint16 *>(hdr), static_cast<uint16>(ihl / 2)) != 0xffff ||
        (static_cast<unsigned char>(hdr[0]) >> 4) != IPVERSION || ntohip(&ip, &bp) == -1) {
        Ip_mib[ipInHdrErrors].value.integer++;
        free_p(bp);
        return -1;
    }
    if (i_iface != nullptr && i_iface->type != CLASS_AX25 && (i_iface->flags & IF_IPHEARD))
        log_ipheard(ip.source, i_iface);

    // Deliberate: a total length shorter than the header or longer than
    // what arrived is a broken header, not something to trim to or forward.
    if (ip.length < ihl || ip.length > have) {
        Ip_mib[ipInHdrErrors].value.integer++;
        free_p(bp);
        return -1;
    }
    trim_mbuf(&bp, static_cast<uint16>(ip.length - ihl));
    if (bp == nullptr || len_p(bp) == 0) {
        Ip_mib[ipInHdrErrors].value.integer++;
        free_p(bp);
        return -1;
    }
    if (ip.optlen != 0 && ip_options(&ip, bp, rxbroadcast, &strict, &newck) == -1) {
        free_p(bp);
        return -1;
    }
    if (rxbroadcast || ismyaddr(ip.dest) != nullptr) {
        // Broadcasts are delivered here and never forwarded.
        ip_recv(i_iface, &ip, bp, rxbroadcast);
        return 0;
    }

    // Our own datagrams leave with the TTL they were given (hop tracing
    // sends TTL 1); only received ones spend a hop here.
    if (i_iface != nullptr) {
        Ip_mib[ipForwDatagrams].value.integer++;
        if (ip.ttl <= 1) {
            if (Ip_hooks.icmp_timeexceed == nullptr || *Ip_hooks.icmp_timeexceed)
                ip_icmp(&ip, bp, ICMP_TIME_EXCEED, ICMP_TTL_EXCEED, nullptr);
            Ip_mib[ipInHdrErrors].value.integer++;
            free_p(bp);
            return -1;
        }
        ip.ttl--;
        // Incremental update for the TTL byte going down by one.
        ip.checksum = eac(static_cast<int32>(ip.checksum) + 0x100);
    }

    struct route *rp = rt_lookup(ip.dest);
    if (rp == nullptr) {
        ip_icmp(&ip, bp, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, nullptr);
        Ip_mib[ipOutNoRoutes].value.integer++;
        free_p(bp);
        return -1;
    }
    rp->uses++;
    struct iface *ifp = rp->iface->forw != nullptr ? rp->iface->forw : rp->iface;
    int32 gateway = rp->gateway != 0 ? rp->gateway : ip.dest;
    if (strict && gateway != ip.dest) {
        ip_icmp(&ip, bp, ICMP_DEST_UNREACH, ICMP_ROUTE_FAIL, nullptr);
        Ip_mib[ipOutNoRoutes].value.integer++;
        free_p(bp);
        return -1;
    }
    int prec = ip.tos >> 5;
    int del = ip.tos & 0x10;
    int tput = ip.tos & 0x08;
    int rel = ip.tos & 0x04;
    if (ifp == &Encap)
        Encap.protocol = rp->protocol;
    if (ifp->k_send == nullptr) {
        Ip_mib[ipOutDiscards].value.integer++;
        free_p(bp);
        return -1;
    }
    if (ip.length <= ifp->mtu) {
        struct mbuf *dg = htonip(&ip, bp, newck ? IP_CS_NEW : IP_CS_OLD);
        if (dg == nullptr)
            return -1;
        ifp->ipsndcnt++;
        return ifp->k_send(dg, ifp, gateway, prec, del, tput, rel);
    }
    if (ip.flags.df) {
        union icmp_args args = {};
        args.mtu = ifp->mtu;
        ip_icmp(&ip, bp, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, &args);
        Ip_mib[ipFragFails].value.integer++;
        free_p(bp);
        return -1;
    }
    return ip_fragment(&ip, bp, ifp, gateway, prec, del, tput, rel);
}

int ip_fragment(struct ip *ip, struct mbuf *bp, struct iface *ifp, int32 gateway, int prec,
                int del, int tput, int rel) {
    unsigned hdr_len = IPLEN + ip->optlen;
    // Deliberate: an MTU that leaves no room for 8 data bytes (only a
    // misconfigured link has one) fails instead of looping for ever.
    if (ifp->mtu < hdr_len + 8) {
        Ip_mib[ipFragFails].value.integer++;
        free_p(bp);
        return -1;
    }
    const uint16 base = ip->offset;
    const char last_mf = ip->flags.mf;
    unsigned offset = base;
    unsigned remaining = len_p(bp);
    while (remaining > 0) {
        struct ip fip = *ip;
        unsigned fragsize;
        if (remaining + hdr_len <= ifp->mtu) {
            fragsize = remaining;
            fip.flags.mf = last_mf;
        } else {
            fragsize = (ifp->mtu - hdr_len) & ~7u;
            fip.flags.mf = 1;
        }
        fip.offset = static_cast<uint16>(offset);
        fip.length = static_cast<uint16>(fragsize + hdr_len);
        struct mbuf *f = nullptr;
        if (dup_p(&f, bp, static_cast<uint16>(offset - base), static_cast<uint16>(fragsize)) !=
            fragsize) {
            free_p(f);
            Ip_mib[ipFragFails].value.integer++;
            free_p(bp);
            return -1;
        }
        struct mbuf *dg = htonip(&fip, f, IP_CS_NEW);
        if (dg == nullptr) {
            Ip_mib[ipFragFails].value.integer++;
            free_p(bp);
            return -1;
        }
        ifp->ipsndcnt++;
        Ip_mib[ipFragCreates].value.integer++;
        if (ifp->k_send(dg, ifp, gateway, prec, del, tput, rel) == -1) {
            Ip_mib[ipFragFails].value.integer++;
            free_p(bp);
            return -1;
        }
        offset += fragsize;
        remaining -= fragsize;
    }
    Ip_mib[ipFragOKs].value.integer++;
    free_p(bp);
    return 0;
}

void ip_recv(struct iface *iface, struct ip *ip, struct mbuf *bp, int rxbroadcast) {
    if ((bp = fraghandle(ip, bp)) == nullptr)
        return;
    Ip_mib[ipInDelivers].value.integer++;
    int rxcnt = 0;
    uint16 datalen = len_p(bp);
    for (struct raw_ip **rpp = &Raw_ip; *rpp != nullptr;) {
        struct raw_ip *rp = *rpp;
        if (rp->protocol == -1) {
            *rpp = rp->next;
            k_free(rp);
            continue;
        }
        rpp = &rp->next;
        if (rp->protocol != ip->protocol)
            continue;
        rxcnt++;
        if (len_q(rp->rcvq) >= RAW_IP_QMAX) {
            // Deliberate: a receiver that does not read loses datagrams
            // (counted) instead of holding memory without bound.
            Ip_drops[IPD_RAWFULL]++;
            continue;
        }
        struct mbuf *copy = copy_p(bp, datalen);
        if (datalen != 0 && copy == nullptr)
            continue;
        struct ip rip = *ip;
        if ((copy = htonip(&rip, copy, IP_CS_OLD)) == nullptr)
            continue;
        enqueue(&rp->rcvq, copy);
        if (rp->r_upcall != nullptr)
            rp->r_upcall(rp);
    }
    if (static_cast<unsigned>(IPLEN + ip->optlen + datalen) == ip->length) {
        const struct iplink *ipp = iplink_find(ip->protocol);
        if (ipp != nullptr) {
            ipp->funct(iface, ip, bp, rxbroadcast);
            return;
        }
        if (rxcnt == 0) {
            Ip_mib[ipInUnknownProtos].value.integer++;
            if (!rxbroadcast)
                ip_icmp(ip, bp, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, nullptr);
        }
    }
    free_p(bp);
}

void ipip_recv(struct iface *iface, struct ip *ip, struct mbuf *bp, int rxbroadcast) {
    (void)iface;
    (void)rxbroadcast;
    // Deliberate: only a gateway of one of our encapsulation routes may hand
    // us datagrams to route as our own, and never with one of our own or a
    // loopback source: anyone else could inject traffic past every check.
    if (!rt_isencapgw(ip->source)) {
        Ip_drops[IPD_IPIPSRC]++;
        free_p(bp);
        return;
    }
    char hdr[IPLEN];
    if (peek(bp, hdr, IPLEN) < IPLEN) {
        Ip_drops[IPD_IPIPHDR]++;
        free_p(bp);
        return;
    }
    int32 inner = get32(hdr + 12);
    if (ismyaddr(inner) != nullptr || ((static_cast<uint32>(inner) >> 24) == 127)) {
        Ip_drops[IPD_IPIPINNER]++;
        free_p(bp);
        return;
    }
    net_enqueue(&Encap, CLASS_NONE, bp);
}

int ip_encap(struct mbuf *bp, struct iface *iface, int32 gateway, int prec, int del, int tput,
             int rel) {
    (void)iface;
    (void)prec;
    (void)del;
    (void)tput;
    (void)rel;
    if (If_hooks.dump != nullptr)
        If_hooks.dump(&Encap, 0x01, CLASS_NONE, bp);
    Encap.rawsndcnt++;
    Encap.lastsent = secclock();
    if (gateway == 0) {
        struct ip ip;
        if (ntohip(&ip, &bp) != -1)
            ip_icmp(&ip, bp, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, nullptr);
        Ip_mib[ipOutNoRoutes].value.integer++;
        free_p(bp);
        return -1;
    }
    if (Encap.protocol == UDP_PTCL) {
        if (Ip_hooks.send_udp == nullptr) {
            Ip_drops[IPD_ENCAPUDP]++;
            free_p(bp);
            return -1;
        }
        struct socket lsock = {0, IPIP_UDPPORT};
        struct socket fsock = {gateway, IPIP_UDPPORT};
        return Ip_hooks.send_udp(&lsock, &fsock, 0, 0, bp, 0, 0, 0) > 0 ? 0 : -1;
    }
    return ip_send(0, gateway, static_cast<char>(EncapPID), 0, 0, bp, 0, 0, 0);
}

// --- raw receivers ---

struct raw_ip *raw_ip(int protocol, void (*r_upcall)(struct raw_ip *)) {
    auto *rp = static_cast<struct raw_ip *>(callocw(1, sizeof(struct raw_ip)));
    rp->protocol = protocol;
    rp->r_upcall = r_upcall;
    rp->user = -1;
    rp->next = Raw_ip;
    Raw_ip = rp;
    return rp;
}

void del_ip(struct raw_ip *rpp) {
    if (rpp == nullptr)
        return;
    rpp->protocol = -1;
    rpp->r_upcall = nullptr;
    free_q(&rpp->rcvq);
}
