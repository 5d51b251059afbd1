// The AX.25 listener ("start ax25"): incoming AX.25 connections become
// ttylink or mailbox sessions.
//
// ax25start() -> process "AX25 listener" (ax25listener): Axi_sock listens in
// server mode, so every caller arrives on a socket of its own (s_arcall ->
// k_accept). Each accepted socket goes to a process of its own: "TTYLINK
// Server" (ttylhandle) for calls to Ttycall, "MBOX Server" (mbx_incom)
// for the rest. stop ax25
// shuts the listening socket down, which ends the listener's k_accept;
// the listener then closes it.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "apps/axlisten.h"
#include "apps/telnet.h"
#include "ax25/ax25.h"
#include "ax25/lapb.h"
#include "console/session.h"
#include "kernel/kernel.h"
#include "mailbox/session.h"
#include "socket/socket.h"
#include "socket/sockio.h"

namespace {

#define AXSERV_STACK 2048
#define AXFIRSTLINE 80        // bytes of the caller's first line that are discarded

// A link that was not started at once begins with a line the caller typed
// to reach us (the connect command of a TNC, say): it is not for the server.
void ax_skipfirst(int s, int jumpstarted) {
    if (jumpstarted & AXCLASS_STARTED)
        return;
    sockmode(s, SOCK_ASCII);
    // A TNC ends its lines with a bare carriage return, which line mode
    // does not turn into a line feed on AX.25: either ends the line.
    for (int n = 0; n < AXFIRSTLINE - 1; n++) {
        int c = recvchar(s);
        if (c == -1 || c == '\n' || c == '\r')
            break;
    }
}

// Process "TTYLINK Server" for AX.25 callers. iarg is the socket, parg1 the
// link's jumpstarted value.
void ax_ttylink(int s, void *jump, void *) {
    ax_skipfirst(s, static_cast<int>(reinterpret_cast<intptr_t>(jump)));
    ttylhandle(s, reinterpret_cast<void *>(static_cast<intptr_t>(AX25TNC)), nullptr);
}

// Process "MBOX Server": a mailbox session for the caller.
void ax_mbox(int s, void *jump, void *) {
    sockowner(s, Curproc);
    ax_skipfirst(s, static_cast<int>(reinterpret_cast<intptr_t>(jump)));
    mbx_incom(s, jump, nullptr);
}

void ax25listener(int s, void *, void *) {
    for (;;) {
        char peer[SOCKSIZE];
        int plen = sizeof peer;
        int ns = k_accept(s, peer, &plen);
        if (ns == -1)
            break;
        struct usock *up = itop(ns);
        struct ax25_cb *cb = up != nullptr ? up->cb.ax25 : nullptr;
        if (cb == nullptr) { // gone before we got to it
            close_s(ns);
            continue;
        }
        const int jump = cb->jumpstarted;
        const bool tty = (jump & ~AXCLASS_STARTED) == AXCLASS_TTYLINK;
        // Deliberate: the caller's first line is skipped by the new server
        // process, not here, so that a caller who never sends one does not
        // hold up every connection after it.
        struct proc *pp =
            newproc(tty ? "TTYLINK Server" : "MBOX Server", AXSERV_STACK, tty ? ax_ttylink : ax_mbox,
                    ns, reinterpret_cast<void *>(static_cast<intptr_t>(jump)), nullptr, 0);
        if (pp == nullptr) {
            close_s(ns);
            continue;
        }
        // Ours until now: a listener that ends would abort it with its own.
        sockowner(ns, pp);
    }
    close_s(s);
    if (Axi_sock == s)
        Axi_sock = -1;
}

} // namespace

int ax25start(int, char *[], void *) {
    if (Axi_sock != -1) {
        tprintf("AX25 listener already running\n");
        return 1;
    }
    int s = k_socket(AF_AX25_K, SOCK_STREAM_K, 0);
    if (s == -1) {
        tprintf("AX25 listener: can't create socket: %s\n", strerror(errno));
        return 1;
    }
    Axi_sock = s;
    if (k_listen(s, 1) == -1) {
        int e = errno;
        close_s(s);
        Axi_sock = -1;
        if (e == EOPNOTSUPP)
            tprintf("AX25 listener: connected-mode AX.25 not available in this build\n");
        else
            tprintf("AX25 listener: can't listen: %s\n", strerror(e));
        return 1;
    }
    struct proc *pp = newproc("AX25 listener", 2048, ax25listener, s, nullptr, nullptr, 0);
    if (pp == nullptr) {
        close_s(s);
        Axi_sock = -1;
        tprintf("AX25 listener: can't start process\n");
        return 1;
    }
    sockowner(s, pp);
    return 0;
}

int ax250(int, char *[], void *) {
    if (Axi_sock == -1) {
        tprintf("AX25 listener not running\n");
        return 1;
    }
    int s = Axi_sock;
    Axi_sock = -1;
    // Stops listening; the listener's k_accept then fails and the listener
    // closes its socket itself (closing it here would free the number under
    // the waiting listener, which could then close a stranger).
    if (k_shutdown(s, 1) == -1)
        close_s(s);
    return 0;
}
