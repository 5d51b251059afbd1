// Kernel fixture for unit tests: the test thread becomes "cmdintrp".
#include "support/ktest.h"

#include "kernel/kernel.h"

void ktest_init(void) {
    static bool done;
    if (done)
        return;
    done = true;
    init_time();
    mainproc("cmdintrp");
    newproc("killer", 1024, killer, 0, nullptr, nullptr, 0);
    newproc("timer", 2048, timerproc, 0, nullptr, nullptr, 0);
    ktest_settle();
}

void ktest_settle(void) {
    // Bounded: a process that yields forever must not hang the test.
    for (int i = 0; i < 100000 && Rdytab != nullptr; i++)
        pwait(nullptr);
}

void ktest_advance(int ticks) {
    kclock_advance(static_cast<int64_t>(ticks) * MSPTICK);
    ding(1);
    ktest_settle();
}
