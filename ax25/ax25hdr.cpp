// The address field and control byte of an AX.25 frame.
//
// Input: (ax_recv() / trace ->) ntohax25() -> ax25_gather() copies at most
// AXHDR_MAX bytes out of the chain, the field is decoded from that copy, and
// only a good field is pulled off the frame. Output: htonax25() pushes the
// encoded field in front of the control byte, in place when the packet has
// headroom. ftype() and ax25_ftname() classify and name control bytes.
#include "ax25/ax25addr.h"

#include <cstring>

#include "kernel/mbuf.h"

static uint16_t ax25_gather(const struct mbuf *bp, char *buf, uint16_t max);

struct mbuf *htonax25(const struct ax25 *hdr, struct mbuf *data)
{
    if (hdr == nullptr || hdr->ndigis < 0 || hdr->ndigis > MAXDIGIS) {
        free_p(data);
        return nullptr;
    }
    uint16_t len = static_cast<uint16_t>(ADDR_LEN * (2 + hdr->ndigis));
    struct mbuf *bp = pushdown(data, len);
    char *cp = bp->data;

    memcpy(cp, hdr->dest, ADDR_LEN);
    cp[ALEN] &= ~(AX_CBIT | AX_EBIT);
    if (hdr->cmdrsp == AX_COMMAND)
        cp[ALEN] |= AX_CBIT;
    cp += ADDR_LEN;

    memcpy(cp, hdr->source, ADDR_LEN);
    cp[ALEN] &= ~(AX_CBIT | AX_EBIT);
    if (hdr->cmdrsp == AX_RESPONSE)
        cp[ALEN] |= AX_CBIT;
    if (hdr->ndigis == 0)
        cp[ALEN] |= AX_EBIT;
    cp += ADDR_LEN;

    for (int i = 0; i < hdr->ndigis; i++) {
        memcpy(cp, hdr->digis[i], ADDR_LEN);
        cp[ALEN] &= ~(AX_HBIT | AX_EBIT);
        if (i < hdr->nextdigi)
            cp[ALEN] |= AX_HBIT;
        if (i == hdr->ndigis - 1)
            cp[ALEN] |= AX_EBIT;
        cp += ADDR_LEN;
    }
    return bp;
}

int ntohax25(struct ax25 *hdr, struct mbuf **bpp)
{
    if (hdr == nullptr || bpp == nullptr)
        return -1;
    // The field is decoded from a copy so that a bad one leaves the frame
    // whole for the trace, and no read can run past the packet.
    char buf[AXHDR_MAX];
    uint16_t avail = ax25_gather(*bpp, buf, sizeof buf);
    if (avail < 2 * ADDR_LEN)
        return -1;

    struct ax25 h = {};
    memcpy(h.dest, buf, ADDR_LEN);
    memcpy(h.source, buf + ADDR_LEN, ADDR_LEN);
    bool dest_c = (h.dest[ALEN] & AX_CBIT) != 0;
    bool source_c = (h.source[ALEN] & AX_CBIT) != 0;
    if (dest_c == source_c)
        h.cmdrsp = AX_UNKNOWN;
    else
        h.cmdrsp = source_c ? AX_RESPONSE : AX_COMMAND;

    const char *cp = buf + 2 * ADDR_LEN;
    bool last = (h.source[ALEN] & AX_EBIT) != 0;
    while (!last) {
        // Seven digipeaters without an end mark is a broken field, as is a
        // field the frame ends inside.
        if (h.ndigis == MAXDIGIS || cp + ADDR_LEN > buf + avail)
            return -1;
        char *digi = h.digis[h.ndigis++];
        memcpy(digi, cp, ADDR_LEN);
        cp += ADDR_LEN;
        if (digi[ALEN] & AX_HBIT)
            h.nextdigi++;
        last = (digi[ALEN] & AX_EBIT) != 0;
    }
    *hdr = h;
    pullup(bpp, nullptr, static_cast<uint16_t>(cp - buf));
    return 2 + h.ndigis;
}

int ftype(int control)
{
    control &= 0xff;
    if ((control & 0x01) == 0)
        return AX_I;
    if (control & 0x02)
        return control & ~AX_PF;
    return control & 0x0f;
}

const char *ax25_ftname(int type)
{
    switch (type) {
    case AX_I:
        return "I";
    case AX_RR:
        return "RR";
    case AX_RNR:
        return "RNR";
    case AX_REJ:
        return "REJ";
    case AX_UI:
        return "UI";
    case AX_DM:
        return "DM";
    case AX_SABM:
        return "SABM";
    case AX_DISC:
        return "DISC";
    case AX_UA:
        return "UA";
    case AX_FRMR:
        return "FRMR";
    }
    return "[invalid]";
}

// Copies up to max bytes from the front of packet bp (following next only,
// never into a queue successor) and returns how many were there.
static uint16_t ax25_gather(const struct mbuf *bp, char *buf, uint16_t max)
{
    uint16_t n = 0;
    for (; bp != nullptr && n < max; bp = bp->next) {
        uint16_t take = bp->cnt < max - n ? bp->cnt : static_cast<uint16_t>(max - n);
        if (take == 0)
            continue; // an empty mbuf may have no data area at all
        memcpy(buf + n, bp->data, take);
        n = static_cast<uint16_t>(n + take);
    }
    return n;
}
