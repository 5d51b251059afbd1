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
// Manager ops: putch (and write, its run-at-a-time form) appends to the
// output buffer when the screen is shown, else to the screen's bounded
// backlog, which swtch replays; rflush writes the buffer to standard output.
// Positions, colours and clearing mean nothing on a pipe and are ignored.
//
// Standard output never holds the station up: it is written without
// blocking (through a descriptor of our own when it is a pipe or a
// terminal, so the shell's stays as it was), what the terminal does not
// take waits in the output buffer, and the idle wait watches for room
// (Out_wait_fd) while it does. A terminal that keeps taking text holds the
// writers back at its own pace (busy: rflush leaves the rest in the session
// socket); one that has taken nothing for STALL_MS no longer does. Both the
// output buffer and each hidden screen's backlog are bounded; text beyond
// the bound is dropped and an "output lost" line marks the place, so a
// paused terminal or a pipe nobody drains costs text, never the radio
// ports, TCP or the timers.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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
static constexpr size_t OUTBUF_MAX = 262144; // bytes waiting for standard output
static constexpr size_t WRITE_AT = 16384;    // bytes gathered before a write
static constexpr size_t HOLD_AT = 65536;     // bytes waiting before writers are held
static constexpr int64_t STALL_MS = 500;     // ms without progress: the reader stopped
static const char Lost_mark[] = "\n*** output lost ***\n";
static std::string Outbuf; // pending bytes for standard output
static size_t Outpos;      // bytes of Outbuf already written
static bool Mark_first;    // the text not yet written begins with Lost_mark
static int Outfd = -1;     // non-blocking standard output; -1 until opened
static bool Out_poll;      // Outfd is standard output itself: ask poll first
static int64_t Out_moved;  // msclock64() when the terminal last took text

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

// A descriptor for standard output that never blocks. A pipe or terminal
// is opened again, so O_NONBLOCK lands on a file description of our own and
// not on the one the shell shares; a file never blocks anyway; anything
// else is written only as far as poll says it takes at once.
static void out_open(void) {
    if (Outfd != -1)
        return;
    struct stat st;
    if (fstat(1, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        Outfd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (Outfd != -1)
            return;
    }
    Outfd = 1;
    Out_poll = fstat(1, &st) != 0 || !S_ISREG(st.st_mode);
}

// Write what standard output takes now; wait at most wait_ms for it.
static void pipe_write_for(int wait_ms) {
    out_open();
    while (Outpos < Outbuf.size()) {
        size_t n = Outbuf.size() - Outpos;
        if (Out_poll || wait_ms > 0) {
            struct pollfd pfd = {Outfd, POLLOUT, 0};
            if (poll(&pfd, 1, wait_ms) <= 0 || !(pfd.revents & POLLOUT))
                break;
            if (pfd.revents & (POLLERR | POLLHUP))
                n = 0;
            else if (Out_poll && n > PIPE_BUF)
                n = PIPE_BUF; // what a writable pipe is sure to take whole
        }
        ssize_t w = n == 0 ? -1 : write(Outfd, Outbuf.data() + Outpos, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (w <= 0) { // standard output gone: drop the text, keep running
            Outpos = Outbuf.size();
            break;
        }
        Outpos += static_cast<size_t>(w);
        Out_moved = msclock64();
        Mark_first = false;
    }
    if (Outpos == Outbuf.size()) {
        Outbuf.clear();
        Outpos = 0;
        Out_wait_fd = -1;
        return;
    }
    if (Outpos >= WRITE_AT) { // keep the buffer from creeping forward for ever
        Outbuf.erase(0, Outpos);
        Outpos = 0;
    }
    Out_wait_fd = Outfd;
}

static void pipe_write(void) {
    pipe_write_for(0);
}

// Text for standard output. Over the bound the oldest text not yet written
// goes, so that what the reader finds on coming back is the newest (the
// prompt included); the mark stands where the cut was.
// Deliberate: console text is dropped rather than waited for once the
// terminal has stopped taking it, since every process that prints to the
// console (the timer and network processes among them) would wait too.
static void out_add(const char *s, size_t n) {
    static constexpr size_t MARK_LEN = sizeof Lost_mark - 1;
    if (Outbuf.size() - Outpos + n > OUTBUF_MAX)
        pipe_write();
    if (Outbuf.size() - Outpos + n > OUTBUF_MAX) {
        if (n > OUTBUF_MAX / 2) { // only the end of a huge piece can stay
            s += n - OUTBUF_MAX / 2;
            n = OUTBUF_MAX / 2;
        }
        size_t from = Outpos + (Mark_first ? MARK_LEN : 0);
        size_t cut = std::min(Outbuf.size() - Outpos + n - OUTBUF_MAX / 2, Outbuf.size() - from);
        size_t nl = Outbuf.find('\n', from + cut);
        cut = nl == std::string::npos ? Outbuf.size() - from : nl + 1 - from; // whole lines
        Outbuf.erase(from, cut);
        if (!Mark_first) {
            Outbuf.insert(Outpos, Lost_mark, MARK_LEN);
            Mark_first = true;
        }
    }
    if (Outbuf.size() == Outpos)
        Out_moved = msclock64(); // a stall is counted from when text first waits
    Outbuf.append(s, n);
    if (Outbuf.size() - Outpos >= WRITE_AT)
        pipe_write();
}

// The shown screen's writers wait while the terminal is behind but moving.
static int pipe_busy(struct sessmgr_sw *, void *dp) {
    auto *ps = static_cast<pipe_screen *>(dp);
    if (!ps->shown || Outbuf.size() - Outpos < HOLD_AT)
        return 0;
    pipe_write();
    return Outbuf.size() - Outpos >= HOLD_AT && msclock64() - Out_moved < STALL_MS;
}

static void backlog_add(struct pipe_screen *ps, const char *s, size_t n) {
    std::string &b = ps->backlog;
    b.append(s, n);
    if (b.size() > BACKLOG_MAX) {
        // The oldest half goes; the mark tells the reader where.
        b.erase(0, b.size() - BACKLOG_MAX / 2);
        b.insert(0, Lost_mark + 1);
    }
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
        out_add(ps->backlog.data(), ps->backlog.size());
        ps->backlog.clear();
    }
}

static void pipe_putch(struct sessmgr_sw *, void *dp, int c) {
    auto *ps = static_cast<pipe_screen *>(dp);
    char ch = static_cast<char>(c);
    if (ps->shown)
        out_add(&ch, 1);
    else
        backlog_add(ps, &ch, 1);
}

static void pipe_putblk(struct sessmgr_sw *, void *dp, const char *s, size_t n) {
    auto *ps = static_cast<pipe_screen *>(dp);
    if (ps->shown)
        out_add(s, n);
    else
        backlog_add(ps, s, n);
}

static void pipe_rflush(struct sessmgr_sw *) {
    pipe_write();
}

// A shell escape writes to standard output itself: what we hold goes first,
// waiting a little for a slow terminal but not for one that has stopped.
static void pipe_suspend(struct sessmgr_sw *) {
    pipe_write_for(1000);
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
    pipe_write_for(2000);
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
    pipe_end,     0,            pipe_putblk,  pipe_busy,
};
