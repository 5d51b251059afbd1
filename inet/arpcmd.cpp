// The "arp" command: the cache listing, entries by hand, interface flags
// and settings.
//
// The listing copies the entries before printing: output and name lookups
// may wait, and the network and timer processes change the table meanwhile.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "iface/iface.h"
#include "inet/arp.h"
#include "inet/netuser.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/cmdarg.h"
#include "socket/sockio.h"

// Lets an operator list and change the ARP table from the console. doarp prints the table when no
// sub-command is given and otherwise hands over to a handler through Arpcmds. The handlers for
// entries turn words into a hardware type, an IP address and an interface, then use the same
// arp_lookup, arp_add and arp_drop as the protocol code. An entry made here gets timer duration 0,
// the mark by which flush, eviction and learning leave it alone. The other handlers set interface
// flags or global settings that the protocol code reads as it runs.
static int doarpadd(int argc, char *argv[], void *p);
static int doarpdrop(int argc, char *argv[], void *p);
static int doarpeaves(int argc, char *argv[], void *p);
static int doarpflush(int argc, char *argv[], void *p);
static int doarpmaxq(int argc, char *argv[], void *p);
static int doarppoll(int argc, char *argv[], void *p);
static int doarpsort(int argc, char *argv[], void *p);

// add and publish share doarpadd, which tells them apart by argv[0]. The handlers read argv[2] and
// argv[3] without a test of their own and rely on the counts 4 and 3 here; the interface name is
// left out of the count because netrom does not need one.
static const struct cmds Arpcmds[] = {
    {"add", doarpadd, 0, 4, "arp add <hostid> ether|ax25|netrom|arcnet|mac <hardware addr> <iface>"},
    {"drop", doarpdrop, 0, 3, "arp drop <hostid> ether|ax25|netrom|arcnet|mac <iface>"},
    {"eaves", doarpeaves, 0, 0, nullptr},
    {"flush", doarpflush, 0, 0, nullptr},
    {"maxq", doarpmaxq, 0, 0, nullptr},
    {"poll", doarppoll, 0, 0, nullptr},
    {"publish", doarpadd, 0, 4,
     "arp publish <hostid> ether|ax25|netrom|arcnet|mac <hardware addr> <iface>"},
    {"sort", doarpsort, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

static int dumparp(void);

int doarp(int argc, char *argv[], void *p) {
    if (argc < 2)
        return dumparp();
    return subcmd(Arpcmds, argc, argv, p);
}

// The hardware type a word names, by its first letters; -1 for none.
static int arp_typeword(const char *w) {
    char a = static_cast<char>(tolower(static_cast<unsigned char>(w[0])));
    // The second letter is read only if the first is not the terminator, so an empty word is not
    // read past its end.
    char b = a != '\0' ? static_cast<char>(tolower(static_cast<unsigned char>(w[1]))) : '\0';
    if (a == 'e')
        return ARP_ETHER;
    // Words with a need their second letter: "arcnet" and "ax25" are told apart by it, and
    // "appletalk" yields -1, as that type is entered as "mac".
    if (a == 'a' && b == 'r')
        return ARP_ARCNET;
    if (a == 'a' && b == 'x')
        return ARP_AX25;
    if (a == 'm')
        return ARP_APPLETALK;
    if (a == 'n')
        return ARP_NETROM;
    return -1;
}

// arp add|publish <hostid> <type> <hardware addr> [<iface>]
static int doarpadd(int argc, char *argv[], void *) {
    const int pub = tolower(static_cast<unsigned char>(argv[0][0])) == 'p';
    int hardware = arp_typeword(argv[2]);
    if (hardware == -1 || (hardware != ARP_NETROM && argc < 5)) {
        tprintf("Usage: arp %s <hostid> ether|ax25|netrom|arcnet|mac <hardware addr> <iface>\n",
                pub ? "publish" : "add");
        return -1;
    }
    int32 addr = inet_resolve(argv[1]);
    if (addr == 0) {
        tprintf("Unknown host %s\n", argv[1]);
        return 1;
    }
    // NET/ROM entries belong to the interface named "netrom"; a name typed after the address is
    // ignored.
    const char *ifname = hardware == ARP_NETROM ? "netrom" : argv[4];
    struct iface *ifp = if_lookup(ifname);
    if (ifp == nullptr) {
        tprintf("No such interface %s\n", ifname);
        return 1;
    }
    const struct arp_type *at = &Arp_type[hardware];
    // A known word may still name a type whose row is empty. Without this test a null scan would
    // be called.
    if (at->hwalen == 0 || at->scan == nullptr) {
        tprintf("Attach device first\n");
        return 1;
    }
    struct arp_tab *ap = arp_lookup(static_cast<int16>(hardware), addr, ifp);
    if (ap != nullptr)
        arp_drop(ap);
    char hw[MAXHWALEN] = {};
    // Deliberate: an address the type cannot parse is refused; entering
    // it anyway would send this host's datagrams to a zero address.
    if (at->scan(hw, argv[3]) == -1) {
        tprintf("Bad hardware address %s\n", argv[3]);
        return 1;
    }
    ap = arp_add(addr, static_cast<int16>(hardware), hw, pub, ifp);
    if (ap == nullptr)
        return 1;
    // arp_add has just started the 15 minute timer of a learned entry. It is stopped so that
    // arp_timeout does not remove the entry, and the duration of 0 is what make_room, arp_input
    // and doarpflush look for.
    stop_timer(&ap->timer);
    set_timer(&ap->timer, 0); // permanent
    return 0;
}

// arp drop <hostid> <type> [<iface>]
static int doarpdrop(int argc, char *argv[], void *) {
    int hardware = arp_typeword(argv[2]);
    if (hardware == -1 || (hardware != ARP_NETROM && argc < 4)) {
        tprintf("Usage: arp drop <hostid> ether|ax25|netrom|arcnet|mac <iface>\n");
        return -1;
    }
    int32 addr = inet_resolve(argv[1]);
    if (addr == 0) {
        tprintf("Unknown host %s\n", argv[1]);
        return 1;
    }
    const char *ifname = hardware == ARP_NETROM ? "netrom" : argv[3];
    struct iface *ifp = if_lookup(ifname);
    if (ifp == nullptr) {
        tprintf("No such interface %s\n", ifname);
        return 1;
    }
    // Finds permanent and learned entries alike, so this also undoes add and publish. Datagrams
    // waiting on a pending entry are freed with it.
    struct arp_tab *ap = arp_lookup(static_cast<int16>(hardware), addr, ifp);
    if (ap == nullptr)
        return -1;
    arp_drop(ap);
    return 0;
}

// The flag makes arp_input learn senders from packets that are not meant for us. Missing arguments
// are passed as null, so argv is not read beyond argc.
static int doarpeaves(int argc, char *argv[], void *) {
    return setflag(argc, argc > 1 ? argv[1] : nullptr, IF_ARPEAVES, argc > 2 ? argv[2] : nullptr);
}

// With this flag arp_timeout asks a learned neighbour once more before letting its entry go.
static int doarppoll(int argc, char *argv[], void *) {
    return setflag(argc, argc > 1 ? argv[1] : nullptr, IF_ARPPOLL, argc > 2 ? argv[2] : nullptr);
}

// Removes learned and pending entries, the latter with their queued datagrams, and keeps those
// with duration 0. next is saved because arp_drop frees the entry.
static int doarpflush(int, char *[], void *) {
    for (auto &chain : Arp_tab) {
        struct arp_tab *ap = chain;
        while (ap != nullptr) {
            struct arp_tab *next = ap->next;
            if (dur_timer(&ap->timer) != 0)
                arp_drop(ap);
            ap = next;
        }
    }
    return 0;
}

// The limit counts datagrams beyond the first: with 0, one still waits and the second is dropped.
// A lower value does not shorten queues that already exist.
static int doarpmaxq(int argc, char *argv[], void *) {
    return setint(&Maxarpq, "Max queue", argc, argv);
}

static int doarpsort(int argc, char *argv[], void *) {
    return setbool(&Arp_Sort, "ARP Sort flag", argc, argv);
}

// --- listing ---

static int dumparp(void) {
    // Holds its own strings instead of pointers, because the entry and its interface may be gone
    // by the time the row is printed.
    struct row {
        int32 ip;
        int hardware;
        long left;
        char state;
        unsigned qlen;
        std::string hw;
        std::string ifname;
        char pub;
    };
    std::vector<row> rows;
    for (auto *chain : Arp_tab) {
        for (struct arp_tab *ap = chain; ap != nullptr; ap = ap->next) {
            row r;
            r.ip = ap->ip_addr;
            r.hardware = ap->hardware;
            // Milliseconds to whole seconds, rounded down: 899999 shows as 899.
            r.left = read_timer(&ap->timer) / 1000;
            r.state = ap->state;
            r.qlen = len_q(ap->pending);
            char buf[64] = {};
            // A pending entry has no address yet, so buf stays empty and the listing shows
            // [unknown] for it.
            if (ap->state == ARP_VALID && Arp_type[ap->hardware].format != nullptr)
                Arp_type[ap->hardware].format(buf, ap->hw_addr);
            r.hw = buf;
            r.ifname = ap->iface != nullptr ? ap->iface->name : "";
            r.pub = ap->pub;
            rows.push_back(r);
        }
    }
    char line[160];
    // Fits in 160 bytes even at the largest values: 61 characters of text plus six numbers of up
    // to 10 digits make 121.
    snprintf(line, sizeof line,
             "received %u badtype %u bogus addr %u reqst in %u replies %u reqst out %u\n",
             Arp_stat.recv, Arp_stat.badtype, Arp_stat.badaddr, Arp_stat.inreq, Arp_stat.replies,
             Arp_stat.outreq);
    std::string out = line;
    if (rows.empty()) {
        k_tputs(out.c_str());
        return 0;
    }
    out += "IP addr         Type           Time Q Address           Interface\n";
    struct text {
        unsigned char key[4];
        std::string line;
    };
    std::vector<text> lines;
    for (auto &r : rows) {
        // From here on only the copied rows are used; waiting inside the loop over Arp_tab could
        // leave ap pointing at a freed entry.
        std::string ipname = inet_ntoa(r.ip); // may wait for a name
        std::string s;
        snprintf(line, sizeof line, "%-15.15s %-14.14s %4ld ", ipname.c_str(),
                 Arptypes[r.hardware], r.left);
        s += line;
        // The Q column is filled only for pending entries; the two blanks take the place of a
        // digit and its space.
        if (r.state == ARP_VALID)
            s += "  ";
        else {
            snprintf(line, sizeof line, "%1.1u ", r.qlen);
            s += line;
        }
        // Both forms are 18 characters wide, which keeps the interface column in line.
        if (r.state == ARP_VALID)
            snprintf(line, sizeof line, "%-17.17s ", r.hw.c_str());
        else
            snprintf(line, sizeof line, "[unknown]         ");
        s += line;
        snprintf(line, sizeof line, "%-6.6s ", r.ifname.c_str());
        s += line;
        if (r.pub)
            s += "(published)";
        s += "\n";
        text t;
        if (!ipname.empty() && isdigit(static_cast<unsigned char>(ipname[0]))) {
            const uint32 a = static_cast<uint32>(r.ip);
            t.key[0] = static_cast<unsigned char>(a >> 24);
            t.key[1] = static_cast<unsigned char>(a >> 16);
            t.key[2] = static_cast<unsigned char>(a >> 8);
            t.key[3] = static_cast<unsigned char>(a);
        } else {
            // A host name is keyed by its first four characters, padded with zeros: "bob" becomes
            // b, o, b, 0. Names and addresses share one order, so a name in "a" (97) falls between
            // 44.x and 192.x.
            memset(t.key, 0, sizeof t.key);
            memcpy(t.key, ipname.data(), std::min<size_t>(4, ipname.size()));
        }
        t.line = s;
        lines.push_back(t);
    }
    if (Arp_Sort) {
        // Deliberate: the 4-byte key is compared as bytes, not as a C
        // string: an address with a zero octet (10.0.x.x) would otherwise
        // end the comparison early and leave those lines unsorted.
        std::sort(lines.begin(), lines.end(), [](const text &a, const text &b) {
            int c = memcmp(a.key, b.key, 4);
            // Equal keys fall back to the whole line, so "gate" and "gateway", which share the key
            // "gate", still have a fixed order.
            return c != 0 ? c < 0 : a.line < b.line;
        });
    }
    for (auto &t : lines)
        out += t.line;
    // Printed in one call, after all name lookups are done.
    k_tputs(out.c_str());
    return 0;
}
