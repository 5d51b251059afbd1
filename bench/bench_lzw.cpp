// LZW stream compression costs: bytes per second through a compressing
// socket and through an expanding one.
//
// Compress writes a 256 KB mixed corpus (text, noise, runs) with usputc() on
// one end of a local pair, which flushes itself every 8 KB of output, and
// drains the other end raw. Expand queues that stream in 8 KB packets and
// reads it back with rrecvchar(). Both are measured for the two compressor
// variants at 9, 12 and 16 bits (the expander is the same for both; its
// input differs only in width). Each path is proved once (the expansion must
// give the corpus back) before the clock starts; a run fails if bytes are
// lost or mbufs leak. Figures are uncompressed bytes per second.
#include <benchmark/benchmark.h>

#include <climits>
#include <random>
#include <string>

#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/lzw.h"
#include "socket/socket.h"
#include "socket/sockio.h"

namespace {

void kernel_init() {
    // Another benchmark file may have made the main process already.
    if (Curproc != nullptr)
        return;
    init_time();
    mainproc("cmdintrp");
    newproc("killer", 1024, killer, 0, nullptr, nullptr, 0);
}

constexpr size_t Corpus = 256 * 1024; // bytes
constexpr uint16_t Packet = 8192;      // bytes per queued input packet

const std::string &corpus() {
    static const std::string text = [] {
        static const char *const words[] = {"the ", "station ", "packet ", "radio ", "node ",
                                            "\r\n", "CQ ", "de ", "73 ", "mailbox ", "forward "};
        std::mt19937 rng(42);
        std::string out;
        while (out.size() < Corpus) {
            if (rng() % 8 == 0) {
                for (int i = 0; i < 300; i++)
                    out += static_cast<char>(rng());
            } else if (rng() % 8 == 0) {
                out.append(rng() % 500, static_cast<char>(rng()));
            } else {
                for (int i = 0; i < 50; i++)
                    out += words[rng() % (sizeof words / sizeof *words)];
            }
        }
        out.resize(Corpus);
        return out;
    }();
    return text;
}

struct Pair {
    int a = -1, b = -1;
    bool open() {
        int sv[2];
        if (k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv) == -1)
            return false;
        a = sv[0];
        b = sv[1];
        for (int s : sv) {
            itop(s)->cb.local->hiwat = INT_MAX; // one process plays both ends
            k_setflush(s, -1);
        }
        return true;
    }
    void close() {
        close_s(a);
        close_s(b);
    }
};

// Everything queued for s, without waiting; appended to out if not null.
void drain(int s, std::string *out) {
    while (socklen(s, 0) > 0) {
        struct mbuf *bp = nullptr;
        if (recv_mbuf(s, &bp, 0, nullptr, nullptr) <= 0)
            break;
        for (; bp != nullptr; bp = free_mbuf(bp))
            if (out != nullptr)
                out->append(bp->data, bp->cnt);
    }
}

std::string compress(const std::string &data, int bits, int mode) {
    Pair p;
    if (!p.open())
        return {};
    lzwinit(p.a, bits, mode);
    std::string out;
    for (size_t i = 0; i < data.size(); i++) {
        usputc(p.a, static_cast<unsigned char>(data[i]));
        if (i % 65536 == 65535)
            drain(p.b, &out);
    }
    usflush(p.a);
    drain(p.b, &out);
    p.close();
    return out;
}

// Expands wire into out (at most `want` bytes); false if the stream ended
// or failed early.
bool expand(const std::string &wire, size_t want, std::string *out) {
    Pair p;
    if (!p.open())
        return false;
    lzwinit(p.b, 16, 0);
    for (size_t off = 0; off < wire.size(); off += Packet) {
        size_t n = std::min<size_t>(Packet, wire.size() - off);
        send_mbuf(p.a, qdata(wire.data() + off, static_cast<uint16_t>(n)), 0, nullptr, 0);
    }
    // Everything is queued, so rrecvchar never waits before the last byte.
    bool ok = true;
    for (size_t i = 0; i < want && ok; i++) {
        int c = rrecvchar(p.b);
        if (c == -1)
            ok = false;
        else if (out != nullptr)
            *out += static_cast<char>(c);
    }
    p.close();
    return ok;
}

void BM_LzwCompress(benchmark::State &state) {
    kernel_init();
    const int bits = static_cast<int>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    const std::string &data = corpus();
    const long mbufs = Mbuf_outstanding;
    const std::string wire = compress(data, bits, mode);
    std::string back;
    if (!expand(wire, data.size(), &back) || back != data) {
        state.SkipWithError("round trip did not give the corpus back");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(compress(data, bits, mode).size());
    if (Mbuf_outstanding != mbufs)
        state.SkipWithError("mbufs leaked");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.counters["ratio_pct"] = 100.0 * static_cast<double>(wire.size()) / static_cast<double>(data.size());
    state.SetLabel(mode == 1 ? "fast" : "compact");
}

void BM_LzwExpand(benchmark::State &state) {
    kernel_init();
    const int bits = static_cast<int>(state.range(0));
    const std::string &data = corpus();
    const long mbufs = Mbuf_outstanding;
    const std::string wire = compress(data, bits, 1);
    std::string back;
    if (!expand(wire, data.size(), &back) || back != data) {
        state.SkipWithError("round trip did not give the corpus back");
        return;
    }
    for (auto _ : state) {
        if (!expand(wire, data.size(), nullptr)) {
            state.SkipWithError("stream ended early");
            break;
        }
    }
    if (Mbuf_outstanding != mbufs)
        state.SkipWithError("mbufs leaked");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_LzwCompress)
    ->ArgNames({"bits", "fast"})
    ->ArgsProduct({{9, 12, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzwExpand)->ArgName("bits")->Arg(9)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);

} // namespace
