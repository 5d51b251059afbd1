// AX.25 input: every frame of every AX.25 interface comes through ax_recv().
//
// The order matters: IP heard and the APRS copy see every frame, digipeater
// choice must know the next address before heard logging records it, and
// only frames that end here reach route learning and the protocols above.
// A frame that is malformed is dropped before anything looks at it, so it is
// never repeated or logged; every drop counts under its reason.
#include <cstring>

#include "ax25/ax25.h"
#include "ax25/lapbparm.h"
#include "iface/iface.h"
#include "kernel/mbuf.h"

// Protocol layers plug in through these pointers, as lapb_init() does. All are null at program
// start, so each call here first tests its pointer, and a missing layer costs a counted drop or a
// skipped step rather than a crash.
struct ax25_hooks Ax25_hooks;
uint32 Ax_drops[AXD_N];
// Indexed by enum ax_drop like Ax_drops, so the strings must stay in the enum's order; a reason
// added without a label would leave a null pointer at the end.
const char *const Ax_droplabels[AXD_N] = {
    "bad address field", "bad control byte", "not for us",   "digipeating off",
    "broadcast connect", "no link layer",    "unknown PID",  "layer 3 missing",
    "repeat not sent",
};
uint32 Ax_digipeated;

void axroute_forget(struct iface *ifp);
void axheard_forget(struct iface *ifp);

namespace {

// Consumes bp. The caller must not touch the packet afterwards, which is why the handlers return
// straight through this call.
void drop(enum ax_drop why, struct mbuf *bp) {
    Ax_drops[why]++;
    free_p(bp);
}

void ip_l3(struct iface *iface, struct ax25_cb *, const char *, const char *, struct mbuf *bp, int mcast) {
    if (Ax25_hooks.ip_route == nullptr)
        return drop(AXD_NOL3, bp);
    Ax25_hooks.ip_route(iface, bp, mcast);
}

void arp_l3(struct iface *iface, struct ax25_cb *, const char *, const char *, struct mbuf *bp, int) {
    if (Ax25_hooks.arp_input == nullptr)
        return drop(AXD_NOL3, bp);
    Ax25_hooks.arp_input(iface, bp);
}

void nr_l3(struct iface *iface, struct ax25_cb *cb, const char *src, const char *, struct mbuf *bp,
           int mcast) {
    // A multicast destination selects the node broadcast path, which needs the sender's call.
    // Other frames go to the router with their link, and cb is null when ax_recv() dispatches a UI
    // frame.
    if (mcast) {
        if (Ax25_hooks.nr_nodercv == nullptr)
            return drop(AXD_NOL3, bp);
        Ax25_hooks.nr_nodercv(iface, src, bp);
    } else {
        if (Ax25_hooks.nr_route == nullptr)
            return drop(AXD_NOL3, bp);
        Ax25_hooks.nr_route(bp, cb);
    }
}

// Byte n of a packet, -1 past its end.
int peek(const struct mbuf *bp, int n) {
    // n is made relative to each mbuf in turn: with mbufs of 2 and 20 bytes, byte 5 becomes byte 3
    // of the second. The uint8_t cast keeps bytes from 0x80 up positive, so -1 can only mean past
    // the end.
    for (; bp != nullptr; bp = bp->next) {
        if (n < bp->cnt)
            return static_cast<uint8_t>(bp->data[n]);
        n -= bp->cnt;
    }
    return -1;
}

bool ctl_ok(int c) {
    if (c < 0)
        return false;
    if ((c & 1) == 0)
        return true; // I
    // Supervisory frames: the mask removes N(R) and the P/F bit, so 0x31 (RR, N(R)=1, poll set) is
    // checked as 0x01.
    if ((c & 3) == 1) {
        int s = c & 0x0f;
        return s == AX_RR || s == AX_RNR || s == AX_REJ;
    }
    switch (c & ~AX_PF) {
    case AX_UI:
    case AX_DM:
    case AX_SABM:
    case AX_SABME: // reaches the link machine, which refuses it with DM
    case AX_DISC:
    case AX_UA:
    case AX_FRMR:
        return true;
    default:
        return false;
    }
}

// Deliberate: the repeated digipeaters must be a prefix of the path. A frame
// with an H bit after an unrepeated digipeater would have us count the
// wrong station as "next" and repeat out of turn.
bool hbits_ok(const struct ax25 &h) {
    // ntohax25() sets nextdigi to the number of H bits, wherever they stand. With H on the first
    // and third of three digipeaters nextdigi is 2, and entry 1 fails because it is unmarked
    // although 1 < 2.
    for (int i = 0; i < h.ndigis; i++)
        if (((h.digis[i][ALEN] & AX_HBIT) != 0) != (i < h.nextdigi))
            return false;
    return true;
}

bool call_set(const char *a) {
    return a != nullptr && a[0] != 0;
}

bool is_multicast(const char *a) {
    for (int i = 0; Ax25multi[i][0] != 0; i++)
        if (addreq(a, Ax25multi[i]))
            return true;
    return false;
}

const char *nr_call(void) {
    return Ax25_hooks.nr_call != nullptr ? Ax25_hooks.nr_call() : nullptr;
}

void ip_heard(struct iface *iface, struct mbuf *bp) {
    if (!(iface->flags & IF_IPHEARD) || Ax25_hooks.log_ipheard == nullptr || peek(bp, 1) != PID_IP)
        return;
    // Control, PID, then the IP header: version in the top nibble of the
    // first byte, source address at offset 12.
    if ((peek(bp, 2) >> 4) != 4 || peek(bp, 2 + 15) < 0)
        return;
    uint32_t src = 0;
    for (int i = 0; i < 4; i++)
        src = (src << 8) | static_cast<uint32_t>(peek(bp, 2 + 12 + i));
    Ax25_hooks.log_ipheard(static_cast<int32>(src), iface);
}

void ax_forget(struct iface *ifp) {
    axroute_forget(ifp);
    axheard_forget(ifp);
}

char *ax_format(char *buf, const char *hwaddr) {
    return pax25(buf, hwaddr);
}

} // namespace

// Searched by PID in ax_recv(). The null funct ends the search, not the zero PID, so new entries
// go before the last one.
struct axlink Axlink[] = {
    {PID_IP, ip_l3},
    {PID_ARP, arp_l3},
    {PID_NETROM, nr_l3},
    {PID_NO_L3, axnl3},
    {0, nullptr},
};

// Text without a layer 3 protocol. On a link the data joins rxq, and the upcall is told the length
// of everything queued, not just of this packet.
void axnl3(struct iface *, struct ax25_cb *cb, const char *, const char *, struct mbuf *bp, int) {
    if (cb == nullptr) {
        free_p(bp); // UI text: APRS had its copy already
        return;
    }
    append(&cb->rxq, bp);
    if (cb->r_upcall != nullptr)
        cb->r_upcall(cb, len_p(cb->rxq));
}

const char *ax_ifbbscall(struct iface *iface) {
    if (iface == nullptr || iface->ax25 == nullptr || iface->ax25->bbscall[0] == 0)
        return nullptr;
    return iface->ax25->bbscall;
}

const char *ax_ifcdigi(struct iface *iface) {
    if (iface == nullptr || iface->ax25 == nullptr || iface->ax25->cdigi[0] == 0)
        return nullptr;
    return iface->ax25->cdigi;
}

void ax25_init(void) {
    net_input_set(CLASS_AX25, ax_recv);
    // The output side is set only if the "AX25" interface type is already registered; otherwise
    // these assignments are skipped without an error.
    if (struct iftype *t = if_findtype("AX25"); t != nullptr) {
        t->k_send = ax_send;
        t->output = ax_output;
        t->format = ax_format;
        t->scan = setcall;
    }
    if_detach_hook(ax_forget);
}

// Consumes bp on every path. Once ntohax25() has removed the address field, byte 0 is the control
// byte and byte 1 the PID, an offset the steps below rely on until the control byte is pulled. The
// frame is then repeated, given to the link layer, or dispatched by PID.
void ax_recv(struct iface *iface, struct mbuf *bp) {
    struct ax25 hdr;
    if (iface != nullptr)
        ax_tap(iface, AX_TAP_IN, bp);
    if (iface == nullptr || ntohax25(&hdr, &bp) < 0 || !hbits_ok(hdr))
        return drop(AXD_ADDR, bp);
    int ctl = peek(bp, 0);
    if (!ctl_ok(ctl))
        return drop(AXD_CTL, bp);
    bool ui = (ctl & ~AX_PF) == AX_UI;

    ip_heard(iface, bp);
    if (ui && peek(bp, 1) == PID_NO_L3 && Ax25_hooks.aprs_processing != nullptr)
        Ax25_hooks.aprs_processing(&hdr, iface, bp);

    const bool via = hdr.nextdigi < hdr.ndigis; // digipeaters remain
    // The station actually heard is the last digipeater that repeated the frame, or the source if
    // none did. For a path A, B, C with nextdigi 1, hsrc is A and target is B.
    const char *hsrc = hdr.nextdigi > 0 ? hdr.digis[hdr.nextdigi - 1] : hdr.source;
    char *target = via ? hdr.digis[hdr.nextdigi] : hdr.dest;
    const char *mycall = iface->hwaddr;

    int aclass = 0;
    bool forced = false;
    int nomark = 0;
    struct iface *partner = nullptr;
    if (via && !addreq(target, mycall)) {
        // The APRS hook is asked before the cross-interface search. If it accepts, forced lets the
        // frame pass the IF_DIGIPEAT tests below, and nomark can keep our entry from being marked
        // as repeated.
        if (Ax25_hooks.aprs_digi != nullptr && Ax25_hooks.aprs_digi(&hdr, target, &nomark, bp)) {
            aclass = AXCLASS_IFCALL;
            forced = true;
        } else {
            const char *mycdigi = ax_ifcdigi(iface);
            for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next) {
                if (ifp->type != CLASS_AX25 || ifp == iface)
                    continue;
                // Cross-interface repeat: the next digipeater is another interface's call. Writing
                // this interface's call in its place lets an answer heard on the partner, with the
                // path reversed, match here and cross back. The overwritten flag bits don't
                // matter, since htonax25() sets them anew.
                if (addreq(ifp->hwaddr, target)) {
                    partner = ifp;
                    memcpy(target, mycall, ADDR_LEN);
                    break;
                }
                if (mycdigi != nullptr && addreq(ax_ifcdigi(ifp), target)) {
                    partner = ifp;
                    memcpy(target, mycdigi, ADDR_LEN);
                    forced = true;
                    break;
                }
            }
        }
    }

    // Our own transmissions, heard back from a repeater or another receiver, are kept out of the
    // heard lists.
    if (!addreq(hsrc, mycall) && !addreq(hsrc, ax_ifbbscall(iface)) && !addreq(hsrc, nr_call())) {
        logsrc(iface, hsrc);
        logdest(iface, target);
    }

    const int mcast = is_multicast(target) ? 1 : 0;

    // An existing link takes precedence over all the classes below, but only once no digipeater
    // remains; before that, dest is not the station being addressed.
    if (!via && Ax25_hooks.cb_exists != nullptr && Ax25_hooks.cb_exists(hdr.dest, hdr.source, iface))
        aclass = AXCLASS_EXISTING;
    if (aclass == 0) {
        // Only the first ALEN bytes are compared, leaving out the SSID byte, so the alias matches
        // with any SSID. For a frame still to be repeated, the class found here merely proves that
        // the target is ours.
        if (call_set(Myalias) && memcmp(target, Myalias, ALEN) == 0)
            aclass = AXCLASS_MAILBOX;
        else if ((iface->flags & IF_NETROM) && addreq(target, nr_call()))
            aclass = AXCLASS_NETROM;
        else if (addreq(target, mycall))
            aclass = AXCLASS_IFCALL;
        else if (addreq(target, ax_ifbbscall(iface)))
            aclass = AXCLASS_MAILBOX;
        else if (call_set(Ttycall) && addreq(target, Ttycall))
            aclass = AXCLASS_TTYLINK;
        else if (!via && Ax25_hooks.user_call != nullptr && Ax25_hooks.user_call(target, iface))
            aclass = AXCLASS_USER;
    }
    if (aclass == 0 && !mcast && partner == nullptr)
        return drop(AXD_NOTUS, bp);

    if (via) {
        // Unless forced, both the receiving and the sending interface must allow digipeating, and
        // a multicast target is not repeated.
        if (!forced && (!(iface->flags & IF_DIGIPEAT) || mcast))
            return drop(AXD_NODIGI, bp);
        struct iface *out = partner != nullptr ? partner : iface;
        if (!forced && !(out->flags & IF_DIGIPEAT))
            return drop(AXD_NODIGI, bp);
        // htonax25() sets the H bit on entries below nextdigi, so this step marks ours: going from
        // 1 to 2 marks entry 1. With nomark the entry stays unrepeated.
        if (!nomark)
            hdr.nextdigi++;
        bp = htonax25(&hdr, bp);
        // htonax25() has already freed the packet when it returns null, so the drop is counted
        // with no packet to free.
        if (bp == nullptr)
            return drop(AXD_SENDFAIL, nullptr);
        struct iface *tx = out->forw != nullptr ? out->forw : out;
        logsrc(out, forced ? ax_ifcdigi(out) : out->hwaddr);
        if (hdr.nextdigi < hdr.ndigis)
            logdest(tx, hdr.digis[hdr.nextdigi]);
        if (tx->raw == nullptr)
            return drop(AXD_SENDFAIL, bp);
        Ax_digipeated++;
        ax_tap(tx, AX_TAP_OUT, bp);
        tx->raw(tx, bp);
        return;
    }

    // At its destination.
    if ((ctl & ~AX_PF) == AX_SABM)
        ax_drop(hdr.source, iface, 0); // a new link learns its path afresh
    // Learns the way back to the source when no route is known: a frame that came through A, then
    // B is answered through B, then A. The H and E bits belong to the received frame and are
    // cleared from the stored calls.
    if (!mcast && hdr.ndigis > 0 && ax_lookup(hdr.source, iface) == nullptr) {
        char back[MAXDIGIS][ADDR_LEN];
        for (int i = 0; i < hdr.ndigis; i++) {
            memcpy(back[i], hdr.digis[hdr.ndigis - 1 - i], ADDR_LEN);
            back[i][ALEN] &= ~(AX_HBIT | AX_EBIT);
        }
        ax_add(hdr.source, AX_AUTO, back, hdr.ndigis, iface);
    }
    if (!ui) {
        // A link needs one peer, so connected-mode frames to a multicast address are refused. The
        // frame passed on below still starts with its control byte, which lapb_frame() reads.
        if (mcast)
            return drop(AXD_MCASTVC, bp);
        if (Ax25_hooks.lapb_frame == nullptr)
            return drop(AXD_NOLAPB, bp);
        Ax25_hooks.lapb_frame(iface, &hdr, aclass, bp);
        return;
    }
    pullup(&bp, nullptr, 1);
    // A UI frame that ends after its control byte gives a negative value here and is counted as an
    // unknown PID.
    int pid = pullchar(&bp);
    if (pid < 0)
        return drop(AXD_PID, bp);
    for (struct axlink *l = Axlink; l->funct != nullptr; l++)
        if (l->pid == pid) {
            l->funct(iface, nullptr, hdr.source, hdr.dest, bp, mcast);
            return;
        }
    drop(AXD_PID, bp);
}
