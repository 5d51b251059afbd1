// LAPB link machine: the four timers.
//
// T1 recover(): no acknowledgement in time. Backs T1 off (exponential,
// linear or the original 2 x srt, x4 while the peer is busy, capped by
// maxwait), then repeats the SABM or DISC, or polls the peer (tx_enq) and
// enters Recovery; past n2 tries the link ends with reason Timeout.
// T2 lapb_t2expiry(): the delayed output of lapb_output().
// T3 pollthem(): the link was idle; poll to learn that the peer is there.
// T4 redundant(): the link was idle for t4 seconds; disconnect it.
//
// Each runs in the "timer" process (kick_ax25 runs recover in the caller)
// with the block as argument; timers are stopped when a block is deleted,
// so the argument is live on entry. State upcalls yield, so the block is
// held, and an ownerless link that ended is reaped before returning.
#include "ax25/lapb.h"

#include "ax25/ax25.h"
#include "ax25/lapbint.h"
#include "iface/iface.h"
#include "kernel/mbuf.h"

namespace {

bool retries_spent(const struct ax25_cb *cb) {
    return cb->n2 != 0 && cb->retries > cb->n2;
}

void derate(struct ax25_cb *cb) {
    if (Lapb_hooks.nr_derate != nullptr)
        Lapb_hooks.nr_derate(cb);
}

// The next T1 duration from the current one.
void backoff(struct ax25_cb *cb) {
    const struct ifax25 *a = cb->iface != nullptr ? cb->iface->ax25 : nullptr;
    int type = a != nullptr ? a->lapbtimertype : lapbtimertype;
    long blimit = a != nullptr ? a->blimit : Blimit;
    long long t1 = dur_timer(&cb->t1);
    // retries keeps counting on a link without a limit: no shift past 31.
    bool grow = cb->retries < 31 && (1LL << cb->retries) < blimit;
    switch (type) {
    case LAPB_LINEAR:
        if (grow)
            t1 += cb->srt;
        break;
    case LAPB_ORIGINAL:
        t1 = 2LL * cb->srt;
        break;
    case LAPB_EXPONENTIAL:
    default: // the setters allow no other value
        if (grow)
            t1 *= 2;
        break;
    }
    if (cb->flags.remotebusy)
        t1 *= 4;
    lapb_sett1(cb, t1, true);
}

} // namespace

void tx_enq(struct ax25_cb *cb) {
    // Deliberate: the oldest frame is sent as the poll only when it has been
    // sent before (unack > 0). An unsent head frame sent with N(S) = vs but
    // without counting it would make the peer's acknowledgement name a
    // frame we never counted as sent.
    if (cb->txq != nullptr && cb->unack != 0 && !cb->flags.remotebusy &&
        (cb->proto == 1 || lapb_len(cb->txq) < cb->pthresh)) {
        struct mbuf *copy = nullptr;
        dup_p(&copy, cb->txq, 0, len_p(cb->txq));
        int control = AX_I | AX_PF | (((cb->vs - cb->unack) & LAPB_MMASK) << 1) |
                      ((cb->vr & LAPB_MMASK) << 5);
        sendframe(cb, LAPB_COMMAND, control, copy);
    } else {
        int type = lapb_len(cb->rxq) >= cb->window ? AX_RNR : AX_RR;
        sendctl(cb, LAPB_COMMAND, type | AX_PF);
    }
    if (!lapb_alive(cb))
        return;
    cb->response = 0;
    stop_timer(&cb->t3);
    start_timer(&cb->t1);
}

void recover(void *p) {
    auto cb = static_cast<struct ax25_cb *>(p);
    lapb_hold hold(cb);
    cb->flags.retrans = 1;
    // Deliberate: a running round-trip measurement is abandoned when T1
    // expires. retrans alone does not protect it: any acknowledgement of an
    // older frame clears retrans, and the timed frame's own acknowledgement
    // would then count the whole T1 wait as round trip. T1 grows from that,
    // the next wait is longer still, and a lossy link's T1 runs away.
    cb->flags.rtt_run = 0;
    cb->retries++;
    if (cb->iface != nullptr && (cb->iface->flags & IF_NETROM) && Lapb_hooks.nr_retry != nullptr)
        Lapb_hooks.nr_retry(cb);
    backoff(cb);
    switch (cb->state) {
    case LAPB_DISCONNECTED:
    case LAPB_LISTEN:
        break; // no link to recover
    case LAPB_SETUP:
        if (retries_spent(cb)) {
            derate(cb);
            free_q(&cb->txq);
            cb->reason = LAPB_TIMEOUT;
            lapbstate(cb, LAPB_DISCONNECTED);
        } else {
            sendctl(cb, LAPB_COMMAND, AX_SABM | AX_PF);
            start_timer(&cb->t1);
        }
        break;
    case LAPB_DISCPENDING:
        if (retries_spent(cb)) {
            derate(cb);
            cb->reason = LAPB_TIMEOUT;
            lapbstate(cb, LAPB_DISCONNECTED);
        } else {
            sendctl(cb, LAPB_COMMAND, AX_DISC | AX_PF);
            start_timer(&cb->t1);
        }
        break;
    case LAPB_CONNECTED:
    case LAPB_RECOVERY:
        if (retries_spent(cb)) {
            derate(cb);
            sendctl(cb, LAPB_RESPONSE, AX_DM | AX_PF);
            free_q(&cb->txq);
            cb->reason = LAPB_TIMEOUT;
            lapbstate(cb, LAPB_DISCONNECTED);
        } else {
            tx_enq(cb);
            lapbstate(cb, LAPB_RECOVERY);
        }
        break;
    }
    lapb_reap(cb);
}

void lapb_t2expiry(void *p) {
    dlapb_output(static_cast<struct ax25_cb *>(p));
}

void pollthem(void *p) {
    auto cb = static_cast<struct ax25_cb *>(p);
    lapb_hold hold(cb);
    switch (cb->state) {
    case LAPB_CONNECTED:
        if (cb->proto == 1)
            break; // a version 1 peer may not take a poll
        cb->retries = 0;
        tx_enq(cb);
        lapbstate(cb, LAPB_RECOVERY);
        break;
    case LAPB_DISCONNECTED:
    case LAPB_LISTEN:
    case LAPB_SETUP:
    case LAPB_DISCPENDING:
    case LAPB_RECOVERY:
        break; // T1 is in charge
    }
}

void redundant(void *p) {
    auto cb = static_cast<struct ax25_cb *>(p);
    lapb_hold hold(cb);
    switch (cb->state) {
    case LAPB_CONNECTED:
    case LAPB_RECOVERY:
        cb->retries = 0;
        sendctl(cb, LAPB_COMMAND, AX_DISC | AX_PF);
        start_timer(&cb->t1);
        free_q(&cb->txq);
        lapbstate(cb, LAPB_DISCPENDING);
        break;
    case LAPB_DISCONNECTED:
    case LAPB_LISTEN:
    case LAPB_SETUP:
    case LAPB_DISCPENDING:
        break;
    }
}
