// Mailbox network-information commands: P (ports), N and NR (NET/ROM
// nodes, routes, neighbours), J (AX.25 heard), IH (IP heard), IP (routes)
// and PI (ping). The listings are the console's renderings; hidden ports
// and private routes are left out for users who are not sysops.
// Everything runs in the session's process; PI waits for its answer.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ax25/ax25.h"
#include "dns/domain.h"
#include "iface/iface.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "inet/ipint.h"
#include "inet/netuser.h"
#include "inet/iproute.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "mailbox/mailbox.h"
#include "mailbox/mbxcmds.h"
#include "mailbox/session.h"
#include "netrom/netrom.h"
#include "socket/socket.h"
#include "socket/sockio.h"

// Upper bound on the length a user may ask for; a larger number is cut down, not refused, so 1000
// becomes 512.
#define PING_MAXLEN 512
#define PING_DEFWAIT 30 // s

static void denied(void) {
    k_tputs("Permission denied.\n");
}

// The sysop privilege lifts only the IF_MBOXHIDE flag; an interface of another class stays out of
// the listings even for a sysop.
static bool visible(const struct mbx *m, const struct iface *ifp) {
    return ifp->type == CLASS_AX25 && (!(ifp->flags & IF_MBOXHIDE) || (m->privs & MBX_PRIV_SYSOP));
}

// This bit forbids, while MBX_PRIV_NETROM and MBX_PRIV_TELNET grant: a session with no bits set
// passes here but is refused by the node and ping commands.
static bool nonet(const struct mbx *m) {
    return (m->privs & MBX_PRIV_NOPORTS) != 0;
}

// A refused user still gets 0, as the refusal has been printed; -1 is kept for a missing session.
// The text is collected first and written once, so the interface chain is not being walked while
// output waits.
int dombports(int, char *[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -1;
    if (nonet(m)) {
        denied();
        return 0;
    }
    std::string out = "Available ports:\n";
    for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next) {
        if (!visible(m, ifp))
            continue;
        char buf[64];
        snprintf(buf, sizeof buf, "%-7s", ifp->name);
        out += buf;
        if (ifp->descr != nullptr) {
            out += ":  ";
            out += ifp->descr; // ends in a newline
        } else {
            out += "\n";
        }
    }
    out += "\n";
    k_tputs(out.c_str());
    return 0;
}

int dombnrnodes(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -1;
    if (!(m->privs & MBX_PRIV_NETROM)) {
        denied();
        return 0;
    }
    // Without an argument the null pointer stands in for a name.
    nr_shownodes(argc < 2 ? nullptr : argv[1]);
    return 0;
}

int dombnrneighbour(int, char *[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -1;
    if (!(m->privs & MBX_PRIV_NETROM)) {
        denied();
        return 0;
    }
    nr_showneighbours();
    return 0;
}

int dombjheard(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -1;
    if (nonet(m)) {
        denied();
        return 0;
    }
    if (argc > 1) {
        struct iface *ifp = if_lookup(argv[1]);
        // A hidden interface gets the same answer as one that doesn't exist, so the reply doesn't
        // reveal it.
        if (ifp == nullptr || !visible(m, ifp)) {
            tprintf("Interface \"%s\" unknown\n", argv[1]);
            return 0;
        }
        char *args[] = {const_cast<char *>("heard"), ifp->name, nullptr};
        doaxheard(2, args, nullptr);
        return 0;
    }
    // Names first: printing may wait and interfaces may go meanwhile.
    std::vector<std::string> names;
    for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next)
        if (visible(m, ifp) && (ifp->flags & IF_AXHEARD))
            names.push_back(ifp->name);
    for (auto &n : names) {
        char *args[] = {const_cast<char *>("heard"), n.data(), nullptr};
        // Looked up again because the heard listing before this one may have waited while the
        // interface went away. The name passed on is the copy held in names, not the interface's
        // own string.
        if (if_lookup(n.c_str()) != nullptr)
            doaxheard(2, args, nullptr);
    }
    return 0;
}

int dombipheard(int, char *[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -1;
    if (nonet(m)) {
        denied();
        return 0;
    }
    char *args[] = {const_cast<char *>("heard"), nullptr};
    doipheard(1, args, nullptr);
    return 0;
}

int dombiproute(int, char *[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -1;
    if (nonet(m)) {
        denied();
        return 0;
    }
    std::string out = "Destination      Len Interface Gateway          Metric P Timer  Use\n";
    // Longest prefixes come first. A prefix of n bits is stored at index n - 1, so 32 reads
    // Routes[31] and the loop must stop at 1. The default route has no slot there and is added
    // last.
    for (unsigned bits = 32; bits >= 1; bits--)
        for (int h = 0; h < NROUTE; h++)
            for (const struct route *rp = Routes[bits - 1][h]; rp != nullptr; rp = rp->next)
                if (!(rp->flags & RTPRIVATE))
                    out += rt_line(rp);
    if (R_default.iface != nullptr && !(R_default.flags & RTPRIVATE))
        out += rt_line(&R_default);
    k_tputs(out.c_str());
    return 0;
}

// The caller must supply argv[1]; only the length and the wait are optional. One echo request is
// sent, and the session then waits for its matching reply or the deadline.
int dombping(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -1;
    if (!(m->privs & MBX_PRIV_TELNET)) {
        denied();
        return 0;
    }
    tprintf("Resolving %s...", argv[1]);
    tflush();
    int32 target = resolve(argv[1]);
    if (target == 0) {
        tprintf("Unknown host %s\n", argv[1]);
        return 0;
    }
    // One of the host's own addresses is accepted without a route.
    if (ismyaddr(target) == nullptr && rt_lookup(target) == nullptr) {
        tprintf("No route to %s\n", argv[1]);
        return 0;
    }
    long len = argc > 2 ? atol(argv[2]) : 0;
    if (len < 0)
        len = 0;
    if (len > PING_MAXLEN)
        len = PING_MAXLEN;
    // The default applies only when the argument is absent: a word that isn't a number reads as 0
    // and is raised to 1 second below.
    long wait = argc > 3 ? atol(argv[3]) : PING_DEFWAIT;
    // Deliberate: the wait is kept to 1..300 s, so a user cannot hold a
    // session in the ping for ever (or not at all).
    if (wait < 1)
        wait = 1;
    if (wait > 300)
        wait = 300;
    tprintf(" pinging [%s]\n", inet_ntoa(target));
    tflush();
    int s = k_socket(AF_INET_K, SOCK_RAW_K, ICMP_PTCL);
    if (s == -1) {
        k_tputs("Can't create socket\n");
        return 0;
    }
    // The socket number and the low 16 bits of the clock mark this request, so that replies to
    // other pings can be told apart; a clock of 70000 gives 4464.
    const uint16 id = static_cast<uint16>(s);
    const uint16 seq = static_cast<uint16>(msclock());
    if (pingem(s, target, seq, id, static_cast<uint16>(len)) == -1) {
        close_s(s);
        k_tputs("Timeout - No response\n\n");
        return 0;
    }
    // Fixed once for the whole wait, so unrelated packets can't prolong it: with 30 s allowed and
    // a stray packet after 12 s, the next alarm is set to 18 s.
    int32 deadline = msclock() + static_cast<int32>(wait * 1000);
    const char *result = "Timeout - No response\n\n";
    int32 rtt = -1;
    for (;;) {
        int32 left = deadline - msclock();
        if (left <= 0)
            break;
        k_alarm(left);
        struct mbuf *bp = nullptr;
        struct sockaddr_in_k from = {};
        int fromlen = sizeof from;
        int r = recv_mbuf(s, &bp, 0, reinterpret_cast<char *>(&from), &fromlen);
        k_alarm(0);
        // Nothing received ends the wait, with result still holding the timeout text.
        if (r <= 0) {
            free_p(bp);
            break;
        }
        struct icmp icmp = {};
        // ntohicmp() must run first, since it fills the header fields tested after it. A packet
        // failing any test is freed and the wait goes on for the time left.
        if (ntohicmp(&icmp, &bp) != 0 || icmp.type != ICMP_ECHO_REPLY || icmp.args.echo.id != id ||
            icmp.args.echo.seq != seq || static_cast<int32>(from.sin_addr) != target) {
            free_p(bp);
            continue;
        }
        int32 stamp;
        if (pullup(&bp, &stamp, sizeof stamp) != sizeof stamp) {
            result = "Response Received - missing timestamp\n\n";
        } else {
            // Unsigned subtraction stays right when the clock wraps: sent at 0xFFFFFFF0 and
            // answered at 0x10 gives 32 ms.
            rtt = static_cast<int32>(static_cast<uint32>(msclock()) - static_cast<uint32>(stamp));
            // A null result marks success; rtt is meaningful only then.
            result = nullptr;
        }
        free_p(bp);
        break;
    }
    close_s(s);
    if (result == nullptr)
        tprintf("[%s]  rtt %ld ms\n\n", inet_ntoa(target), static_cast<long>(rtt));
    else
        k_tputs(result);
    return 0;
}
