// Kernel rules: scheduling order, lost signals, suspension, alerts, pauses,
// timers and process destruction.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "support/ktest.h"

namespace {

// The processes append here as they run and the tests compare the whole vector, so an entry that
// is missing, extra or out of order fails. All tests share it, which is why SetUp clears it.
std::vector<std::string> Trail; // what the test processes did, in order
// Only the addresses of these matter, as keys to wait on and to signal; their values are never
// read or set.
int Ev1, Ev2;                    // events

// The entry is written only after pwait returns, so an empty Trail proves the process is still
// blocked. The number after "=" tells the wakeups apart: "w1=0" is a signal, "w1=5" an alert with
// value 5.
void waiter(int id, void *event, void *) {
    int r = pwait(event);
    Trail.push_back("w" + std::to_string(id) + "=" + std::to_string(r));
}

void returner(int id, void *, void *) {
    Trail.push_back("r" + std::to_string(id));
}

// The process's int argument serves as the length of the pause. The result is 0 when the alarm
// ended it and -1 when an alert cut it short.
void pauser(int ms, void *, void *) {
    int r = k_pause(ms);
    Trail.push_back("pause=" + std::to_string(r));
}

class Kernel : public ::testing::Test {
protected:
    void SetUp() override {
        ktest_init();
        Trail.clear();
    }
    // Settling first lets every ready process run until it ends or blocks, so the counts below see
    // a quiet kernel. A test must therefore wake or kill each process it leaves waiting, or it
    // fails here.
    void TearDown() override {
        ktest_settle();
        // Only the fixture's own "killer" and "timer" may still be waiting.
        int waiting = 0;
        // Waiting processes are spread over NPHASH hash chains, so all of them have to be walked
        // to get the total.
        for (int i = 0; i < NPHASH; i++)
            for (struct proc *pp = Waittab[i]; pp != nullptr; pp = pp->next)
                waiting++;
        EXPECT_EQ(waiting, 2);
        EXPECT_EQ(Susptab, nullptr);
    }
};

TEST_F(Kernel, YieldWithNothingReadyReturnsAtOnce) {
    EXPECT_EQ(Rdytab, nullptr);
    EXPECT_EQ(pwait(nullptr), 0);
}

TEST_F(Kernel, SignalWakesOldestWaiterFirstAndCountsWoken) {
    newproc("a", 256, waiter, 1, &Ev1, nullptr, 0);
    newproc("b", 256, waiter, 2, &Ev1, nullptr, 0);
    ktest_settle();
    // The second argument limits how many are woken. Both "a" and "b" wait on Ev1, and with a
    // limit of 1 only "a", which came first, is released.
    EXPECT_EQ(k_psignal(&Ev1, 1), 1);
    ktest_settle();
    EXPECT_EQ(Trail, (std::vector<std::string>{"w1=0"}));
    newproc("c", 256, waiter, 3, &Ev1, nullptr, 0);
    ktest_settle();
    // A limit of 0 means no limit: "b" and the later "c" both wake, in the order they began to
    // wait, and the result is 2.
    EXPECT_EQ(k_psignal(&Ev1, 0), 2);
    ktest_settle();
    EXPECT_EQ(Trail, (std::vector<std::string>{"w1=0", "w2=0", "w3=0"}));
    EXPECT_EQ(k_psignal(nullptr, 0), 0);
}

TEST_F(Kernel, SignalForNobodyIsLost) {
    EXPECT_EQ(k_psignal(&Ev2, 0), 0);
    struct proc *pp = newproc("late", 256, waiter, 1, &Ev2, nullptr, 0);
    ktest_settle();
    EXPECT_TRUE(Trail.empty());
    EXPECT_EQ(pp->state, PROC_WAITING);
    k_psignal(&Ev2, 0);
    ktest_settle();
    EXPECT_EQ(Trail, (std::vector<std::string>{"w1=0"}));
}

TEST_F(Kernel, SuspendedProcessRunsOnlyAfterResume) {
    struct proc *pp = newproc("s", 256, waiter, 1, &Ev1, nullptr, 0);
    ktest_settle();
    suspend(pp);
    EXPECT_EQ(pp->state, PROC_WAITING | PROC_SUSPEND);
    // The signal still counts the suspended process as woken, but clears only the waiting flag.
    // The suspend flag stays and keeps it from running until resume.
    EXPECT_EQ(k_psignal(&Ev1, 0), 1);
    ktest_settle();
    EXPECT_TRUE(Trail.empty());
    EXPECT_EQ(pp->state, PROC_SUSPEND); // the signal is remembered
    resume(pp);
    ktest_settle();
    EXPECT_EQ(Trail, (std::vector<std::string>{"w1=0"}));
}

TEST_F(Kernel, AlertDeliversItsValueToAnyWait) {
    struct proc *pp = newproc("al", 256, waiter, 1, &Ev1, nullptr, 0);
    ktest_settle();
    alert(pp, 5);
    ktest_settle();
    EXPECT_EQ(Trail, (std::vector<std::string>{"w1=5"}));
    alert(nullptr, 1); // ignored
}

TEST_F(Kernel, AlertOfRunningProcessIsSeenByNextYield) {
    newproc("other", 256, returner, 1, nullptr, nullptr, 0);
    // The test itself is the current process and is not blocked, so the alert is held for its next
    // pwait. That call still yields, as "r1" in the Trail shows, and then returns 9.
    alert(Curproc, 9);
    EXPECT_EQ(pwait(nullptr), 9);
    EXPECT_EQ(Trail, (std::vector<std::string>{"r1"}));
}

TEST_F(Kernel, PauseEndsOnlyByAlarmOrNonzeroAlert) {
    struct proc *pp = newproc("p", 256, pauser, 1000, nullptr, nullptr, 0);
    ktest_settle();
    alert(pp, 0);     // does not end the pause
    k_psignal(pp, 0); // nor does a signal on the sleeper's address
    ktest_settle();
    EXPECT_TRUE(Trail.empty());
    // With 55 ms ticks this is 18 + 2 = 20 ticks, one more than the 19 that a 1000 ms timer lasts.
    ktest_advance(1000 / MSPTICK + 2);
    EXPECT_EQ(Trail, (std::vector<std::string>{"pause=0"}));

    pp = newproc("p2", 256, pauser, 1000, nullptr, nullptr, 0);
    ktest_settle();
    alert(pp, 7);
    ktest_settle();
    EXPECT_EQ(Trail.back(), "pause=-1");
    EXPECT_EQ(Timers, nullptr); // its alarm was cancelled
}

TEST_F(Kernel, ReturningProcessIsFreedByKiller) {
    struct proc *pp = newproc("ret", 256, returner, 1, nullptr, nullptr, 0);
    // Someone waiting on the process's address is woken when it dies.
    newproc("watch", 256, waiter, 2, pp, nullptr, 0);
    ktest_settle();
    EXPECT_EQ(Trail, (std::vector<std::string>{"r1", "w2=0"}));
    EXPECT_EQ(Killq, nullptr);
    // Here pp is compared only as an address and not followed, because the process it named has
    // ended.
    for (struct proc *p = Rdytab; p != nullptr; p = p->next)
        EXPECT_NE(p, pp);
}

// The Trail entry would show that the process ran on after its wait.
// KillprocWakesWaitersAndFreesArgs expects no such entry, since a killed process must not return
// from pwait.
void sleeper(int, void *, void *) {
    pwait(&Ev2);
    Trail.push_back("sleeper woke");
}

TEST_F(Kernel, KillprocWakesWaitersAndFreesArgs) {
    // The test never frees this array or its strings. They go to the process, with their count 2
    // as its int argument and the final 1 in newproc, so they have to come from the heap.
    char **args = static_cast<char **>(malloc(2 * sizeof(char *)));
    args[0] = strdup("x");
    args[1] = strdup("y");
    struct proc *victim = newproc("victim", 256, sleeper, 2, args, nullptr, 1);
    newproc("watch", 256, waiter, 7, victim, nullptr, 0);
    ktest_settle();
    killproc(victim);
    killproc(victim); // a stale pointer is refused, not freed twice
    ktest_settle();
    EXPECT_EQ(Trail, (std::vector<std::string>{"w7=0"}));
}

void deep(int depth, void *, void *) {
    // Being volatile, the buffer makes every level take at least 512 bytes of stack. Reading it
    // again after the recursive call keeps the frame in use, so the recursion cannot be turned
    // into a loop.
    volatile char buf[512];
    buf[0] = static_cast<char>(depth);
    Trail.push_back("deep");
    if (depth > 0)
        deep(depth - 1, nullptr, nullptr);
    (void)buf[0];
}

TEST_F(Kernel, StkutilMeasuresHighWater) {
    struct proc *pp = newproc("deep", 256, waiter, 1, &Ev1, nullptr, 0);
    ktest_settle();
    unsigned before = stkutil(pp);
    EXPECT_GT(before, 0u);
    EXPECT_LT(before, pp->stksize);
    k_psignal(&Ev1, 0);
    ktest_settle();
    EXPECT_EQ(stkutil(Curproc), Curproc->stksize); // the host stack is not measured
}

void runaway(int, void *, void *) {
    // About a million levels of at least 512 bytes come to 512 MiB or more, so the stack is meant
    // to run out long before the recursion ends.
    deep(1 << 20, nullptr, nullptr);
}

TEST(KernelDeathTest, StackOverflowFaultsOnGuardPage) {
    // In this style the child runs the test program afresh instead of continuing from a bare fork.
    // The test does without the fixture, so the kernel is set up only inside the death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ktest_init();
            newproc("runaway", 256, runaway, 0, nullptr, nullptr, 0);
            ktest_settle();
        },
        "");
}

// --- timers ---

std::vector<int> Fired;
// The pointer carries a small number rather than an address; going through intptr_t keeps the
// conversion at pointer width.
void on_expiry(void *arg) {
    Fired.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
}

TEST_F(Kernel, SetTimerConvertsWithTheTick) {
    struct {
        uint32 ms;
        int32 ticks;
    } const cases[] = {{0, 0}, {1, 1}, {54, 1}, {55, 2}, {110, 3}, {86400000, 1570910}};
    // A nonzero time becomes ms / 55 + 1 ticks, so it never rounds down to nothing: 54 gives 0 + 1
    // = 1, 55 gives 1 + 1 = 2 and 110 gives 2 + 1 = 3. Zero stays zero, and start_timer then
    // leaves the timer stopped.
    for (auto &c : cases) {
        struct timer t{};
        set_timer(&t, c.ms);
        EXPECT_EQ(t.duration, c.ticks) << c.ms << " ms";
    }
    struct timer t{};
    set_timer(&t, 0);
    start_timer(&t);
    EXPECT_EQ(t.state, TIMER_STOP);
    EXPECT_EQ(Timers, nullptr);
}

TEST_F(Kernel, EqualExpiryTimersFireInReverseStartOrder) {
    Fired.clear();
    struct timer a{}, b{}, c{};
    // Timers 1 and 2 last 200 / 55 + 1 = 4 ticks and timer 3 lasts 500 / 55 + 1 = 10. After 5
    // ticks the first two have fired, the later started one first, and timer 3 is still running.
    for (auto [t, id] : {std::pair{&a, 1}, std::pair{&b, 2}, std::pair{&c, 3}}) {
        set_timer(t, id == 3 ? 500 : 200);
        t->func = on_expiry;
        t->arg = reinterpret_cast<void *>(static_cast<intptr_t>(id));
        start_timer(t);
    }
    EXPECT_GT(read_timer(&a), 0);
    EXPECT_EQ(dur_timer(&a), 4 * MSPTICK);
    ktest_advance(5);
    EXPECT_EQ(Fired, (std::vector<int>{2, 1}));
    EXPECT_EQ(a.state, TIMER_EXPIRE);
    EXPECT_EQ(read_timer(&a), 0);
    // Stopped halfway, timer 3 must stay silent through 20 more ticks. It also has to leave the
    // list before this function returns, because the timers live on its stack.
    stop_timer(&c);
    ktest_advance(20);
    EXPECT_EQ(Fired, (std::vector<int>{2, 1}));
    EXPECT_EQ(Timers, nullptr);
}

TEST(Tformat, Texts) {
    // INT32_MIN has no positive counterpart in 32 bits, so it tests the sign handling: 2147483648
    // seconds are 24855 days and 11648 seconds, which is 3:14:08.
    struct {
        int32 secs;
        const char *text;
    } const cases[] = {{0, "0:00:00:00"}, {86400 + 3600 + 60 + 1, "1:01:01:01"},
                       {-61, "-0:00:01:01"}, {INT32_MIN, "-24855:03:14:08"}};
    for (auto &c : cases)
        EXPECT_STREQ(tformat(c.secs), c.text);
}

} // namespace
