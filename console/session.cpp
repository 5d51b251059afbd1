// The session table: creating, freeing and switching console sessions.
//
// newsession() / sm_newsession() -> [client runs on the session's sockets]
// -> freesession(), by the client itself or, when the client dies first, by
// killproc() -> sess_procdied(). newsession() takes a slot (the trace session
// always the last one), makes two single local stream sockets the caller's
// input and output, and shows the session; freesession() undoes it and
// returns the display to Command. The reference rule that keeps every close
// matched to a reference is in session.h.
//
// All of it runs in process context; freesession() yields, so the record
// names the process freeing it (`freeing`) while it works: a second free of
// the same session leaves it to the first, and if the freeing process dies
// half-way its death finishes the work.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "console/main.h"
#include "console/screen.h"
#include "console/session.h"
#include "console/sessmgr.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/cmdarg.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "trace/trace.h"

const char *const Sestypes[] = {"Command", "Telnet", "FTP",    "AX25",   "Finger", "Ping",
                                "NET/ROM", "Command", "More",  "Hopcheck", "Tip", "PPP PAP",
                                "Dial",    "Query",  "Cache",  "Rlogin", "Repeat", "Look",
                                "Trace",   "AXUI",   "Edit",   "NNTP"};

unsigned Nsessions = 10;
struct session *Sessions;
struct session *Command, *Current, *Lastcurr, *Trace;

void alloc_sessions(void) {
    if (Sessions == nullptr)
        Sessions = static_cast<struct session *>(callocw(Nsessions, sizeof(struct session)));
}

static int session_rows(const struct session *sp) {
    int rows = Numrows - StatusLines - 1;
    if (sp->split)
        rows -= 2;
    return rows;
}

static struct session *pick_slot(int type) {
    if (Sessions == nullptr || Nsessions == 0)
        return nullptr;
    if (type == TRACESESSION) {
        struct session *sp = &Sessions[Nsessions - 1];
        return sp->type == FREE ? sp : nullptr;
    }
    // The last slot too: it is only the trace session's while one exists.
    for (unsigned i = 0; i < Nsessions; i++)
        if (Sessions[i].type == FREE)
            return &Sessions[i];
    return nullptr;
}

// The session's own two sockets (its references).
// Deliberate: no process owns them, unlike every other new socket. When the
// client owned them, its death aborted them (freesock) and closed its own
// references too, which used up the session's reference; freesession() then
// closed numbers that new sockets might have taken. Now every holder closes
// exactly the one reference it has.
static void make_sockets(struct session *sp) {
    sp->input = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    sp->output = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    const int both[] = {sp->input, sp->output};
    for (int s : both) {
        struct usock *up = itop(s);
        if (up != nullptr)
            up->owner = nullptr;
        seteol(s, Eol);
    }
    sockmode(sp->input, SOCK_BINARY);
    sockmode(sp->output, SOCK_ASCII);
}

// pp's input and output become the session's sockets, with references of
// its own.
static void give_sockets(struct proc *pp, const struct session *sp) {
    pp->input = sp->input;
    pp->output = sp->output;
    if (sp->input != -1)
        usesock(sp->input);
    if (sp->output != -1)
        usesock(sp->output);
}

static struct session *setup(const char *name, int type, int flags) {
    struct session *sp = pick_slot(type);
    if (sp == nullptr)
        return nullptr;
    memset(sp, 0, sizeof *sp);
    sp->curdirs = nullptr;
    sp->num = static_cast<int>(sp - Sessions);
    sp->type = type;
    sp->s = -1;
    sp->name = name ? k_strdup(name) : nullptr;
    sp->proc = Curproc;
    if (Curproc != nullptr)
        Curproc->session = sp;
    sp->input = sp->output = -1;
    sp->ttystate.echo = sp->ttystate.edit = sp->ttystate.crnl = 1;
    sp->flowmode = 0;
    sp->morewait = 0;
    sp->split = (flags & SPLIT) ? 1 : 0;
    sp->row = session_rows(sp);
    return sp;
}

static void show(struct session *sp, int flags) {
    sp->screen = screen_create(sp);
    if (!(flags & SWAP)) {
        struct session *old = Current;
        Current = sp;
        swapscreen(old, sp);
    }
}

struct session *newsession(const char *name, int type, int flags) {
    struct session *sp = setup(name, type, flags);
    if (sp == nullptr)
        return nullptr;
    if (type != TRACESESSION) {
        if (Curproc != nullptr) {
            if (Curproc->input != -1)
                close_s(Curproc->input);
            if (Curproc->output != -1)
                close_s(Curproc->output);
            Curproc->input = Curproc->output = -1;
        }
        make_sockets(sp);
        if (Curproc != nullptr)
            give_sockets(Curproc, sp);
        if (type == COMMAND && Trace != nullptr) {
            log(-1, "session: Program error: replacing trace i/o with %d/%d", sp->input,
                sp->output);
            // The trace session's old references go; it takes its own.
            if (Trace->input != -1)
                close_s(Trace->input);
            if (Trace->output != -1)
                close_s(Trace->output);
            Trace->input = sp->input;
            Trace->output = sp->output;
            usesock(Trace->input);
            usesock(Trace->output);
        }
    }
    show(sp, flags);
    return sp;
}

// Deliberate: the trace session is made before the command session at every
// start-up, so the "replacing trace i/o" step of newsession() is left out
// here; it would report a program error each time and leave the trace
// session without sockets of its own.
struct session *sm_newsession(const char *, const char *name, int type, int flags) {
    struct session *sp = setup(name, type, flags);
    if (sp == nullptr)
        return nullptr;
    make_sockets(sp);
    // The trace session is nobody's input or output; its text arrives
    // through the standard-output socket.
    if (type != TRACESESSION && Curproc != nullptr)
        give_sockets(Curproc, sp);
    show(sp, flags);
    return sp;
}

// Drop pp's own reference to s if its field names it.
static void drop_procsock(int *field, int s) {
    if (s != -1 && *field == s) {
        close_s(s);
        *field = -1;
    }
}

// The command session lives for the whole run: without it there would be
// nowhere to return the display to.
void freesession(struct session *sp) {
    if (sp == nullptr || sp->type == FREE || sp == Command || sp->freeing != nullptr)
        return;
    sp->freeing = Curproc;
    pwait(nullptr);
    rflush();
    // Each kill may wait; the fields are cleared first so that nothing
    // (sess_procdied included) sees a process that is going.
    struct proc *pp = sp->proc1;
    sp->proc1 = nullptr;
    killproc(pp);
    pp = sp->proc2;
    sp->proc2 = nullptr;
    killproc(pp);
    free_p(sp->ttystate.line);
    sp->ttystate.line = nullptr;
    if (sp->s != -1)
        close_s(sp->s);
    sp->s = -1;
    if (sp->record != nullptr)
        fclose(sp->record);
    sp->record = nullptr;
    k_free(sp->rfile);
    sp->rfile = nullptr;
    if (sp->upload != nullptr)
        fclose(sp->upload);
    sp->upload = nullptr;
    k_free(sp->ufile);
    sp->ufile = nullptr;
    k_free(sp->name);
    sp->name = nullptr;
    sp->type = FREE;

    // Deliberate: the owner's fields are set to -1 only where they still name
    // the session's sockets, and each is closed as the owner's own reference;
    // sockets the owner took meanwhile (a redirection) stay its own, and so
    // does its `session` when it has made a newer one.
    struct proc *owner = sp->proc; // sess_procdied() clears it for a dead owner
    if (owner != nullptr) {
        drop_procsock(&owner->input, sp->input);
        drop_procsock(&owner->output, sp->output);
        if (owner->session == sp)
            owner->session = Command;
    }
    if (sp->input != -1)
        close_s(sp->input);
    if (sp->output != -1)
        close_s(sp->output);
    sp->input = sp->output = -1;
    sp->proc = nullptr;
    screen_destroy(sp);
    sp->screen = nullptr;
    if (Current == sp) {
        Current = Command;
        swapscreen(nullptr, Command);
    }
    if (Lastcurr == sp)
        Lastcurr = nullptr;
    if (Trace == sp)
        Trace = nullptr;
    sp->freeing = nullptr;
}

// Deliberate: a client that dies without freeing its session (killed, or
// ended without freesession) has it freed here, rather than leaving a slot
// in use whose process and sockets are gone.
void sess_procdied(struct proc *pp) {
    if (pp == nullptr || Sessions == nullptr)
        return;
    for (unsigned i = 0; i < Nsessions; i++) {
        struct session *sp = &Sessions[i];
        if (sp->type == FREE)
            continue;
        if (sp->proc1 == pp)
            sp->proc1 = nullptr;
        if (sp->proc2 == pp)
            sp->proc2 = nullptr;
        if (sp->freeing == pp) {
            // It died inside freesession(), which will never go on: redo it.
            sp->freeing = nullptr;
            freesession(sp);
        } else if (sp->proc == pp) {
            if (sp->freeing != nullptr)
                sp->proc = nullptr; // the free under way goes on; killproc closes pp's references
            else
                freesession(sp); // may wait; the slots after i are still checked
        }
    }
}

struct session *sessptr(const char *cp) {
    if (cp == nullptr)
        return Lastcurr;
    if (Sessions == nullptr || *cp == '\0')
        return nullptr;
    unsigned long n = 0;
    for (const char *q = cp; *q != '\0'; q++) {
        if (*q < '0' || *q > '9')
            return nullptr;
        n = n * 10 + static_cast<unsigned long>(*q - '0');
        if (n >= Nsessions)
            return nullptr;
    }
    struct session *sp = &Sessions[n];
    return sp->type == FREE ? nullptr : sp;
}

struct session *sess_check(void *p) {
    if (p == nullptr || Sessions == nullptr)
        return nullptr;
    // As integers: p need not point into the table at all.
    auto a = reinterpret_cast<uintptr_t>(p);
    auto base = reinterpret_cast<uintptr_t>(Sessions);
    if (a < base || a >= base + Nsessions * sizeof(struct session) ||
        (a - base) % sizeof(struct session) != 0)
        return nullptr;
    auto *sp = static_cast<struct session *>(p);
    return sp->type == FREE ? nullptr : sp;
}

int go(int, char *[], void *p) {
    struct session *sp = sess_check(p);
    if (sp == nullptr || sp->type == COMMAND || sp->type == TRACESESSION)
        return 0;
    struct session *old = Current;
    Current = sp;
    swapscreen(old, sp);
    k_psignal(sp, 0);
    return 0;
}

// ---- the kernel's console hooks ----

// Before the idle wait: what the current session, the caller and the screen
// have pending goes out, so nothing sits in a buffer while the station sleeps.
static void idle_flush(void) {
    if (Current != nullptr && Current->output != -1)
        usflush(Current->output);
    if (Curproc != nullptr && Curproc->output != -1)
        tflush();
    rflush();
}

static void tick_flush(void) {
    if (Current != nullptr && Current->output != -1)
        usflush(Current->output);
    rflush();
}

static bool console_sock(int s) {
    return (Command != nullptr && s == Command->output) || (Trace != nullptr && s == Trace->output);
}

static int console_reads(void) {
    if (Curproc == nullptr || Command == nullptr)
        return 0;
    // A process with no input at all is not the console, even while the
    // command session has no input socket yet.
    if (Curproc->input == -1 || Curproc->input != Command->input)
        return 0;
    // Deliberate: lines the main process reads from a command file (start-up,
    // exit, source) were not typed, so they get no redirection, no lock check
    // and no confirmation prompts, although that process reads the console.
    return !(Curproc == Cmdpp && Cmdfile_depth > 0);
}

static int console_input(void) {
    return Command != nullptr ? Command->input : -1;
}

static int command_output(void) {
    return Command != nullptr ? Command->output : -2;
}

// Text for the standard-output socket is shown in the trace session, or in
// the command session when there is no trace session.
static int stdout_shown(void) {
    if (Trace != nullptr && Trace->output != -1)
        return Trace->output;
    if (Command != nullptr && Command->output != -1)
        return Command->output;
    return -1;
}

static int trace_session_output(void) {
    return Trace != nullptr ? Trace->output : -2;
}

// Whether the session traces show in is waiting for the operator to read
// a page (the frame is then not shown).
static int trace_paused(void) {
    struct session *sp = (Tracesession && Trace != nullptr) ? Trace : Command;
    return sp != nullptr && sp->morewait != 0;
}

// Paging of the current session, for listings below the console that force it.
static int current_paging(int on) {
    if (Current == nullptr)
        return 0;
    int old = Current->flowmode;
    Current->flowmode = on;
    return old;
}

// Lower layers ask through the hooks in socket/cmdarg.h whether the caller
// reads the console; they are set before main() so every caller sees them.
static const bool Hooks_set = [] {
    From_console_hook = console_reads;
    Console_input_hook = console_input;
    return true;
}();

// The layers below reach the console only through these hooks, set before
// main(): any program in which a session can exist links this file.
static const bool Kernel_hooks_set = [] {
    From_console_hook = console_reads;
    Console_input_hook = console_input;
    Console_output_hook = command_output;
    Paging_hook = current_paging;
    Trace_session_hook = trace_session_output;
    Trace_paused_hook = trace_paused;
    Stdout_hook = stdout_shown;
    Status_text_hook = [](const char *text) { sm_status(0, text); };
    Console_sock_hook = console_sock;
    Idle_flush_hook = idle_flush;
    Tick_flush_hook = tick_flush;
    Sess_died_hook = sess_procdied;
    return true;
}();
