// IP and ICMP trace dumpers and the table of transport dumpers by protocol.
//
// (dump() ->) trace_class() / trace_pid() -> ip_dump() -> header line ->
//   Ip_dumpers[protocol]: icmp_dump() here, TCP and UDP from their modules;
//   IP in IP nests ip_dump(), AX.25 in IP goes to ax25_dump().
// icmp_dump() -> "Returned " -> ip_dump() of the returned header.
// Both run on dump()'s private copy and may wait in output. Every length is
// checked against the bytes present: a frame off the air may be anything.
#include "trace/traceip.h"

#include <cstdio>

#include "iface/iface.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "inet/netuser.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"
#include "trace/trace.h"

#define PID_IP 0xCC
#define TRACE_IP_NEST 4 // IP headers decoded inside one another at most

static trace_ipfn Ip_dumpers[256];
// Nesting of ip_dump (IP in IP, headers returned by ICMP): crafted frames
// could otherwise nest as deep as their length allows.
static int Ip_nest;

int trace_set_ipproto(int proto, trace_ipfn fn) {
    if (proto < 0 || proto > 255)
        return -1;
    Ip_dumpers[proto] = fn;
    return 0;
}

void traceip_init(void) {
    trace_set_class(CLASS_NONE, ip_dump);
    trace_set_class(CLASS_SLIP, ip_dump);
    trace_set_class(CLASS_NETROM, ip_dump);
    trace_set_pid(PID_IP, ip_dump);
    trace_set_ipproto(ICMP_PTCL, icmp_dump);
    trace_set_ipproto(TCP_PTCL, tcp_dump);
}

static void ip_dump_body(int s, struct mbuf **bpp, int check) {
    int compact = Trace_compact;
    if (!compact)
        usputs(s, "IP: ");
    uint16 avail = len_p(*bpp);
    // The header bytes as received, for the checksum test.
    unsigned char raw[IPLEN + IP_MAXOPT];
    uint16 rawlen = 0;
    if (avail >= IPLEN) {
        struct mbuf *cp = copy_p(*bpp, avail < sizeof raw ? avail : sizeof raw);
        rawlen = pullup(&cp, raw, sizeof raw);
        free_p(cp);
    }
    struct ip ip{};
    int hlen = avail >= IPLEN ? ntohip(&ip, bpp) : -1;
    if (hlen < IPLEN || hlen > rawlen) {
        usputs(s, "bad header\n");
        return;
    }
    if (!compact)
        usprintf(s, "len %u", static_cast<unsigned>(ip.length));
    usprintf(s, " %s", inet_ntoa(ip.source));
    if (compact)
        usprintf(s, "->%s", inet_ntoa(ip.dest));
    else
        usprintf(s, "->%s ihl %u ttl %u", inet_ntoa(ip.dest), static_cast<unsigned>(hlen),
                 static_cast<unsigned>(ip.ttl));
    if (!compact && ip.tos != 0)
        usprintf(s, " tos %u", static_cast<unsigned>(ip.tos));
    if (ip.offset != 0 || ip.flags.mf)
        usprintf(s, " id %u offs %u", static_cast<unsigned>(ip.id),
                 static_cast<unsigned>(ip.offset));
    if (ip.flags.congest)
        usputs(s, " CE");
    if (ip.flags.df)
        usputs(s, " DF");
    if (ip.flags.mf)
        usputs(s, " MF");
    if (check) {
        struct mbuf *hb = qdata(raw, static_cast<uint16>(hlen));
        if (cksum(nullptr, hb, static_cast<uint16>(hlen)) != 0)
            usprintf(s, " CHECKSUM ERROR (%u)", static_cast<unsigned>(ip.checksum));
        free_p(hb);
    }
    // Link padding behind the datagram is not the transport's.
    if (ip.length >= hlen && len_p(*bpp) > ip.length - hlen)
        trim_mbuf(bpp, static_cast<uint16>(ip.length - hlen));
    if (ip.offset != 0) {
        usputs(s, "\n");
        return;
    }
    switch (ip.protocol) {
    case ICMP_PTCL:
        usputs(s, compact ? " ICMP " : " prot ICMP\n");
        break;
    case IP_PTCL:
    case IP4_PTCL:
        usputs(s, compact ? " <= " : " prot IP\n");
        ip_dump(s, bpp, check);
        return;
    case TCP_PTCL:
        usputs(s, compact ? " TCP " : " prot TCP\n");
        break;
    case UDP_PTCL:
        usputs(s, compact ? " UDP " : " prot UDP\n");
        break;
    case AX25_PTCL:
        usputs(s, compact ? " <= " : " prot AX25\n");
        ax25_dump(s, bpp, check);
        return;
    default:
        usprintf(s, " prot %u\n", static_cast<unsigned>(ip.protocol));
        return;
    }
    if (Ip_dumpers[ip.protocol] != nullptr)
        Ip_dumpers[ip.protocol](s, bpp, ip.source, ip.dest, check);
    else if (compact)
        usputs(s, "\n"); // the compact line would stay open
}

void ip_dump(int s, struct mbuf **bpp, int check) {
    if (Ip_nest >= TRACE_IP_NEST) {
        usputs(s, "...\n");
        return;
    }
    Ip_nest++;
    ip_dump_body(s, bpp, check);
    Ip_nest--;
}

void icmp_dump(int s, struct mbuf **bpp, int32, int32, int check) {
    int compact = Trace_compact;
    uint16 len = len_p(*bpp);
    uint16 sum = check && len >= ICMPLEN ? cksum(nullptr, *bpp, len) : 0;
    unsigned char hdr[ICMPLEN];
    {
        struct mbuf *cp = copy_p(*bpp, ICMPLEN);
        if (pullup(&cp, hdr, ICMPLEN) != ICMPLEN) {
            free_p(cp);
            usputs(s, compact ? "bad header\n" : "ICMP: bad header\n");
            return;
        }
        free_p(cp);
    }
    struct icmp icmp{};
    ntohicmp(&icmp, bpp);
    char buf[8];
    const char *tname = icmp_text(buf, sizeof buf, Icmptypes, ICMP_TYPES, icmp.type);
    usprintf(s, compact ? "%s" : "ICMP: type %s", tname);
    const char *code = nullptr;
    if (icmp_isquery(icmp.type)) {
        if (!compact)
            usprintf(s, " id %u seq %u", static_cast<unsigned>(icmp.args.echo.id),
                     static_cast<unsigned>(icmp.args.echo.seq));
    } else if (icmp.type == ICMP_DEST_UNREACH || icmp.type == ICMP_REDIRECT ||
               icmp.type == ICMP_TIME_EXCEED) {
        code = icmp_codetext(buf, sizeof buf, icmp.type, icmp.code);
    }
    if (code != nullptr)
        usprintf(s, compact ? "%s" : " code %s", code);
    if (icmp.type == ICMP_REDIRECT)
        usprintf(s, " new gateway %s", inet_ntoa(icmp.args.address));
    if (icmp.type == ICMP_PARAM_PROB)
        usprintf(s, " pointer %u", static_cast<unsigned>(icmp.args.pointer));
    if (sum != 0)
        usprintf(s, " CHECKSUM ERROR (%u)", static_cast<unsigned>(get16(
                                                 reinterpret_cast<const char *>(hdr) + 2)));
    usputs(s, "\n");
    switch (icmp.type) {
    case ICMP_DEST_UNREACH:
    case ICMP_QUENCH:
    case ICMP_REDIRECT:
    case ICMP_TIME_EXCEED:
    case ICMP_PARAM_PROB:
        usputs(s, "Returned ");
        ip_dump(s, bpp, 0);
        break;
    default:
        break;
    }
}
