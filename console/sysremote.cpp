// The remote command: remote-control datagrams to another station, and the
// key this station's own listener requires.
//
// doremote() -> k_getopt() (-s, -p, -k, -a) -> remote_datagram() -> (UDP
// send, once UDP exists). Runs in the caller and never waits.
//
// A datagram is one command byte (reset 1, exit 2, kick 3), then for reset
// and exit the key text without a terminator, for kick the IPv4 address to
// kick, most significant byte first.
#include "console/syscmd.h"

#include <cstdlib>
#include <cstring>

#include "console/cmdtab.h"
#include "kernel/alloc.h"
#include "kernel/getopt.h"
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

int doremote(int argc, char *argv[], void *p) {
    const char *key = nullptr;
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
        case 'a':
            // TODO: -p gives the destination port (default REMOTE_PORT) and
            // -a the host whose connections a kick names ("Unknown host %s\n",
            // -1 when it does not resolve), once UDP and the resolver exist.
            break;
        default:
            break; // reported by the scanner
        }
    }
    if (argc - k_optind < 2) {
        k_tputs("Insufficient args\n");
        return -1;
    }
    const char *cmd = argv[k_optind + 1];
    size_t need = 1 + (key != nullptr ? strlen(key) : 0) + 4;
    char *dgram = static_cast<char *>(mallocw(need));
    int len = remote_datagram(cmd, key, nullptr, dgram, static_cast<int>(need));
    k_free(dgram);
    if (len == -1) {
        k_tputs("Unknown remote command ");
        k_tputs(cmd);
        k_tputs("\n");
        return 0;
    }
    // TODO: resolve the host ("Unknown host %s\n", -1), open a UDP socket
    // ("Can't create socket\n", 1) and send the datagram ("sendto failed:
    // %s\n") once UDP exists.
    return donotavail(argc, argv, p);
}
