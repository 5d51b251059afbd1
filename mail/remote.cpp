// The remote-control listener: process "Remote listener" on a UDP port.
//
// rem1() -> socket bound to the port -> remote_listen(): k_recvfrom() ->
// remote_decide() (source list, key) -> restart, exit, or kick (NET/ROM
// broadcast tick, TCP kick, queue run for the host). rem0() closes the
// socket, which ends the process.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console/syscmd.h"
#include "inet/netuser.h"
#include "inet/tcp.h"
#include "kernel/kernel.h"
#include "mail/mail.h"
#include "mail/smtpserv.h"
#include "mailbox/mbxcmds.h"
#include "netrom/netrom.h"
#include "socket/log.h"
#include "socket/socket.h"
#include "socket/sockio.h"

// Rem_sock is both the handle of the running listener and its stop signal: -1 means none is
// running, and the listener leaves its loop once the value differs from its own socket. rem1()
// fills the source list and sets Rem_sock before it starts the process; rem0() clears it and wakes
// the process. For each datagram the listener asks remote_decide(), which only judges and counts,
// and then carries out the result itself.
static int Rem_sock = -1;
static struct proc *Rem_proc;

// Sources allowed to send commands; empty: any.
struct remnet {
    // Both are plain integers with the first octet on top; addr is stored already masked.
    uint32_t addr, mask;
};
#define REMNET_MAX 16
static remnet Remnets[REMNET_MAX];
static int Nremnets;
// Rem_short also counts datagrams with an unknown command byte, not just empty ones.
static long Rem_refused, Rem_badkey, Rem_short; // drop counters

#define REM_DGRAM_MAX 256

// Deliberate: the key is compared in constant time, so its bytes cannot be
// found one by one from the answer time.
static bool key_equal(const unsigned char *got, int glen, const char *key) {
    size_t klen = strlen(key);
    // A difference in length is enough to fail: 3 bytes against a 4-byte key give 3 ^ 4 = 7. The
    // loop still runs over the whole key, with 0 standing in for bytes that were not received.
    unsigned diff = static_cast<unsigned>(glen) ^ static_cast<unsigned>(klen);
    for (size_t i = 0; i < klen; i++) {
        unsigned char g = static_cast<size_t>(glen) > i ? got[i] : 0;
        diff |= static_cast<unsigned>(g ^ static_cast<unsigned char>(key[i]));
    }
    return diff == 0;
}

static bool source_ok(uint32_t from) {
    if (Nremnets == 0)
        return true;
    for (int i = 0; i < Nremnets; i++)
        if ((from & Remnets[i].mask) == Remnets[i].addr)
            return true;
    return false;
}

// Returns the command to carry out, or 0 for a dropped datagram. kickaddr is written only for
// REMOTE_KICK.
int remote_decide(const unsigned char *buf, int len, uint32_t from, uint32_t *kickaddr) {
    if (len < 1) {
        Rem_short++;
        return 0;
    }
    // Deliberate: datagrams from outside the configured source list are
    // dropped (and counted) before anything is looked at.
    if (!source_ok(from)) {
        Rem_refused++;
        log(-1, "Remote: datagram from %s refused", inet_ntoa(static_cast<int32>(from)));
        return 0;
    }
    switch (buf[0]) {
    case REMOTE_RESET:
    case REMOTE_EXIT: {
        // The key is everything after the command byte, without a terminator, so its length comes
        // from len. With no Rempass set, reset and exit are refused.
        bool ok = Rempass != nullptr && key_equal(buf + 1, len - 1, Rempass);
        log(-1, "Remote %s %s %s", buf[0] == REMOTE_RESET ? "reset" : "exit",
            inet_ntoa(static_cast<int32>(from)), ok ? "" : "PASSWORD FAIL");
        if (!ok) {
            Rem_badkey++;
            return 0;
        }
        return buf[0];
    }
    case REMOTE_KICK:
        *kickaddr = from;
        // Four bytes after the command name another host, high byte first: 1, 2, 3, 4 give
        // 0x01020304. A shorter datagram means the sender itself.
        if (len >= 5)
            *kickaddr = (static_cast<uint32_t>(buf[1]) << 24) | (static_cast<uint32_t>(buf[2]) << 16) |
                        (static_cast<uint32_t>(buf[3]) << 8) | buf[4];
        return REMOTE_KICK;
    default:
        Rem_short++;
        return 0;
    }
}

static void remote_listen(int s, void *, void *) {
    unsigned char buf[REM_DGRAM_MAX];
    sockowner(s, Curproc);
    for (;;) {
        // Tested before each wait, so a stop requested while a command was being handled also ends
        // the loop.
        if (Rem_sock != s)
            break;
        struct sockaddr_in_k from = {};
        int flen = sizeof from;
        int n = k_recvfrom(s, reinterpret_cast<char *>(buf), sizeof buf, 0,
                           reinterpret_cast<char *>(&from), &flen);
        if (n == -1)
            break;
        uint32_t kick_addr = 0;
        switch (remote_decide(buf, n, from.sin_addr, &kick_addr)) {
        case REMOTE_RESET:
            where_outta_here(1, 0);
        case REMOTE_EXIT:
            where_outta_here(0, 0);
        case REMOTE_KICK: {
            char host[20];
            // The text is copied because inet_ntoa() runs again for the sender before smtptick()
            // needs the host.
            snprintf(host, sizeof host, "%s", inet_ntoa(static_cast<int32>(kick_addr)));
            log(-1, "Remote kick by %s for host %s", inet_ntoa(static_cast<int32>(from.sin_addr)),
                host);
            // Runs the timer's function at once instead of waiting for it to expire; it may not be
            // set up yet.
            if (Nodetimer.func != nullptr)
                Nodetimer.func(Nodetimer.arg);
            kick(static_cast<int32>(kick_addr));
            smtptick(host);
            break;
        }
        default:
            break;
        }
    }
    // Still equal when the receive failed without rem0(); clearing it lets rem1() start a new
    // listener.
    if (Rem_sock == s)
        Rem_sock = -1;
    close_s(s);
    Rem_proc = nullptr;
}

int rem1(int argc, char *argv[], void *) {
    if (Rem_sock != -1) {
        tprintf("remote: already running\n");
        return 1;
    }
    int port = argc > 1 ? atoi(argv[1]) : REMOTE_PORT;
    int nn = 0;
    // Parsed into a local table first, so a bad argument or a failed bind leaves the active list
    // untouched.
    remnet nets[REMNET_MAX];
    for (int i = 2; i < argc; i++) {
        unsigned a, b, c, d;
        int bits = 32;
        char slash;
        int k = sscanf(argv[i], "%u.%u.%u.%u%c%d", &a, &b, &c, &d, &slash, &bits);
        if (nn >= REMNET_MAX || k < 4 || a > 255 || b > 255 || c > 255 || d > 255 ||
            (k == 6 && (slash != '/' || bits < 0 || bits > 32))) {
            tprintf("Bad network %s\n", argv[i]);
            return 1;
        }
        // Shifting a 32-bit value by 32 is undefined, so /0 is handled apart; its mask of 0
        // matches every source. A /24 shifts by 8 and gives 0xffffff00.
        uint32_t mask = bits == 0 ? 0 : 0xffffffffu << (32 - bits);
        nets[nn].addr = ((a << 24) | (b << 16) | (c << 8) | d) & mask;
        nets[nn].mask = mask;
        nn++;
    }
    int s = k_socket(AF_INET_K, SOCK_DGRAM_K, 0);
    if (s == -1) {
        tprintf("remote: can't create socket\n");
        return 1;
    }
    struct sockaddr_in_k lsock = {};
    lsock.sin_family = AF_INET_K;
    lsock.sin_port = static_cast<uint16_t>(port);
    if (k_bind(s, reinterpret_cast<char *>(&lsock), sizeof lsock) == -1) {
        tprintf("remote: can't bind: %s\n", strerror(errno));
        close_s(s);
        return 1;
    }
    memcpy(Remnets, nets, sizeof nets);
    Nremnets = nn;
    // Set before the process is created, because the listener compares it with its own socket
    // before the first receive.
    Rem_sock = s;
    Rem_proc = newproc("Remote listener", 768, remote_listen, s, nullptr, nullptr, 0);
    if (Rem_proc == nullptr) {
        Rem_sock = -1;
        close_s(s);
        return 1;
    }
    return 0;
}

int rem0(int, char *[], void *) {
    if (Rem_sock != -1) {
        int s = Rem_sock;
        // Cleared before the alert, so that the woken listener finds the stop already requested.
        Rem_sock = -1;
        // The listener's wait ends; it closes the socket itself.
        if (Rem_proc != nullptr)
            alert(Rem_proc, EINTR);
        else
            close_s(s);
    }
    return 0;
}
