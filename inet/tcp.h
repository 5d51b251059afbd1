// TCP: the control block, the segment header and the calls between the
// receiving half (tcpin.cpp), the sending half (tcpout.cpp), the timers
// (tcptimer.cpp), the user calls (tcpuser.cpp) and the commands (tcpcmd.cpp).
//
// This header is the contract for the rest of the station (the socket layer,
// tracing, the commands); what only TCP's own files share is in tcpint.h.
//
// Input:  (ip_recv() ->) tcp_input() -> tcp_lookup() (listener match, clone,
//         SYN cookie) -> tcp_process() (by state) -> tcp_receive() (in-order
//         data and FIN) -> tcp_deliver() (the upcalls, then tcp_output()).
// Output: send_tcp(), recv_tcp(), close_tcp(), the timer and input all end
//         in tcp_output(), which sends what the windows allow at once
//         through ip_send() (queued on Hopper, never waits).
//
// Everything runs in process context: input in the network process, timers
// in the "timer" process, user calls in the caller's. Nothing in TCP waits,
// but the upcalls of the socket layer yield after waking their reader, so
// after any upcall a block may have been deleted.
#ifndef KROV_INET_TCP_H
#define KROV_INET_TCP_H

#include <cstdint>

#include "inet/ip.h"
#include "inet/netuser.h"
#include "kernel/kernel.h"

struct mbuf;
struct iface;
struct cmds;

// States (tcb.state), index into Tcpstates. Every switch on a state names
// all of them (the TCP files build with -Wswitch-enum).
enum tcp_state {
    TCP_CLOSED = 1,
    TCP_LISTEN = 2,
    TCP_SYN_SENT = 3,
    TCP_SYN_RECEIVED = 4,
    TCP_ESTABLISHED = 5,
    TCP_FINWAIT1 = 6,
    TCP_FINWAIT2 = 7,
    TCP_CLOSE_WAIT = 8,
    TCP_LAST_ACK = 9,
    TCP_CLOSING = 10,
    TCP_TIME_WAIT = 11,
};
extern const char *const Tcpstates[];  // [0] unused, 1..11 as above

// Close reasons (tcb.reason), index into Tcpreasons.
#define TCP_NORMAL 0
#define TCP_RESET 1
#define TCP_TIMEOUT 2
#define TCP_NETWORK 3
extern const char *const Tcpreasons[];

// Modes of open_tcp().
#define TCP_PASSIVE 0
#define TCP_ACTIVE 1
#define TCP_SERVER 2

// Net_error values left by the user calls.
#define CON_EXISTS 1
#define NO_CONN 2
#define CON_CLOS 3
#define NO_MEM 4
#define WOULDBLK 5
#define INVALID 7
#define NOROUTE 8
extern int Net_error;

#define TCPLEN 20        // bytes of a header without options
#define TCP_MAXOPT 40    // bytes of options at most

struct connection {
    struct socket local;
    struct socket remote;
};

// A segment header in host form.
struct tcp {
    uint16 source;
    uint16 dest;
    uint32 seq;
    uint32 ack;
    uint16 wnd;
    uint16 checksum;
    uint16 up;
    uint16 mss; // a received or to-be-sent MSS option, 0 none
    struct {
        char congest;
        char urg;
        char ack;
        char psh;
        char rst;
        char syn;
        char fin;
    } flags;
    unsigned char optlen;              // bytes of raw options to send, 0..40
    unsigned char options[TCP_MAXOPT];
};

struct reseq; // an out-of-order segment (tcpint.h)

// Per-interface (and built-in default) parameters.
struct iftcp {
    int32 irtt;    // ms: initial round-trip estimate
    int32 maxwait; // ms: longest retransmission wait, 0 none
    uint16 window; // bytes: receive window offered
    uint16 mss;    // bytes: largest segment sent, and the MSS we announce
    int blimit;    // backoff limit
    int retries;   // retransmissions before a reset, 0 unlimited
    int timertype; // 0 exponential, 1 linear
    int syndata;   // data may ride on our SYN
};

struct tcb {
    struct tcb *next;
    struct connection conn;
    enum tcp_state state; // changed only by k_setstate()
    char reason; // Tcpreasons index
    char type;   // last ICMP error
    char code;
    struct {
        uint32 una; // oldest unacknowledged
        uint32 nxt; // next new
        uint32 ptr; // next to transmit (below nxt while retransmitting)
        uint32 wl1; // seq of the last window update
        uint32 wl2; // ack of the last window update
        uint16 wnd; // bytes: the peer's window
        uint16 up;
    } snd;
    uint32 iss;
    uint32 resent; // bytes retransmitted
    uint16 cwind;    // bytes: congestion window
    uint16 ssthresh; // bytes
    int dupacks;
    struct {
        uint32 nxt;
        uint16 wnd; // bytes: the window we offer
        uint16 up;
    } rcv;
    uint32 irs;
    uint32 rerecv; // duplicate bytes received
    uint16 mss;    // bytes: largest segment we send
    uint16 window; // bytes: receive window of this connection
    uint16 limit;  // not used
    // Upcalls, each may be null. r_upcall: data (or a FIN) arrived, cnt =
    // bytes queued. t_upcall: send space opened, cnt = window - sndcnt.
    // s_upcall: the state changed. They run in the process driving TCP and
    // may yield; the block may be gone when they return. For a segment they
    // run once it has been processed whole, in the order the changes
    // happened, so tcb->state may already be past an s_upcall's newstate.
    void (*r_upcall)(struct tcb *tcb, int32 cnt);
    void (*t_upcall)(struct tcb *tcb, int32 cnt);
    void (*s_upcall)(struct tcb *tcb, int oldstate, int newstate);
    struct {
        char force;   // send a segment even without data
        char clone;   // a listener copied for every request
        char retran;  // retransmitting
        char active;  // opened actively
        char synack;  // our SYN has been acknowledged
        char rtt_run; // a round-trip measurement runs
        char congest; // congestion bit of the last datagram received
    } flags;
    char tos;
    int backoff; // timeouts since the last good measurement
    struct mbuf *rcvq; // in-order data received
    struct mbuf *sndq; // data not yet acknowledged
    // Deliberate: 32-bit queue counts. sndcnt holds a window's worth in
    // flight plus whatever one send adds (and SYN and FIN), which can pass
    // 65535 with the largest window; 16 bits would wrap and lose data.
    int32 rcvcnt; // bytes on rcvq
    int32 sndcnt; // bytes on sndq, +1 unacknowledged SYN, +1 FIN
    struct reseq *reseq; // out of order, sorted by seq
    struct timer timer;  // retransmission; the 2MSL wait in Time wait
    int32 rtt_time;  // msclock() when the timed segment went
    uint32 rttseq;   // sequence number being timed
    int32 srtt;      // ms
    int32 mdev;      // ms
    int32 lastactive; // msclock() when everything sent was acknowledged
    int user;        // owning socket number, -1 none
    struct iftcp *parms;
    // Kept beyond the classic block:
    uint64_t serial; // unique per block, never reused (addresses are)
    int nreseq;      // entries on reseq (at most TCP_MAXRESEQ)
    int32 created;   // secclock() when made
    struct tcb *prev;  // on Tcbs, so a block leaves or moves to the front at once
    struct tcb *hnext; // in its connection hash chain (tcpsubr.cpp)
    char halfopen;     // counted among its port's half-open connections
};
// All blocks, most recently looked up first (the order of the listings).
extern struct tcb *Tcbs;

enum {
    tcpRtoAlgorithm = 1,
    tcpRtoMin,
    tcpRtoMax,
    tcpMaxConn,
    tcpActiveOpens,
    tcpPassiveOpens,
    tcpAttemptFails,
    tcpEstabResets,
    tcpCurrEstab,
    tcpInSegs,
    tcpOutSegs,
    tcpRetransSegs,
    tcpInErrs = 14,
    tcpOutRsts,
};
#define NUMTCPMIB 15
extern struct mib_entry Tcp_mib[NUMTCPMIB + 1]; // 0 and 13 unused

// Settings (console "tcp"; interfaces take copies when configured).
extern int32 Tcp_irtt;    // ms
extern int32 Tcp_maxwait; // ms, 0 none
extern uint16 Tcp_window; // bytes
extern uint16 Tcp_mss;    // bytes
extern int Tcp_blimit;
extern int Tcp_retries;
extern int tcptimertype;
extern int Tcp_syndata;
extern int Tcp_trace;

// --- setup ---

// Registers tcp_input with IP, the ICMP error hook, the TCP socket kind,
// the start_tcp() hooks, the interface hooks (tcpinit, tcpcmds), the TCP
// dumper and the initial-sequence key. Once, at start-up, after ip_init.
void tcp_init(void);
// Called at the end of tcp_init when set: lets a build that carries extra
// services (the test station) start them. Null in the station itself.
extern void (*Tcp_initcall)(void);
// Allocates ifp->tcp if absent and fills it from the global settings.
void init_iftcp(struct iface *ifp);
// The socket kind (socktcp.cpp); tcp_init calls it.
void socktcp_init(void);

// --- input (tcpin.cpp; network process) ---

// Protocol 6 from IP: bp (data after the IP header) is consumed.
void tcp_input(struct iface *iface, struct ip *ip, struct mbuf *bp, int rxbroadcast);
// An ICMP error about a segment we sent; *bpp holds at least its first 8
// bytes (borrowed).
void tcp_icmp(int32 icsource, int32 source, int32 dest, unsigned char type, unsigned char code,
              struct mbuf **bpp);

// --- header codec (tcpsubr.cpp) ---

// Prepends the wire header built from tcph to data (consumed, may be null);
// with ph the checksum is computed over pseudo header and segment, else
// tcph->checksum is written. Null when no buffer can be had (data freed).
struct mbuf *htontcp(struct tcp *tcph, struct mbuf *data, struct pseudo_header *ph);
// Pulls the header (options included) off *bpp into tcph: its length in
// bytes, or -1 for a malformed header (*bpp unchanged in length terms only
// when -1 is returned before anything was pulled).
int ntohtcp(struct tcp *tcph, struct mbuf **bpp);

// --- user calls (tcpuser.cpp; caller's process, never wait) ---
//
// Each fails with -1 (or null) and the cause in Net_error; a block that is
// not on Tcbs is INVALID. The calls that change state run the block's
// upcalls, which may yield and delete it.

// Opens a connection: mode TCP_PASSIVE listens once, TCP_SERVER listens and
// clones for every request, TCP_ACTIVE sends a SYN to *fsocket. window 0
// takes the interface's (active) or Tcp_window. Null with CON_EXISTS,
// NOROUTE, NO_MEM or INVALID.
struct tcb *open_tcp(struct socket *lsocket, struct socket *fsocket, int mode, uint16 window,
                     void (*r_upcall)(struct tcb *, int32), void (*t_upcall)(struct tcb *, int32),
                     void (*s_upcall)(struct tcb *, int, int), int tos, int user);
// Queues bp (consumed, on failure too) for sending: its bytes, or -1.
int32 send_tcp(struct tcb *tcb, struct mbuf *bp);
// *bpp gets up to cnt bytes (0: all); 0 with a null *bpp: end of data.
int32 recv_tcp(struct tcb *tcb, struct mbuf **bpp, int32 cnt);
// Sends our FIN; the block stays until its owner deletes it. 0 or -1.
int close_tcp(struct tcb *tcb);
// Unlinks and frees a block with its queues. 0, or -1 (INVALID).
int del_tcp(struct tcb *conn);
// 1 when tcb is on Tcbs, else 0. Constant time.
int tcpval(const struct tcb *tcb);
// Runs the retransmission timeout now (with an ACK forced): 0, or -1.
int kick_tcp(struct tcb *tcb);
// kick_tcp() on every connection to addr: how many.
int kick(int32 addr);
// Sends a reset to the peer (not for a listener) and closes with reason 1.
void reset_tcp(struct tcb *tcb);
// Resets every block, then yields once so the resets go out.
void reset_all(void);

// --- commands (tcpcmd.cpp) ---

int dotcp(int argc, char *argv[], void *p);
extern const struct cmds Iftcpcmds[];
// The detail listing of one block (also "socket <n>").
void st_tcp(struct tcb *tcb);
// Data bytes acknowledged by the peer (sent) and received in order (recvd),
// SYN and FIN not counted. Any process; never waits.
void tcb_bytes(const struct tcb *tcb, unsigned long *sent, unsigned long *recvd);

#endif
