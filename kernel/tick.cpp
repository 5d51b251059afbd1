// The tick, host descriptors, the idle wait and host signal set-up.
//
// The host interval timer raises SIGALRM every 55 ms while processes are
// busy. Its handler only records that a tick is due; pwait() calls
// tick_service(), which runs ding(1) in process context: poll the registered
// descriptors without waiting, signal their events, signal &Tick for the
// timer process and advance Clock. When nothing is ready, giveup() stops the
// interval timer and runs ding(0), which blocks in poll() until a
// descriptor is readable or the first timer is due.
//
// SIGTERM likewise only sets a flag; the orderly shutdown then runs in a
// process of its own ("shutdown"), never inside the handler.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/settings.h"

struct io *Events;
int Keyboard;
int Out_wait_fd = -1;
void (*Crash_restore)(void);

int Istate = 1;
// sig_atomic_t is int here; the header declares them as volatile int.
static_assert(sizeof(sig_atomic_t) == sizeof(int));
volatile int Tick_due;
volatile int Term_due;
static int Tick_on; // the interval timer is running

void register_io(int fd, void *event) {
    auto *ip = static_cast<struct io *>(callocw(1, sizeof(struct io)));
    ip->fd = fd;
    ip->event = event;
    int s = dirps();
    ip->next = Events;
    Events = ip;
    restore(s);
}

void unregister_io(int fd) {
    int s = dirps();
    for (struct io **ipp = &Events; *ipp != nullptr; ipp = &(*ipp)->next) {
        if ((*ipp)->fd == fd) {
            struct io *ip = *ipp;
            *ipp = ip->next;
            restore(s);
            k_free(ip);
            return;
        }
    }
    restore(s);
    kprintf("unregister_io: unknown fd %d.\n", fd);
}

static void ding_handler(int) {
    Tick_due = 1;
}

static void term_handler(int) {
    Term_due = 1;
}

static void shutdown_proc(int, void *, void *) {
    where_outta_here(0, 255);
}

// A termination request becomes a process running the orderly shutdown.
static void term_service(void) {
    static bool started;
    if (!Term_due || started)
        return;
    started = true;
    newproc("shutdown", 2048, shutdown_proc, 0, nullptr, nullptr, 0);
}

void ding(int i) {
    if (i == 0) {
        if (Idle_flush_hook != nullptr)
            Idle_flush_hook();
    }
    std::vector<struct pollfd> fds;
    std::vector<struct io *> regs;
    for (struct io *ip = Events; ip != nullptr; ip = ip->next) {
        fds.push_back({ip->fd, POLLIN, 0});
        regs.push_back(ip);
    }
    if (i == 0 && Out_wait_fd != -1) { // no registration: it only ends the wait
        fds.push_back({Out_wait_fd, POLLOUT, 0});
        regs.push_back(nullptr);
    }
    int timeout = 0;
    if (i == 0) {
        if (Timers == nullptr) {
            timeout = -1;
        } else {
            // Sleep until the tick on which the first timer falls due.
            int64_t now = msclock64();
            int64_t tick = now / MSPTICK;
            int32 delta = Timers->expiration - static_cast<int32>(tick);
            int64_t ms = (tick + delta) * MSPTICK - now;
            timeout = ms > 0 ? static_cast<int>(ms > 86400000 ? 86400000 : ms) : 0;
        }
    }
    // Draining the screens above wakes writers that were blocked on a full
    // session socket; sleeping now would hold each of them up for a tick.
    if (Term_due || (i == 0 && Rdytab != nullptr))
        timeout = 0;
    // While console output waits, look again now and then even when nothing
    // else is due: the console tells a slow terminal from a stopped one by
    // the time that has passed.
    if (i == 0 && Out_wait_fd != -1 && (timeout < 0 || timeout > 2 * MSPTICK))
        timeout = 2 * MSPTICK;
    int n = poll(fds.data(), fds.size(), timeout);
    if (n > 0) {
        for (size_t k = 0; k < fds.size(); k++) {
            if (fds[k].revents == 0 || regs[k] == nullptr)
                continue;
            // The registration may have gone while we slept; signal only live ones.
            for (struct io *ip = Events; ip != nullptr; ip = ip->next)
                if (ip == regs[k]) {
                    k_psignal(ip->event, 1);
                    break;
                }
        }
    }
    k_psignal(&Tick, 1);
    int32 old = Clock;
    Clock = static_cast<int32>(msclock64() / MSPTICK);
    Tick = static_cast<int32>(static_cast<uint32>(Clock) - static_cast<uint32>(old)); // wraps
    term_service();
}

void tick_work(void) {
    if (Tick_due) {
        Tick_due = 0;
        ding(1);
    } else if (Term_due) {
        term_service();
    }
}

static void set_itimer(long usec) {
    struct itimerval it{};
    it.it_interval.tv_usec = usec;
    it.it_value.tv_usec = usec;
    setitimer(ITIMER_REAL, &it, nullptr);
}

static int Want_tick; // init_tick was called (and not deinit_tick)

void init_tick(void) {
    struct sigaction sa{};
    sa.sa_handler = ding_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: a blocking host call returns to us
    sigaction(SIGALRM, &sa, nullptr);
    set_itimer(55000);
    Tick_on = 1;
    Want_tick = 1;
}

void deinit_tick(void) {
    set_itimer(0);
    Tick_on = 0;
    Want_tick = 0;
}

void giveup(void) {
    if (Tick_on) {
        set_itimer(0);
        Tick_on = 0;
    }
    Tick_due = 0;
    ding(0);
    if (Want_tick) {
        set_itimer(55000);
        Tick_on = 1;
    }
}

static void ouch(int sig) {
    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
    if (Crash_restore != nullptr)
        Crash_restore();
    pid_t pid = fork();
    if (pid == 0) {
        // The child dies of the same signal and leaves the core image.
        signal(sig, SIG_DFL);
        raise(sig);
        _exit(1);
    }
    _exit(1);
}

void init_sys(int no_tick) {
    init_time();
    register_io(0, &Keyboard);
    const char *dirs[] = {LogsDir, Fdir, Spoolqdir, Mailspool, Mailqdir, Routeqdir, Helpdir,
                          Signature};
    for (const char *d : dirs)
        if (d != nullptr)
            mkdir(d, 0755);
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    if (!coredumpok) {
        sa.sa_handler = ouch;
        sigaction(SIGSEGV, &sa, nullptr);
        sigaction(SIGBUS, &sa, nullptr);
    }
    sa.sa_handler = term_handler;
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGWINCH, SIG_IGN);
    // A peer that closed its end must not kill the station.
    signal(SIGPIPE, SIG_IGN);
    if (!no_tick)
        init_tick();
}

void deinit_sys(void) {
    deinit_tick();
    for (struct io *ip = Events; ip != nullptr; ip = ip->next)
        if (ip->fd == 0) {
            unregister_io(0);
            break;
        }
}
