// The station with two extra TCP services for tests and benchmarks: echo
// (port 7) and discard (port 9), served on the station's own stack and
// socket layer. The shipped program carries neither.
#include "console/main.h"
#include "inet/tcp.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"

static void echo_server(int s, void *, void *) {
    sockowner(s, Curproc);
    struct mbuf *bp;
    while (recv_mbuf(s, &bp, 0, nullptr, nullptr) > 0)
        if (send_mbuf(s, bp, 0, nullptr, 0) == -1)
            break;
    close_s(s);
}

static void discard_server(int s, void *, void *) {
    sockowner(s, Curproc);
    struct mbuf *bp;
    while (recv_mbuf(s, &bp, 0, nullptr, nullptr) > 0)
        free_p(bp);
    close_s(s);
}

static void start_services(void) {
    start_tcp(7, "TCP echo", echo_server, 1024);
    start_tcp(9, "TCP discard", discard_server, 1024);
}

int main(int argc, char *argv[]) {
    Tcp_initcall = start_services;
    return krov_main(argc, argv);
}
