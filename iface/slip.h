// SLIP, KISS and NET/ROM-serial framing over the serial ports.
//
// Receive: asy_rx() / nrs_recv() (one process per serial interface) ->
// get_asy() byte by byte -> slip_decode() / nrs_decode() -> net_route()
// (SLIP class 6, KISS class 10) or net_enqueue() (NET/ROM serial, class 9).
// The network process hands class 10 to kiss_recv(), which picks the KISS
// port's interface by the type byte and gives the AX.25 frame to class 9's
// input. Send: kiss_raw() (type byte) -> slip_raw() -> slip_encode() ->
// asy_send(); nrs_raw() -> nrs_encode() -> asy_send().
//
// A frame under reception never grows past SLIP_MAXFRAME bytes: a longer
// one is dropped, counted, and the rest of it is skipped up to the next
// frame boundary. Every drop bumps one counter of its slot or Kiss_drops.
// `Slip` and `Nrs` are defined here (slip.cpp, nrs.cpp) and used only in
// process context.
#ifndef KROV_IFACE_SLIP_H
#define KROV_IFACE_SLIP_H

#include <cstdint>

#include "kernel/kernel.h"

struct iface;
struct mbuf;

#define FEND 0xc0
#define FESC 0xdb
#define TFEND 0xdc
#define TFESC 0xdd
#define STX 0x02
#define ETX 0x03
#define DLE 0x10

#define SLIP_MAX 9          // framing slots
#define NRS_MAX 9
#define SLIP_MAXFRAME 65535 // bytes a received frame may hold
#define SLIP_CHUNK 100      // bytes per receive buffer of a SLIP/KISS frame
#define NRS_CHUNK 40        // bytes per receive buffer of a NET/ROM-serial frame
#define KISS_PORTS 16

#define KISS_DATA 0 // KISS command: an AX.25 frame follows
#define PARAM_RETURN 255
#define PARAM_RETURN2 254

typedef int (*slip_sendfn)(int dev, struct mbuf *bp); // consumes bp
typedef int (*slip_getfn)(int dev);                   // byte or -1

struct slip {
    struct iface *iface;     // owner; null = free
    char escaped;            // 0x01: the previous byte was FESC
    struct mbuf *rbp_head;   // frame being received
    struct mbuf *rbp_tail;
    char *rcp;               // write position in rbp_tail
    int32 rcnt;              // bytes in the current frame
    struct mbuf *tbp;        // unused: frames are encoded whole
    int16 errors;            // FESC followed by something else
    int type;                // class delivered: 6 SLIP, 10 KISS
    slip_sendfn k_send;
    slip_getfn get;
    void *slcomp;            // header compression; always null
    struct iface *kiss[KISS_PORTS]; // interface of each KISS port; [0] the owner
    int rx, polled;          // unused here
    int usecrc;              // always 0
    char rxcrc;
    // Drop counters beyond `errors`, one per reason.
    long toolong;            // frames dropped for passing SLIP_MAXFRAME
    long nomem;              // frames dropped for want of a buffer
    char skip;               // dropping the rest of a frame up to the next FEND
};
extern struct slip Slip[SLIP_MAX];

struct nrs {
    char state;              // 0 hunt, 1 data, 2 after DLE, 3 checksum byte next
    unsigned char csum;      // running sum of the frame being received
    struct mbuf *rbp;        // frame being received
    struct mbuf *rbp1;
    char *rcp;
    int32 rcnt;              // bytes in the current frame
    struct mbuf *tbp;        // unused
    long errors;             // frames discarded: bad checksum, cut by STX
    long packets;            // good frames
    struct iface *iface;     // owner; null = free
    slip_sendfn k_send;
    slip_getfn get;
    long toolong;            // frames dropped for passing SLIP_MAXFRAME
    long nomem;              // frames dropped for want of a buffer
};
extern struct nrs Nrs[NRS_MAX];

// KISS demultiplexer drop reasons (Kiss_drops).
enum kiss_drop {
    KISS_DROP_EMPTY,  // no type byte
    KISS_DROP_NOPORT, // no interface on that KISS port
    KISS_DROP_CMD,    // a command other than data (TNC replies)
    KISS_NDROP
};
extern long Kiss_drops[KISS_NDROP];
extern const char *const Kiss_droplabels[KISS_NDROP];

// --- codecs (no waiting; any process) ---

// SLIP/KISS-encoded copy of bp (consumed): FEND, escaped bytes, FEND. Null
// (bp freed) when no buffer could be had.
struct mbuf *slip_encode(struct mbuf *bp);
// Feeds one byte; returns a completed frame (the caller owns it) or null.
struct mbuf *slip_decode(struct slip *sp, int c);
// Frees a partial frame and resets the decoder.
void slip_reset(struct slip *sp);
// NET/ROM-serial-encoded copy of bp (consumed): STX, DLE-stuffed bytes, ETX,
// the 8-bit sum, 0x00 0x00. Null (bp freed) when no buffer could be had.
struct mbuf *nrs_encode(struct mbuf *bp);
// Feeds one byte; returns a frame whose checksum matched, or null.
struct mbuf *nrs_decode(struct nrs *np, int c);
void nrs_reset(struct nrs *np);

// --- driver routines ---

// IP output of "SLIP" interfaces: the datagram (consumed) to the raw routine.
int slip_send(struct mbuf *bp, struct iface *ifp, int32 gateway, int prec, int del, int tput,
              int rel);
// Encodes a frame (consumed) and queues it on the port. -1 on failure.
int slip_raw(struct iface *ifp, struct mbuf *bp);
// Receive process of SLIP and KISS interfaces; xdev is the Slip slot.
void asy_rx(int xdev, void *, void *);
// `show` of SLIP/KISS serial interfaces.
void slip_status(struct iface *ifp);
// `raw` of every KISS interface: the type byte, then slip_raw on the owner.
int kiss_raw(struct iface *ifp, struct mbuf *bp);
// Class 10 input (network process): consumes bp. Without an AX.25 input
// the frame counts as Net_drops[NET_DROP_NOINPUT].
void kiss_recv(struct iface *ifp, struct mbuf *bp);
// `ioctl` of KISS interfaces: line codes to asy_ioctl, the rest as a KISS
// parameter frame to the TNC (set only; reads give -1).
int32 kiss_ioctl(struct iface *ifp, int cmd, int set, int32 val);
// Registers kiss_recv for class 10 (idempotent).
void kiss_init(void);
// Frees the KISS sub-port entries of Slip slot xdev, orphaning their
// interfaces (their output is refused from then on).
void kiss_orphan(int xdev);
// `raw` of NET/ROM-serial interfaces.
int nrs_raw(struct iface *ifp, struct mbuf *bp);
// Receive process of NET/ROM-serial interfaces; xdev is the Nrs slot.
void nrs_recv(int xdev, void *, void *);

// Commands.
int doattachkiss(int argc, char *argv[], void *p);
int donrstat(int argc, char *argv[], void *p);

#endif
