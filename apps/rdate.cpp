// The time client: asks an RFC 868 server for the time over TCP and, when
// the operator allows it, sets the host clock from the answer.
//
// dordate() -> subcmd -> dordserver() in a process of its own, because the
// connect and the answer may each take up to 30 seconds. Failures go to the
// system log; the time received is printed.
#include "apps/rdate.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "inet/netuser.h"
#include "kernel/kernel.h"
#include "socket/cmdarg.h"
#include "socket/log.h"
#include "socket/socket.h"
#include "socket/sockio.h"

#define TIME_PORT 37
#define RDATE_WAIT_MS 30000        // connect, and then the answer
#define RDATE_EPOCH 2208988800LL   // seconds from 1900 to 1970
#define RDATE_ERA 0x100000000LL    // one wrap of the 32-bit counter

// Deliberate: the clock is left alone unless the operator turns this on.
// The station often runs on a host whose clock is kept by other means, and
// one wrong answer from a remote server would move every time stamp.
int Rdate_setclock = 0;

int64_t rdate_unix(uint32_t v) {
    int64_t secs = v;
    // Deliberate: the counter wraps in February 2036. A value with the top
    // bit clear would otherwise mean 1900-1968, before any server could have
    // sent it, so it counts from the next wrap.
    if (v < 0x80000000u)
        secs += RDATE_ERA;
    return secs - RDATE_EPOCH;
}

// Sets the host clock to t; a refusal (no permission) is not reported.
static void rdate_set(time_t t) {
    struct timespec ts {};
    ts.tv_sec = t;
    int i_state = dirps();
    (void)clock_settime(CLOCK_REALTIME, &ts);
    restore(i_state);
}

static int dordserver(int, char *argv[], void *) {
    const char *host = argv[1];
    int32 addr = inet_resolve(host);
    if (addr == 0) {
        log(-1, "RDATE:Host %s unknown", host);
        return 1;
    }
    int s = k_socket(AF_INET_K, SOCK_STREAM_K, 0);
    if (s == -1) {
        log(-1, "RDATE:Can't create socket");
        return 1;
    }
    sockmode(s, SOCK_BINARY);
    struct sockaddr_in_k sin {};
    sin.sin_family = AF_INET_K;
    sin.sin_addr = static_cast<uint32_t>(addr);
    sin.sin_port = TIME_PORT;
    k_alarm(RDATE_WAIT_MS);
    if (k_connect(s, reinterpret_cast<const char *>(&sin), SOCKSIZE) == -1) {
        k_alarm(0);
        log(s, "RDATE: Connect failed");
        close_s(s);
        return 1;
    }
    k_alarm(RDATE_WAIT_MS);
    unsigned char buf[4];
    int got = 0;
    while (got < 4) {
        int n = k_recv(s, reinterpret_cast<char *>(buf) + got, 4 - got, 0);
        if (n <= 0)
            break;
        got += n;
    }
    k_alarm(0);
    if (got != 4) {
        log(s, "RDATE: No or bad response");
        close_s(s);
        return 1;
    }
    uint32_t v = (uint32_t{buf[0]} << 24) | (uint32_t{buf[1]} << 16) |
                 (uint32_t{buf[2]} << 8) | uint32_t{buf[3]};
    time_t then = static_cast<time_t>(rdate_unix(v));
    time_t now = time(nullptr);
    char when[32];
    if (ctime_r(&then, when) == nullptr)
        strcpy(when, "?\n");
    long delta = static_cast<long>(then - now);
    if (Rdate_setclock) {
        rdate_set(then);
        log(s, "RDATE: Clock set to %.24s from %s (delta %ld)", when, host, delta);
    } else {
        log(s, "RDATE: Time %.24s from %s (delta %ld), clock not set", when, host, delta);
    }
    close_s(s);
    tprintf("\nTime received from %s - %s", host, when);
    tflush();
    return 0;
}

static int dordsetclock(int argc, char *argv[], void *) {
    return setbool(&Rdate_setclock, "RDATE sets the host clock", argc, argv);
}

static const struct cmds Rdatecmds[] = {
    {"server", dordserver, 1024, 2, "rdate server <address>"},
    {"setclock", dordsetclock, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int dordate(int argc, char *argv[], void *p) {
    return subcmd(Rdatecmds, argc, argv, p);
}
