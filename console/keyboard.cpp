// The keyboard process: key codes from the screen layer become session
// switches or, through the line editor, lines on the current session's input.
#include "console/main.h"
#include "console/screen.h"
#include "console/session.h"
#include "console/status.h"
#include "console/ttydriv.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"

static void make_current(struct session *sp) {
    if (sp == nullptr || sp == Current)
        return;
    struct session *old = Current;
    Lastcurr = Current;
    Current = sp;
    swapscreen(old, sp);
}

void keyboard(int, void *, void *) {
    for (;;) {
        int c = kbread();
        struct session *before = Current;
        if (Escape != 0 && c == static_cast<unsigned char>(Escape))
            c = KEY_CMDSESS;
        if (Kblocked) {
            // Locked: only the command session, where the password is
            // typed, gets keys; no switching away from it.
            if (Command != nullptr && Current != Command)
                make_current(Command);
            if (c < 0)
                continue;
        }
        if (c == KEY_CMDSESS) {
            if (Current != Command)
                make_current(Command);
        } else if (c == KEY_F9 && Trace != nullptr) {
            if (Current != Trace) {
                make_current(Trace);
            } else if (Lastcurr != nullptr) {
                struct session *back = Lastcurr;
                struct session *old = Current;
                Current = back;
                Lastcurr = Trace;
                swapscreen(old, back);
            }
        } else if (c <= KEY_F1 && c >= KEY_F9) {
            // Function key n picks the n-th slot, not counting the command session's.
            int n = -c - 2, count = 0;
            for (unsigned i = 0; Sessions != nullptr && i < Nsessions; i++) {
                if (&Sessions[i] == Command)
                    continue;
                if (++count == n) {
                    if (Sessions[i].type != FREE)
                        make_current(&Sessions[i]);
                    break;
                }
            }
        }
        if (Current == nullptr)
            continue;
        if (Current != before)
            UpdateStatus();
        Current->row = Numrows - StatusLines - 1 - (Current->split ? 2 : 0);
        k_psignal(&Current->row, 1);
        if (c < 0)
            continue;
        if (Current->morewait) {
            Current->morewait = 2;
            continue;
        }
        struct mbuf *bp = ttydriv(Current, c);
        if (bp != nullptr)
            send_mbuf(Current->input, bp, 0, nullptr, 0);
    }
}
