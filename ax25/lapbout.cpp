// LAPB link machine: output.
//
// Entry points: lapb_output() (after every frame and user send: starts T2,
// or sends at once when T2 is 0), dlapb_output() (T2 expiry: the I frames
// the window allows, then any supervisory response still owed), sendctl()
// (a frame without information at once), lapbstate() (the one place a
// state changes), segmenter() (long data into PID 0x08 pieces).
//
// txq keeps every frame until it is acknowledged; a frame goes out as a
// duplicate (dup_p) of its queued copy, so a retransmission is the same
// data without a copy. Frames go out through axsend() and the interface's
// raw routine at once. A raw routine may yield (tunnels pass Hopper), so
// dlapb_output holds the block and stops when it goes away meanwhile.
#include "ax25/lapb.h"

#include <cstring>

#include "ax25/ax25.h"
#include "ax25/lapbint.h"
#include "iface/iface.h"
#include "kernel/mbuf.h"

namespace {

// Cuts n bytes at (*cur, *off) out of a chain as a duplicate that shares the
// data, and moves the cursor past them. Walks only the mbufs it cuts from.
struct mbuf *lapb_cut(struct mbuf **cur, uint16_t *off, uint16_t n) {
    while (*cur != nullptr && *off >= (*cur)->cnt) {
        *cur = (*cur)->next;
        *off = 0;
    }
    struct mbuf *piece = nullptr;
    dup_p(&piece, *cur, *off, n);
    uint16_t left = n;
    while (*cur != nullptr && left != 0) {
        uint16_t avail = static_cast<uint16_t>((*cur)->cnt - *off);
        if (left < avail) {
            *off = static_cast<uint16_t>(*off + left);
            left = 0;
        } else {
            left = static_cast<uint16_t>(left - avail);
            *cur = (*cur)->next;
            *off = 0;
        }
    }
    return piece;
}

} // namespace

int sendframe(struct ax25_cb *cb, int cmdrsp, int control, struct mbuf *data) {
    if (!lapb_alive(cb) || cb->iface == nullptr) {
        free_p(data);
        return -1;
    }
    return axsend(cb->iface, cb->remote, cb->local, cmdrsp, control, data);
}

int sendctl(struct ax25_cb *cb, int cmdrsp, int control) {
    if ((control & 3) == 1) // supervisory: carries our N(R)
        control = (control & 0x1f) | ((cb->vr & LAPB_MMASK) << 5);
    return sendframe(cb, cmdrsp, control, nullptr);
}

void lapbstate(struct ax25_cb *cb, int state) {
    if (!lapb_alive(cb))
        return;
    int old = cb->state;
    cb->state = state;
    if (state != LAPB_CONNECTED && state != LAPB_RECOVERY)
        lapb_closing_set(cb, false);
    if (state == LAPB_DISCONNECTED) {
        stop_timer(&cb->t1);
        stop_timer(&cb->t2);
        stop_timer(&cb->t3);
        stop_timer(&cb->t4);
        free_q(&cb->txq);
    }
    if (old != state && cb->s_upcall != nullptr)
        cb->s_upcall(cb, old, state);
}

void lapb_output(struct ax25_cb *cb) {
    if (!lapb_alive(cb))
        return;
    if (cb->t2.duration != 0) {
        // Deliberate: a running T2 is left to expire rather than restarted.
        // Restarting it on every frame would let a peer that sends faster
        // than T2 postpone our acknowledgements and data indefinitely.
        if (cb->t2.state != TIMER_RUN)
            start_timer(&cb->t2);
        return;
    }
    dlapb_output(cb);
}

int dlapb_output(struct ax25_cb *cb) {
    if (!lapb_alive(cb))
        return -1;
    if (cb->state != LAPB_CONNECTED && cb->state != LAPB_RECOVERY)
        return 0;
    if (cb->flags.remotebusy) {
        // T1 keeps polling the busy peer so that we learn when it is ready.
        if (cb->t1.state != TIMER_RUN)
            start_timer(&cb->t1);
        return 0;
    }
    lapb_hold hold(cb);
    struct mbuf *bp = cb->txq;
    for (int i = 0; i < cb->unack && bp != nullptr; i++)
        bp = bp->anext;
    const int maxframe = lapb_maxframe(cb);
    int sent = 0;
    while (bp != nullptr && cb->unack < maxframe) {
        struct mbuf *next = bp->anext;
        struct mbuf *copy = nullptr;
        dup_p(&copy, bp, 0, len_p(bp));
        int ns = cb->vs & LAPB_MMASK;
        int control = AX_I | (ns << 1) | ((cb->vr & LAPB_MMASK) << 5);
        cb->vs = static_cast<char>((ns + 1) & LAPB_MMASK);
        cb->unack++;
        start_timer(&cb->t4);
        cb->response = 0;
        if (cb->t1.state != TIMER_RUN) {
            stop_timer(&cb->t3);
            start_timer(&cb->t1);
        }
        if (!cb->flags.rtt_run) {
            cb->flags.rtt_run = 1;
            cb->rtt_seq = ns;
            cb->rtt_time = msclock();
        }
        sendframe(cb, LAPB_COMMAND, control, copy);
        sent++;
        // The raw routine may have let other processes run.
        if (!lapb_alive(cb) || (cb->state != LAPB_CONNECTED && cb->state != LAPB_RECOVERY))
            return sent;
        bp = next;
    }
    if (cb->response != 0) {
        int resp = cb->response;
        cb->response = 0;
        sendctl(cb, LAPB_RESPONSE, resp);
    }
    return sent;
}

struct mbuf *segmenter(struct mbuf *data, uint16 ssize) {
    if (data == nullptr)
        return nullptr;
    long len = lapb_len(data);
    if (len <= static_cast<long>(ssize) + 1)
        return data;
    // Deliberate: a size that leaves a piece no data, or data that needs
    // more pieces than the 7-bit count can number, is refused (null, data
    // freed) instead of looping for ever or wrapping the count, which the
    // receiver would reassemble into the wrong data.
    if (ssize < 3) {
        free_p(data);
        return nullptr;
    }
    const long piece = ssize - 2;
    const long pieces = (len + piece - 1) / piece;
    if (pieces > SEG_REM + 1) {
        free_p(data);
        return nullptr;
    }
    struct mbuf *q = nullptr, *tail = nullptr;
    struct mbuf *cur = data;
    uint16_t off = 0;
    for (long i = 0; i < pieces; i++) {
        long n = len - i * piece < piece ? len - i * piece : piece;
        struct mbuf *seg = lapb_cut(&cur, &off, static_cast<uint16_t>(n));
        seg = pushdown(seg, 2);
        seg->data[0] = static_cast<char>(PID_SEGMENT);
        seg->data[1] = static_cast<char>((pieces - 1 - i) | (i == 0 ? SEG_FIRST : 0));
        seg->anext = nullptr;
        if (tail == nullptr)
            q = seg;
        else
            tail->anext = seg;
        tail = seg;
    }
    free_p(data);
    return q;
}

// Queues the pieces of data on txq (send_ax25 with a PID): each at most
// paclen bytes behind its PID byte. Shared with ax25user.cpp.
void lapb_queue_pieces(struct ax25_cb *cb, struct mbuf *data, int pid) {
    long len = lapb_len(data);
    long size = cb->paclen < LAPB_MINPACLEN ? LAPB_MINPACLEN : cb->paclen;
    struct mbuf **tailp = &cb->txq;
    while (*tailp != nullptr)
        tailp = &(*tailp)->anext;
    struct mbuf *cur = data;
    uint16_t off = 0;
    for (long done = 0; done < len; done += size) {
        long n = len - done < size ? len - done : size;
        struct mbuf *p = lapb_cut(&cur, &off, static_cast<uint16_t>(n));
        p = pushdown(p, 1);
        p->data[0] = static_cast<char>(pid);
        p->anext = nullptr;
        *tailp = p;
        tailp = &p->anext;
    }
    free_p(data);
}
