// The "udp" command: counters and the endpoint list.
//
// The list is copied before anything is printed: tprintf may wait, and the
// network process may add, move or delete endpoints meanwhile.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "inet/netuser.h"
#include "inet/udp.h"
#include "socket/cmdarg.h"
#include "socket/sockio.h"

static int doudpstat(int argc, char *argv[], void *p);

static const struct cmds Udpcmds[] = {
    {"status", doudpstat, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int doudp(int argc, char *argv[], void *p) {
    return subcmd(Udpcmds, argc, argv, p);
}

static int doudpstat(int, char *[], void *) {
    std::string out;
    char line[128];
    for (unsigned i = 1; i <= NUMUDPMIB; i++) {
        snprintf(line, sizeof line, "(%2u)%-20s%10lu", i, Udp_mib[i].name,
                 static_cast<unsigned long>(static_cast<uint32>(Udp_mib[i].value.integer)));
        out += line;
        out += (i % 2) ? "     " : "\n";
    }
    out += "&UCB Rcv-Q  Local socket\n";
    struct row {
        unsigned long handle;
        unsigned rcvcnt;
        struct socket ls;
    };
    // pinet() may look a name up and wait: take the rows first.
    std::vector<row> rows;
    for (struct udp_cb *up = Udps; up != nullptr; up = up->next)
        rows.push_back({static_cast<unsigned long>(reinterpret_cast<uintptr_t>(up)),
                        static_cast<unsigned>(up->rcvcnt), up->k_socket});
    for (auto &r : rows) {
        snprintf(line, sizeof line, "%8.8lx%6u  %s\n", r.handle, r.rcvcnt, pinet(&r.ls));
        out += line;
    }
    k_tputs(out.c_str());
    return 0;
}
