// Software timers, the per-process alarm, and the clocks.
//
// start_timer() inserts into Timers, sorted by expiration (wrap-safe);
// the "timer" process (timerproc) wakes on &Tick after every tick and runs
// the expiry actions of all timers that are due, unlinking each one first
// so that its action may start it again. Durations and Clock count the same
// 55 ms tick, so a long timer fires within one tick of its due time.
#include <ctime>
#include <cstdio>

#include "kernel/kernel.h"

struct timer *Timers;
int32 Clock;
int Tick;

static struct timespec Start_mono;
static int64_t Clock_skew_ms; // test hook: time moved forward by hand

void init_time(void) {
    clock_gettime(CLOCK_MONOTONIC, &Start_mono);
}

int64_t msclock64(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ms = (static_cast<int64_t>(now.tv_sec) - Start_mono.tv_sec) * 1000 +
                 (now.tv_nsec - Start_mono.tv_nsec) / 1000000;
    return ms + Clock_skew_ms;
}

void kclock_advance(int64_t ms) {
    Clock_skew_ms += ms;
}

int32 msclock(void) {
    return static_cast<int32>(msclock64());
}

int32 secclock(void) {
    return static_cast<int32>(msclock64() / 1000);
}

char *tformat(int32 seconds) {
    static char buf[17];
    int64_t s = seconds;
    const char *sign = "";
    if (s < 0) {
        s = -s;
        sign = "-";
    }
    auto secs = static_cast<unsigned>(s % 60);
    s /= 60;
    auto mins = static_cast<unsigned>(s % 60);
    s /= 60;
    auto hrs = static_cast<unsigned>(s % 24);
    auto days = static_cast<unsigned>(s / 24);
    snprintf(buf, sizeof buf, "%s%u:%02u:%02u:%02u", sign, days, hrs, mins, secs);
    return buf;
}

// a - b for tick counts, modulo 2^32: Clock wraps after about 3.7 years and
// signed subtraction across the wrap would overflow.
static int32 tick_diff(int32 a, int32 b) {
    return static_cast<int32>(static_cast<uint32>(a) - static_cast<uint32>(b));
}

void set_timer(struct timer *t, uint32 ms) {
    if (t == nullptr)
        return;
    // Deliberate: the tick really is 55 ms here (Clock counts ms / 55), so
    // the duration is converted with the same figure; a DOS-style 54.925 ms
    // factor would make a day-long timer fire two minutes early.
    t->duration = (ms == 0) ? 0 : static_cast<int32>(static_cast<uint64_t>(ms) / MSPTICK + 1);
}

void start_timer(struct timer *t) {
    if (t == nullptr)
        return;
    if (t->state == TIMER_RUN)
        stop_timer(t);
    if (t->duration == 0)
        return;
    t->expiration = static_cast<int32>(static_cast<uint32>(Clock) + static_cast<uint32>(t->duration));
    t->state = TIMER_RUN;
    // A new timer goes in front of existing ones with the same expiration.
    struct timer **tp = &Timers;
    while (*tp != nullptr && tick_diff((*tp)->expiration, t->expiration) < 0)
        tp = &(*tp)->next;
    t->next = *tp;
    *tp = t;
}

void stop_timer(struct timer *t) {
    if (t == nullptr || t->state != TIMER_RUN)
        return;
    for (struct timer **tp = &Timers; *tp != nullptr; tp = &(*tp)->next) {
        if (*tp == t) {
            *tp = t->next;
            t->next = nullptr;
            t->state = TIMER_STOP;
            return;
        }
    }
}

int32 read_timer(struct timer *t) {
    if (t == nullptr || t->state != TIMER_RUN)
        return 0;
    int32 left = tick_diff(t->expiration, Clock);
    if (left <= 0)
        return 0;
    return left * MSPTICK;
}

int32 dur_timer(struct timer *t) {
    if (t == nullptr)
        return 0;
    return t->duration * MSPTICK;
}

void t_alarm(void *pp) {
    alert(static_cast<struct proc *>(pp), EALARM);
}

void k_alarm(int32 ms) {
    if (Curproc == nullptr)
        return;
    struct timer *t = &Curproc->k_alarm;
    set_timer(t, static_cast<uint32>(ms));
    t->func = t_alarm;
    t->arg = Curproc;
    start_timer(t);
    if (ms == 0)
        stop_timer(t);
}

int k_pause(int32 ms) {
    if (Curproc == nullptr || ms == 0)
        return 0;
    k_alarm(ms);
    int val;
    // Only the alarm (or a nonzero alert) ends the pause; a signal on our
    // own address or an alert with 0 just makes us wait again.
    while ((val = pwait(Curproc)) == 0)
        ;
    if (val == EALARM)
        return 0;
    k_alarm(0);
    return -1;
}

void timerproc(int, void *, void *) {
    for (;;) {
        int s = dirps();
        while (Tick == 0)
            pwait(&Tick);
        Tick = 0;
        restore(s);
        if (!istate()) {
            restore(1);
            kprintf("timer: ints were off!\n");
        }
        // A busy station never reaches the idle wait, so the screen is also
        // refreshed here: at most once per tick.
        if (Tick_flush_hook != nullptr)
            Tick_flush_hook();
        pwait(nullptr);
        if (Timers == nullptr)
            continue;
        while (Timers != nullptr && tick_diff(Timers->expiration, Clock) <= 0) {
            struct timer *t = Timers;
            Timers = t->next;
            t->next = nullptr;
            t->state = TIMER_EXPIRE;
            if (t->func != nullptr)
                t->func(t->arg);
        }
        pwait(nullptr);
    }
}
