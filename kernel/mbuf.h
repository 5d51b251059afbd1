// Message buffers: the one container for packet and stream data.
//
// A packet is a chain of mbufs linked by `next`; a queue is a list of packets
// linked through `anext` of each packet's first mbuf. Headers go on with
// pushdown() and come off with pullup(); dup_p() shares data by reference
// count instead of copying. Ownership: whoever holds the pointer owns the
// packet; a call documented as consuming takes it over (on failure too).
// All lengths are 16-bit, as on the wire: an mbuf holds at most 65535 bytes
// and packet lengths are computed modulo 65536.
//
// Only enqueue(), dequeue(), append() and free_q() touch data that
// interrupt-level producers share, and they mask with dirps()/restore()
// themselves; everything else acts on packets the caller owns. None of these
// functions waits, so no other process runs during a call.
#ifndef KROV_KERNEL_MBUF_H
#define KROV_KERNEL_MBUF_H

#include <cstdint>
#include <cstdio>
#include <cstddef>

struct mbuf {
    struct mbuf *next;  // next mbuf of the same packet
    struct mbuf *anext; // next packet on a queue (first mbuf only)
    uint16_t size;      // bytes of this mbuf's own data area (0 for a duplicate)
    int refcnt;         // references to this mbuf's data area
    struct mbuf *dup;   // the mbuf whose area a duplicate refers to, else null
    char *data;         // first valid byte
    uint16_t cnt;       // valid bytes at data
};

// --- allocation and release ---

// A fresh mbuf with a `size`-byte area in the same allocation: data at the
// start of the area (null when size is 0), cnt 0, refcnt 1. Exhaustion takes
// the restart path, so neither returns null in practice; alloc_mbuf callers
// test for null anyway.
struct mbuf *alloc_mbuf(uint16_t size);
struct mbuf *ambufw(uint16_t size);
// Releases one mbuf: first the reference it holds through `dup`, then one
// reference on its own area, freeing it when that was the last. Returns the
// old bp->next (the rest of the packet); null gives null.
struct mbuf *free_mbuf(struct mbuf *bp);
// Releases every mbuf of the packet bp (following `next`) and returns its
// `anext`, the next packet of the queue it headed. Null gives null.
struct mbuf *free_p(struct mbuf *bp);
// Dequeues and releases every packet of *q (masked); *q is null afterwards.
void free_q(struct mbuf **q);

// --- measuring (borrow their argument) ---

// Total cnt over the chain, modulo 65536.
uint16_t len_p(const struct mbuf *bp);
// Total cnt over the chain, not cut to 16 bits: queues and streams may hold
// more than 64 KB. Clamped to INT32_MAX.
int32_t len_p32(const struct mbuf *bp);
// Number of packets on the queue (following anext), modulo 65536.
uint16_t len_q(const struct mbuf *bp);

// --- building and cutting ---

// Consumes bp; returns the new head with `size` bytes of room at data
// (contents undefined). Reuses bp's headroom when bp is its own, unshared
// area; otherwise a new `size`-byte mbuf goes in front and takes over bp's
// place on a queue. pushdown(0, n) gives an n-byte packet ready to fill.
struct mbuf *pushdown(struct mbuf *bp, uint16_t size);
// Removes up to cnt bytes from the front of *bph, copying them to buf unless
// buf is null (buf must hold cnt bytes); returns the number removed. Mbufs
// are released as they empty. When a packet empties and it has a queue
// successor, pulling continues into that successor, which becomes *bph.
// Afterwards *bph holds what is left, null when everything was consumed.
uint16_t pullup(struct mbuf **bph, void *buf, uint16_t cnt);
// Cuts *bpp to `length` bytes, releasing the mbufs past it. length 0 frees
// the whole packet and sets *bpp null; a packet not longer is unchanged.
void trim_mbuf(struct mbuf **bpp, uint16_t length);
// Appends chain bp (consumed) at the end of the chain *bph, following next,
// with interrupts masked, then wakes one waiter on the event bph (the
// address of the head pointer). A null *bph simply becomes bp.
void append(struct mbuf **bph, struct mbuf *bp);
// *hp becomes a new chain referring, without copying, to cnt bytes of bp from
// offset; bp is borrowed, and each new mbuf holds one reference on the area
// it points into, dropped when the duplicate is freed. Returns the bytes
// covered (fewer than cnt if the packet ends first). cnt 0, a null bp or an
// offset at or past the end give *hp null and 0.
uint16_t dup_p(struct mbuf **hp, struct mbuf *bp, uint16_t offset, uint16_t cnt);
// One new mbuf of cnt bytes holding a copy of the first cnt bytes of bp
// (fewer when bp is shorter; cnt says how many). bp is borrowed. A null bp or
// cnt 0 gives null.
struct mbuf *copy_p(struct mbuf *bp, uint16_t cnt);
// A new one-mbuf packet holding a copy of cnt bytes at data (null data gives
// an empty mbuf).
struct mbuf *qdata(const void *data, uint16_t cnt);
// Writes every mbuf's bytes to fp; bp is borrowed. -1 if any write is short
// (or fp is null), else 0.
int write_p(FILE *fp, struct mbuf *bp);

// --- queues (each queue is a struct mbuf * head) ---

// Consumes bp: appends the packet at the tail of *q, following anext, with
// interrupts masked, then wakes one waiter on the event q.
void enqueue(struct mbuf **q, struct mbuf *bp);
// Removes and returns the head packet (its anext cleared), masked; null if
// the queue is empty.
struct mbuf *dequeue(struct mbuf **q);

// --- integers from a packet, network byte order ---
// Each consumes what it reads; in the short cases the bytes that were there
// are consumed too, and *bpp holds the rest (null at the end).

// The next 4 bytes as an unsigned 32-bit pattern; 0 if fewer than 4.
int32_t pull32(struct mbuf **bpp);
// The next 2 bytes as 0..65535; -1 if fewer than 2.
long pull16(struct mbuf **bpp);
// The next byte as 0..255; -1 if none.
int pullchar(struct mbuf **bpp);

// --- byte order in memory ---

char *put32(char *cp, int32_t x);  // 4 bytes big-endian; returns cp + 4
char *put16(char *cp, uint16_t x); // 2 bytes big-endian; returns cp + 2
uint16_t get16(const char *cp);
int32_t get32(const char *cp);

// --- small conversions ---

// Hexadecimal value of s; the letter x (either case) is skipped wherever it
// occurs, so 0x1f is 31; conversion stops at the first other character.
// Null gives 0.
int htoi(const char *s);
// A port given as a number or a service name: the decimal value if it is not
// 0, else 3600 for a prefix of "convers", 23 for "telnet", 87 for "ttylink",
// else 0. The empty text is a prefix of "convers". Null gives 0.
int atoip(const char *s);
// msgs[n] when n < nmsgs and that entry is set, else n in decimal in a static
// buffer that the next call overwrites.
const char *smsg(const char *const msgs[], unsigned nmsgs, unsigned n);

// Outstanding mbufs (allocated minus freed); tests check it returns to its start.
extern long Mbuf_outstanding;

#endif
