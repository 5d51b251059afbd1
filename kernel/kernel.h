// Process kernel and timers: the contract every other module relies on.
//
// One host thread is shared by many internal processes, each on its own
// stack, switched strictly cooperatively: a process runs until it calls
// pwait(), and only k_psignal() or alert() make a waiting process ready
// again. The 55 ms tick is the only "interrupt"; its host signal handler just
// records that a tick is due, and the tick's work (descriptor poll, waking
// descriptor waiters, advancing Clock) runs at the next scheduling point, in
// process context. When nothing is ready the kernel sleeps in the host
// descriptor multiplexer (giveup) until input arrives or the first timer is
// due, so an idle station uses no processor time.
//
// Call order of a switch: pwait() -> [tick work] -> (giveup() while nothing
// is ready) -> ctx switch -> the next ready process resumes in its pwait().
#ifndef KROV_KERNEL_KERNEL_H
#define KROV_KERNEL_KERNEL_H

#include <cstdarg>
#include <cstdint>

#include "kernel/ctx.h"

typedef int32_t int32;
typedef uint32_t uint32;
typedef uint16_t uint16;
typedef int16_t int16;

struct mbuf;
struct session;

// One software timer. Durations and Clock count the same 55 ms tick.
struct timer {
    struct timer *next;   // link in the running-timer list
    int32 duration;       // ticks; 0 means the timer cannot be started
    int32 expiration;     // Clock value at which it expires (while running)
    void (*func)(void *); // expiry action, run in the "timer" process; may be null
    void *arg;
    char state;           // TIMER_STOP, TIMER_RUN, TIMER_EXPIRE
};
#define TIMER_STOP 0
#define TIMER_RUN 1
#define TIMER_EXPIRE 2

#define MSPTICK 55 // milliseconds per tick

// One internal process.
struct proc {
    struct proc *prev, *next; // links in the table that holds it (not when running)
    struct kctx env;          // saved machine context
    char i_state;             // interrupt state saved at switch-out (1 enabled)
    uint16 state;             // PROC_WAITING | PROC_SUSPEND, 0 = ready/running
    void *event;              // event waited for, 0 when not waiting
    uint16 *stack;            // low end of the process's own stack
    unsigned stksize;         // size of stack in 16-bit words
    char *name;               // heap copy of the name
    int retval;               // next pwait() result: set by alert, cleared by k_psignal
    struct timer k_alarm;     // per-process alarm (k_alarm, k_pause)
    int input, output;        // standard input and output sockets, -1 when none
    int iarg;                 // start-up arguments of the process function
    void *parg1;
    void *parg2;
    int freeargs;             // parg1 is a heap array of iarg heap strings
    struct session *session;  // session the process works for
    // Host-side bookkeeping, not part of the classic record.
    void *mapbase;            // whole mapping of the stack, guard page included
    unsigned long maplen;     // bytes
    void (*pc)(int, void *, void *); // the process function
    char dying;               // being destroyed: alerts and resumes are ignored
    char intable;             // on one of the tables (not running, not dying)
};
#define PROC_WAITING 1
#define PROC_SUSPEND 2

// Sentinel in stack/stksize of the main process, which runs on the host stack.
#define MAINPROC_STACK 0xC0000000UL

// Wait chains. Deliberate: 1,024 rather than 16, so that with a thousand
// connections waiting a signal still walks a chain of about one process.
#define NPHASH 1024
extern struct proc *Curproc;        // the running process
extern struct proc *Rdytab;         // ready list, FIFO
extern struct proc *Waittab[NPHASH];// wait chains, FIFO each
extern struct proc *Susptab;        // suspended list, FIFO
extern struct mbuf *Killq;          // processes waiting to be freed by "killer"

extern struct timer *Timers;        // running timers sorted by expiration
extern int32 Clock;                 // ticks since start-up (elapsed ms / 55)
extern int Tick;                    // ticks Clock advanced at the last update

// One registered host descriptor: k_psignal(event, 1) when fd is readable.
struct io {
    struct io *next;
    int fd;
    void *event;
};
extern struct io *Events;

// Event of the console keyboard descriptor.
extern int Keyboard;
// A descriptor the idle wait also watches for room to write, or -1: the
// console sets it while its output waits for the terminal, so the wait ends
// (and the screens are drained again) as soon as the terminal takes more.
extern int Out_wait_fd;

// Error number delivered by an expired alarm (the host's ETIME).
#define EALARM 62

// Each process runs pc(iarg, parg1, parg2).
typedef void (*procfunc)(int, void *, void *);

// --- processes (all run in the caller; none of them waits unless noted) ---

// Make the running host thread the process `name`; called once, by main.
struct proc *mainproc(const char *name);
// Create a process running pc(iarg, parg1, parg2) on a stack of stksize+2048
// 16-bit words (scaled for the host, see proc.cpp). It is appended to the
// ready list and first runs when the creator waits. Returns 0 if the stack
// cannot be allocated. Inherits the creator's input/output (one reference
// each) and session. With freeargs, parg1 is an array of iarg heap strings
// the kernel frees when the process dies.
struct proc *newproc(const char *name, unsigned stksize, procfunc pc, int iarg,
                     void *parg1, void *parg2, int freeargs);
// Destroy pp (the console sessions it runs freed, its sockets aborted and
// closed, waiters on pp woken). Freeing a session yields, so other
// processes may run before it returns. The caller's own process goes
// through killself(). Null is ignored.
void killproc(struct proc *pp);
// Queue the caller for the "killer" process; never returns.
[[noreturn]] void killself(void);
void killer(int, void *, void *);
void suspend(struct proc *pp);
void resume(struct proc *pp);
// Wake pp whatever it waits for; its pending or next pwait returns val.
void alert(struct proc *pp, int val);
// Wait for event (a null event just yields). 0 when woken by k_psignal,
// else the alert value. Every other ready process may run meanwhile.
// Defined inline below.
inline int pwait(void *event);
// pwait's bookkeeping (proc.cpp): the tick's work, the caller onto the
// table its wait selects, the idle wait while nothing is ready. Returns the
// process to run next, taken off its table (the caller itself when its own
// wait ended meanwhile), or null when a yield finds nobody else ready.
struct proc *pwait_next(void *event);
// Wake up to n (0 = all) processes waiting on event; returns the number woken.
int k_psignal(void *event, int n);
void chname(struct proc *pp, const char *newname);
void delproc(struct proc *pp);
void addproc(struct proc *pp);
unsigned stkutil(struct proc *pp);
void kinit(void);
int ps(int argc, char *argv[], void *p);
// The chain a waiter on `event` is kept on.
unsigned phash(const void *event);

// --- timers and clocks ---
void set_timer(struct timer *t, uint32 ms);
void start_timer(struct timer *t);
void stop_timer(struct timer *t);
int32 read_timer(struct timer *t); // ms left
int32 dur_timer(struct timer *t);  // duration in ms
void k_alarm(int32 ms);
void t_alarm(void *pp);
int k_pause(int32 ms);
char *tformat(int32 seconds);
void timerproc(int, void *, void *);
int32 secclock(void);
int32 msclock(void);
int64_t msclock64(void); // ms since start-up without 32-bit wrap
void init_time(void);
// Test hook: move every clock forward by ms, as if that much time had passed.
void kclock_advance(int64_t ms);
// The tick's work; i nonzero polls descriptors, 0 is the idle wait.
void ding(int i);

// --- interrupt masking ---
// The tick handler only sets a flag, so "masking interrupts" is bookkeeping
// kept for the classic critical-section discipline (and the timer process's
// check that nobody left them masked); it costs no system call.
extern int Istate;
inline int istate(void) { return Istate; }
inline int dirps(void) {
    int old = Istate;
    Istate = 0;
    return old;
}
inline void restore(int state) { Istate = state ? 1 : 0; }

// --- host descriptors, tick, idle wait ---
void register_io(int fd, void *event);
void unregister_io(int fd);
void init_tick(void);
void deinit_tick(void);
void giveup(void);
void init_sys(int no_itimer);
void deinit_sys(void);
// Run the tick's deferred work if the tick signal fired (scheduling point).
extern volatile int Tick_due, Term_due; // set by the host signal handlers
void tick_work(void);
inline void tick_service(void) {
    if (Tick_due | Term_due)
        tick_work();
}
// Serial-port restore hook called from the crash handler (async-signal-safe).
extern void (*Crash_restore)(void);


// --- hooks the layers above register (before main(); null: nobody) ---
// The kernel never calls up into sockets or the console directly; each of
// these is set by the layer that owns the work.
//
// Shutdown or restart (the start-up's exit file, final log, exit or re-exec).
// Without a hook the process just exits with retcode.
extern void (*Exit_hook)(int resetme, int retcode);
[[noreturn]] void where_outta_here(int resetme, int retcode);
// Diagnostics and the ps listing print to the calling process's output
// through the stream layer; -1 when nothing prints.
extern int (*Kernel_vprintf)(const char *fmt, va_list args);
int kprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Before the idle wait (ding(0)) and once per tick in the timer process: the
// console flushes the current session, the caller's output and the screen.
extern void (*Idle_flush_hook)(void);
extern void (*Tick_flush_hook)(void);
// Stream references of a process: newproc() shares the parent's input and
// output (Sock_use_hook on each), killproc() lets the console free the
// sessions the process ran (Sess_died_hook) and then the stream layer close
// its sockets (Sock_died_hook, which leaves input and output at -1).
extern void (*Sock_use_hook)(int s);
extern void (*Sess_died_hook)(struct proc *pp);
extern void (*Sock_died_hook)(struct proc *pp);
// Inline so that the switch is made from the caller's own frame: a return
// taken on the far side of a stack switch is mispredicted, and an extra
// frame between the caller and the switch (an out-of-line pwait) cost
// about as much again as the switch itself. The bookkeeping stays out of
// line in pwait_next(), which returns before the switch.
inline int pwait(void *event) {
    struct proc *me = Curproc;
    struct proc *next = pwait_next(event);
    if (next == nullptr)
        return 0; // a yield with nobody else to run
    if (next != me) {
        Curproc = next;
        me->i_state = static_cast<char>(istate());
        restore(next->i_state);
        ctx_switch(&me->env, &next->env);
        // Resumed: whoever switched to us made us Curproc and restored
        // our interrupt state.
    } else {
        restore(me->i_state);
    }
    int rv = me->retval;
    me->retval = 0;
    return rv;
}

#endif
