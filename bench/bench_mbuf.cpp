// Message-buffer benchmarks: the per-packet costs every protocol layer pays.
//
// LayeredHeaders models an output path that allocates with room in front
// (three headers pushed in place) and the input path that pulls them off;
// NoHeadroom is the same without room, so each layer allocates; DupRetransmit
// is the retransmission/trace copy of a multi-mbuf packet. Each benchmark
// proves its path once before the clock starts and fails if mbufs leak.
#include <benchmark/benchmark.h>

#include <cstring>

#include "kernel/mbuf.h"

namespace {

constexpr uint16_t Payload = 256; // bytes of user data per packet
// Header sizes of a typical AX.25 + IP + TCP frame, in bytes.
constexpr uint16_t Hdr_tcp = 20, Hdr_ip = 20, Hdr_ax25 = 16;
constexpr uint16_t Room = Hdr_tcp + Hdr_ip + Hdr_ax25;

struct mbuf *make_payload(uint16_t room)
{
    struct mbuf *bp = pushdown(nullptr, static_cast<uint16_t>(room + Payload));
    pullup(&bp, nullptr, room);
    std::memset(bp->data, 'd', Payload);
    return bp;
}

// Pushes three headers and pulls them off again; false if the bytes that
// came back are not the ones pushed.
bool round_trip(struct mbuf *bp, bool expect_in_place)
{
    struct mbuf *orig = bp;
    bp = pushdown(bp, Hdr_tcp);
    bp = pushdown(bp, Hdr_ip);
    bp = pushdown(bp, Hdr_ax25);
    std::memset(bp->data, 'a', Hdr_ax25);
    bool ok = len_p(bp) == Room + Payload && (bp == orig) == expect_in_place;
    char hdr[Room];
    ok = pullup(&bp, hdr, Room) == Room && hdr[0] == 'a' && ok;
    ok = len_p(bp) == Payload && ok;
    free_p(bp);
    return ok;
}

void run_round_trips(benchmark::State &state, uint16_t room)
{
    long start = Mbuf_outstanding;
    if (!round_trip(make_payload(room), room == Room)) {
        state.SkipWithError("header round trip did not take the expected path");
        return;
    }
    for (auto _ : state) {
        struct mbuf *bp = make_payload(room);
        benchmark::DoNotOptimize(round_trip(bp, room == Room));
    }
    if (Mbuf_outstanding != start)
        state.SkipWithError("mbufs leaked");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * Payload);
}

void BM_LayeredHeaders(benchmark::State &state)
{
    run_round_trips(state, Room);
}
BENCHMARK(BM_LayeredHeaders);

void BM_NoHeadroom(benchmark::State &state)
{
    run_round_trips(state, 0);
}
BENCHMARK(BM_NoHeadroom);

void BM_DupRetransmit(benchmark::State &state)
{
    long start = Mbuf_outstanding;
    auto nmbufs = static_cast<int>(state.range(0));
    struct mbuf *src = nullptr;
    for (int i = 0; i < nmbufs; i++) {
        struct mbuf *bp = make_payload(0);
        bp->next = src;
        src = bp;
    }
    uint16_t len = len_p(src);
    struct mbuf *dup = nullptr;
    if (dup_p(&dup, src, 0, len) != len || len_p(dup) != len) {
        state.SkipWithError("dup_p did not cover the packet");
        free_p(dup);
        free_p(src);
        return;
    }
    free_p(dup);
    for (auto _ : state) {
        dup_p(&dup, src, 0, len);
        benchmark::DoNotOptimize(dup);
        free_p(dup);
    }
    free_p(src);
    if (Mbuf_outstanding != start)
        state.SkipWithError("mbufs leaked");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DupRetransmit)->Arg(1)->Arg(4)->Arg(16);

} // namespace
