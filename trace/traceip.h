// The IP and ICMP trace dumpers, and the dispatch by IP protocol through
// which the transport dumpers (TCP, UDP) plug in.
//
// dump() -> trace_class(0, 6 or 16) or trace_pid(0xCC) -> ip_dump() ->
// Ip_dumpers[protocol] (icmp_dump, tcp/udp from their modules) on what is
// left of the private copy. Everything runs inside dump(), in the caller's
// process, and may wait (output flow control).
#ifndef KROV_TRACE_TRACEIP_H
#define KROV_TRACE_TRACEIP_H

#include <cstdint>

#include "kernel/kernel.h"

struct mbuf;

// Dumper of one IP protocol: decodes the transport header at *bpp (a private
// copy, data already trimmed to the datagram's length; pull what it decodes)
// for the datagram source -> dest (for pseudo-header checksums), printing
// to s; check: verify checksums. Compact forms when Trace_compact is set.
typedef void (*trace_ipfn)(int s, struct mbuf **bpp, int32 source, int32 dest, int check);

// Registers (or with null removes) the dumper of IP protocol proto. 0, or
// -1 for a number out of range.
int trace_set_ipproto(int proto, trace_ipfn fn);

// The IP dumper: header of *bpp, then the protocol's dumper.
void ip_dump(int s, struct mbuf **bpp, int check);
// The ICMP dumper (protocol 1).
void icmp_dump(int s, struct mbuf **bpp, int32 source, int32 dest, int check);

// Decodes the TCP header on *bpp (pulled off) of a segment source -> dest,
// printing to s; with check the checksum is verified over the pseudo
// header and the whole segment. May wait (output). (tracetcp.cpp)
void tcp_dump(int s, struct mbuf **bpp, int32 source, int32 dest, int check);

// Registers ip_dump for link classes 0, 6 and 16 and AX.25 PID 0xCC,
// icmp_dump for protocol 1 and tcp_dump for 6. Once at start-up, after
// trace_init().
void traceip_init(void);

#endif
