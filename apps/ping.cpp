// The ping command: one echo request, or a repeating ping in a session of
// its own.
//
// doping() (process "ping", 512 words) -> resolve -> raw ICMP socket ->
//   one-shot: ping_expect() + pingem(), socket closed; the answer is
//     printed by echo_proc() in the network process;
//   repeating: newsession(PING) -> "pingtx" (pingem() every interval) while
//     this process reads the replies from the raw socket and prints the
//     statistics; a failing read (reset, close) ends the session.
// The two processes of a repeating ping share only their struct ping:
// pingtx writes sent and target, the reader everything else.
#include <cstdlib>
#include <cstring>

#include "console/cmdparse.h"
#include "console/session.h"
#include "inet/icmp.h"
#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockio.h"

#define PING_HDR_EVERY 20 // replies between repeats of the column header

static const char Ping_header[] = "      sent      rcvd    %       rtt   avg rtt      mdev\n";

// "pingtx": sends for ever; only killing (freesession) ends it.
static void pingtx(int s, void *p1, void *) {
    auto *pp = static_cast<struct ping *>(p1);
    for (;;) {
        if (pp->incflag) {
            int id = Command != nullptr ? Command->output : -1;
            if (id != -1) {
                ping_expect(id, 0, pp->target);
                pingem(s, pp->target, 0, static_cast<uint16>(id), pp->len);
            }
            pp->target++;
        } else {
            pingem(s, pp->target, static_cast<uint16>(pp->sent), static_cast<uint16>(s), pp->len);
        }
        pp->sent++;
        k_pause(pp->interval);
    }
}

// One reply off the raw socket: true when it answers one of our requests.
static bool ping_reply(struct ping *pp, int s, int32 from, struct mbuf **bpp, int32 *rtt) {
    struct icmp icmp{};
    if (ntohicmp(&icmp, bpp) != 0 || icmp.type != ICMP_ECHO_REPLY ||
        icmp.args.echo.id != static_cast<uint16>(s) || from != pp->target)
        return false;
    // Deliberate: besides the id, the reply must come from the target and
    // carry a sequence number already sent, so stray or forged replies
    // cannot skew the statistics. The window is the 16-bit sequence space.
    uint16 behind = static_cast<uint16>(static_cast<uint16>(pp->sent) - icmp.args.echo.seq);
    if (behind == 0 || static_cast<int32>(behind) > pp->sent)
        return false;
    int32 stamp;
    if (pullup(bpp, &stamp, sizeof stamp) != sizeof stamp)
        return false;
    // Modulo 2^32: the stamp comes off the wire and the clock wraps.
    *rtt = static_cast<int32>(static_cast<uint32>(msclock()) - static_cast<uint32>(stamp));
    return true;
}

static void ping_session(struct ping *pp, int s) {
    for (;;) {
        struct mbuf *bp = nullptr;
        struct sockaddr_in_k from{};
        int fromlen = sizeof from;
        if (recv_mbuf(s, &bp, 0, reinterpret_cast<char *>(&from), &fromlen) == -1)
            return;
        int32 rtt;
        bool ok = !pp->incflag &&
                  ping_reply(pp, s, static_cast<int32>(from.sin_addr), &bp, &rtt);
        free_p(bp);
        if (!ok)
            continue;
        if (pp->responses == 0) {
            pp->srtt = rtt;
            pp->mdev = 0;
        } else {
            int32 abserr = rtt > pp->srtt ? rtt - pp->srtt : pp->srtt - rtt;
            pp->srtt = ((7 * pp->srtt) + rtt + 4) >> 3;
            pp->mdev = ((3 * pp->mdev) + abserr + 2) >> 2;
        }
        pp->responses++;
        if (pp->responses % PING_HDR_EVERY == 0)
            k_tputs(Ping_header);
        int32 sent = pp->sent > 0 ? pp->sent : 1;
        tprintf("%10lu%10lu%5lu%10lu%10lu%10lu\n", static_cast<unsigned long>(pp->sent),
                static_cast<unsigned long>(pp->responses),
                static_cast<unsigned long>((pp->responses * 100 + sent / 2) / sent),
                static_cast<unsigned long>(rtt), static_cast<unsigned long>(pp->srtt),
                static_cast<unsigned long>(pp->mdev));
        tflush();
    }
}

int doping(int argc, char *argv[], void *) {
    long interval = 0;
    if (argc > 3) {
        if (!from_console())
            return 0;
        interval = atol(argv[3]);
    }
    long len = argc > 2 ? atol(argv[2]) : 0;
    if (len < 0)
        len = 0;
    if (len > 32000)
        len = 32000;
    tprintf("Resolving %s... ", argv[1]);
    tflush();
    int32 target = inet_resolve(argv[1]);
    if (target == 0) {
        tprintf("Unknown host %s\n", argv[1]);
        return 1;
    }
    int s = k_socket(AF_INET_K, SOCK_RAW_K, ICMP_PTCL);
    if (s == -1) {
        tprintf("Can't create socket\n");
        return 1;
    }
    if (interval <= 0) {
        // The reply line goes to our output, so that is the id.
        int id = Curproc->output;
        ping_expect(id, 0, target);
        pingem(s, target, 0, static_cast<uint16>(id), static_cast<uint16>(len));
        close_s(s);
        return 0;
    }

    struct session *sp = newsession(argv[1], PING, 0);
    if (sp == nullptr) {
        tprintf("Too many sessions\n");
        close_s(s);
        return 1;
    }
    sp->s = s;
    auto *pp = static_cast<struct ping *>(callocw(1, sizeof(struct ping)));
    pp->sp = sp;
    pp->target = target;
    pp->incflag = argc > 4;
    pp->interval = interval > INT32_MAX ? INT32_MAX : static_cast<int32>(interval);
    pp->len = static_cast<uint16>(len);
    tprintf("Pinging %s (%s)%s; data %d interval %lu ms:\n", argv[1], inet_ntoa(target),
            pp->incflag ? "++" : "", static_cast<int>(len), static_cast<unsigned long>(interval));
    if (!pp->incflag)
        k_tputs(Ping_header);
    tflush();
    sp->proc1 = newproc("pingtx", 300, pingtx, s, pp, nullptr, 0);
    ping_session(pp, s);
    // freesession kills pingtx before pp goes; a session someone else
    // already freed (which killed pingtx too) may have left its slot to a
    // new one, so check it is still ours.
    if (sp->type == PING && sp->proc == Curproc)
        freesession(sp);
    k_free(pp);
    return 0;
}
