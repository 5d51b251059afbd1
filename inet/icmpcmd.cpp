// The icmp command family: echo, quench, status, timeexceed, trace. Each
// handler runs in the caller's process and prints to its output.
#include <cstdlib>

#include "inet/icmp.h"
#include "socket/cmdarg.h"
#include "socket/sockio.h"

// Prints the counters as two columns, pairing entry i with entry i + 13 of the 26, so the first
// row shows icmpInMsgs (1) beside icmpOutMsgs (14). The pairing holds only while the enum keeps
// its received half and its sent half in the same order.
static int doicmpstat(int, char *[], void *) {
    // Copied first: printing may wait while input goes on counting.
    struct mib_entry mib[NUMICMPMIB + 1];
    for (int i = 0; i <= NUMICMPMIB; i++)
        mib[i] = Icmp_mib[i];
    for (int i = 1; i <= NUMICMPMIB / 2; i++) {
        tprintf("(%2u)%-20s%10lu", i, mib[i].name,
                static_cast<unsigned long>(static_cast<uint32>(mib[i].value.integer)));
        int j = i + NUMICMPMIB / 2;
        tprintf("     (%2u)%-20s%10lu\n", j, mib[j].name,
                static_cast<unsigned long>(static_cast<uint32>(mib[j].value.integer)));
    }
    return 0;
}

static int doicmpec(int argc, char *argv[], void *) {
    return setbool(&Icmp_echo, "ICMP echo response accept", argc, argv);
}

static int doicmpquench(int argc, char *argv[], void *) {
    return setbool(&Icmp_SQ, "Mem Low Source Quench", argc, argv);
}

// With the setting off, ip_route() still drops a received datagram whose TTL is 1 or less, but
// sends no Time Exceeded for it.
static int doicmptimeexceed(int argc, char *argv[], void *) {
    return setbool(&Icmp_timeexceed, "Ttl time exceed reply", argc, argv);
}

static int doicmptr(int argc, char *argv[], void *) {
    if (argc < 2) {
        tprintf("ICMP Tracing is %d\n", Icmp_trace);
        return 0;
    }
    // Only the first character decides: '2' - '0' stores 2. An empty argument reaches default,
    // which leaves the mode unchanged.
    switch (argv[1][0]) {
    case '0':
    case '1':
    case '2':
        Icmp_trace = argv[1][0] - '0';
        return 0;
    default:
        tprintf("Trace modes are: 0|1|2\n");
        return -1;
    }
}

// subcmd() is given no row count, so the null row must stay last.
static const struct cmds Icmpcmds[] = {
    {"echo", doicmpec, 0, 0, nullptr},
    {"quench", doicmpquench, 0, 0, nullptr},
    {"status", doicmpstat, 0, 0, nullptr},
    {"timeexceed", doicmptimeexceed, 0, 0, nullptr},
    {"trace", doicmptr, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int doicmp(int argc, char *argv[], void *p) {
    return subcmd(Icmpcmds, argc, argv, p);
}
