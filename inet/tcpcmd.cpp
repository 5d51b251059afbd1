// The "tcp" console command and the per-interface "ifconfig <iface> tcp"
// sub-commands: settings, the status and view listings, kick, reset, rtt.
//
// dotcp() -> subcmd(Tcpcmds) -> do<verb>. Handlers run in the caller's
// process and print with tprintf to its output, which may wait; so every
// listing is first built from the live list into strings and only then
// printed, and a handle typed by the operator is checked against Tcbs.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "socket/cmdarg.h"
#include "iface/iface.h"
#include "inet/tcpint.h"
#include "kernel/cballoc.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"

// Operator commands here read and change TCP state from a user's process, through the global table
// Tcpcmds and the per-interface table Iftcpcmds. Numeric settings in both families pass through
// setvar() and setrange(), so a global value and its interface counterpart obey the same limits.
// Commands aimed at one connection first turn the typed text into a member of Tcbs with
// tcb_handle(), and touch the block only after that match. The listings walk Tcbs without
// printing, share tcb_bytes() for their byte counts and strf() for their formatting, and hand one
// finished text to tprintf().
static int dotcpblimit(int argc, char *argv[], void *p);
static int dotcpclean(int argc, char *argv[], void *p);
static int dotcpirtt(int argc, char *argv[], void *p);
static int dotcpkick(int argc, char *argv[], void *p);
static int dotcpmaxwait(int argc, char *argv[], void *p);
static int dotcpmss(int argc, char *argv[], void *p);
static int dotcpreset(int argc, char *argv[], void *p);
static int dotcpretries(int argc, char *argv[], void *p);
static int dotcprtt(int argc, char *argv[], void *p);
static int dotcpstat(int argc, char *argv[], void *p);
static int dotcpsyndata(int argc, char *argv[], void *p);
static int dotcptimer(int argc, char *argv[], void *p);
static int dotcptr(int argc, char *argv[], void *p);
static int dotcpview(int argc, char *argv[], void *p);
static int dotcpwindow(int argc, char *argv[], void *p);

// The number before the usage text counts the verb itself: kick and reset need 2 (verb, handle)
// and rtt needs 3 (verb, handle, value). Those three handlers read argv[1] and argv[2] without
// looking at argc, so the minimum here must follow any change in what they read. The entry with
// the null name ends the table.
static const struct cmds Tcpcmds[] = {
    {"blimit", dotcpblimit, 0, 0, nullptr},
    {"clean", dotcpclean, 0, 0, nullptr},
    {"irtt", dotcpirtt, 0, 0, nullptr},
    {"kick", dotcpkick, 0, 2, "tcp kick <tcb>"},
    {"maxwait", dotcpmaxwait, 0, 0, nullptr},
    {"mss", dotcpmss, 0, 0, nullptr},
    {"reset", dotcpreset, 0, 2, "tcp reset <tcb>"},
    {"retries", dotcpretries, 0, 0, nullptr},
    {"rtt", dotcprtt, 0, 3, "tcp rtt <tcb> <val>"},
    {"status", dotcpstat, 0, 0, nullptr},
    {"syndata", dotcpsyndata, 0, 0, nullptr},
    {"timertype", dotcptimer, 0, 0, nullptr},
    {"trace", dotcptr, 0, 0, nullptr},
    {"view", dotcpview, 0, 0, nullptr},
    {"window", dotcpwindow, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int dotcp(int argc, char *argv[], void *p) {
    return subcmd(Tcpcmds, argc, argv, p);
}

// --- settings ---

// Show (argc < 2, returns 1) or set *var within lo..hi (0, or 1 with the
// range printed for a value outside it or a word that is no number).
// Deliberate: every TCP setting is range-checked, so that no value can
// stall connections (a zero window or MSS) or overflow the timer
// arithmetic.
static int setrange(long *var, const char *label, int argc, char *argv[], long lo, long hi) {
    // Showing returns 1 like a refusal does, because setvar() takes 0 to mean that a new value is
    // there to be stored.
    if (argc < 2) {
        tprintf("%s: %ld\n", label, *var);
        return 1;
    }
    char *end;
    // strtol() sets errno on overflow but never clears it, so an old ERANGE left by some earlier
    // call would otherwise make a good number look bad.
    errno = 0;
    long val = strtol(argv[1], &end, 10);
    // A word with no digits leaves end at argv[1]. A number too large for long comes back clamped
    // with errno set, so both are refused before *var changes.
    if (end == argv[1] || errno != 0 || val < lo || val > hi) {
        tprintf("%s must be %ld..%ld\n", label, lo, hi);
        return 1;
    }
    *var = val;
    return 0;
}

#define MAXMS 86400000L // ms: a day, far beyond any useful wait

// Lets one range check on long serve settings of different types: the value is widened into v,
// checked there and cast back. The cast itself checks nothing, so lo..hi must lie within what T
// can hold.
template <typename T>
static int setvar(T *var, const char *label, int argc, char *argv[], long lo, long hi) {
    long v = static_cast<long>(*var);
    int r = setrange(&v, label, argc, argv, lo, hi);
    // Written only after a successful set, so showing a value or refusing one leaves the setting
    // untouched.
    if (r == 0)
        *var = static_cast<T>(v);
    return r;
}

// Only the first letter counts, in either case, so "l", "Lin" and "linear" all store 1. Unlike
// setrange(), showing the current value returns 0. An empty word matches neither letter and gets
// the usage line.
static int settimertype(int *var, int argc, char *argv[]) {
    if (argc < 2) {
        tprintf("Tcp timer type is %s\n", *var ? "linear" : "exponential");
        return 0;
    }
    switch (tolower(static_cast<unsigned char>(argv[1][0]))) {
    case 'l':
        *var = 1;
        return 0;
    case 'e':
        *var = 0;
        return 0;
    default:
        tprintf("use: tcp timertype [linear|exponential]\n");
        return 1;
    }
}

static int dotcpblimit(int argc, char *argv[], void *) {
    return setvar(&Tcp_blimit, "backoff limit", argc, argv, 0, 31);
}
static int dotcpmaxwait(int argc, char *argv[], void *) {
    return setvar(&Tcp_maxwait, "max. retry wait (ms)", argc, argv, 0, MAXMS);
}
static int dotcpmss(int argc, char *argv[], void *) {
    // The upper limit leaves room for both headers within IP's 16-bit total length: with 20 bytes
    // each, 65535 - 20 - 20 = 65495.
    return setvar(&Tcp_mss, "TCP MSS", argc, argv, TCP_MINMSS, 65535 - IPLEN - TCPLEN);
}
static int dotcpretries(int argc, char *argv[], void *) {
    return setvar(&Tcp_retries, "max. retries", argc, argv, 0, 1000000);
}
static int dotcpsyndata(int argc, char *argv[], void *) {
    return setbool(&Tcp_syndata, "TCP syn+data piggybacking", argc, argv);
}
static int dotcptimer(int argc, char *argv[], void *) {
    return settimertype(&tcptimertype, argc, argv);
}
static int dotcptr(int argc, char *argv[], void *) {
    return setbool(&Tcp_trace, "TCP state tracing", argc, argv);
}
static int dotcpwindow(int argc, char *argv[], void *) {
    // The window field of a TCP header has 16 bits, hence 65535 as the top.
    return setvar(&Tcp_window, "TCP window", argc, argv, 1, 65535);
}

static int dotcpirtt(int argc, char *argv[], void *) {
    int r = setvar(&Tcp_irtt, "TCP default irtt", argc, argv, 1, MAXMS);
    // Without a value, setvar() has just printed the default; the round trip times remembered per
    // address follow it. The result is then still setrange()'s 1.
    if (argc < 2) {
        std::vector<std::string> lines;
        char buf[96];
        for (const struct tcp_rtt &t : Tcp_rtt) {
            // Address 0 marks an entry of the table that holds no measurement.
            if (t.addr == 0)
                continue;
            snprintf(buf, sizeof buf, "%s: srtt %lu mdev %lu\n", inet_ntoa(t.addr),
                     (unsigned long)t.srtt, (unsigned long)t.mdev);
            lines.emplace_back(buf);
        }
        for (const auto &l : lines)
            tprintf("%s", l.c_str());
    }
    return r;
}

// --- handles ---

// The block a typed handle names, or null after "Not a valid control block".
static struct tcb *tcb_handle(const char *text) {
    // Parsed here rather than with htol(): a handle is a full host pointer.
    uintptr_t want = 0;
    // Reads hex digits up to the first other character and skips any x, so "0x1f" and "1f" both
    // give 31: 1, then 1 << 4 | 15. Text without a leading hex digit, or empty text, leaves want
    // at 0, which matches no block.
    for (const char *cp = text; *cp != '\0'; cp++) {
        const int c = tolower(static_cast<unsigned char>(*cp));
        if (c == 'x')
            continue;
        if (!isxdigit(c))
            break;
        want = want << 4 | static_cast<uintptr_t>(isdigit(c) ? c - '0' : c - 'a' + 10);
    }
    // The typed number is only compared with the addresses of listed blocks and never followed as
    // a pointer, so a mistyped or outdated handle ends in the message below.
    for (struct tcb *t = Tcbs; t != nullptr; t = t->next)
        if (reinterpret_cast<uintptr_t>(t) == want && want != 0)
            return t;
    tprintf("Not a valid control block\n");
    return nullptr;
}

static int dotcpkick(int, char *argv[], void *) {
    struct tcb *tcb = tcb_handle(argv[1]);
    if (tcb == nullptr)
        return 1;
    kick_tcp(tcb);
    return 0;
}

static int dotcpreset(int, char *argv[], void *) {
    struct tcb *tcb = tcb_handle(argv[1]);
    if (tcb == nullptr)
        return 1;
    reset_tcp(tcb);
    return 0;
}

static int dotcprtt(int, char *argv[], void *) {
    struct tcb *tcb = tcb_handle(argv[1]);
    if (tcb == nullptr)
        return 1;
    char *end;
    long val = strtol(argv[2], &end, 10);
    // errno need not be tested here: on overflow strtol() returns the largest or smallest long,
    // and both lie outside 0..MAXMS.
    if (end == argv[2] || val < 0 || val > MAXMS) {
        tprintf("rtt must be 0..%ld\n", MAXMS);
        return 1;
    }
    // MAXMS, 86400000, fits in an int32, so the cast loses nothing. Only the smoothed time is
    // replaced; the mean deviation stays, and later measurements in update() go on smoothing from
    // the new value.
    tcb->srtt = static_cast<int32>(val);
    return 0;
}

static int dotcpclean(int, char *[], void *) {
    // Resetting a connection can run upcalls that delete blocks, which would pull the list from
    // under a walk over Tcbs. The candidates are therefore collected first, each with its serial.
    std::vector<std::pair<struct tcb *, uint64_t>> v;
    for (struct tcb *t = Tcbs; t != nullptr; t = t->next)
        if (t->state == TCP_FINWAIT2)
            v.emplace_back(t, t->serial);
    for (auto [t, serial] : v)
        if (tcp_alive(t, serial))
            reset_tcp(t);
    return 0;
}

// --- listings ---

static unsigned long handle(const struct tcb *tcb) {
    return cb_handle(tcb); // 8 digits: blocks come from cb_alloc
}

// Bytes sent and received, without the sequence numbers SYN and FIN took.
void tcb_bytes(const struct tcb *tcb, unsigned long *sent, unsigned long *recvd) {
    // Sequence numbers subtract modulo 2^32, so a wrap does no harm: iss 0xfffffff0 and una 0x10
    // give 32, of which 31 are data once the SYN is taken off.
    long s = static_cast<long>(tcb->snd.una - tcb->iss);
    long r = static_cast<long>(tcb->rcv.nxt - tcb->irs);
    switch (tcb->state) {
    case TCP_LISTEN:
    case TCP_SYN_SENT:
        // No peer SYN has been taken yet, so irs and rcv.nxt say nothing about this connection.
        s = r = 0;
        break;
    case TCP_SYN_RECEIVED:
        // Our SYN is not acknowledged yet, so nothing sent counts; the peer's SYN has already
        // moved rcv.nxt by one.
        s = 0;
        r -= 1;
        break;
    case TCP_ESTABLISHED:
    case TCP_FINWAIT1:
        // One SYN each way. In FINWAIT1 our FIN is still unacknowledged, so snd.una does not
        // include it.
        s -= 1;
        r -= 1;
        break;
    case TCP_FINWAIT2:
        // Reaching this state means our FIN was acknowledged: with iss 1000 and 500 data bytes,
        // una is 1502, and 502 - 2 = 500.
        s -= 2;
        r -= 1;
        break;
    case TCP_TIME_WAIT:
        // SYN and FIN have been counted in both directions.
        s -= 2;
        r -= 2;
        break;
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
        // The peer's FIN has been received, but ours is not sent or not acknowledged yet.
        s -= 1;
        r -= 2;
        break;
    case TCP_CLOSED:
        break;
    }
    *sent = static_cast<unsigned long>(std::max(0L, s));
    *recvd = static_cast<unsigned long>(std::max(0L, r));
}

// The attribute makes the compiler check the arguments against the format, as it does for
// printf().
static std::string strf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static std::string strf(const char *fmt, ...) {
    // Each call yields at most 255 characters; vsnprintf() cuts the rest. Long text is therefore
    // put together from several calls, and whole listings are passed to tprintf() rather than
    // through here.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Reads the block throughout but prints nothing, so it must run to its end without waiting; the
// text it returns no longer depends on the block.
static std::string detail(struct tcb *tcb) {
    std::string out;
    struct socket l = tcb->conn.local, r = tcb->conn.remote;
    // Each address is copied into out before pinet() is called again, so it does not matter
    // whether pinet() reuses its result buffer.
    out += strf("Local: %s", pinet(&l));
    out += strf(" Remote: %s", pinet(&r));
    out += strf(" State: %s\n", Tcpstates[static_cast<int>(tcb->state)]);
    unsigned long sent, recvd;
    tcb_bytes(tcb, &sent, &recvd);
    out += "      Init seq    Unack     Next Resent CWind Thrsh  Wind  MSS Queue      Total\nSend:";
    // The widths follow the heading: "Send:" takes 5 columns and the first number 9, which ends it
    // under the 14 characters of "      Init seq". Change a width here and the heading and the
    // Recv line must change with it.
    out += strf("%9lx%9lx%9lx%7lu%6u%6u%6u%5u%6u%11lu\n", (unsigned long)tcb->iss,
                (unsigned long)tcb->snd.una, (unsigned long)tcb->snd.nxt,
                (unsigned long)tcb->resent, tcb->cwind, tcb->ssthresh, tcb->snd.wnd, tcb->mss,
                (unsigned)tcb->sndcnt, sent);
    out += "Recv:";
    // The gaps stand for columns with no receive counterpart: 9 blanks for Unack, 12 for CWind and
    // Thrsh, 5 for MSS.
    out += strf("%9lx         %9lx%7lu            %6u     %6u%11lu\n", (unsigned long)tcb->irs,
                (unsigned long)tcb->rcv.nxt, (unsigned long)tcb->rerecv, tcb->rcv.wnd,
                (unsigned)tcb->rcvcnt, recvd);
    // These segments arrived ahead of rcv.nxt; add_reseq() keeps them in sequence order, so the
    // gaps can be read off from top to bottom.
    if (tcb->reseq != nullptr) {
        out += "Reassembly queue:\n";
        for (const struct reseq *rp = tcb->reseq; rp != nullptr; rp = rp->next)
            out += strf("  seq x%lx %u bytes\n", (unsigned long)rp->seg.seq, rp->length);
    }
    if (tcb->backoff != 0)
        out += strf("Backoff %u ", (unsigned)tcb->backoff);
    // update() clears this flag when an ACK advances snd.una, so it shows a retransmission that
    // has not yet been answered by progress.
    if (tcb->flags.retran)
        out += "Retrying ";
    switch (tcb->timer.state) {
    case TIMER_STOP:
        out += "Timer stopped ";
        break;
    case TIMER_RUN:
        out += strf("Timer running (%ld/%ld ms) ", (long)read_timer(&tcb->timer),
                    (long)dur_timer(&tcb->timer));
        break;
    case TIMER_EXPIRE:
    default:
        out += "Timer expired ";
        break;
    }
    out += strf("SRTT %ld ms Mean dev %ld ms\n", (long)tcb->srtt, (long)tcb->mdev);
    return out;
}

void st_tcp(struct tcb *tcb) {
    // Callers outside this file may pass a pointer whose block is gone, so it is validated before
    // detail() reads through it.
    if (!tcpval(tcb))
        return;
    // detail() finishes before tprintf() can wait, and its temporary string lives until the call
    // returns, so the block may vanish during the output.
    tprintf("%s", detail(tcb).c_str());
}

static int dotcpstat(int argc, char *argv[], void *) {
    // Only the single letter "a" asks for all entries. As it is also a hex digit, the second
    // character must be the end of the word: "a0" is still looked up as a handle.
    if (argc >= 2 && !(tolower(static_cast<unsigned char>(argv[1][0])) == 'a' && argv[1][1] == '\0')) {
        struct tcb *tcb = tcb_handle(argv[1]);
        if (tcb == nullptr)
            return 1;
        st_tcp(tcb);
        return 0;
    }
    // A second word can only be "a" by now, which adds the listeners to the table.
    const bool all = argc >= 2;
    std::string out;
    int n = 0;
    for (int i = 1; i <= NUMTCPMIB; i++) {
        if (Tcp_mib[i].name[0] == '\0')
            continue; // the unused slot
        // The cast through uint32 keeps a counter with its top bit set from being sign-extended
        // into a huge 64-bit number.
        out += strf("(%2u)%-20s%10lu", i, Tcp_mib[i].name,
                    (unsigned long)(uint32)Tcp_mib[i].value.integer);
        // Two counters share a line: an odd n leaves the line open, an even one ends it. After the
        // loop, an odd total still needs its newline.
        out += (++n % 2) ? "     " : "\n";
    }
    if (n % 2)
        out += "\n";
    out += "&TCB     Rcv-Q Snd-Q  Local socket           Remote socket          State\n";
    for (struct tcb *tcb = Tcbs; tcb != nullptr; tcb = tcb->next) {
        if (tcb->state == TCP_LISTEN && !all)
            continue;
        struct socket l = tcb->conn.local, r = tcb->conn.remote;
        out += strf("%8.8lx%6u%6u  ", handle(tcb), (unsigned)tcb->rcvcnt, (unsigned)tcb->sndcnt);
        out += strf("%-23s", pinet(&l));
        out += strf("%-23s", pinet(&r));
        out += Tcpstates[static_cast<int>(tcb->state)];
        // The state must be tested as well as the flag, because clone_listener() copies the
        // listener's flags and its connections therefore carry clone too.
        if (tcb->state == TCP_LISTEN && tcb->flags.clone)
            out += " (S)";
        out += "\n";
    }
    tprintf("%s", out.c_str());
    return 0;
}

// The timer column of the timers view.
static std::string view_timer(struct tcb *tcb) {
    switch (tcb->timer.state) {
    case TIMER_STOP:
        return "      Stopped";
    case TIMER_RUN: {
        const long left = read_timer(&tcb->timer), dur = dur_timer(&tcb->timer);
        // The full duration picks the unit for both figures: 1500 of 3000 prints as (1500/3000)ms,
        // while 12500 of 64000 prints as (12/64)s, with fractions dropped.
        if (dur <= 9999)
            return strf(" Run (%ld/%ld)ms", left, dur);
        if (left / 1000 > 9999)
            return " Run (>9999/9999)s";
        return strf(" Run (%ld/%ld)s", left / 1000, dur / 1000);
    }
    case TIMER_EXPIRE:
    default:
        return "      Expired";
    }
}

static int dotcpview(int argc, char *argv[], void *) {
    // Bytes is the default view; as with the timer type, the first letter alone decides.
    bool timers = false;
    if (argc >= 2) {
        const int c = tolower(static_cast<unsigned char>(argv[1][0]));
        if (c == 't')
            timers = true;
        else if (c != 'b') {
            tprintf("Use: tcp view <bytes|timers>\n");
            return 1;
        }
    }
    std::vector<std::string> lines;
    for (struct tcb *tcb = Tcbs; tcb != nullptr; tcb = tcb->next) {
        if (tcb->state == TCP_LISTEN)
            continue;
        struct socket r = tcb->conn.remote, l = tcb->conn.local;
        std::string name = pinet(&r);
        const std::string lp = pinet(&l);
        const size_t colon = lp.rfind(':');
        name += colon == std::string::npos ? lp : lp.substr(colon);
        name += "/";
        name += Tcpstates[static_cast<int>(tcb->state)];
        // %-37s pads but does not cut, so a longer name would push the later columns out of line.
        // The cut falls on the end, where the state name is.
        if (name.size() > 37)
            name.resize(37);
        std::string line = strf("%-37s%8lx", name.c_str(), handle(tcb));
        if (timers) {
            line += strf(" %4u", (unsigned)tcb->backoff);
            line += tcb->flags.retran ? " Retry " : "  Try  ";
            line += view_timer(tcb);
            // Aligns the SRTT column. Name, handle, backoff and retry text take 37 + 8 + 5 + 7 =
            // 57 columns, which leaves 16 for the timer. The test also keeps the unsigned
            // subtraction from wrapping when the line is already longer.
            if (line.size() < 73)
                line.append(73 - line.size(), ' ');
            // Keeps the figure to four digits: 850 prints as " 850ms" and 12000 as "  12s", while
            // 86400000, the most "tcp rtt" accepts, becomes ">9999s".
            if (tcb->srtt <= 9999)
                line += strf("%4ldms", (long)tcb->srtt);
            else if (tcb->srtt / 1000 < 10000)
                line += strf("%4lds", (long)tcb->srtt / 1000);
            else
                line += ">9999s";
        } else {
            unsigned long sent, recvd;
            tcb_bytes(tcb, &sent, &recvd);
            line += strf("%10lu%7lu%10lu%7lu", sent, (unsigned long)tcb->resent, recvd,
                         (unsigned long)tcb->rerecv);
        }
        lines.push_back(line + "\n");
    }
    std::sort(lines.begin(), lines.end());
    std::string out = timers
        ? "Remote Socket:Port:Local Port/State   &TCB    Boff State       Timer      SRTT\n"
        : "                                                   Send  Send   Receive Receive\n"
          "Remote Socket:Port:Local Port/State   &TCB         Bytes Retries  Bytes Retries\n";
    for (const auto &l : lines)
        out += l;
    tprintf("%s", out.c_str());
    return 0;
}

// --- per interface: "ifconfig <iface> tcp ..." (p is the interface) ---

static struct iftcp *if_parms(void *p) {
    auto *ifp = static_cast<struct iface *>(p);
    // An interface may exist without TCP parameters; tcp_lookup() then uses def_iftcp for its
    // connections, and there is nothing here to show or set.
    if (ifp == nullptr || ifp->tcp == nullptr) {
        tprintf("No TCP parameters on this interface\n");
        return nullptr;
    }
    return ifp->tcp;
}

// Defines a handler whose body sees t, argc and argv by name. The body must return a value itself,
// since nothing follows it, and a comma outside parentheses would split it into extra macro
// arguments.
#define IFTCP(fn, body)                                                                            \
    static int fn(int argc, char *argv[], void *p) {                                               \
        struct iftcp *t = if_parms(p);                                                             \
        if (t == nullptr)                                                                          \
            return 1;                                                                              \
        body;                                                                                      \
    }

// These write to the structure that tcp_lookup() attaches to connections accepted on the
// interface. proc_syn() takes window and MSS from it when a SYN arrives, and cookie_synack()
// announces the same two.
IFTCP(doiftcpblimit, return setvar(&t->blimit, "backoff limit", argc, argv, 0, 31))
IFTCP(doiftcpirtt, return setvar(&t->irtt, "TCP default irtt", argc, argv, 1, MAXMS))
IFTCP(doiftcpmaxwait, return setvar(&t->maxwait, "max. retry wait (ms)", argc, argv, 0, MAXMS))
IFTCP(doiftcpmss, return setvar(&t->mss, "TCP MSS", argc, argv, TCP_MINMSS, 65535 - IPLEN - TCPLEN))
IFTCP(doiftcpretries, return setvar(&t->retries, "max. retries", argc, argv, 0, 1000000))
IFTCP(doiftcpsyndata, return setbool(&t->syndata, "TCP syn+data piggybacking", argc, argv))
IFTCP(doiftcptimer, return settimertype(&t->timertype, argc, argv))
IFTCP(doiftcpwindow, return setvar(&t->window, "TCP window", argc, argv, 1, 65535))

const struct cmds Iftcpcmds[] = {
    {"blimit", doiftcpblimit, 0, 0, nullptr},
    {"irtt", doiftcpirtt, 0, 0, nullptr},
    {"maxwait", doiftcpmaxwait, 0, 0, nullptr},
    {"mss", doiftcpmss, 0, 0, nullptr},
    {"retries", doiftcpretries, 0, 0, nullptr},
    {"syndata", doiftcpsyndata, 0, 0, nullptr},
    {"timertype", doiftcptimer, 0, 0, nullptr},
    {"window", doiftcpwindow, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};
