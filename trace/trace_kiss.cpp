// KISS frame dumper: the type byte (port and command), then AX.25 for data
// frames or the TNC parameter and its value.
//
// Runs inside dump() on its private copy; a data frame leaves the AX.25
// frame to ax25_dump(). A parameter frame cut short after its type byte
// prints "bad header" instead of a made-up value.
#include <cstdio>

#include "kernel/mbuf.h"
#include "socket/sockio.h"
#include "trace/trace.h"

#define KISS_DATA 0
#define KISS_TXDELAY 1  // argument in 10 ms units
#define KISS_PERSIST 2  // argument + 1 out of 256
#define KISS_SLOTTIME 3 // 10 ms units
#define KISS_TXTAIL 4   // 10 ms units
#define KISS_DUPLEX 5   // nonzero: full duplex
#define KISS_HARDWARE 6
#define KISS_DATA12 12  // also carries an AX.25 frame
#define KISS_POLL 14
#define KISS_RETURN 0xff

void kiss_dump(int s, struct mbuf **bpp, int check) {
    int compact = Trace_compact;
    if (!compact)
        usputs(s, "KISS: ");
    int type = pullchar(bpp);
    if (type == -1) {
        usputs(s, "bad header\n");
        return;
    }
    int port = type >> 4;
    int cmd = type & 0x0f;
    if (cmd == KISS_DATA || cmd == KISS_DATA12) {
        if (!compact)
            usprintf(s, "Port %d Data\n", port);
        ax25_dump(s, bpp, check);
        return;
    }
    if (type == KISS_RETURN) {
        usputs(s, "RETURN\n");
        return;
    }
    if (!compact)
        usprintf(s, "Port %d ", port);
    if (cmd == KISS_POLL) {
        usputs(s, "Poll\n");
        return;
    }
    int arg = pullchar(bpp);
    if (arg == -1) {
        usputs(s, "bad header\n");
        return;
    }
    unsigned val = static_cast<unsigned>(arg);
    switch (cmd) {
    case KISS_TXDELAY:
        usprintf(s, "TX Delay: %lu ms\n", val * 10UL);
        break;
    case KISS_PERSIST:
        usprintf(s, "Persistence: %u/256\n", val + 1);
        break;
    case KISS_SLOTTIME:
        usprintf(s, "Slot time: %lu ms\n", val * 10UL);
        break;
    case KISS_TXTAIL:
        usprintf(s, "TX Tail time: %lu ms\n", val * 10UL);
        break;
    case KISS_DUPLEX:
        usprintf(s, "Duplex: %s\n", val ? "Full" : "Half");
        break;
    case KISS_HARDWARE:
        usprintf(s, "Hardware %u\n", val);
        break;
    default:
        usprintf(s, "code %u arg %u\n", static_cast<unsigned>(cmd), val);
        break;
    }
}
