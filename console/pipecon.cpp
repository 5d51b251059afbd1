// The plain console: standard input is the keyboard, standard output the
// screen, no curses. This is how scripts and the system tests drive the
// station. On a terminal the line discipline is switched to single keys
// without echo (the line editor echoes), and restored at the end and from
// the crash handler. At end of input the keyboard descriptor is unregistered so the
// idle wait does not spin on an always-readable descriptor; the station goes
// on running until it is told to exit or gets SIGTERM.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "console/main.h"
#include "console/screen.h"
#include "console/session.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockio.h"

struct screen {
    std::string backlog; // drawn while not shown
};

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

void ioinit(int no_tick) {
    if (Numrows == 0)
        Numrows = 25;
    if (Numcols == 0)
        Numcols = 80;
    if (isatty(0) && tcgetattr(0, &Saved_tty) == 0) {
        struct termios t = Saved_tty;
        t.c_lflag &= ~(ICANON | ECHO | ISIG);
        t.c_iflag &= ~(ICRNL | IXON);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        Tty_saved = 1;
        tcsetattr(0, TCSANOW, &t);
        atexit(tty_restore);
        if (Crash_restore == nullptr)
            Crash_restore = tty_restore;
    }
    init_sys(no_tick);
}

void iostop(void) {
    screen_flush();
    deinit_sys();
    tty_restore();
}

struct screen *screen_create(struct session *) {
    return new screen;
}

void screen_destroy(struct session *sp) {
    delete sp->screen;
    sp->screen = nullptr;
}

void swapscreen(struct session *, struct session *to) {
    if (to == nullptr || to->screen == nullptr)
        return;
    if (!to->screen->backlog.empty()) {
        Outbuf += to->screen->backlog;
        to->screen->backlog.clear();
    }
}

void screen_flush(void) {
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

void sputch(struct session *sp, int c) {
    if (sp == nullptr || sp->screen == nullptr)
        return;
    char ch = static_cast<char>(c);
    if (sp == Current) {
        Outbuf += ch;
        if (Outbuf.size() >= 4096)
            screen_flush();
    } else {
        std::string &b = sp->screen->backlog;
        b += ch;
        if (b.size() > BACKLOG_MAX)
            b.erase(0, b.size() - BACKLOG_MAX / 2);
    }
}

void scputs(struct session *sp, const char *s) {
    while (*s)
        sputch(sp, static_cast<unsigned char>(*s++));
}

void putch(int c) {
    sputch(Current, c);
}

void cputs(const char *s) {
    scputs(Current, s);
}

// Show the bytes of bp on sp's screen, copying them to the recording file;
// when the pager stops at "--More--", the rest is returned (still owned by
// the caller), else null. ascii: the output socket is in ASCII mode, whose
// carriage returns are the sender's end-of-line and stay out of the file.
static struct mbuf *pump(struct session *sp, struct mbuf *bp, bool ascii) {
    int c;
    while ((c = pullchar(&bp)) != -1) {
        if (sp->record != nullptr) {
            if (c == '\r' || c == '\n')
                fflush(sp->record);
            if (c != '\r' || !ascii)
                fputc(c, sp->record);
        }
        if (sp->split && c == '\n')
            scputs(sp, Eol); // a pipe has no rest of line to clear
        else
            sputch(sp, c);
        if (sp->flowmode && c == '\n' && sp->row-- <= 1) {
            scputs(sp, "--More--");
            sp->morewait = 1;
            return bp;
        }
    }
    return nullptr;
}

void rflush(void) {
    if (Sessions == nullptr)
        return;
    for (unsigned i = 0; i < Nsessions; i++) {
        struct session *sp = &Sessions[i];
        if (sp->type == FREE || sp->screen == nullptr || sp->output == -1)
            continue;
        if (sp->morewait == 2) {
            sp->morewait = 0;
            scputs(sp, "\r        \r"); // blank out "--More--"
        }
        if (sp->morewait == 1)
            continue;
        while (socklen(sp->output, 0) > 0) {
            struct mbuf *bp = nullptr;
            if (recv_mbuf(sp->output, &bp, 0, nullptr, nullptr) <= 0)
                break;
            struct usock *up = itop(sp->output);
            bp = pump(sp, bp, up != nullptr && up->flag == SOCK_ASCII);
            if (sp->morewait == 1) {
                // What is not shown yet goes back to the socket, where it is
                // counted as waiting and read first when the display goes on.
                if (bp != nullptr && up != nullptr) {
                    append(&bp, up->ibuf);
                    up->ibuf = bp;
                } else {
                    free_p(bp);
                }
                break;
            }
        }
    }
    screen_flush();
}

int kbread(void) {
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
