// Connected-mode AX.25: the LAPB link machine and its user calls.
//
// One struct ax25_cb (ax25/lapbparm.h) per link, on Ax25_cb. It is driven
// by received frames (lapb_input, reached from AX.25 input through
// Ax25_hooks.lapb_frame), by its four timers (T1 recover, T2 output delay,
// T3 pollthem, T4 redundant; they run in the "timer" process) and by the
// user calls below. Every state change goes through lapbstate(), which runs
// the state upcall; entering Disconnected stops all timers and frees txq.
//
// Ownership: send_ax25() consumes its data; recv_ax25() hands the caller
// what it returns; lapb_input() consumes its frame. txq holds each frame as
// one chain beginning with its PID byte; rxq holds data bytes only.
//
// Upcalls may wake processes and the socket layer's yield once, so callers
// re-check ax25val(cb) after any upcall before touching cb again.
#ifndef KROV_AX25_LAPB_H
#define KROV_AX25_LAPB_H

#include "ax25/lapbparm.h"

struct mbuf;
struct iface;
struct ax25;

// Modes of open_ax25().
#define AX_PASSIVE 0
#define AX_ACTIVE 1
#define AX_SERVER 2 // passive, one new socket per caller (flags.clone)

// Command/response of a frame (sendctl, lapb_input): as ftype's callers see
// the C bits of the address field.
#define LAPB_V1 0       // version 1 frame: neither command nor response
#define LAPB_COMMAND 1
#define LAPB_RESPONSE 2

// The socket layer's three AX.25 upcalls. The AX25 I socket kind fills this
// at start-up; cr_ax25() gives them to every new block, and reset_ax25()
// recognises a socket's block by its state upcall.
struct ax25_upcalls {
    void (*r_upcall)(struct ax25_cb *cb, int cnt);
    void (*t_upcall)(struct ax25_cb *cb, int cnt);
    void (*s_upcall)(struct ax25_cb *cb, int oldstate, int newstate);
};
extern struct ax25_upcalls Ax25_sock_upcalls;

// --- control blocks ---
struct ax25_cb *cr_ax25(const char *local, const char *remote, struct iface *iface);
struct ax25_cb *find_ax25(const char *local, const char *remote, struct iface *iface);
void del_ax25(struct ax25_cb *cb);

// --- user calls ---
// Each runs in the caller's process; the ones that change state run the
// block's upcalls, which may yield.

// Opens a link on iface from local to remote (null: a listener for anyone):
// AX_ACTIVE sends SABM, AX_PASSIVE/AX_SERVER listen. Null on bad arguments
// or when a link with these calls is already up.
struct ax25_cb *open_ax25(struct iface *iface, const char *local, const char *remote, int mode,
                          int16 window, void (*r_upcall)(struct ax25_cb *, int),
                          void (*t_upcall)(struct ax25_cb *, int),
                          void (*s_upcall)(struct ax25_cb *, int, int), int user);
// Queues data (consumed, on failure too; pid -1: a queue of whole frames
// with their PID) as I frames and starts output: 0, or -1 for a null block.
int send_ax25(struct ax25_cb *cb, struct mbuf *data, int pid);
// Up to cnt bytes (0: all) of received data, the caller's now; null when
// nothing is queued.
struct mbuf *recv_ax25(struct ax25_cb *cb, int16 cnt);
int disc_ax25(struct ax25_cb *cb);
// kick_ax25() and reset_ax25() are declared in lapbparm.h.

// --- the machine ---
int lapb_input(struct ax25_cb *cb, int cmdrsp, struct mbuf *frame);
void lapb_output(struct ax25_cb *cb);
void lapbstate(struct ax25_cb *cb, int state);
// Send now what the window allows (T2 expiry, or lapb_output with t2 0).
int dlapb_output(struct ax25_cb *cb);
// A frame without information; supervisory frames get N(R) = vr.
int sendctl(struct ax25_cb *cb, int cmdrsp, int control);
// Split data (PID first) into PID_SEGMENT pieces of ssize - 2 bytes when it
// is longer than ssize + 1; a queue (anext) of frames, or data unchanged.
// Null when more than 128 pieces would be needed (data freed).
struct mbuf *segmenter(struct mbuf *data, uint16 ssize);

// Services of NET/ROM and the mailbox the machine calls when they are
// built in; null until they register.
struct lapb_hooks {
    // The link failed (DM, DISC while calling, retries exhausted): derate
    // the NET/ROM neighbour behind it. Called before txq is freed.
    void (*nr_derate)(struct ax25_cb *cb);
    // T1 expired on a link of an IF_NETROM interface: count a failed try
    // when the peer is a NET/ROM neighbour.
    void (*nr_retry)(struct ax25_cb *cb);
    // Nonzero while the mailbox's I-frame filter is on: text arriving on a
    // link without a user socket is dropped.
    int (*ifilter)(void);
};
extern struct lapb_hooks Lapb_hooks;

// Drop reasons of the link machine, one counter each (Lapb_drops).
enum lapb_drop {
    LAPBD_NOCTL,   // frame without a control byte
    LAPBD_STATE,   // frame the state does not take (ignored)
    LAPBD_SEQ,     // I frame out of sequence
    LAPBD_BUSY,    // I frame while our receive queue is full
    LAPBD_NR,      // N(R) naming no outstanding frame: link re-established
    LAPBD_SEG,     // segment out of order, or a stray one
    LAPBD_PID,     // I frame without PID, or a PID nobody handles
    LAPBD_FILTER,  // text on a link without a user, mailbox filter on
    LAPBD_FULL,    // new link refused: too many connections
    LAPBD_VCQ,     // IP datagram refused: the virtual circuit's queue is full
    LAPBD_STALE,   // N(R) behind what was acknowledged: ignored as late
    LAPBD_N
};
extern uint32 Lapb_drops[LAPBD_N];
extern const char *const Lapb_droplabels[LAPBD_N];

// Connections AX.25 input creates at most; a new caller beyond that gets DM.
#define AX25_MAXCB 1024
// Frames an IP virtual circuit queues at most while it cannot send.
#define AX25_VCQMAX 64

// Ax25_hooks.lapb_frame and .cb_exists; registered by lapb_init().
void lapb_frame(struct iface *iface, struct ax25 *hdr, int aclass, struct mbuf *bp);
int lapb_cb_exists(const char *local, const char *remote, struct iface *iface);
// Registers the hooks and the detach hook (links on a detached interface
// are reset). Called once at start-up.
void lapb_init(void);

#endif
