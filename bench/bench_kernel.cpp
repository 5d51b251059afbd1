// Kernel costs: a context-switch round trip against a bare stack switch,
// signalling among 10 and 1,000 waiters, and timer list maintenance.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "kernel/kernel.h"

#ifndef KROV_UCONTEXT
#include <boost/context/detail/fcontext.hpp>
#endif

namespace {

void kernel_init() {
    static bool done;
    if (done)
        return;
    done = true;
    init_time();
    mainproc("cmdintrp");
    newproc("killer", 1024, killer, 0, nullptr, nullptr, 0);
}

bool Yielding;
void yielder(int, void *, void *) {
    while (Yielding)
        pwait(nullptr);
}

// One iteration: main yields to the other process, which yields back.
void BM_pwait_round_trip(benchmark::State &state) {
    kernel_init();
    Yielding = true;
    newproc("yielder", 256, yielder, 0, nullptr, nullptr, 0);
    for (auto _ : state)
        pwait(nullptr);
    // Let it end, so later benchmarks see an empty ready list.
    Yielding = false;
    for (int i = 0; i < 10 && Rdytab != nullptr; i++)
        pwait(nullptr);
}
BENCHMARK(BM_pwait_round_trip);

#ifndef KROV_UCONTEXT
namespace bcd = boost::context::detail;

// The floor under pwait: two Boost.Context fcontexts jumping to each other
// with nothing else, the same two switches a pwait round trip makes.
void bare_peer(bcd::transfer_t t) {
    for (;;)
        t = bcd::jump_fcontext(t.fctx, nullptr);
}
struct Bare {
    std::vector<char> stack = std::vector<char>(64 * 1024);
    bcd::fcontext_t peer;
    Bare() {
        peer = bcd::make_fcontext(stack.data() + stack.size(), stack.size(), bare_peer);
        peer = bcd::jump_fcontext(peer, nullptr).fctx; // it starts and comes straight back
    }
    void round_trip() { peer = bcd::jump_fcontext(peer, nullptr).fctx; }
};
Bare &bare() {
    static Bare b; // its stack lives to the end of the run
    return b;
}

void BM_bare_switch_round_trip(benchmark::State &state) {
    Bare &b = bare();
    for (auto _ : state)
        b.round_trip();
}
BENCHMARK(BM_bare_switch_round_trip);

// Both in one run, interleaved in batches so that both see the same noise;
// the counters give each in ns and pwait's cost as a multiple of the bare
// switch. The bare switch flatters nothing: it saves the same registers
// but keeps no tables and checks no tick.
void BM_pwait_vs_bare_switch(benchmark::State &state) {
    kernel_init();
    Bare &b = bare();
    Yielding = true;
    newproc("yielder", 256, yielder, 0, nullptr, nullptr, 0);
    using clk = std::chrono::steady_clock;
    constexpr int BATCH = 512;
    clk::duration tp{}, tb{};
    long long n = 0;
    for (auto _ : state) {
        auto t0 = clk::now();
        for (int i = 0; i < BATCH; i++)
            pwait(nullptr);
        auto t1 = clk::now();
        for (int i = 0; i < BATCH; i++)
            b.round_trip();
        auto t2 = clk::now();
        tp += t1 - t0;
        tb += t2 - t1;
        n += BATCH;
    }
    Yielding = false;
    for (int i = 0; i < 10 && Rdytab != nullptr; i++)
        pwait(nullptr);
    const double pns = std::chrono::duration<double, std::nano>(tp).count() / static_cast<double>(n);
    const double bns = std::chrono::duration<double, std::nano>(tb).count() / static_cast<double>(n);
    state.counters["pwait_ns"] = pns;
    state.counters["bare_ns"] = bns;
    state.counters["ratio"] = bns > 0 ? pns / bns : 0;
}
BENCHMARK(BM_pwait_vs_bare_switch);
#endif

int Events1000[1000];
int Sleepers; // made so far, each waiting on its own Events1000 entry
void sleeper(int i, void *, void *) {
    for (;;)
        pwait(&Events1000[i]);
}
void ensure_sleepers(int n) {
    kernel_init();
    while (Sleepers < n) {
        newproc("sleeper", 64, sleeper, Sleepers, nullptr, nullptr, 0);
        Sleepers++;
    }
    while (Rdytab != nullptr)
        pwait(nullptr);
}

// Signalling an event nobody waits for, with 10 or 1,000 processes
// waiting: the cost of walking one wait chain. Flat when the chains are
// wide enough.
void BM_psignal_waiters(benchmark::State &state) {
    ensure_sleepers(static_cast<int>(state.range(0)));
    static int nobody;
    for (auto _ : state)
        benchmark::DoNotOptimize(k_psignal(&nobody, 1));
}
BENCHMARK(BM_psignal_waiters)->Arg(10)->Arg(1000);

// Signal one of the sleepers and let it go back to sleep.
void BM_psignal_wake_and_run(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    ensure_sleepers(n);
    int i = 0;
    for (auto _ : state) {
        k_psignal(&Events1000[i], 1);
        pwait(nullptr);
        i = (i + 1) % n;
    }
}
BENCHMARK(BM_psignal_wake_and_run)->Arg(10)->Arg(1000);

// Start 10,000 timers with spread expirations, then stop them all.
void BM_timer_start_stop_10000(benchmark::State &state) {
    kernel_init();
    std::vector<struct timer> timers(10000);
    for (size_t i = 0; i < timers.size(); i++)
        set_timer(&timers[i], static_cast<uint32>((i * 7919) % 100000 + 1));
    for (auto _ : state) {
        for (auto &t : timers)
            start_timer(&t);
        for (auto &t : timers)
            stop_timer(&t);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_timer_start_stop_10000)->Unit(benchmark::kMillisecond);

} // namespace
