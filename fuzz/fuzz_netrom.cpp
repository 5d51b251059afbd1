// Fuzz target: NODES frames and NET/ROM datagrams from the air, with a
// listening circuit so transport frames find something to talk to, the
// clock advanced so retry, acknowledgement and choke timers expire, ageing
// passes, and our own data sent on live circuits.
//
// Input: records of [ctl][len][len bytes]. ctl bit 0 clear: the bytes are
// a NODES frame's information field from neighbour (bits 1..2); set: they
// are a transport header and data from that neighbour's node to us, after
// a network header the target builds (bit 6 set: the bytes are the whole
// datagram, network header included). Bits 3..5 advance the clock; bit 7
// runs an ageing pass and sends 300 bytes on every connected circuit. Every
// input starts with empty tables and one listener and must leave no mbuf
// behind once everything is gone.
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
#include "netrom/netrom.h"
#include "netrom/nr4.h"
#include "netrom/nrint.h"
#include "support/ktest.h"

static struct iface *Fz;
static char Us[ADDR_LEN], Nbrs[4][ADDR_LEN];

static int discard(struct iface *, struct mbuf *bp) {
    free_p(bp);
    return 0;
}

static void drain(struct nr4cb *cb, uint16) {
    free_p(recv_nr4(cb, 0));
}

static void setup(void) {
    ktest_init();
    ax25_parminit();
    ax25_init();
    lapb_init();
    netrom_init();
    setcall(Mycall, "N0KRV");
    char w0[] = "netrom";
    char *av[] = {w0, nullptr};
    nr_attach(1, av, nullptr);
    Fz = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
    Fz->name = k_strdup("fz0");
    Fz->trsock = -1;
    if (setencap(Fz, "AX25") != 0)
        abort();
    Fz->hwaddr = static_cast<char *>(mallocw(ADDR_LEN));
    setcall(Fz->hwaddr, "N0KRV");
    Fz->raw = discard;
    Fz->ax25->t2 = 0;
    Fz->quality = 192;
    Fz->nr_autofloor = 10;
    Fz->next = Ifaces;
    Ifaces = Fz;
    setcall(Us, "N0KRV");
    setcall(Nbrs[0], "W1AW");
    setcall(Nbrs[1], "K2ABC-7");
    setcall(Nbrs[2], "N3XYZ-15");
    setcall(Nbrs[3], "G4AAA");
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
    static const int Steps[8] = {0, 1, 10, 60, 300, 1000, 4000, 40000}; // ticks
    static const char Text[300] = {'x'};
    Fz->flags |= IF_NETROM;
    struct nr4_addr local;
    memcpy(local.user, Us, ADDR_LEN);
    memcpy(local.node, Us, ADDR_LEN);
    open_nr4(&local, nullptr, AX_NR4SERVER, drain, nullptr, nullptr, -1);

    for (size_t off = 0; off + 2 <= size;) {
        int ctl = data[off];
        size_t n = data[off + 1];
        off += 2;
        if (n > size - off)
            n = size - off;
        const char *nbr = Nbrs[(ctl >> 1) & 3];
        struct mbuf *bp = qdata(data + off, static_cast<uint16>(n));
        off += n;
        if (!(ctl & 1)) {
            nr_nodercv(Fz, nbr, bp);
        } else {
            if (!(ctl & 0x40)) {
                bp = pushdown(bp, NR3HLEN);
                memcpy(bp->data, nbr, ADDR_LEN);
                bp->data[6] &= ~AX_EBIT;
                memcpy(bp->data + 7, Us, ADDR_LEN);
                bp->data[13] |= AX_EBIT;
                bp->data[14] = 5;
            }
            struct ax25_cb *link = find_ax25(Us, nbr, Fz);
            if (link == nullptr)
                link = cr_ax25(Us, nbr, Fz);
            nr_route(bp, link);
        }
        ktest_settle();
        if (ctl & 0x80) {
            doobsotick();
            for (auto &c : Nr4circuits)
                if (c.ccb != nullptr && c.ccb->state == NR4STCON)
                    send_nr4(c.ccb, qdata(Text, sizeof Text));
            ktest_settle();
        }
        if (int t = Steps[(ctl >> 3) & 7])
            ktest_advance(t);
    }

    // Back to no circuits, no tables and no links.
    for (auto &c : Nr4circuits)
        if (c.ccb != nullptr)
            nr4_free(c.ccb);
    if_nrdrop(Fz);
    while (Ax25_cb != nullptr)
        del_ax25(Ax25_cb);
    while (Ax_routes != nullptr)
        ax_drop(Ax_routes->target, Ax_routes->iface, 1);
    axheard_flush();
    ktest_settle();
    if (Mbuf_outstanding != before || Nr_nodes != 0 || Nr_nbrs != 0)
        abort();
    return 0;
}
