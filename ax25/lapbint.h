// Internals shared by the files of the link machine (lapb.cpp, lapbout.cpp,
// lapbtimer.cpp, ax25user.cpp, ax25subr.cpp); nothing outside ax25/ uses it.
//
// Holds: every entry point that may reach an upcall keeps its block "held"
// for as long as it runs (lapb_hold). An upcall yields, and the process it
// wakes may delete the block (socket close, reset); del_ax25 then unlinks
// and empties it at once but keeps the memory until the last hold goes, so
// the code that called the upcall never touches freed memory. It still must
// not carry on as if nothing happened: lapb_alive() says whether the block
// is still on Ax25_cb.
#ifndef KROV_AX25_LAPBINT_H
#define KROV_AX25_LAPBINT_H

#include "ax25/lapb.h"
#include "kernel/mbuf.h"

// State of a deleted block that is still held; no switch on state takes it.
#define LAPB_DEAD 0

#define LAPB_MMASK 7 // sequence numbers are modulo 8
#define LAPB_MAXWIN 7 // frames: most that modulo 8 lets be outstanding

// Scope guard: the block's memory outlives del_ax25 until the guard goes.
class lapb_hold {
public:
    explicit lapb_hold(struct ax25_cb *cb);
    ~lapb_hold();
    lapb_hold(const lapb_hold &) = delete;
    lapb_hold &operator=(const lapb_hold &) = delete;

private:
    struct ax25_cb *cb_;
};
// Nonzero while the (held) block is still a live connection.
inline int lapb_alive(const struct ax25_cb *cb) {
    return cb != nullptr && cb->state != LAPB_DEAD;
}
// Deletes cb when it is Disconnected and no socket owns it (user -1): an
// ownerless link is the protocol's to delete. cb may be dead already.
void lapb_reap(struct ax25_cb *cb);

// Links whose user asked for the disconnect while data was still queued
// (ax25subr.cpp): they disconnect once txq has drained. Entries go when the
// link leaves Connected/Recovery or is deleted.
void lapb_closing_set(struct ax25_cb *cb, bool on);
bool lapb_closing(const struct ax25_cb *cb);
// The disconnect proper of a link that is up: DISC, T1, Disc pending.
void lapb_disc_now(struct ax25_cb *cb);

// Auxiliary steps of the machine (lapb.cpp).
void clr_ex(struct ax25_cb *cb);
void est_link(struct ax25_cb *cb);
void enq_resp(struct ax25_cb *cb);
void inv_rex(struct ax25_cb *cb);
// Sets the T1 duration in ms, held between one tick and what the timer
// can represent (and at the interface's maxwait when cap is set).
void lapb_sett1(struct ax25_cb *cb, long long ms, bool cap);
// Frames a link's own receive queue holds in bytes (no 16-bit wrap).
inline long lapb_len(const struct mbuf *bp) { return len_p32(bp); }
// The link's window in frames, 1..LAPB_MAXWIN.
int lapb_maxframe(const struct ax25_cb *cb);

// Output (lapbout.cpp): one frame with the link's addresses; data consumed.
int sendframe(struct ax25_cb *cb, int cmdrsp, int control, struct mbuf *data);
// Cuts data (consumed) into pieces of at most paclen bytes, each behind the
// PID byte pid, and appends them to txq.
void lapb_queue_pieces(struct ax25_cb *cb, struct mbuf *data, int pid);

// Timers (lapbtimer.cpp); each takes the block as its void * argument.
void recover(void *p);      // T1
void lapb_t2expiry(void *p); // T2: dlapb_output
void pollthem(void *p);     // T3
void redundant(void *p);    // T4
void tx_enq(struct ax25_cb *cb);

#endif
