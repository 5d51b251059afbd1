// NET/ROM transport input and the circuit state machine.
//
// (nr_route ->) nr4input(): connect requests find a listener and make a
// new circuit; every other frame finds its circuit by (index, id) and is
// handled by a switch on the circuit's state (event-major, like LAPB).
// nr4rframe() holds out-of-order information in the receive slots and
// delivers in order; nr4ackours() frees acknowledged send slots; nr4choke()
// takes outstanding frames back when the peer chokes us. Every state change
// goes through nr4state(), which calls s_upcall last and frees the circuit
// on entering Disconnected. Runs in the network process; never waits
// except inside the upcalls (which may yield).
#include <cstring>

#include "kernel/mbuf.h"
#include "netrom/netrom.h"
#include "netrom/nr4.h"

// Converts transport headers to and from wire bytes and keeps the send and receive windows of each
// circuit. Sequence numbers are 8 bits wide and wrap, so window tests go through nr4between() and
// a frame's slot is its number modulo the window. ackxpected, nextosend and nbuffered describe
// what is outstanding towards the peer and must change together; rxpected and rxpastwin do the
// same for what is accepted from it. A frame passed to nr4input() or nr4rframe() is used up on
// every path. An upcall may close the circuit, so nr4valcb() is asked before the circuit is used
// again.
uint32 Nr4_drops[NR4D_N];

namespace {

// Bytes held out of order on one circuit at most (beyond the window's
// slot count, since one reassembled datagram can be large).
#define NR4_HOLDMAX 8192

// Counts the mandatory bytes after the 5 common ones: a connect request carries a window byte and
// two 7-byte addresses (15), its answer a window byte. The optional trailing bytes are not
// counted, so frames without them still decode.
int hlen_extra(unsigned op) {
    switch (op) {
    case NR4OPCONRQ:
        return 15;
    case NR4OPCONAK:
        return 1;
    default:
        return 0;
    }
}

long nr4_abs(long x) {
    return x < 0 ? -x : x;
}

// Takes the first listening circuit in slot order; the request's addresses play no part in the
// choice.
struct nr4cb *nr4_listener(void) {
    for (auto &c : Nr4circuits)
        if (c.ccb != nullptr && c.ccb->state == NR4STLISTEN)
            return c.ccb;
    return nullptr;
}

// A refusal is a connect acknowledge with the choke flag, which nr4input() on the asking side
// turns into NR4RREFUSED. No circuit exists here, so the answer is addressed from the request
// alone and our own index and id stay 0.
void nr4_refuse(const struct nr4hdr *rq) {
    struct nr4hdr h = {};
    h.opcode = NR4OPCONAK;
    h.flags = NR4CHOKE;
    h.yourindex = rq->yourindex;
    h.yourid = rq->yourid;
    nr4sframe(rq->node, &h, nullptr);
}

void nr4_conack(struct nr4cb *cb, int with_ttl) {
    struct nr4hdr h = {};
    h.opcode = NR4OPCONAK;
    h.yourindex = cb->yournum;
    h.yourid = cb->yourid;
    h.myindex = cb->mynum;
    h.myid = cb->myid;
    h.window = cb->window;
    // The extra byte carries our starting time to live; nr_learn() at the other end compares it
    // with what is left in the network header to get a hop count. Callers ask for it only if the
    // request carried the timeout extension.
    if (with_ttl && Quorl) {
        h.has_ttl = 1;
        h.ttl = Nr_ttl;
    }
    nr4sframe(cb->remote.node, &h, nullptr);
}

void nr4_disack(struct nr4cb *cb) {
    struct nr4hdr h = {};
    h.opcode = NR4OPDISAK;
    h.yourindex = cb->yournum;
    h.yourid = cb->yourid;
    nr4sframe(cb->remote.node, &h, nullptr);
}

// Answers a connect request by repeating an earlier answer, refusing, or cloning the listener into
// a new circuit.
void nr4_connreq(const struct nr4hdr *hdr) {
    for (auto &c : Nr4circuits) {
        struct nr4cb *cb = c.ccb;
        // The peer's index and id together with both addresses identify a repeated request.
        // Without this match each retry would take another slot.
        if (cb != nullptr && cb->state != NR4STLISTEN && cb->yournum == hdr->yourindex &&
            cb->yourid == hdr->yourid && addreq(cb->remote.user, hdr->user) &&
            addreq(cb->remote.node, hdr->node)) {
            nr4_conack(cb, hdr->has_timeout); // our answer was lost
            return;
        }
    }
    struct nr4cb *lp = nr4_listener();
    if (lp == nullptr || hdr->window == 0) {
        nr4_refuse(hdr);
        return;
    }
    struct nr4cb *cb = nr4_newcb();
    if (cb == nullptr) { // every slot taken
        nr4_refuse(hdr);
        return;
    }
    // The new circuit inherits the listener's address, upcalls and user before any state change,
    // because nr4state() below calls the s_upcall copied here.
    cb->local = lp->local;
    cb->r_upcall = lp->r_upcall;
    cb->t_upcall = lp->t_upcall;
    cb->s_upcall = lp->s_upcall;
    cb->user = lp->user;
    // The smaller window wins: an offer of 4 against our 8 gives 4. nr4_conack() reports the
    // circuit's window back to the peer.
    unsigned w = hdr->window < Nr4window ? hdr->window : Nr4window;
    if (init_nr4window(cb, w) == -1) {
        nr4_free(cb);
        nr4_refuse(hdr);
        return;
    }
    cb->clone = lp->clone;
    cb->yournum = hdr->yourindex;
    cb->yourid = hdr->yourid;
    memcpy(cb->remote.user, hdr->user, ADDR_LEN);
    memcpy(cb->remote.node, hdr->node, ADDR_LEN);
    cb->srtt = Nr4irtt;
    nr4defaults(cb);
    // The acknowledge goes out before the state change, since the upcall may send data or close
    // the circuit, and the peer needs our index and id first.
    nr4_conack(cb, hdr->has_timeout);
    nr4state(cb, NR4STCON); // the socket layer takes it; cb may be gone
}

} // namespace

// True when b lies in the circular range from a up to but not including c. With a = 250 and c = 4,
// both 252 and 2 are inside and 100 is not. When a equals c the range is empty.
int nr4between(unsigned a, unsigned b, unsigned c) {
    a &= 0xff;
    b &= 0xff;
    c &= 0xff;
    return (a <= b && b < c) || (c < a && (b >= a || b < c));
}

int ntohnr4(struct nr4hdr *hdr, struct mbuf **bpp) {
    // 22 bytes is the longest header, a connect request with its timeout. Decoding works on a
    // copy, so a rejected frame leaves *bpp as it was; hdr may already be partly filled in then.
    uint8_t b[22];
    struct mbuf *copy = nullptr;
    uint16 n = dup_p(&copy, *bpp, 0, sizeof b);
    pullup(&copy, b, n);
    free_p(copy);
    if (n < NR4MINHDR)
        return -1;
    memset(hdr, 0, sizeof *hdr);
    hdr->opcode = b[4] & NR4OPCODE;
    hdr->flags = b[4] & (NR4CHOKE | NR4NAK | NR4MORE);
    if (hdr->opcode >= NR4NUMOPS)
        return -1;
    int need = NR4MINHDR + hlen_extra(hdr->opcode);
    if (n < need)
        return -1;
    hdr->yourindex = b[0];
    hdr->yourid = b[1];
    int take = need;
    switch (hdr->opcode) {
    case NR4OPPID:
        hdr->family = b[0];
        hdr->proto = b[1];
        break;
    case NR4OPCONRQ:
        hdr->window = b[5];
        memcpy(hdr->user, b + 6, ADDR_LEN);
        memcpy(hdr->node, b + 13, ADDR_LEN);
        // The two optional bytes are recognised by length alone, low byte first: 0x2c 0x01 is 300
        // seconds.
        if (n >= 22) {
            hdr->has_timeout = 1;
            hdr->timeout = b[20] | (b[21] << 8);
            take = 22;
        }
        break;
    case NR4OPCONAK:
        hdr->myindex = b[2];
        hdr->myid = b[3];
        hdr->window = b[5];
        if (n >= 7) {
            hdr->has_ttl = 1;
            hdr->ttl = b[6];
            take = 7;
        }
        break;
    case NR4OPINFO:
        hdr->txseq = b[2];
        hdr->rxseq = b[3];
        break;
    case NR4OPACK:
        hdr->rxseq = b[3];
        break;
    case NR4OPDISRQ:
    case NR4OPDISAK:
        break;
    default:
        return -1;
    }
    // Only now are header bytes removed from the caller's frame, including optional ones that were
    // present; what remains is the payload.
    pullup(bpp, nullptr, static_cast<uint16>(take));
    return 0;
}

// Bytes 2 and 3 stay zero for opcodes that do not use them. data may be null, as for the control
// frames here, and the result is then the header alone.
struct mbuf *htonnr4(const struct nr4hdr *hdr, struct mbuf *data) {
    uint8_t b[22] = {};
    int len = NR4MINHDR;
    b[0] = static_cast<uint8_t>(hdr->yourindex);
    b[1] = static_cast<uint8_t>(hdr->yourid);
    b[4] = static_cast<uint8_t>((hdr->opcode & NR4OPCODE) | hdr->flags);
    switch (hdr->opcode) {
    case NR4OPPID:
        b[0] = static_cast<uint8_t>(hdr->family);
        b[1] = static_cast<uint8_t>(hdr->proto);
        break;
    case NR4OPCONRQ:
        b[5] = static_cast<uint8_t>(hdr->window);
        memcpy(b + 6, hdr->user, ADDR_LEN);
        memcpy(b + 13, hdr->node, ADDR_LEN);
        len = 20;
        if (hdr->has_timeout) {
            b[20] = static_cast<uint8_t>(hdr->timeout & 0xff);
            b[21] = static_cast<uint8_t>((hdr->timeout >> 8) & 0xff);
            len = 22;
        }
        break;
    case NR4OPCONAK:
        b[2] = static_cast<uint8_t>(hdr->myindex);
        b[3] = static_cast<uint8_t>(hdr->myid);
        b[5] = static_cast<uint8_t>(hdr->window);
        len = 6;
        if (hdr->has_ttl) {
            b[6] = static_cast<uint8_t>(hdr->ttl);
            len = 7;
        }
        break;
    case NR4OPINFO:
        b[2] = static_cast<uint8_t>(hdr->txseq);
        b[3] = static_cast<uint8_t>(hdr->rxseq);
        break;
    case NR4OPACK:
        b[3] = static_cast<uint8_t>(hdr->rxseq);
        break;
    default:
        break;
    }
    data = pushdown(data, static_cast<uint16>(len));
    memcpy(data->data, b, static_cast<size_t>(len));
    return data;
}

void nr4sframe(const char *dest, struct nr4hdr *hdr, struct mbuf *data) {
    nr3output(dest, htonnr4(hdr, data));
}

void nr4input(struct nr4hdr *hdr, struct mbuf *bp) {
    // Handled before the circuit lookup because bytes 0 and 1 of a connect request are the
    // sender's own index and id, not ours.
    if (hdr->opcode == NR4OPCONRQ) {
        free_p(bp);
        nr4_connreq(hdr);
        return;
    }
    struct nr4cb *cb = nullptr;
    // The index comes off the air, so it is checked against the table size before use. The id must
    // match as well, so that a late frame for an earlier circuit in the same slot does not reach
    // the present one.
    if (hdr->yourindex < NR4MAXCIRC) {
        cb = Nr4circuits[hdr->yourindex].ccb;
        if (cb != nullptr && cb->myid != hdr->yourid)
            cb = nullptr;
    }
    if (cb == nullptr) {
        Nr4_drops[NR4D_NOCIRC]++;
        free_p(bp);
        return;
    }
    const bool choke = (hdr->flags & NR4CHOKE) != 0;
    switch (cb->state) {
    case NR4STCPEND:
        free_p(bp);
        if (hdr->opcode != NR4OPCONAK) {
            Nr4_drops[NR4D_STATE]++;
            return;
        }
        stop_timer(&cb->tcd);
        if (choke) {
            cb->dreason = NR4RREFUSED;
            nr4state(cb, NR4STDISC);
            return;
        }
        cb->yournum = hdr->myindex;
        cb->yourid = hdr->myid;
        if (init_nr4window(cb, hdr->window < Nr4window ? hdr->window : Nr4window) == -1) {
            cb->dreason = NR4RRESET;
            nr4state(cb, NR4STDISC);
            return;
        }
        nr4defaults(cb);
        // The connect exchange gives a first round-trip time only if one request was sent; after a
        // retry it is unknown which request was answered, so the configured value is used. The
        // result is kept at 1 ms or more.
        cb->srtt = cb->cdtries == 1 ? msclock() - cb->cdstart : Nr4irtt;
        if (cb->srtt <= 0)
            cb->srtt = 1;
        // Connecting runs s_upcall, which may close the circuit; only a survivor goes on to send
        // what is already queued.
        nr4state(cb, NR4STCON);
        if (nr4valcb(cb))
            nr4output(cb);
        return;
    case NR4STCON:
        switch (hdr->opcode) {
        case NR4OPINFO:
        case NR4OPACK:
            if (hdr->opcode == NR4OPINFO)
                nr4rframe(cb, hdr->txseq, bp);
            else
                free_p(bp);
            if (!nr4valcb(cb) || cb->state != NR4STCON)
                return;
            // An information or ack frame without the choke flag ends the choke. This must come
            // before nr4ackours(), which returns at once while choked is set and would not restart
            // output.
            if (cb->choked && !choke) {
                stop_timer(&cb->tchoke);
                cb->choked = 0;
            }
            // A NAK names the first frame the peer lacks. Only that frame is sent again, and only
            // if it is still outstanding; later ones may already be held at the far end.
            if ((hdr->flags & NR4NAK) && !choke && cb->nbuffered > 0 &&
                nr4between(cb->ackxpected, hdr->rxseq, cb->nextosend))
                nr4sbuf(cb, hdr->rxseq);
            nr4ackours(cb, hdr->rxseq, choke);
            if (!nr4valcb(cb) || cb->state != NR4STCON)
                return;
            // Runs after nr4ackours() so that frames acknowledged by this same header are freed
            // and not put back on the queue to be sent twice.
            if (!cb->choked && choke)
                nr4choke(cb);
            return;
        case NR4OPDISRQ:
            free_p(bp);
            // Sent before the state change, because entering Disconnected frees the circuit whose
            // addresses the answer needs.
            nr4_disack(cb);
            cb->dreason = NR4RREMOTE;
            nr4state(cb, NR4STDISC);
            return;
        default:
            free_p(bp);
            Nr4_drops[NR4D_STATE]++;
            return;
        }
    case NR4STDPEND:
        switch (hdr->opcode) {
        case NR4OPDISAK:
            free_p(bp);
            cb->dreason = NR4RNORMAL;
            nr4state(cb, NR4STDISC);
            return;
        case NR4OPDISRQ:
            // Deliberate: both ends asked at once; acknowledging lets both
            // stop, where ignoring it would have each retry to the limit.
            free_p(bp);
            nr4_disack(cb);
            cb->dreason = NR4RNORMAL;
            nr4state(cb, NR4STDISC);
            return;
        case NR4OPINFO:
            // Data still in flight from the peer is accepted and delivered while our disconnect
            // request is unanswered.
            nr4rframe(cb, hdr->txseq, bp);
            return;
        default:
            free_p(bp);
            Nr4_drops[NR4D_STATE]++;
            return;
        }
    case NR4STDISC:
    case NR4STLISTEN:
        free_p(bp);
        Nr4_drops[NR4D_STATE]++;
        return;
    default:
        free_p(bp);
        return;
    }
}

// Stores a frame in its slot, then delivers the unbroken run starting at rxpected. Consumes bp;
// the circuit may be gone on return, because r_upcall can close it.
void nr4rframe(struct nr4cb *cb, unsigned rxseq, struct mbuf *bp) {
    if (cb->tdisc.duration != 0)
        start_timer(&cb->tdisc);
    // The frame is discarded while the receive queue is over its limit, but the ack timer is
    // started so the peer hears our choke flag again through nr4ackit().
    if (cb->qfull) {
        Nr4_drops[NR4D_CHOKED]++;
        free_p(bp);
        start_timer(&cb->tack);
        return;
    }
    if (rxseq != cb->rxpected && !cb->naksent) {
        // Adding the window shifts the previous window onto the current one, so this finds frames
        // already delivered. With rxpected 10 and window 4, frame 8 becomes 12, inside 10 to 13:
        // our ack was probably lost, and a new one is scheduled. Other numbers mean a gap and get
        // a NAK.
        if (nr4between(cb->rxpected, (rxseq + cb->window) & 0xff, cb->rxpastwin)) {
            start_timer(&cb->tack);
        } else {
            struct nr4hdr h = {};
            h.opcode = NR4OPACK;
            h.flags = NR4NAK | (cb->qfull ? NR4CHOKE : 0);
            h.yourindex = cb->yournum;
            h.yourid = cb->yourid;
            h.rxseq = cb->rxpected;
            nr4sframe(cb->remote.node, &h, nullptr);
            // One NAK per gap: further frames arriving behind the missing one stay silent until
            // something is delivered and the flag is cleared.
            cb->naksent = 1;
        }
    }
    struct nr4rxbuf *slot = &cb->rxbufs[rxseq % cb->window];
    // Refuses numbers outside the window and a second copy of a frame already held.
    if (!nr4between(cb->rxpected, rxseq, cb->rxpastwin) || slot->occupied) {
        Nr4_drops[NR4D_WINDOW]++;
        free_p(bp);
        return;
    }
    // Deliberate: what is held out of order is capped in bytes too.
    if (rxseq != cb->rxpected && cb->rxheld + len_p(bp) > NR4_HOLDMAX) {
        Nr4_drops[NR4D_WINDOW]++;
        free_p(bp);
        return;
    }
    slot->occupied = 1;
    slot->data = bp;
    cb->rxheld += len_p(bp);
    bool delivered = false;
    // With 6 and 7 held and rxpected at 5, the arrival of 5 delivers all three and leaves rxpected
    // at 8. Both window edges advance together, so the window keeps its size.
    for (;;) {
        struct nr4rxbuf *s = &cb->rxbufs[cb->rxpected % cb->window];
        if (!s->occupied)
            break;
        cb->rxheld -= len_p(s->data);
        append(&cb->rxq, s->data);
        s->data = nullptr;
        s->occupied = 0;
        cb->rxpected = static_cast<unsigned char>(cb->rxpected + 1);
        cb->rxpastwin = static_cast<unsigned char>(cb->rxpastwin + 1);
        delivered = true;
    }
    if (!delivered)
        return;
    cb->naksent = 0;
    if (cb->r_upcall != nullptr)
        cb->r_upcall(cb, len_p(cb->rxq));
    if (!nr4valcb(cb))
        return; // closed by the upcall
    // Measured after the upcall, which may have read the queue. Over the limit the peer is choked
    // at once; otherwise the ack waits for the timer and can cover several frames.
    if (len_p(cb->rxq) > Nr4qlimit) {
        cb->qfull = 1;
        nr4ackit(cb);
    } else {
        start_timer(&cb->tack);
    }
}

// Acknowledges everything below rxpected, with the choke flag while the queue is full. The circuit
// is checked first because p may point to one already freed.
void nr4ackit(void *p) {
    auto *cb = static_cast<struct nr4cb *>(p);
    if (!nr4valcb(cb))
        return;
    stop_timer(&cb->tack);
    struct nr4hdr h = {};
    h.opcode = NR4OPACK;
    h.flags = cb->qfull ? NR4CHOKE : 0;
    h.yourindex = cb->yournum;
    h.yourid = cb->yourid;
    h.rxseq = cb->rxpected;
    nr4sframe(cb->remote.node, &h, nullptr);
}

// seq is the next frame the peer expects, so everything before it is done: with 3, 4 and 5
// outstanding, seq 5 frees 3 and 4. While choked nothing is outstanding, since nr4choke() took it
// all back.
void nr4ackours(struct nr4cb *cb, unsigned seq, int gotchoke) {
    if (cb->choked)
        return;
    seq &= 0xff;
    // Deliberate: only an acknowledgement within what is outstanding frees
    // anything; a stray sequence number from the air cannot empty the window.
    if (seq != cb->nextosend && !nr4between(cb->ackxpected, seq, cb->nextosend))
        return;
    while (cb->ackxpected != seq && cb->nbuffered > 0) {
        struct nr4txbuf *t = &cb->txbufs[cb->ackxpected % cb->window];
        // Only frames sent once are timed, as an ack for a repeated frame could belong to either
        // copy. The average moves by an eighth of the difference: 800 ms with a new sample of 1600
        // becomes 900. The deviation moves by a quarter.
        if (t->retries == 0 && t->tretry.state == TIMER_RUN) {
            long rtt = dur_timer(&t->tretry) - read_timer(&t->tretry);
            long old = cb->srtt;
            cb->srtt = (rtt + 7 * old) >> 3;
            cb->mdev = (nr4_abs(old - rtt) + 3 * cb->mdev) >> 2;
            cb->blevel = 0;
        }
        stop_timer(&t->tretry);
        free_p(t->data);
        t->data = nullptr;
        t->retries = 0;
        cb->nbuffered--;
        cb->ackxpected = static_cast<unsigned char>(cb->ackxpected + 1);
    }
    // txmax is the highest retry count among frames still outstanding, so it is worked out afresh
    // once the acknowledged ones are gone.
    cb->txmax = 0;
    unsigned s = cb->ackxpected;
    for (unsigned i = 0; i < cb->nbuffered; i++, s = (s + 1) & 0xff)
        if (cb->txbufs[s % cb->window].retries > cb->txmax)
            cb->txmax = cb->txbufs[s % cb->window].retries;
    if (gotchoke)
        return;
    nr4output(cb);
    // Tells the user how many bytes the free window slots could take, after nr4output() has had
    // first use of them.
    if (nr4valcb(cb) && cb->nbuffered < cb->window && cb->t_upcall != nullptr)
        cb->t_upcall(cb, static_cast<uint16>((cb->window - cb->nbuffered) * NR_MTU));
}

// Puts outstanding frames back at the head of txq in their original order, ahead of data not yet
// sent. nextosend returns to ackxpected, so they will go out again under the same sequence
// numbers.
void nr4choke(struct nr4cb *cb) {
    struct mbuf *back = nullptr;
    struct mbuf **tail = &back;
    unsigned s = cb->ackxpected;
    for (unsigned i = 0; i < cb->nbuffered; i++, s = (s + 1) & 0xff) {
        struct nr4txbuf *t = &cb->txbufs[s % cb->window];
        stop_timer(&t->tretry);
        if (t->data != nullptr) {
            *tail = t->data;
            tail = &t->data->anext;
            t->data = nullptr;
        }
        t->retries = 0;
    }
    *tail = cb->txq;
    cb->txq = back;
    cb->nextosend = cb->ackxpected;
    cb->nbuffered = 0;
    cb->choked = 1;
    start_timer(&cb->tchoke);
}

// Cleans up for the new state, then tells the user. The state is stored first so that s_upcall
// sees the new one.
void nr4state(struct nr4cb *cb, int newstate) {
    const int old = cb->state;
    cb->state = newstate;
    switch (newstate) {
    case NR4STDISC:
        stop_timer(&cb->tchoke);
        stop_timer(&cb->tack);
        stop_timer(&cb->tdisc);
        stop_timer(&cb->tcd);
        // Unsent, unacknowledged and out-of-order data is dropped, but rxq is left alone, so
        // in-order data is still there when s_upcall runs.
        free_q(&cb->txq);
        if (cb->txbufs != nullptr)
            for (unsigned i = 0; i < cb->window; i++) {
                stop_timer(&cb->txbufs[i].tretry);
                free_p(cb->txbufs[i].data);
                cb->txbufs[i].data = nullptr;
            }
        if (cb->rxbufs != nullptr)
            for (unsigned i = 0; i < cb->window; i++) {
                free_p(cb->rxbufs[i].data);
                cb->rxbufs[i].data = nullptr;
                cb->rxbufs[i].occupied = 0;
            }
        cb->nbuffered = 0;
        cb->rxheld = 0;
        break;
    case NR4STCON:
        if (Nr4tdiscinit > 0) {
            set_timer(&cb->tdisc, static_cast<uint32>(Nr4tdiscinit) * 1000u);
            start_timer(&cb->tdisc);
        }
        break;
    case NR4STDPEND:
        stop_timer(&cb->tchoke);
        if (cb->tdisc.duration != 0)
            start_timer(&cb->tdisc);
        // Nothing more will be sent, so the send side is emptied. The receive slots stay, as
        // nr4input() still takes information frames in this state.
        free_q(&cb->txq);
        if (cb->txbufs != nullptr)
            for (unsigned i = 0; i < cb->window; i++) {
                stop_timer(&cb->txbufs[i].tretry);
                free_p(cb->txbufs[i].data);
                cb->txbufs[i].data = nullptr;
            }
        cb->nextosend = cb->ackxpected;
        cb->nbuffered = 0;
        break;
    case NR4STCPEND:
    case NR4STLISTEN:
        break;
    default:
        break;
    }
    if (old != newstate && cb->s_upcall != nullptr)
        cb->s_upcall(cb, old, newstate);
    // The upcall may already have released the circuit, so it is freed here only if still live and
    // still Disconnected.
    if (newstate == NR4STDISC && nr4valcb(cb) && cb->state == NR4STDISC)
        nr4_free(cb); // cb is dead from here on
}
