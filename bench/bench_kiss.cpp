// KISS framing throughput: bytes per second through slip_decode() (the
// receive process's per-byte path) and slip_encode() (every frame sent), on
// 256-byte AX.25-sized frames with a realistic share of FEND/FESC bytes.
// The round trip is proved before the clock starts; leaks fail the run.
#include <benchmark/benchmark.h>

#include <string>

#include "iface/slip.h"
#include "kernel/mbuf.h"

namespace {

std::string frame() {
    std::string s;
    for (int i = 0; i < 256; i++)
        s.push_back(static_cast<char>((i * 37) & 0xff)); // every value, incl. C0/DB
    return s;
}

std::string flat(struct mbuf *bp) {
    std::string s;
    for (; bp != nullptr; bp = bp->next)
        s.append(bp->data, bp->cnt);
    return s;
}

void BM_KissDecode(benchmark::State &state) {
    const std::string f = frame();
    struct mbuf *enc = slip_encode(qdata(f.data(), static_cast<uint16_t>(f.size())));
    const std::string wire = flat(enc);
    free_p(enc);
    struct slip sl {};
    long before = Mbuf_outstanding;
    std::string got;
    for (unsigned char c : wire)
        if (struct mbuf *bp = slip_decode(&sl, c)) {
            got = flat(bp);
            free_p(bp);
        }
    if (got != f) {
        state.SkipWithError("round trip failed");
        return;
    }
    for (auto _ : state) {
        for (unsigned char c : wire)
            if (struct mbuf *bp = slip_decode(&sl, c))
                free_p(bp);
    }
    slip_reset(&sl);
    if (Mbuf_outstanding != before)
        state.SkipWithError("mbufs leaked");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * wire.size());
}
BENCHMARK(BM_KissDecode);

void BM_KissEncode(benchmark::State &state) {
    const std::string f = frame();
    long before = Mbuf_outstanding;
    for (auto _ : state) {
        struct mbuf *enc = slip_encode(qdata(f.data(), static_cast<uint16_t>(f.size())));
        benchmark::DoNotOptimize(enc);
        free_p(enc);
    }
    if (Mbuf_outstanding != before)
        state.SkipWithError("mbufs leaked");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.size());
}
BENCHMARK(BM_KissEncode);

} // namespace
