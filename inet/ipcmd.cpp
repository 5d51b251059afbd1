// The "ip" command family: address, encap, heard, flush, hport, hsize,
// rtimer, status, ttl. Runs in the calling process; the status text is
// formatted in full before printing, since printing may wait and
// reassemblies may time out meanwhile.
#include <cstdio>
#include <string>

#include "iface/iface.h"
#include "inet/ip.h"
#include "inet/ipint.h"
#include "inet/iproute.h"
#include "inet/netuser.h"
#include "socket/cmdarg.h"
#include "socket/sockio.h"

// Dispatches the sub-commands through one table and lets their handlers read or change the globals
// that the IP code works from. Called without a value, the address handler prints the current one.
// The handlers for numeric settings give setint() a local copy and store it back afterwards. The
// status text is built as one string from the counters and the reassembly list.
static int doipaddr(int argc, char *argv[], void *p);
static int doipencap(int argc, char *argv[], void *p);
static int doiphport(int argc, char *argv[], void *p);
static int doiprtimer(int argc, char *argv[], void *p);
static int doipstat(int argc, char *argv[], void *p);
static int doipttl(int argc, char *argv[], void *p);

// The null row ends the table, so new sub-commands go above it. The heard, flush and hsize
// handlers live with the heard list, not here.
static const struct cmds Ipcmds[] = {
    {"address", doipaddr, 0, 0, nullptr},
    {"encap", doipencap, 0, 0, nullptr},
    {"heard", doipheard, 0, 0, nullptr},
    {"flush", doipflush, 0, 0, nullptr},
    {"hport", doiphport, 0, 0, nullptr},
    {"hsize", doiphsize, 0, 0, nullptr},
    {"rtimer", doiprtimer, 0, 0, nullptr},
    {"status", doipstat, 0, 0, nullptr},
    {"ttl", doipttl, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int doip(int argc, char *argv[], void *p) {
    return subcmd(Ipcmds, argc, argv, p);
}

static int doipaddr(int argc, char *argv[], void *) {
    if (argc < 2) {
        tprintf("%s\n", inet_ntoa(Ip_addr));
        return 0;
    }
    int32 n = inet_resolve(argv[1]);
    // Zero is the failure result here, so this command cannot set Ip_addr back to 0, its unset
    // state.
    if (n == 0) {
        tprintf("Unknown host %s\n", argv[1]);
        return 1;
    }
    Ip_addr = n;
    return 0;
}

static int doipencap(int argc, char *argv[], void *) {
    // Working on a copy keeps a rejected number out of EncapPID: entering 5 changes pid only, and
    // the check below returns 1 first.
    int pid = EncapPID;
    int r = setint(&pid, "IP-IP encap transmit PID", argc, argv);
    if (argc < 2)
        return r;
    if (pid != IP_PTCL && pid != IP4_PTCL) {
        tprintf("IP-IP encap transmit PID must equal %d or %d\n", IP_PTCL, IP4_PTCL);
        return 1;
    }
    EncapPID = pid;
    return r;
}

static int doiphport(int argc, char *argv[], void *) {
    // Missing arguments are passed as null, so argv is not read past argc.
    return setflag(argc, argc > 1 ? argv[1] : nullptr, IF_IPHEARD, argc > 2 ? argv[2] : nullptr);
}

static int doiprtimer(int argc, char *argv[], void *) {
    int v = static_cast<int>(Ip_mib[ipReasmTimeout].value.integer);
    int r = setint(&v, "IP reasm timeout (sec)", argc, argv);
    // In seconds. creat_reasm() reads it when it sets up an entry's timer, multiplying by 1000, so
    // 30 becomes 30000.
    Ip_mib[ipReasmTimeout].value.integer = v;
    return r;
}

static int doipttl(int argc, char *argv[], void *) {
    int v = static_cast<int>(Ip_mib[ipDefaultTTL].value.integer);
    int r = setint(&v, "IP Time-to-live", argc, argv);
    Ip_mib[ipDefaultTTL].value.integer = v;
    return r;
}

static std::string dotted(int32 a) {
    uint32 u = static_cast<uint32>(a);
    char buf[16];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", (u >> 24) & 0xff, (u >> 16) & 0xff,
             (u >> 8) & 0xff, u & 0xff);
    return buf;
}

std::string ip_statustext(void) {
    std::string out;
    char buf[128];
    for (unsigned n = 1; n <= NUMIPMIB; n++) {
        snprintf(buf, sizeof buf, "(%2u)%-20s%10lu", n, Ip_mib[n].name,
                 static_cast<unsigned long>(static_cast<uint32>(Ip_mib[n].value.integer)));
        out += buf;
        // Odd entries are the left column and even ones end the row.
        out += (n & 1) ? "     " : "\n";
    }
    // NUMIPMIB is 19, so the last row is only half filled and still needs its newline.
    out += "\n";
    if (Reasmq == nullptr)
        return out;
    out += "Reassembly fragments:\n";
    for (struct reasm *rp = Reasmq; rp != nullptr; rp = rp->next) {
        out += "src " + dotted(rp->source);
        out += " dest " + dotted(rp->dest);
        // A len of 0 means the final fragment has not arrived yet.
        snprintf(buf, sizeof buf, " id %u pctl %u time %lu len %u\n", rp->id, rp->protocol,
                 static_cast<unsigned long>(read_timer(&rp->timer)), rp->length);
        out += buf;
        for (struct frag *fp = rp->fraglist; fp != nullptr; fp = fp->next) {
            // The last value is one past the end: offset 0 last 1480 covers bytes 0 to 1479.
            snprintf(buf, sizeof buf, " offset %u last %u\n", fp->offset, fp->last);
            out += buf;
        }
    }
    return out;
}

static int doipstat(int, char *[], void *) {
    std::string out = ip_statustext();
    k_tputs(out.c_str());
    return 0;
}
