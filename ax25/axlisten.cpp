// The AX.25 listener ("start ax25"): incoming AX.25 connections become
// mailbox or ttylink sessions. Neither service exists in this build yet, so
// an accepted caller is told so and disconnected; and while connected-mode
// AX.25 is missing, sockets cannot listen at all, which "start ax25" reports
// instead of leaving a listener that can never accept.
#include <cerrno>
#include <cstring>

#include "ax25/ax25.h"
#include "kernel/kernel.h"
#include "socket/socket.h"
#include "socket/sockio.h"

namespace {

void ax25listener(int s, void *, void *) {
    for (;;) {
        char peer[SOCKSIZE];
        int plen = sizeof peer;
        int ns = k_accept(s, peer, &plen);
        if (ns == -1)
            break;
        usputs(ns, "Mailbox not available\r");
        usflush(ns);
        close_s(ns);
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
    close_s(s);
    return 0;
}
