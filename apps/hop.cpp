// hop check and its settings.
#include "apps/hop.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console/session.h"
#include "dns/domain.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "inet/netuser.h"
#include "inet/udp.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/cmdarg.h"
#include "socket/log.h"
#include "socket/socket.h"
#include "socket/sockio.h"

// Upper limit of Hopquery. hop_set() also hands it to tprintf with each refusal text: the
// "queries" text prints it through its %d, the other two have no conversion and leave it unused.
#define HOP_MAXQUERY 5

uint16_t Hopmaxttl = 30;
uint16_t Hopmaxwait = 5;
uint16_t Hopquery = 3;
int Hoptrace = 0;
uint16_t Hoprport = 33434;

// What one probe brought back.
enum hop_result { HOP_REPLY, HOP_TIMEOUT, HOP_ERROR };

// Filled in by hop_wait() only when that returns HOP_REPLY. After a timeout or an error the
// caller's copy is still all zero and must not be read as an answer.
struct hop_reply {
    int32 from;
    unsigned char type, code;
    int32 rtt; // ms
};

// Waits for the ICMP message about the probe from local port lport to
// dport; anything else on the raw socket is skipped.
static enum hop_result hop_wait(int raw, uint16 lport, uint16 dport, int32 sent,
                                struct hop_reply *r) {
    // Set once before the loop and not renewed when a foreign message is skipped, so Hopmaxwait
    // covers the whole wait for one probe: with 5 the alarm is due 5000 ms from here, however many
    // other messages arrive.
    k_alarm(static_cast<int32>(Hopmaxwait) * 1000);
    for (;;) {
        struct mbuf *bp = nullptr;
        struct sockaddr_in_k from {};
        int fromlen = sizeof from;
        if (recv_mbuf(raw, &bp, 0, reinterpret_cast<char *>(&from), &fromlen) == -1) {
            // Copied before k_alarm(0), so that call cannot disturb the value that tells an
            // expired alarm (HOP_TIMEOUT) from a failed socket (HOP_ERROR).
            int err = errno;
            k_alarm(0);
            return err == EALARM ? HOP_TIMEOUT : HOP_ERROR;
        }
        struct icmp icmp {};
        struct ip ip {};
        struct udp udp {};
        // The tests follow the order of the headers in bp: ICMP, then the IP and UDP headers of
        // the datagram it quotes. Each step needs the one before to have succeeded. The quoted
        // datagram is our own probe, so its source is our local port and its dest the probed port;
        // they are not swapped as in an answer.
        bool ours = ntohicmp(&icmp, &bp) == 0 &&
                    (icmp.type == ICMP_DEST_UNREACH || icmp.type == ICMP_TIME_EXCEED) &&
                    ntohip(&ip, &bp) != -1 && ip.protocol == UDP_PTCL &&
                    ntohudp(&udp, &bp) == 0 && udp.source == lport && udp.dest == dport;
        // Released before the verdict is looked at, so both the skipped and the matching message
        // are freed. From here on only the decoded copies may be used.
        free_p(bp);
        if (!ours)
            continue;
        k_alarm(0);
        r->from = static_cast<int32>(from.sin_addr);
        r->type = icmp.type;
        r->code = icmp.code;
        r->rtt = static_cast<int32>(msclock() - sent);
        return HOP_REPLY;
    }
}

// The reverse names of addr: the first after a blank, the others each on
// a line of their own, indented.
static void hop_names(int32 addr) {
    struct rr *list = inverse_a(addr);
    int n = 0;
    for (struct rr *rr = list; rr != nullptr; rr = rr->next) {
        if (rr->type != TYPE_PTR || rr->rdlength == 0 || rr->rdata.name == nullptr)
            continue;
        // n counts printed names, not records, so skipped records cause no line break.
        if (n++ > 0)
            tprintf("\n%20s", "");
        tprintf(" %s", rr->rdata.name);
    }
    free_rrlist(list);
}

// The type is a byte from the network, so it is held against the table size before it is used as
// an index. A table entry may also be null; both cases give "?".
static const char *hop_typename(unsigned char type) {
    const char *t = type < ICMP_TYPES ? Icmptypes[type] : nullptr;
    return t != nullptr ? t : "?";
}

// Returns 1 when the check could not begin and 0 once the probe loop has run, whatever its
// verdict. After newsession() has succeeded, each exit first closes the sockets opened so far and
// then calls done().
static int dohopcheck(int argc, char *argv[], void *) {
    if (!from_console())
        return 1;
    bool names = true;
    int arg = 1;
    if (arg < argc && strcmp(argv[arg], "-n") == 0) {
        names = false;
        arg++;
    }
    if (arg >= argc) {
        k_tputs("Insufficient args\n");
        return 1;
    }
    const char *host = argv[arg];
    struct session *sp = newsession(host, HOPCHECK, 0);
    if (sp == nullptr) {
        k_tputs("Too many sessions\n");
        return 1;
    }
    sp->flowmode = 1;
    // The session may have changed hands while keywait() waited for the key, so it is freed only
    // if it is still a HOPCHECK session of this process.
    auto done = [sp]() {
        keywait(nullptr, 0);
        if (sp->type == HOPCHECK && sp->proc == Curproc)
            freesession(sp);
    };
    tprintf("Resolving %s... ", host);
    tflush();
    int32 target = inet_resolve(host);
    if (target == 0) {
        tprintf("Unknown host %s\n", host);
        done();
        return 1;
    }
    struct sockaddr_in_k fsock {};
    fsock.sin_family = AF_INET_K;
    fsock.sin_addr = static_cast<uint32_t>(target);
    fsock.sin_port = Hoprport;
    tprintf("hopcheck to %s\n", psocket(&fsock));
    tflush();
    int us = k_socket(AF_INET_K, SOCK_DGRAM_K, 0);
    // Connecting a UDP socket sends nothing but settles the local address and port, which
    // k_getsockname() reads below. The probes bear them as their source, and hop_wait() knows its
    // answers by that port. The socket stays open until the loop is over, though the probes go out
    // through send_udp().
    if (us == -1 || k_connect(us, reinterpret_cast<const char *>(&fsock), SOCKSIZE) == -1) {
        k_tputs("Connect failed\n");
        if (us != -1)
            close_s(us);
        done();
        return 1;
    }
    struct sockaddr_in_k lsock {};
    int llen = sizeof lsock;
    k_getsockname(us, reinterpret_cast<char *>(&lsock), &llen);
    int raw = k_socket(AF_INET_K, SOCK_RAW_K, ICMP_PTCL);
    if (raw == -1) {
        k_tputs("Can't create socket\n");
        close_s(us);
        done();
        return 1;
    }
    // Our own probes' errors would otherwise fill the console.
    int savetrace = Icmp_trace;
    // There is no return between here and the line that restores the value: a failed wait sets
    // failed and leaves by the end of the loop. A return added in between would leave ICMP tracing
    // off for the whole station.
    Icmp_trace = 0;
    if (Hoptrace)
        log(-1, "HOPCHECK start trace to %s", host);

    struct socket ls {static_cast<int32>(lsock.sin_addr), lsock.sin_port};
    struct socket fs {target, Hoprport};
    bool have_last = false, ended = false, failed = false;
    struct hop_reply last {};
    // With Hopmaxttl at 30 the last round has TTL 29. ended is looked at only between rounds, so
    // the remaining queries of a round still go out after the host has answered.
    for (unsigned ttl = 1; ttl < Hopmaxttl && !ended && !failed; ttl++) {
        tprintf("%3u:", ttl);
        int32 lineaddr = 0;
        bool firstinline = true;
        for (unsigned q = 0; q < Hopquery; q++) {
            int32 sent = msclock();
            send_udp(&ls, &fs, 0, static_cast<char>(ttl), nullptr, 0, 0, 0);
            struct hop_reply r {};
            enum hop_result res = hop_wait(raw, ls.port, fs.port, sent, &r);
            if (res == HOP_TIMEOUT) {
                k_tputs(" ***");
                tflush();
                continue;
            }
            if (res == HOP_ERROR) {
                failed = true;
                break;
            }
            // The address is printed when it differs from the one last shown in this round.
            // Answers from A, A and B give A with two times, then B on a new line with its own.
            if (firstinline || r.from != lineaddr) {
                if (!firstinline)
                    k_tputs("\n    ");
                tprintf(" %-15s", inet_ntoa(r.from));
                if (names)
                    hop_names(r.from);
                lineaddr = r.from;
                firstinline = false;
            }
            tprintf(" (%ld ms)", static_cast<long>(r.rtt));
            char codebuf[16];
            const char *codetext = icmp_codetext(codebuf, sizeof codebuf, r.type, r.code);
            if (Hoptrace)
                log(-1, "(hopcheck) ICMP from %s (%ldms) %s %s", inet_ntoa(r.from),
                    static_cast<long>(r.rtt), hop_typename(r.type), codetext);
            // marks has entries for codes 0 to 5, which the test below keeps the index within.
            // Those codes and 13 end the trace; another code is marked "!?" and the next TTL is
            // still tried.
            if (r.type == ICMP_DEST_UNREACH) {
                static const char *const marks[] = {" !N", " !H", " !P", "", " !F", " !S"};
                if (r.code <= 5)
                    k_tputs(marks[r.code]);
                else if (r.code == 13)
                    k_tputs(" !A");
                else
                    k_tputs(" !?");
                if (r.code <= 5 || r.code == 13)
                    ended = true;
            }
            last = r;
            have_last = true;
            tflush();
        }
        k_tputs("\n");
        tflush();
        // The queries of one TTL share a port and the next TTL takes the next: 33434 for TTL 1,
        // 33435 for TTL 2. An answer that comes after its round is over quotes the old port and is
        // skipped by hop_wait().
        fs.port++;
    }
    close_s(us);
    close_s(raw);
    Icmp_trace = savetrace;

    k_tputs("hopcheck done: ");
    char codebuf[16];
    // Only Port Unreachable (code 3) from the target itself counts as normal; the same message
    // from another address is shown with "!!".
    if (have_last && (ended || failed)) {
        const char *codetext = icmp_codetext(codebuf, sizeof codebuf, last.type, last.code);
        if (last.type == ICMP_DEST_UNREACH && last.code == 3 && last.from == target)
            tprintf("normal (%s %s)\n", hop_typename(last.type), codetext);
        else
            tprintf("!! %s %s\n", hop_typename(last.type), codetext);
    } else {
        k_tputs("!! maximum TTL exceeded\n");
    }
    if (Hoptrace)
        log(-1, "HOPCHECK to %s done", host);
    tflush();
    done();
    return 0;
}

// A 16-bit setting shown or set with a range check.
static int hop_set(uint16_t *var, const char *label, int argc, char *argv[], long lo, long hi,
                   const char *refusal) {
    if (argc < 2) {
        tprintf("%s: %u\n", label, static_cast<unsigned>(*var));
        return 0;
    }
    // Text without digits gives 0, which the lower limit of 1 used by the callers refuses. The
    // range is checked on the long, before narrowing: 65537 would otherwise be stored as 1.
    long v = strtol(argv[1], nullptr, 10);
    if (v < lo || v > hi) {
        tprintf(refusal, HOP_MAXQUERY);
        return 1;
    }
    *var = static_cast<uint16_t>(v);
    return 0;
}

static int dohopmaxttl(int argc, char *argv[], void *) {
    return hop_set(&Hopmaxttl, "Max attempts to reach host", argc, argv, 1, 255,
                   "Must be  0 < x <= 255\n");
}

static int dohopmaxwait(int argc, char *argv[], void *) {
    return hop_set(&Hopmaxwait, "# secs to wait for reply to query", argc, argv, 1, 65535,
                   "Must be > 0\n");
}

static int dohopquery(int argc, char *argv[], void *) {
    return hop_set(&Hopquery, "# queries each attempt", argc, argv, 1, HOP_MAXQUERY,
                   "Must be  0 < x <= %d\n");
}

static int dohoptrace(int argc, char *argv[], void *) {
    return setbool(&Hoptrace, "HOPCHECK tracing", argc, argv);
}

static const struct cmds Hopcmds[] = {
    {"check", dohopcheck, 1024, 2, "hop check [-n] <host>"},
    {"maxttl", dohopmaxttl, 0, 0, nullptr},
    {"maxwait", dohopmaxwait, 0, 0, nullptr},
    {"queries", dohopquery, 0, 0, nullptr},
    {"trace", dohoptrace, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int dohop(int argc, char *argv[], void *p) {
    return subcmd(Hopcmds, argc, argv, p);
}
