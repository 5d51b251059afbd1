// UDP and ARP dumpers.
//
// The ARP packet is decoded from a copy so that a packet cut short still
// shows what was there before "bad packet". Link addresses are taken off
// the air: AX.25 ones go through trace_call(), others are shown in hex.
#include "trace/traceudp.h"

#include <cstdio>
#include <cstring>

#include "ax25/ax25addr.h"
#include "inet/arp.h"
#include "inet/ip.h"
#include "inet/netuser.h"
#include "inet/udp.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"
#include "trace/trace.h"
#include "trace/traceip.h"

// Prints UDP datagrams and ARP/RARP packets for the packet trace, as text on the session s.
// traceudp_init() registers both dumpers, udp_dump() by IP protocol and arp_dump() by link PID.
// Each takes its measurements from the buffer first, because decoding pulls the header off it. The
// DNS payload goes on through Udp_port_dump, which stays null until another module sets it.
void (*Udp_port_dump)(int s, uint16 port, struct mbuf **bpp);

void udp_dump(int s, struct mbuf **bpp, int32 source, int32 dest, int check) {
    const int compact = Trace_compact;
    uint16 dlen = len_p(*bpp);
    uint16 sum = 0;
    // Must run before ntohudp(), since the sum covers the header too. A zero checksum field means
    // the sender computed none, so it isn't verified; the length test comes first so that the
    // field is there to read. An intact datagram sums to 0.
    if (check && dlen >= UDPHDR && udpcksum(*bpp) != 0) {
        struct pseudo_header ph {};
        ph.source = source;
        ph.dest = dest;
        ph.protocol = UDP_PTCL;
        ph.length = dlen;
        sum = cksum(&ph, *bpp, dlen);
    }
    struct udp udp {};
    if (ntohudp(&udp, bpp) == -1) {
        usputs(s, compact ? "bad header\n" : "UDP: bad header\n");
        return;
    }
    if (!compact) {
        usprintf(s, "UDP: len %u %u->%u", static_cast<unsigned>(udp.length),
                 static_cast<unsigned>(udp.source), static_cast<unsigned>(udp.dest));
        if (udp.length > UDPHDR)
            usprintf(s, " Data %u", static_cast<unsigned>(udp.length - UDPHDR));
    }
    if (sum != 0)
        usprintf(s, " CHECKSUM ERROR (%u)", static_cast<unsigned>(udp.checksum));
    usputs(s, "\n");
    // Queries carry 53 as destination and replies as source, so both ends are tested. By now *bpp
    // starts at the payload, and is null if there was none.
    if (!compact && Udp_port_dump != nullptr && *bpp != nullptr) {
        if (udp.dest == 53 || udp.source == 53)
            Udp_port_dump(s, 53, bpp);
    }
}

// A link address of hardware type hw (len bytes) as text in buf (>= 64).
static const char *hwtext(char *buf, int hw, const char *addr, int len) {
    // A length other than ADDR_LEN falls through to hex, so trace_call() gets only full-size
    // addresses.
    if ((hw == ARP_AX25 || hw == ARP_NETROM) && len == ADDR_LEN)
        return trace_call(buf, addr);
    buf[0] = '\0';
    // Size 4 fits a colon, two digits and the terminator: bytes 0a 1b ff give "0a:1b:ff". A length
    // of 0 leaves the string empty.
    for (int i = 0; i < len && i < MAXHWALEN; i++)
        snprintf(buf + strlen(buf), 4, i == 0 ? "%02x" : ":%02x",
                 static_cast<unsigned char>(addr[i]));
    return buf;
}

static const char *const Arpops[] = {nullptr, "REQUEST", "REPLY", "REVERSE REQUEST",
                                     "REVERSE REPLY"};

void arp_dump(int s, struct mbuf **bpp, int) {
    const int compact = Trace_compact;
    uint16 len = len_p(*bpp);
    struct arp arp {};
    int r = ntoharp(&arp, bpp); // consumes the copy
    if (!compact)
        usprintf(s, "ARP: len %d", static_cast<int>(len));
    if (r == -1) {
        usputs(s, compact ? "bad packet\n" : " bad packet\n");
        return;
    }
    // The unsigned casts keep wire values from turning negative, so the one upper bound below is
    // enough before hw indexes the tables.
    const int hw = static_cast<uint16>(arp.hardware);
    const int hwalen = static_cast<unsigned char>(arp.hwalen);
    const bool known = hw < NHWTYPES;
    const bool isip = known && Arp_type[hw].hwalen != 0 && arp.protocol == Arp_type[hw].iptype;
    const int op = static_cast<uint16>(arp.opcode);
    char sbuf[64], tbuf[64];
    hwtext(sbuf, hw, arp.shwaddr, hwalen);
    hwtext(tbuf, hw, arp.thwaddr, hwalen);
    if (compact) {
        if (op == ARP_REQUEST)
            usputs(s, "REQ");
        else if (op == ARP_REPLY)
            usputs(s, "REP");
        else
            usprintf(s, "%d", op);
        usprintf(s, " %s@", sbuf);
        usprintf(s, "%s->", inet_ntoa(arp.sprotaddr));
        usprintf(s, "%s@", tbuf);
        usprintf(s, "%s\n", inet_ntoa(arp.tprotaddr));
        return;
    }
    if (known)
        usprintf(s, " hwtype %s", Arptypes[hw]);
    else
        usprintf(s, " hwtype %d", hw);
    if (!known || hwalen != Arp_type[hw].hwalen)
        usprintf(s, " hwlen %u", static_cast<unsigned>(hwalen));
    if (isip)
        usputs(s, " prot IP");
    else
        usprintf(s, " prot 0x%x prlen %u", static_cast<unsigned>(static_cast<uint16>(arp.protocol)),
                 static_cast<unsigned>(static_cast<unsigned char>(arp.pralen)));
    // Guards the Arpops index: 3 prints "REVERSE REQUEST", while 0 or 5 prints as a number.
    if (op >= ARP_REQUEST && op <= REVARP_REPLY)
        usprintf(s, " op %s", Arpops[op]);
    else
        usprintf(s, " op %u", static_cast<unsigned>(op));
    usputs(s, "\n");
    usputs(s, "sender");
    if (isip)
        usprintf(s, " IPaddr %s", inet_ntoa(arp.sprotaddr));
    usprintf(s, " hwaddr %s\n", sbuf);
    usputs(s, "target");
    if (isip)
        usprintf(s, " IPaddr %s", inet_ntoa(arp.tprotaddr));
    usprintf(s, " hwaddr %s\n", tbuf);
}

// ARP and RARP share one decoder; the opcode tells them apart in the output.
void traceudp_init(void) {
    trace_set_ipproto(UDP_PTCL, udp_dump);
    trace_set_pid(PID_ARP, arp_dump);
    trace_set_pid(PID_RARP, arp_dump);
}
