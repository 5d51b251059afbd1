// AX.25 output: UI frames for IP and the other layers, and the address
// field every frame we originate gets (path from the route table).
#include <cstring>

#include "ax25/ax25.h"
#include "iface/iface.h"
#include "kernel/mbuf.h"

// Headers are pushed from the inside out: PID here, then control byte and address field in
// axsend(), so the frame reads address, control, PID, data.
int ax_output(struct iface *iface, const char *dest, const char *source, uint16 pid, struct mbuf *data) {
    struct mbuf *bp = pushdown(data, 1);
    bp->data[0] = static_cast<char>(pid);
    return axsend(iface, dest, source, AX_COMMAND, AX_UI, bp);
}

// Consumes data on every path. data may be null: lapb_frame() sends a bare DM that way.
int axsend(struct iface *iface, const char *dest, const char *source, int cmdrsp, int control,
           struct mbuf *data) {
    if (iface == nullptr || dest == nullptr) {
        free_p(data);
        return -1;
    }
    if (source == nullptr || source[0] == 0)
        source = iface->hwaddr;
    if (source == nullptr || source[0] == 0) {
        free_p(data);
        return -1;
    }
    // Zeroing leaves nextdigi at 0, so every digipeater in the path goes out unmarked.
    struct ax25 hdr = {};
    memcpy(hdr.dest, dest, ADDR_LEN);
    memcpy(hdr.source, source, ADDR_LEN);
    hdr.cmdrsp = cmdrsp;
    if (struct ax_route *r = ax_lookup(dest, iface); r != nullptr) {
        hdr.ndigis = r->ndigis;
        memcpy(hdr.digis, r->digis, sizeof hdr.digis);
    }
    struct mbuf *bp = pushdown(data, 1);
    bp->data[0] = static_cast<char>(control);
    bp = htonax25(&hdr, bp);
    // No free_p() here: htonax25() frees the packet when it fails.
    if (bp == nullptr)
        return -1;
    // The path was looked up on iface, but logging, taps and transmission use the interface it
    // forwards to.
    struct iface *tx = iface->forw != nullptr ? iface->forw : iface;
    logsrc(tx, source);
    logdest(tx, dest);
    if (tx->raw == nullptr) {
        free_p(bp);
        return -1;
    }
    ax_tap(tx, AX_TAP_OUT, bp);
    return tx->raw(tx, bp);
}

static ax_tapfn Taps[AX_NTAPS];

int ax_tap_add(ax_tapfn fn) {
    // Refuses a second registration of the same function. A null fn is refused too: it matches an
    // empty slot here, and a full table fails below.
    for (ax_tapfn t : Taps)
        if (t == fn)
            return -1;
    for (ax_tapfn &t : Taps)
        if (t == nullptr) {
            t = fn;
            return 0;
        }
    return -1;
}

void ax_tap_del(ax_tapfn fn) {
    for (ax_tapfn &t : Taps)
        if (t == fn)
            t = nullptr;
}

// Taps see the packet itself just before it is decoded or sent, so they must neither free it nor
// change it.
void ax_tap(struct iface *iface, int dir, struct mbuf *bp) {
    for (ax_tapfn t : Taps)
        if (t != nullptr)
            t(iface, dir, bp);
}

int ax_sendraw(struct iface *iface, struct mbuf *bp) {
    struct ax25 hdr;
    struct mbuf *copy = nullptr;
    // Decoded from a copy: the frame goes out as the program built it.
    if (iface == nullptr || dup_p(&copy, bp, 0, len_p(bp)) == 0) {
        free_p(bp);
        return -1;
    }
    // The return value counts addresses, so 2 means no digipeaters. At least one byte, the control
    // byte, must remain after the address field; a frame failing this gives -2, not -1.
    int n = ntohax25(&hdr, &copy);
    bool ok = n >= 2 && copy != nullptr && len_p(copy) >= 1;
    free_p(copy);
    if (!ok) {
        free_p(bp);
        return -2;
    }
    struct iface *tx = iface->forw != nullptr ? iface->forw : iface;
    if (tx->raw == nullptr) {
        free_p(bp);
        return -1;
    }
    logsrc(tx, hdr.source);
    logdest(tx, hdr.dest);
    ax_tap(tx, AX_TAP_OUT, bp);
    return tx->raw(tx, bp);
}

int ax_send(struct mbuf *bp, struct iface *iface, int32 gateway, int, int del, int, int rel) {
    if (iface == nullptr || iface->output == nullptr) {
        free_p(bp);
        return -1;
    }
    const char *qst = Ax25multi[0];
    // IP broadcasts go out as UI frames to the first multicast call, with no ARP lookup.
    if (gateway == iface->broadcast)
        return iface->output(iface, qst, iface->hwaddr, PID_IP, bp);
    if (Ax25_hooks.res_arp == nullptr) {
        free_p(bp); // no ARP: no way to name the gateway's station
        return -1;
    }
    char dest[ADDR_LEN];
    if (Ax25_hooks.res_arp(iface, gateway, bp, dest) < 0)
        return 0; // ARP holds the datagram until the reply
    // The route's own mode comes first; the interface's IF_VC flag decides only when that is the
    // default.
    int mode = AX_DEFMODE;
    if (struct ax_route *r = ax_lookup(dest, iface); r != nullptr)
        mode = r->mode;
    if (mode == AX_DEFMODE)
        mode = (iface->flags & IF_VC) ? AX_VC_MODE : AX_DG_MODE;
    // Low delay wins over reliability: with del set, even a VC-mode route sends a datagram.
    // Without it, rel alone is enough to choose a circuit, except towards the multicast call,
    // which cannot hold a link.
    if (!del && (rel || mode == AX_VC_MODE) && !addreq(dest, qst)) {
        if (Ax25_hooks.vc_send == nullptr) {
            free_p(bp); // virtual circuits need the link layer
            return -1;
        }
        return Ax25_hooks.vc_send(iface, dest, bp);
    }
    return iface->output(iface, dest, iface->hwaddr, PID_IP, bp);
}
