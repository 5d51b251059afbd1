// AX.25 tunnelled through IP (protocol 93) and UDP.
//
// Output: ax25 -> ifp->raw == axip_raw() -> FCS appended (low byte first)
//           -> ip_send(protocol 93) | send_udp(source port -> dest port)
// Input:  ip_recv() -> Ip_hooks.axip_input == axip_input()      (protocol 93)
//         udp_input() -> Udp_hooks.axudp_frame/axudp_input       (UDP)
//           -> slot by sender (and port pair) -> FCS check -> ax_recv()
//
// Each tunnel takes one slot of `Axip`; its interface's dev is the slot.
// Input runs in the network process and never waits. Tunnels whose remote
// end was given as a host name are re-resolved every 30 minutes by the
// process "axip resolver": the slot's timer only marks it due, so name
// lookups never stall the "timer" process.
#ifndef KROV_INET_AXIP_H
#define KROV_INET_AXIP_H

#include <cstdint>

#include "kernel/kernel.h"

struct iface;
struct ip;
struct mbuf;
struct udp;

#define AXIP_DEFPORT 93              // UDP source and destination port by default
#define AXIP_RESOLVE_MS 1800000L     // ms between re-resolutions of a host name
#define AXIP_DEFMAX 24               // slots when no positive number is given
#define AXIP_NAMELEN 6               // characters of an interface name at most

typedef struct {
    uint32 ipaddr;          // remote address, host order; 0: slot free
    int source;             // local UDP port; 0 for IP protocol 93
    int dest;               // remote UDP port; 0 for IP protocol 93
    struct timer resolv_t;  // re-resolution
    char *axhost;           // owned: the remote host as given
    // Kept beyond the classic record:
    unsigned gen;           // bumped on every attach and detach of the slot
    char due;               // re-resolution wanted
    char busy;              // taken by an attach that is still resolving
} AXIPCFG;
extern AXIPCFG *Axip;
extern int Axip_max; // slots of Axip

// Drops, one counter each.
enum axip_drop {
    AXIPD_NOSLOT,  // from a host (or port pair) no tunnel names
    AXIPD_NOIFACE, // the slot has no interface
    AXIPD_SHORT,   // too short to hold an FCS and a frame
    AXIPD_FCS,     // the FCS did not match
    AXIPD_N
};
extern uint32 Axip_drops[AXIPD_N];
extern const char *const Axip_droplabels[AXIPD_N];

// Allocates the table (howmany < 1: AXIP_DEFMAX slots) and plugs the
// inputs into IP and UDP and the destination into ifconfig. Once at
// start-up.
void init_max_ax25(int howmany);

// FCS-16 of HDLC (RFC 1662) over len bytes at buf / over a whole chain.
uint16 axip_fcs(const uint8_t *buf, long len);
uint16 axip_fcs_p(const struct mbuf *bp);

// raw of a tunnel interface: sends frame (consumed) with its FCS. 0, or -1.
int axip_raw(struct iface *ifp, struct mbuf *frame);
// stop of a tunnel interface: frees the slot.
int axip_stop(struct iface *ifp);
// Protocol 93 input: bp (frame and FCS) consumed, ip borrowed.
void axip_input(struct iface *iface, struct ip *ip, struct mbuf *bp, int rxbroadcast);
// UDP: nonzero when a slot has this (source, dest) port pair.
int axudp_frame(const struct udp *udp);
// UDP input of a datagram axudp_frame() took: bp consumed.
void axudp_input(struct iface *iface, struct ip *ip, const struct udp *udp, struct mbuf *bp,
                 int rxbroadcast);

// attach axip <name> <mtu> <remote-hostid> [callsign]
// attach axudp <name> <mtu> <remote-hostid> [callsign] [src port] [dest port]
// (argv[0] is "axip" or "axudp").
int doattachaxip(int argc, char *argv[], void *p);

#endif
