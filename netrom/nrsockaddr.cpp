// NET/ROM addresses in the socket layer: a user call at a node call, both
// AX.25 calls; an unbound NET/ROM socket is this station at itself. The
// close reasons of a NET/ROM transport connection.
#include <cstdio>
#include <cstring>

#include "ax25/ax25addr.h"
#include "socket/socket.h"
#include "socket/sockint.h"

namespace {

const char *const Nr4reasons[] = {"Normal", "By Peer", "Timeout", "Reset", "Refused"};

void nr_any(char *addr) {
    struct sockaddr_nr snr = {};
    snr.nr_family = AF_NETROM_K;
    memcpy(snr.nr_addr.user, Mycall, ADDR_LEN);
    memcpy(snr.nr_addr.node, Mycall, ADDR_LEN);
    memcpy(addr, &snr, sizeof snr);
}

void nr_format(const char *addr, char *text, size_t size) {
    struct sockaddr_nr snr;
    memcpy(&snr, addr, sizeof snr);
    char user[AXBUF], node[AXBUF];
    snprintf(text, size, "%s @ %s", pax25(user, snr.nr_addr.user), pax25(node, snr.nr_addr.node));
}

const struct sockfamily Netrom_family = {nr_any, nr_format};

const bool Registered = [] {
    sockfamily_set(AF_NETROM_K, &Netrom_family);
    sockreasons_set(TYPE_NETROML4, Nr4reasons, sizeof Nr4reasons / sizeof Nr4reasons[0]);
    return true;
}();

} // namespace
