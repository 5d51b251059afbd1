// The session table: creating, freeing and switching console sessions.
//
// newsession() takes a slot (the trace session always the last one), makes
// two single local stream sockets the caller's input and output, and shows
// the session. freesession() undoes it and returns the display to Command.
#include <cstdlib>
#include <cstring>

#include "console/main.h"
#include "console/screen.h"
#include "console/session.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockio.h"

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
    if (Sessions == nullptr)
        return nullptr;
    if (type == TRACESESSION) {
        struct session *sp = &Sessions[Nsessions - 1];
        return sp->type == FREE ? sp : nullptr;
    }
    for (unsigned i = 0; i < Nsessions; i++)
        if (Sessions[i].type == FREE && !(i == Nsessions - 1))
            return &Sessions[i];
    return nullptr;
}

static void make_sockets(struct session *sp) {
    sp->input = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    sp->output = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    seteol(sp->input, Eol);
    seteol(sp->output, Eol);
    sockmode(sp->input, SOCK_BINARY);
    sockmode(sp->output, SOCK_ASCII);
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
    if (type != TRACESESSION && Curproc != nullptr) {
        if (Curproc->input != -1)
            close_s(Curproc->input);
        if (Curproc->output != -1)
            close_s(Curproc->output);
        make_sockets(sp);
        Curproc->input = sp->input;
        Curproc->output = sp->output;
        usesock(sp->input);
        usesock(sp->output);
    }
    show(sp, flags);
    return sp;
}

struct session *sm_newsession(const char *, const char *name, int type, int flags) {
    struct session *sp = setup(name, type, flags);
    if (sp == nullptr)
        return nullptr;
    make_sockets(sp);
    if (type == COMMAND && Curproc != nullptr) {
        Curproc->input = sp->input;
        Curproc->output = sp->output;
        usesock(sp->input);
        usesock(sp->output);
    }
    show(sp, flags);
    return sp;
}

void freesession(struct session *sp) {
    if (sp == nullptr || sp->type == FREE)
        return;
    pwait(nullptr);
    rflush();
    killproc(sp->proc1);
    sp->proc1 = nullptr;
    killproc(sp->proc2);
    sp->proc2 = nullptr;
    free_p(sp->ttystate.line);
    sp->ttystate.line = nullptr;
    if (sp->s != -1)
        close_s(sp->s);
    if (sp->record != nullptr)
        fclose(sp->record);
    k_free(sp->rfile);
    if (sp->upload != nullptr)
        fclose(sp->upload);
    k_free(sp->ufile);
    k_free(sp->name);
    sp->type = FREE;
    struct proc *owner = sp->proc;
    if (sp->input != -1)
        close_s(sp->input);
    if (sp->output != -1)
        close_s(sp->output);
    if (owner != nullptr) {
        // The owner's references to the session sockets die with them.
        if (owner->input == sp->input && owner->input != -1)
            close_s(owner->input);
        if (owner->output == sp->output && owner->output != -1)
            close_s(owner->output);
        owner->input = owner->output = -1;
        owner->session = Command;
    }
    screen_destroy(sp);
    sp->screen = nullptr;
    if (Current == sp) {
        Current = Command;
        swapscreen(nullptr, Command);
    }
    if (Lastcurr == sp)
        Lastcurr = nullptr;
}

struct session *sessptr(const char *cp) {
    if (cp == nullptr)
        return Lastcurr;
    char *end;
    long n = strtol(cp, &end, 10);
    if (Sessions == nullptr || n < 0 || n >= static_cast<long>(Nsessions))
        return nullptr;
    struct session *sp = &Sessions[n];
    return sp->type == FREE ? nullptr : sp;
}

int go(int, char *[], void *p) {
    auto *sp = static_cast<struct session *>(p);
    if (sp == nullptr || sp->type == FREE || sp->type == COMMAND || sp->type == TRACESESSION)
        return 0;
    struct session *old = Current;
    Current = sp;
    swapscreen(old, sp);
    k_psignal(sp, 0);
    return 0;
}
