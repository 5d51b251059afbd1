// AX.25 link parameters: the system-wide defaults, the per-interface block
// copied from them, "ifconfig <iface> ax25 ..." and the connection list.
//
// One table (Axparms) holds each numeric parameter's label, its system-wide
// variable and its field in struct ifax25, so "ax25 <name>" and "ifconfig
// <iface> ax25 <name>" cannot drift apart in label or setter. Runs in the
// calling process (commands, interface attach); never waits except in
// tprintf flow control, and nothing here is shared with the tick.
#include "ax25/lapbparm.h"

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "socket/cmdarg.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"

uint16 Paclen = 256;
int lapbtimertype = LAPB_EXPONENTIAL;
long Axirtt = 5000;
uint16 Axversion = 2;
long T2init = 1000;
long T3init = 0;
long T4init = 300;
uint16 N2 = 10;
uint16 Maxframe = 1;
uint16 Pthresh = 128;
uint16 Axwindow = 2048;
long Blimit = 30;
long Axmaxwait = 0;
char *axbctext;

struct ax25_cb *Ax25_cb;
const char *const Ax25states[LAPB_NSTATE] = {
    "", "Disconnected", "Listening", "Conn pending", "Disc pending", "Connected", "Recovery",
};
const char *const Axreasons[3] = {"Normal", "DM received", "Timeout"};

// ---- the parameter table ----

namespace {

// A 16-bit system-wide value kept in an int field, or a long in a long.
struct axparm {
    const char *label;
    uint16 *sys16;
    long *syslong;
    int ifax25::*if16;
    long ifax25::*iflong;
};

const struct axparm Axparms[AXP_N] = {
    {"Max frame length (bytes)", &Paclen, nullptr, &ifax25::paclen, nullptr},
    {"Initial RTT (ms)", nullptr, &Axirtt, nullptr, &ifax25::irtt},
    {"AX25 version", &Axversion, nullptr, &ifax25::version, nullptr},
    {"Resptime, T2 (ms)", nullptr, &T2init, nullptr, &ifax25::t2},
    {"Idle poll timer (ms)", nullptr, &T3init, nullptr, &ifax25::t3},
    {"Link redundancy timer (sec)", nullptr, &T4init, nullptr, &ifax25::t4},
    {"Retry limit", &N2, nullptr, &ifax25::n2, nullptr},
    {"Window size (frames)", &Maxframe, nullptr, &ifax25::maxframe, nullptr},
    {"Poll threshold (bytes)", &Pthresh, nullptr, &ifax25::pthresh, nullptr},
    {"AX25 receive window (bytes)", &Axwindow, nullptr, &ifax25::window, nullptr},
    {"blimit", nullptr, &Blimit, nullptr, &ifax25::blimit},
    {"retry maxwait", nullptr, &Axmaxwait, nullptr, &ifax25::maxwait},
};

} // namespace

int ax25_parm(int which, struct ifax25 *ifa, int argc, char *argv[]) {
    if (which < 0 || which >= AXP_N)
        return 1;
    const struct axparm &pp = Axparms[which];
    // Deliberate: paclen values the segmenter cannot cut data into (or that
    // a link's 16-bit copy would turn negative) are refused, on the system
    // and on interfaces alike, instead of hanging or wrapping the output.
    if (which == AXP_PACLEN && argc >= 2) {
        long v = strtol(argv[1], nullptr, 10);
        if (isalpha(static_cast<unsigned char>(argv[1][0])) || v < LAPB_MINPACLEN ||
            v > LAPB_MAXPACLEN) {
            tprintf("%s must be %i..%i\n", pp.label, LAPB_MINPACLEN, LAPB_MAXPACLEN);
            return 1;
        }
    }
    if (ifa == nullptr) {
        if (pp.sys16 != nullptr)
            return setshort(pp.sys16, pp.label, argc, argv);
        return setlong(pp.syslong, pp.label, argc, argv);
    }
    if (pp.iflong != nullptr)
        return setlong(&(ifa->*pp.iflong), pp.label, argc, argv);
    // The interface keeps an int, but the value goes through the same 16-bit
    // setter as the system-wide one, so both accept and show the same range.
    unsigned short v = static_cast<unsigned short>(ifa->*pp.if16);
    int rc = setshort(&v, pp.label, argc, argv);
    if (argc >= 2)
        ifa->*pp.if16 = v;
    return rc;
}

int ax25_settype(int *var, int argc, char *argv[]) {
    if (argc < 2) {
        k_tputs("AX25 timer type is ");
        switch (*var) {
        case LAPB_LINEAR:
            k_tputs("linear\n");
            break;
        case LAPB_ORIGINAL:
            k_tputs("original\n");
            break;
        default:
            k_tputs("exponential\n");
            break;
        }
        return 0;
    }
    switch (tolower(static_cast<unsigned char>(argv[1][0]))) {
    case 'e':
        *var = LAPB_EXPONENTIAL;
        return 0;
    case 'l':
        *var = LAPB_LINEAR;
        return 0;
    case 'o':
        *var = LAPB_ORIGINAL;
        return 0;
    default:
        k_tputs("usage: ax25 timertype [original|linear|exponential]\n");
        return 1;
    }
}

// ---- connections ----

int ax25val(const struct ax25_cb *cb) {
    if (cb == nullptr)
        return 0;
    for (const struct ax25_cb *p = Ax25_cb; p != nullptr; p = p->next)
        if (p == cb)
            return 1;
    return 0;
}

struct ax25_cb *ax25_handle(const char *text) {
    if (text == nullptr || *text == '\0')
        return nullptr;
    char *end;
    unsigned long long v = strtoull(text, &end, 16);
    if (*end != '\0')
        return nullptr;
    // The number is only compared with the addresses of live blocks, never
    // turned into a pointer itself.
    for (struct ax25_cb *p = Ax25_cb; p != nullptr; p = p->next)
        if (reinterpret_cast<uintptr_t>(p) == v)
            return p;
    return nullptr;
}

const char *ax25_statename(int state) {
    if (state < 0 || state >= LAPB_NSTATE)
        return "";
    return Ax25states[state];
}

// ---- the per-interface block ----

void ax25_ifinit(struct iface *ifp) {
    if (ifp == nullptr)
        return;
    if (ifp->ax25 == nullptr)
        ifp->ax25 = static_cast<struct ifax25 *>(callocw(1, sizeof(struct ifax25)));
    struct ifax25 *a = ifp->ax25;
    a->paclen = Paclen;
    a->lapbtimertype = lapbtimertype;
    a->irtt = Axirtt;
    a->version = Axversion;
    a->t2 = T2init;
    a->t3 = T3init;
    a->t4 = T4init;
    a->n2 = N2;
    a->maxframe = Maxframe;
    a->pthresh = Pthresh;
    a->window = Axwindow;
    a->blimit = Blimit;
    a->maxwait = Axmaxwait;
    k_free(a->bctext);
    a->bctext = k_strdup(axbctext);
    memset(a->cdigi, 0, sizeof a->cdigi);
    memcpy(a->bbscall, Bbscall, sizeof a->bbscall);
}

void ax25_iffree(struct iface *ifp) {
    if (ifp == nullptr || ifp->ax25 == nullptr)
        return;
    k_free(ifp->ax25->bctext);
    k_free(ifp->ax25);
    ifp->ax25 = nullptr;
}

// ---- ifconfig <iface> ax25 <name> [value] ----

namespace {

// The interface as the handlers get it, or null after saying why.
struct ifax25 *ifax_block(void *p) {
    auto ifp = static_cast<struct iface *>(p);
    if (ifp == nullptr || ifp->type != CLASS_AX25 || ifp->ax25 == nullptr) {
        k_tputs("not an AX.25 interface\n");
        return nullptr;
    }
    return ifp->ax25;
}

template <int W> int doifaxparm(int argc, char *argv[], void *p) {
    struct ifax25 *a = ifax_block(p);
    return a == nullptr ? 1 : ax25_parm(W, a, argc, argv);
}

int doifaxpaclen(int argc, char *argv[], void *p) {
    struct ifax25 *a = ifax_block(p);
    if (a == nullptr)
        return 1;
    int rc = ax25_parm(AXP_PACLEN, a, argc, argv);
    auto ifp = static_cast<struct iface *>(p);
    // NET/ROM datagrams carried on this port must fit one frame with the
    // 20 bytes of NET/ROM headers.
    // Deliberate: a paclen of 20 or less leaves the MTU alone instead of
    // making it zero or wrapping it to a huge value.
    if (rc == 0 && argc >= 2 && (ifp->flags & IF_NETROM) && a->paclen > 20) {
        for (struct iface *nr = Ifaces; nr != nullptr; nr = nr->next)
            if (nr->type == CLASS_NETROM && a->paclen - 20 < nr->mtu)
                nr->mtu = static_cast<uint16>(a->paclen - 20);
    }
    return rc;
}

int doifaxtimertype(int argc, char *argv[], void *p) {
    struct ifax25 *a = ifax_block(p);
    return a == nullptr ? 1 : ax25_settype(&a->lapbtimertype, argc, argv);
}

int doifaxbctext(int argc, char *argv[], void *p) {
    struct ifax25 *a = ifax_block(p);
    if (a == nullptr)
        return 1;
    if (argc < 2) {
        tprintf("Bctext : %s\n", a->bctext != nullptr ? a->bctext : "");
        return 0;
    }
    k_free(a->bctext);
    a->bctext = argv[1][0] != '\0' ? k_strdup(argv[1]) : nullptr;
    return 0;
}

// Shows or sets one of the interface's calls; an unparsable call fails
// without a word, as the station calls do.
int ifax_call(char *call, const char *label, int argc, char *argv[]) {
    if (argc < 2) {
        char buf[AXBUF];
        tprintf("%s %s\n", label, pax25(buf, call));
        return 0;
    }
    return setcall(call, argv[1]) == -1 ? 1 : 0;
}

int doifaxcdigi(int argc, char *argv[], void *p) {
    struct ifax25 *a = ifax_block(p);
    return a == nullptr ? 1 : ifax_call(a->cdigi, "Cdigi", argc, argv);
}

int doifaxbbscall(int argc, char *argv[], void *p) {
    struct ifax25 *a = ifax_block(p);
    return a == nullptr ? 1 : ifax_call(a->bbscall, "Bbscall", argc, argv);
}

void ax25_axview(struct iface *ifp, struct if_axview *v) {
    if (ifp == nullptr || ifp->ax25 == nullptr || v == nullptr)
        return;
    pax25(v->bbs, ifp->ax25->bbscall);
    if (ifp->ax25->cdigi[0] != '\0')
        pax25(v->cdigi, ifp->ax25->cdigi);
    else
        v->cdigi[0] = '\0';
    v->paclen = ifp->ax25->paclen;
    v->irtt = static_cast<unsigned long>(ifp->ax25->irtt);
    v->bctext = ifp->ax25->bctext;
}

} // namespace

const struct cmds Ifaxcmds[] = {
    {"bbscall", doifaxbbscall, 0, 0, nullptr},
    {"bctext", doifaxbctext, 0, 0, nullptr},
    {"blimit", doifaxparm<AXP_BLIMIT>, 0, 0, nullptr},
    {"cdigi", doifaxcdigi, 0, 0, nullptr},
    {"irtt", doifaxparm<AXP_IRTT>, 0, 0, nullptr},
    {"maxframe", doifaxparm<AXP_MAXFRAME>, 0, 0, nullptr},
    {"maxwait", doifaxparm<AXP_MAXWAIT>, 0, 0, nullptr},
    {"paclen", doifaxpaclen, 0, 0, nullptr},
    {"pthresh", doifaxparm<AXP_PTHRESH>, 0, 0, nullptr},
    {"retries", doifaxparm<AXP_N2>, 0, 0, nullptr},
    {"timertype", doifaxtimertype, 0, 0, nullptr},
    {"t2", doifaxparm<AXP_T2>, 0, 0, nullptr},
    {"t3", doifaxparm<AXP_T3>, 0, 0, nullptr},
    {"t4", doifaxparm<AXP_T4>, 0, 0, nullptr},
    {"version", doifaxparm<AXP_VERSION>, 0, 0, nullptr},
    {"window", doifaxparm<AXP_WINDOW>, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

void ax25_parminit(void) {
    If_hooks.ax25init = ax25_ifinit;
    If_hooks.ax25free = ax25_iffree;
    If_hooks.axcmds = Ifaxcmds;
    If_hooks.axview = ax25_axview;
    If_hooks.mycall = []() -> const char * { return Mycall; };
}
