// LAPB link machine: the user calls.
//
// open_ax25() makes a block listen or starts the link; send_ax25() queues
// data on txq and starts output; recv_ax25() hands over received bytes and
// tells the peer when the window opens again; disc_ax25() ends the link in
// order; reset_ax25() drops it at once; kick_ax25() acts as a T1 expiry.
//
// Run in the user's process (the socket layer, NET/ROM, IP over VC, the
// "ax25" commands). State upcalls yield, so the block is held while a call
// works on it, and an ownerless link that ended is deleted (lapb_reap).
#include "ax25/lapb.h"

#include <cstring>

#include "ax25/ax25.h"
#include "ax25/lapbint.h"
#include "iface/iface.h"
#include "kernel/mbuf.h"

namespace {

// The blank call: six spaces and SSID 0, as a listener's remote end.
void blank_call(char *out) {
    for (int i = 0; i < ALEN; i++)
        out[i] = ' ' << 1;
    out[ALEN] = AX_RSVD;
}

} // namespace

struct ax25_cb *open_ax25(struct iface *iface, const char *local, const char *remote, int mode,
                          int16 window, void (*r_upcall)(struct ax25_cb *, int),
                          void (*t_upcall)(struct ax25_cb *, int),
                          void (*s_upcall)(struct ax25_cb *, int, int), int user) {
    if (iface == nullptr || local == nullptr)
        return nullptr;
    char blank[ADDR_LEN];
    if (remote == nullptr) {
        blank_call(blank);
        remote = blank;
    }
    struct ax25_cb *cb = find_ax25(local, remote, iface);
    if (cb != nullptr && cb->state != LAPB_DISCONNECTED)
        return nullptr;
    if (cb == nullptr)
        cb = cr_ax25(local, remote, iface);
    if (window > 0)
        cb->window = window;
    cb->r_upcall = r_upcall;
    cb->t_upcall = t_upcall;
    cb->s_upcall = s_upcall;
    cb->user = user;
    switch (mode) {
    case AX_SERVER:
        cb->flags.clone = 1;
        [[fallthrough]];
    case AX_PASSIVE: {
        // A listener is a template: nobody is told it began listening.
        cb->s_upcall = nullptr;
        lapbstate(cb, LAPB_LISTEN);
        cb->s_upcall = s_upcall;
        break;
    }
    case AX_ACTIVE:
    default: {
        lapb_hold hold(cb);
        est_link(cb);
        lapbstate(cb, LAPB_SETUP);
        if (!ax25val(cb))
            return nullptr;
        break;
    }
    }
    return cb;
}

int send_ax25(struct ax25_cb *cb, struct mbuf *data, int pid) {
    if (cb == nullptr || data == nullptr) {
        // data may be a queue of frames (pid -1): free them all.
        while (data != nullptr)
            data = free_p(data);
        return -1;
    }
    if (pid == -1) {
        struct mbuf **tailp = &cb->txq;
        while (*tailp != nullptr)
            tailp = &(*tailp)->anext;
        *tailp = data; // the whole queue, in its order
    } else {
        // Each frame of a queue is cut on its own; pieces never span two.
        while (data != nullptr) {
            struct mbuf *next = data->anext;
            data->anext = nullptr;
            lapb_queue_pieces(cb, data, pid);
            data = next;
        }
    }
    lapb_output(cb);
    return 0;
}

struct mbuf *recv_ax25(struct ax25_cb *cb, int16 cnt) {
    if (cb == nullptr || cb->rxq == nullptr)
        return nullptr;
    long before = lapb_len(cb->rxq);
    struct mbuf *bp;
    if (cnt <= 0 || cnt >= before) {
        bp = cb->rxq;
        cb->rxq = nullptr;
    } else {
        bp = ambufw(static_cast<uint16_t>(cnt));
        bp->cnt = pullup(&cb->rxq, bp->data, static_cast<uint16_t>(cnt));
    }
    // The peer was told we are busy; tell it that is over.
    if (before >= cb->window && lapb_len(cb->rxq) < cb->window &&
        (cb->state == LAPB_CONNECTED || cb->state == LAPB_RECOVERY))
        sendctl(cb, LAPB_RESPONSE, AX_RR);
    return bp;
}

int disc_ax25(struct ax25_cb *cb) {
    if (cb == nullptr)
        return -1;
    lapb_hold hold(cb);
    switch (cb->state) {
    case LAPB_DISCONNECTED:
        return -1;
    case LAPB_LISTEN:
        del_ax25(cb);
        return 0;
    case LAPB_SETUP:
        // Deliberate: giving up while the link is still being set up stops
        // the calling (and T1) and ends in Disconnected. Left alone the SABMs
        // would go on until n2 (or for ever with n2 0), and a link whose
        // socket closed could still come up with no one to own it.
        lapbstate(cb, LAPB_DISCONNECTED);
        break;
    case LAPB_DISCPENDING:
        lapbstate(cb, LAPB_DISCONNECTED);
        break;
    case LAPB_CONNECTED:
    case LAPB_RECOVERY:
        // Deliberate: data the user queued before asking for the disconnect
        // is delivered first (the link disconnects when the peer has
        // acknowledged it all), instead of being thrown away with txq. A
        // user's last words ("bye", a refusal text) are written just before
        // the close, often while T2 still holds them back.
        if (cb->txq != nullptr) {
            lapb_closing_set(cb, true);
            lapb_output(cb);
            break;
        }
        lapb_disc_now(cb);
        break;
    }
    lapb_reap(cb);
    return 0;
}

void lapb_disc_now(struct ax25_cb *cb) {
    lapb_closing_set(cb, false);
    free_q(&cb->txq);
    cb->retries = 0;
    sendctl(cb, LAPB_COMMAND, AX_DISC | AX_PF);
    stop_timer(&cb->t3);
    start_timer(&cb->t1);
    lapbstate(cb, LAPB_DISCPENDING);
}

void reset_ax25(struct ax25_cb *cb) {
    if (!ax25val(cb))
        return;
    lapb_hold hold(cb);
    if (cb->state == LAPB_CONNECTED || cb->state == LAPB_RECOVERY)
        lapb_disc_now(cb); // a reset does not wait for queued data
    else
        disc_ax25(cb);
    if (!lapb_alive(cb))
        return;
    lapbstate(cb, LAPB_DISCONNECTED);
    if (!lapb_alive(cb))
        return;
    // A socket's block is the socket's to delete (its state upcall does so
    // on Disconnected); one no socket holds is ours.
    bool socket_owned = cb->user != -1 && Ax25_sock_upcalls.s_upcall != nullptr &&
                        cb->s_upcall == Ax25_sock_upcalls.s_upcall;
    if (!socket_owned)
        del_ax25(cb);
}

int kick_ax25(struct ax25_cb *cb) {
    if (!ax25val(cb))
        return -1;
    recover(cb);
    return 0;
}
