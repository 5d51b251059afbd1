// The TCP mailbox service ("start telnet [port]", "stop telnet [port]") and
// the NET/ROM listener's way into the mailbox. Each connection gets a
// process "MBOX Server" running mbx_incom().
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/mbuf.h"
#include "kernel/kernel.h"
#include "mailbox/session.h"
#include "socket/socket.h"
#include "socket/sockio.h"

// The NET/ROM listener (netrom/socknr.cpp) runs this for each caller when
// the mailbox is linked in.
extern procfunc Nr_mbox_hook;

static void mbx_tcp(int s, void *, void *) {
    mbx_incom(s, reinterpret_cast<void *>(static_cast<intptr_t>(MBX_TYPE_TELNET)), nullptr);
}

static void mbx_netrom(int s, void *, void *) {
    mbx_incom(s, reinterpret_cast<void *>(static_cast<intptr_t>(MBX_TYPE_NETROM)), nullptr);
}

static int mbx_port(int argc, char *argv[]) {
    return argc > 1 ? atoip(argv[1]) : MBX_TCP_PORT;
}

int mbxtcpstart(int argc, char *argv[], void *) {
    if (start_tcp(static_cast<uint16_t>(mbx_port(argc, argv)), "MBOX Server", mbx_tcp, MBX_STACK) ==
        -1) {
        tprintf("mailbox: can't start: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

int mbxtcpstop(int argc, char *argv[], void *) {
    if (stop_tcp(static_cast<uint16_t>(mbx_port(argc, argv))) == -1) {
        tprintf("mailbox: can't stop: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

namespace {
struct mbx_register {
    mbx_register() { Nr_mbox_hook = mbx_netrom; }
} Mbx_register;
} // namespace
