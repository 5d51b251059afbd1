// The kernel's upward hooks (see kernel.h) and the calls that use them.
#include <cstdio>
#include <cstdlib>

#include "kernel/kernel.h"

// Static storage makes these null before any constructor runs, so a hook registered ahead of
// main() is not overwritten by later initialisation.
void (*Exit_hook)(int resetme, int retcode);
int (*Kernel_vprintf)(const char *fmt, va_list args);
void (*Idle_flush_hook)(void);
void (*Tick_flush_hook)(void);
void (*Sock_use_hook)(int s);
void (*Sess_died_hook)(struct proc *pp);
void (*Sock_died_hook)(struct proc *pp);

[[noreturn]] void where_outta_here(int resetme, int retcode) {
    if (Exit_hook != nullptr)
        Exit_hook(resetme, retcode);
    // Also reached when the hook returns, which keeps the noreturn promise.
    std::exit(retcode);
}

int kprintf(const char *fmt, ...) {
    // Tested before va_start, so this return owes no va_end.
    if (Kernel_vprintf == nullptr)
        return -1;
    va_list args;
    va_start(args, fmt);
    int r = Kernel_vprintf(fmt, args);
    va_end(args);
    return r;
}
