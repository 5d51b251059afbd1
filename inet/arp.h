// Address resolution: IP addresses to link (AX.25, NET/ROM) addresses.
//
//   ax_send() -> Ax25_hooks.res_arp -> res_arp(): valid entry -> address
//     pending entry -> queue the datagram (at most Maxarpq + 1, then Source
//     Quench) | no entry -> pending entry + broadcast request
//   ax_recv() -> Ax25_hooks.arp_input -> arp_input(): checks, learning,
//     answers for our addresses and for published (proxy) entries
//   arp_add() with an address -> queued datagrams go back to ip_route()
//
// Entries are keyed by (IP address, hardware type, interface) in Arp_tab,
// hash chains by hash_ip(). Learned entries live 15 minutes, pending ones
// the type's pendtime, entries made by command forever (timer duration 0).
// Input runs in the network process, timeouts in the "timer" process,
// commands in the console; none of them waits while it holds an entry.
#ifndef KROV_INET_ARP_H
#define KROV_INET_ARP_H

#include <cstdint>

#include "kernel/kernel.h"

struct iface;
struct mbuf;

// Hardware types: the index into Arp_type and Arptypes.
#define ARP_NETROM 0
#define ARP_ETHER 1
#define ARP_EETHER 2
#define ARP_AX25 3
#define ARP_PRONET 4
#define ARP_CHAOS 5
#define ARP_IEEE802 6
#define ARP_ARCNET 7
#define ARP_APPLETALK 8
#define NHWTYPES 9

#define MAXHWALEN 16 // bytes of a hardware address at most

// Opcodes.
#define ARP_REQUEST 1
#define ARP_REPLY 2
#define REVARP_REQUEST 3
#define REVARP_REPLY 4

#define RARP_TYPE_ETHER 0x8035 // link protocol of a reverse reply

#define ARPLEN 8 // bytes of the fixed part of a packet, before the addresses

#define ARP_VALID_MS 900000L // ms a learned entry lives

// Entries that are not permanent kept at most; a new one beyond takes the
// place of the one closest to expiry (counted, ARPD_EVICT). Outside frames
// (eavesdropping, requests for us from made-up senders, datagrams to many
// unresolved neighbours) must not grow the table without end.
#define ARP_MAXENTRIES 512

// One hardware type. A row with hwalen 0 is a type this station has no
// link for.
struct arp_type {
    int16 hwalen;   // bytes of a link address
    int16 iptype;   // link protocol of IP; also the ARP protocol field
    int16 arptype;  // link protocol of ARP; 0: never sends ARP
    int16 rarptype; // link protocol of RARP
    int16 pendtime; // s a pending entry lives
    char *bdcst;    // link broadcast address, or null
    char *(*format)(char *buf, const char *hwaddr); // address to text (buf >= 18 bytes)
    int (*scan)(char *out, const char *text);       // text to address: 0, or -1
};
extern struct arp_type Arp_type[NHWTYPES];
extern const char *const Arptypes[NHWTYPES];

// A packet in host form.
struct arp {
    int16 hardware;
    int16 protocol;
    char hwalen;
    char pralen;
    int16 opcode;
    char shwaddr[MAXHWALEN];
    int32 sprotaddr;
    char thwaddr[MAXHWALEN];
    int32 tprotaddr;
};

// One cache entry.
struct arp_tab {
    struct arp_tab *next;
    struct arp_tab *prev;
    struct timer timer;   // duration 0: permanent
    struct mbuf *pending; // IP datagrams waiting for the answer
    int32 ip_addr;
    int16 hardware;
    char state;           // ARP_PENDING or ARP_VALID
    char pub;             // published: answered on behalf of another host
    char *hw_addr;        // hwalen bytes
    struct iface *iface;
};
#define ARP_PENDING 0
#define ARP_VALID 1

#define ARPSIZE 7 // hash chains
extern struct arp_tab *Arp_tab[ARPSIZE];

struct arp_stat {
    unsigned recv;    // packets received
    unsigned badtype; // hardware type without a row, or wrong protocol
    unsigned badlen;  // address lengths that do not fit the type
    unsigned badaddr; // zero IP addresses or a broadcast sender
    unsigned inreq;   // requests answered
    unsigned replies; // replies (and other opcodes) for us
    unsigned outreq;  // requests sent
};
extern struct arp_stat Arp_stat;

// Drops the listing's counters do not name, one counter each.
enum arp_drop {
    ARPD_SHORT, // fewer bytes than the header and its addresses
    ARPD_QFULL, // a datagram beyond Maxarpq + 1 for one pending entry (Source Quench)
    ARPD_EVICT, // an entry pushed out because the table was full
    ARPD_NOOUT, // an answer or request for an interface without link output
    ARPD_N
};
extern uint32 Arp_drops[ARPD_N];
extern const char *const Arp_droplabels[ARPD_N];

extern int Maxarpq;  // datagrams one pending entry queues beyond the first (5)
extern int Arp_Sort; // sort the listing (on)

// Registers arp_input and res_arp with AX.25 and the detach hook. Once at
// start-up.
void arp_init(void);

// The hardware address for target on iface, when a valid entry exists (the
// caller then sends bp itself). Otherwise bp is queued or dropped (with a
// Source Quench to its sender) and null returned. Network process.
char *res_arp(struct iface *iface, int16 hardware, int32 target, struct mbuf *bp);
// An ARP packet (consumed) received on iface. Network process.
void arp_input(struct iface *iface, struct mbuf *bp);
// Enters ipaddr: valid with hw_addr (queued datagrams are routed again), or
// pending without. Null for a hardware type above 8 or without a row.
struct arp_tab *arp_add(int32 ipaddr, int16 hardware, const char *hw_addr, int pub,
                        struct iface *iface);
// Removes ap, freeing its queue.
void arp_drop(struct arp_tab *ap);
struct arp_tab *arp_lookup(int16 hardware, int32 ipaddr, struct iface *iface);
// Sends a request for target to hw_addr, or to the type's broadcast address
// when hw_addr is null.
void arp_output(struct iface *iface, int16 hardware, int32 target, const char *hw_addr);

// Wire codec. htonarp: the packet (null when no buffer). ntoharp: 0, or -1
// for a short packet, hwalen above MAXHWALEN or pralen other than 4 (*bpp
// consumed either way).
struct mbuf *htonarp(struct arp *arp);
int ntoharp(struct arp *arp, struct mbuf **bpp);

// arp [sub-command]
int doarp(int argc, char *argv[], void *p);

#endif
