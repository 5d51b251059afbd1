// The plain console: standard input is the keyboard, standard output the
// screen, no curses. This is how scripts and the system tests drive the
// station, and what "curses" means when standard input is not a terminal
// (or the terminal type does not work). On a terminal the line discipline
// is switched to single keys without echo (the line editor echoes), and
// restored at the end and from the crash handler. At end of input the
// keyboard descriptor is unregistered so the idle wait does not spin on an
// always-readable descriptor; the station goes on running until it is told
// to exit or gets SIGTERM.
//
// Manager ops: putch appends to the output buffer when the screen is shown,
// else to the screen's bounded backlog, which swtch replays; rflush writes
// the buffer to standard output. Positions, colours and clearing mean
// nothing on a pipe and are ignored.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "console/main.h"
#include "console/screen.h"
#include "console/session.h"
#include "console/sessmgr.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockio.h"

namespace {
struct pipe_screen {
    std::string backlog; // drawn while not shown
    bool shown = false;
};
} // namespace

int Kbd_eof;
static constexpr size_t BACKLOG_MAX = 65536; // bytes kept per hidden screen
static std::string Outbuf;                   // pending bytes for standard output

static struct termios Saved_tty;
static volatile int Tty_saved;

// Async-signal-safe: also run from the crash handler.
static void tty_restore(void) {
    if (Tty_saved)
        tcsetattr(0, TCSANOW, &Saved_tty);
}

// Standard input's terminal modes are saved (for the crash handler and the
// end) whichever console runs.
static void tty_save(void) {
    if (Tty_saved || !isatty(0) || tcgetattr(0, &Saved_tty) != 0)
        return;
    Tty_saved = 1;
    atexit(tty_restore);
    if (Crash_restore == nullptr)
        Crash_restore = tty_restore;
}

void pipe_ioinit(void) {
    if (Numrows == 0)
        Numrows = 25;
    if (Numcols == 0)
        Numcols = 80;
    tty_save();
    if (Tty_saved) {
        struct termios t = Saved_tty;
        t.c_lflag &= ~(ICANON | ECHO | ISIG);
        t.c_iflag &= ~(ICRNL | IXON);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &t);
    }
}

void curses_ioinit(void) {
    tty_save();
}

void pipe_iostop(void) {
    tty_restore();
}

static void pipe_write(void) {
    size_t off = 0;
    while (off < Outbuf.size()) {
        ssize_t n = write(1, Outbuf.data() + off, Outbuf.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // standard output gone: drop the text, keep running
        off += static_cast<size_t>(n);
    }
    Outbuf.clear();
}

static int pipe_init(struct sessmgr_sw *) {
    return 0;
}

static void *pipe_create(struct sessmgr_sw *, struct session *) {
    return new pipe_screen;
}

static void pipe_destroy(struct sessmgr_sw *, void *dp) {
    delete static_cast<pipe_screen *>(dp);
}

static void pipe_swtch(struct sessmgr_sw *, void *old, void *neww) {
    if (old != nullptr)
        static_cast<pipe_screen *>(old)->shown = false;
    if (neww == nullptr)
        return;
    auto *ps = static_cast<pipe_screen *>(neww);
    ps->shown = true;
    if (!ps->backlog.empty()) {
        Outbuf += ps->backlog;
        ps->backlog.clear();
    }
}

static void pipe_putch(struct sessmgr_sw *, void *dp, int c) {
    auto *ps = static_cast<pipe_screen *>(dp);
    char ch = static_cast<char>(c);
    if (ps->shown) {
        Outbuf += ch;
        if (Outbuf.size() >= 4096)
            pipe_write();
    } else {
        std::string &b = ps->backlog;
        b += ch;
        if (b.size() > BACKLOG_MAX)
            b.erase(0, b.size() - BACKLOG_MAX / 2);
    }
}

static void pipe_rflush(struct sessmgr_sw *) {
    pipe_write();
}

static void pipe_suspend(struct sessmgr_sw *) {
    pipe_write();
    tty_restore();
}

static void pipe_resume(struct sessmgr_sw *) {
    if (!Tty_saved)
        return;
    struct termios t = Saved_tty;
    t.c_lflag &= ~(ICANON | ECHO | ISIG);
    t.c_iflag &= ~(ICRNL | IXON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(0, TCSADRAIN, &t);
}

static void pipe_end(struct sessmgr_sw *) {
    pipe_write();
}

static int pipe_kbread(struct sessmgr_sw *, void *) {
    static unsigned char buf[512];
    static ssize_t have, pos;
    for (;;) {
        if (pos < have)
            return buf[pos++];
        if (Kbd_eof) {
            pwait(&Kbd_eof); // nothing will ever signal it: input has ended
            continue;
        }
        pwait(&Keyboard);
        ssize_t n = read(0, buf, sizeof buf);
        if (n > 0) {
            have = n;
            pos = 0;
        } else if (n == 0) {
            Kbd_eof = 1;
            unregister_io(0);
        } else if (errno != EINTR && errno != EAGAIN) {
            tprintf("LUM PANIC: Lost keyboard (%d/%d)\n", static_cast<int>(n), errno);
            Kbd_eof = 1;
            unregister_io(0);
        }
    }
}

struct sessmgr_sw Pipe_sessmgr = {
    "curses",     SM_SPLIT | SM_STDIO, pipe_init,    nullptr,      pipe_create, nullptr,
    pipe_swtch,   pipe_putch,   nullptr,      nullptr,      nullptr,     nullptr,
    nullptr,      nullptr,      nullptr,      nullptr,      nullptr,     pipe_kbread,
    pipe_destroy, nullptr,      pipe_rflush,  nullptr,      pipe_suspend, pipe_resume,
    pipe_end,     0,
};
