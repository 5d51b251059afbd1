// IPv4 datagrams: header codec, checksum, sending, receiving, forwarding,
// fragmentation and reassembly, IP-in-IP and raw IP receivers.
//
// Every datagram goes through `Hopper`:
//   ip_send() -> Hopper -> network() -> ip_route() -> options, forwarding
//     -> rt_lookup() -> iface->k_send()             (not for us)
//     -> ip_recv() -> fraghandle() -> Raw_ip copies, Iplink[protocol].funct
// so locally generated datagrams are routed exactly like received ones.
// ip_send() may be called from any process and never waits; ip_route(),
// ip_recv() and the Iplink handlers run in the network process and never
// wait either, so none of the lists here needs masking. Reassembly timers
// run in the "timer" process and only free their own entry.
//
// Protocol modules plug in through `Ip_hooks` at start-up: an Iplink row
// whose hook is null behaves as an unknown protocol.
#ifndef KROV_INET_IP_H
#define KROV_INET_IP_H

#include <cstdint>

#include "iface/iface.h"
#include "kernel/kernel.h"

struct mbuf;
struct iface;
struct socket;

#define IPVERSION 4
#define IPLEN 20      // bytes of a header without options
#define IP_MAXOPT 40  // bytes of options at most
#define IP_MINMTU IF_MINMTU // smallest MTU an interface may have (RFC 791)
#define MAXTTL 255
#define IP_CS_OLD 1   // htonip(): write ip->checksum as it is
#define IP_CS_NEW 0   // htonip(): compute a new checksum

// IP protocol numbers.
#define ICMP_PTCL 1
#define IP_PTCL 4     // IP in IP
#define TCP_PTCL 6
#define UDP_PTCL 17
#define AX25_PTCL 93  // AX.25 in IP
#define IP4_PTCL 94   // IP in IP, the other number
#define IPIP_UDPPORT 94 // IP in UDP: both ports

// Option types (low 5 bits of the type byte).
#define IP_EOL 0
#define IP_NOOP 1
#define IP_LSROUTE 3
#define IP_RROUTE 7
#define IP_SSROUTE 9

// The parsed header, host byte order.
struct ip {
    int32 source;
    int32 dest;
    uint16 length;   // bytes: whole datagram, header included
    uint16 id;
    uint16 offset;   // bytes (wire value x 8)
    uint16 checksum; // as received
    struct {
        char congest; // reserved high bit of the fragment word
        char df;
        char mf;
    } flags;
    unsigned char version;
    unsigned char tos;
    unsigned char ttl;
    unsigned char protocol;
    unsigned char optlen;            // bytes of options, 0..40
    unsigned char options[IP_MAXOPT]; // raw option bytes
};

// Input of the transport checksums.
struct pseudo_header {
    int32 source;
    int32 dest;
    unsigned char protocol;
    uint16 length; // bytes of the transport header and data
};

// One contiguous run of data received for a reassembly.
struct frag {
    struct frag *prev;
    struct frag *next;
    struct mbuf *buf;
    uint16 offset; // first byte
    uint16 last;   // one past the last byte (up to 65535; 0 not used)
};

// One datagram under reassembly, on `Reasmq`, most recently used first.
struct reasm {
    struct reasm *next;
    struct timer timer;       // ipReasmTimeout seconds since the last piece
    struct frag *fraglist;    // sorted by offset, never overlapping
    uint16 length;            // bytes of data in all; 0 until the last piece came
    int32 source;
    int32 dest;
    uint16 id;
    unsigned char protocol;
};
extern struct reasm *Reasmq;
// Caps on what reassembly may hold; past them the oldest reassembly goes
// (counted in ipReasmFails).
#define REASM_MAXDGRAMS 32       // datagrams under reassembly
#define REASM_MAXBYTES 131072L   // bytes of fragment data held in all
extern long Reasm_bytes;         // bytes of fragment data held now

// A raw IP receiver (the socket layer's Raw IP kind), on `Raw_ip`.
struct raw_ip {
    struct raw_ip *next;
    struct mbuf *rcvq;                    // datagrams, each with its header rebuilt
    void (*r_upcall)(struct raw_ip *rp);  // after each enqueue; may be null
    int protocol;                         // IP protocol; -1: deleted, not yet unlinked
    int user;                             // the owning socket number
};
extern struct raw_ip *Raw_ip;
#define RAW_IP_QMAX 64 // datagrams a receiver holds; more are dropped (Ip_drops)

// Input of one transport. iface: where it arrived (null: local); ip: the
// parsed header (borrowed, valid during the call); bp: the data after the IP
// header, consumed; rxbroadcast: received as a link broadcast.
typedef void (*ip_inputfn)(struct iface *iface, struct ip *ip, struct mbuf *bp, int rxbroadcast);

struct iplink {
    unsigned char proto;
    ip_inputfn funct;
};
// Rows 6 TCP, 17 UDP, 1 ICMP, 4 and 94 IP-in-IP, 93 AX.25-in-IP; ends with a
// null funct. The rows of modules not plugged in (Ip_hooks) forward to
// nothing and are treated as unknown protocols.
extern struct iplink Iplink[];

// Arguments of an ICMP message, host order. Shared with the ICMP module,
// which owns the message formats.
union icmp_args {
    uint16 mtu;             // type 3 code 4: next-hop MTU
    int32 unused;
    unsigned char pointer;  // type 12: offset of the problem in the header
    int32 address;          // type 5: gateway
    struct {
        uint16 id;
        uint16 seq;
    } echo;
};

// ICMP types and codes IP itself triggers.
#define ICMP_DEST_UNREACH 3
#define ICMP_TIME_EXCEED 11
#define ICMP_PARAM_PROB 12
#define ICMP_NET_UNREACH 0
#define ICMP_HOST_UNREACH 1
#define ICMP_PROT_UNREACH 2
#define ICMP_PORT_UNREACH 3
#define ICMP_FRAG_NEEDED 4
#define ICMP_ROUTE_FAIL 5
#define ICMP_TTL_EXCEED 0

// What the transport and ICMP modules lend IP; each is set once by its
// module's init and may stay null (not built in).
struct ip_hooks {
    ip_inputfn tcp_input;   // protocol 6
    ip_inputfn udp_input;   // protocol 17
    ip_inputfn icmp_input;  // protocol 1
    ip_inputfn axip_input;  // protocol 93
    // Sends an ICMP error about the datagram with header ip and data data
    // (both borrowed: the caller still frees data). args as union icmp_args
    // describes, or null. 0 or -1. Never waits. Null: no ICMP errors.
    int (*icmp_output)(struct ip *ip, struct mbuf *data, unsigned char type, unsigned char code,
                       union icmp_args *args);
    // The ICMP "Time Exceeded" setting; null counts as on.
    const int *icmp_timeexceed;
    // UDP output for IP-in-UDP (send_udp shape): the UDP length sent, 0 on
    // failure; data is consumed. Null: IP-in-UDP routes drop (ipOutDiscards).
    int (*send_udp)(struct socket *lsock, struct socket *fsock, char tos, char ttl,
                    struct mbuf *data, uint16 length, uint16 id, char df);
};
extern struct ip_hooks Ip_hooks;

// Statistics. Other modules (ICMP, TCP) use the same entry shape.
struct mib_entry {
    const char *name;
    union {
        int32 integer;
    } value;
};
enum {
    ipForwarding = 1,
    ipDefaultTTL,
    ipInReceives,
    ipInHdrErrors,
    ipInAddrErrors,
    ipForwDatagrams,
    ipInUnknownProtos,
    ipInDiscards,
    ipInDelivers,
    ipOutRequests,
    ipOutDiscards,
    ipOutNoRoutes,
    ipReasmTimeout, // seconds a reassembly may wait
    ipReasmReqds,
    ipReasmOKs,
    ipReasmFails,
    ipFragOKs,
    ipFragFails,
    ipFragCreates,
};
#define NUMIPMIB 19
extern struct mib_entry Ip_mib[NUMIPMIB + 1]; // index 0 unused

// Drops that no MIB counter names, one counter each.
enum ip_drop {
    IPD_IPIPSRC,   // IP-in-IP/UDP from a host that is no encapsulation gateway
    IPD_IPIPINNER, // its inner source is one of ours or a loopback address
    IPD_IPIPHDR,   // its inner datagram is shorter than a header
    IPD_RAWFULL,   // a raw receiver's queue was full
    IPD_ENCAPUDP,  // IP-in-UDP route but no UDP module
    IPD_N
};
extern uint32 Ip_drops[IPD_N];
extern const char *const Ip_droplabels[IPD_N];

extern int32 Ip_addr;   // the host's default address (0 until set)
extern int EncapPID;    // protocol of IP-in-IP output: IP_PTCL or IP4_PTCL
extern uint16 id_cntr;  // next datagram id

// --- setup ---

// Fills the hash table, registers the IP input for link classes 0, 6 and
// 15, Encap's k_send, the raw IP socket kind, If_hooks (ntoa, resolve,
// rtadd, rtdrop), Ax25_hooks (ip_route, log_ipheard) and the detach hook
// that drops routes through a departing interface. Allocates the dynamic
// gateway table (dyngw entries). Once, at start-up, before the start-up file.
void ip_init(int dyngw);
// Registers the Raw IP socket kind (socket/sockraw.cpp); ip_init calls it.
void sockraw_init(void);

// --- sending ---

// Builds a header (version 4, no options) in front of bp and queues the
// datagram on Hopper: for Loopback when dest is one of our addresses, else
// for routing. source 0: locaddr(dest); length 0: len_p(bp), else bp is
// trimmed to it; id 0: the next id_cntr; ttl 0: ipDefaultTTL. bp is
// consumed. 0, or -1 when the header cannot be added (bp freed) or Hopper is
// full. Any process; never waits.
int ip_send(int32 source, int32 dest, char protocol, char tos, char ttl, struct mbuf *bp,
            uint16 length, uint16 id, char df);

// --- input (network process; never wait) ---

// One whole datagram (bp, consumed) that arrived on i_iface (null: local).
// 0 delivered or forwarded, -1 dropped (counted).
int ip_route(struct iface *i_iface, struct mbuf *bp, int rxbroadcast);
int ip_proc(struct iface *iface, struct mbuf *bp); // ip_route(iface, bp, 0)
// Local delivery of a datagram whose header was parsed into ip (borrowed)
// and stripped from bp (consumed).
void ip_recv(struct iface *iface, struct ip *ip, struct mbuf *bp, int rxbroadcast);
// Input of protocols 4 and 94 and of IP in UDP: the inner datagram (bp,
// consumed) goes back on Hopper as if it had arrived on Encap. Accepted only
// from the gateway of a route through Encap.
void ipip_recv(struct iface *iface, struct ip *ip, struct mbuf *bp, int rxbroadcast);
// Encap's k_send: wraps the datagram (consumed) for gateway in IP (EncapPID)
// or, when Encap.protocol is 17, in UDP port 94. 0 or -1.
int ip_encap(struct mbuf *bp, struct iface *iface, int32 gateway, int prec, int del, int tput,
             int rel);

// --- raw receivers (the socket layer's Raw IP kind) ---

// Registers a receiver for protocol; never fails (allocation failure ends
// the program).
struct raw_ip *raw_ip(int protocol, void (*r_upcall)(struct raw_ip *));
// Marks rpp deleted and frees its queue; the next ip_recv() (or ip_init's
// sweep) unlinks and frees the record: the caller must not use it again.
void del_ip(struct raw_ip *rpp);

// --- header codec and checksum ---

// Prepends the wire header built from ip to data (consumed; may be null)
// and returns the datagram; cflag IP_CS_OLD writes ip->checksum, IP_CS_NEW
// computes one. Null when no buffer can be had (data freed).
struct mbuf *htonip(struct ip *ip, struct mbuf *data, int cflag);
// Pulls the header off *bpp into ip; returns its length in bytes (20..60),
// or -1 when the bytes present are fewer than it claims or it says less than
// 20 (*bpp is then unchanged). Does not check the version or checksum.
int ntohip(struct ip *ip, struct mbuf **bpp);
// Internet checksum of the first len bytes of m (borrowed), plus the pseudo
// header ph when not null.
uint16 cksum(struct pseudo_header *ph, struct mbuf *m, uint16 len);
// Folds the carries of a 32-bit sum into 16 bits.
uint16 eac(int32 sum);

// --- commands ---

// ip <sub-command>: address, encap, heard, flush, hport, hsize, rtimer,
// status, ttl.
int doip(int argc, char *argv[], void *p);

#endif
