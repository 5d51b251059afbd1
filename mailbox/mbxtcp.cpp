// The TCP mailbox service ("start telnet [port]", "stop telnet [port]") and
// the NET/ROM listener's way into the mailbox. Each connection gets a
// process "MBOX Server" running mbx_incom().
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kernel/mbuf.h"
#include "ax25/lapb.h"
#include "console/syscmd.h"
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

static int mbx_ifilter(void) {
    return Mbifilter;
}

// write: the socket of the session with login name (case ignored), or -1.
static int mbx_usersock(const char *name) {
    for (struct mbx *m = Mbox; m != nullptr; m = m->next)
        if (strcasecmp(m->name, name) == 0 && m->user != -1)
            return m->user;
    return -1;
}

// writeall: every session but those of BBSes.
static void mbx_writeall(const char *msg) {
    for (struct mbx *m = Mbox; m != nullptr; m = m->next) {
        if ((m->sid & MBX_SID) || m->user == -1)
            continue;
        usprintf(m->user, "*** Msg from SYSOP: %s\n", msg);
        usflush(m->user);
    }
}

namespace {
struct mbx_register {
    mbx_register() {
        Nr_mbox_hook = mbx_netrom;
        Lapb_hooks.ifilter = mbx_ifilter;
        Mbx_usersock_hook = mbx_usersock;
        Mbx_writeall_hook = mbx_writeall;
    }
} Mbx_register;
} // namespace
