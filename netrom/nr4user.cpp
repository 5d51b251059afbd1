// NET/ROM transport user calls, output and timers.
//
// open_nr4() / send_nr4() / recv_nr4() / disc_nr4() / reset_nr4() /
// kick_nr4() are called by the NETROM socket kind in the user's process.
// nr4output() moves data from txq into the send window and nr4sbuf() sends
// one slot and starts its retry timer; the timers (slot retry, tcd, tchoke,
// tdisc, and tack in nr4in.cpp) run in the "timer" process. Circuits come
// from nr4_newcb() only. Nothing here waits except inside upcalls.
#include <cstdlib>
#include <cstring>

#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/cballoc.h"
#include "kernel/mbuf.h"
#include "netrom/netrom.h"
#include "netrom/nr4.h"

// Runs the sending half of NET/ROM transport circuits together with their setup and teardown.
// open_nr4() takes a slot in the circuit table and either listens or sends a connect request under
// the tcd timer. Data from send_nr4() waits in txq until nr4output() finds the circuit connected,
// unchoked and with room in the window; nr4sbuf() then sends a copy while the slot keeps the
// original for nr4txtimeout(). User calls on an existing circuit and the timer handlers look the
// block up in the table first, since it may have been freed in between. init_nr4window() has to
// run before data can flow, because it allocates the slots.
struct nr4circp Nr4circuits[NR4MAXCIRC];
// Indexed directly by a circuit's state in the status listings, so the order has to follow the
// NR4ST values.
const char *const Nr4states[5] = {"Disconnected", "Conn Pending", "Connected", "Disc Pending",
                                  "Listening"};
const char *const Nr4reasons[5] = {"Normal", "By Peer", "Timeout", "Reset", "Refused"};

unsigned short Nr4window = 4, Nr4retries = 10, Nr4qlimit = 2048;
int32 Nr4irtt = 45000, Nr4acktime = 3000, Nr4choketime = 180000;
// Held in seconds, unlike the millisecond settings above; nr4defaults() multiplies it by 1000.
int32 Nr4tdiscinit = 0;
int Nr_timertype = 0;
char Nr4user[ADDR_LEN];

namespace {

// Highest backoff exponent used in the arithmetic; beyond it the timer
// stays at its ceiling.
#define NR4_MAXSHIFT 16
// Largest signed 32-bit value, a little under 25 days in milliseconds.
#define NR4_MAXTIMER 0x7fffffffL // ms

// The one place circuit blocks come from (and go back to): memory below
// 4 GB, so a circuit's handle fills the 8-digit column of the listings.
struct nr4cb *nr4_cballoc(void) {
    return static_cast<struct nr4cb *>(cb_alloc(sizeof(struct nr4cb)));
}
void nr4_cbfree(struct nr4cb *cb) {
    cb_free(cb);
}

void blank_call(char *out) {
    // AX.25 keeps callsign characters shifted left one bit, so a blank is stored as 0x40. The last
    // byte is an SSID octet for SSID 0 with the two reserved bits set.
    for (int i = 0; i < ALEN; i++)
        out[i] = ' ' << 1;
    out[ALEN] = 0x60;
}

void nr4_connect_frame(struct nr4cb *cb) {
    struct nr4hdr h = {};
    h.opcode = NR4OPCONRQ;
    // The peer's circuit numbers are not known yet, so these fields carry our own index and id for
    // it to answer to.
    h.yourindex = cb->mynum;
    h.yourid = cb->myid;
    h.window = Nr4window;
    memcpy(h.user, cb->local.user, ADDR_LEN);
    memcpy(h.node, cb->local.node, ADDR_LEN);
    if (Quorl) {
        h.has_timeout = 1;
        // The setting is in milliseconds and the frame field in seconds: 45000 goes out as 45.
        h.timeout = static_cast<unsigned>(Nr4irtt / 1000) & 0xffff;
    }
    nr4sframe(cb->remote.node, &h, nullptr);
}

void nr4_disc_frame(struct nr4cb *cb) {
    struct nr4hdr h = {};
    h.opcode = NR4OPDISRQ;
    h.yourindex = cb->yournum;
    h.yourid = cb->yourid;
    nr4sframe(cb->remote.node, &h, nullptr);
}

uint32 clamp_ms(long long ms) {
    if (ms < 1)
        return 1;
    return ms > NR4_MAXTIMER ? static_cast<uint32>(NR4_MAXTIMER) : static_cast<uint32>(ms);
}

} // namespace

// Takes the lowest free index and returns null when the table is full. The block copies the slot's
// current cid as its id, and nr4_free() raises that number so the next circuit in the slot
// differs.
struct nr4cb *nr4_newcb(void) {
    for (unsigned i = 0; i < NR4MAXCIRC; i++) {
        if (Nr4circuits[i].ccb != nullptr)
            continue;
        struct nr4cb *cb = nr4_cballoc();
        cb->mynum = i;
        cb->myid = Nr4circuits[i].cid;
        cb->user = -1;
        cb->state = NR4STDISC;
        cb->srtt = Nr4irtt;
        nr4defaults(cb);
        Nr4circuits[i].ccb = cb;
        return cb;
    }
    return nullptr;
}

void nr4_free(struct nr4cb *cb) {
    stop_timer(&cb->tchoke);
    stop_timer(&cb->tack);
    stop_timer(&cb->tdisc);
    stop_timer(&cb->tcd);
    free_q(&cb->txq);
    free_p(cb->rxq);
    if (cb->txbufs != nullptr) {
        // The loop bound must still be the size given to init_nr4window(), since both arrays were
        // allocated with it. Each retry timer is stopped before its array goes away.
        for (unsigned i = 0; i < cb->window; i++) {
            stop_timer(&cb->txbufs[i].tretry);
            free_p(cb->txbufs[i].data);
        }
        k_free(cb->txbufs);
    }
    if (cb->rxbufs != nullptr) {
        for (unsigned i = 0; i < cb->window; i++)
            free_p(cb->rxbufs[i].data);
        k_free(cb->rxbufs);
    }
    // The slot is released only if it still points at this block, so another circuit's entry is
    // left alone.
    if (cb->mynum < NR4MAXCIRC && Nr4circuits[cb->mynum].ccb == cb) {
        Nr4circuits[cb->mynum].ccb = nullptr;
        Nr4circuits[cb->mynum].cid++;
    }
    nr4_cbfree(cb);
}

void nr4defaults(struct nr4cb *cb) {
    set_timer(&cb->tack, static_cast<uint32>(Nr4acktime));
    cb->tack.func = nr4ackit;
    cb->tack.arg = cb;
    set_timer(&cb->tchoke, static_cast<uint32>(Nr4choketime));
    cb->tchoke.func = nr4unchoke;
    cb->tchoke.arg = cb;
    // tcd gets no duration here; open_nr4() and disc_nr4() set one when they start it.
    cb->tcd.func = nr4cdtimeout;
    cb->tcd.arg = cb;
    cb->tdisc.func = nr4tdisc;
    cb->tdisc.arg = cb;
    set_timer(&cb->tdisc, static_cast<uint32>(Nr4tdiscinit) * 1000u);
}

// Fails with -1 on a window of 0, one above NR4MAXWIN, or a circuit that already has its buffers,
// so a second call cannot leak the arrays.
int init_nr4window(struct nr4cb *cb, unsigned window) {
    if (window == 0 || window > NR4MAXWIN || cb->txbufs != nullptr)
        return -1;
    cb->window = window;
    cb->txbufs = static_cast<struct nr4txbuf *>(callocw(window, sizeof(struct nr4txbuf)));
    cb->rxbufs = static_cast<struct nr4rxbuf *>(callocw(window, sizeof(struct nr4rxbuf)));
    for (unsigned i = 0; i < window; i++) {
        cb->txbufs[i].tretry.func = nr4txtimeout;
        cb->txbufs[i].tretry.arg = cb;
    }
    // First sequence number beyond the receive window, modulo 256: with rxpected 254 and a window
    // of 4 it is 2.
    cb->rxpastwin = static_cast<unsigned char>(cb->rxpected + window);
    return 0;
}

// Compares pointers without following cb, so a timer or user may pass a block that has already
// been freed.
int nr4valcb(const struct nr4cb *cb) {
    if (cb == nullptr)
        return 0;
    for (auto &c : Nr4circuits)
        if (c.ccb == cb)
            return 1;
    return 0;
}

// Turns the hexadecimal handle of the listings back into a block. The typed number is only
// compared with live entries, and trailing characters make it fail.
struct nr4cb *nr4_handle(const char *text) {
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 16);
    if (end == text || *end != '\0')
        return nullptr;
    for (auto &c : Nr4circuits)
        if (c.ccb != nullptr && reinterpret_cast<uintptr_t>(c.ccb) == v)
            return c.ccb;
    return nullptr;
}

struct nr4cb *open_nr4(const struct nr4_addr *local, const struct nr4_addr *remote, int mode,
                       void (*r_upcall)(struct nr4cb *, uint16),
                       void (*t_upcall)(struct nr4cb *, uint16),
                       void (*s_upcall)(struct nr4cb *, int, int), int user) {
    if (local == nullptr)
        return nullptr;
    struct nr4cb *cb = nr4_newcb();
    if (cb == nullptr)
        return nullptr;
    cb->local = *local;
    if (remote != nullptr) {
        cb->remote = *remote;
    } else {
        blank_call(cb->remote.user);
        blank_call(cb->remote.node);
    }
    cb->r_upcall = r_upcall;
    cb->t_upcall = t_upcall;
    cb->s_upcall = s_upcall;
    cb->user = user;
    switch (mode) {
    case AX_NR4SERVER:
        cb->clone = 1;
        [[fallthrough]];
    case AX_NR4PASSIVE:
        nr4state(cb, NR4STLISTEN);
        break;
    case AX_NR4ACTIVE:
    default:
        // The request sent below counts as the first try, so a retry limit of 10 means ten connect
        // frames in all.
        cb->cdtries = 1;
        cb->srtt = Nr4irtt;
        cb->cdstart = msclock();
        nr4_connect_frame(cb);
        // Allows two initial round trips for the answer: 45000 ms gives 90000 ms.
        set_timer(&cb->tcd, clamp_ms(2LL * Nr4irtt));
        start_timer(&cb->tcd);
        nr4state(cb, NR4STCPEND);
        break;
    }
    return cb;
}

// Takes ownership of data, even on failure. Messages longer than the mtu are split: with an mtu of
// 236, 500 bytes are queued as 236, 236 and 28. Before the circuit is connected the pieces simply
// stay in txq.
int send_nr4(struct nr4cb *cb, struct mbuf *data) {
    if (!nr4valcb(cb) || data == nullptr) {
        free_p(data);
        return -1;
    }
    uint16 mtu = Nr_iface != nullptr && Nr_iface->mtu > 0 ? Nr_iface->mtu : NR_MTU;
    while (data != nullptr && len_p(data) > mtu) {
        struct mbuf *piece = ambufw(mtu);
        piece->cnt = pullup(&data, piece->data, mtu);
        enqueue(&cb->txq, piece);
    }
    if (data != nullptr)
        enqueue(&cb->txq, data);
    nr4output(cb);
    return 0;
}

// A count of 0, or one covering the whole queue, hands over the chain itself; a smaller count
// copies that many bytes into a new buffer the caller then owns.
struct mbuf *recv_nr4(struct nr4cb *cb, uint16 cnt) {
    if (!nr4valcb(cb) || cb->rxq == nullptr)
        return nullptr;
    struct mbuf *bp;
    if (cnt == 0 || cnt >= len_p(cb->rxq)) {
        bp = cb->rxq;
        cb->rxq = nullptr;
    } else {
        bp = ambufw(cnt);
        bp->cnt = pullup(&cb->rxq, bp->data, cnt);
    }
    // Reading may bring the queue back under the limit. The flag is cleared before nr4ackit()
    // runs, because outgoing frames take their choke bit from it, as in nr4sbuf().
    if (cb->qfull && len_p(cb->rxq) < Nr4qlimit) {
        cb->qfull = 0;
        nr4ackit(cb);
    }
    return bp;
}

// Sends a request for a connected circuit and lets tcd repeat it; a listener has no peer to tell
// and is freed at once, so cb is gone on return.
int disc_nr4(struct nr4cb *cb) {
    if (!nr4valcb(cb))
        return -1;
    switch (cb->state) {
    case NR4STLISTEN:
        nr4_free(cb);
        return 0;
    case NR4STCON:
        nr4_disc_frame(cb);
        cb->cdtries = 1;
        set_timer(&cb->tcd, clamp_ms(2LL * cb->srtt));
        start_timer(&cb->tcd);
        nr4state(cb, NR4STDPEND);
        return 0;
    case NR4STDISC:
    case NR4STCPEND:
    case NR4STDPEND:
        return 0;
    default:
        return 0;
    }
}

int reset_nr4(struct nr4cb *cb) {
    if (!nr4valcb(cb))
        return -1;
    disc_nr4(cb);
    // disc_nr4() frees a listening block, so it has to be looked up again before it is touched.
    if (!nr4valcb(cb))
        return 0;
    cb->dreason = NR4RRESET;
    nr4state(cb, NR4STDISC);
    return 0;
}

int kick_nr4(struct nr4cb *cb) {
    if (!nr4valcb(cb))
        return -1;
    switch (cb->state) {
    case NR4STCPEND:
    case NR4STDPEND:
        // The handler is called directly, so the pending expiry is cancelled first. The kick uses
        // up a try and ends the circuit if the limit is already reached.
        stop_timer(&cb->tcd);
        nr4cdtimeout(cb);
        break;
    case NR4STCON:
        if (cb->nbuffered > 0) {
            unsigned s = cb->ackxpected;
            for (unsigned i = 0; i < cb->nbuffered; i++, s = (s + 1) & 0xff) {
                struct timer *t = &cb->txbufs[s % cb->window].tretry;
                stop_timer(t);
                // nr4txtimeout() resends only slots whose timer shows as expired, so the state is
                // forced by hand.
                t->state = TIMER_EXPIRE;
            }
            nr4txtimeout(cb);
        }
        break;
    case NR4STDISC:
    case NR4STLISTEN:
        break;
    default:
        break;
    }
    return 0;
}

void nr4_resetnode(const char *node) {
    for (auto &c : Nr4circuits)
        if (c.ccb != nullptr && c.ccb->state != NR4STLISTEN && addreq(c.ccb->remote.node, node))
            reset_nr4(c.ccb);
}

void nr4output(struct nr4cb *cb) {
    if (cb->state != NR4STCON || cb->choked)
        return;
    // Fills free slots in sequence order; number 6 with a window of 4 goes to slot 2. The counters
    // move on before nr4sbuf() sends the frame.
    while (cb->nbuffered < cb->window && cb->txq != nullptr) {
        struct mbuf *bp = dequeue(&cb->txq);
        struct nr4txbuf *t = &cb->txbufs[cb->nextosend % cb->window];
        t->data = bp;
        t->retries = 0;
        unsigned seq = cb->nextosend;
        cb->nextosend = static_cast<unsigned char>(cb->nextosend + 1);
        cb->nbuffered++;
        nr4sbuf(cb, seq);
    }
}

void nr4_settxtimer(struct nr4cb *cb, unsigned slot) {
    unsigned shift = cb->blevel > NR4_MAXSHIFT ? NR4_MAXSHIFT : cb->blevel;
    // With srtt 45000, mdev 0 and backoff level 2 the timer is 180000 ms; at the maximum shift the
    // product exceeds the ceiling and is clamped.
    long long base = 4LL * cb->mdev + cb->srtt;
    // Deliberate: the shift is bounded and the product clamped, so a long
    // backoff cannot overflow into a short or negative timer.
    set_timer(&cb->txbufs[slot].tretry, clamp_ms(base << shift));
    start_timer(&cb->txbufs[slot].tretry);
}

void nr4sbuf(struct nr4cb *cb, unsigned seq) {
    // The frame carries rxpected and so acknowledges received data itself, which makes a pending
    // delayed ack redundant.
    stop_timer(&cb->tack);
    unsigned slot = seq % cb->window;
    struct nr4txbuf *t = &cb->txbufs[slot];
    struct mbuf *copy = nullptr;
    if (t->data != nullptr)
        dup_p(&copy, t->data, 0, len_p(t->data));
    struct nr4hdr h = {};
    h.opcode = NR4OPINFO;
    h.flags = cb->qfull ? NR4CHOKE : 0;
    h.yourindex = cb->yournum;
    h.yourid = cb->yourid;
    h.txseq = seq & 0xff;
    h.rxseq = cb->rxpected;
    nr4_settxtimer(cb, slot);
    nr4sframe(cb->remote.node, &h, copy);
}

void nr4txtimeout(void *p) {
    auto *cb = static_cast<struct nr4cb *>(p);
    if (!nr4valcb(cb) || cb->state != NR4STCON)
        return;
    // The handler gets the circuit, not the slot, so it walks the outstanding frames and picks
    // those that have expired.
    unsigned s = cb->ackxpected;
    for (unsigned i = 0; i < cb->nbuffered; i++, s = (s + 1) & 0xff) {
        struct nr4txbuf *t = &cb->txbufs[s % cb->window];
        if (t->tretry.state != TIMER_EXPIRE)
            continue;
        if (t->retries >= Nr4retries) {
            cb->dreason = NR4RTIMEOUT;
            nr4state(cb, NR4STDISC);
            return;
        }
        t->retries++;
        // Backoff rises only when a frame sets a new retry maximum. Three frames that expire
        // together for the first time raise it by one, not three.
        if (t->retries > cb->txmax) {
            cb->blevel++;
            cb->txmax = t->retries;
        }
        nr4sbuf(cb, s);
    }
}

void nr4cdtimeout(void *p) {
    auto *cb = static_cast<struct nr4cb *>(p);
    if (!nr4valcb(cb))
        return;
    switch (cb->state) {
    case NR4STCPEND: {
        if (cb->cdtries >= Nr4retries) {
            cb->dreason = NR4RTIMEOUT;
            nr4state(cb, NR4STDISC);
            return;
        }
        nr4_connect_frame(cb);
        cb->cdtries++;
        cb->blevel++;
        long long cur = dur_timer(&cb->tcd);
        // From 90000 ms with srtt 45000, the linear type gives 135000 and the exponential one
        // 180000.
        set_timer(&cb->tcd, clamp_ms(Nr_timertype ? cur + cb->srtt : 2 * cur));
        start_timer(&cb->tcd);
        return;
    }
    case NR4STDPEND:
        if (cb->cdtries >= Nr4retries) {
            cb->dreason = NR4RTIMEOUT;
            nr4state(cb, NR4STDISC);
            return;
        }
        nr4_disc_frame(cb);
        cb->cdtries++;
        // Disconnect retries keep the same interval, with no backoff.
        start_timer(&cb->tcd);
        return;
    case NR4STDISC:
    case NR4STCON:
    case NR4STLISTEN:
        return;
    default:
        return;
    }
}

void nr4unchoke(void *p) {
    auto *cb = static_cast<struct nr4cb *>(p);
    if (!nr4valcb(cb))
        return;
    // Must be cleared first, since nr4output() returns at once while the circuit is choked.
    cb->choked = 0;
    nr4output(cb);
}

void nr4tdisc(void *p) {
    auto *cb = static_cast<struct nr4cb *>(p);
    if (nr4valcb(cb))
        reset_nr4(cb);
}
