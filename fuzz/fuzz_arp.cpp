// Fuzz target: ARP packets into arp_input() on an AX.25 interface, mixed
// with datagrams waiting for resolution, so learning, answering, proxy
// entries and the pending queues all see arbitrary bytes.
//
// Input: records of [ctl][len][len bytes]. Before the packet: ctl bit 0
// queues a datagram for 10.0.0.<first byte> through res_arp(), bit 1 turns
// eavesdropping on (off otherwise), bit 2 publishes a proxy entry for
// 10.0.0.<first byte>; bits 4..6 advance the clock afterwards. ax0 is
// 10.0.0.1 with call N0KRV; its output discards. Every input starts with an
// empty table and must leave no mbuf behind once it is emptied again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ax25/ax25addr.h"
#include "iface/iface.h"
#include "inet/arp.h"
#include "inet/ip.h"
#include "kernel/mbuf.h"
#include "support/ktest.h"

static struct iface Ax0;
static char Ifcall[ADDR_LEN], Proxycall[ADDR_LEN];

static int discard_out(struct iface *, const char *, const char *, uint16, struct mbuf *bp) {
    free_p(bp);
    return 0;
}
static int discard_send(struct mbuf *bp, struct iface *, int32, int, int, int, int) {
    free_p(bp);
    return 0;
}

static void setup(void) {
    ktest_init();
    ip_init(4);
    arp_init();
    newproc("network", 2048, network, 0, nullptr, nullptr, 0);
    setcall(Ifcall, "N0KRV");
    setcall(Proxycall, "N0KRV-9");
    Ax0.name = const_cast<char *>("ax0");
    Ax0.hwaddr = Ifcall;
    Ax0.type = CLASS_AX25;
    Ax0.mtu = 256;
    Ax0.trsock = -1;
    Ax0.addr = 0x0a000001;
    Ax0.netmask = static_cast<int32>(0xffffff00);
    Ax0.output = discard_out;
    Ax0.k_send = discard_send;
    Ax0.next = Ifaces;
    Ifaces = &Ax0;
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
    static const int Steps[8] = {0, 1, 10, 100, 1000, 5000, 20000, 100000}; // ticks
    static const char Dg[40] = {0x45};

    for (size_t off = 0; off + 2 <= size;) {
        int ctl = data[off];
        size_t n = data[off + 1];
        off += 2;
        if (n > size - off)
            n = size - off;
        int32 target = 0x0a000000 | (n > 0 ? data[off] : 2);
        if (ctl & 0x01) {
            struct mbuf *dg = qdata(Dg, sizeof Dg);
            if (res_arp(&Ax0, ARP_AX25, target, dg) != nullptr)
                free_p(dg); // resolved: the caller would send it itself
        }
        if (ctl & 0x04)
            arp_add(target, ARP_AX25, Proxycall, 1, &Ax0);
        Ax0.flags = ctl & 0x02 ? IF_ARPEAVES : 0;
        arp_input(&Ax0, qdata(data + off, static_cast<uint16>(n)));
        off += n;
        ktest_settle();
        if (int t = Steps[(ctl >> 4) & 7])
            ktest_advance(t);
    }

    for (auto &chain : Arp_tab)
        while (chain != nullptr)
            arp_drop(chain);
    ktest_settle();
    if (Hopper != nullptr || Mbuf_outstanding != before)
        abort();
    return 0;
}
