// LAPB link machine: received frames.
//
// (ax_recv() -> lapb_frame() ->) lapb_input() -> one handler per frame kind
// (sabm_frame, sabme_frame, disc_frame, dm_frame, ua_frame, frmr_frame,
// i_frame, s_frame, other_frame), each a switch naming every state; then
// the block is reaped when it ended Disconnected without an owner, or its
// output runs (lapb_output). The layout is event-major because most frames
// behave alike in several states. I frames pass ackours() (our frames the
// peer acknowledged) and procdata() (reassembly, then the layer-3 handler
// of the PID through Axlink).
//
// Runs in the network process. Upcalls (state on every lapbstate, transmit
// from ackours, receive from the text handler) yield, so the block is held
// (lapbint.h) for the whole frame and every step after an upcall first asks
// lapb_alive() and that the state is still the one it was written for.
#include "ax25/lapb.h"

#include <cstdint>

#include "ax25/ax25.h"
#include "ax25/lapbint.h"
#include "iface/iface.h"
#include "kernel/mbuf.h"
#include "kernel/rtt.h"

uint32 Lapb_drops[LAPBD_N];
const char *const Lapb_droplabels[LAPBD_N] = {
    "no control byte", "not taken in this state", "out of sequence", "receiver busy",
    "bad N(R)",        "bad segment",             "unknown PID",     "mailbox filter",
    "too many links",  "VC queue full",           "stale N(R)",
};

namespace {

// One received frame's control field, decoded once.
struct lapb_rx {
    int control;
    int type;  // ftype()
    int pf;    // AX_PF or 0, as received
    bool poll; // command with P
    bool final; // response with F
    int nr, ns;
};

void sabm_frame(struct ax25_cb *cb, const lapb_rx &f);
void sabme_frame(struct ax25_cb *cb, const lapb_rx &f);
void disc_frame(struct ax25_cb *cb, const lapb_rx &f);
void dm_frame(struct ax25_cb *cb, const lapb_rx &f);
void ua_frame(struct ax25_cb *cb, const lapb_rx &f);
void frmr_frame(struct ax25_cb *cb, const lapb_rx &f);
void i_frame(struct ax25_cb *cb, const lapb_rx &f, struct mbuf *bp);
void s_frame(struct ax25_cb *cb, const lapb_rx &f);
void other_frame(struct ax25_cb *cb, const lapb_rx &f);

int ackours(struct ax25_cb *cb, int n);
void procdata(struct ax25_cb *cb, struct mbuf *bp);
void handleit(struct ax25_cb *cb, int pid, struct mbuf *bp);

void drop(enum lapb_drop why, struct mbuf *bp) {
    Lapb_drops[why]++;
    free_p(bp);
}

void set_vs(struct ax25_cb *cb, int v) {
    cb->vs = static_cast<char>(v & LAPB_MMASK);
}
void set_vr(struct ax25_cb *cb, int v) {
    cb->vr = static_cast<char>(v & LAPB_MMASK);
}
// Both ends number from 0 again (link set up or reset).
void seq_reset(struct ax25_cb *cb) {
    set_vs(cb, 0);
    set_vr(cb, 0);
    cb->unack = 0;
    cb->acked = 0;
}

// Still the block and the state a handler was written for, after an upcall.
bool still(const struct ax25_cb *cb, int state) {
    return lapb_alive(cb) && cb->state == state;
}

void derate(struct ax25_cb *cb) {
    if (Lapb_hooks.nr_derate != nullptr)
        Lapb_hooks.nr_derate(cb);
}

// The receiver's answer to the peer: RNR while the user has a window full.
int rr_or_rnr(const struct ax25_cb *cb) {
    return lapb_len(cb->rxq) >= cb->window ? AX_RNR : AX_RR;
}

// A poll in a state that has no link to talk about: "no link here".
void dm_if_poll(struct ax25_cb *cb, const lapb_rx &f) {
    if (f.poll)
        sendctl(cb, LAPB_RESPONSE, AX_DM | AX_PF);
}

// The peer named a frame we never sent: our sequence state and the peer's
// disagree, so start the link afresh. What the peer acknowledged is gone
// from txq; every frame it did not acknowledge stays queued and goes out
// again once the new link is up.
void nr_error(struct ax25_cb *cb) {
    Lapb_drops[LAPBD_NR]++;
    est_link(cb);
    lapbstate(cb, LAPB_SETUP);
}

// ---- U frames ----

void sabm_frame(struct ax25_cb *cb, const lapb_rx &f) {
    switch (cb->state) {
    case LAPB_DISCONNECTED: {
        sendctl(cb, LAPB_RESPONSE, AX_UA | f.pf);
        clr_ex(cb);
        seq_reset(cb);
        lapbstate(cb, LAPB_CONNECTED);
        if (!still(cb, LAPB_CONNECTED))
            return;
        cb->srt = cb->iface != nullptr && cb->iface->ax25 != nullptr ? cb->iface->ax25->irtt : Axirtt;
        cb->mdev = 0;
        lapb_sett1(cb, 2LL * cb->srt, false);
        start_timer(&cb->t3);
        start_timer(&cb->t4);
        cb->flags.rxd_I_frame = 0;
        int aclass = cb->jumpstarted & ~AXCLASS_STARTED;
        if (aclass == AXCLASS_MAILBOX || aclass == AXCLASS_TTYLINK) {
            cb->jumpstarted |= AXCLASS_STARTED;
            if (cb->r_upcall != nullptr)
                cb->r_upcall(cb, 0);
        }
        break;
    }
    case LAPB_LISTEN:
        Lapb_drops[LAPBD_STATE]++;
        break;
    case LAPB_SETUP:
        // Both ends calling at once: answer, and our own SABM's UA (or
        // theirs) completes the link.
        sendctl(cb, LAPB_RESPONSE, AX_UA | f.pf);
        break;
    case LAPB_DISCPENDING:
        sendctl(cb, LAPB_RESPONSE, AX_DM | f.pf);
        break;
    case LAPB_CONNECTED:
    case LAPB_RECOVERY: {
        int from = cb->state;
        sendctl(cb, LAPB_RESPONSE, AX_UA | f.pf);
        // A repeat of the SABM that opened the link (our UA was lost) must
        // not reset it; only a reset after data has flowed does.
        if (!cb->flags.rxd_I_frame)
            break; // stay in this state
        clr_ex(cb);
        if (from == LAPB_CONNECTED)
            free_q(&cb->txq);
        stop_timer(&cb->t1);
        start_timer(&cb->t3);
        seq_reset(cb);
        if (from == LAPB_RECOVERY && cb->t4.state != TIMER_RUN)
            start_timer(&cb->t4);
        lapbstate(cb, LAPB_CONNECTED);
        break;
    }
    }
}

// Deliberate: a SABME (extended, modulo 128) is answered with DM in every
// state but Listening, not only where no link exists. Modulo 128 is not
// spoken here, and the DM is what makes a peer that tries version 2.2 first
// fall back to SABM; a peer calling anew while we still hold its old link
// then gets its SABM, which resets the link as usual.
void sabme_frame(struct ax25_cb *cb, const lapb_rx &f) {
    switch (cb->state) {
    case LAPB_LISTEN:
        Lapb_drops[LAPBD_STATE]++;
        break;
    case LAPB_DISCONNECTED:
    case LAPB_SETUP:
    case LAPB_DISCPENDING:
    case LAPB_CONNECTED:
    case LAPB_RECOVERY:
        sendctl(cb, LAPB_RESPONSE, AX_DM | f.pf);
        break;
    }
}

void disc_frame(struct ax25_cb *cb, const lapb_rx &f) {
    switch (cb->state) {
    case LAPB_DISCONNECTED:
        sendctl(cb, LAPB_RESPONSE, AX_DM | f.pf);
        break;
    case LAPB_LISTEN:
        Lapb_drops[LAPBD_STATE]++;
        break;
    case LAPB_SETUP:
        sendctl(cb, LAPB_RESPONSE, AX_DM | f.pf);
        derate(cb);
        free_q(&cb->txq);
        stop_timer(&cb->t1);
        cb->reason = LAPB_DM;
        lapbstate(cb, LAPB_DISCONNECTED);
        break;
    case LAPB_DISCPENDING:
        sendctl(cb, LAPB_RESPONSE, AX_UA | f.pf);
        break;
    case LAPB_CONNECTED:
    case LAPB_RECOVERY:
        free_q(&cb->txq);
        sendctl(cb, LAPB_RESPONSE, AX_UA | f.pf);
        stop_timer(&cb->t1);
        stop_timer(&cb->t3);
        cb->reason = LAPB_NORMAL;
        lapbstate(cb, LAPB_DISCONNECTED);
        break;
    }
}

void dm_frame(struct ax25_cb *cb, const lapb_rx &) {
    switch (cb->state) {
    case LAPB_DISCONNECTED:
        break; // nothing to end
    case LAPB_LISTEN:
        Lapb_drops[LAPBD_STATE]++;
        break;
    case LAPB_SETUP:
        free_q(&cb->txq);
        stop_timer(&cb->t1);
        cb->reason = LAPB_DM;
        lapbstate(cb, LAPB_DISCONNECTED);
        break;
    case LAPB_DISCPENDING:
        stop_timer(&cb->t1);
        lapbstate(cb, LAPB_DISCONNECTED);
        break;
    case LAPB_CONNECTED:
    case LAPB_RECOVERY:
        if (cb->state == LAPB_RECOVERY)
            derate(cb);
        cb->reason = LAPB_DM;
        lapbstate(cb, LAPB_DISCONNECTED);
        break;
    }
}

void ua_frame(struct ax25_cb *cb, const lapb_rx &f) {
    switch (cb->state) {
    case LAPB_DISCONNECTED:
        dm_if_poll(cb, f);
        break;
    case LAPB_LISTEN:
        Lapb_drops[LAPBD_STATE]++;
        break;
    case LAPB_SETUP:
        stop_timer(&cb->t1);
        start_timer(&cb->t3);
        // Frames sent on the old link and never acknowledged are still on
        // txq (nr_error keeps them): they go again, numbered from 0.
        seq_reset(cb);
        start_timer(&cb->t4);
        lapbstate(cb, LAPB_CONNECTED);
        break;
    case LAPB_DISCPENDING:
        stop_timer(&cb->t1);
        lapbstate(cb, LAPB_DISCONNECTED);
        break;
    case LAPB_CONNECTED:
    case LAPB_RECOVERY:
        // A UA we did not ask for: the peer thinks the link is new.
        est_link(cb);
        lapbstate(cb, LAPB_SETUP);
        break;
    }
}

void frmr_frame(struct ax25_cb *cb, const lapb_rx &f) {
    switch (cb->state) {
    case LAPB_DISCONNECTED:
    case LAPB_DISCPENDING:
        dm_if_poll(cb, f);
        break;
    case LAPB_LISTEN:
    case LAPB_SETUP:
        Lapb_drops[LAPBD_STATE]++;
        break;
    case LAPB_CONNECTED:
    case LAPB_RECOVERY:
        est_link(cb);
        lapbstate(cb, LAPB_SETUP);
        break;
    }
}

// UI and anything this machine has no use for.
void other_frame(struct ax25_cb *cb, const lapb_rx &f) {
    switch (cb->state) {
    case LAPB_DISCONNECTED:
    case LAPB_DISCPENDING:
        dm_if_poll(cb, f);
        break;
    case LAPB_LISTEN:
    case LAPB_SETUP:
    case LAPB_CONNECTED:
    case LAPB_RECOVERY:
        Lapb_drops[LAPBD_STATE]++;
        break;
    }
}

// ---- I and S frames ----

void i_frame(struct ax25_cb *cb, const lapb_rx &f, struct mbuf *bp) {
    switch (cb->state) {
    case LAPB_DISCONNECTED:
    case LAPB_DISCPENDING:
        dm_if_poll(cb, f);
        return drop(LAPBD_STATE, bp);
    case LAPB_LISTEN:
    case LAPB_SETUP:
        return drop(LAPBD_STATE, bp);
    case LAPB_CONNECTED:
    case LAPB_RECOVERY:
        break;
    }
    const int state = cb->state;
    if (ackours(cb, f.nr) == -1) {
        nr_error(cb);
        free_p(bp);
        return;
    }
    if (!still(cb, state))
        return drop(LAPBD_STATE, bp);
    cb->flags.rxd_I_frame = 1;
    if (state == LAPB_CONNECTED)
        start_timer(&cb->t4);
    else if (cb->t1.state != TIMER_RUN)
        start_timer(&cb->t1);

    if (lapb_len(cb->rxq) >= cb->window) {
        if (f.poll || state == LAPB_RECOVERY)
            sendctl(cb, LAPB_RESPONSE, AX_RNR | f.pf);
        return drop(LAPBD_BUSY, bp);
    }
    if (f.ns != cb->vr) {
        // One REJ per gap: further out-of-sequence frames only answer a poll.
        if (cb->proto == 1 || !cb->flags.rejsent) {
            cb->flags.rejsent = 1;
            sendctl(cb, LAPB_RESPONSE, AX_REJ | f.pf);
        } else if (f.poll) {
            enq_resp(cb);
        }
        cb->response = 0;
        return drop(LAPBD_SEQ, bp);
    }
    cb->flags.rejsent = 0;
    set_vr(cb, cb->vr + 1);
    int resp = rr_or_rnr(cb);
    if (f.poll)
        sendctl(cb, LAPB_RESPONSE, resp | AX_PF);
    else
        cb->response = static_cast<char>(resp);
    procdata(cb, bp);
}

void s_frame(struct ax25_cb *cb, const lapb_rx &f) {
    switch (cb->state) {
    case LAPB_DISCONNECTED:
    case LAPB_DISCPENDING:
        dm_if_poll(cb, f);
        return;
    case LAPB_LISTEN:
    case LAPB_SETUP:
        Lapb_drops[LAPBD_STATE]++;
        return;
    case LAPB_CONNECTED:
    case LAPB_RECOVERY:
        break;
    }
    cb->flags.remotebusy = f.type == AX_RNR ? 1 : 0;
    const int state = cb->state;
    if (state == LAPB_CONNECTED) {
        if (f.poll)
            enq_resp(cb);
        if (ackours(cb, f.nr) == -1)
            return nr_error(cb);
        if (!still(cb, state))
            return;
        if (f.type == AX_REJ) {
            stop_timer(&cb->t1);
            start_timer(&cb->t3);
            inv_rex(cb);
        }
        return;
    }
    // Recovery: only the answer to our poll (or any frame from a version 1
    // peer, which has no final bit) ends it.
    if (cb->proto == 1 || f.final) {
        stop_timer(&cb->t1);
        if (ackours(cb, f.nr) == -1)
            return nr_error(cb);
        if (!still(cb, state))
            return;
        if (cb->unack != 0) {
            inv_rex(cb);
            return; // stay in Recovery until everything is acknowledged
        }
        start_timer(&cb->t3);
        if (cb->t4.state != TIMER_RUN)
            start_timer(&cb->t4);
        if (f.type != AX_RNR)
            lapbstate(cb, LAPB_CONNECTED);
        return;
    }
    if (f.poll)
        enq_resp(cb);
    if (ackours(cb, f.nr) == -1)
        return nr_error(cb);
    if (!still(cb, state))
        return;
    if (f.type == AX_REJ && cb->unack != 0)
        inv_rex(cb);
    if (cb->t1.state != TIMER_RUN)
        start_timer(&cb->t1);
}

// Our frames up to (not including) N(R) n reached the peer. -1 when n
// names a frame never sent, or the queue holds fewer frames than unack; an
// n behind the last acknowledgement acknowledges nothing.
// Calls t_upcall last (it may yield); the caller re-checks the block.
int ackours(struct ax25_cb *cb, int n) {
    int oldest = (cb->vs - cb->unack) & LAPB_MMASK;
    if (((n - oldest) & LAPB_MMASK) > cb->unack) {
        // Deliberate: an N(R) outside vs-unack..vs does not count as an
        // acknowledgement of everything, which would throw away frames the
        // peer never had. One that trails what the peer already
        // acknowledged (a late RR overtaken by a later one, as a busy peer
        // sends them) is stale: it acknowledges nothing, as a repeat of the
        // last N(R) would. Resetting the link for it would send frames the
        // peer already holds again under new numbers, and the peer would
        // deliver them twice. Only an N(R) naming a frame never sent is an
        // error (the caller's nr_error re-starts the link).
        int behind = (oldest - n) & LAPB_MMASK;
        if (behind > cb->acked)
            return -1;
        Lapb_drops[LAPBD_STALE]++;
        n = oldest;
    }
    if (cb->unack == 0) {
        stop_timer(&cb->t1);
        start_timer(&cb->t3);
        return 0;
    }
    int acked = 0;
    const bool backedoff = cb->retries != 0;
    bool timed = false;
    while (n != oldest && cb->unack != 0) {
        struct mbuf *bp = dequeue(&cb->txq);
        if (bp == nullptr)
            return -1;
        free_p(bp);
        cb->unack--;
        acked++;
        if (cb->acked < LAPB_MAXWIN)
            cb->acked++;
        if (cb->flags.rtt_run && cb->rtt_seq == oldest) {
            cb->flags.rtt_run = 0;
            // A retransmitted frame's acknowledgement could answer either
            // copy, so it says nothing about the round trip.
            if (!cb->flags.retrans) {
                // Modulo 2^32: the ms clock wraps after about 24 days.
                int32 rtt = static_cast<int32>(static_cast<uint32>(msclock()) -
                                               static_cast<uint32>(cb->rtt_time));
                if (rtt < 0)
                    rtt = 0;
                rtt_smooth(&cb->srt, &cb->mdev, rtt);
                lapb_sett1(cb, static_cast<long long>(cb->srt) + 4LL * cb->mdev, true);
                timed = true;
            }
        }
        cb->flags.retrans = 0;
        cb->retries = 0;
        oldest = (oldest + 1) & LAPB_MMASK;
    }
    // Deliberate: once the peer acknowledges again, T1 goes back from its
    // backed-off value to the one the round trips give. Backing off always
    // from the current value would double an already doubled T1 after
    // every later loss (retries restarts at 0 with each acknowledgement),
    // and a lossy link's T1 would grow to minutes and then hours.
    if (acked != 0 && backedoff && !timed)
        lapb_sett1(cb, static_cast<long long>(cb->srt) + 4LL * cb->mdev, true);
    if (cb->unack != 0) {
        if (acked == 0)
            return 0;
        start_timer(&cb->t1);
    } else {
        stop_timer(&cb->t1);
        start_timer(&cb->t3);
    }
    if (acked != 0 && cb->t_upcall != nullptr)
        cb->t_upcall(cb, cb->paclen * (lapb_maxframe(cb) - cb->unack));
    return 0;
}

// One in-sequence I frame's information field (PID first); consumed.
void procdata(struct ax25_cb *cb, struct mbuf *bp) {
    int pid = pullchar(&bp);
    if (pid < 0)
        return drop(LAPBD_PID, bp);
    if (cb->rxasm == nullptr) {
        if (pid != PID_SEGMENT)
            return handleit(cb, pid, bp);
        int seg = pullchar(&bp);
        if (seg < 0 || !(seg & SEG_FIRST))
            return drop(LAPBD_SEG, bp); // a middle piece without its start
        if (bp == nullptr)
            return drop(LAPBD_SEG, bp); // the first piece carries the PID
        cb->segremain = seg & SEG_REM;
        cb->rxasm = bp;
        if (cb->segremain != 0)
            return;
    } else {
        int seg = pid == PID_SEGMENT ? pullchar(&bp) : -1;
        if (seg < 0 || (seg & SEG_FIRST) || (seg & SEG_REM) != cb->segremain - 1) {
            free_p(cb->rxasm);
            cb->rxasm = nullptr;
            cb->segremain = 0;
            return drop(LAPBD_SEG, bp);
        }
        cb->segremain = seg;
        if (bp != nullptr)
            append(&cb->rxasm, bp);
        if (cb->segremain != 0)
            return;
    }
    bp = cb->rxasm;
    cb->rxasm = nullptr;
    pid = pullchar(&bp);
    if (pid < 0)
        return drop(LAPBD_PID, bp);
    handleit(cb, pid, bp);
}

void handleit(struct ax25_cb *cb, int pid, struct mbuf *bp) {
    if (pid == PID_NO_L3 && cb->user == -1 && Lapb_hooks.ifilter != nullptr && Lapb_hooks.ifilter())
        return drop(LAPBD_FILTER, bp);
    for (struct axlink *l = Axlink; l->funct != nullptr; l++)
        if (l->pid == pid) {
            // The handler may run the receive upcall: cb can be gone after.
            l->funct(cb->iface, cb, cb->remote, cb->local, bp, 0);
            return;
        }
    drop(LAPBD_PID, bp);
}

} // namespace

// ---- auxiliary steps ----

void clr_ex(struct ax25_cb *cb) {
    cb->flags.remotebusy = 0;
    cb->flags.rejsent = 0;
    cb->response = 0;
    stop_timer(&cb->t3);
}

void est_link(struct ax25_cb *cb) {
    clr_ex(cb);
    cb->retries = 0;
    sendctl(cb, LAPB_COMMAND, AX_SABM | AX_PF);
    stop_timer(&cb->t3);
    start_timer(&cb->t1);
}

void enq_resp(struct ax25_cb *cb) {
    sendctl(cb, LAPB_RESPONSE, rr_or_rnr(cb) | AX_PF);
    cb->response = 0;
    stop_timer(&cb->t3);
}

void inv_rex(struct ax25_cb *cb) {
    set_vs(cb, cb->vs - cb->unack);
    cb->unack = 0;
    // The timed frame goes out again: see recover().
    cb->flags.rtt_run = 0;
}

void lapb_sett1(struct ax25_cb *cb, long long ms, bool cap) {
    if (cap && cb->iface != nullptr && cb->iface->ax25 != nullptr && cb->iface->ax25->maxwait > 0 &&
        ms > cb->iface->ax25->maxwait)
        ms = cb->iface->ax25->maxwait;
    // Deliberate: T1 is at least one tick. A measured round trip of 0 ms
    // (a fast local peer) would give a duration of 0, and a timer of
    // duration 0 never starts: the link would wait for ever on a lost frame.
    if (ms < MSPTICK)
        ms = MSPTICK;
    // The timer's millisecond view (ticks * 55) must stay in 32 bits.
    const long long most = 2000000000LL;
    if (ms > most)
        ms = most;
    set_timer(&cb->t1, static_cast<uint32>(ms));
}

int lapb_maxframe(const struct ax25_cb *cb) {
    // Deliberate: the window is held at 1..7 frames. With modulo-8 numbers
    // an eighth outstanding frame would carry the N(S) of the oldest, and
    // 0 would never send anything.
    if (cb->maxframe < 1)
        return 1;
    return cb->maxframe > LAPB_MAXWIN ? LAPB_MAXWIN : cb->maxframe;
}

// ---- the entry point ----

int lapb_input(struct ax25_cb *cb, int cmdrsp, struct mbuf *frame) {
    if (cb == nullptr) {
        free_p(frame);
        return -1;
    }
    int control = pullchar(&frame);
    if (control < 0) {
        drop(LAPBD_NOCTL, frame);
        return -1;
    }
    lapb_hold hold(cb);
    lapb_rx f;
    f.control = control;
    f.type = ftype(control);
    f.pf = control & AX_PF;
    f.poll = cmdrsp == LAPB_COMMAND && f.pf != 0;
    f.final = cmdrsp == LAPB_RESPONSE && f.pf != 0;
    f.nr = (control >> 5) & LAPB_MMASK;
    f.ns = (control >> 1) & LAPB_MMASK;

    switch (f.type) {
    case AX_SABM:
        sabm_frame(cb, f);
        break;
    case AX_SABME:
        sabme_frame(cb, f);
        break;
    case AX_DISC:
        disc_frame(cb, f);
        break;
    case AX_DM:
        dm_frame(cb, f);
        break;
    case AX_UA:
        ua_frame(cb, f);
        break;
    case AX_FRMR:
        frmr_frame(cb, f);
        break;
    case AX_I:
        i_frame(cb, f, frame);
        frame = nullptr;
        break;
    case AX_RR:
    case AX_RNR:
    case AX_REJ:
        s_frame(cb, f);
        break;
    default:
        other_frame(cb, f);
        break;
    }
    free_p(frame);

    if (!ax25val(cb))
        return 0;
    if (cb->state == LAPB_DISCONNECTED) {
        lapb_reap(cb);
        return 0;
    }
    lapb_output(cb);
    if (ax25val(cb) && cb->txq == nullptr && lapb_closing(cb) &&
        (cb->state == LAPB_CONNECTED || cb->state == LAPB_RECOVERY))
        lapb_disc_now(cb); // the last queued frame was acknowledged
    return 0;
}
