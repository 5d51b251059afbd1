// The "route" command: add, addprivate, drop, flush, lookup, sort, and the
// table listing. Runs in the calling process. Every listing is formatted in
// full before the first line is printed, because printing may wait and
// routes may expire (timer process) meanwhile.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "iface/iface.h"
#include "inet/ip.h"
#include "inet/ipint.h"
#include "inet/iproute.h"
#include "inet/netuser.h"
#include "socket/cmdarg.h"
#include "socket/sockio.h"

// Parses the "route" sub-commands and turns them into calls on the routing table, and formats that
// table as text. A bare command prints the listing; otherwise subcmd() picks a handler from the
// table below. Handlers for add and drop share one destination parser and leave masking and
// acceptance of the route to rt_add() and rt_drop(). Listing and lookup share one line formatter,
// so both show the same columns.
static int doadd(int argc, char *argv[], void *p);
static int dodrop(int argc, char *argv[], void *p);
static int doflush(int argc, char *argv[], void *p);
static int dolookup(int argc, char *argv[], void *p);
static int dosort(int argc, char *argv[], void *p);

// Both add forms share doadd(), which tells them apart by argv[0]. The handlers index argv[1], and
// doadd() also argv[2], without testing argc, so they depend on the counts given here (3 and 2,
// the sub-command's own name included).
static const struct cmds Rtcmds[] = {
    {"add", doadd, 0, 3,
     "route add <dest addr>[/<bits>] <if name> [<gateway> | direct [<metric> | <protocol>]]\n"
     "where <protocol> = <#>,ipip,udp"},
    {"addprivate", doadd, 0, 3,
     "route addprivate <dest addr>[/<bits>] <if name> [<gateway> | direct [metric]]"},
    {"drop", dodrop, 0, 2, "route drop <dest addr>[/<bits>]"},
    {"flush", doflush, 0, 0, nullptr},
    {"lookup", dolookup, 0, 2, "route lookup <dest addr>"},
    {"sort", dosort, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// Column widths match the formats in rt_line(); change both together.
static const char Rt_header[] =
    "Destination      Len Interface Gateway          Metric P Timer  Use\n";

static std::string dotted(int32 a) {
    uint32 u = static_cast<uint32>(a);
    char buf[16];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", (u >> 24) & 0xff, (u >> 16) & 0xff,
             (u >> 8) & 0xff, u & 0xff);
    return buf;
}

static bool translating(void) {
    return Inet_resolver.translate != nullptr && *Inet_resolver.translate;
}

// The destination as listed: "default", the host's name (translation on,
// /32) or the dotted prefix.
static std::string rt_dest(const struct route *rp) {
    if (rp == &R_default)
        return "default";
    if (rp->bits == 32 && translating())
        return inet_ntoa(rp->target);
    return dotted(rp->target);
}

// One listing line for rp, newline included.
std::string rt_line(const struct route *rp) {
    char buf[160];
    std::string out;
    // The precision cuts a long host name at 16 characters, so the later columns stay aligned.
    snprintf(buf, sizeof buf, "%-16.16s ", rt_dest(rp).c_str());
    out += buf;
    snprintf(buf, sizeof buf, "%-4u", rp->bits);
    out += buf;
    const char *ifname = rp->iface != nullptr ? rp->iface->name : "";
    // Five characters of name plus " UDP " take the same 10 columns as the plain form below.
    if (rp->iface == &Encap && rp->protocol == UDP_PTCL)
        snprintf(buf, sizeof buf, "%-5.5s UDP ", ifname);
    else
        snprintf(buf, sizeof buf, "%-9.9s ", ifname);
    out += buf;
    snprintf(buf, sizeof buf, "%-16.16s ", rp->gateway != 0 ? inet_ntoa(rp->gateway) : "");
    out += buf;
    snprintf(buf, sizeof buf, "%-6lu ", static_cast<unsigned long>(static_cast<uint32>(rp->metric)));
    out += buf;
    snprintf(buf, sizeof buf, "%c ", (rp->flags & RTPRIVATE) ? 'P' : ' ');
    out += buf;
    // Only a running timer means a limited lifetime; the remaining milliseconds are shown as
    // seconds. Permanent routes get "man", padded to the same 7 columns.
    if (rp->timer.state == TIMER_RUN) {
        snprintf(buf, sizeof buf, "%-7lu",
                 static_cast<unsigned long>(read_timer(const_cast<struct timer *>(&rp->timer)) / 1000));
        out += buf;
    } else {
        out += "man    ";
    }
    snprintf(buf, sizeof buf, "%lu\n", static_cast<unsigned long>(static_cast<uint32>(rp->uses)));
    out += buf;
    return out;
}

// The whole listing, as printed by "route".
std::string rt_listing(void) {
    // Pairs a sort key with the finished text, so sorting and printing need no route pointers.
    struct keyed {
        std::string key; // the target's four octets, or the name's first four characters
        std::string line;
    };
    std::vector<keyed> lines;
    for (unsigned bits = 32; bits >= 1; bits--) {
        for (int h = 0; h < NROUTE; h++) {
            for (const struct route *rp = Routes[bits - 1][h]; rp != nullptr; rp = rp->next) {
                std::string key;
                if (rp->bits == 32 && translating()) {
                    key = rt_dest(rp).substr(0, 4);
                    // Pads names shorter than four characters, because the comparison below reads
                    // four bytes of every key.
                    key.resize(4, '\0');
                } else {
                    key.assign(inet_ntobos(rp->target), 4); // octets may be 0
                }
                lines.push_back({key, rt_line(rp)});
            }
        }
    }
    // Sorting mixes the prefix lengths; without it lines stay in walk order, /32 first and /1
    // last.
    if (Route_Sort) {
        // Deliberate: the four key bytes are compared as bytes, not as a C
        // string: an octet 0 would end the comparison and leave, say,
        // 10.0.0.2 and 10.0.0.1 in table order.
        std::stable_sort(lines.begin(), lines.end(), [](const keyed &a, const keyed &b) {
            int c = memcmp(a.key.data(), b.key.data(), 4);
            return c != 0 ? c < 0 : a.line < b.line;
        });
    }
    std::string out = Rt_header;
    for (const auto &k : lines)
        out += k.line;
    // The default route is not in Routes, so it is added after the sort and is listed last.
    if (R_default.iface != nullptr)
        out += rt_line(&R_default);
    return out;
}

// dest[/bits] or "default": target and bits; -1 after "Unknown host".
static int parse_dest(const char *arg, int32 *target, unsigned *bits, std::string *text) {
    if (strcasecmp(arg, "default") == 0) {
        *target = 0;
        *bits = 0;
        *text = arg;
        return 0;
    }
    std::string s = arg;
    *bits = 32;
    if (size_t slash = s.find('/'); slash != std::string::npos) {
        *bits = static_cast<unsigned>(atoi(s.c_str() + slash + 1));
        s.resize(slash);
    }
    *text = s;
    if (!s.empty() && strspn(s.c_str(), "0123456789.") == s.size()) {
        *target = aton(s.c_str()); // 0.0.0.0 is an address, not a failure
        return 0;
    }
    if ((*target = inet_resolve(s.c_str())) == 0) {
        tprintf("Unknown host %s\n", s.c_str());
        return -1;
    }
    return 0;
}

static int doadd(int argc, char *argv[], void *) {
    // Index 3 is "p" in "addprivate" and the terminating NUL in "add".
    const bool priv = tolower(static_cast<unsigned char>(argv[0][3])) == 'p';
    int32 target;
    unsigned bits;
    std::string desttext;
    if (parse_dest(argv[1], &target, &bits, &desttext) == -1)
        return 1;
    struct iface *ifp = if_lookup(argv[2]);
    if (ifp == nullptr) {
        tprintf(Badinterface, argv[2]);
        return 1;
    }
    int32 gateway = 0, metric = 1;
    int protocol = 0;
    const char *gwtext = "";
    if (argc > 3) {
        if (strcasecmp(argv[3], "direct") == 0) {
            // Shorter prefixes get a higher metric, in integer arithmetic: /24 gives 15 * 5 / 17 =
            // 4, /8 gives 31 * 5 / 17 = 9. The default route and /32 get 1.
            metric = (bits >= 1 && bits <= 31) ? static_cast<int32>((39 - bits) * 5 / 17) : 1;
        } else {
            gwtext = argv[3];
            if ((gateway = inet_resolve(argv[3])) == 0) {
                tprintf("Unknown host %s\n", argv[3]);
                return 1;
            }
        }
        if (argc > 4) {
            // For a non-private route through Encap the fifth word is a protocol, judged by its
            // first character: "udp" gives UDP_PTCL, "4" gives 4, and "ipip" or an unknown word
            // gives 0. In all other cases it is the metric.
            if (ifp == &Encap && !priv) {
                char c = static_cast<char>(tolower(static_cast<unsigned char>(argv[4][0])));
                if (c == 'i')
                    protocol = 0;
                else if (c == 'u')
                    protocol = UDP_PTCL;
                else if (isdigit(static_cast<unsigned char>(c)))
                    protocol = atoi(argv[4]);
                else
                    protocol = 0;
            } else {
                metric = atoi(argv[4]);
            }
        }
    }
    // The lifetime of 0 makes the route permanent, which is also why "route flush" spares it.
    struct route *rp = rt_add(target, bits, gateway, ifp, metric, 0, priv ? 1 : 0);
    if (rp == nullptr) {
        tprintf("Can't add route to %s/%u via %s %s\n", desttext.c_str(), bits, argv[2], gwtext);
        return 1;
    }
    // Must follow rt_add(), which resets protocol to 0 even when it updates an existing route.
    if (ifp == &Encap)
        rp->protocol = protocol;
    // A gateway given by name is registered, so that its address is resolved again periodically.
    // Text starting with a digit counts as an address and is not.
    if (gateway != 0 && !isdigit(static_cast<unsigned char>(gwtext[0])))
        rtdyngw_add(gwtext, rp);
    return 0;
}

static int dodrop(int, char *argv[], void *) {
    int32 target;
    unsigned bits;
    std::string text;
    if (parse_dest(argv[1], &target, &bits, &text) == -1)
        return 1;
    return rt_drop(target, bits) == 0 ? 0 : 1;
}

static int doflush(int, char *[], void *) {
    // The default route goes even if it is permanent; the loop below drops only routes with a
    // running timer.
    rt_drop(0, 0);
    for (unsigned bits = 1; bits <= 32; bits++) {
        for (int h = 0; h < NROUTE; h++) {
            struct route *rp = Routes[bits - 1][h];
            while (rp != nullptr) {
                // Read before rt_drop() frees the record.
                struct route *next = rp->next;
                if (rp->timer.state == TIMER_RUN)
                    rt_drop(rp->target, rp->bits);
                rp = next;
            }
        }
    }
    return 0;
}

static int dolookup(int, char *argv[], void *) {
    int32 addr;
    if (strspn(argv[1], "0123456789.") == strlen(argv[1]))
        addr = aton(argv[1]);
    else if ((addr = inet_resolve(argv[1])) == 0) {
        tprintf("Unknown host %s\n", argv[1]);
        return 1;
    }
    // Null also when the best match goes through Loopback, so such a prefix is reported as
    // unreachable.
    struct route *rp = rt_lookup(addr);
    if (rp == nullptr) {
        tprintf("Host %s (%s) unreachable\n", argv[1], dotted(addr).c_str());
        return 1;
    }
    std::string out = Rt_header + rt_line(rp);
    k_tputs(out.c_str());
    return 0;
}

static int dosort(int argc, char *argv[], void *) {
    return setbool(&Route_Sort, "Route Sort flag", argc, argv);
}

int doroute(int argc, char *argv[], void *p) {
    if (argc < 2) {
        std::string out = rt_listing();
        k_tputs(out.c_str());
        return 0;
    }
    return subcmd(Rtcmds, argc, argv, p);
}
