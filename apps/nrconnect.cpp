// "netrom connect" and "netrom split": an interactive NET/ROM session from
// the console.
//
// donrconnect() finds the node by alias or call, creates a NET/ROM session
// and a NETROM socket bound to (Nr4user, the NET/ROM call), and hands over
// to tel_connect(), which connects and runs the session's receive loop.
// Runs in the command's own process and waits there until the session ends.
#include <cctype>
#include <cstring>

#include "apps/telnet.h"
#include "console/cmdparse.h"
#include "console/session.h"
#include "iface/iface.h"
#include "netrom/netrom.h"
#include "netrom/nr4.h"
#include "socket/socket.h"
#include "socket/sockio.h"

static int donrconnect(int argc, char *argv[], void *) {
    if (!from_console() || argc < 2)
        return 1;
    const bool split = tolower(static_cast<unsigned char>(argv[0][0])) == 's';
    if (Nr_iface == nullptr) {
        k_tputs("Attach netrom interface first\n");
        return 1;
    }
    char alias[ALEN + 1];
    if (putalias(alias, argv[1], 0) == -1)
        memset(alias, 0, sizeof alias);
    struct nrroute_tab *rp = find_nrboth(alias, argv[1]);
    if (rp == nullptr) {
        k_tputs("no such node\n\n");
        return 1;
    }
    struct session *sp = newsession(argv[1], NRSESSION, split ? SPLIT : 0);
    if (sp == nullptr) {
        k_tputs("Too many sessions\n");
        return 1;
    }
    int s = k_socket(AF_NETROM_K, SOCK_SEQPACKET_K, 0);
    if (s == -1) {
        k_tputs("Can't create socket\n");
        keywait(nullptr, 0);
        freesession(sp);
        return 1;
    }
    sp->s = s;
    struct sockaddr_nr lsocket = {};
    lsocket.nr_family = AF_NETROM_K;
    memcpy(lsocket.nr_addr.user, Nr4user, ADDR_LEN);
    memcpy(lsocket.nr_addr.node, Nr_iface->hwaddr, ADDR_LEN);
    k_bind(s, reinterpret_cast<const char *>(&lsocket), SOCKSIZE);
    struct sockaddr_nr fsocket = {};
    fsocket.nr_family = AF_NETROM_K;
    memcpy(fsocket.nr_addr.user, rp->call, ADDR_LEN);
    memcpy(fsocket.nr_addr.node, rp->call, ADDR_LEN);
    return tel_connect(sp, reinterpret_cast<const char *>(&fsocket), SOCKSIZE);
}

static const bool Registered = [] {
    Nr_connect_cmd = donrconnect;
    return true;
}();
