// Beacons: one UI text frame to ID per interface, now or every period.
//
// The frame goes out through the interface's own `output` routine, so the
// route table's digipeater path to ID and the heard logging apply exactly as
// for any other UI frame. ax_bc runs in the caller (a command) or in the
// "timer" process (Broadtimer); it never waits.
#include "ax25/ax25cmd.h"

#include <cstring>

#include "ax25/ax25addr.h"
#include "ax25/lapbparm.h"
#include "iface/iface.h"
#include "kernel/mbuf.h"

static void ax_bcexpiry(void *arg);

struct timer Broadtimer = {nullptr, 0, 0, ax_bcexpiry, nullptr, TIMER_STOP};

int ax_bc(struct iface *ifp) {
    if (ifp == nullptr || ifp->type != CLASS_AX25 || ifp->ax25 == nullptr || ifp->output == nullptr)
        return -1;
    char dest[ADDR_LEN];
    setcall(dest, "ID");
    // An empty source makes the output routine use the interface's call,
    // which covers an interface without a link address too.
    char source[ADDR_LEN] = {};
    if (ifp->ax25->bbscall[0] != '\0')
        memcpy(source, ifp->ax25->bbscall, ADDR_LEN);
    else if (ifp->hwaddr != nullptr)
        memcpy(source, ifp->hwaddr, ADDR_LEN);
    const char *text = ifp->ax25->bctext;
    size_t len = text != nullptr ? strlen(text) : 0;
    // A frame carries far less; the clamp only keeps the 16-bit count sane.
    if (len > 0xffff)
        len = 0xffff;
    struct mbuf *bp = qdata(text, static_cast<uint16_t>(len));
    return ifp->output(ifp, dest, source, PID_NO_L3, bp);
}

// Timer process: every interface that beacons sends one, then the next
// period starts.
// Deliberate: "bcport" can set the flag on any interface, but only AX.25
// ones beacon (ax_bc refuses the rest); a callsign frame handed to another
// link's output routine would be garbage on that link.
static void ax_bcexpiry(void *) {
    for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next)
        if (ifp->flags & IF_BEACON)
            ax_bc(ifp);
    start_timer(&Broadtimer);
}
