// The Internet address family in the socket layer: an unbound TCP, UDP or
// raw IP socket takes the next automatic local port (Lport, 1024..65535 and
// round again), and an address prints as the host and port.
#include <cstdio>
#include <cstring>

#include "inet/netuser.h"
#include "socket/socket.h"
#include "socket/sockint.h"

namespace {

void inet_any(char *addr) {
    struct sockaddr_in_k sin = {};
    sin.sin_family = AF_INET_K;
    sin.sin_port = Lport;
    Lport = Lport == 65535 ? 1024 : static_cast<uint16_t>(Lport + 1);
    memcpy(addr, &sin, sizeof sin);
}

void inet_format(const char *addr, char *text, size_t size) {
    struct sockaddr_in_k sin;
    memcpy(&sin, addr, sizeof sin);
    struct socket sock = {static_cast<int32>(sin.sin_addr), sin.sin_port};
    snprintf(text, size, "%s", pinet(&sock));
}

const struct sockfamily Inet_family = {inet_any, inet_format};

const bool Registered = [] {
    sockfamily_set(AF_INET_K, &Inet_family);
    return true;
}();

} // namespace
