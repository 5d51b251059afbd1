// The WIDEn-N digipeater: the AX.25 input asks about each frame whose next
// digipeater is not one of our calls. A WIDEn-N hop is taken by decrementing
// N in place; copies of the same packet heard again within the window (from
// other digipeaters, with a smaller N) are not repeated again.
#include <cstdio>
#include <cstring>

#include "aprs/aprs.h"
#include "kernel/mbuf.h"

int aprs_digi(struct ax25 *hdr, char *idest, int *nomark, struct mbuf *bp) {
    if (nomark != nullptr)
        *nomark = 0;
    if (!aprsdigi || hdr == nullptr || idest == nullptr || nomark == nullptr)
        return 0;
    char c[ALEN];
    for (int i = 0; i < ALEN; i++)
        c[i] = static_cast<char>(static_cast<uint8_t>(idest[i]) >> 1);
    if (memcmp(c, "WIDE", 4) != 0 || c[5] != ' ')
        return 0;
    if (c[4] == ' ')
        return 1; // plain WIDE: repeated and marked as usual
    if (c[4] < '1' || c[4] > '7')
        return 0;
    const int n = c[4] - '0';
    const int ssid = (static_cast<uint8_t>(idest[ALEN]) & AX_SSID) >> 1;
    // An unused WIDEn-0 has no hop left to take.
    if (ssid == 0)
        return 0;

    char dest[AXBUF], src[AXBUF];
    pax25(dest, hdr->dest);
    pax25(src, hdr->source);
    std::string key = dest;
    key += "WIDE";
    key += static_cast<char>('0' + n);
    key += "-N";
    // Deliberate: the key carries the information field too, so a new
    // packet from the same station within the window is still repeated.
    if (bp != nullptr) {
        uint8_t buf[256];
        struct mbuf *dup = nullptr;
        const uint16_t got = dup_p(&dup, bp, 2, sizeof buf);
        if (dup != nullptr) {
            pullup(&dup, buf, got);
            free_p(dup);
            key.append(reinterpret_cast<const char *>(buf), strnlen(reinterpret_cast<const char *>(buf), got));
        }
    }
    if (aprs_dup(src, key.c_str(), APRS_DIGI_WINDOW))
        return 0;
    const int left = ssid - 1;
    idest[ALEN] = static_cast<char>((static_cast<uint8_t>(idest[ALEN]) & ~(AX_SSID | AX_EBIT)) | (left << 1));
    if (left != 0)
        *nomark = 1;
    return 1;
}
