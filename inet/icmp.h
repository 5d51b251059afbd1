// ICMP: echo answers, the error messages IP asks for, errors handed on to
// the transport they concern, and the ping client.
//
// Input:  ip_recv() -> Ip_hooks.icmp_input == icmp_input() -> by type:
//           echo request -> ip_send() of the reply
//           echo reply   -> echo_proc() (one-shot pings) and raw sockets
//           unreachable / quench / time exceeded -> Icmplink[proto].funct
// Output: ip_route() -> Ip_hooks.icmp_output == icmp_output() -> htonicmp()
//           -> ip_send() (queued on Hopper, routed like any datagram).
// Ping:   ping -> pingem() -> send_mbuf() on a raw ICMP socket; a repeating
//           ping reads its replies from that socket in its own session.
//
// icmp_input() and icmp_output() run in the network process and never wait
// (echo_proc() writes to its socket without blocking). The tables here are
// touched only in process context.
#ifndef KROV_INET_ICMP_H
#define KROV_INET_ICMP_H

#include <cstdint>

#include "inet/ip.h"
#include "kernel/kernel.h"

struct mbuf;
struct iface;
struct session;

#define ICMPLEN 8 // bytes of the header: type, code, checksum, 4 bytes of args

// Message types (ip.h has 3, 11 and 12 and the codes IP itself uses).
#define ICMP_ECHO_REPLY 0
#define ICMP_QUENCH 4
#define ICMP_REDIRECT 5
#define ICMP_ECHO 8
#define ICMP_TIMESTAMP 13
#define ICMP_TIME_REPLY 14
#define ICMP_INFO_RQST 15
#define ICMP_INFO_REPLY 16
#define ICMP_ADDR_MASK 17
#define ICMP_ADDR_MASK_REPLY 18
#define ICMP_TYPES 19 // type numbers 0..18 have a row in the text table

// The header in host form.
struct icmp {
    unsigned char type;
    unsigned char code;
    union icmp_args args;
};

// Counters; index 0 unused.
enum {
    icmpInMsgs = 1,
    icmpInErrors,
    icmpInDestUnreachs,
    icmpInTimeExcds,
    icmpInParmProbs,
    icmpInSrcQuenchs,
    icmpInRedirects,
    icmpInEchos,
    icmpInEchoReps,
    icmpInTimestamps,
    icmpInTimestampReps,
    icmpInAddrMasks,
    icmpInAddrMaskReps,
    icmpOutMsgs,
    icmpOutErrors,
    icmpOutDestUnreachs,
    icmpOutTimeExcds,
    icmpOutParmProbs,
    icmpOutSrcQuenchs,
    icmpOutRedirects,
    icmpOutEchos,
    icmpOutEchoReps,
    icmpOutTimestamps,
    icmpOutTimestampReps,
    icmpOutAddrMasks,
    icmpOutAddrMaskReps,
};
#define NUMICMPMIB 26
extern struct mib_entry Icmp_mib[NUMICMPMIB + 1];

// Drops no MIB counter names, one counter each (Icmp_drops).
enum icmp_drop {
    ICMPD_SHORT,     // fewer than 8 bytes of ICMP header
    ICMPD_BADINNER,  // an error message whose returned header is unusable
    ICMPD_NOSESSION, // an echo reply no outstanding one-shot ping expects
    ICMPD_NOREPLYSOCK, // echo reply for a ping whose socket would block or is gone
    ICMPD_SUPPRESSED, // an error not sent (about an error, a later fragment, a broadcast)
    ICMPD_N
};
extern uint32 Icmp_drops[ICMPD_N];
extern const char *const Icmp_droplabels[ICMPD_N];

// Texts for traces and error reports; a code without text prints as a number.
extern const char *const Icmptypes[ICMP_TYPES]; // null where a type has none
extern const char *const Unreach[14];
extern const char *const Exceed[2];
extern const char *const Redirect[4];
#define NUNREACH 14
#define NEXCEED 2
#define NREDIRECT 4
// Types whose 4 argument bytes are an id and a sequence number (echo,
// timestamp, information and their replies).
bool icmp_isquery(unsigned char type);
// tab[code] (of n entries), or code as a number in buf when it has no text.
const char *icmp_text(char *buf, size_t size, const char *const tab[], unsigned n, unsigned code);
// The text of code in a message of type: destination unreachable, redirect
// and time exceeded have names for their codes; any other prints the number
// into buf.
const char *icmp_codetext(char *buf, size_t size, int type, unsigned code);

// A transport that wants to hear about errors concerning its datagrams:
// icsource sent the error, source/dest are the returned datagram's, *bpp
// (owned by the caller afterwards: the function may pull from it, the
// caller frees what is left) holds the returned header's data. Runs in the
// network process; must not wait.
typedef void (*icmp_linkfn)(int32 icsource, int32 source, int32 dest, unsigned char type,
                            unsigned char code, struct mbuf **bpp);
struct icmplink {
    unsigned char proto;
    icmp_linkfn funct;
};
// One row per protocol (TCP, 6, filled by the TCP module through
// icmp_link_set), ended by a row with proto 0.
extern struct icmplink Icmplink[];
// Sets the function of the row for proto (null removes it). 0, or -1 when
// there is no row for proto.
int icmp_link_set(unsigned char proto, icmp_linkfn fn);

// Settings (booleans unless said).
extern int Icmp_echo;       // print echo replies of one-shot pings (on)
extern int Icmp_SQ;         // "Mem Low Source Quench" (on); shown and set only
extern int Icmp_timeexceed; // IP sends Time Exceeded when a TTL runs out (on)
extern int Icmp_trace;      // report received errors: 0 off, 1 types 3/4/11, 2 types 3/11

// State of one repeating ping; shared by the session's process (reads
// replies) and "pingtx" (writes sent and target).
struct ping {
    struct session *sp;
    int32 target;
    int incflag;      // step the target address after each request
    int32 sent;
    int32 srtt;       // ms
    int32 mdev;       // ms
    int32 responses;
    int32 interval;   // ms
    uint16 len;       // bytes of data after the time stamp
};

// Plugs icmp_input, icmp_output and the time-exceeded setting into
// Ip_hooks. Once at start-up, after ip_init().
void icmp_init(void);

// Protocol 1 input (Ip_hooks.icmp_input). ip borrowed, bp consumed.
void icmp_input(struct iface *iface, struct ip *ip, struct mbuf *bp, int rxbroadcast);
// An error or other message about the datagram with header ip and data data
// (both borrowed; the caller frees data). args: the MTU (type 3 code 4), the
// gateway (5), the pointer (12), the echo id/sequence (0, 8, 13..16), else
// unused and may be null. 0 sent, -1 not (suppressed or no buffer).
int icmp_output(struct ip *ip, struct mbuf *data, unsigned char type, unsigned char code,
                union icmp_args *args);

// Prepends the wire header to data (consumed; may be null) with the
// checksum over the whole message. Null when no buffer can be had.
struct mbuf *htonicmp(struct icmp *icmp, struct mbuf *data);
// Pulls the header off *bpp into icmp. 0, or -1 (*bpp unchanged) when fewer
// than 8 bytes are there.
int ntohicmp(struct icmp *icmp, struct mbuf **bpp);

// An echo reply from source (header icmp, data after it in bp, consumed):
// printed as "<host>: rtt <ms>" into the output of the one-shot ping that
// sent it, if one is waiting for exactly this id, sequence and host.
void echo_proc(int32 source, int32 dest, struct icmp *icmp, struct mbuf *bp);
// Sends one echo request (time stamp and len bytes of 0x55, len capped at
// 32000) to target through raw ICMP socket s. 0, or -1 when sending failed.
int pingem(int s, int32 target, uint16 seq, uint16 id, uint16 len);

// The one-shot pings echo_proc() will answer: id is the socket the reply
// line goes to, and only one reply per (id, seq, target) is printed.
#define PING_OUTSTANDING 16  // pings remembered; the oldest is forgotten first
#define PING_FORGET_MS 60000 // ms after which an unanswered ping is forgotten
// Remembers one. Never waits.
void ping_expect(int s, uint16 seq, int32 target);

// Commands.
int doicmp(int argc, char *argv[], void *p); // icmp <sub-command>
int doping(int argc, char *argv[], void *p); // ping <host> [len [interval [incflag]]]

#endif
