// The "ax25" command family: station calls, system-wide link defaults,
// interface flags, beacons and the connection list.
//
// Every handler runs in the calling process and prints to its output only.
// Listings copy what they show before printing, because tprintf may wait
// and let the network and timer processes change or delete connections
// meanwhile; a handle typed by the operator is looked up in the live list
// (ax25_handle) before anything touches the block.
#include "ax25/ax25cmd.h"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ax25/ax25.h"
#include "ax25/ax25addr.h"
#include "ax25/lapbparm.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/cballoc.h"
#include "kernel/mbuf.h"
#include "socket/cmdarg.h"
#include "socket/sockio.h"

static int doaxalias(int argc, char *argv[], void *p);
static int doaxbbscall(int argc, char *argv[], void *p);
static int doaxbc(int argc, char *argv[], void *p);
static int doaxbcinterval(int argc, char *argv[], void *p);
static int doaxbcport(int argc, char *argv[], void *p);
static int doaxbctext(int argc, char *argv[], void *p);
static int doaxdigipeat(int argc, char *argv[], void *p);
static int doaxkick(int argc, char *argv[], void *p);
static int doaxmycall(int argc, char *argv[], void *p);
static int doaxreset(int argc, char *argv[], void *p);
static int doaxstatus(int argc, char *argv[], void *p);
static int doaxtimertype(int argc, char *argv[], void *p);
static int doaxttycall(int argc, char *argv[], void *p);

// "ax25 <name> [value]" for the numeric system-wide defaults.
template <int W> static int doaxparm(int argc, char *argv[], void *) {
    return ax25_parm(W, nullptr, argc, argv);
}

// Matched by prefix in this order: "heard" must come before "hearddest",
// "bc" before "bcinterval".
const struct cmds Axcmds[] = {
    {"alias", doaxalias, 0, 0, nullptr},
    {"bbscall", doaxbbscall, 0, 0, nullptr},
    {"bc", doaxbc, 0, 0, nullptr},
    {"bcinterval", doaxbcinterval, 0, 0, nullptr},
    {"bcport", doaxbcport, 0, 0, nullptr},
    {"blimit", doaxparm<AXP_BLIMIT>, 0, 0, nullptr},
    {"bctext", doaxbctext, 0, 0, nullptr},
    {"dest", doaxdest, 0, 0, nullptr},
    {"digipeat", doaxdigipeat, 0, 0, nullptr},
    {"filter", doaxfilter, 0, 0, nullptr},
    {"flush", doaxflush, 0, 0, nullptr},
    {"heard", doaxheard, 0, 0, nullptr},
    {"hearddest", doaxdest, 0, 0, nullptr},
    {"hport", doaxhport, 0, 0, nullptr},
    {"hsize", doaxhsize, 0, 0, nullptr},
    {"irtt", doaxparm<AXP_IRTT>, 0, 0, nullptr},
    {"kick", doaxkick, 0, 2, "ax25 kick <axcb>"},
    {"maxframe", doaxparm<AXP_MAXFRAME>, 0, 0, nullptr},
    {"maxwait", doaxparm<AXP_MAXWAIT>, 0, 0, nullptr},
    {"mycall", doaxmycall, 0, 0, nullptr},
    {"paclen", doaxparm<AXP_PACLEN>, 0, 0, nullptr},
    {"pthresh", doaxparm<AXP_PTHRESH>, 0, 0, nullptr},
    {"reset", doaxreset, 0, 2, "ax25 reset <axcb>"},
    {"retries", doaxparm<AXP_N2>, 0, 0, nullptr},
    {"route", doaxroute, 0, 0, nullptr},
    {"status", doaxstatus, 0, 0, nullptr},
    {"t2", doaxparm<AXP_T2>, 0, 0, nullptr},
    {"t3", doaxparm<AXP_T3>, 0, 0, nullptr},
    {"t4", doaxparm<AXP_T4>, 0, 0, nullptr},
    {"timertype", doaxtimertype, 0, 0, nullptr},
    {"ttycall", doaxttycall, 0, 0, nullptr},
    {"version", doaxparm<AXP_VERSION>, 0, 0, nullptr},
    {"window", doaxparm<AXP_WINDOW>, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int doax25(int argc, char *argv[], void *p) {
    return subcmd(Axcmds, argc, argv, p);
}

// ---- station calls ----

static int ax_showcall(const char *call) {
    char buf[AXBUF];
    tprintf("%s\n", pax25(buf, call));
    return 0;
}

// The alias as NET/ROM carries it: six blank-padded upper-case characters.
// Upper case keeps it the same alias as the AX.25 form setcall() makes.
static int ax_nralias(char *out, const char *text) {
    size_t n = strlen(text);
    if (n == 0 || n > ALEN)
        return -1;
    for (size_t i = 0; i < ALEN; i++)
        out[i] = i < n ? static_cast<char>(toupper(static_cast<unsigned char>(text[i]))) : ' ';
    out[ALEN] = '\0';
    return 0;
}

static int doaxalias(int argc, char *argv[], void *) {
    if (argc < 2)
        return ax_showcall(Myalias);
    char ax[ADDR_LEN];
    char nr[ALEN + 1];
    if (setcall(ax, argv[1]) == -1 || ax_nralias(nr, argv[1]) == -1) {
        k_tputs("can't set alias\n");
        memset(Myalias, 0, sizeof Myalias);
        memset(Nralias, 0, sizeof Nralias);
        return 1;
    }
    memcpy(Myalias, ax, sizeof Myalias);
    memcpy(Nralias, nr, sizeof Nralias);
    // The mailbox builds its NET/ROM identity from Nralias at every prompt.
    return 0;
}

static int doaxmycall(int argc, char *argv[], void *) {
    if (argc < 2)
        return ax_showcall(Mycall);
    if (setcall(Mycall, argv[1]) == -1)
        return 1;
    if (Bbscall[0] == '\0')
        memcpy(Bbscall, Mycall, ADDR_LEN);
    // Interfaces copied Mycall when they were attached and keep it.
    // The mailbox builds its NET/ROM identity from the calls at every prompt.
    return 0;
}

static int doaxbbscall(int argc, char *argv[], void *) {
    if (argc < 2)
        return ax_showcall(Bbscall);
    if (setcall(Bbscall, argv[1]) == -1)
        return 1;
    for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next)
        if (ifp->type == CLASS_AX25 && ifp->ax25 != nullptr && ifp->ax25->bbscall[0] == '\0')
            memcpy(ifp->ax25->bbscall, Bbscall, ADDR_LEN);
    return 0;
}

static int doaxttycall(int argc, char *argv[], void *) {
    if (argc < 2)
        return ax_showcall(Ttycall);
    return setcall(Ttycall, argv[1]) == -1 ? 1 : 0;
}

// ---- flags and system-wide values ----

static int doaxbcport(int argc, char *argv[], void *) {
    return setflag(argc, argv[1], IF_BEACON, argv[2]);
}

static int doaxdigipeat(int argc, char *argv[], void *) {
    return setflag(argc, argv[1], IF_DIGIPEAT, argv[2]);
}

static int doaxtimertype(int argc, char *argv[], void *) {
    return ax25_settype(&lapbtimertype, argc, argv);
}

// ---- beacons ----

static int doaxbc(int argc, char *argv[], void *) {
    if (argc < 2) {
        k_tputs("you need to specify an interface\n");
        return 1;
    }
    struct iface *ifp = if_lookup(argv[1]);
    if (ifp == nullptr) {
        tprintf(Badinterface, argv[1]);
        return 1;
    }
    if (ifp->type != CLASS_AX25 || ifp->ax25 == nullptr) {
        k_tputs("not an AX.25 interface\n");
        return 1;
    }
    ax_bc(ifp);
    start_timer(&Broadtimer);
    return 0;
}

static int doaxbcinterval(int argc, char *argv[], void *) {
    if (argc < 2) {
        tprintf("Broadcast timer %lu/%lu seconds\n",
                static_cast<unsigned long>(read_timer(&Broadtimer) / 1000),
                static_cast<unsigned long>(dur_timer(&Broadtimer) / 1000));
        return 0;
    }
    long secs = atol(argv[1]);
    // Deliberate: a negative period stops the timer and a huge one is held
    // at the largest the millisecond timer takes, instead of wrapping into
    // some arbitrary period.
    if (secs < 0)
        secs = 0;
    if (secs > static_cast<long>(UINT32_MAX / 1000))
        secs = static_cast<long>(UINT32_MAX / 1000);
    set_timer(&Broadtimer, static_cast<uint32>(secs) * 1000u);
    start_timer(&Broadtimer);
    return 0;
}

static int doaxbctext(int argc, char *argv[], void *) {
    if (argc < 2) {
        if (axbctext != nullptr)
            tprintf("Broadcast text: %s\n", axbctext);
        else
            k_tputs("not set\n");
        return 0;
    }
    k_free(axbctext);
    // An empty text clears it, as on the interfaces.
    axbctext = argv[1][0] != '\0' ? k_strdup(argv[1]) : nullptr;
    if (axbctext == nullptr)
        return 0;
    for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next)
        if (ifp->type == CLASS_AX25 && ifp->ax25 != nullptr && ifp->ax25->bctext == nullptr)
            ifp->ax25->bctext = k_strdup(axbctext);
    return 0;
}

// ---- connections ----

static int doaxkick(int, char *argv[], void *) {
    struct ax25_cb *cb = ax25_handle(argv[1]);
    if (cb == nullptr || kick_ax25(cb) == -1) {
        k_tputs("Not a valid control block\n");
        return 1;
    }
    return 0;
}

static int doaxreset(int, char *argv[], void *) {
    struct ax25_cb *cb = ax25_handle(argv[1]);
    if (cb == nullptr) {
        k_tputs("Not a valid control block\n");
        return 1;
    }
    reset_ax25(cb);
    return 0;
}

static unsigned long ax_cbhandle(const struct ax25_cb *cb) {
    return cb_handle(cb); // 8 digits: blocks come from cb_alloc
}

static std::string ax_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static std::string ax_fmt(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Remaining milliseconds of a running timer, or "stop".
static std::string ax_timerleft(struct timer *t, int32 div) {
    if (t->state != TIMER_RUN)
        return "stop";
    return ax_fmt("%lu", static_cast<unsigned long>(read_timer(t) / div));
}

// One connection in full, as one text.
static std::string ax_cbdetail(struct ax25_cb *cb) {
    char local[AXBUF], remote[AXBUF];
    std::string s = ax_fmt("%8.8lx %-9s %-9s %-6s %c%c", ax_cbhandle(cb), pax25(local, cb->local),
                           pax25(remote, cb->remote), cb->iface != nullptr ? cb->iface->name : "",
                           cb->flags.rejsent ? 'R' : ' ', cb->flags.remotebusy ? 'B' : ' ');
    s += ax_fmt(" %4d %4d", cb->vs, cb->vr);
    s += ax_fmt(" %02u/%02u %u", static_cast<unsigned>(cb->unack),
                static_cast<unsigned>(cb->maxframe), static_cast<unsigned>(cb->proto));
    s += ax_fmt(" %02u/%02u", cb->retries, cb->n2);
    s += ax_fmt(" %s\n", ax25_statename(cb->state));
    s += ax_fmt("srtt = %lu mdev = %lu ", static_cast<unsigned long>(cb->srt),
                static_cast<unsigned long>(cb->mdev));
    s += "T1: " + ax_timerleft(&cb->t1, 1) +
         ax_fmt("/%lu ms; ", static_cast<unsigned long>(dur_timer(&cb->t1)));
    s += "T3: " + ax_timerleft(&cb->t3, 1) +
         ax_fmt("/%lu ms; ", static_cast<unsigned long>(dur_timer(&cb->t3)));
    s += "T4: " + ax_timerleft(&cb->t4, 1000) +
         ax_fmt("/%lu sec\n", static_cast<unsigned long>(dur_timer(&cb->t4) / 1000));
    return s;
}

static int doaxstatus(int argc, char *argv[], void *) {
    if (argc >= 2) {
        struct ax25_cb *cb = ax25_handle(argv[1]);
        if (cb == nullptr) {
            k_tputs("Not a valid control block\n");
            return 1;
        }
        std::string s = "&AXB     Local     Remote    Iface  RB V(S) V(R) Unack P Retry State\n";
        s += ax_cbdetail(cb);
        k_tputs(s.c_str());
        return 0;
    }
    std::vector<std::string> rows;
    for (struct ax25_cb *cb = Ax25_cb; cb != nullptr; cb = cb->next) {
        char local[AXBUF], remote[AXBUF];
        rows.push_back(ax_fmt("%8.8lx %-8d%-8d%-10s%-10s%-7s%s\n", ax_cbhandle(cb),
                              static_cast<int>(len_q(cb->txq)), static_cast<int>(len_p(cb->rxq)),
                              pax25(remote, cb->remote), pax25(local, cb->local),
                              cb->iface != nullptr ? cb->iface->name : "",
                              ax25_statename(cb->state)));
    }
    if (k_tputs("&AXB     Snd-Q   Rcv-Q   Remote    Local     Iface  State\n") == -1)
        return 0;
    for (const std::string &r : rows)
        if (k_tputs(r.c_str()) == -1)
            break;
    return 0;
}
