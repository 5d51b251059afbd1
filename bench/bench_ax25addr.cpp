// AX.25 address-field benchmarks: frames per second through htonax25() (the
// output and digipeat path) and ntohax25() (every received frame), for 0, 2
// and 7 digipeaters. The decode benchmark re-encodes each frame, as a
// digipeater does, so its figure is one decode plus one encode. Each proves
// the round trip before the clock starts and fails if mbufs leak.
#include <benchmark/benchmark.h>

#include <cstring>

#include "ax25/ax25addr.h"
#include "kernel/mbuf.h"

namespace {

constexpr uint16_t Payload = 64; // bytes after the control byte

struct ax25 bench_hdr(int ndigis)
{
    static const char *const digis[MAXDIGIS] = {"WIDE1-1", "WIDE2-2", "RELAY", "D4-4", "D5-5", "D6-6", "D7-7"};
    struct ax25 h = {};
    setcall(h.dest, "APRS");
    setcall(h.source, "N0CALL-9");
    for (int i = 0; i < ndigis; i++)
        setcall(h.digis[h.ndigis++], digis[i]);
    h.nextdigi = ndigis / 2;
    h.cmdrsp = AX_COMMAND;
    return h;
}

// The control byte and payload with room in front for the longest field.
struct mbuf *bench_body()
{
    struct mbuf *bp = pushdown(nullptr, AXHDR_MAX + 1 + Payload);
    pullup(&bp, nullptr, AXHDR_MAX);
    memset(bp->data, 'd', 1 + Payload);
    bp->data[0] = AX_UI;
    return bp;
}

bool round_trip_ok(const struct ax25 &h)
{
    struct mbuf *bp = htonax25(&h, bench_body());
    struct ax25 d;
    bool ok = ntohax25(&d, &bp) == 2 + h.ndigis && d.ndigis == h.ndigis && d.nextdigi == h.nextdigi &&
              d.cmdrsp == h.cmdrsp && addreq(d.source, h.source) && len_p(bp) == 1 + Payload;
    free_p(bp);
    return ok;
}

void BM_htonax25(benchmark::State &state)
{
    struct ax25 h = bench_hdr(static_cast<int>(state.range(0)));
    long start = Mbuf_outstanding;
    if (!round_trip_ok(h)) {
        state.SkipWithError("round trip failed");
        return;
    }
    for (auto _ : state) {
        struct mbuf *bp = htonax25(&h, bench_body());
        benchmark::DoNotOptimize(bp->data);
        free_p(bp);
    }
    if (Mbuf_outstanding != start)
        state.SkipWithError("mbufs leaked");
    state.SetItemsProcessed(state.iterations());
}

void BM_ntohax25_redigi(benchmark::State &state)
{
    struct ax25 h = bench_hdr(static_cast<int>(state.range(0)));
    long start = Mbuf_outstanding;
    if (!round_trip_ok(h)) {
        state.SkipWithError("round trip failed");
        return;
    }
    struct mbuf *bp = htonax25(&h, bench_body());
    struct ax25 d;
    for (auto _ : state) {
        if (ntohax25(&d, &bp) < 0) {
            state.SkipWithError("decode failed");
            break;
        }
        bp = htonax25(&d, bp);
    }
    free_p(bp);
    if (Mbuf_outstanding != start)
        state.SkipWithError("mbufs leaked");
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_htonax25)->Arg(0)->Arg(2)->Arg(MAXDIGIS);
BENCHMARK(BM_ntohax25_redigi)->Arg(0)->Arg(2)->Arg(MAXDIGIS);
