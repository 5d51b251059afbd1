// UDP: datagram endpoints for the socket layer, the resolver and the APRS
// server's internal ports, and the demultiplexing hooks that carry other
// protocols inside UDP.
//
//   ip_recv() -> udp_input() -> [checksum] -> AX.25-over-UDP tunnel
//     -> IP in UDP (ports 94/94) -> APRS radio port 16161 -> endpoint on Udps
//     -> no endpoint: ICMP port unreachable
//
// Input runs in the network process and never waits; r_upcall runs there
// too and must not wait. The user calls run in any process and never wait.
// Datagrams to the internal APRS ports (UDP_APRS_RF, UDP_APRS_IS) are taken
// only when they came over Loopback, i.e. from this station itself.
#ifndef KROV_INET_UDP_H
#define KROV_INET_UDP_H

#include <cstdint>

#include "inet/ip.h"
#include "inet/netuser.h"
#include "inet/tcp.h"
#include "kernel/kernel.h"

struct iface;
struct mbuf;

#define UDPHDR 8 // bytes of the header

#define UDP_APRS_RF 16161 // datagrams to transmit on the radio (APRS server)
#define UDP_APRS_IS 93    // lines heard on the radio, for the APRS gateway

// Queue caps of one endpoint: past either, new datagrams are dropped and
// counted (UDPD_QFULL). One datagram is always taken into an empty queue.
#define UDP_QMAX 64          // datagrams
#define UDP_QBYTES 131072L   // bytes of data

// The header, host order.
struct udp {
    uint16 source;
    uint16 dest;
    uint16 length;   // bytes: header and data
    uint16 checksum; // 0: the sender computed none
};

struct udp_cb;
// After a datagram was queued on up: the receiving interface (null for a
// local one) and the new rcvcnt. Runs in the network process; never waits.
typedef void (*udp_upcall)(struct iface *iface, struct udp_cb *up, int cnt);

// One endpoint, on Udps (most recently used first).
struct udp_cb {
    struct udp_cb *next;
    struct socket k_socket; // local address (0: any) and port
    udp_upcall r_upcall;    // may be null
    struct mbuf *rcvq;      // datagrams, each: sender's and local struct socket, then data
    int rcvcnt;             // datagrams on rcvq
    int user;               // owner's socket number, -1 when none
    long rcvbytes;          // bytes of data on rcvq (for UDP_QBYTES)
};
extern struct udp_cb *Udps;

// Statistics: 1 udpInDatagrams, 2 udpNoPorts, 3 udpInErrors,
// 4 udpOutDatagrams (index 0 unused).
enum { udpInDatagrams = 1, udpNoPorts, udpInErrors, udpOutDatagrams };
#define NUMUDPMIB 4
extern struct mib_entry Udp_mib[NUMUDPMIB + 1];

// Drops no MIB counter names, one counter each.
enum udp_drop {
    UDPD_QFULL,   // the endpoint's queue was at a cap
    UDPD_REMOTE,  // to an internal APRS port, but not from this station
    UDPD_N
};
extern uint32 Udp_drops[UDPD_N];
extern const char *const Udp_droplabels[UDPD_N];

// Failed user calls leave their reason in Net_error (inet/tcp.h): UDP uses
// CON_EXISTS, NO_CONN, NO_MEM, WOULDBLK and INVALID.

// What other modules lend UDP input; null until they plug in. All run in
// the network process and must not wait; bp is the data after the UDP
// header (consumed), ip and udp are borrowed.
struct udp_hooks {
    // AX.25 over UDP: nonzero when a tunnel is configured for this port pair.
    int (*axudp_frame)(const struct udp *udp);
    // ... and its input.
    void (*axudp_input)(struct iface *iface, struct ip *ip, const struct udp *udp,
                        struct mbuf *bp, int rxbroadcast);
    // APRS: a datagram to UDP_APRS_RF from this station, for the radio.
    void (*aprsd_torf)(struct iface *iface, struct mbuf *bp, struct ip *ip);
};
extern struct udp_hooks Udp_hooks;

// Registers udp_input (and send_udp) with IP and the UDP socket kind. Once
// at start-up, after ip_init().
void udp_init(void);
// Registers the UDP socket kind (socket/sockudp.cpp); udp_init() calls it.
void sockudp_init(void);

// --- user calls (any process; never wait) ---

// A new endpoint for lsocket, or null: Net_error CON_EXISTS when one has
// the same address and port, INVALID for a null lsocket.
struct udp_cb *open_udp(struct socket *lsocket, udp_upcall r_upcall);
// Sends data (consumed) from lsocket to fsocket. length 0: all of data,
// else data is cut to it. A local address of 0 is locaddr(destination).
// The UDP length sent (header included), or 0 when the header cannot be
// added or the datagram is larger than IP can carry (Net_error NO_MEM;
// data freed).
int send_udp(struct socket *lsocket, struct socket *fsocket, char tos, char ttl,
             struct mbuf *data, uint16 length, uint16 id, char df);
// Takes the oldest datagram: its data length; the sender in *fsocket when
// fsocket is given; the data in *bp (freed when bp is null). -1 with
// Net_error NO_CONN for a null endpoint, WOULDBLK when nothing is queued.
int recv_udp(struct udp_cb *up, struct socket *fsocket, struct mbuf **bp);
// The same, also giving the local address and port the datagram was sent
// to in *lsocket when lsocket is given (for a broadcast, the receiving
// interface's address).
int recv_udp_at(struct udp_cb *up, struct socket *fsocket, struct socket *lsocket,
                struct mbuf **bp);
// Unlinks and frees conn and its queue. -1 (Net_error INVALID) when it is
// not on Udps.
int del_udp(struct udp_cb *conn);

// --- input (network process) ---
void udp_input(struct iface *iface, struct ip *ip, struct mbuf *bp, int rxbroadcast);

// --- header codec ---

// Prepends the header to data (consumed; may be null) and returns the
// datagram. With ph, the checksum over ph, header and data is filled in
// (0 computed goes out as 0xffff); without, it is 0. Null when no buffer
// can be had (data freed).
struct mbuf *htonudp(struct udp *udp, struct mbuf *data, struct pseudo_header *ph);
// Pulls the header off *bpp into udp: 0, or -1 when fewer than 8 bytes
// (*bpp untouched then).
int ntohudp(struct udp *udp, struct mbuf **bpp);
// The checksum field of a datagram still in wire form (borrowed); 0 when
// it cannot be read.
uint16 udpcksum(struct mbuf *bp);

// --- commands ---

// udp status
int doudp(int argc, char *argv[], void *p);

#endif
