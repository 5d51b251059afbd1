// The session-manager layer: screens per session, switching, the screen
// lock, the console calls, the display pump and the `sessmgr` command.
//
// newsession() -> screen_create() -> k_newscreen() -> sm_newscreen() ->
// manager init (once) / create / sessopt; go() and the keyboard ->
// swapscreen() -> swtch; putch()/cputs()/... -> getcursess() -> LOCKSCR ->
// manager op -> UNLOCKSCR; rflush() drains each session's output socket
// into its screen under the lock, then has the terminal owner push it out.
//
// All of it runs in process context. The tick never touches screens, so the
// lock only serialises processes; LOCKSCR and getcursess may wait.
#include "console/sessmgr.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/cmdparse.h"
#include "console/main.h"
#include "console/screen.h"
#include "console/session.h"
#include "console/status.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockio.h"

// Gives each session a screen bound to one manager's table of operations, so the same drawing code
// serves a curses terminal and a plain console. A screen pairs the manager with that manager's
// private data, and every drawing step passes both along. Initialisation and suspension are flags
// on the manager, shared by its screens: the first screen starts the manager and the last one ends
// it. ioinit() has to settle Sm_pipe before screens are made, because name lookup depends on it.
// Drawing goes through the per-screen lock, while suspending and resuming the terminal only touch
// the manager.
struct sessmgr_sw *Sessmgr_sw[] = {&curses_sessmgr, nullptr};
// Starts as 1, so curses resolves to the plain console until ioinit() has tested the terminal.
// sm_newscreen() sets it back to 1 when curses fails to start.
int Sm_pipe = 1;
// Above zero while swapscreen() is half-way through a switch. It is a counter, so nested switches
// keep it raised until the outermost one is done.
int UpdateStatusBusy;

// The manager `sessmgr create` chose for the next new session (heap), or null.
static char *Create_sm;
// A nesting count, not a flag: after two iosuspend() calls the first ioresume() only lowers it to
// 1 and the terminal stays suspended.
static int Io_suspended; // iosuspend() is in force

// "curses" off a terminal is the plain console.
static struct sessmgr_sw *effective(struct sessmgr_sw *sm) {
    // Worked out at each lookup and not stored in Sessmgr_sw, so a later change of Sm_pipe takes
    // effect for the next screen.
    return (sm == &curses_sessmgr && Sm_pipe) ? &Pipe_sessmgr : sm;
}

// Splits a "manager:options" string and finds the manager, ignoring case. A null or empty name
// means the first table entry and an unknown one gives null. *opts points into a static buffer, so
// it holds only until the next call that gets a non-empty name.
struct sessmgr_sw *sm_lookup(const char *name, const char **opts) {
    static char buf[64];
    if (opts != nullptr)
        *opts = nullptr;
    if (name == nullptr || *name == '\0')
        return effective(Sessmgr_sw[0]);
    // Copied because the colon is overwritten below and the caller's string must stay whole.
    // Anything past 63 characters is cut off.
    snprintf(buf, sizeof buf, "%s", name);
    char *colon = strchr(buf, ':');
    if (colon != nullptr) {
        *colon = '\0';
        // With "name:" nothing follows the colon, so *opts stays null, the same as for plain
        // "name".
        if (opts != nullptr && colon[1] != '\0')
            *opts = colon + 1;
    }
    // ":opts" names no manager: it selects the default one but still hands back the options.
    if (buf[0] == '\0')
        return effective(Sessmgr_sw[0]);
    for (int i = 0; Sessmgr_sw[i] != nullptr; i++)
        if (strcasecmp(Sessmgr_sw[i]->name, buf) == 0)
            return effective(Sessmgr_sw[i]);
    return nullptr;
}

// --- screen lock ---

int LOCKSCR(struct screen *sc, int wait) {
    // Returns 1 with the lock held, or 0 without it. The lock does not count its holder's calls: a
    // process that already has it and asks again with wait set would wait for itself for ever.
    if (sc == nullptr)
        return 0;
    sigset_t all, old;
    sigfillset(&all);
    for (;;) {
        // Signals are blocked so that testing the bit and setting it is one step as far as a
        // signal handler is concerned; the flags word also carries the visible and split bits.
        sigprocmask(SIG_BLOCK, &all, &old);
        if (!(sc->flags & SMS_LOCKED)) {
            sc->flags |= SMS_LOCKED;
            sigprocmask(SIG_SETMASK, &old, nullptr);
            return 1;
        }
        // The old mask comes back before waiting, otherwise the process would sleep with every
        // signal blocked.
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (!wait)
            return 0;
        // Waits on the address that UNLOCKSCR() signals. Being woken does not grant the lock, as
        // another process may have taken it first, so the loop tests again.
        pwait(&sc->flags);
        if (sc->sessmgr == nullptr)
            return 0; // destroyed while we waited
    }
}

// Clears the bit without checking who set it, so it may only follow a LOCKSCR() that returned 1.
void UNLOCKSCR(struct screen *sc) {
    if (sc == nullptr)
        return;
    sc->flags &= ~SMS_LOCKED;
    k_psignal(&sc->flags, 0);
}

// --- creating, destroying, switching ---

static void sm_layout(struct session *sp);

// Builds a screen for sp under the named manager, starting that manager if necessary. An unknown
// name falls back to the default manager without its options, so callers that want an error must
// check with sm_lookup() first.
struct screen *sm_newscreen(const char *name, struct session *sp) {
    const char *opts = nullptr;
    struct sessmgr_sw *sm = sm_lookup(name, &opts);
    if (sm == nullptr) {
        sm = effective(Sessmgr_sw[0]);
        opts = nullptr;
    }
    // Only a manager with no live screens gets here. The manager now on display is suspended
    // before the new one starts, so that the two do not drive the terminal together.
    if (!(sm->flags & SM_INIT)) {
        struct session *cur = Current != nullptr ? Current : Command;
        if (cur != nullptr && cur->screen != nullptr && cur->screen->sessmgr != sm &&
            !(cur->screen->sessmgr->flags & SM_SUSPEND) && cur->screen->sessmgr->suspend) {
            cur->screen->sessmgr->suspend(cur->screen->sessmgr);
            cur->screen->sessmgr->flags |= SM_SUSPEND;
        }
        if (sm->init != nullptr && sm->init(sm) != 0 && sm == &curses_sessmgr) {
            // The terminal type does not work after all: plain console.
            Sm_pipe = 1;
            // The lookup above had already resolved to curses, so sm is switched by hand; later
            // lookups reach the plain console through Sm_pipe.
            sm = &Pipe_sessmgr;
            // The plain console may already be running for an earlier screen, so its own flag is
            // tested before it is started.
            if (!(sm->flags & SM_INIT) && sm->init != nullptr)
                sm->init(sm);
        }
        sm->flags |= SM_INIT;
    }
    // Counts the screens using this manager; freescreen() lowers it and ends the manager at zero.
    sm->refcnt++;
    auto *sc = static_cast<struct screen *>(callocw(1, sizeof(struct screen)));
    sc->sessmgr = sm;
    // sp->screen is still null during create, so a manager must work from its own data there and
    // not go through the session's screen.
    sc->sesmdat = sm->create(sm, sp);
    if (opts != nullptr && sm->sessopt != nullptr)
        sm->sessopt(sm, sc->sesmdat, opts);
    // A manager that cannot split turns the request off in the session itself. This has to come
    // before sm_layout(), which would otherwise set aside two rows for input.
    if (sp->split) {
        if (sm->flags & SM_SPLIT)
            sc->flags |= SMS_SPLIT;
        else
            sp->split = 0;
    }
    // Two separate copies, because smdefault() replaces next_sm alone and freescreen() frees both.
    sc->use_sm = k_strdup(sm->name);
    sc->next_sm = k_strdup(sm->name);
    // A manager suspended earlier must be running before it can draw. During iosuspend() it is
    // left alone, since something else then has the terminal.
    if ((sm->flags & SM_SUSPEND) && !Io_suspended && sm->resume != nullptr) {
        sm->resume(sm);
        sm->flags &= ~SM_SUSPEND;
    }
    // Set before sm_layout(), whose window and clear calls find the screen through sp->screen and
    // would do nothing without it.
    sp->screen = sc;
    sp->tsavex = 1;
    sp->tsavey = 1;
    sp->bsavex = 1;
    sp->bsavey = Numrows - 1;
    sm_layout(sp);
    return sc;
}

// Picks the manager for a new session: first the one-time choice of sessmgr create, then the
// next_sm of a command session, and with neither the default.
struct screen *k_newscreen(struct session *sp) {
    const char *name = nullptr;
    if (Create_sm != nullptr) {
        name = Create_sm;
    } else {
        struct session *cs = Curproc != nullptr ? Curproc->session : nullptr;
        // When newsession() gets here, setup() has already pointed the caller's session at the new
        // one, which has no screen yet. The test therefore moves on to Command, whose next_sm
        // decides. While Command itself is being created, name stays null.
        if (cs == nullptr || cs->type != COMMAND || cs->screen == nullptr)
            cs = Command;
        if (cs != nullptr && cs->screen != nullptr)
            name = cs->screen->next_sm;
    }
    struct screen *sc = sm_newscreen(name, sp);
    // Freed only after sm_newscreen(), because name may point at this very string. Clearing it
    // makes the choice good for one session.
    k_free(Create_sm);
    Create_sm = nullptr;
    return sc;
}

void freescreen(struct session *sp) {
    struct screen *sc = sp != nullptr ? sp->screen : nullptr;
    if (sc == nullptr)
        return;
    struct sessmgr_sw *sm = sc->sessmgr;
    // Cleared first, so that anything looking at the session from here on, such as rflush(), skips
    // it instead of using a half-destroyed screen.
    sp->screen = nullptr;
    if (sm->destroy != nullptr)
        sm->destroy(sm, sc->sesmdat);
    k_free(sc->use_sm);
    k_free(sc->next_sm);
    // With two screens the first call leaves the count at 1 and the manager running; the second
    // ends it. Clearing both flags makes the next sm_newscreen() start it afresh. SM_INIT is
    // tested because iostop() may have ended the manager already.
    if (--sm->refcnt <= 0) {
        sm->refcnt = 0;
        if ((sm->flags & SM_INIT) && sm->end != nullptr)
            sm->end(sm);
        sm->flags &= ~(SM_INIT | SM_SUSPEND);
    }
    sc->sessmgr = nullptr;
    k_psignal(&sc->flags, 0); // lock waiters see it gone
    k_psignal(sc, 0);
    k_free(sc);
}

struct screen *screen_create(struct session *sp) {
    return k_newscreen(sp);
}

void screen_destroy(struct session *sp) {
    freescreen(sp);
}

// Moves the display from old to neww, either of which may be null. It does not touch Current,
// which the callers set themselves beforehand. A null old means the caller does not know what was
// shown.
void swapscreen(struct session *old, struct session *neww) {
    if (old == neww && old != nullptr)
        return;
    struct screen *o = old != nullptr ? old->screen : nullptr;
    struct screen *n = neww != nullptr ? neww->screen : nullptr;
    UpdateStatusBusy++;
    if (o == nullptr && Sessions != nullptr) {
        // Callers that do not know what is shown (after a shell, after a
        // freed session): whatever else was visible is not any more.
        for (unsigned i = 0; i < Nsessions; i++) {
            struct screen *s = Sessions[i].screen;
            if (s != nullptr && s != n)
                s->flags &= ~SMS_VISIBLE;
        }
    }
    // Within one manager a single call gets both screens. Between managers the old one is told to
    // leave, the new one is resumed if need be, and then it is told to show its screen.
    if (o != nullptr && n != nullptr && o->sessmgr == n->sessmgr) {
        if (o->sessmgr->swtch != nullptr)
            o->sessmgr->swtch(o->sessmgr, o->sesmdat, n->sesmdat);
    } else {
        if (o != nullptr && o->sessmgr->swtch != nullptr) {
            o->sessmgr->swtch(o->sessmgr, o->sesmdat, nullptr);
            // The old manager is suspended only when both use standard input and output, as only
            // then do they compete for the same terminal.
            if (n != nullptr && (o->sessmgr->flags & SM_STDIO) && (n->sessmgr->flags & SM_STDIO) &&
                o->sessmgr->suspend != nullptr && !(o->sessmgr->flags & SM_SUSPEND)) {
                o->sessmgr->suspend(o->sessmgr);
                o->sessmgr->flags |= SM_SUSPEND;
            }
        }
        if (n != nullptr) {
            struct sessmgr_sw *sm = n->sessmgr;
            // Both bits are required: a manager that was never started has nothing to resume.
            // While iosuspend() is in force, ioresume() does the resuming later.
            if ((sm->flags & (SM_SUSPEND | SM_INIT)) == (SM_SUSPEND | SM_INIT) && !Io_suspended &&
                sm->resume != nullptr) {
                sm->resume(sm);
                sm->flags &= ~SM_SUSPEND;
            }
            if (sm->swtch != nullptr)
                sm->swtch(sm, nullptr, n->sesmdat);
        }
    }
    if (o != nullptr && o != n)
        o->flags &= ~SMS_VISIBLE;
    if (n != nullptr) {
        n->flags |= SMS_VISIBLE;
        // mark_drawn() sets this for output on a hidden screen; showing the screen counts as
        // having seen it.
        n->unseen = 0;
        k_psignal(n, 0);
    }
    UpdateStatusBusy--;
    UpdateStatus(); // a new screen has no status lines yet
}

// True when drawing on sp would not reach the operator now: it has no screen, the screen is
// hidden, or its manager is suspended.
int sm_blocked(struct session *sp) {
    struct screen *sc = sp != nullptr ? sp->screen : nullptr;
    return sc == nullptr || !(sc->flags & SMS_VISIBLE) || (sc->sessmgr->flags & SM_SUSPEND);
}

int sm_usestdio(void) {
    struct session *sp = Current != nullptr ? Current : Command;
    return sp != nullptr && sp->screen != nullptr && (sp->screen->sessmgr->flags & SM_STDIO);
}

// Chooses the session that the plain console calls draw on. The keyboard process follows Current,
// as does a process whose session is missing, freed or without a screen; others normally get their
// own session.
struct session *getcursess(void) {
    if (Curproc != nullptr && Curproc->pc == keyboard)
        return Current;
    struct session *sp = Curproc != nullptr ? Curproc->session : nullptr;
    if (sp == nullptr || sp->type == FREE || sp->screen == nullptr)
        return Current;
    if (!(sp->screen->flags & SMS_VISIBLE) && Current != nullptr && Current->screen != nullptr) {
        pwait(Current->screen);
        // Read again after the wait, because the operator may have switched sessions meanwhile.
        return Current;
    }
    return sp;
}

// --- per-session drawing ---

// Runs op on sp's screen under the lock (waiting for it).
#define WITH_SCREEN(sp, body)                                                                      \
    do {                                                                                           \
        struct screen *sc_ = (sp) != nullptr ? (sp)->screen : nullptr;                             \
        if (sc_ == nullptr || !LOCKSCR(sc_, 1))                                                    \
            break;                                                                                 \
        struct sessmgr_sw *sm_ = sc_->sessmgr;                                                     \
        void *dp_ = sc_->sesmdat;                                                                  \
        (void)dp_;                                                                                 \
        body;                                                                                      \
        UNLOCKSCR(sc_);                                                                            \
    } while (0)

static void mark_drawn(struct screen *sc) {
    if (!(sc->flags & SMS_VISIBLE))
        sc->unseen = 1;
}

// The body runs with the screen locked, so it must use the manager directly; calling another of
// these session functions inside it would wait for its own lock. Without a screen the character is
// dropped.
void sputch(struct session *sp, int c) {
    WITH_SCREEN(sp, { sm_->putch(sm_, dp_, c); mark_drawn(sc_); });
}

// The lock is held for the whole string, so text from another process cannot land in the middle.
// The cast keeps bytes above 127 positive: 0xE9 is passed as 233 and not as a negative number.
void scputs(struct session *sp, const char *s) {
    WITH_SCREEN(sp, {
        while (*s)
            sm_->putch(sm_, dp_, static_cast<unsigned char>(*s++));
        mark_drawn(sc_);
    });
}

// The body is a macro argument: commas inside parentheses are fine, but a bare one, as in a
// declaration of two variables, would split it into two arguments.
void sclreol(struct session *sp) {
    WITH_SCREEN(sp, { if (sm_->clreol) sm_->clreol(sm_, dp_); });
}
void sclrscr(struct session *sp) {
    WITH_SCREEN(sp, { if (sm_->clrscr) sm_->clrscr(sm_, dp_); });
}
// Columns and rows count from 1, so 1 is also the answer when there is no screen or the manager
// cannot tell.
int swherex(struct session *sp) {
    int r = 1;
    WITH_SCREEN(sp, { if (sm_->wherex) r = sm_->wherex(sm_, dp_); });
    return r;
}
int swherey(struct session *sp) {
    int r = 1;
    WITH_SCREEN(sp, { if (sm_->wherey) r = sm_->wherey(sm_, dp_); });
    return r;
}
void swindow(struct session *sp, int x1, int y1, int x2, int y2) {
    WITH_SCREEN(sp, { if (sm_->window) sm_->window(sm_, dp_, x1, y1, x2, y2); });
}
void sgotoxy(struct session *sp, int x, int y) {
    WITH_SCREEN(sp, { if (sm_->gotoxy) sm_->gotoxy(sm_, dp_, x, y); });
}
void shighvideo(struct session *sp) {
    WITH_SCREEN(sp, { if (sm_->high) sm_->high(sm_, dp_); });
}
void snormvideo(struct session *sp) {
    WITH_SCREEN(sp, { if (sm_->norm) sm_->norm(sm_, dp_); });
}
// curses_textattr() takes the curses manager's own screen data, so the manager is compared first;
// under any other manager colours are ignored.
void stextattr(struct session *sp, int attr) {
    WITH_SCREEN(sp, { if (sm_ == &curses_sessmgr) curses_textattr(dp_, attr); });
}

// --- console calls ---

void putch(int c) {
    // The target is looked up for each call, so a run of putch() calls can move to another session
    // half-way, while one cputs() stays on the session it started with.
    sputch(getcursess(), c);
}
void cputs(const char *s) {
    scputs(getcursess(), s);
}
void clreol(void) {
    sclreol(getcursess());
}
void clrscr(void) {
    sclrscr(getcursess());
}
int wherex(void) {
    return swherex(getcursess());
}
int wherey(void) {
    return swherey(getcursess());
}
void window(int x1, int y1, int x2, int y2) {
    swindow(getcursess(), x1, y1, x2, y2);
}
void gotoxy(int x, int y) {
    sgotoxy(getcursess(), x, y);
}
void highvideo(void) {
    shighvideo(getcursess());
}
void normvideo(void) {
    snormvideo(getcursess());
}
void _setcursortype(int mode) {
    struct session *sp = getcursess();
    WITH_SCREEN(sp, { if (sm_->cursor) sm_->cursor(sm_, dp_, mode); });
}
void textattr(int attr) {
    stextattr(getcursess(), attr);
}

// Deliberate: text longer than 255 characters is shown whole. Restarting
// the station over a long message would let any text that reaches a
// console message (a remote host's name, a file name) restart it.
int cprintf(const char *fmt, ...) {
    // The first attempt also measures the text, as vsnprintf() returns the full length even when
    // it cuts. A length of 255 fits with its closing null; 256 goes to the second pass.
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    if (static_cast<size_t>(n) < sizeof small) {
        cputs(small);
        return n;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf() used up the argument list, so it has to be started again. The buffer
    // holds n + 1 bytes, 301 for a text of 300, to leave room for the closing null.
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    cputs(big.c_str());
    return n;
}

// Keys are read through the command session's manager whichever session is shown, and through the
// default manager with null data before any screen exists.
int kbread(void) {
    struct session *sp = Command != nullptr ? Command : Current;
    struct sessmgr_sw *sm = sp != nullptr && sp->screen != nullptr ? sp->screen->sessmgr
                                                                   : effective(Sessmgr_sw[0]);
    // Called without a null test, like create and putch: a manager must supply these three, while
    // most of the other operations are tested before use.
    return sm->kbread(sm, sp != nullptr && sp->screen != nullptr ? sp->screen->sesmdat : nullptr);
}

// Everything drawn goes out to the terminal.
void screen_flush(void) {
    struct sessmgr_sw *sm = effective(Sessmgr_sw[0]);
    if ((sm->flags & SM_INIT) && !(sm->flags & SM_SUSPEND) && sm->rflush != nullptr)
        sm->rflush(sm);
}

// --- split screens ---

// The rows a session's own output uses: below the status lines (except on
// the trace screen, which has none), above the input area when split.
static void sm_layout(struct session *sp) {
    // With 25 rows, 2 status lines and a split, output gets rows 3 to 23 and input rows 24 and 25;
    // without the split, output runs to row 25.
    int top = (StatusLines > 0 && sp->type != TRACESESSION) ? StatusLines + 1 : 1;
    int bot = Numrows - (sp->split ? 2 : 0);
    // On a very small terminal the bottom could end up above the top; the window then shrinks to
    // one row.
    if (bot < top)
        bot = top;
    swindow(sp, 1, top, Numcols, bot);
    if (sp->split) {
        // The window is left on the input area with both saved cursors at its top left corner.
        // sm_split_output() moves to the output area whenever there is text to show.
        sp->tsavex = sp->tsavey = 1;
        swindow(sp, 1, Numrows - 1, Numcols, Numrows);
        stextattr(sp, SplitColors);
        sclrscr(sp);
        sp->bsavex = sp->bsavey = 1;
    }
}

// The caller changes sp->split first; this brings the screen's flag, contents and windows into
// line with it. What was on the screen is cleared.
void sm_splitscreen(struct session *sp) {
    if (sp == nullptr || sp->screen == nullptr)
        return;
    if (sp->split && !(sp->screen->sessmgr->flags & SM_SPLIT))
        sp->split = 0;
    if (sp->split)
        sp->screen->flags |= SMS_SPLIT;
    else
        sp->screen->flags &= ~SMS_SPLIT;
    // The window is widened to the full screen first, so that the clear also reaches the rows
    // outside the old window.
    swindow(sp, 1, 1, Numcols, Numrows);
    sclrscr(sp);
    stextattr(sp, MainColors);
    sm_layout(sp);
}

// Replaces the session's screen by a new one under another manager; the text on the old one is
// lost. It calls sm_newscreen() directly, so a choice waiting in Create_sm is not used up.
void sm_reparent(struct session *sp, const char *name) {
    if (sp == nullptr || sp->screen == nullptr)
        return;
    // Noted now because the flag disappears with the old screen.
    int shown = (sp->screen->flags & SMS_VISIBLE) != 0;
    freescreen(sp);
    sm_newscreen(name, sp);
    // The old screen is gone, so null is passed; passing sp twice would make swapscreen() return
    // at once.
    if (shown)
        swapscreen(nullptr, sp);
}

// --- display pump ---

// Draws the bytes of bp on sp's screen (locked by the caller), copying them
// to the recording file; when the pager stops at "--More--" the rest is
// returned (still the caller's), else null. ascii: the output socket is in
// ASCII mode, whose carriage returns are the sender's line end and stay out
// of the file.
static struct mbuf *pump(struct session *sp, struct sessmgr_sw *sm, void *dp, struct mbuf *bp,
                         bool ascii) {
    auto put = [&](const char *s) {
        while (*s)
            sm->putch(sm, dp, static_cast<unsigned char>(*s++));
    };
    // Text between the bytes that need a decision goes to the screen in
    // runs: a byte at a time through pullchar and putch cost more than the
    // terminal itself.
    auto run = [&](const char *s, size_t n) {
        if (n == 0)
            return;
        if (sp->record != nullptr)
            fwrite(s, 1, n, sp->record);
        if (sm->write != nullptr) {
            sm->write(sm, dp, s, n);
            return;
        }
        for (size_t i = 0; i < n; i++)
            sm->putch(sm, dp, static_cast<unsigned char>(s[i]));
    };
    // Line ends matter only for a split, for paging or for a recording. Otherwise each buffer goes
    // to the screen in one run.
    const bool lines = sp->split || sp->flowmode || sp->record != nullptr;
    while (bp != nullptr) {
        const char *d = bp->data;
        const size_t cnt = bp->cnt;
        size_t i = 0, from = 0;
        while (i < cnt) {
            const char c = d[i];
            if (!lines || (c != '\n' && (c != '\r' || sp->record == nullptr))) {
                i++;
                continue;
            }
            // For "ab\ncd" this sends "ab", the newline is then handled by itself, and "cd" goes
            // out in the run after the loop.
            run(d + from, i - from);
            i++;
            from = i;
            if (sp->record != nullptr) {
                fflush(sp->record);
                // From an ASCII socket "hi\r\n" is recorded as "hi\n"; in other modes the carriage
                // return is data and is kept.
                if (c != '\r' || !ascii)
                    fputc(c, sp->record);
            }
            // In a split screen the newline is replaced by the full line end, and the line the
            // cursor arrives on is cleared of old text.
            if (sp->split && c == '\n') {
                put(Eol);
                if (sm->clreol != nullptr)
                    sm->clreol(sm, dp);
            } else {
                sm->putch(sm, dp, static_cast<unsigned char>(c));
            }
            // The old value is compared and then lowered: starting at 3, the prompt appears after
            // the third newline. Without paging the count is not touched.
            if (sp->flowmode && c == '\n' && sp->row-- <= 1) {
                put("--More--");
                sp->morewait = 1;
                bp->data += i;
                bp->cnt = static_cast<uint16_t>(cnt - i);
                // When the stop falls on the last byte the result may be null although the pager
                // has stopped, so the caller must look at morewait and not at the returned buffer.
                if (bp->cnt == 0)
                    bp = free_mbuf(bp);
                return bp;
            }
        }
        run(d + from, cnt - from);
        bp = free_mbuf(bp);
    }
    return nullptr;
}

void rflush(void) {
    if (Sessions == nullptr)
        return;
    for (unsigned i = 0; i < Nsessions; i++) {
        struct session *sp = &Sessions[i];
        struct screen *sc = sp->screen;
        if (sp->type == FREE || sc == nullptr || sp->output == -1)
            continue;
        // morewait is 0 when output flows, 1 while "--More--" waits for an answer and 2 once it
        // may go on. At 2 the session is handled even with an empty socket, so that the prompt
        // still gets erased.
        if (sp->morewait != 2 && (sp->morewait == 1 || socklen(sp->output, 0) <= 0))
            continue;
        // Does not wait for the lock, because the pump runs in the idle path. The text stays in
        // the socket and is tried again at the next call.
        if (!LOCKSCR(sc, 0)) {
            static const char busy[] = "screen not responding - still trying\r\n";
            ssize_t w = write(2, busy, sizeof busy - 1);
            (void)w;
            continue;
        }
        struct sessmgr_sw *sm = sc->sessmgr;
        void *dp = sc->sesmdat;
        if (sp->split)
            sm_split_output(sp, sm, dp, 1);
        if (sp->morewait == 2) {
            // Blank out "--More--" whatever the terminal can do.
            sp->morewait = 0;
            // Eight blanks cover the eight characters of the prompt, and the second carriage
            // return puts the cursor back at the start of the line.
            for (const char *s = "\r        \r"; *s; s++)
                sm->putch(sm, dp, *s);
            if (sm->clreol != nullptr)
                sm->clreol(sm, dp);
        }
        while (sp->morewait != 1 && socklen(sp->output, 0) > 0) {
            // A busy manager ends the loop before anything is received, so the remaining text
            // stays queued in the socket.
            if (sm->busy != nullptr && sm->busy(sm, dp))
                break;
            struct mbuf *bp = nullptr;
            if (recv_mbuf(sp->output, &bp, 0, nullptr, nullptr) <= 0)
                break;
            struct usock *up = itop(sp->output);
            bp = pump(sp, sm, dp, bp, up != nullptr && up->flag == SOCK_ASCII);
            if (sp->morewait == 1) {
                // What is not shown yet goes back to the socket, where it is
                // counted as waiting and read first when the display goes on.
                if (bp != nullptr && up != nullptr) {
                    // The unshown rest goes in front of what has arrived since: with "c" left over
                    // and "d" queued, the queue becomes "c", "d" and the order is kept.
                    append(&bp, up->ibuf);
                    up->ibuf = bp;
                } else {
                    free_p(bp);
                }
            }
        }
        if (sp->split)
            sm_split_output(sp, sm, dp, 0);
        mark_drawn(sc);
        if (sm->flush != nullptr)
            sm->flush(sm, dp);
        UNLOCKSCR(sc);
    }
    // Done even when no socket had text, so that characters drawn directly with putch() also reach
    // the terminal.
    screen_flush();
}

// A split screen keeps two cursors: the output area's (tsave) and the input
// area's (bsave). enter: switch the window to the output area.
void sm_split_output(struct session *sp, struct sessmgr_sw *sm, void *dp, int enter) {
    // Works on the manager directly because rflush() already holds the lock. Calls must come in
    // pairs, enter 1 and then 0: entering twice would save the output cursor as the input cursor.
    if (sm->window == nullptr || sm->gotoxy == nullptr)
        return;
    int top = (StatusLines > 0 && sp->type != TRACESESSION) ? StatusLines + 1 : 1;
    if (enter) {
        // The position is read before the window changes, since coordinates are relative to the
        // window in force; for the same reason gotoxy() comes after window().
        sp->bsavex = sm->wherex(sm, dp);
        sp->bsavey = sm->wherey(sm, dp);
        sm->window(sm, dp, 1, top, Numcols, Numrows - 2);
        sm->gotoxy(sm, dp, sp->tsavex, sp->tsavey);
    } else {
        sp->tsavex = sm->wherex(sm, dp);
        sp->tsavey = sm->wherey(sm, dp);
        sm->window(sm, dp, 1, Numrows - 1, Numcols, Numrows);
        sm->gotoxy(sm, dp, sp->bsavex, sp->bsavey);
    }
}

// --- status messages ---

void sm_status(int code, const char *text) {
    if (Command == nullptr || Command->screen == nullptr || text == nullptr)
        return;
    struct screen *sc = Command->screen;
    // A manager with a status operation of its own gets the text in any case. Otherwise it is
    // printed on the command screen, and dropped when that screen is hidden or suspended.
    if (sc->sessmgr->status != nullptr) {
        sc->sessmgr->status(sc->sessmgr, sc->sesmdat, code, text);
        return;
    }
    if (!(sc->flags & SMS_VISIBLE) || (sc->sessmgr->flags & SM_SUSPEND))
        return;
    // Session output that is already waiting is shown first, so the message does not overtake
    // earlier text.
    rflush();
    scputs(Command, text);
    WITH_SCREEN(Command, { if (sm_->flush) sm_->flush(sm_, dp_); });
    screen_flush();
}

// --- host set-up and suspension ---

void ioinit(int no_tick) {
    // Input and output must both be terminals: redirecting just one of them, say output to a file,
    // selects the plain console.
    Sm_pipe = !(isatty(0) && isatty(1) && curses_usable());
    if (Sm_pipe)
        pipe_ioinit();
    else
        curses_ioinit();
    init_sys(no_tick);
}

void iostop(void) {
    // Must come before the managers are ended, because screen_flush() does nothing once SM_INIT is
    // cleared.
    screen_flush();
    for (struct sessmgr_sw *sm : {&curses_sessmgr, &Pipe_sessmgr}) {
        if ((sm->flags & SM_INIT) && sm->end != nullptr)
            sm->end(sm);
        // Managers are ended here whatever their screen count. With the flag cleared, a later
        // freescreen() will not end them a second time.
        sm->flags &= ~(SM_INIT | SM_SUSPEND);
    }
    deinit_sys();
    pipe_iostop();
}

void iosuspend(void) {
    // Flushed before suspending, since screen_flush() skips a suspended manager and the last text
    // would be held back.
    screen_flush();
    if (Io_suspended++)
        return;
    struct sessmgr_sw *sm = effective(Sessmgr_sw[0]);
    if ((sm->flags & SM_INIT) && !(sm->flags & SM_SUSPEND) && sm->suspend != nullptr) {
        sm->suspend(sm);
        sm->flags |= SM_SUSPEND;
    }
}

void ioresume(void) {
    // A call without a matching iosuspend() is ignored, so the count cannot drop below zero; only
    // the last matching call resumes the terminal.
    if (Io_suspended == 0 || --Io_suspended > 0)
        return;
    struct sessmgr_sw *sm = effective(Sessmgr_sw[0]);
    if ((sm->flags & SM_SUSPEND) && sm->resume != nullptr) {
        sm->resume(sm);
        sm->flags &= ~SM_SUSPEND;
    }
}

// --- the sessmgr command ---

static int smcreate(int argc, char *argv[], void *p);
static int smdefault(int argc, char *argv[], void *p);
static int smoptions(int argc, char *argv[], void *p);
static int smreparent(int argc, char *argv[], void *p);
static int smstatus(int argc, char *argv[], void *p);
static int smrun(int argc, char *argv[], void *p);

static const struct cmds SMcmds[] = {
    {"create", smcreate, 0, 0, nullptr},     {"default", smdefault, 0, 0, nullptr},
    {"options", smoptions, 0, 0, nullptr},   {"reparent", smreparent, 0, 0, nullptr},
    {"status", smstatus, 0, 0, nullptr},     {nullptr, nullptr, 0, 0, nullptr},
};

// The same handlers as the top-level commands: smrun finds the top-level
// entry by its exact name, so whatever a command does there it does here.
static const struct cmds SMsessions[] = {
    {"bbs", smrun, 1024, 0, nullptr},
    {"connect", smrun, 1024, 3, "connect <interface> <callsign>"},
    {"dir", smrun, 0, 0, nullptr},
    {"finger", smrun, 1024, 2, "finger name[@host]"},
    {"ftp", smrun, 2048, 2, "ftp <address>"},
    {"more", smrun, 0, 2, "more <file> [searchstring]"},
    {"ping", smrun, 512, 4, "ping <hostid> <length> <interval> [incflag]"},
    {"split", smrun, 1024, 3, "split <interface> <callsign>"},
    {"telnet", smrun, 1024, 2, "telnet <address> [port]"},
    {"ttylink", smrun, 1024, 2, "ttylink <address> [port]"},
    {nullptr, nullptr, 0, 0, nullptr},
};

static int smrun(int argc, char *argv[], void *p) {
    for (const struct cmds *cp = Topcmds; cp->name != nullptr; cp++)
        if (strcmp(cp->name, argv[0]) == 0)
            return cp->func(argc, argv, p);
    // Also the result for a command missing from the top-level table; smcreate() takes -1 to mean
    // that no session will use its choice.
    return -1;
}

// The session that new sessions are created from.
static struct session *from_session(void) {
    struct session *sp = Curproc != nullptr ? Curproc->session : nullptr;
    if (sp == nullptr || sp->type == FREE || sp->screen == nullptr)
        sp = Command;
    return sp;
}

// The default belongs to the screen of the caller's session, or of Command, and is not global.
// Without an argument it is only printed.
static int smdefault(int argc, char *argv[], void *) {
    struct session *sp = from_session();
    if (argc > 2) {
        tprintf("usage: sessmgr default [session-manager]\n");
        return 1;
    }
    if (argc < 2) {
        tprintf("Session manager for new sessions is \"%s\".\n",
                sp != nullptr && sp->screen != nullptr && sp->screen->next_sm != nullptr
                    ? sp->screen->next_sm
                    : Sessmgr_sw[0]->name);
        return 0;
    }
    if (sm_lookup(argv[1], nullptr) == nullptr) {
        tprintf("No such session manager: \"%s\"\n", argv[1]);
        return 1;
    }
    if (sp != nullptr && sp->screen != nullptr) {
        k_free(sp->screen->next_sm);
        // Stored as typed, options included: "name:opts" is split again by sm_lookup() for each
        // new screen.
        sp->screen->next_sm = k_strdup(argv[1]);
    }
    return 0;
}

static int smstatus(int, char *[], void *) {
    tprintf("Known session managers are:\n");
    for (int i = 0; Sessmgr_sw[i] != nullptr; i++)
        tprintf("%s\n", Sessmgr_sw[i]->name);
    tprintf("\n");
    // An argument count of 1 makes smdefault() only print the current default; it does not look at
    // the array in that case.
    char *dflt[] = {const_cast<char *>("default"), nullptr};
    smdefault(1, dflt, nullptr);
    tprintf("\n#  Type         Name         Process      Manager  Options\n");
    tprintf("== ============ ============ ============ ======== ==========\n");
    for (unsigned i = 0; Sessions != nullptr && i < Nsessions; i++) {
        struct session *sp = &Sessions[i];
        if (sp->type == FREE)
            continue;
        // The type is used directly as an index, so each session kind needs its entry in Sestypes
        // at the same position.
        tprintf("%-2d %-12s ", sp->num, Sestypes[sp->type]);
        if (sp->name != nullptr)
            tprintf("%-12.12s ", sp->name);
        else
            tprintf("             ");
        if (sp->proc != nullptr && sp->proc->name != nullptr)
            tprintf("%-12.12s", sp->proc->name);
        else
            tprintf("%8.8lx    ", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(sp->proc)));
        struct screen *sc = sp->screen;
        if (sc != nullptr) {
            tprintf(" %-8.8s", sc->sessmgr->name);
            // sessopt with null options changes nothing here and returns the present settings as
            // text.
            const char *o = sc->sessmgr->sessopt != nullptr
                                ? sc->sessmgr->sessopt(sc->sessmgr, sc->sesmdat, nullptr)
                                : nullptr;
            if (o != nullptr && *o != '\0')
                tprintf(" %s", o);
            if (sm_blocked(sp))
                tprintf(" (blocked)");
        }
        tprintf("\n");
    }
    return 0;
}

static int smcreate(int argc, char *argv[], void *p) {
    if (argc < 3) {
        tprintf("usage: sessmgr create session-manager command [args...]\n");
        return 1;
    }
    if (sm_lookup(argv[1], nullptr) == nullptr) {
        tprintf("Unknown session manager \"%s\"\n", argv[1]);
        return 1;
    }
    struct session *cs = Curproc != nullptr ? Curproc->session : nullptr;
    // Only a warning: the command still runs.
    if (cs == nullptr || cs->type != COMMAND)
        fputs("WHOA! I'm not being run from a COMMAND session!\n", stderr);
    k_free(Create_sm);
    Create_sm = k_strdup(argv[1]);
    // Shifted by one so that the manager's name stands where a command's own name would. For
    // "create curses telnet host" the table is searched for telnet.
    int r = subcmd(SMsessions, argc - 1, argv + 1, p);
    // A command that did not run must not leave its choice to the next unrelated session.
    // Otherwise the choice stays set until k_newscreen() uses and frees it.
    if (r == -1) {
        k_free(Create_sm);
        Create_sm = nullptr;
    }
    return r;
}

static int smoptions(int argc, char *argv[], void *) {
    if (argc < 2) {
        tprintf("usage: sessmgr options session [options]\n");
        return 1;
    }
    struct session *sp = sessptr(argv[1]);
    if (sp == nullptr || sp->screen == nullptr) {
        tprintf("Invalid session %s\n", argv[1]);
        return 1;
    }
    struct screen *sc = sp->screen;
    if (argc > 2) {
        // The arguments are joined again with single spaces, because sessopt takes one string: "a"
        // and "b" become "a b".
        std::string opts;
        for (int i = 2; i < argc; i++) {
            if (i > 2)
                opts += ' ';
            opts += argv[i];
        }
        if (sc->sessmgr->sessopt != nullptr) {
            // The manager may print (unknown options) and must not be held
            // off by the lock meanwhile.
            sc->sessmgr->sessopt(sc->sessmgr, sc->sesmdat, opts.c_str());
        }
        return 0;
    }
    const char *o = sc->sessmgr->sessopt != nullptr
                        ? sc->sessmgr->sessopt(sc->sessmgr, sc->sesmdat, nullptr)
                        : nullptr;
    tprintf("Options for session: %s\n", o != nullptr && *o != '\0' ? o : "(none)");
    return 0;
}

static int smreparent(int argc, char *argv[], void *) {
    if (argc != 3) {
        tprintf("usage: sessmgr reparent <session> <session-manager>\n");
        return 1;
    }
    // Checked before anything is moved, because sm_newscreen() would quietly use the default
    // manager after the old screen had already been destroyed.
    if (sm_lookup(argv[2], nullptr) == nullptr) {
        tprintf("Unknown session manager \"%s\"\n", argv[2]);
        return 1;
    }
    const char *id = argv[1];
    // A leading digit means a slot number, so a session whose name starts with a digit has to be
    // given by its number.
    if (*id >= '0' && *id <= '9') {
        int n = atoi(id);
        if (Sessions == nullptr || n < 0 || static_cast<unsigned>(n) >= Nsessions ||
            Sessions[n].type == FREE) {
            tprintf("Invalid session number %d.\n", n);
            return 1;
        }
        sm_reparent(&Sessions[n], argv[2]);
        return 0;
    }
    struct session *found = nullptr;
    int matches = 0;
    for (unsigned i = 0; Sessions != nullptr && i < Nsessions; i++) {
        struct session *sp = &Sessions[i];
        if (sp->type == FREE)
            continue;
        // The three tests are alternatives, so a session matching by name and by type still counts
        // once. Two Telnet sessions make "telnet" ambiguous, and neither is moved.
        if ((sp->name != nullptr && strcasecmp(sp->name, id) == 0) ||
            (sp->proc != nullptr && sp->proc->name != nullptr &&
             strcasecmp(sp->proc->name, id) == 0) ||
            strcasecmp(Sestypes[sp->type], id) == 0) {
            found = sp;
            matches++;
        }
    }
    if (matches > 1) {
        tprintf("Session ID \"%s\" is not unique\n", id);
        return 1;
    }
    if (matches == 1) {
        sm_reparent(found, argv[2]);
        return 0;
    }
    // Last meaning of the argument: the name of a manager, which moves all sessions shown by it.
    // Each slot is visited once, so naming the same manager as source and target still ends.
    int moved = 0;
    for (unsigned i = 0; Sessions != nullptr && i < Nsessions; i++) {
        struct session *sp = &Sessions[i];
        if (sp->type != FREE && sp->screen != nullptr &&
            strcasecmp(sp->screen->sessmgr->name, id) == 0) {
            sm_reparent(sp, argv[2]);
            moved++;
        }
    }
    if (moved == 0) {
        tprintf("Can't decipher session ID \"%s\"\n", id);
        return 1;
    }
    return 0;
}

int dosessmgr(int argc, char *argv[], void *p) {
    if (argc < 2)
        return smstatus(argc, argv, p);
    return subcmd(SMcmds, argc, argv, p);
}
