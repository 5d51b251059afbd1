// AX.25 input: UI frames per second through ax_recv() with 10,000 heard
// entries and 1,000 routes in the tables: frames for us (heard logging and
// delivery) and frames via our call (digipeated, re-encoded and sent).
#include <benchmark/benchmark.h>

#include <cstring>

#include "ax25/ax25.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"

namespace {

// Times ax_recv() on one fake interface whose raw hook frees each frame instead of transmitting
// it. bench_iface() builds the kernel state, interface and tables once, and both benchmarks share
// them. bench_frame() encodes a single template frame, and run() feeds a fresh copy of it to
// ax_recv() on each iteration.
int sink(struct iface *, struct mbuf *bp) {
    free_p(bp);
    return 0;
}

struct iface *bench_iface() {
    static struct iface *ifp;
    // The set-up must happen once per process: a second pass would link another interface and add
    // the entries again.
    if (ifp != nullptr)
        return ifp;
    init_time();
    mainproc("cmdintrp");
    ax25_init();
    ifp = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
    ifp->name = k_strdup("bench");
    setencap(ifp, "AX25");
    ifp->hwaddr = static_cast<char *>(mallocw(ADDR_LEN));
    setcall(ifp->hwaddr, "N0KRV");
    ifp->raw = sink;
    ifp->next = Ifaces;
    Ifaces = ifp;
    char call[ADDR_LEN], digi[1][ADDR_LEN];
    setcall(digi[0], "RELAY");
    for (int i = 0; i < 10000; i++) {
        char text[16];
        snprintf(text, sizeof text, "H%05d", i);
        setcall(call, text);
        logsrc(ifp, call);
        // Only H00000 to H00999 get a route, each through RELAY; the other 9,000 are merely heard.
        if (i < 1000)
            ax_add(call, AX_LOCAL, digi, 1, ifp);
    }
    return ifp;
}

struct mbuf *bench_frame(bool via) {
    struct ax25 h = {};
    // H00042 is both heard and routed, since 42 is below 1000, so the source already has its
    // entries.
    setcall(h.source, "H00042");
    setcall(h.dest, via ? "APRS" : "N0KRV");
    if (via) {
        // The first digipeater is the interface's own call and not yet marked as repeated, which
        // makes this station the one to repeat the frame.
        setcall(h.digis[0], "N0KRV");
        setcall(h.digis[1], "WIDE2-1");
        h.ndigis = 2;
    }
    h.cmdrsp = AX_COMMAND;
    static const char body[] = "\x03\xf0!4903.50N/07201.75W-Test frame of a typical size";
    // The -1 leaves the string's terminating NUL out of the frame.
    return htonax25(&h, qdata(body, sizeof body - 1));
}

void run(benchmark::State &state, bool via) {
    struct iface *ifp = bench_iface();
    struct mbuf *proto = bench_frame(via);
    uint16_t len = len_p(proto);
    char buf[256];
    // Flattens the template and uses up its mbufs; buf must hold the whole frame, at most 256
    // bytes.
    pullup(&proto, buf, len);
    uint32 before = Ax_digipeated;
    for (auto _ : state)
        ax_recv(ifp, qdata(buf, len));
    // Frames dropped early would look fast, so the counter must have grown by exactly one per
    // iteration.
    if (via && Ax_digipeated - before != state.iterations())
        state.SkipWithError("frames were not repeated");
    state.SetItemsProcessed(state.iterations());
}

void BM_ax_recv_ui_for_us(benchmark::State &state) {
    run(state, false);
}
void BM_ax_recv_digipeat(benchmark::State &state) {
    run(state, true);
}
BENCHMARK(BM_ax_recv_ui_for_us);
BENCHMARK(BM_ax_recv_digipeat);

} // namespace
