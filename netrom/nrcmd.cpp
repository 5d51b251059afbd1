// The "netrom" command family: interfaces, the node table and its filter,
// the timers and settings of both layers, and the circuit listings.
//
// donetrom() runs a sub-command of Nrcmds. Handlers print to the caller's
// output only and run in the caller; listings may wait in output flow
// control, so they copy what they show before printing (a table entry can
// go while they wait). Circuit handles are checked with nr4valcb().
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ax25/ax25.h"
#include "ax25/ax25cmd.h"
#include "ax25/lapbparm.h"
#include "socket/cmdarg.h"
#include "kernel/settings.h"
#include "socket/log.h"
#include "iface/iface.h"
#include "kernel/mbuf.h"
#include "netrom/netrom.h"
#include "netrom/nr4.h"
#include "netrom/nrint.h"
#include "socket/sockio.h"

// The interactive session of "netrom connect"/"split" lives with the
// applications, which set this before main(); unset, the words say so.
cmdfunc Nr_connect_cmd;

// Serves both "connect" and "split"; argv is passed on whole, so the hook can tell from argv[0]
// which word was used.
static int donrconnect(int argc, char *argv[], void *p) {
    if (Nr_connect_cmd == nullptr) {
        tprintf("%s: command not available in this build\n", argv[0]);
        return 1;
    }
    return Nr_connect_cmd(argc, argv, p);
}

namespace {

int Nr_sorttype = 0; // 0 by call, 1 by alias

// The interface argument of several commands: null after printing why.
struct iface *nr_ifarg(const char *name) {
    struct iface *ifp = if_lookup(name);
    if (ifp == nullptr) {
        tprintf(Badinterface, name);
        return nullptr;
    }
    // An interface that exists but was not enabled through donrif() or by other means is refused,
    // so callers can rely on the flag.
    if (!(ifp->flags & IF_NETROM)) {
        tprintf("%s is not active for netrom\n", name);
        return nullptr;
    }
    return ifp;
}

// Returns a string of its own rather than a pointer into the local buffer, so several calls can
// feed one printf. The temporaries last until that call has finished, which keeps their c_str()
// pointers valid.
std::string calltext(const char *call) {
    char buf[AXBUF];
    return pax25(buf, call);
}

// Both results are five characters wide, so the columns after them line up. A null route is
// accepted and gives blanks.
const char *xot(const struct nrroute_tab *rp) {
    return rp != nullptr && (rp->flags & (NRR_HOPS | NRR_IRTT)) ? "(XOT)" : "     ";
}

// Stops at the first blank or null and reads at most ALEN characters, so a padded alias such as
// "ABC   " becomes "ABC" and an unterminated one is not overrun.
std::string aliascut(const char *alias) {
    std::string a;
    for (int i = 0; i < ALEN && alias[i] != ' ' && alias[i] != '\0'; i++)
        a += alias[i];
    return a;
}

// Node text of a listing, at most 16 characters.
std::string nodeitem(const struct nrroute_tab *rp) {
    std::string call = calltext(rp->call), alias = aliascut(rp->alias);
    // The sort key comes first, so ordering the finished text orders the listing by call or by
    // alias. Without an alias the call stands alone in either mode.
    std::string s = alias.empty() ? call : Nr_sorttype ? alias + ":" + call : call + ":" + alias;
    // A nine-character call, a colon and a six-character alias make exactly 16, the column width
    // used by the listings.
    return s.substr(0, 16);
}

// Permanent is tested first, so a binding with both flags shows as P; B is what remains when
// neither is set.
char bindtype(const struct nr_bind *b) {
    return (b->flags & NRB_PERMANENT) ? 'P' : (b->flags & NRB_RECORDED) ? 'R' : 'B';
}

int nr_setflagbool(int *var, const char *label, int argc, char *argv[]) {
    setbool(var, label, argc, argv);
    return 0;
}

int doacktime(int argc, char *argv[], void *) {
    // nr4defaults() copies this value into the tack timer when a block is created.
    setint(&Nr4acktime, "Ack delay time (ms)", argc, argv);
    return 0;
}

// Hands the work to the ax25 command by putting that word in front: "alias X" arrives at doax25()
// as "ax25 alias X".
int donralias(int argc, char *argv[], void *p) {
    char w0[] = "ax25";
    char *av[NARG + 1];
    av[0] = w0;
    for (int i = 0; i < argc && i < NARG; i++)
        av[i + 1] = argv[i];
    // The count is capped at NARG, so the closing null still fits in the array of NARG + 1
    // pointers; words beyond that are dropped.
    av[argc + 1 > NARG ? NARG : argc + 1] = nullptr;
    int rc = doax25(argc + 1 > NARG ? NARG : argc + 1, av, p);
    // The interface hook runs only after a successful change, not when the alias was merely
    // displayed or was rejected.
    if (argc > 1 && rc == 0 && Nr_iface != nullptr && If_hooks.nrlinkaddr != nullptr)
        If_hooks.nrlinkaddr(Nr_iface);
    return rc;
}

// Uses argv[1] without looking at argc, because the Nrcmds entry asks for at least two words.
int dobcnodes(int, char *argv[], void *) {
    struct iface *ifp = nr_ifarg(argv[1]);
    if (ifp == nullptr)
        return 1;
    nr_bcnodes(ifp);
    return 0;
}

int dobcpoll(int, char *argv[], void *) {
    struct iface *ifp = nr_ifarg(argv[1]);
    if (ifp == nullptr)
        return 1;
    nr_bcpoll(ifp);
    return 0;
}

int donrcall(int argc, char *argv[], void *) {
    if (Nr_iface == nullptr) {
        k_tputs("Attach netrom interface first\n");
        return 1;
    }
    if (argc < 2) {
        if (Nr_iface->hwaddr == nullptr || Nr_iface->hwaddr[0] == '\0')
            k_tputs("not set\n");
        else
            tprintf("%s\n", calltext(Nr_iface->hwaddr).c_str());
        return 0;
    }
    // Nine characters are the longest callsign text: six for the call, a dash and a two-digit
    // SSID.
    if (strlen(argv[1]) > 9) {
        k_tputs("too long\n");
        return 1;
    }
    // Parsed into a local buffer first, so a bad callsign leaves the interface address as it was.
    char call[ADDR_LEN];
    if (setcall(call, argv[1]) == -1)
        return 1;
    memcpy(Nr_iface->hwaddr, call, ADDR_LEN);
    // The hook receives just the interface, so the new address has to be in place before it is
    // called.
    if (If_hooks.nrlinkaddr != nullptr)
        If_hooks.nrlinkaddr(Nr_iface);
    return 0;
}

int dochoketime(int argc, char *argv[], void *) {
    setint(&Nr4choketime, "Choke timeout (ms)", argc, argv);
    return 0;
}

int donrderate(int argc, char *argv[], void *) {
    return nr_setflagbool(&Nr_derate, "Derate flag", argc, argv);
}

int donrquorl(int argc, char *argv[], void *) {
    return nr_setflagbool(&Quorl, "QUORL mode", argc, argv);
}

int donrhidden(int argc, char *argv[], void *) {
    return nr_setflagbool(&Nr_hidden, "Hidden nodes", argc, argv);
}

int donrpromisc(int argc, char *argv[], void *) {
    return nr_setflagbool(&Nr_promisc, "Promiscuous flag", argc, argv);
}

// Without arguments lists the NET/ROM interfaces; with a name and a quality it enables one. The
// virtual netrom interface must exist first, because its mtu may be adjusted below.
int donrif(int argc, char *argv[], void *) {
    if (Nr_iface == nullptr) {
        k_tputs("Attach netrom interface first\n");
        return 1;
    }
    if (argc < 2) {
        k_tputs("Iface  Qual MinBcQual\n");
        for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next)
            if (ifp->flags & IF_NETROM)
                tprintf("%-6s %-3d    %d\n", ifp->name, ifp->quality, ifp->nr_autofloor);
        return 0;
    }
    if (argc < 3)
        return -1;
    struct iface *ifp = if_lookup(argv[1]);
    if (ifp == nullptr) {
        tprintf(Badinterface, argv[1]);
        return 1;
    }
    // This tests the interface type, not IF_NETROM as nr_ifarg() does, since setting that flag is
    // the purpose of the command.
    if (ifp->type != CLASS_AX25) {
        tprintf("Interface %s is not NETROM compatible\n", argv[1]);
        return 1;
    }
    ifp->flags |= IF_NETROM;
    long q = atol(argv[2]);
    // Out-of-range values are clamped instead of refused: 300 becomes 255, and 0, a negative
    // number or non-numeric text becomes 1.
    ifp->quality = q >= 256 ? 255 : q <= 0 ? 1 : static_cast<int>(q);
    // Without a third argument the global floor is copied as it stands at this moment.
    ifp->nr_autofloor = argc > 3 ? atoi(argv[3]) : static_cast<int>(Nr_autofloor);
    // Lowers the shared mtu so that a packet fits this port's frames: paclen 128 gives 108. It is
    // not raised again here, so the smallest port enabled sets the limit. A paclen of 20 or less
    // is ignored, as the result would not be positive.
    if (ifp->ax25 != nullptr && ifp->ax25->paclen - 20 < Nr_iface->mtu && ifp->ax25->paclen > 20)
        Nr_iface->mtu = static_cast<uint16>(ifp->ax25->paclen - 20);
    // Comes last, after the flag and qualities that make the port usable are set.
    nr_bcpoll(ifp);
    return 0;
}

int donrirtt(int argc, char *argv[], void *) {
    setint(&Nr4irtt, "Initial RTT (ms)", argc, argv);
    return 0;
}

int donrkick(int, char *argv[], void *) {
    struct nr4cb *cb = nr4_handle(argv[1]);
    // An unknown handle and a block refused by kick_nr4() give the same message. kick_nr4() may
    // end the circuit, so cb is not used afterwards.
    if (cb == nullptr || kick_nr4(cb) == -1) {
        k_tputs("Not a valid control block\n");
        return 1;
    }
    return 0;
}

int donrload(int, char *[], void *) {
    if (Nr_iface == nullptr) {
        k_tputs("Attach netrom interface first\n");
        return 1;
    }
    return nr_load(Netromfile) == -1 ? 1 : 0;
}

int donrsave(int, char *[], void *) {
    if (nr_save(Netromfile) == -1) {
        k_tputs("Can't write netrom save file!\n");
        return 1;
    }
    return 0;
}

int dominquality(int argc, char *argv[], void *) {
    if (argc < 2) {
        tprintf("%u\n", Nr_autofloor);
        return 0;
    }
    long q = atol(argv[1]);
    // Unlike the interface quality in donrif(), a bad value is refused and the old floor stays.
    // Non-numeric text reads as 0 and is refused too.
    if (q < 1 || q > 255) {
        k_tputs("maximum route quality is 255\n");
        return 1;
    }
    Nr_autofloor = static_cast<unsigned>(q);
    return 0;
}

int donrneighbour(int, char *[], void *) {
    std::vector<std::string> lines;
    for (auto *chain : Nrnbr_tab)
        for (const struct nrnbr_tab *np = chain; np != nullptr; np = np->next) {
            const struct nrroute_tab *rp = find_nrroute(np->call);
            unsigned q = 0, obs = 0;
            // Looks in the neighbour's own node entry for the binding that leads straight through
            // that neighbour; its quality and obsolescence count are shown. Both stay 0 when there
            // is no such binding.
            if (rp != nullptr)
                for (const struct nr_bind *b = rp->routes; b != nullptr; b = b->next)
                    if (b->via == np) {
                        q = b->quality;
                        obs = b->obsocnt;
                        break;
                    }
            unsigned total = np->tries + np->retries;
            // Share of first tries in all transmissions: 30 tries and 10 retries give 75. The zero
            // test avoids a division by zero, and the 64-bit constant keeps the product from
            // overflowing.
            int perc = np->tries == 0 ? 0 : static_cast<int>(np->tries * 100ull / total);
            char buf[160];
            // The leading mark shows a neighbour sent to within the last 60 seconds; a lastsent of
            // 0 counts as not sent. A neighbour without a node entry is listed as ##TEMP.
            snprintf(buf, sizeof buf, "%c %6s:%-9s %s %-6s %3d %3d  %3d %-5u %-5u   %2d %%",
                     secclock() - np->lastsent < 60 && np->lastsent != 0 ? '>' : ' ',
                     rp != nullptr ? rp->alias : "##TEMP",
                     calltext(np->call).c_str(), xot(rp), np->iface != nullptr ? np->iface->name : "",
                     static_cast<int>(q), static_cast<int>(obs), static_cast<int>(np->refcnt),
                     np->tries, np->retries, perc);
            std::string l = buf;
            if (rp != nullptr && (rp->flags & NRR_IRTT))
                l += " " + std::to_string(rp->irtt);
            lines.push_back(l + "\n");
        }
    k_tputs("Routes :\n   Neighbour             Port  Qual Obs Dest Tries Retries Perc Irtt\n");
    // A result of -1 from k_tputs() ends the listing early, which is still reported as success.
    for (const auto &l : lines)
        if (k_tputs(l.c_str()) == -1)
            return 0;
    k_tputs("\n");
    return 0;
}

int nfadd(int, char *argv[], void *) {
    char call[ADDR_LEN];
    if (setcall(call, argv[1]) == -1) {
        k_tputs("bad neighbor callsign\n");
        return -1;
    }
    struct iface *ifp = nr_ifarg(argv[2]);
    if (ifp == nullptr)
        return -1;
    // With no quality on the command line the filter entry takes the interface's own.
    unsigned q = ifp->quality;
    return nr_nfadd(call, ifp, q);
}

// The quality is optional: with four words it is parsed here, with three the call goes on to
// nfadd().
int nfaddq(int argc, char *argv[], void *p) {
    if (argc > 3) {
        char call[ADDR_LEN];
        if (setcall(call, argv[1]) == -1) {
            k_tputs("bad neighbor callsign\n");
            return -1;
        }
        struct iface *ifp = nr_ifarg(argv[2]);
        if (ifp == nullptr)
            return -1;
        long q = atol(argv[3]);
        // Clamped to 0..255, so -5 is stored as 0 and 300 as 255, where routeadd() would refuse
        // both.
        return nr_nfadd(call, ifp, q < 0 ? 0 : q > 255 ? 255 : static_cast<unsigned>(q));
    }
    return nfadd(argc, argv, p);
}

int nfdrop(int, char *argv[], void *) {
    char call[ADDR_LEN];
    if (setcall(call, argv[1]) == -1) {
        k_tputs("bad neighbor callsign\n");
        return -1;
    }
    struct iface *ifp = nr_ifarg(argv[2]);
    if (ifp == nullptr)
        return -1;
    return nr_nfdrop(call, ifp);
}

// Without an argument prints the current mode. Otherwise only the first letter counts, in either
// case, so "r" and "Reject" mean the same; an unknown letter leaves the mode unchanged.
int nfmode(int argc, char *argv[], void *) {
    if (argc < 2) {
        k_tputs("filter mode is ");
        switch (Nr_nfmode) {
        case NRNF_ACCEPT:
            k_tputs("accept\n");
            break;
        case NRNF_NOFILTER:
            k_tputs("none\n");
            break;
        case NRNF_REJECT:
            k_tputs("reject\n");
            break;
        default:
            k_tputs("some strange, unknown value\n");
            break;
        }
        return 0;
    }
    switch (tolower(static_cast<unsigned char>(argv[1][0]))) {
    case 'a':
        Nr_nfmode = NRNF_ACCEPT;
        return 0;
    case 'n':
        Nr_nfmode = NRNF_NOFILTER;
        return 0;
    case 'r':
        Nr_nfmode = NRNF_REJECT;
        return 0;
    default:
        k_tputs("modes are: none accept reject\n");
        return -1;
    }
}

// "mode" asks for no minimum number of words because nfmode() handles the bare form itself. The
// entry with the null name ends the table and holds the list of valid words.
const struct cmds Nfcmds[] = {
    {"add", nfaddq, 0, 3, "netrom nodefilter add <neighbor> <interface> [quality]"},
    {"drop", nfdrop, 0, 3, "netrom nodefilter drop <neighbor> <interface>"},
    {"mode", nfmode, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, "nodefilter subcommands: add drop mode"},
};

int donodefilter(int argc, char *argv[], void *p) {
    if (argc < 2) {
        std::vector<std::string> items;
        for (auto *chain : Nrnf_tab)
            for (const struct nrnf_tab *fp = chain; fp != nullptr; fp = fp->next) {
                char buf[64];
                snprintf(buf, sizeof buf, "%-7s  %-8s  %-3d   ", calltext(fp->neighbor).c_str(),
                         fp->iface != nullptr ? fp->iface->name : "", static_cast<int>(fp->quality));
                items.push_back(buf);
            }
        // Three entries go on a line. Seven entries print as 3, 3 and 1, and the test after the
        // loop closes the unfinished last line.
        for (size_t i = 0; i < items.size(); i++) {
            if (k_tputs(items[i].c_str()) == -1)
                return 0;
            if (i % 3 == 2)
                k_tputs("\n");
        }
        if (items.size() % 3 != 0)
            k_tputs("\n");
        return 0;
    }
    return subcmd(Nfcmds, argc, argv, p);
}

// Shared by the two periodic timers. Without an argument it prints remaining and full time in
// whole seconds, so 1999 ms shows as 1.
int nr_showtimer(struct timer *t, const char *name, int argc, char *argv[]) {
    if (argc < 2) {
        tprintf("%s %lu/%lu seconds\n", name, static_cast<unsigned long>(read_timer(t) / 1000),
                static_cast<unsigned long>(dur_timer(t) / 1000));
        return 0;
    }
    long secs = atol(argv[1]);
    // Stopped before the value is looked at, so 0, a negative number or non-numeric text switches
    // the timer off. An argument of 60 restarts it with 60000 ms.
    stop_timer(t);
    if (secs > 0) {
        set_timer(t, static_cast<uint32>(secs) * 1000u);
        start_timer(t);
    }
    return 0;
}

int donodetimer(int argc, char *argv[], void *) {
    return nr_showtimer(&Nodetimer, "Nodetimer", argc, argv);
}

int doobsotimer(int argc, char *argv[], void *) {
    return nr_showtimer(&Obsotimer, "Obsotimer", argc, argv);
}

int donrqlimit(int argc, char *argv[], void *) {
    // recv_nr4() compares the receive queue with this limit to decide when a full circuit may open
    // again.
    setshort(&Nr4qlimit, "Queue limit (bytes)", argc, argv);
    return 0;
}

// --- route ---

struct nodecopy {
    // Both the sort key and the text that is printed, built once for each node.
    std::string item;
    const struct nrroute_tab *rp;
};

// Collects nodes from all hash chains and orders them by their text. Unless hidden is true,
// aliases starting with '#' are left out.
std::vector<nodecopy> sorted_nodes(bool hidden) {
    std::vector<nodecopy> v;
    for (auto *chain : Nrroute_tab)
        for (const struct nrroute_tab *rp = chain; rp != nullptr; rp = rp->next) {
            if (!hidden && rp->alias[0] == '#')
                continue;
            v.push_back({nodeitem(rp), rp});
        }
    std::sort(v.begin(), v.end(), [](const nodecopy &a, const nodecopy &b) { return a.item < b.item; });
    return v;
}

// Puts the whole listing into one string before the single output call, so the node table is no
// longer read while output waits.
int nr_routelist(void) {
    std::vector<nodecopy> v = sorted_nodes(Nr_hidden != 0);
    std::string out;
    size_t n = 0;
    for (const auto &e : v) {
        char buf[32];
        snprintf(buf, sizeof buf, "%-16s  ", e.item.c_str());
        out += buf;
        // Breaks the line after every fourth node; five nodes give a line of four and one of one,
        // closed by the test below.
        if (++n % 4 == 0)
            out += "\n";
    }
    if (n % 4 != 0)
        out += "\n";
    k_tputs(out.c_str());
    return 0;
}

// Formats one line for a single binding, so a node with three routes appears three times. A
// missing neighbour or interface leaves its column blank.
std::string bindline(const struct nrroute_tab *rp, const struct nr_bind *b) {
    char buf[160];
    snprintf(buf, sizeof buf, "%-16s %s %3d %3d %-8s %-9s %c %-5u", nodeitem(rp).c_str(), xot(rp),
             static_cast<int>(b->quality), static_cast<int>(b->obsocnt),
             b->via != nullptr && b->via->iface != nullptr ? b->via->iface->name : "",
             b->via != nullptr ? calltext(b->via->call).c_str() : "", bindtype(b), b->usage);
    std::string s = buf;
    // The hop count is appended only when the node's flags say one is present.
    if (rp->flags & NRR_HOPS)
        s += "    " + std::to_string(rp->hops);
    return s + "\n";
}

int nr_routeinfo_all(void) {
    std::vector<std::string> lines;
    for (auto *chain : Nrroute_tab)
        for (const struct nrroute_tab *rp = chain; rp != nullptr; rp = rp->next)
            for (const struct nr_bind *b = rp->routes; b != nullptr; b = b->next)
                lines.push_back(bindline(rp, b));
    // Each line starts with the node text, so sorting whole lines groups a node's bindings and
    // follows the chosen sort type.
    std::sort(lines.begin(), lines.end());
    // The old paging setting is kept and put back at the end; this is why the loop below uses
    // break and not return when output fails.
    int oflow = cmd_paging(1);
    tprintf("%-16s      Qual Obs Port    Neighbor Type Usage Hops\n",
            Nr_sorttype ? "Alias:Node" : "Node:Alias");
    for (const auto &l : lines)
        if (k_tputs(l.c_str()) == -1)
            break;
    cmd_paging(oflow);
    return 0;
}

int nr_routeinfo(const char *arg) {
    char call[ADDR_LEN], alias[ALEN + 1];
    struct nrroute_tab *rp = nullptr;
    // The argument is tried as an alias first, then as a callsign, so a node whose alias looks
    // like a callsign is found by the alias.
    if (putalias(alias, arg, 0) == 0)
        rp = find_nralias(alias);
    if (rp == nullptr && setcall(call, arg) == 0)
        rp = find_nrroute(call);
    if (rp == nullptr) {
        k_tputs("no such node\n\n");
        return 1;
    }
    std::string out = "      Node                 Neighbour          Port   Qual Obs Type Usage Hops Irtt\n";
    char buf[200];
    snprintf(buf, sizeof buf, "%6s:%-9s %s ", aliascut(rp->alias).c_str(), calltext(rp->call).c_str(),
             xot(rp));
    out += buf;
    bool first = true;
    for (const struct nr_bind *b = rp->routes; b != nullptr; b = b->next) {
        // Further routes are indented by the width of the node part printed once above: 6 + 1 + 9
        // + 1 + 5 + 1 = 23 characters.
        if (!first)
            out += std::string(23, ' ');
        first = false;
        // Alias, hops and round-trip time in this row come from the neighbour's own node entry,
        // not from the node asked about; without such an entry it shows as ##gone.
        const struct nrroute_tab *np = b->via != nullptr ? find_nrroute(b->via->call) : nullptr;
        snprintf(buf, sizeof buf, "%6s:%-9s %s %-6s %3d  %3d  %c   %-5u",
                 np != nullptr ? np->alias : "##gone",
                 b->via != nullptr ? calltext(b->via->call).c_str() : "", xot(np),
                 b->via != nullptr && b->via->iface != nullptr ? b->via->iface->name : "",
                 static_cast<int>(b->quality), static_cast<int>(b->obsocnt), bindtype(b), b->usage);
        out += buf;
        if (np != nullptr && (np->flags & NRR_HOPS)) {
            snprintf(buf, sizeof buf, " %3u", np->hops);
            out += buf;
        } else if (np != nullptr && (np->flags & NRR_IRTT)) {
            // Four blanks stand in for the missing hop count, which is four wide, so the
            // round-trip time stays in its column.
            out += "    ";
        }
        if (np != nullptr && (np->flags & NRR_IRTT))
            out += "  " + std::to_string(np->irtt);
        out += "\n";
    }
    out += "\n";
    k_tputs(out.c_str());
    return 0;
}

int routeadd(int argc, char *argv[], void *) {
    char alias[ALEN + 1], dest[ADDR_LEN], nbr[ADDR_LEN];
    if (putalias(alias, argv[1], 1) == -1)
        return -1;
    if (setcall(dest, argv[2]) == -1) {
        k_tputs("bad destination callsign\n");
        return -1;
    }
    struct iface *ifp = nr_ifarg(argv[3]);
    if (ifp == nullptr)
        return -1;
    long q = atol(argv[4]);
    // A quality outside 0..255 is refused before anything is entered in the table.
    if (q >= 256 || q < 0) {
        k_tputs("maximum route quality is 255\n");
        return -1;
    }
    // More words than the neighbour would be digipeaters, which this command does not take.
    if (argc > 6) {
        k_tputs("Use the ax25 route command to specify digipeaters\n");
        return -1;
    }
    if (setcall(nbr, argv[5]) == -1) {
        k_tputs("bad neighbor callsign\n");
        return -1;
    }
    // The neighbour needs a node entry of its own before it can be used as a next hop. If it has
    // none, one is made that leads to itself, under the placeholder alias and with the same
    // quality.
    if (find_nrroute(nbr) == nullptr)
        nr_routeadd("##TEMP", nbr, ifp, static_cast<unsigned>(q), nbr, 0, 1);
    return nr_routeadd(alias, dest, ifp, static_cast<unsigned>(q), nbr, 1, 0);
}

// A binding is identified by destination, neighbour and interface together, so other routes to the
// same destination are not named by this call.
int routedrop(int, char *argv[], void *) {
    char dest[ADDR_LEN], nbr[ADDR_LEN];
    if (setcall(dest, argv[1]) == -1) {
        k_tputs("bad destination callsign\n");
        return -1;
    }
    if (setcall(nbr, argv[2]) == -1) {
        k_tputs("bad neighbor callsign\n");
        return -1;
    }
    struct iface *ifp = nr_ifarg(argv[3]);
    if (ifp == nullptr)
        return -1;
    return nr_routedrop(dest, nbr, ifp);
}

int routeinfo(int argc, char *argv[], void *) {
    return argc < 2 ? nr_routeinfo_all() : nr_routeinfo(argv[1]);
}

// The setting changes how nodeitem() builds its text, and so affects both the order and the layout
// of the node and route listings.
int routesort(int argc, char *argv[], void *) {
    if (argc < 2) {
        tprintf("Netrom Sort by %s\n", Nr_sorttype ? "Alias" : "Call");
        return 0;
    }
    switch (tolower(static_cast<unsigned char>(argv[1][0]))) {
    case 'a':
        Nr_sorttype = 1;
        return 0;
    case 'c':
        Nr_sorttype = 0;
        return 0;
    default:
        k_tputs("usage: netrom sort [alias|call]\n");
        return -1;
    }
}

// The fourth field counts the sub-command word too: "add" and its five arguments make 6. This lets
// routeadd() and routedrop() use their arguments without checking for missing ones.
const struct cmds Routecmds[] = {
    {"add", routeadd, 0, 6, "netrom route add <alias> <destination> <interface> <quality> <neighbor>"},
    {"drop", routedrop, 0, 4, "netrom route drop <destination> <neighbor> <interface>"},
    {"info", routeinfo, 0, 0, nullptr},
    {"sort", routesort, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, "routing subcommands: add drop info sort"},
};

// The bare command prints the short node list; anything after it is looked up as a sub-command.
int donrroute(int argc, char *argv[], void *p) {
    if (argc < 2)
        return nr_routelist();
    return subcmd(Routecmds, argc, argv, p);
}

int donrreset(int, char *argv[], void *) {
    struct nr4cb *cb = nr4_handle(argv[1]);
    if (cb == nullptr) {
        k_tputs("Not a valid control block\n");
        return 1;
    }
    // The handle was just matched against the live circuits, so the result needs no test. The
    // block may be gone afterwards and is not used again.
    reset_nr4(cb);
    return 0;
}

int donrretries(int argc, char *argv[], void *) {
    setshort(&Nr4retries, "Retry limit", argc, argv);
    return 0;
}

// Gives the remaining milliseconds of a running timer; one that is stopped or has expired reads
// "stop".
std::string tmtext(struct timer *t) {
    char buf[48];
    if (t->state == TIMER_RUN)
        snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(read_timer(t)));
    else
        snprintf(buf, sizeof buf, "stop");
    return buf;
}

int nr4status_one(struct nr4cb *cb) {
    std::string lu = calltext(cb->local.user), ru = calltext(cb->remote.user),
                rn = calltext(cb->remote.node);
    tprintf("Local: %s %d/%d Remote: %s @ %s %d/%d State: %s\n", lu.c_str(), cb->mynum, cb->myid,
            ru.c_str(), rn.c_str(), cb->yournum, cb->yourid, Nr4states[cb->state]);
    // RxQ is a byte count, from len_p(), while TxQ in the next row counts queued packets, from
    // len_q().
    tprintf("Window: %-5u Rxpect: %-5u RxNext: %-5u RxQ: %-5d %s\n", cb->window, cb->rxpected,
            cb->rxpastwin, len_p(cb->rxq), cb->qfull ? "RxCHOKED" : "");
    tprintf(" Unack: %-5u Txpect: %-5u TxNext: %-5u TxQ: %-5d %s\n", cb->nbuffered, cb->ackxpected,
            cb->nextosend, len_q(cb->txq), cb->choked ? "TxCHOKED" : "");
    std::string l = "TACK: " + tmtext(&cb->tack) + "/" + std::to_string(dur_timer(&cb->tack)) +
                    " ms; TChoke: " + tmtext(&cb->tchoke) + "/" + std::to_string(dur_timer(&cb->tchoke)) +
                    " ms; TCD: " + tmtext(&cb->tcd) + "/" + std::to_string(dur_timer(&cb->tcd)) + " ms; ";
    // This timer is shown in seconds, unlike the three before it, matching the unit of the tdisc
    // setting.
    std::string td = cb->tdisc.state == TIMER_RUN ? std::to_string(read_timer(&cb->tdisc) / 1000) : "stop";
    l += "TDisc: " + td + "/" + std::to_string(dur_timer(&cb->tdisc) / 1000);
    // The try counter belongs to connect and disconnect requests, so it is shown only while their
    // timer runs.
    if (cb->tcd.state == TIMER_RUN)
        l += "; Tries: " + std::to_string(cb->cdtries);
    l += "\n";
    k_tputs(l.c_str());
    tprintf("Backoff Level %u SRTT %ld ms Mean dev %ld ms\n", cb->blevel, cb->srtt, cb->mdev);
    if (cb->state == NR4STCON && cb->nbuffered > 0) {
        k_tputs("TxBuffers:  Seq  Size  Tries  Timer\n");
        // Starts at the oldest unacknowledged frame and wraps at 256, as nr4txtimeout() does: from
        // 254 with four frames outstanding the rows are 254, 255, 0 and 1.
        unsigned seq = cb->ackxpected;
        for (unsigned i = 0; i < cb->nbuffered; i++, seq = (seq + 1) & 0xff) {
            struct nr4txbuf *t = &cb->txbufs[seq % cb->window];
            // retries counts repeats only, so one is added for the first transmission.
            tprintf("            %3u   %3d  %5d  %lu/%lu\n", seq, len_p(t->data), t->retries + 1,
                    static_cast<unsigned long>(read_timer(&t->tretry)),
                    static_cast<unsigned long>(dur_timer(&t->tretry)));
        }
    }
    return 0;
}

// With a handle shows one circuit in detail, otherwise a line for each circuit in the table. The
// first column is the block address in hexadecimal, the form nr4_handle() reads back for status,
// kick and reset.
int donrstatus(int argc, char *argv[], void *) {
    if (argc > 1) {
        struct nr4cb *cb = nr4_handle(argv[1]);
        if (cb == nullptr) {
            k_tputs("Not a valid control block\n");
            return 1;
        }
        return nr4status_one(cb);
    }
    std::string out = "&NCB     Snd-W Snd-Q Rcv-Q     LUser      RUser @Node     State\n";
    for (auto &c : Nr4circuits) {
        struct nr4cb *cb = c.ccb;
        if (cb == nullptr)
            continue;
        char buf[160];
        snprintf(buf, sizeof buf, "%8.8lx   %3d %5d %5d %9s  %9s %-9s %s\n",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(cb)), cb->nbuffered,
                 len_q(cb->txq), len_p(cb->rxq), calltext(cb->local.user).c_str(),
                 calltext(cb->remote.user).c_str(), calltext(cb->remote.node).c_str(),
                 Nr4states[cb->state]);
        out += buf;
    }
    k_tputs(out.c_str());
    return 0;
}

// Chooses how nr4cdtimeout() lengthens the connect timer: linear adds the smoothed round-trip time
// at each retry, exponential doubles the interval.
int donrtimertype(int argc, char *argv[], void *) {
    if (argc < 2) {
        tprintf("Netrom timer type is %s\n", Nr_timertype ? "linear" : "exponential");
        return 0;
    }
    switch (argv[1][0]) {
    case 'e':
    case 'E':
        Nr_timertype = 0;
        return 0;
    case 'l':
    case 'L':
        Nr_timertype = 1;
        return 0;
    default:
        k_tputs("use: netrom timertype [linear|exponential]\n");
        return -1;
    }
}

int donrttl(int argc, char *argv[], void *) {
    setshort(&Nr_ttl, "Time to live", argc, argv);
    return 0;
}

int donrtdisc(int argc, char *argv[], void *) {
    // Entered in seconds; nr4defaults() turns it into milliseconds for each new block.
    setint(&Nr4tdiscinit, "NR4 redundancy timer (sec)", argc, argv);
    return 0;
}

int donruser(int argc, char *argv[], void *) {
    if (argc < 2) {
        tprintf("%s\n", calltext(Nr4user).c_str());
        return 0;
    }
    char call[ADDR_LEN];
    // The call is parsed into a local buffer, so a failure keeps the previous user call.
    if (setcall(call, argv[1]) == -1)
        return -1;
    // Sets the AX.25 end-of-address bit in the SSID octet, the byte that follows the ALEN callsign
    // characters.
    call[ALEN] |= AX_EBIT;
    memcpy(Nr4user, call, ADDR_LEN);
    return 0;
}

int donrwindow(int argc, char *argv[], void *) {
    setshort(&Nr4window, "Window (frames)", argc, argv);
    // Deliberate: the window is kept within what a circuit can use (1..127),
    // so a typo cannot make every connect request offer an unusable window.
    if (Nr4window < 1)
        Nr4window = 1;
    if (Nr4window > NR4MAXWIN)
        Nr4window = NR4MAXWIN;
    return 0;
}

// An entry with 2 in its fourth field needs one argument after its name, and its handler reads
// argv[1] unchecked; lowering that count would let a null pointer through. Handlers listed with 0
// test argc themselves or pass it on.
const struct cmds Nrcmds[] = {
    {"acktime", doacktime, 0, 0, nullptr},
    {"alias", donralias, 0, 0, nullptr},
    {"bcnodes", dobcnodes, 0, 2, "netrom bcnodes <interface>"},
    {"bcpoll", dobcpoll, 0, 2, "netrom bcpoll <interface>"},
    {"connect", donrconnect, 1024, 2, "netrom connect <node>"},
    {"call", donrcall, 0, 0, nullptr},
    {"choketime", dochoketime, 0, 0, nullptr},
    {"derate", donrderate, 0, 0, nullptr},
    {"quorl", donrquorl, 0, 0, nullptr},
    {"hidden", donrhidden, 0, 0, nullptr},
    {"interface", donrif, 0, 0, nullptr},
    {"irtt", donrirtt, 0, 0, nullptr},
    {"kick", donrkick, 0, 2, "netrom kick <&nrcb>"},
    {"load", donrload, 0, 0, nullptr},
    {"minquality", dominquality, 0, 0, nullptr},
    {"neighbour", donrneighbour, 0, 0, nullptr},
    {"nodefilter", donodefilter, 0, 0, nullptr},
    {"nodetimer", donodetimer, 0, 0, nullptr},
    {"obsotimer", doobsotimer, 0, 0, nullptr},
    {"promiscuous", donrpromisc, 0, 0, nullptr},
    {"qlimit", donrqlimit, 0, 0, nullptr},
    {"route", donrroute, 0, 0, nullptr},
    {"reset", donrreset, 0, 2, "netrom reset <&nrcb>"},
    {"retries", donrretries, 0, 0, nullptr},
    {"status", donrstatus, 0, 0, nullptr},
    {"save", donrsave, 0, 0, nullptr},
    {"split", donrconnect, 1024, 2, "netrom split <node>"},
    {"timertype", donrtimertype, 0, 0, nullptr},
    {"ttl", donrttl, 0, 0, nullptr},
    {"tdisc", donrtdisc, 0, 0, nullptr},
    {"user", donruser, 0, 0, nullptr},
    {"window", donrwindow, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int donetrom(int argc, char *argv[], void *p) {
    return subcmd(Nrcmds, argc, argv, p);
}

// Offers the listings to other callers: null gives the short node list, "*" every binding, and
// other text is taken as one alias or callsign.
int nr_shownodes(const char *arg) {
    if (arg == nullptr)
        return nr_routelist();
    return strcmp(arg, "*") == 0 ? nr_routeinfo_all() : nr_routeinfo(arg);
}

int nr_showneighbours(void) {
    // The null argument vector is fine here because donrneighbour() ignores all of its parameters.
    return donrneighbour(1, nullptr, nullptr);
}
