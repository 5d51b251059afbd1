// The UDP and ARP trace dumpers.
//
// ip_dump() -> trace_ipproto 17 -> udp_dump(); ax25_dump() -> PID 0xCD or
// 0xCE -> arp_dump(). Both run inside dump(), in the caller's process, on
// its private copy, and may wait (output flow control).
#ifndef KROV_TRACE_TRACEUDP_H
#define KROV_TRACE_TRACEUDP_H

#include "kernel/kernel.h"

struct mbuf;

void udp_dump(int s, struct mbuf **bpp, int32 source, int32 dest, int check);
void arp_dump(int s, struct mbuf **bpp, int check);

// Dumper of the data of a UDP datagram to or from a well-known port, or
// null: the DNS dumper plugs in here for port 53. Consumes *bpp's data as it
// likes (it is the dumper's private copy).
extern void (*Udp_port_dump)(int s, uint16 port, struct mbuf **bpp);

// Registers both. Once at start-up, after trace_init().
void traceudp_init(void);

#endif
