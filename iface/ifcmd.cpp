// The interface commands: ifconfig (listing and the Ifcmds sub-commands) and
// detach.
//
// doifconfig() -> showiface() for every interface, or for one and its
// driver's `show`, or subcmd(Ifcmds) with the interface as p. A listing is
// taken in two steps: first everything printed is copied out of the records
// (nothing waits there), then it is formatted and written, which may wait
// in flow control or in the address formatter; an interface detached
// meanwhile therefore never leaves a dangling pointer behind. Sub-commands
// that wait (name resolution) check the record is still listed afterwards.
// All of it runs in the calling process.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "iface/iface.h"
#include "iface/ifint.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/cmdarg.h"
#include "socket/sockio.h"

#define NR_MTUMAX 236 // bytes: the most a NET/ROM datagram carries

static int doifax25(int argc, char *argv[], void *p);
static int doifbroadcast(int argc, char *argv[], void *p);
static int doifdescr(int argc, char *argv[], void *p);
static int doifencap(int argc, char *argv[], void *p);
static int doifforward(int argc, char *argv[], void *p);
static int doifipaddr(int argc, char *argv[], void *p);
static int doiflinkaddr(int argc, char *argv[], void *p);
static int doifmtu(int argc, char *argv[], void *p);
static int doifnetmask(int argc, char *argv[], void *p);
static int doiftcp(int argc, char *argv[], void *p);

// Deliberate: every sub-command that reads argv[1] requires it (with a usage
// line), so a missing value is reported instead of read past the words.
static const struct cmds Ifcmds[] = {
    {"ax25", doifax25, 0, 0, nullptr},
    {"broadcast", doifbroadcast, 0, 2, "broadcast <addr>"},
    {"description", doifdescr, 0, 2, "description <text>"},
    {"encapsulation", doifencap, 0, 2, "encapsulation <mode>"},
    {"forward", doifforward, 0, 2, "forward <iface>"},
    {"ipaddress", doifipaddr, 0, 2, "ipaddress <addr>"},
    {"linkaddress", doiflinkaddr, 0, 2, "linkaddress <addr>"},
    {"mtu", doifmtu, 0, 2, "mtu <n>"},
    {"netmask", doifnetmask, 0, 2, "netmask <mask>"},
    {"tcp", doiftcp, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// Stand-in for a sub-table whose module is not built in.
static const struct cmds Nocmds[] = {
    {nullptr, nullptr, 0, 0, nullptr},
};

// ---- listing ----

// What showiface prints about one interface, copied out of the record.
struct if_snap {
    std::string name;
    int32 addr, broadcast, netmask, flags;
    unsigned mtu, trace;
    const char *typname; // Iftypes rows are static; null = not set
    bool haslink;
    std::string link;    // formatted link address
    int type;
    bool axview;
    struct if_axview ax;
    std::string bctext;
    bool hasbctext;
    std::string axip;
    bool hasaxip;
    bool hasalias;
    std::string alias;
    bool hasforw;
    std::string forw;
    uint32 ipsndcnt, rawsndcnt, iprecvcnt, rawrecvcnt;
    int32 lastsent, lastrecv;
    bool hasdescr;
    std::string descr;
};

static void if_snapshot(struct iface *ifp, struct if_snap *s) {
    s->name = ifp->name;
    s->addr = ifp->addr;
    s->broadcast = ifp->broadcast;
    s->netmask = ifp->netmask;
    s->flags = ifp->flags;
    s->mtu = ifp->mtu;
    s->trace = ifp->trace;
    s->typname = ifp->iftype != nullptr ? ifp->iftype->name : nullptr;
    s->type = ifp->type;
    s->haslink = ifp->iftype != nullptr && ifp->iftype->format != nullptr && ifp->hwaddr != nullptr;
    s->axview = s->hasbctext = s->hasaxip = s->hasalias = false;
    if (s->haslink) {
        char buf[64] = "";
        ifp->iftype->format(buf, ifp->hwaddr);
        buf[sizeof buf - 1] = '\0';
        s->link = buf;
        if (ifp->type == CLASS_AX25 && If_hooks.axview != nullptr) {
            s->axview = true;
            s->ax = {};
            If_hooks.axview(ifp, &s->ax);
            s->ax.bbs[sizeof s->ax.bbs - 1] = '\0';
            s->ax.cdigi[sizeof s->ax.cdigi - 1] = '\0';
            s->hasbctext = s->ax.bctext != nullptr;
            if (s->hasbctext)
                s->bctext = s->ax.bctext;
            s->ax.bctext = nullptr;
        }
        if (ifp->type == CLASS_AX25 && If_hooks.axipdest != nullptr) {
            const char *d = If_hooks.axipdest(ifp);
            s->hasaxip = d != nullptr;
            if (s->hasaxip)
                s->axip = d;
        }
        if (ifp->type == CLASS_NETROM && If_hooks.nralias != nullptr) {
            const char *a = If_hooks.nralias();
            s->hasalias = true;
            s->alias = a != nullptr ? a : "";
        }
    }
    s->hasforw = ifp->forw != nullptr;
    if (s->hasforw)
        s->forw = ifp->forw->name;
    s->ipsndcnt = static_cast<uint32>(ifp->ipsndcnt);
    s->rawsndcnt = static_cast<uint32>(ifp->rawsndcnt);
    s->iprecvcnt = static_cast<uint32>(ifp->iprecvcnt);
    s->rawrecvcnt = static_cast<uint32>(ifp->rawrecvcnt);
    s->lastsent = ifp->lastsent;
    s->lastrecv = ifp->lastrecv;
    s->hasdescr = ifp->descr != nullptr;
    if (s->hasdescr)
        s->descr = ifp->descr;
}

static void appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void appendf(std::string &out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0) {
        size_t at = out.size();
        out.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(&out[at], static_cast<size_t>(n) + 1, fmt, ap2);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(ap2);
}

// Dotted text of an address (the IP module's formatter when it is built in).
static std::string if_ntoa(int32 addr) {
    if (If_hooks.ntoa != nullptr) {
        const char *t = If_hooks.ntoa(addr);
        return t != nullptr ? t : "";
    }
    auto a = static_cast<uint32>(addr);
    char buf[16];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
    return buf;
}

// May wait (address formatter); touches no interface record.
static std::string if_format(const struct if_snap &s) {
    std::string out;
    std::string addr = if_ntoa(s.addr);
    std::string bcast = if_ntoa(s.broadcast);
    appendf(out, "%-8s IP addr %s MTU %u Link encap ", s.name.c_str(), addr.c_str(), s.mtu);
    if (s.typname != nullptr)
        appendf(out, "%s\n", s.typname);
    else
        out += "not set\n";
    if (s.haslink) {
        appendf(out, "         Link addr %s", s.link.c_str());
        if (s.axview) {
            appendf(out, "   BBS %s", s.ax.bbs);
            if (s.ax.cdigi[0] != '\0')
                appendf(out, "   Cdigi %s", s.ax.cdigi);
            appendf(out, "   Paclen %d   Irtt %lu\n", s.ax.paclen, s.ax.irtt);
            if (s.hasbctext)
                appendf(out, "         BCText: %s\n", s.bctext.c_str());
            if (s.hasaxip)
                appendf(out, "         AXIP dest %s\n", s.axip.c_str());
        } else if (s.hasalias) {
            appendf(out, "   Alias %s\n", s.alias.c_str());
        } else {
            out += "\n";
            if (s.hasaxip)
                appendf(out, "         AXIP dest %s\n", s.axip.c_str());
        }
    }
    appendf(out, "         flags 0x%lx trace 0x%x netmask 0x%08lx broadcast %s\n",
            static_cast<unsigned long>(static_cast<uint32>(s.flags)), s.trace,
            static_cast<unsigned long>(static_cast<uint32>(s.netmask)), bcast.c_str());
    if (s.hasforw)
        appendf(out, "         output forward to %s\n", s.forw.c_str());
    int32 now = secclock();
    appendf(out, "         sent: ip %lu tot %lu idle %s\n", static_cast<unsigned long>(s.ipsndcnt),
            static_cast<unsigned long>(s.rawsndcnt), tformat(now - s.lastsent));
    appendf(out, "         recv: ip %lu tot %lu idle %s\n", static_cast<unsigned long>(s.iprecvcnt),
            static_cast<unsigned long>(s.rawrecvcnt), tformat(now - s.lastrecv));
    if (s.hasdescr)
        appendf(out, "         descr: %s", s.descr.c_str());
    return out;
}

void showiface(struct iface *ifp) {
    if (ifp == nullptr)
        return;
    struct if_snap s;
    if_snapshot(ifp, &s);
    k_tputs(if_format(s).c_str());
}

// ---- commands ----

int doifconfig(int argc, char *argv[], void *) {
    if (argc < 2) {
        std::vector<struct if_snap> all;
        for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next) {
            all.emplace_back();
            if_snapshot(ifp, &all.back());
        }
        for (const struct if_snap &s : all)
            if (k_tputs(if_format(s).c_str()) == -1)
                break;
        return 0;
    }
    struct iface *ifp = if_lookup(argv[1]);
    if (ifp == nullptr) {
        tprintf(Badinterface, argv[1]);
        return 1;
    }
    if (argc == 2) {
        showiface(ifp);
        if (if_listed(ifp) && ifp->show != nullptr)
            ifp->show(ifp);
        return 0;
    }
    return subcmd(Ifcmds, argc - 1, argv + 1, ifp);
}

int dodetach(int, char *argv[], void *) {
    struct iface *ifp = if_lookup(argv[1]);
    if (ifp == nullptr) {
        tprintf(Badinterface, argv[1]);
        return 1;
    }
    if (if_detach(ifp) == -1) {
        tprintf("Can't detach loopback or encap interface\n");
        return 1;
    }
    return 0;
}

// ---- ifconfig sub-commands: argv[0] is the sub-command, p the interface ----

static int doifax25(int argc, char *argv[], void *p) {
    return subcmd(If_hooks.axcmds != nullptr ? If_hooks.axcmds : Nocmds, argc, argv, p);
}

static int doiftcp(int argc, char *argv[], void *p) {
    return subcmd(If_hooks.tcpcmds != nullptr ? If_hooks.tcpcmds : Nocmds, argc, argv, p);
}

// Name or dotted quad to an address; 0 when unknown. May wait.
static int32 if_resolve(const char *name) {
    if (If_hooks.resolve != nullptr)
        return If_hooks.resolve(name);
    // Without the resolver only dotted quads are understood; like the
    // resolver, anything else is 0.
    uint32 a = 0;
    int parts = 0;
    const char *s = name;
    while (parts < 4) {
        char *end;
        unsigned long v = strtoul(s, &end, 10);
        if (end == s || v > 255)
            return 0;
        a = (a << 8) | static_cast<uint32>(v);
        parts++;
        if (*end == '\0')
            break;
        if (*end != '.')
            return 0;
        s = end + 1;
    }
    return static_cast<int32>(a << (8 * (4 - parts)));
}

static int doifbroadcast(int, char *argv[], void *p) {
    auto ifp = static_cast<struct iface *>(p);
    int32 a = if_resolve(argv[1]);
    if (!if_listed(ifp))
        return 1;
    if (If_hooks.rtdrop != nullptr)
        If_hooks.rtdrop(ifp->broadcast, 32, ifp);
    ifp->broadcast = a;
    if (If_hooks.rtadd != nullptr)
        If_hooks.rtadd(a, 32, ifp, 1);
    return 0;
}

static int doifdescr(int, char *argv[], void *p) {
    auto ifp = static_cast<struct iface *>(p);
    if (ifp == &Loopback || ifp == &Encap || ifp->type == CLASS_NETROM)
        return 0;
    k_free(ifp->descr);
    ifp->descr = nullptr;
    size_t n = strlen(argv[1]);
    if (n == 0)
        return 0;
    ifp->descr = static_cast<char *>(mallocw(n + 2));
    memcpy(ifp->descr, argv[1], n);
    ifp->descr[n] = '\n';
    ifp->descr[n + 1] = '\0';
    return 0;
}

static int doifencap(int, char *argv[], void *p) {
    if (setencap(static_cast<struct iface *>(p), argv[1]) == -1) {
        tprintf("Encapsulation mode '%s' unknown\n", argv[1]);
        return 1;
    }
    return 0;
}

static int doifforward(int, char *argv[], void *p) {
    auto ifp = static_cast<struct iface *>(p);
    struct iface *to = if_lookup(argv[1]);
    ifp->forw = to == ifp ? nullptr : to;
    return 0;
}

static int doifipaddr(int, char *argv[], void *p) {
    auto ifp = static_cast<struct iface *>(p);
    if (ifp == &Loopback) {
        tprintf("Cannot change IP address !\n");
        return 1;
    }
    int32 a = if_resolve(argv[1]);
    if (!if_listed(ifp))
        return 1;
    ifp->addr = a;
    return 0;
}

static int doiflinkaddr(int, char *argv[], void *p) {
    auto ifp = static_cast<struct iface *>(p);
    struct iftype *ift = ifp->iftype;
    if (ift == nullptr || ift->scan == nullptr || ift->hwalen <= 0) {
        tprintf("Can't set link address\n");
        return 1;
    }
    auto hw = static_cast<char *>(callocw(1, static_cast<size_t>(ift->hwalen)));
    // Deliberate: text the type cannot parse leaves the old address in place
    // (and fails) rather than storing whatever the scanner left behind.
    if (ift->scan(hw, argv[1]) != 0) {
        k_free(hw);
        tprintf("Can't set link address\n");
        return 1;
    }
    k_free(ifp->hwaddr);
    ifp->hwaddr = hw;
    if (ifp->type == CLASS_NETROM && If_hooks.nrlinkaddr != nullptr)
        If_hooks.nrlinkaddr(ifp);
    return 0;
}

static int doifmtu(int, char *argv[], void *p) {
    auto ifp = static_cast<struct iface *>(p);
    long mtu = strtol(argv[1], nullptr, 10);
    // Deliberate: an MTU below what every IP host must accept (or one that
    // does not fit 16 bits) is refused; IP could not send its own headers.
    if (mtu < IF_MINMTU || mtu > 65535) {
        tprintf("MTU must be between %d and 65535\n", IF_MINMTU);
        return 1;
    }
    ifp->mtu = static_cast<uint16>(mtu);
    if (ifp->type == CLASS_NETROM && ifp->mtu > NR_MTUMAX)
        ifp->mtu = NR_MTUMAX;
    return 0;
}

static int doifnetmask(int, char *argv[], void *p) {
    auto ifp = static_cast<struct iface *>(p);
    if (If_hooks.rtdrop != nullptr)
        If_hooks.rtdrop(ifp->addr & ifp->netmask, static_cast<unsigned>(mask2width(ifp->netmask)),
                        nullptr);
    // Hexadecimal, "ffffff00" or "0xffffff00".
    ifp->netmask = static_cast<int32>(htoi(argv[1]));
    if (If_hooks.rtadd != nullptr)
        If_hooks.rtadd(ifp->addr & ifp->netmask, static_cast<unsigned>(mask2width(ifp->netmask)),
                       ifp, 0);
    return 0;
}

int setflag(int argc, const char *ifname, long flag, const char *cmd) {
    if (argc == 1) {
        // Collected first: printing may wait, and an interface may go meanwhile.
        std::string names;
        for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next)
            if (ifp->flags & flag)
                names.append(ifp->name).append("\n");
        k_tputs(names.c_str());
        return 0;
    }
    struct iface *ifp = if_lookup(ifname);
    if (ifp == nullptr) {
        k_tputs("Interface \"");
        k_tputs(ifname != nullptr ? ifname : "");
        k_tputs("\" unknown\n");
        return 1;
    }
    if (argc == 2) {
        k_tputs((ifp->flags & flag) ? "On\n" : "Off\n");
        return 0;
    }
    int val;
    if (!bool_lookup(cmd, &val)) {
        bool_usage();
        return 0;
    }
    if (val)
        ifp->flags |= static_cast<int32>(flag);
    else
        ifp->flags &= ~static_cast<int32>(flag);
    return 0;
}
