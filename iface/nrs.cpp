// NET/ROM-serial framing: STX, DLE-stuffed data, ETX, an 8-bit additive sum.
//
// Receive: nrs_recv() -> get_asy() -> nrs_decode() (state 0 hunt, 1 data,
// 2 after DLE, 3 sum byte) -> net_enqueue(class 9; plain AX.25).
// Send: nrs_raw() -> If_hooks.dump -> nrs_encode() -> Nrs[].k_send.
// nrstat lists the slots.
#include <cstring>

#include "iface/iface.h"
#include "iface/slip.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"

struct nrs Nrs[NRS_MAX];

// Deliberate: sized from the exact stuffed length (a chain past 65535
// bytes), like slip_encode, instead of a fixed twice-plus-five block.
struct mbuf *nrs_encode(struct mbuf *bp) {
    long n = 5;
    for (struct mbuf *p = bp; p != nullptr; p = p->next)
        for (uint16 i = 0; i < p->cnt; i++) {
            unsigned char c = static_cast<unsigned char>(p->data[i]);
            n += (c == STX || c == ETX || c == DLE) ? 2 : 1;
        }
    struct mbuf *head = nullptr, *tail = nullptr;
    bool fail = false;
    auto put = [&](int c) {
        if (fail)
            return;
        if (tail == nullptr || tail->cnt == tail->size) {
            struct mbuf *m = alloc_mbuf(static_cast<uint16>(n > 65535 ? 65535 : n));
            if (m == nullptr) {
                fail = true;
                return;
            }
            (tail == nullptr ? head : tail->next) = m;
            tail = m;
        }
        tail->data[tail->cnt++] = static_cast<char>(c);
        n--;
    };
    unsigned char sum = 0;
    put(STX);
    for (struct mbuf *p = bp; p != nullptr; p = p->next)
        for (uint16 i = 0; i < p->cnt; i++) {
            unsigned char c = static_cast<unsigned char>(p->data[i]);
            if (c == STX || c == ETX || c == DLE)
                put(DLE);
            put(c);
            sum = static_cast<unsigned char>(sum + c);
        }
    put(ETX);
    put(sum);
    put(0);
    put(0);
    free_p(bp);
    if (fail) {
        free_p(head);
        return nullptr;
    }
    return head;
}

void nrs_reset(struct nrs *np) {
    free_p(np->rbp);
    np->rbp = np->rbp1 = nullptr;
    np->rcp = nullptr;
    np->rcnt = 0;
    np->csum = 0;
    np->state = 0;
}

// Stores one data byte; on failure the frame is gone and the state is hunt.
static void nrs_store(struct nrs *np, int c) {
    if (np->rcnt >= SLIP_MAXFRAME) {
        // Deliberate: bounded like SLIP; back to hunting for the next STX.
        np->toolong++;
        nrs_reset(np);
        return;
    }
    if (np->rbp1 == nullptr || np->rbp1->cnt >= NRS_CHUNK) {
        struct mbuf *bp = alloc_mbuf(NRS_CHUNK);
        if (bp == nullptr) {
            np->nomem++;
            nrs_reset(np);
            return;
        }
        (np->rbp1 == nullptr ? np->rbp : np->rbp1->next) = bp;
        np->rbp1 = bp;
        np->rcp = bp->data;
    }
    *np->rcp++ = static_cast<char>(c);
    np->rbp1->cnt++;
    np->rcnt++;
    np->csum = static_cast<unsigned char>(np->csum + c);
}

struct mbuf *nrs_decode(struct nrs *np, int c) {
    c &= 0xff;
    switch (np->state) {
    case 0: // hunt
        if (c == STX) {
            np->csum = 0;
            np->state = 1;
        }
        return nullptr;
    case 1: // data
        if (c == STX) {
            np->errors++;
            free_p(np->rbp);
            np->rbp = np->rbp1 = nullptr;
            np->rcp = nullptr;
            np->rcnt = 0;
            np->csum = 0;
        } else if (c == ETX) {
            np->state = 3;
        } else if (c == DLE) {
            np->state = 2;
        } else {
            nrs_store(np, c);
        }
        return nullptr;
    case 2: // after DLE
        np->state = 1;
        nrs_store(np, c);
        return nullptr;
    case 3: { // checksum byte
        struct mbuf *bp = np->rbp;
        bool good = c == np->csum;
        np->rbp = np->rbp1 = nullptr;
        np->rcp = nullptr;
        np->rcnt = 0;
        np->state = 0;
        if (!good) {
            np->errors++;
            free_p(bp);
            return nullptr;
        }
        np->packets++;
        return bp; // null for an empty frame: nothing to deliver
    }
    }
    np->state = 0; // not reachable: state only takes the values above
    return nullptr;
}

int nrs_raw(struct iface *ifp, struct mbuf *bp) {
    if (ifp == nullptr || ifp->xdev < 0 || ifp->xdev >= NRS_MAX || Nrs[ifp->xdev].iface != ifp) {
        free_p(bp);
        return -1;
    }
    struct nrs *np = &Nrs[ifp->xdev];
    if (If_hooks.dump != nullptr)
        If_hooks.dump(ifp, 0x01, CLASS_AX25, bp);
    ifp->rawsndcnt++;
    ifp->lastsent = secclock();
    struct mbuf *enc = nrs_encode(bp);
    if (enc == nullptr)
        return -1;
    return np->k_send(ifp->dev, enc);
}

void nrs_recv(int xdev, void *, void *) {
    struct nrs *np = &Nrs[xdev];
    for (;;) {
        struct iface *ifp = np->iface;
        if (ifp == nullptr || np->get == nullptr)
            break;
        int c = np->get(ifp->dev);
        if (c == -1)
            break;
        struct mbuf *bp = nrs_decode(np, c);
        if (bp == nullptr)
            continue;
        if (np->iface != nullptr)
            net_enqueue(np->iface, CLASS_AX25, bp);
        else
            free_p(bp);
    }
}

int donrstat(int, char *[], void *) {
    tprintf("Interface   RcvB  NumReceived  CSumErrors\n");
    for (int i = 0; i < NRS_MAX; i++) {
        // Copied first: printing may wait and the slot may be freed meanwhile.
        struct nrs *np = &Nrs[i];
        if (np->iface == nullptr)
            continue;
        char name[64];
        strncpy(name, np->iface->name, sizeof name - 1);
        name[sizeof name - 1] = '\0';
        int rcnt = static_cast<int>(np->rcnt);
        unsigned long packets = static_cast<unsigned long>(np->packets);
        unsigned long errors = static_cast<unsigned long>(np->errors);
        tprintf(" %8s   %4d   %10lu  %10lu\n", name, rcnt, packets, errors);
    }
    return 0;
}
