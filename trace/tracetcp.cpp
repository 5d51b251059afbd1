// The TCP trace dumper: one line per segment (ports, sequence numbers,
// flags, window, MSS option, data length), registered with the IP dumper
// for protocol 6 by traceip_init().
//
// ip_dump() -> tcp_dump() on the private copy; it pulls the header it
// decoded and leaves the data for the data dump. Runs inside dump(), in the
// caller's process, and may wait (output).
#include "inet/tcp.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"
#include "trace/trace.h"
#include "trace/traceip.h"

void tcp_dump(int s, struct mbuf **bpp, int32 source, int32 dest, int check) {
    if (bpp == nullptr || *bpp == nullptr)
        return;
    const uint16 seglen = len_p(*bpp);
    uint16 csum = 0;
    if (check) {
        struct pseudo_header ph = {};
        ph.source = source;
        ph.dest = dest;
        ph.protocol = TCP_PTCL;
        ph.length = seglen;
        csum = cksum(&ph, *bpp, seglen);
    }
    struct tcp seg;
    const int hdrlen = ntohtcp(&seg, bpp);
    if (hdrlen < 0) {
        usputs(s, Trace_compact ? "bad header\n" : "TCP: bad header\n");
        return;
    }
    const bool compact = Trace_compact != 0;
    if (compact)
        usprintf(s, "%u->%u", seg.source, seg.dest);
    else
        usprintf(s, "TCP: %u->%u Seq x%lx", seg.source, seg.dest, (unsigned long)seg.seq);
    if (seg.flags.ack && !compact)
        usprintf(s, " Ack x%lx", (unsigned long)seg.ack);
    if (seg.flags.congest)
        usputs(s, " CE");
    if (seg.flags.urg)
        usputs(s, " URG");
    if (seg.flags.ack)
        usputs(s, " ACK");
    if (seg.flags.psh)
        usputs(s, " PSH");
    if (seg.flags.rst)
        usputs(s, " RST");
    if (seg.flags.syn)
        usputs(s, " SYN");
    if (seg.flags.fin)
        usputs(s, " FIN");
    if (!compact)
        usprintf(s, " Wnd %u", seg.wnd);
    if (seg.flags.urg)
        usprintf(s, " UP x%x", seg.up);
    if (!compact) {
        if (seg.mss != 0)
            usprintf(s, " MSS %u", seg.mss);
        const int data = seglen - hdrlen;
        if (data > 0)
            usprintf(s, " Data %d", data);
    }
    if (check && csum != 0)
        usprintf(s, " CHECKSUM ERROR (%u)", seg.checksum);
    usputs(s, "\n");
}
