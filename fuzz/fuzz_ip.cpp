// Fuzz target: IPv4 datagrams received on an interface, through ip_route()
// into options, forwarding, reassembly and the TCP, UDP and ICMP inputs.
//
// Input: records of [ctl][len hi][len lo][len bytes], each one datagram from
// fz0 (10.0.0.1/24, k_send discards). ctl bits: 0x01 fix the IP header
// checksum, 0x02 fix the transport checksum, 0x04 make the TCP seq/ack
// those the newest connection expects (plus the fuzzed value's low byte),
// 0x08 received as a link broadcast, 0x70 how far to advance the clock
// afterwards. A TCP listener on port 23 (cloning) and a UDP endpoint on port
// 7 are open. Every input starts from the same tables and must leave no
// mbuf behind once they are emptied again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "iface/iface.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "inet/ipint.h"
#include "inet/iproute.h"
#include "inet/tcp.h"
#include "inet/udp.h"
#include "kernel/mbuf.h"
#include "support/ktest.h"

static const int32 Me = 0x0a000001;  // 10.0.0.1
static const int32 Gw = 0x0a0000fe;  // 10.0.0.254
static struct iface Fz;

static int discard(struct mbuf *bp, struct iface *, int32, int, int, int, int) {
    free_p(bp);
    return 0;
}

// Drain what arrives and close at the peer's FIN, as a user would, so
// windows open again and the closing states are reached.
static void tcp_read(struct tcb *tcb, int32) {
    struct mbuf *bp = nullptr;
    if (recv_tcp(tcb, &bp, 0) == 0 && bp == nullptr)
        close_tcp(tcb);
    free_p(bp);
}
static struct tcb *Listener;
static struct udp_cb *Udp7;

static void tcp_state(struct tcb *tcb, int, int newstate) {
    if (newstate == TCP_CLOSED && tcb != Listener)
        del_tcp(tcb);
}

static void setup(void) {
    ktest_init();
    ip_init(4);
    icmp_init();
    udp_init();
    tcp_init();
    newproc("network", 2048, network, 0, nullptr, nullptr, 0);
    Fz.name = const_cast<char *>("fz0");
    Fz.addr = Me;
    Fz.broadcast = 0x0a0000ff;
    Fz.netmask = static_cast<int32>(0xffffff00);
    Fz.mtu = 576;
    Fz.trsock = -1;
    Fz.k_send = discard;
    init_iftcp(&Fz);
    Fz.next = Ifaces;
    Ifaces = &Fz;
    rt_add(0x0a000000, 24, 0, &Fz, 1, 0, 0);
    rt_add(0, 0, Gw, &Fz, 1, 0, 0); // so datagrams for others are forwarded
    ktest_settle();
}

static uint16 sum16(const uint8_t *p, size_t n, uint32 sum) {
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32>(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += static_cast<uint32>(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16>(~sum);
}
static void put16(uint8_t *p, uint16 v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
static uint32 get32(const uint8_t *p) {
    return static_cast<uint32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
static void put32(uint8_t *p, uint32 v) {
    put16(p, static_cast<uint16>(v >> 16));
    put16(p + 2, static_cast<uint16>(v));
}

// The harness helps the fuzzer past checks it cannot solve by mutation.
static void patch(uint8_t *dg, size_t n, int ctl) {
    if (n < IPLEN)
        return;
    size_t ihl = (dg[0] & 0xf) * 4u;
    if (ihl < IPLEN || ihl > n)
        return;
    uint8_t *th = dg + ihl;
    size_t tlen = n - ihl;
    if ((ctl & 0x04) && dg[9] == TCP_PTCL && tlen >= TCPLEN) {
        struct tcb *tcb = Tcbs; // the most recently used block comes first
        while (tcb != nullptr && tcb->state == TCP_LISTEN)
            tcb = tcb->next;
        if (tcb != nullptr) {
            put32(th + 4, tcb->rcv.nxt + static_cast<int8_t>(th[7]));
            put32(th + 8, tcb->snd.nxt + static_cast<int8_t>(th[11]));
        }
    }
    if (ctl & 0x02) {
        int off = dg[9] == TCP_PTCL ? 16 : dg[9] == UDP_PTCL ? 6 : dg[9] == ICMP_PTCL ? 2 : -1;
        if (off >= 0 && tlen >= static_cast<size_t>(off) + 2) {
            put16(th + off, 0);
            uint32 ph = 0;
            if (dg[9] != ICMP_PTCL)
                ph = (get32(dg + 12) >> 16) + (get32(dg + 12) & 0xffff) +
                     (get32(dg + 16) >> 16) + (get32(dg + 16) & 0xffff) + dg[9] +
                     static_cast<uint32>(tlen);
            uint16 c = sum16(th, tlen, ph);
            put16(th + off, c == 0 && dg[9] == UDP_PTCL ? 0xffff : c);
        }
    }
    if (ctl & 0x01) {
        put16(dg + 10, 0);
        put16(dg + 10, sum16(dg, ihl, 0));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool init;
    if (!init) {
        init = true;
        setup();
    }
    if (size > 16384)
        return 0;
    long before = Mbuf_outstanding;
    struct socket ls = {0, 23};
    Listener = open_tcp(&ls, nullptr, TCP_SERVER, 0, tcp_read, nullptr, tcp_state, 0, -1);
    struct socket us = {0, 7};
    Udp7 = open_udp(&us, nullptr);
    if (Listener == nullptr || Udp7 == nullptr)
        abort();

    // Ticks; the last is past 2^31 ms, so the 32-bit ms clock wraps or
    // differences taken across the jump overflow it.
    static const int Steps[8] = {0, 1, 10, 50, 300, 1000, 20000, 39100000};
    static uint8_t dg[2048];
    for (size_t off = 0; off + 3 <= size;) {
        int ctl = data[off];
        size_t n = (static_cast<size_t>(data[off + 1]) << 8 | data[off + 2]) & 0x7ff;
        off += 3;
        if (n > size - off)
            n = size - off;
        memcpy(dg, data + off, n);
        off += n;
        patch(dg, n, ctl);
        ip_route(&Fz, qdata(dg, static_cast<uint16>(n)), ctl & 0x08 ? 1 : 0);
        ktest_settle();
        if (int t = Steps[(ctl >> 4) & 7])
            ktest_advance(t);
    }

    // Back to the starting tables.
    while (Tcbs != nullptr)
        del_tcp(Tcbs);
    while (Udps != nullptr)
        del_udp(Udps);
    reasm_flush();
    ktest_settle();
    if (Hopper != nullptr || Mbuf_outstanding != before)
        abort();
    return 0;
}
