// NET/ROM node table at size: 2,000 nodes each reachable through 3
// neighbours. One full NODES frame (11 entries) from a known neighbour
// through nr_nodercv(), one ageing pass (doobsotick, counts reset between
// passes so nothing ages out), and the "netrom route" listing (sorted and
// formatted; the output socket is absent, so printing itself costs nothing).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ax25/ax25.h"
#include "ax25/lapb.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "netrom/netrom.h"

namespace {

// Times NET/ROM table work against one shared table of nodes and bindings. bench_table() builds it
// on first use, together with the kernel state and a fake interface whose raw hook only frees
// frames. Each benchmark calls it before anything else, because the neighbour calls and the
// interface pointer are filled in there. The table lives on between benchmarks, so changes made by
// one are seen by the next.
int sink(struct iface *, struct mbuf *bp) {
    free_p(bp);
    return 0;
}

char Nbr[3][ADDR_LEN];
struct iface *Ifp;

// The formats used here give at most six characters, such as D01999, which is the longest callsign
// AX.25 can carry.
void nr_call(char *out, const char *fmt, int i) {
    char text[16];
    snprintf(text, sizeof text, fmt, i);
    setcall(out, text);
}

struct iface *bench_table() {
    // Guards the one-time set-up, so later benchmarks reuse the same table and interface.
    if (Ifp != nullptr)
        return Ifp;
    init_time();
    mainproc("cmdintrp");
    ax25_init();
    lapb_init();
    netrom_init();
    setcall(Mycall, "N0KRV");
    char w0[] = "netrom";
    char *av[] = {w0, nullptr};
    nr_attach(1, av, nullptr);
    Ifp = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
    Ifp->name = k_strdup("bench");
    setencap(Ifp, "AX25");
    Ifp->hwaddr = static_cast<char *>(mallocw(ADDR_LEN));
    setcall(Ifp->hwaddr, "N0KRV");
    Ifp->raw = sink;
    Ifp->flags |= IF_NETROM;
    Ifp->quality = 192;
    Ifp->nr_autofloor = 10;
    Ifp->next = Ifaces;
    Ifaces = Ifp;
    for (int k = 0; k < 3; k++)
        nr_call(Nbr[k], "NB%d", k);
    char alias[7], dest[ADDR_LEN];
    for (int i = 0; i < 2000; i++) {
        nr_call(dest, "D%05d", i);
        snprintf(alias, sizeof alias, "A%05d", i);
        // Quality depends on neighbour and node, so a node's three routes always differ: node 10
        // gets 53, 63 and 73.
        for (int k = 0; k < 3; k++)
            nr_routeadd(alias, dest, Ifp, 50 + 10 * k + i % 7, Nbr[k], 0, 0);
    }
    return Ifp;
}

// Builds the broadcast: a signature byte, the sender's six-character alias, then per entry the
// destination, alias, best neighbour and a quality of 200 (0xc8). The destinations are D00003,
// D00103 up to D01003, all present in the table, with matching aliases.
std::string nodes_frame() {
    std::string f = "\xff" "NBNODE";
    for (int i = 0; i < 11; i++) {
        char d[ADDR_LEN], n[ADDR_LEN];
        nr_call(d, "D%05d", 100 * i + 3);
        nr_call(n, "X%05d", i);
        char alias[7];
        snprintf(alias, sizeof alias, "A%05d", 100 * i + 3);
        // Explicit lengths are needed because encoded calls are raw bytes, not C strings; the
        // alias is copied without its NUL.
        f += std::string(d, ADDR_LEN) + std::string(alias, 6) + std::string(n, ADDR_LEN) + '\xc8';
    }
    return f;
}

void BM_NodesFrame(benchmark::State &state) {
    struct iface *ifp = bench_table();
    std::string f = nodes_frame();
    for (auto _ : state)
        nr_nodercv(ifp, Nbr[1], qdata(f.data(), static_cast<uint16>(f.size())));
    state.counters["nodes"] = Nr_nodes;
}
BENCHMARK(BM_NodesFrame)->Unit(benchmark::kMicrosecond);

void BM_Obsotick(benchmark::State &state) {
    bench_table();
    for (auto _ : state) {
        doobsotick();
        // The reset walks every binding of every node, so it is kept off the clock.
        state.PauseTiming();
        for (auto *chain : Nrroute_tab)
            for (struct nrroute_tab *rp = chain; rp != nullptr; rp = rp->next)
                for (struct nr_bind *b = rp->routes; b != nullptr; b = b->next)
                    b->obsocnt = Obso_init;
        state.ResumeTiming();
    }
    state.counters["nodes"] = Nr_nodes;
}
BENCHMARK(BM_Obsotick)->Unit(benchmark::kMillisecond);

void BM_RouteListing(benchmark::State &state) {
    bench_table();
    char w0[] = "netrom", w1[] = "route";
    for (auto _ : state) {
        // Rebuilt on each pass, so a command that changes the pointers cannot affect the next one.
        char *argv[] = {w0, w1, nullptr};
        donetrom(2, argv, nullptr);
    }
}
BENCHMARK(BM_RouteListing)->Unit(benchmark::kMillisecond);

void BM_RouteInfo(benchmark::State &state) {
    bench_table();
    char w0[] = "netrom", w1[] = "route", w2[] = "info";
    for (auto _ : state) {
        char *argv[] = {w0, w1, w2, nullptr};
        donetrom(3, argv, nullptr);
    }
}
BENCHMARK(BM_RouteInfo)->Unit(benchmark::kMillisecond);

} // namespace
