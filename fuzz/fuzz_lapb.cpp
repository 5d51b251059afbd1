// Fuzz target: sequences of connected-mode frames through ax_recv() into the
// LAPB link machine, with the clock advanced between frames so T1, T3 and T4
// expire, and our own sends so acknowledgements and recovery have frames to
// work on.
//
// Input: records of [ctl][len][len bytes]. ctl bits 0..1: 1 command, 2
// response, 0 version 1 (both C bits clear): the bytes are the control byte
// and information of a frame from the peer to N0KRV-1; 3: the bytes are a
// whole frame, address field included. Bit 2 picks one of two peers, bit 3
// queues 200 bytes on that peer's link (opening it actively when there is
// none), bits 4..6 how far to advance the clock afterwards, bit 7 asks to
// disconnect that link. fz0 discards what the machine sends. Every input
// starts without links and must leave no mbuf behind once they are gone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ax25/ax25.h"
#include "ax25/lapb.h"
#include "ax25/lapbparm.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"
#include "support/ktest.h"

static struct iface *Fz;
static char Us[ADDR_LEN], Peers[2][ADDR_LEN];

static int discard(struct iface *, struct mbuf *bp) {
    free_p(bp);
    return 0;
}

// Take received data as a user would, so the receive queue drains.
static void drain(struct ax25_cb *cb, int) {
    free_p(recv_ax25(cb, 0));
}

static void setup(void) {
    ktest_init();
    ax25_parminit();
    ax25_init();
    lapb_init();
    Ax25_sock_upcalls = {drain, nullptr, nullptr};
    Fz = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
    Fz->name = k_strdup("fz0");
    Fz->trsock = -1;
    if (setencap(Fz, "AX25") != 0)
        abort();
    Fz->hwaddr = static_cast<char *>(mallocw(ADDR_LEN));
    setcall(Fz->hwaddr, "N0KRV-1");
    Fz->raw = discard;
    Fz->ax25->t2 = 0; // frames go out at once, so sequence numbers follow the input
    Fz->next = Ifaces;
    Ifaces = Fz;
    setcall(Us, "N0KRV-1");
    setcall(Peers[0], "W1AW");
    setcall(Peers[1], "K2ABC-7");
    ktest_settle();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool init;
    if (!init) {
        init = true;
        setup();
    }
    if (size > 8192)
        return 0;
    long before = Mbuf_outstanding;
    static const int Steps[8] = {0, 1, 10, 50, 300, 1000, 5000, 20000}; // ticks
    static const int Cmdrsp[3] = {AX_UNKNOWN, AX_COMMAND, AX_RESPONSE};
    static const char Text[200] = {'x'};

    for (size_t off = 0; off + 2 <= size;) {
        int ctl = data[off];
        size_t n = data[off + 1];
        off += 2;
        if (n > size - off)
            n = size - off;
        const char *peer = Peers[(ctl >> 2) & 1];
        struct mbuf *bp = qdata(data + off, static_cast<uint16>(n));
        off += n;
        if ((ctl & 3) != 3) {
            struct ax25 hdr = {};
            memcpy(hdr.dest, Us, ADDR_LEN);
            memcpy(hdr.source, peer, ADDR_LEN);
            hdr.cmdrsp = Cmdrsp[ctl & 3];
            bp = htonax25(&hdr, bp);
        }
        ax_recv(Fz, bp);
        ktest_settle();

        if (ctl & 0x88) {
            struct ax25_cb *cb = find_ax25(Us, peer, Fz);
            if (cb == nullptr && (ctl & 0x08))
                cb = open_ax25(Fz, Us, peer, AX_ACTIVE, 0, drain, nullptr, nullptr, 1);
            if (cb != nullptr && (ctl & 0x08))
                send_ax25(cb, qdata(Text, sizeof Text), PID_NO_L3);
            if (cb != nullptr && (ctl & 0x80))
                disc_ax25(cb);
            ktest_settle();
        }
        if (int t = Steps[(ctl >> 4) & 7])
            ktest_advance(t);
    }

    // Back to no links and no learned state.
    while (Ax25_cb != nullptr)
        del_ax25(Ax25_cb);
    while (Ax_routes != nullptr)
        ax_drop(Ax_routes->target, Ax_routes->iface, 1);
    axheard_flush();
    ktest_settle();
    if (Mbuf_outstanding != before)
        abort();
    return 0;
}
