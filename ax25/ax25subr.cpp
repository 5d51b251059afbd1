// LAPB link machine: control blocks and the glue to AX.25 input.
//
// cr_ax25/find_ax25/del_ax25 keep Ax25_cb (most recently found first).
// lapb_frame() is AX.25 input's hook for connected-mode frames: it finds the
// link or creates one (DM instead for SABME, or when AX25_MAXCB links
// exist) and runs lapb_input(). lap_vc_send() is IP's virtual circuit.
// lapb_init() registers the hooks and a detach hook that shuts down the
// links of a detached interface.
//
// Holds: a short list of the blocks entry points are working on; del_ax25
// of a held block unlinks and empties it but frees the memory only when
// the last hold ends (lapbint.h). All of this runs in process context and
// never touches data the tick shares.
#include "ax25/lapb.h"

#include <cstring>
#include <vector>

#include "ax25/ax25.h"
#include "ax25/lapbint.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/cballoc.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"

struct ax25_upcalls Ax25_sock_upcalls;
struct lapb_hooks Lapb_hooks;

namespace {

std::vector<struct ax25_cb *> Held;     // one entry per hold, nested holds repeat
std::vector<struct ax25_cb *> Deferred; // deleted while held: freed on release
std::vector<struct ax25_cb *> Closing;  // disconnect once txq has drained

bool held(const struct ax25_cb *cb) {
    for (const struct ax25_cb *h : Held)
        if (h == cb)
            return true;
    return false;
}

void stop_all(struct ax25_cb *cb) {
    stop_timer(&cb->t1);
    stop_timer(&cb->t2);
    stop_timer(&cb->t3);
    stop_timer(&cb->t4);
}

void cb_release(struct ax25_cb *cb) {
    // Code that ran on under a hold may have restarted a timer.
    stop_all(cb);
    free_q(&cb->txq);
    free_p(cb->rxasm);
    free_p(cb->rxq);
    cb_free(cb);
}

int count_cbs(void) {
    int n = 0;
    for (struct ax25_cb *p = Ax25_cb; p != nullptr; p = p->next)
        n++;
    return n;
}

long ifparm(const struct ifax25 *a, long ifax25::*f, long sys) {
    return a != nullptr ? a->*f : sys;
}
int ifparm(const struct ifax25 *a, int ifax25::*f, int sys) {
    return a != nullptr ? a->*f : sys;
}

int16 clamp16(long v, long lo) {
    if (v < lo)
        return static_cast<int16>(lo);
    return static_cast<int16>(v > 32767 ? 32767 : v);
}

// IP over a virtual circuit: the link to dest on iface, opened when there is
// none or it is down; bp (the datagram) is consumed.
int lapb_vc_send(struct iface *iface, const char *dest, struct mbuf *bp) {
    if (iface == nullptr || dest == nullptr || iface->hwaddr == nullptr) {
        free_p(bp);
        return -1;
    }
    struct ax25_cb *cb = find_ax25(iface->hwaddr, dest, iface);
    if (cb == nullptr || cb->state == LAPB_DISCONNECTED) {
        cb = open_ax25(iface, iface->hwaddr, dest, AX_ACTIVE, 0, Ax25_sock_upcalls.r_upcall,
                       Ax25_sock_upcalls.t_upcall, Ax25_sock_upcalls.s_upcall, -1);
        if (cb == nullptr) {
            free_p(bp);
            return -1;
        }
    }
    // Deliberate: datagrams for a circuit that cannot send (peer gone,
    // still calling) are refused past AX25_VCQMAX frames instead of piling
    // up without end; IP treats the loss like any other.
    if (len_q(cb->txq) >= AX25_VCQMAX) {
        Lapb_drops[LAPBD_VCQ]++;
        free_p(bp);
        return -1;
    }
    bp = pushdown(bp, 1);
    bp->data[0] = static_cast<char>(PID_IP);
    struct mbuf *q = segmenter(bp, static_cast<uint16>(cb->paclen));
    if (q == nullptr)
        return -1;
    return send_ax25(cb, q, -1);
}

// A detached interface takes its links along: each socket is shut down,
// ownerless links are reset, and a block a socket still keeps loses its
// interface so that it can never send on the freed one.
void lapb_ifdetach(struct iface *ifp) {
    for (;;) {
        struct ax25_cb *cb = Ax25_cb;
        while (cb != nullptr && cb->iface != ifp)
            cb = cb->next;
        if (cb == nullptr)
            return;
        if (cb->user != -1)
            k_shutdown(cb->user, 2);
        if (ax25val(cb))
            reset_ax25(cb);
        if (ax25val(cb))
            cb->iface = nullptr;
        pwait(nullptr);
    }
}

} // namespace

lapb_hold::lapb_hold(struct ax25_cb *cb) : cb_(cb) {
    Held.push_back(cb);
}

lapb_hold::~lapb_hold() {
    for (auto it = Held.end(); it != Held.begin();) {
        --it;
        if (*it == cb_) {
            Held.erase(it);
            break;
        }
    }
    if (held(cb_))
        return;
    for (auto it = Deferred.begin(); it != Deferred.end(); ++it)
        if (*it == cb_) {
            Deferred.erase(it);
            cb_release(cb_);
            return;
        }
}

void lapb_closing_set(struct ax25_cb *cb, bool on) {
    for (auto it = Closing.begin(); it != Closing.end(); ++it)
        if (*it == cb) {
            if (!on)
                Closing.erase(it);
            return;
        }
    if (on)
        Closing.push_back(cb);
}

bool lapb_closing(const struct ax25_cb *cb) {
    if (Closing.empty())
        return false;
    for (const struct ax25_cb *c : Closing)
        if (c == cb)
            return true;
    return false;
}

void lapb_reap(struct ax25_cb *cb) {
    if (ax25val(cb) && cb->state == LAPB_DISCONNECTED && cb->user == -1)
        del_ax25(cb);
}

struct ax25_cb *cr_ax25(const char *local, const char *remote, struct iface *iface) {
    auto cb = static_cast<struct ax25_cb *>(cb_alloc(sizeof(struct ax25_cb)));
    if (local != nullptr)
        memcpy(cb->local, local, ADDR_LEN);
    if (remote != nullptr)
        memcpy(cb->remote, remote, ADDR_LEN);
    cb->iface = iface;
    cb->state = LAPB_DISCONNECTED;
    cb->user = -1;
    const struct ifax25 *a = iface != nullptr ? iface->ax25 : nullptr;
    cb->maxframe = ifparm(a, &ifax25::maxframe, Maxframe);
    // Deliberate: the 16-bit copies are held in range (a window of 40000
    // would turn negative and make the link busy for ever).
    cb->window = clamp16(ifparm(a, &ifax25::window, Axwindow), 0);
    cb->paclen = clamp16(ifparm(a, &ifax25::paclen, Paclen), LAPB_MINPACLEN);
    cb->proto = static_cast<char>(ifparm(a, &ifax25::version, Axversion));
    cb->pthresh = clamp16(ifparm(a, &ifax25::pthresh, Pthresh), 0);
    cb->n2 = static_cast<unsigned>(ifparm(a, &ifax25::n2, N2));
    long irtt = ifparm(a, &ifax25::irtt, Axirtt);
    cb->srt = static_cast<int32>(irtt);
    cb->t1.func = recover;
    cb->t1.arg = cb;
    cb->t2.func = lapb_t2expiry;
    cb->t2.arg = cb;
    cb->t3.func = pollthem;
    cb->t3.arg = cb;
    cb->t4.func = redundant;
    cb->t4.arg = cb;
    lapb_sett1(cb, 2LL * irtt, false);
    auto ms = [](long long v) {
        return static_cast<uint32>(v < 0 ? 0 : (v > 4000000000LL ? 4000000000LL : v));
    };
    set_timer(&cb->t2, ms(ifparm(a, &ifax25::t2, T2init)));
    set_timer(&cb->t3, ms(ifparm(a, &ifax25::t3, T3init)));
    set_timer(&cb->t4, ms(1000LL * ifparm(a, &ifax25::t4, T4init)));
    cb->r_upcall = Ax25_sock_upcalls.r_upcall;
    cb->t_upcall = Ax25_sock_upcalls.t_upcall;
    cb->s_upcall = Ax25_sock_upcalls.s_upcall;
    cb->next = Ax25_cb;
    Ax25_cb = cb;
    return cb;
}

struct ax25_cb *find_ax25(const char *local, const char *remote, struct iface *iface) {
    struct ax25_cb *prev = nullptr;
    for (struct ax25_cb *cb = Ax25_cb; cb != nullptr; prev = cb, cb = cb->next) {
        if (cb->iface != iface || !addreq(cb->local, local) || !addreq(cb->remote, remote))
            continue;
        if (prev != nullptr) {
            prev->next = cb->next;
            cb->next = Ax25_cb;
            Ax25_cb = cb;
        }
        return cb;
    }
    return nullptr;
}

void del_ax25(struct ax25_cb *cb) {
    if (cb == nullptr)
        return;
    struct ax25_cb **pp = &Ax25_cb;
    while (*pp != nullptr && *pp != cb)
        pp = &(*pp)->next;
    if (*pp == nullptr)
        return; // not live: deleted already
    *pp = cb->next;
    cb->next = nullptr;
    lapb_closing_set(cb, false);
    stop_all(cb);
    cb->r_upcall = nullptr;
    cb->t_upcall = nullptr;
    cb->s_upcall = nullptr;
    cb->state = LAPB_DEAD;
    free_q(&cb->txq);
    free_p(cb->rxasm);
    cb->rxasm = nullptr;
    free_p(cb->rxq);
    cb->rxq = nullptr;
    if (held(cb))
        Deferred.push_back(cb);
    else
        cb_release(cb);
}

int lapb_cb_exists(const char *local, const char *remote, struct iface *iface) {
    for (struct ax25_cb *cb = Ax25_cb; cb != nullptr; cb = cb->next)
        if (cb->iface == iface && addreq(cb->local, local) && addreq(cb->remote, remote))
            return 1;
    return 0;
}

void lapb_frame(struct iface *iface, struct ax25 *hdr, int aclass, struct mbuf *bp) {
    if (iface == nullptr || hdr == nullptr) {
        free_p(bp);
        return;
    }
    struct ax25_cb *cb = find_ax25(hdr->dest, hdr->source, iface);
    if (cb == nullptr) {
        int control = bp != nullptr && bp->cnt > 0 ? static_cast<uint8_t>(bp->data[0]) : -1;
        bool sabme = control >= 0 && ftype(control) == AX_SABME;
        bool full = count_cbs() >= AX25_MAXCB;
        if (sabme || full) {
            // No block for a caller we will not take: refuse it with DM.
            if (full)
                Lapb_drops[LAPBD_FULL]++;
            int t = control >= 0 ? ftype(control) : -1;
            if (t == AX_SABM || t == AX_SABME)
                axsend(iface, hdr->source, hdr->dest, LAPB_RESPONSE, AX_DM | (control & AX_PF),
                       nullptr);
            free_p(bp);
            return;
        }
        cb = cr_ax25(hdr->dest, hdr->source, iface);
        cb->jumpstarted = aclass;
        if (aclass == AXCLASS_USER && Ax25_hooks.user_link != nullptr)
            Ax25_hooks.user_link(cb);
    }
    if (hdr->cmdrsp == AX_UNKNOWN)
        cb->proto = 1;
    lapb_input(cb, hdr->cmdrsp, bp);
}

void lapb_init(void) {
    Ax25_hooks.lapb_frame = lapb_frame;
    Ax25_hooks.cb_exists = lapb_cb_exists;
    Ax25_hooks.vc_send = lapb_vc_send;
    if_detach_hook(lapb_ifdetach);
}
