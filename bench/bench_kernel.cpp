// Kernel costs: a context-switch round trip, signalling among many waiters,
// and timer list maintenance.
#include <benchmark/benchmark.h>

#include <vector>

#include "kernel/kernel.h"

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

int Events1000[1000];
void sleeper(int i, void *, void *) {
    for (;;)
        pwait(&Events1000[i]);
}

// Signalling an event nobody waits for, with 1,000 waiters on the chains:
// the cost of walking one chain.
void BM_psignal_1000_waiters(benchmark::State &state) {
    kernel_init();
    static bool made;
    if (!made) {
        made = true;
        for (int i = 0; i < 1000; i++)
            newproc("sleeper", 64, sleeper, i, nullptr, nullptr, 0);
        while (Rdytab != nullptr)
            pwait(nullptr);
    }
    static int nobody;
    for (auto _ : state)
        benchmark::DoNotOptimize(k_psignal(&nobody, 1));
}
BENCHMARK(BM_psignal_1000_waiters);

// Signal one of the 1,000 sleepers and let it go back to sleep.
void BM_psignal_wake_and_run(benchmark::State &state) {
    kernel_init();
    int i = 0;
    for (auto _ : state) {
        k_psignal(&Events1000[i], 1);
        pwait(nullptr);
        i = (i + 1) % 1000;
    }
}
BENCHMARK(BM_psignal_wake_and_run);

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
