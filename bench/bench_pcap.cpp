// Capture cost: what the trace hook (dump()) costs per 256-byte KISS frame
// with the text trace off, without and with a pcapng capture of the
// interface, against classic pcap records written through stdio fwrite()
// (the way libpcap's pcap_dump() writes: a 16-byte header and the bytes
// into a FILE buffer). The capture runs the whole path: interface lookup,
// timestamp, walking the mbuf chain, the packet block with its flags
// option, flushing to a real file and rotating (2 files of 20 MB keep the
// disk use bounded; the peer truncates its file at the same size). The peer is given
// a flat buffer, no mbufs and no options, which flatters it a little; its
// 4 KB stdio buffer means more write() calls than our 128 KB one, which
// flatters us. Most of either cost is the kernel taking fresh page-cache
// pages: a peer that rewrites the same pages runs about three times faster.
// BM_PcapSameRun measures all three in one loop and prints the ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "trace/pcap.h"
#include "trace/trace.h"

namespace {

const uint64_t Rotate = 20000000;

struct fixture {
    struct iface *ifp = nullptr;
    struct mbuf *frame = nullptr;
    std::string flat;
    std::string dir;
    FILE *peer = nullptr;
    long peerbytes = 0;
};

fixture &fx() {
    static fixture f;
    if (f.ifp != nullptr)
        return f;
    init_time();
    mainproc("cmdintrp");
    trace_init();
    f.ifp = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
    f.ifp->name = k_strdup("ax0");
    f.ifp->type = CLASS_AX25;
    f.ifp->trsock = -1;
    f.ifp->xdev = -1;
    f.ifp->next = Ifaces;
    Ifaces = f.ifp;
    f.flat.push_back('\0'); // KISS data frame, port 0
    for (int i = 1; i < 256; i++)
        f.flat.push_back(static_cast<char>(i * 37));
    // Two buffers, as frames usually arrive (header pushed on the data).
    f.frame = qdata(f.flat.data() + 16, static_cast<uint16>(f.flat.size() - 16));
    f.frame = pushdown(f.frame, 16);
    memcpy(f.frame->data, f.flat.data(), 16);
    char tmpl[] = "/tmp/krov-benchpcap-XXXXXX";
    f.dir = mkdtemp(tmpl);
    f.peer = fopen((f.dir + "/peer.pcap").c_str(), "wb");
    return f;
}

void cleanup() {
    fixture &f = fx();
    pcap_stop(f.ifp);
    std::string cmd = "rm -rf " + f.dir;
    if (system(cmd.c_str()) != 0) {
    }
}

void capture(bool on) {
    fixture &f = fx();
    if (on) {
        std::string err;
        pcap_start(f.ifp, (f.dir + "/cap.pcapng").c_str(), Rotate, 2, &err);
    } else {
        pcap_stop(f.ifp);
    }
}

inline void one_dump() {
    fixture &f = fx();
    dump(f.ifp, IF_TRACE_IN, CLASS_KISS, f.frame);
}

inline void one_peer() {
    fixture &f = fx();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint32_t hdr[4] = {static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec),
                       static_cast<uint32_t>(f.flat.size()), static_cast<uint32_t>(f.flat.size())};
    fwrite(hdr, sizeof hdr, 1, f.peer);
    fwrite(f.flat.data(), f.flat.size(), 1, f.peer);
    f.peerbytes += static_cast<long>(sizeof hdr + f.flat.size());
    if (f.peerbytes > static_cast<long>(Rotate)) {
        // Truncated as a rotated capture file is: new pages, not rewritten ones.
        fflush(f.peer);
        if (ftruncate(fileno(f.peer), 0) != 0) {
        }
        rewind(f.peer);
        f.peerbytes = 0;
    }
}

void BM_DumpCaptureOff(benchmark::State &state) {
    capture(false);
    for (auto _ : state)
        one_dump();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DumpCaptureOff);

void BM_DumpCaptureOn(benchmark::State &state) {
    capture(true);
    for (auto _ : state)
        one_dump();
    capture(false);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DumpCaptureOn);

void BM_StdioPcapPeer(benchmark::State &state) {
    for (auto _ : state)
        one_peer();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdioPcapPeer);

template <typename F>
double ns_per(F f, int n) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++)
        f();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

void BM_PcapSameRun(benchmark::State &state) {
    const int n = 200000;
    double off = 0, on = 0, peer = 0;
    for (auto _ : state) {
        capture(false);
        off = ns_per(one_dump, n);
        capture(true);
        on = ns_per(one_dump, n);
        capture(false);
        peer = ns_per(one_peer, n);
    }
    state.counters["off_ns"] = off;
    state.counters["on_ns"] = on;
    state.counters["capture_ns"] = on - off;
    state.counters["stdio_pcap_ns"] = peer;
    state.counters["capture_vs_stdio"] = peer > 0 ? (on - off) / peer : 0;
    cleanup();
}
BENCHMARK(BM_PcapSameRun)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
