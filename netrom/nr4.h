// NET/ROM transport: end-to-end circuits over the datagram network.
//
// Up to NR4MAXCIRC circuits live in Nr4circuits, addressed on the wire by
// (slot, cid). Input arrives from nr_route() as nr4input(); user calls come
// from the NETROM socket kind (netrom/socknr.cpp); timers (per-slot retry,
// tack, tchoke, tdisc, tcd) run in the "timer" process. The machine is
// event-major: one function per frame kind or timer, each a switch on state
// (nr4in.cpp, nr4timer.cpp); every state change goes through nr4state(),
// which calls s_upcall last. Entering Disconnected frees the circuit, so a
// caller must not touch it after nr4state(cb, NR4STDISC) or any upcall
// that may lead there (re-check with nr4valcb()).
//
// Ownership: send_nr4() consumes its data; recv_nr4() hands the caller
// what it returns; nr4input() consumes its frame.
#ifndef KROV_NETROM_NR4_H
#define KROV_NETROM_NR4_H

#include <cstdint>

#include "ax25/ax25addr.h"
#include "kernel/kernel.h"
#include "socket/socket.h" // struct nr4_addr

struct mbuf;

#define NR4MAXCIRC 20
#define NR4MAXWIN 127
#define NR4MINHDR 5 // transport header without the opcode's extras

// Opcodes and flags of header byte 4.
#define NR4OPPID 0
#define NR4OPCONRQ 1
#define NR4OPCONAK 2
#define NR4OPDISRQ 3
#define NR4OPDISAK 4
#define NR4OPINFO 5
#define NR4OPACK 6
#define NR4NUMOPS 7
#define NR4OPCODE 0x0f
#define NR4CHOKE 0x80
#define NR4NAK 0x40
#define NR4MORE 0x20

// States and reasons.
#define NR4STDISC 0
#define NR4STCPEND 1
#define NR4STCON 2
#define NR4STDPEND 3
#define NR4STLISTEN 4
#define NR4RNORMAL 0
#define NR4RREMOTE 1
#define NR4RTIMEOUT 2
#define NR4RRESET 3
#define NR4RREFUSED 4
extern const char *const Nr4states[5];
extern const char *const Nr4reasons[5];

// Modes of open_nr4().
#define AX_NR4PASSIVE 0
#define AX_NR4ACTIVE 1
#define AX_NR4SERVER 2

// A decoded transport header.
struct nr4hdr {
    unsigned opcode; // low 4 bits of byte 4
    unsigned flags;  // NR4CHOKE, NR4NAK, NR4MORE
    unsigned yourindex, yourid; // bytes 0, 1 (opcode 1: my index, my id)
    unsigned myindex, myid;     // opcode 2 bytes 2, 3
    unsigned txseq, rxseq;      // opcode 5/6 bytes 2, 3
    unsigned family, proto;     // opcode 0 bytes 0, 1
    unsigned window;            // opcodes 1, 2
    char user[ADDR_LEN], node[ADDR_LEN]; // opcode 1
    int has_timeout;            // opcode 1 with the two extra bytes
    unsigned timeout;           // s
    int has_ttl;                // opcode 2 with the extra byte
    unsigned ttl;
};

struct nr4txbuf {
    struct timer tretry;
    unsigned retries;
    struct mbuf *data;
};
struct nr4rxbuf {
    unsigned char occupied;
    struct mbuf *data;
};

struct nr4cb {
    unsigned mynum, myid;
    unsigned yournum, yourid;
    struct nr4_addr remote;
    struct nr4_addr local;
    unsigned window;     // frames, 1..NR4MAXWIN
    long srtt, mdev;     // ms
    unsigned blevel;
    unsigned txmax;
    char clone, choked, qfull, naksent;
    struct nr4txbuf *txbufs; // [window]
    unsigned char nextosend, ackxpected;
    unsigned nbuffered;
    struct mbuf *txq;        // queue (anext) of frames to send
    struct nr4rxbuf *rxbufs; // [window]
    unsigned char rxpected, rxpastwin;
    struct mbuf *rxq;
    int state;
    int dreason;
    struct timer tchoke, tack, tdisc, tcd;
    unsigned cdtries;
    void (*r_upcall)(struct nr4cb *cb, uint16 cnt);
    void (*t_upcall)(struct nr4cb *cb, uint16 cnt);
    void (*s_upcall)(struct nr4cb *cb, int oldstate, int newstate);
    int user;
    // Kept beyond the classic record:
    int32 cdstart;       // msclock() when the connect request went out
    unsigned rxheld;     // frames held out of order
};

struct nr4circp {
    unsigned char cid;
    struct nr4cb *ccb;
};
extern struct nr4circp Nr4circuits[NR4MAXCIRC];

// Settings.
extern unsigned short Nr4window, Nr4retries, Nr4qlimit;
extern int32 Nr4irtt, Nr4acktime, Nr4choketime;
extern int32 Nr4tdiscinit; // s
extern int Nr_timertype;   // 0 exponential, 1 linear
extern char Nr4user[ADDR_LEN];

// Transport drop counters.
enum nr4_drop {
    NR4D_NOCIRC,   // frame for no live circuit
    NR4D_STATE,    // frame the state does not take
    NR4D_CHOKED,   // data discarded while we choke the peer
    NR4D_WINDOW,   // information outside the window or a duplicate
    NR4D_N
};
extern uint32 Nr4_drops[NR4D_N];

// Header codec. ntohnr4: 0 with the header pulled off *bpp; -1 (nothing
// pulled) when it is short or the opcode is above 6. htonnr4: the header
// bytes in front of data (consumed).
int ntohnr4(struct nr4hdr *hdr, struct mbuf **bpp);
struct mbuf *htonnr4(const struct nr4hdr *hdr, struct mbuf *data);

// User calls.
struct nr4cb *open_nr4(const struct nr4_addr *local, const struct nr4_addr *remote, int mode,
                       void (*r_upcall)(struct nr4cb *, uint16),
                       void (*t_upcall)(struct nr4cb *, uint16),
                       void (*s_upcall)(struct nr4cb *, int, int), int user);
int send_nr4(struct nr4cb *cb, struct mbuf *data);
struct mbuf *recv_nr4(struct nr4cb *cb, uint16 cnt);
int disc_nr4(struct nr4cb *cb);
int reset_nr4(struct nr4cb *cb);
int kick_nr4(struct nr4cb *cb);
int nr4valcb(const struct nr4cb *cb);
// The live circuit whose handle is text, else null.
struct nr4cb *nr4_handle(const char *text);

// Transport input (frame consumed). hdr decoded by the caller.
void nr4input(struct nr4hdr *hdr, struct mbuf *bp);
// Resets every circuit whose remote node is node.
void nr4_resetnode(const char *node);

// The machine's internals shared by its files.
// A new circuit in the lowest free slot (state Disconnected, no window yet),
// or null when all are taken. Every circuit is allocated here.
struct nr4cb *nr4_newcb(void);
// Releases cb and its slot (the slot's cid moves on). No upcall.
void nr4_free(struct nr4cb *cb);
void nr4state(struct nr4cb *cb, int newstate);
void nr4output(struct nr4cb *cb);
void nr4sbuf(struct nr4cb *cb, unsigned seq);
void nr4sframe(const char *dest, struct nr4hdr *hdr, struct mbuf *data);
void nr4ackit(void *p);
void nr4ackours(struct nr4cb *cb, unsigned seq, int gotchoke);
void nr4choke(struct nr4cb *cb);
void nr4rframe(struct nr4cb *cb, unsigned rxseq, struct mbuf *bp);
void nr4defaults(struct nr4cb *cb);
int init_nr4window(struct nr4cb *cb, unsigned window);
int nr4between(unsigned a, unsigned b, unsigned c);
void nr4txtimeout(void *p);
void nr4cdtimeout(void *p);
void nr4unchoke(void *p);
void nr4tdisc(void *p);
void nr4_settxtimer(struct nr4cb *cb, unsigned slot);

#endif
