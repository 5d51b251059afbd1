// The remote command: remote-control datagrams to another station, and the
// key this station's own listener requires.
//
// doremote() -> k_getopt() (-s, -p, -k, -a) -> inet_resolve() ->
// remote_datagram() -> one UDP datagram. Runs in the caller; resolving a
// name may wait for the resolver.
//
// A datagram is one command byte (reset 1, exit 2, kick 3), then for reset
// and exit the key text without a terminator, for kick the IPv4 address to
// kick, most significant byte first.
#include "console/cmdparse.h"
#include "console/syscmd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "kernel/getopt.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockio.h"

int remote_datagram(const char *cmd, const char *key, const uint32_t *kickaddr, char *buf,
                    int len) {
    int type;
    switch (cmd[0]) {
    case 'r': type = REMOTE_RESET; break;
    case 'e': type = REMOTE_EXIT; break;
    case 'k': type = REMOTE_KICK; break;
    default: return -1;
    }
    if (len < 1)
        return -1;
    buf[0] = static_cast<char>(type);
    if (type == REMOTE_KICK) {
        if (kickaddr == nullptr)
            return 1;
        if (len < 5)
            return -1;
        for (int i = 0; i < 4; i++)
            buf[1 + i] = static_cast<char>(*kickaddr >> (24 - 8 * i));
        return 5;
    }
    if (key == nullptr)
        return 1;
    size_t kl = strlen(key);
    if (kl > static_cast<size_t>(len - 1))
        return -1;
    memcpy(buf + 1, key, kl);
    return static_cast<int>(kl + 1);
}

int doremote(int argc, char *argv[], void *) {
    const char *key = nullptr;
    uint16_t port = REMOTE_PORT;
    uint32_t kickaddr = 0;
    bool kick = false;
    int c;
    // Each call scans its own words from the start.
    k_optind = 1;
    while ((c = k_getopt(argc, argv, "a:p:k:s:")) != -1) {
        switch (c) {
        case 's':
            k_free(Rempass);
            Rempass = k_strdup(k_optarg);
            return 0;
        case 'k':
            key = k_optarg;
            break;
        case 'p':
            port = static_cast<uint16_t>(atoi(k_optarg));
            break;
        case 'a':
            kickaddr = static_cast<uint32_t>(inet_resolve(k_optarg));
            if (kickaddr == 0) {
                tprintf("Unknown host %s\n", k_optarg);
                return -1;
            }
            kick = true;
            break;
        default:
            break; // reported by the scanner
        }
    }
    if (argc - k_optind < 2) {
        k_tputs("Insufficient args\n");
        return -1;
    }
    const char *host = argv[k_optind];
    const char *cmd = argv[k_optind + 1];
    struct sockaddr_in_k to = {};
    to.sin_family = AF_INET_K;
    to.sin_port = port;
    to.sin_addr = static_cast<uint32_t>(inet_resolve(host));
    if (to.sin_addr == 0) {
        tprintf("Unknown host %s\n", host);
        return -1;
    }
    int s = k_socket(AF_INET_K, SOCK_DGRAM_K, 0);
    if (s == -1) {
        k_tputs("Can't create socket\n");
        return 1;
    }
    size_t need = 1 + (key != nullptr ? strlen(key) : 0) + 4;
    char *dgram = static_cast<char *>(mallocw(need));
    int len = remote_datagram(cmd, key, kick ? &kickaddr : nullptr, dgram, static_cast<int>(need));
    if (len == -1) {
        k_free(dgram);
        close_s(s);
        tprintf("Unknown remote command %s\n", cmd);
        return 0;
    }
    struct mbuf *bp = qdata(dgram, static_cast<uint16>(len));
    k_free(dgram);
    if (send_mbuf(s, bp, 0, reinterpret_cast<const char *>(&to), sizeof to) == -1)
        tprintf("sendto failed: %s\n", strerror(errno));
    close_s(s);
    return 0;
}
