// SYN cookies: the initial sequence number of a SYN+ACK sent without a
// control block, when a listening port already holds TCP_MAXHALF half-open
// connections (tcp_lookup() in tcpin.cpp decides; this file only makes and
// checks the numbers).
//
// A cookie is 32 bits: a 5-bit count of 64-second periods, a 3-bit index
// into a table of MSS values (the largest not above what the SYN
// announced), and 24 bits of a keyed hash (SipHash-2-4, key from the host
// random source) over the connection, the peer's initial sequence number
// and the period. The ACK that completes the handshake carries the cookie
// plus one; it is good for the period it was made in and the one after.
//
// tcp_cookie() <- cookie_synack(); tcp_cookie_check() <- tcp_lookup().
// Both run in the network process and never wait.
#include <cstring>

#include "inet/tcpint.h"
#include "kernel/mbuf.h"

// MSS values a cookie can carry; index 0 means the SYN announced none.
static constexpr uint16 Cookie_mss[8] = {0, TCP_MINMSS, 256, 536, 1024, 1220, 1440, 1460};

static uint64_t Cookie_key[2];
static bool Cookie_keyed;

static uint32 cookie_period(void) {
    return static_cast<uint32>(secclock()) >> 6; // 64 s
}

static uint32 cookie_hash(const struct connection *conn, uint32 peer_iss, uint32 period) {
    if (!Cookie_keyed) {
        tcp_randkey(Cookie_key);
        Cookie_keyed = true;
    }
    unsigned char in[20];
    char *cp = reinterpret_cast<char *>(in);
    cp = put32(cp, conn->local.address);
    cp = put16(cp, conn->local.port);
    cp = put32(cp, conn->remote.address);
    cp = put16(cp, conn->remote.port);
    cp = put32(cp, static_cast<int32>(peer_iss));
    put32(cp, static_cast<int32>(period));
    return static_cast<uint32>(tcp_siphash(in, sizeof in, Cookie_key)) & 0xffffff;
}

uint32 tcp_cookie(const struct connection *conn, uint32 peer_iss, uint16 mss) {
    int idx = 0;
    if (mss != 0) {
        idx = 1;
        for (int i = 1; i < 8; i++)
            if (Cookie_mss[i] <= mss)
                idx = i;
    }
    const uint32 period = cookie_period();
    return (period & 31) << 27 | static_cast<uint32>(idx) << 24 |
           cookie_hash(conn, peer_iss, period);
}

bool tcp_cookie_check(const struct connection *conn, uint32 peer_iss, uint32 ack, uint16 *mss) {
    const uint32 cookie = ack - 1;
    const uint32 now = cookie_period();
    for (uint32 age = 0; age < 2; age++) {
        const uint32 period = now - age;
        if ((period & 31) != cookie >> 27)
            continue;
        if (cookie_hash(conn, peer_iss, period) != (cookie & 0xffffff))
            return false;
        *mss = Cookie_mss[(cookie >> 24) & 7];
        return true;
    }
    return false;
}
