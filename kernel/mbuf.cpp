// Message buffers: allocation, reference-counted sharing, header push and
// pull, trimming, and the masked queue operations.
//
// An mbuf and its data area are one allocation: the header, then `size`
// bytes. A duplicate made by dup_p() has no area of its own (size 0); it
// points into another mbuf's area and holds one reference on that mbuf
// through `dup`, so the area outlives whichever of its users is released
// first. References never chain: a duplicate of a duplicate refers to the
// original area, so releasing any mbuf frees at most two allocations.
//
// Typical path: pushdown(0, n) -> fill -> pushdown() per layer on output ->
// enqueue() -> [consumer] dequeue() -> pullup()/pull16() per layer on input
// -> free_p(). Only the queue calls mask; every other call acts on a packet
// the calling process owns and never waits.
#include "kernel/mbuf.h"

#include <algorithm>
#include <cstring>

#include "kernel/alloc.h"
#include "kernel/kernel.h"

long Mbuf_outstanding;

static char *mbuf_area(struct mbuf *bp)
{
    return reinterpret_cast<char *>(bp + 1);
}

// Bytes between the start of bp's own area and data. Only meaningful for
// an mbuf that is not a duplicate (a duplicate's data is in another area).
static size_t mbuf_headroom(struct mbuf *bp)
{
    if (bp->data == nullptr)
        return 0;
    return static_cast<size_t>(bp->data - mbuf_area(bp));
}

// Drops one reference on bp's own area and frees the mbuf with the last.
// Leaves bp->next alone: the area's owner may still be walking its chain.
static void mbuf_unref(struct mbuf *bp)
{
    if (bp->refcnt-- <= 1) {
        Mbuf_outstanding--;
        k_free(bp);
    }
}

// Releases every mbuf linked by next, ignoring anext.
static void mbuf_free_chain(struct mbuf *bp)
{
    while (bp != nullptr)
        bp = free_mbuf(bp);
}

struct mbuf *alloc_mbuf(uint16_t size)
{
    auto *bp = static_cast<struct mbuf *>(mallocw(sizeof(struct mbuf) + size));
    bp->next = nullptr;
    bp->anext = nullptr;
    bp->size = size;
    bp->refcnt = 1;
    bp->dup = nullptr;
    bp->data = size != 0 ? mbuf_area(bp) : nullptr;
    bp->cnt = 0;
    Mbuf_outstanding++;
    return bp;
}

struct mbuf *ambufw(uint16_t size)
{
    return alloc_mbuf(size);
}

struct mbuf *free_mbuf(struct mbuf *bp)
{
    if (bp == nullptr)
        return nullptr;
    struct mbuf *next = bp->next;
    // Whoever held bp is done with it even if a duplicate keeps its area
    // alive, so its links must not be followed again.
    bp->next = nullptr;
    bp->anext = nullptr;
    if (bp->dup != nullptr) {
        struct mbuf *area = bp->dup;
        bp->dup = nullptr;
        mbuf_unref(area);
    }
    mbuf_unref(bp);
    return next;
}

struct mbuf *free_p(struct mbuf *bp)
{
    if (bp == nullptr)
        return nullptr;
    struct mbuf *anext = bp->anext;
    mbuf_free_chain(bp);
    return anext;
}

void free_q(struct mbuf **q)
{
    if (q == nullptr)
        return;
    struct mbuf *bp;
    while ((bp = dequeue(q)) != nullptr)
        free_p(bp);
}

uint16_t len_p(const struct mbuf *bp)
{
    uint16_t len = 0;
    for (; bp != nullptr; bp = bp->next)
        len = static_cast<uint16_t>(len + bp->cnt); // wraps: lengths are 16-bit
    return len;
}

int32_t len_p32(const struct mbuf *bp)
{
    int64_t len = 0;
    for (; bp != nullptr && len <= INT32_MAX; bp = bp->next)
        len += bp->cnt;
    return len > INT32_MAX ? INT32_MAX : static_cast<int32_t>(len);
}

uint16_t len_q(const struct mbuf *bp)
{
    uint16_t n = 0;
    for (; bp != nullptr; bp = bp->anext)
        n++;
    return n;
}

struct mbuf *pushdown(struct mbuf *bp, uint16_t size)
{
    // A shared area's headroom may not be ours to write, and a duplicate's
    // bytes in front of data belong to the area's owner. headroom + cnt never
    // exceeds the area's 16-bit size, so cnt cannot wrap.
    if (bp != nullptr && bp->dup == nullptr && bp->refcnt == 1 && mbuf_headroom(bp) >= size) {
        if (size != 0) {
            bp->data -= size;
            bp->cnt = static_cast<uint16_t>(bp->cnt + size);
        }
        return bp;
    }
    struct mbuf *nbp = ambufw(size);
    nbp->cnt = size;
    nbp->next = bp;
    if (bp != nullptr) {
        // The queue link lives on a packet's first mbuf, so the new front
        // takes it over and a queued packet stays in its place.
        nbp->anext = bp->anext;
        bp->anext = nullptr;
    }
    return nbp;
}

uint16_t pullup(struct mbuf **bph, void *buf, uint16_t cnt)
{
    if (bph == nullptr)
        return 0;
    auto *obuf = static_cast<char *>(buf);
    uint16_t tot = 0;
    while (cnt != 0 && *bph != nullptr) {
        struct mbuf *bp = *bph;
        uint16_t n = std::min(cnt, bp->cnt);
        if (n != 0) {
            if (obuf != nullptr) {
                std::memcpy(obuf, bp->data, n);
                obuf += n;
            }
            bp->data += n;
            bp->cnt = static_cast<uint16_t>(bp->cnt - n);
            cnt = static_cast<uint16_t>(cnt - n);
            tot = static_cast<uint16_t>(tot + n);
        }
        if (bp->cnt == 0) {
            struct mbuf *rest = bp->next;
            struct mbuf *succ = bp->anext;
            free_mbuf(bp);
            if (rest != nullptr) {
                // Keep the packet on its queue while its front is eaten.
                rest->anext = succ;
                *bph = rest;
            } else {
                *bph = succ;
            }
        }
    }
    return tot;
}

void trim_mbuf(struct mbuf **bpp, uint16_t length)
{
    if (bpp == nullptr || *bpp == nullptr)
        return;
    if (length == 0) {
        free_p(*bpp);
        *bpp = nullptr;
        return;
    }
    size_t tot = 0; // wider than 16 bits: the chain itself may be longer
    for (struct mbuf *bp = *bpp; bp != nullptr; bp = bp->next) {
        if (tot + bp->cnt >= length) {
            bp->cnt = static_cast<uint16_t>(length - tot);
            mbuf_free_chain(bp->next);
            bp->next = nullptr;
            return;
        }
        tot += bp->cnt;
    }
}

void append(struct mbuf **bph, struct mbuf *bp)
{
    if (bph == nullptr) {
        // Deliberate: the call consumes bp, so with nowhere to put it we free
        // it rather than leak it.
        mbuf_free_chain(bp);
        return;
    }
    if (bp == nullptr)
        return;
    int i_state = dirps();
    if (*bph == nullptr) {
        *bph = bp;
    } else {
        struct mbuf *p = *bph;
        while (p->next != nullptr)
            p = p->next;
        p->next = bp;
    }
    restore(i_state);
    k_psignal(bph, 1);
}

uint16_t dup_p(struct mbuf **hp, struct mbuf *bp, uint16_t offset, uint16_t cnt)
{
    if (hp == nullptr)
        return 0;
    *hp = nullptr;
    if (bp == nullptr || cnt == 0)
        return 0;
    while (bp != nullptr && offset >= bp->cnt) {
        offset = static_cast<uint16_t>(offset - bp->cnt);
        bp = bp->next;
    }
    if (bp == nullptr)
        return 0;

    struct mbuf *head = nullptr;
    struct mbuf **tail = &head;
    uint16_t tot = 0;
    for (; bp != nullptr && cnt != 0; bp = bp->next, offset = 0) {
        if (bp->cnt <= offset)
            continue; // an empty mbuf inside the chain has nothing to share
        struct mbuf *cp = ambufw(0);
        struct mbuf *area = bp->dup != nullptr ? bp->dup : bp;
        area->refcnt++;
        cp->dup = area;
        cp->data = bp->data + offset;
        cp->cnt = std::min(static_cast<uint16_t>(bp->cnt - offset), cnt);
        cnt = static_cast<uint16_t>(cnt - cp->cnt);
        tot = static_cast<uint16_t>(tot + cp->cnt);
        *tail = cp;
        tail = &cp->next;
    }
    *hp = head;
    return tot;
}

struct mbuf *copy_p(struct mbuf *bp, uint16_t cnt)
{
    if (bp == nullptr || cnt == 0)
        return nullptr;
    struct mbuf *cp = ambufw(cnt);
    uint16_t tot = 0;
    for (; bp != nullptr && tot < cnt; bp = bp->next) {
        uint16_t n = std::min(static_cast<uint16_t>(cnt - tot), bp->cnt);
        if (n != 0)
            std::memcpy(cp->data + tot, bp->data, n);
        tot = static_cast<uint16_t>(tot + n);
    }
    cp->cnt = tot;
    return cp;
}

struct mbuf *qdata(const void *data, uint16_t cnt)
{
    struct mbuf *bp = ambufw(cnt);
    if (data != nullptr && cnt != 0) {
        std::memcpy(bp->data, data, cnt);
        bp->cnt = cnt;
    }
    return bp;
}

int write_p(FILE *fp, struct mbuf *bp)
{
    if (fp == nullptr)
        return -1;
    for (; bp != nullptr; bp = bp->next) {
        if (bp->cnt != 0 && fwrite(bp->data, 1, bp->cnt, fp) != bp->cnt)
            return -1;
    }
    return 0;
}

void enqueue(struct mbuf **q, struct mbuf *bp)
{
    if (q == nullptr) {
        // Deliberate: enqueue consumes bp; free it rather than leak it.
        free_p(bp);
        return;
    }
    if (bp == nullptr)
        return;
    int i_state = dirps();
    if (*q == nullptr) {
        *q = bp;
    } else {
        struct mbuf *p = *q;
        while (p->anext != nullptr)
            p = p->anext;
        p->anext = bp;
    }
    restore(i_state);
    k_psignal(q, 1);
}

struct mbuf *dequeue(struct mbuf **q)
{
    if (q == nullptr)
        return nullptr;
    int i_state = dirps();
    struct mbuf *bp = *q;
    if (bp != nullptr) {
        *q = bp->anext;
        bp->anext = nullptr;
    }
    restore(i_state);
    return bp;
}

int32_t pull32(struct mbuf **bpp)
{
    char buf[4];
    if (pullup(bpp, buf, sizeof(buf)) != sizeof(buf))
        return 0;
    return get32(buf);
}

long pull16(struct mbuf **bpp)
{
    char buf[2];
    if (pullup(bpp, buf, sizeof(buf)) != sizeof(buf))
        return -1;
    return get16(buf);
}

int pullchar(struct mbuf **bpp)
{
    unsigned char c;
    if (pullup(bpp, &c, 1) != 1)
        return -1;
    return c;
}
