// SLIP/KISS byte stuffing, the SLIP/KISS receive process and SLIP output.
//
// Receive: asy_rx() -> get_asy() -> slip_decode() -> net_route(class 6 or 10).
// Send: slip_raw() -> If_hooks.dump -> slip_encode() -> Slip[].k_send
// (asy_send, which queues on the port's sndq; the writer sends it later).
#include "iface/iface.h"
#include "iface/slip.h"

#include <cstring>

#include "iface/iface.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"

struct slip Slip[SLIP_MAX];

// ---- encoding ----

// Appends bytes to a chain of mbufs, each as large as what is still to come
// allows, so an encoded frame longer than one mbuf can hold still fits.
struct enc_out {
    struct mbuf *head = nullptr, *tail = nullptr;
    long left; // bytes still to be written
    bool fail = false;
    void put(int c) {
        if (tail == nullptr || tail->cnt == tail->size) {
            uint16 sz = static_cast<uint16>(left > 65535 ? 65535 : left);
            struct mbuf *bp = alloc_mbuf(sz);
            if (bp == nullptr) {
                fail = true;
                return;
            }
            if (tail == nullptr)
                head = bp;
            else
                tail->next = bp;
            tail = bp;
        }
        tail->data[tail->cnt++] = static_cast<char>(c);
        left--;
    }
};

// Deliberate: the buffer is sized from the exact encoded length and may be a
// chain, where a fixed "twice plus three" block could pass an mbuf's 65535
// byte capacity for long frames.
struct mbuf *slip_encode(struct mbuf *bp) {
    long n = 2;
    for (struct mbuf *p = bp; p != nullptr; p = p->next)
        for (uint16 i = 0; i < p->cnt; i++) {
            unsigned char c = static_cast<unsigned char>(p->data[i]);
            n += (c == FEND || c == FESC) ? 2 : 1;
        }
    enc_out out;
    out.left = n;
    out.put(FEND);
    for (struct mbuf *p = bp; p != nullptr && !out.fail; p = p->next)
        for (uint16 i = 0; i < p->cnt && !out.fail; i++) {
            unsigned char c = static_cast<unsigned char>(p->data[i]);
            if (c == FEND) {
                out.put(FESC);
                out.put(TFEND);
            } else if (c == FESC) {
                out.put(FESC);
                out.put(TFESC);
            } else {
                out.put(c);
            }
        }
    if (!out.fail)
        out.put(FEND);
    free_p(bp);
    if (out.fail) {
        free_p(out.head);
        return nullptr;
    }
    return out.head;
}

// ---- decoding ----

void slip_reset(struct slip *sp) {
    free_p(sp->rbp_head);
    sp->rbp_head = sp->rbp_tail = nullptr;
    sp->rcp = nullptr;
    sp->rcnt = 0;
    sp->escaped = 0;
}

// Stores one data byte; false when the frame had to be dropped.
static bool slip_store(struct slip *sp, int c) {
    if (sp->rcnt >= SLIP_MAXFRAME) {
        // Deliberate: a frame without an end flag cannot eat memory; the
        // rest of it is skipped up to the next FEND so no tail is delivered.
        sp->toolong++;
        slip_reset(sp);
        sp->skip = 1;
        return false;
    }
    if (sp->rbp_tail == nullptr || sp->rbp_tail->cnt >= SLIP_CHUNK) {
        struct mbuf *bp = alloc_mbuf(SLIP_CHUNK);
        if (bp == nullptr) {
            sp->nomem++;
            slip_reset(sp);
            return false;
        }
        if (sp->rbp_tail == nullptr)
            sp->rbp_head = bp;
        else
            sp->rbp_tail->next = bp;
        sp->rbp_tail = bp;
        sp->rcp = bp->data;
    }
    *sp->rcp++ = static_cast<char>(c);
    sp->rbp_tail->cnt++;
    sp->rcnt++;
    return true;
}

struct mbuf *slip_decode(struct slip *sp, int c) {
    c &= 0xff;
    if (c == FEND) {
        sp->skip = 0;
        sp->escaped = 0;
        struct mbuf *bp = sp->rbp_head;
        if (bp == nullptr)
            return nullptr;
        sp->rbp_head = sp->rbp_tail = nullptr;
        sp->rcp = nullptr;
        sp->rcnt = 0;
        return bp;
    }
    if (sp->skip)
        return nullptr;
    if (c == FESC) {
        sp->escaped |= 0x01;
        return nullptr;
    }
    if (sp->escaped & 0x01) {
        sp->escaped &= ~0x01;
        if (c == TFEND)
            c = FEND;
        else if (c == TFESC)
            c = FESC;
        else
            sp->errors++;
    }
    slip_store(sp, c);
    return nullptr;
}

// ---- driver routines ----

int slip_send(struct mbuf *bp, struct iface *ifp, int32, int, int, int, int) {
    if (ifp == nullptr || ifp->raw == nullptr) {
        free_p(bp);
        return -1;
    }
    return ifp->raw(ifp, bp);
}

int slip_raw(struct iface *ifp, struct mbuf *bp) {
    if (ifp == nullptr || ifp->xdev < 0 || ifp->xdev >= SLIP_MAX ||
        Slip[ifp->xdev].iface != ifp) {
        free_p(bp);
        return -1;
    }
    struct slip *sp = &Slip[ifp->xdev];
    if (If_hooks.dump != nullptr)
        If_hooks.dump(ifp, 0x01, sp->type, bp);
    ifp->rawsndcnt++;
    ifp->lastsent = secclock();
    struct mbuf *enc = slip_encode(bp);
    if (enc == nullptr)
        return -1;
    if (If_hooks.rawdump != nullptr)
        If_hooks.rawdump(ifp, 0x01, enc); // shows the wire bytes when raw tracing is on
    return sp->k_send(ifp->dev, enc);
}

void asy_rx(int xdev, void *, void *) {
    struct slip *sp = &Slip[xdev];
    for (;;) {
        struct iface *ifp = sp->iface;
        if (ifp == nullptr || sp->get == nullptr)
            break;
        int c = sp->get(ifp->dev);
        if (c == -1)
            break;
        struct mbuf *bp = slip_decode(sp, c);
        if (bp == nullptr)
            continue;
        if (sp->iface != nullptr)
            net_route(sp->iface, sp->type, bp);
        else
            free_p(bp); // detached while we waited for the byte
    }
}

void slip_status(struct iface *ifp) {
    if (ifp == nullptr || ifp->xdev < 0 || ifp->xdev >= SLIP_MAX || Slip[ifp->xdev].iface != ifp)
        return;
    tprintf("  IN:\t%lu pkts\n", static_cast<unsigned long>(ifp->rawrecvcnt));
    tprintf("  OUT:\t%lu pkts\n", static_cast<unsigned long>(ifp->rawsndcnt));
}
