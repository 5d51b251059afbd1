// TCP internals shared by TCP's own files (tcpin, tcpout, tcpsubr,
// tcptimer, tcpuser, tcpcookie, tcpcmd) and by its unit tests; nothing
// else includes this header. The public contract is tcp.h.
//
// The block list: Tcbs is doubly linked in most-recently-used order (what
// the listings show); every block is also in a hash chain keyed by its
// connection, so lookup_tcb() costs the same at 10 and at 1,000
// connections, and in a table of live blocks, so tcpval() and tcp_alive()
// need no walk either.
#ifndef KROV_INET_TCPINT_H
#define KROV_INET_TCPINT_H

#include "inet/tcp.h"

#define MSS_LENGTH 4     // bytes of the MSS option
#define TCP_MINMSS 64    // a received MSS is never taken below this
#define MSL2 30          // s: the Time wait
#define TCP_MINRTO 500   // ms: no retransmission wait is shorter

// Bounds on what outside input can make TCP hold.
#define TCP_MAXHALF 64    // half-open connections per listening port (then cookies)
#define TCP_MAXRESEQ 256  // out-of-order segments held per connection
#define TCP_MAXTCB 4096   // default of Tcp_maxtcb
// Control blocks in all; an open fails and a SYN gets no answer beyond it.
// Deliberate: the station serves a few thousand clients at once (a block
// is a few hundred bytes); the cap only keeps a flood of opens from taking
// all memory. A variable so that tests can reach the cap cheaply.
extern int Tcp_maxtcb;
extern int Tcb_count; // blocks on Tcbs

// An out-of-order segment.
struct reseq {
    struct reseq *next;
    struct tcp seg;
    struct mbuf *bp; // its data
    uint16 length;   // bytes of data
    char tos;
};

// The built-in parameters of listeners and unbound blocks.
extern struct iftcp def_iftcp;

// Round-trip cache, indexed by the low 4 bits of the remote address.
#define RTTCACHE 16
struct tcp_rtt {
    int32 addr;
    int32 srtt; // ms
    int32 mdev; // ms
};
extern struct tcp_rtt Tcp_rtt[RTTCACHE];

// Drops no MIB counter names, one counter each (labels beside them).
enum tcp_drop {
    TCPD_BCAST,     // received as a link broadcast
    TCPD_HDR,       // header did not parse
    TCPD_NOCONN,    // no connection or listener (answered with a reset)
    TCPD_TCBFULL,   // SYN (or cookie ACK) while Tcp_maxtcb blocks exist: no answer
    TCPD_HALFOPEN,  // SYN beyond TCP_MAXHALF half-open: answered with a cookie
    TCPD_RESEQFULL, // out-of-order segment beyond TCP_MAXRESEQ
    TCPD_RESEQDUP,  // out-of-order segment already queued
    TCPD_CHALLENGE, // inexact RST or SYN answered by a challenge ACK
    TCPD_BADACK,    // unacceptable ACK (answered with a reset)
    TCPD_STATE,     // segment the state does not take
    TCPD_BADCOOKIE, // ACK for no connection whose cookie failed (reset)
    TCPD_N
};
extern uint32 Tcp_drops[TCPD_N];
extern const char *const Tcp_droplabels[TCPD_N];

// --- the block list (tcpsubr.cpp) ---

// The block for conn, moved to the front of Tcbs; null when none.
struct tcb *lookup_tcb(struct connection *conn);
// The same without moving it.
struct tcb *tcb_find(const struct connection *conn);
// The block for conn, or a new one in Closed at the head of Tcbs; null
// (Net_error NO_MEM) when Tcp_maxtcb blocks exist.
struct tcb *create_tcb(struct connection *conn);
// Gives a listed block new endpoints (a listener turning into a
// connection), keeping its place on Tcbs.
void tcb_rekey(struct tcb *tcb, const struct connection *conn);
// Takes the block off Tcbs, its hash chain and the live table (del_tcp).
void tcb_unlink(struct tcb *tcb);
// True while tcb is on Tcbs and is still the block with this serial.
bool tcp_alive(const struct tcb *tcb, uint64_t serial);
// Half-open (SYN received) clones of listeners on port.
int tcp_halfopen(uint16 port);

// --- state changes (tcpsubr.cpp) ---

// Stops the timer, frees the resequencing queue, sets reason and goes to
// Closed. The s_upcall may delete the block: it is dead afterwards.
void close_self(struct tcb *tcb, int reason);
// The one place a state changes: half-open count, counters, trace, then
// the s_upcall and t_upcall, at once, or, for the block tcp_input() is
// working on, when tcp_deliver() runs them. After a call outside input the
// block may be gone.
void k_setstate(struct tcb *tcb, enum tcp_state newstate);

// Upcalls held back while tcp_input() works on one block, run in order by
// tcp_deliver(): processing a segment never yields halfway.
#define TCP_MAXPENDING 8
struct tcp_pending {
    struct tcb *tcb; // the block whose upcalls wait; null: none wait
    int nstates;
    struct {
        enum tcp_state oldstate, newstate;
    } states[TCP_MAXPENDING];
    bool space; // acknowledged bytes left sndq: t_upcall
    bool recv;  // data or a FIN arrived: r_upcall
};
extern struct tcp_pending Tcp_pending;
// Runs the upcalls of one state change (s_upcall, or del_tcp for a closed
// block nobody owns; then t_upcall on entering SYN received or
// Established). False when the block is gone.
bool tcp_state_upcalls(struct tcb *tcb, enum tcp_state oldstate, enum tcp_state newstate);

// --- sequence numbers, cookies, resets (tcpsubr.cpp, tcpcookie.cpp) ---

// Picks iss (clock plus a keyed hash of the endpoints) and queues our SYN.
void send_syn(struct tcb *tcb);
// SipHash-2-4 of in under key.
uint64_t tcp_siphash(const unsigned char *in, size_t len, const uint64_t key[2]);
// Fills key from the host's random source (or, failing that, from the time
// and process id).
void tcp_randkey(uint64_t key[2]);
// The SYN cookie (our initial sequence number) for a SYN seg on conn,
// carrying the MSS it announced (0: none).
uint32 tcp_cookie(const struct connection *conn, uint32 peer_iss, uint16 mss);
// Checks the ACK of a cookie handshake: true, with *mss the MSS the SYN
// announced (0: none), when ack - 1 is a cookie of ours from the last two
// minutes for conn and the peer's initial sequence peer_iss.
bool tcp_cookie_check(const struct connection *conn, uint32 peer_iss, uint32 ack, uint16 *mss);
// Answers the segment seg (received in ip) with a reset; never an RST.
void reset(struct ip *ip, struct tcp *seg);

// --- round trips (tcpsubr.cpp) ---

void rtt_add(int32 addr, int32 rtt);
struct tcp_rtt *rtt_get(int32 addr);
// Takes srtt/mdev from the cache or parms->irtt; the timer follows srtt.
void set_irtt(struct tcb *tcb);

// --- output and timers (tcpout.cpp, tcptimer.cpp) ---

// Sends what the state and the windows allow. Never waits, calls no
// upcall: the block is still there when it returns.
void tcp_output(struct tcb *tcb);
// The retransmission timer's action; p is the block.
void tcp_timeout(void *p);
// The backoff multiplier of the next retransmission wait (at least 1).
int32 tcp_backoff(struct tcb *tcb);

// Sequence comparisons modulo 2^32.
static inline bool seq_lt(uint32 x, uint32 y) { return (int32_t)(x - y) < 0; }
static inline bool seq_le(uint32 x, uint32 y) { return (int32_t)(x - y) <= 0; }
static inline bool seq_gt(uint32 x, uint32 y) { return (int32_t)(x - y) > 0; }
static inline bool seq_ge(uint32 x, uint32 y) { return (int32_t)(x - y) >= 0; }
static inline bool seq_within(uint32 x, uint32 low, uint32 high) {
    return x - low <= high - low;
}

#endif
