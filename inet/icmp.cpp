// ICMP input and output, the header codec, echo replies for one-shot pings
// and the echo request sender.
//
// (ip_recv() ->) icmp_input() -> ntohicmp() -> by type: echo request ->
//   htonicmp() -> ip_send(); echo reply -> echo_proc(); unreachable, quench,
//   time exceeded -> icmp_report() and Icmplink[].funct.
// (ip_route() ->) icmp_output() -> htonip() of the returned header ->
//   htonicmp() -> ip_send(), which queues on Hopper; nothing is sent here.
//
// Everything here runs in the network process, except pingem() and
// ping_expect(), which run in the ping command's processes; none of it
// waits. The one-shot ping table is touched only in process context.
#include "inet/icmp.h"

#include <cstdio>
#include <cstring>

#include "inet/iproute.h"
#include "inet/netuser.h"
#include "kernel/mbuf.h"
#include "socket/cmdarg.h"
#include "socket/socket.h"
#include "socket/sockio.h"

struct mib_entry Icmp_mib[NUMICMPMIB + 1] = {
    {"", {0}},
    {"icmpInMsgs", {0}},
    {"icmpInErrors", {0}},
    {"icmpInDestUnreachs", {0}},
    {"icmpInTimeExcds", {0}},
    {"icmpInParmProbs", {0}},
    {"icmpInSrcQuenchs", {0}},
    {"icmpInRedirects", {0}},
    {"icmpInEchos", {0}},
    {"icmpInEchoReps", {0}},
    {"icmpInTimestamps", {0}},
    {"icmpInTimestampReps", {0}},
    {"icmpInAddrMasks", {0}},
    {"icmpInAddrMaskReps", {0}},
    {"icmpOutMsgs", {0}},
    {"icmpOutErrors", {0}},
    {"icmpOutDestUnreachs", {0}},
    {"icmpOutTimeExcds", {0}},
    {"icmpOutParmProbs", {0}},
    {"icmpOutSrcQuenchs", {0}},
    {"icmpOutRedirects", {0}},
    {"icmpOutEchos", {0}},
    {"icmpOutEchoReps", {0}},
    {"icmpOutTimestamps", {0}},
    {"icmpOutTimestampReps", {0}},
    {"icmpOutAddrMasks", {0}},
    {"icmpOutAddrMaskReps", {0}},
};

uint32 Icmp_drops[ICMPD_N];
const char *const Icmp_droplabels[ICMPD_N] = {
    "short header", "bad returned header", "unexpected echo reply", "reply socket busy or gone",
    "error suppressed",
};

const char *const Icmptypes[ICMP_TYPES] = {
    "Echo Reply", nullptr, nullptr, "Unreachable", "Source Quench", "Redirect", nullptr, nullptr,
    "Echo Request", nullptr, nullptr, "Time Exceeded", "Parameter Problem", "Timestamp",
    "Timestamp Reply", "Information Request", "Information Reply", nullptr, nullptr,
};
const char *const Unreach[NUNREACH] = {
    "Network", "Host", "Protocol", "Port", "Fragmentation", "Source route", "Dest net unknown",
    "Dest host unknown", "Source host isolated", "Net prohibited", "Host prohibited", "Net TOS",
    "Host TOS", "Administratively Prohibited",
};
const char *const Exceed[NEXCEED] = {"Time-to-live", "Fragment reassembly"};
const char *const Redirect[NREDIRECT] = {"Network", "Host", "TOS & Network", "TOS & Host"};

struct icmplink Icmplink[] = {
    {TCP_PTCL, nullptr},
    {0, nullptr},
};

int Icmp_echo = 1;
int Icmp_SQ = 1;
int Icmp_timeexceed = 1;
int Icmp_trace = 0;

int icmp_link_set(unsigned char proto, icmp_linkfn fn) {
    for (struct icmplink *lp = Icmplink; lp->proto != 0; lp++) {
        if (lp->proto == proto) {
            lp->funct = fn;
            return 0;
        }
    }
    return -1;
}

void icmp_init(void) {
    Ip_hooks.icmp_input = icmp_input;
    Ip_hooks.icmp_output = icmp_output;
    Ip_hooks.icmp_timeexceed = &Icmp_timeexceed;
}

// ---- codec ----

bool icmp_isquery(unsigned char type) {
    switch (type) {
    case ICMP_ECHO_REPLY:
    case ICMP_ECHO:
    case ICMP_TIMESTAMP:
    case ICMP_TIME_REPLY:
    case ICMP_INFO_RQST:
    case ICMP_INFO_REPLY:
        return true;
    default:
        return false;
    }
}

struct mbuf *htonicmp(struct icmp *icmp, struct mbuf *data) {
    struct mbuf *bp = pushdown(data, ICMPLEN);
    if (bp == nullptr)
        return nullptr;
    char *cp = bp->data;
    cp[0] = static_cast<char>(icmp->type);
    cp[1] = static_cast<char>(icmp->code);
    put16(cp + 2, 0);
    memset(cp + 4, 0, 4);
    if (icmp_isquery(icmp->type)) {
        put16(cp + 4, icmp->args.echo.id);
        put16(cp + 6, icmp->args.echo.seq);
    } else if (icmp->type == ICMP_DEST_UNREACH && icmp->code == ICMP_FRAG_NEEDED) {
        put16(cp + 6, icmp->args.mtu);
    } else if (icmp->type == ICMP_REDIRECT) {
        put32(cp + 4, icmp->args.address);
    } else if (icmp->type == ICMP_PARAM_PROB) {
        cp[4] = static_cast<char>(icmp->args.pointer);
    }
    uint16 sum = cksum(nullptr, bp, len_p(bp));
    put16(cp + 2, sum);
    return bp;
}

int ntohicmp(struct icmp *icmp, struct mbuf **bpp) {
    if (bpp == nullptr || len_p(*bpp) < ICMPLEN)
        return -1;
    char hdr[ICMPLEN];
    pullup(bpp, hdr, ICMPLEN);
    icmp->type = static_cast<unsigned char>(hdr[0]);
    icmp->code = static_cast<unsigned char>(hdr[1]);
    icmp->args.unused = 0;
    if (icmp_isquery(icmp->type)) {
        icmp->args.echo.id = get16(hdr + 4);
        icmp->args.echo.seq = get16(hdr + 6);
    } else if (icmp->type == ICMP_DEST_UNREACH && icmp->code == ICMP_FRAG_NEEDED) {
        icmp->args.mtu = get16(hdr + 6);
    } else if (icmp->type == ICMP_REDIRECT) {
        icmp->args.address = get32(hdr + 4);
    } else if (icmp->type == ICMP_PARAM_PROB) {
        icmp->args.pointer = static_cast<unsigned char>(hdr[4]);
    } else {
        icmp->args.unused = get32(hdr + 4);
    }
    return 0;
}

// ---- writing to a socket from the network process ----

// Writes text to s without waiting. 0, or -1 when nothing could go.
// Deliberate: the network process never blocks in flow control here; a
// client that stopped reading loses the line instead of stalling all input.
static int icmp_say(int s, const char *text) {
    int old = sockblock(s, 1);
    if (old == -1)
        return -1;
    int r = usputs(s, text);
    if (r != -1)
        r = usflush(s);
    sockblock(s, old);
    return r == -1 ? -1 : 0;
}

const char *icmp_text(char *buf, size_t size, const char *const tab[], unsigned n, unsigned code) {
    if (code < n && tab[code] != nullptr)
        return tab[code];
    snprintf(buf, size, "%u", code);
    return buf;
}

const char *icmp_codetext(char *buf, size_t size, int type, unsigned code) {
    switch (type) {
    case ICMP_DEST_UNREACH:
        return icmp_text(buf, size, Unreach, NUNREACH, code);
    case ICMP_REDIRECT:
        return icmp_text(buf, size, Redirect, NREDIRECT, code);
    case ICMP_TIME_EXCEED:
        return icmp_text(buf, size, Exceed, NEXCEED, code);
    default:
        return icmp_text(buf, size, nullptr, 0, code);
    }
}

// The error tracing of the icmp trace setting, to the command session.
static void icmp_report(int32 sender, const struct icmp *icmp, int32 dest) {
    bool want = Icmp_trace == 1
                    ? (icmp->type == ICMP_DEST_UNREACH || icmp->type == ICMP_QUENCH ||
                       icmp->type == ICMP_TIME_EXCEED)
                    : Icmp_trace == 2 && (icmp->type == ICMP_DEST_UNREACH ||
                                          icmp->type == ICMP_TIME_EXCEED);
    int out = console_output();
    if (!want || out == -1)
        return;
    char line[160], codebuf[8];
    const char *code = icmp_codetext(codebuf, sizeof codebuf, icmp->type, icmp->code);
    int n = snprintf(line, sizeof line, "ICMP from %s:", inet_ntoa(sender));
    n += snprintf(line + n, sizeof line - n, " dest %s %s ", inet_ntoa(dest),
                  Icmptypes[icmp->type]);
    snprintf(line + n, sizeof line - n, " %s\n", code);
    icmp_say(out, line);
}

// ---- input ----

void icmp_input(struct iface *, struct ip *ip, struct mbuf *bp, int rxbroadcast) {
    Icmp_mib[icmpInMsgs].value.integer++;
    int dlen = static_cast<int>(ip->length) - IPLEN - ip->optlen;
    if (rxbroadcast || dlen < 0 || dlen != len_p(bp) ||
        cksum(nullptr, bp, static_cast<uint16>(dlen)) != 0) {
        Icmp_mib[icmpInErrors].value.integer++;
        free_p(bp);
        return;
    }
    struct icmp icmp{};
    if (ntohicmp(&icmp, &bp) != 0) {
        Icmp_drops[ICMPD_SHORT]++;
        free_p(bp);
        return;
    }
    switch (icmp.type) {
    case ICMP_DEST_UNREACH:
    case ICMP_QUENCH:
    case ICMP_TIME_EXCEED: {
        Icmp_mib[icmp.type == ICMP_DEST_UNREACH ? icmpInDestUnreachs
                 : icmp.type == ICMP_QUENCH      ? icmpInSrcQuenchs
                                                 : icmpInTimeExcds]
            .value.integer++;
        struct ip oip{};
        if (ntohip(&oip, &bp) == -1) {
            Icmp_drops[ICMPD_BADINNER]++;
            break;
        }
        icmp_report(ip->source, &icmp, oip.dest);
        for (const struct icmplink *lp = Icmplink; lp->proto != 0; lp++) {
            if (lp->proto == oip.protocol && lp->funct != nullptr) {
                lp->funct(ip->source, oip.source, oip.dest, icmp.type, icmp.code, &bp);
                break;
            }
        }
        break;
    }
    case ICMP_ECHO: {
        Icmp_mib[icmpInEchos].value.integer++;
        icmp.type = ICMP_ECHO_REPLY;
        struct mbuf *tbp = htonicmp(&icmp, bp);
        bp = nullptr;
        if (tbp == nullptr)
            return;
        Icmp_mib[icmpOutEchoReps].value.integer++;
        ip_send(ip->dest, ip->source, ICMP_PTCL, static_cast<char>(ip->tos), 0, tbp, 0, 0, 0);
        return;
    }
    case ICMP_ECHO_REPLY:
        Icmp_mib[icmpInEchoReps].value.integer++;
        echo_proc(ip->source, ip->dest, &icmp, bp);
        return;
    case ICMP_REDIRECT:
        Icmp_mib[icmpInRedirects].value.integer++;
        break;
    case ICMP_PARAM_PROB:
        Icmp_mib[icmpInParmProbs].value.integer++;
        break;
    case ICMP_TIMESTAMP:
        Icmp_mib[icmpInTimestamps].value.integer++;
        break;
    case ICMP_TIME_REPLY:
        Icmp_mib[icmpInTimestampReps].value.integer++;
        break;
    default:
        break;
    }
    free_p(bp);
}

// ---- one-shot pings ----

struct ping_wait {
    int s;            // socket the reply line goes to; -1 = free
    uint64_t serial;  // the socket record's serial when the ping was sent
    uint16 seq;
    int32 target;
    int64_t when;     // msclock64() when sent
};
static struct ping_wait Ping_waits[PING_OUTSTANDING] = {
    {-1, 0, 0, 0, 0}, {-1, 0, 0, 0, 0}, {-1, 0, 0, 0, 0}, {-1, 0, 0, 0, 0},
    {-1, 0, 0, 0, 0}, {-1, 0, 0, 0, 0}, {-1, 0, 0, 0, 0}, {-1, 0, 0, 0, 0},
    {-1, 0, 0, 0, 0}, {-1, 0, 0, 0, 0}, {-1, 0, 0, 0, 0}, {-1, 0, 0, 0, 0},
    {-1, 0, 0, 0, 0}, {-1, 0, 0, 0, 0}, {-1, 0, 0, 0, 0}, {-1, 0, 0, 0, 0},
};

void ping_expect(int s, uint16 seq, int32 target) {
    struct usock *up = itop(s);
    if (up == nullptr)
        return;
    int64_t now = msclock64();
    struct ping_wait *slot = nullptr;
    for (auto &w : Ping_waits) {
        if (w.s != -1 && now - w.when > PING_FORGET_MS)
            w.s = -1;
        if (w.s == -1 && slot == nullptr)
            slot = &w;
    }
    if (slot == nullptr) {
        slot = &Ping_waits[0];
        for (auto &w : Ping_waits)
            if (w.when < slot->when)
                slot = &w;
    }
    *slot = ping_wait{s, up->serial, seq, target, now};
}

// Deliberate: a reply is printed only into the output of a one-shot ping
// that sent exactly this id, sequence and target and is still waiting,
// once. Taking the id alone as a socket number would let any host write
// text into whatever connection (a mailbox user's, say) now holds that
// number, and every duplicate would print again.
void echo_proc(int32 source, int32, struct icmp *icmp, struct mbuf *bp) {
    struct ping_wait *match = nullptr;
    int64_t now = msclock64();
    for (auto &w : Ping_waits) {
        if (w.s == -1)
            continue;
        if (now - w.when > PING_FORGET_MS) {
            w.s = -1;
            continue;
        }
        if (w.s == icmp->args.echo.id && w.seq == icmp->args.echo.seq && w.target == source) {
            match = &w;
            break;
        }
    }
    if (match == nullptr) {
        Icmp_drops[ICMPD_NOSESSION]++;
        free_p(bp);
        return;
    }
    int s = match->s;
    uint64_t serial = match->serial;
    match->s = -1;
    struct usock *up = itop(s);
    if (!Icmp_echo || up == nullptr || up->serial != serial || up->type == TYPE_RAW) {
        Icmp_drops[ICMPD_NOREPLYSOCK]++;
        free_p(bp);
        return;
    }
    char line[96];
    int32 stamp;
    if (pullup(&bp, &stamp, sizeof stamp) == sizeof stamp)
        snprintf(line, sizeof line, "%s: rtt %lu\n", inet_ntoa(source),
                 static_cast<unsigned long>(static_cast<uint32>(msclock()) -
                                            static_cast<uint32>(stamp)));
    else
        snprintf(line, sizeof line, "ICMP timestamp missing in %s response\n",
                 inet_ntoa(source));
    free_p(bp);
    if (icmp_say(s, line) != 0)
        Icmp_drops[ICMPD_NOREPLYSOCK]++;
}

int pingem(int s, int32 target, uint16 seq, uint16 id, uint16 len) {
    if (len > 32000)
        len = 32000;
    struct mbuf *data = ambufw(static_cast<uint16>(len + sizeof(int32)));
    // Host byte order: only this host reads the stamp back.
    int32 stamp = msclock();
    memcpy(data->data, &stamp, sizeof stamp);
    memset(data->data + sizeof stamp, 0x55, len);
    data->cnt = static_cast<uint16>(len + sizeof stamp);
    struct icmp icmp{};
    icmp.type = ICMP_ECHO;
    icmp.code = 0;
    icmp.args.echo.id = id;
    icmp.args.echo.seq = seq;
    struct mbuf *bp = htonicmp(&icmp, data);
    if (bp == nullptr)
        return -1;
    Icmp_mib[icmpOutEchos].value.integer++;
    Icmp_mib[icmpOutMsgs].value.integer++;
    struct sockaddr_in_k to{};
    to.sin_family = AF_INET_K;
    to.sin_addr = static_cast<uint32_t>(target);
    return send_mbuf(s, bp, 0, reinterpret_cast<const char *>(&to), sizeof to) == -1 ? -1 : 0;
}

// ---- output ----

// The output counter of each type; 0 where none.
static int icmp_outcounter(unsigned char type) {
    switch (type) {
    case ICMP_ECHO_REPLY: return icmpOutEchoReps;
    case ICMP_DEST_UNREACH: return icmpOutDestUnreachs;
    case ICMP_QUENCH: return icmpOutSrcQuenchs;
    case ICMP_REDIRECT: return icmpOutRedirects;
    case ICMP_ECHO: return icmpOutEchos;
    case ICMP_TIME_EXCEED: return icmpOutTimeExcds;
    case ICMP_PARAM_PROB: return icmpOutParmProbs;
    case ICMP_TIMESTAMP: return icmpOutTimestamps;
    case ICMP_TIME_REPLY: return icmpOutTimestampReps;
    case ICMP_ADDR_MASK: return icmpOutAddrMasks;
    case ICMP_ADDR_MASK_REPLY: return icmpOutAddrMaskReps;
    default: return 0;
    }
}

// An address no error may be sent to, or about a datagram sent to: none,
// the limited broadcast, multicast and the reserved class E.
static bool icmp_nothost(int32 addr) {
    uint32 a = static_cast<uint32>(addr);
    return a == 0 || a >= 0xe0000000u;
}

int icmp_output(struct ip *ip, struct mbuf *data, unsigned char type, unsigned char code,
                union icmp_args *args) {
    if (ip == nullptr)
        return -1;
    if (ip->protocol == ICMP_PTCL) {
        // No errors about errors. Deliberate: a returned datagram with no
        // ICMP type byte at all is treated like an error message.
        char t = 0;
        struct mbuf *c = data != nullptr ? copy_p(data, 1) : nullptr;
        if (c == nullptr || pullup(&c, &t, 1) != 1) {
            free_p(c);
            Icmp_drops[ICMPD_SUPPRESSED]++;
            return -1;
        }
        free_p(c);
        if (!icmp_isquery(static_cast<unsigned char>(t))) {
            Icmp_drops[ICMPD_SUPPRESSED]++;
            return -1;
        }
    }
    // Deliberate: no error about a fragment other than the first (it holds
    // no transport header, and for ICMP its first byte is no type), nor
    // about a datagram from no single host or to a broadcast or multicast
    // address, so one packet can never draw a storm of answers.
    if (ip->offset != 0 || icmp_nothost(ip->source) || icmp_nothost(ip->dest)) {
        Icmp_drops[ICMPD_SUPPRESSED]++;
        return -1;
    }

    uint16 dlen = len_p(data);
    uint16 take = dlen < 8 ? dlen : 8;
    struct mbuf *bp = nullptr;
    if (take > 0) {
        bp = copy_p(data, take);
        if (bp == nullptr) {
            Icmp_mib[icmpOutErrors].value.integer++;
            return -1;
        }
    }
    struct ip oip = *ip;
    bp = htonip(&oip, bp, IP_CS_NEW);
    if (bp == nullptr) {
        Icmp_mib[icmpOutErrors].value.integer++;
        return -1;
    }
    struct icmp icmp{};
    icmp.type = type;
    icmp.code = code;
    icmp.args.unused = 0;
    if (args != nullptr) {
        if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
            icmp.args.mtu = args->mtu;
        else if (type == ICMP_REDIRECT)
            icmp.args.address = args->address;
        else if (type == ICMP_PARAM_PROB)
            icmp.args.pointer = args->pointer;
        else if (icmp_isquery(type))
            icmp.args.echo = args->echo;
    }
    int counter = icmp_outcounter(type);
    if (counter != 0)
        Icmp_mib[counter].value.integer++;
    Icmp_mib[icmpOutMsgs].value.integer++;
    struct mbuf *msg = htonicmp(&icmp, bp);
    if (msg == nullptr) {
        Icmp_mib[icmpOutErrors].value.integer++;
        return -1;
    }
    uint16 length = static_cast<uint16>(ICMPLEN + IPLEN + ip->optlen + take);
    return ip_send(0, ip->source, ICMP_PTCL, static_cast<char>(ip->tos), 0, msg, length, 0, 0);
}
