// Processes: creation, the ready/wait/suspended tables, switching, killing.
//
// newproc() -> ready list -> pwait() picks the oldest ready process ->
// ctx_switch(). A process is in exactly one place: running (no table), the
// ready list, the wait chain of its event, or the suspended list. Every
// table is a FIFO, appended at the tail and run from the head; hidden tail
// pointers keep appends constant-time. All table changes happen in process
// context (the tick handler only sets a flag), so dirps()/restore() here
// keep the classic discipline without blocking host signals.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"

struct proc *Curproc;
struct proc *Rdytab;
struct proc *Waittab[NPHASH];
struct proc *Susptab;
struct mbuf *Killq;

static struct proc *Rdytail;
static struct proc *Waittail[NPHASH];
static struct proc *Susptail;

// Every process record alive, so that killproc() of a stale pointer (a
// process already freed) is refused instead of freeing twice.
static std::unordered_set<struct proc *> &live_procs() {
    static std::unordered_set<struct proc *> s;
    return s;
}

// Host stacks are bigger than the classic 16-bit word counts suggest: 64-bit
// frames and the C library's formatting need several kilobytes each. The
// requested words are scaled so the relative sizes stay meaningful.
#ifdef KROV_SANITIZE
static constexpr unsigned STACK_SCALE = 16;
#else
static constexpr unsigned STACK_SCALE = 8;
#endif
static constexpr unsigned STACK_EXTRA = 2048; // words added to every request
static constexpr uint16 STACK_FILL = 0x55AA;

unsigned phash(const void *event) {
    // Deliberate: events are aligned structure addresses on a 64-bit host, so
    // the bare low bits would put nearly every waiter on a few chains. A
    // multiplicative (Fibonacci) hash spreads neighbouring addresses, such
    // as the records of sockets allocated one after another, over all of
    // them.
    static_assert((NPHASH & (NPHASH - 1)) == 0, "NPHASH is a power of two");
    constexpr int bits = __builtin_ctz(NPHASH);
    auto a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(event));
    return static_cast<unsigned>((a * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

// The head and tail of the table pp->state selects.
static inline void table_of(struct proc *pp, struct proc ***head, struct proc ***tail) {
    if (pp->state & PROC_SUSPEND) {
        *head = &Susptab;
        *tail = &Susptail;
    } else if (pp->state & PROC_WAITING) {
        unsigned h = phash(pp->event);
        *head = &Waittab[h];
        *tail = &Waittail[h];
    } else {
        *head = &Rdytab;
        *tail = &Rdytail;
    }
}

// Table surgery without the public entry checks; callers are the kernel's
// own paths, where pp is known to be valid.
static inline void table_del(struct proc *pp) {
    struct proc **head, **tail;
    table_of(pp, &head, &tail);
    if (pp->prev)
        pp->prev->next = pp->next;
    else
        *head = pp->next;
    if (pp->next)
        pp->next->prev = pp->prev;
    else
        *tail = pp->prev;
    pp->prev = pp->next = nullptr;
    pp->intable = 0;
}

static inline void table_add(struct proc *pp) {
    struct proc **head, **tail;
    table_of(pp, &head, &tail);
    pp->next = nullptr;
    pp->prev = *tail;
    if (*tail)
        (*tail)->next = pp;
    else
        *head = pp;
    *tail = pp;
    pp->intable = 1;
}

void delproc(struct proc *pp) {
    if (pp == nullptr || !pp->intable)
        return;
    int s = dirps();
    table_del(pp);
    restore(s);
}

void addproc(struct proc *pp) {
    if (pp == nullptr || pp->intable)
        return;
    int s = dirps();
    table_add(pp);
    restore(s);
}

static void proc_free(struct proc *pp) {
    live_procs().erase(pp);
    k_free(pp->name);
    if (pp->mapbase) {
#if defined(__SANITIZE_ADDRESS__)
        // ASan's shadow still marks frames of the dead stack; a later stack
        // mapped at the same address must start clean.
        __asan_unpoison_memory_region(pp->mapbase, pp->maplen);
#endif
        munmap(pp->mapbase, pp->maplen);
    }
    k_free(pp);
}

struct proc *mainproc(const char *name) {
    auto *pp = static_cast<struct proc *>(callocw(1, sizeof(struct proc)));
    pp->name = k_strdup(name);
    pp->stack = reinterpret_cast<uint16 *>(MAINPROC_STACK);
    pp->stksize = MAINPROC_STACK;
    pp->i_state = 1;
    pp->input = pp->output = -1;
    ctx_main(&pp->env);
    live_procs().insert(pp);
    Curproc = pp;
    return pp;
}

// First code of every new process: run its function, then end it.
static void proc_entry(void *arg) {
    auto *pp = static_cast<struct proc *>(arg);
    pp->pc(pp->iarg, pp->parg1, pp->parg2);
    killself();
}

struct proc *newproc(const char *name, unsigned stksize, procfunc pc, int iarg, void *parg1,
                     void *parg2, int freeargs) {
    auto *pp = static_cast<struct proc *>(callocw(1, sizeof(struct proc)));
    pp->name = k_strdup(name ? name : "");
    pp->stksize = (stksize + STACK_EXTRA) * STACK_SCALE;

    // Stack below, one inaccessible guard page under it: an overflow faults
    // at once instead of overwriting another process's memory.
    long pg = sysconf(_SC_PAGESIZE);
    size_t bytes = (static_cast<size_t>(pp->stksize) * 2 + pg - 1) / pg * pg;
    size_t maplen = bytes + pg;
    void *base = mmap(nullptr, maplen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        k_free(pp->name);
        k_free(pp);
        return nullptr;
    }
    mprotect(base, pg, PROT_NONE);
    pp->mapbase = base;
    pp->maplen = maplen;
    pp->stksize = static_cast<unsigned>(bytes / 2);
    pp->stack = reinterpret_cast<uint16 *>(static_cast<char *>(base) + pg);
    for (unsigned i = 0; i < pp->stksize; i++)
        pp->stack[i] = STACK_FILL;

    pp->pc = pc;
    pp->i_state = 1;
    ctx_make(&pp->env, pp->stack, bytes, proc_entry, pp);
    pp->iarg = iarg;
    pp->parg1 = parg1;
    pp->parg2 = parg2;
    pp->freeargs = freeargs;
    pp->input = pp->output = -1;
    if (Curproc != nullptr) {
        pp->input = Curproc->input;
        if (pp->input != -1 && Sock_use_hook != nullptr)
            Sock_use_hook(pp->input);
        pp->output = Curproc->output;
        if (pp->output != -1 && Sock_use_hook != nullptr)
            Sock_use_hook(pp->output);
        pp->session = Curproc->session;
    }
    live_procs().insert(pp);
    pp->state = 0;
    addproc(pp);
    return pp;
}

void psetup(struct proc *pp, int iarg, void *parg1, void *parg2, procfunc pc) {
    pp->iarg = iarg;
    pp->parg1 = parg1;
    pp->parg2 = parg2;
    pp->pc = pc;
    pp->i_state = 1;
    ctx_make(&pp->env, pp->stack, static_cast<size_t>(pp->stksize) * 2, proc_entry, pp);
}

unsigned stkutil(struct proc *pp) {
    if (pp == nullptr)
        return 0;
    if (pp->stksize == MAINPROC_STACK)
        return pp->stksize;
    unsigned i = 0;
    while (i < pp->stksize && pp->stack[i] == STACK_FILL)
        i++;
    return pp->stksize - i;
}

void kinit(void) {}

// Switch to the oldest ready process; the caller has already put Curproc
// where it belongs. Returns the caller's pwait() result. (suspend())
static int kswitch(void) {
    struct proc *oldproc = Curproc;
    while (Rdytab == nullptr)
        giveup();
    struct proc *next = Rdytab;
    table_del(next);
    Curproc = next;
    if (oldproc != next) {
        oldproc->i_state = static_cast<char>(istate());
        restore(next->i_state);
        ctx_switch(&oldproc->env, &next->env);
        // Resumed: Curproc is oldproc again.
    }
    struct proc *me = Curproc;
    int rv = me->retval;
    me->retval = 0;
    restore(me->i_state);
    return rv;
}

struct proc *pwait_next(void *event) {
    tick_service();
    struct proc *oldproc = Curproc;
    if (oldproc == nullptr)
        return nullptr;
    if (event == nullptr && oldproc->state == 0) {
        // A yield, the commonest wait: the caller goes to the ready list's
        // tail and its head runs, as table_add() and table_del() would do
        // with the table choice left out.
        struct proc *next = Rdytab;
        if (next == nullptr)
            return nullptr; // nobody else to run
        Rdytab = next->next;
        if (Rdytab != nullptr)
            Rdytab->prev = nullptr;
        else
            Rdytail = nullptr;
        next->next = nullptr;
        next->intable = 0;
        oldproc->prev = Rdytail;
        if (Rdytail != nullptr)
            Rdytail->next = oldproc;
        else
            Rdytab = oldproc;
        Rdytail = oldproc;
        oldproc->intable = 1;
        return next;
    }
    if (event != nullptr) {
        oldproc->event = event;
        oldproc->state |= PROC_WAITING;
        table_add(oldproc);
    } else {
        if (Rdytab == nullptr)
            return nullptr; // nobody else to run
        table_add(oldproc);
    }
    while (Rdytab == nullptr)
        giveup();
    struct proc *next = Rdytab;
    table_del(next);
    return next;
}

int k_psignal(void *event, int n) {
    if (event == nullptr)
        return 0;
    if (n == 0)
        n = 65535;
    int s = dirps();
    int cnt = 0;
    struct proc *pp = Waittab[phash(event)];
    while (pp != nullptr && cnt < n) {
        struct proc *pnext = pp->next;
        if (pp->event == event) {
            delproc(pp);
            pp->state &= ~PROC_WAITING;
            pp->retval = 0;
            pp->event = nullptr;
            addproc(pp);
            cnt++;
        }
        pp = pnext;
    }
    for (pp = Susptab; pp != nullptr && cnt < n; pp = pp->next) {
        if ((pp->state & PROC_WAITING) && pp->event == event) {
            // Stays on the suspended list; resume() makes it ready.
            pp->state &= ~PROC_WAITING;
            pp->retval = 0;
            pp->event = nullptr;
            cnt++;
        }
    }
    restore(s);
    return cnt;
}

void alert(struct proc *pp, int val) {
    if (pp == nullptr || pp->dying)
        return;
    int s = dirps();
    if (pp != Curproc)
        delproc(pp);
    pp->state &= ~PROC_WAITING;
    pp->retval = val;
    pp->event = nullptr;
    if (pp != Curproc)
        addproc(pp);
    restore(s);
}

void suspend(struct proc *pp) {
    if (pp == nullptr || (pp->state & PROC_SUSPEND) || pp->dying)
        return;
    if (pp != Curproc)
        delproc(pp);
    pp->state |= PROC_SUSPEND;
    addproc(pp);
    if (pp == Curproc)
        kswitch(); // give up the processor at once
}

void resume(struct proc *pp) {
    if (pp == nullptr || !(pp->state & PROC_SUSPEND) || pp->dying)
        return;
    delproc(pp);
    pp->state &= ~PROC_SUSPEND;
    addproc(pp);
}

void chname(struct proc *pp, const char *newname) {
    if (pp == nullptr)
        return;
    k_free(pp->name);
    pp->name = k_strdup(newname ? newname : "");
}

void killself(void) {
    struct mbuf *bp = pushdown(nullptr, sizeof(struct proc *));
    struct proc *me = Curproc;
    memcpy(bp->data, &me, sizeof me);
    enqueue(&Killq, bp);
    // The killer frees this stack once we have switched away from it.
    for (;;)
        pwait(nullptr);
}

// Forget a queued self-kill of pp, so the killer never sees a pointer that
// a later process record may reuse.
static void drop_killq(struct proc *pp) {
    int s = dirps();
    struct mbuf *keep = nullptr;
    struct mbuf *bp;
    while ((bp = dequeue(&Killq)) != nullptr) {
        struct proc *qp;
        memcpy(&qp, bp->data, sizeof qp);
        if (qp == pp) {
            free_p(bp);
        } else {
            bp->anext = nullptr;
            struct mbuf **tail = &keep;
            while (*tail)
                tail = &(*tail)->anext;
            *tail = bp;
        }
    }
    Killq = keep;
    restore(s);
}

void killproc(struct proc *pp) {
    if (pp == nullptr || live_procs().count(pp) == 0 || pp->dying)
        return;
    if (pp == Curproc)
        killself();
    // Deliberate: take the process off its table before the socket calls
    // below, which may yield, so it can never be scheduled half destroyed.
    pp->dying = 1;
    delproc(pp);
    // Its sessions first, while its socket numbers are still its own: they
    // close the session's references and pp's, so none is closed twice.
    if (Sess_died_hook != nullptr)
        Sess_died_hook(pp);
    if (Sock_died_hook != nullptr)
        Sock_died_hook(pp);
    pp->input = pp->output = -1;
    stop_timer(&pp->k_alarm);
    k_psignal(pp, 0);
    drop_killq(pp);
    if (pp->freeargs) {
        char **args = static_cast<char **>(pp->parg1);
        for (int i = 0; args != nullptr && i < pp->iarg; i++)
            k_free(args[i]);
        k_free(args);
    }
    proc_free(pp);
}

void killer(int, void *, void *) {
    for (;;) {
        int s = dirps();
        while (Killq == nullptr)
            pwait(&Killq);
        struct mbuf *bp = dequeue(&Killq);
        restore(s);
        struct proc *pp = nullptr;
        pullup(&bp, &pp, sizeof pp);
        free_p(bp);
        if (pp != Curproc)
            killproc(pp);
    }
}

// One ps line; -1 when the listener went away.
static int ps_line(struct proc *pp) {
    return kprintf("%8.8lx %8.8lx %-8x %-8x %8.8lx %c%c%c %3d %3d  %s\n",
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pp)),
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pp->env.sp)),
                   pp->stksize, stkutil(pp),
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pp->event)),
                   pp->i_state ? 'I' : ' ', (pp->state & PROC_WAITING) ? 'W' : ' ',
                   (pp->state & PROC_SUSPEND) ? 'S' : ' ', pp->input, pp->output, pp->name);
}

int ps(int, char *[], void *) {
    kprintf("Uptime %s", tformat(secclock()));
    kprintf("\n");
    kprintf("PID      SP       maxstk   stksize  event    fl  in  out  name\n");
    for (struct proc *pp = Susptab; pp != nullptr; pp = pp->next)
        if (ps_line(pp) == -1)
            return 0;
    for (int i = 0; i < NPHASH; i++)
        for (struct proc *pp = Waittab[i]; pp != nullptr; pp = pp->next)
            if (ps_line(pp) == -1)
                return 0;
    for (struct proc *pp = Rdytab; pp != nullptr; pp = pp->next)
        if (ps_line(pp) == -1)
            return 0;
    if (Curproc != nullptr)
        ps_line(Curproc);
    return 0;
}
