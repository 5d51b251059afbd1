// hop check: the route tracer. Empty UDP datagrams go out with a time to
// live rising from 1, to a destination port rising from Hoprport; the
// routers on the way answer Time Exceeded and the destination Port
// Unreachable, which a raw ICMP socket reads.
//
// dohop() -> subcmd -> dohopcheck() (own process) -> newsession(HOPCHECK)
//   -> a UDP socket connected to the host (for the local port) and a raw
//   ICMP socket -> per TTL: Hopquery probes (send_udp with the TTL), each
//   waiting up to Hopmaxwait seconds for the ICMP message about it.
// Runs in the command's process; waits in the resolver and the socket.
#ifndef KROV_APPS_HOP_H
#define KROV_APPS_HOP_H

#include <cstdint>

extern uint16_t Hopmaxttl;  // probes go up to TTL Hopmaxttl - 1 (30)
extern uint16_t Hopmaxwait; // seconds to wait for each answer (5)
extern uint16_t Hopquery;   // probes per TTL, 1..5 (3)
extern int Hoptrace;        // log each answer (off)
extern uint16_t Hoprport;   // first destination port (33434)

// hop check [-n] <host> | hop maxttl|maxwait|queries|trace [value]
int dohop(int argc, char *argv[], void *p);

#endif
