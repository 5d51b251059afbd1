// Fuzz target: arbitrary serial-line bytes through the SLIP/KISS and the
// NET/ROM-serial decoders. Every decoded frame must re-encode and decode to
// itself, and nothing may be left allocated once the decoders are reset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "iface/slip.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"

// Feeds each input byte to two independent decoders and hands every frame they complete to
// check(), which runs it through the matching encoder and a second decoder. flat() joins an mbuf
// chain into one string, so frames compare by content however their bytes are split among buffers.
static std::string flat(struct mbuf *bp) {
    std::string s;
    for (; bp != nullptr; bp = bp->next)
        s.append(bp->data, bp->cnt);
    return s;
}

template <typename D, typename E, typename S> static void check(D decode, E encode, S *st,
                                                                const std::string &frame) {
    // A separate state keeps the round trip from disturbing the caller's decoder between input
    // bytes; st only lets S be deduced.
    S fresh{};
    struct mbuf *enc = encode(qdata(frame.data(), static_cast<uint16_t>(frame.size())));
    std::string wire = flat(enc);
    free_p(enc);
    int n = 0;
    for (unsigned char c : wire) {
        struct mbuf *bp = decode(&fresh, c);
        if (bp != nullptr) {
            if (flat(bp) != frame)
                abort();
            n++;
            free_p(bp);
        }
    }
    // Catches a frame that never came out or came out twice; an empty one may yield none.
    if (n != 1 && !frame.empty())
        abort();
    (void)st;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    long before = Mbuf_outstanding;
    struct slip sl {};
    struct nrs nr {};
    for (size_t i = 0; i < size; i++) {
        struct mbuf *bp = slip_decode(&sl, data[i]);
        if (bp != nullptr) {
            check(slip_decode, slip_encode, &sl, flat(bp));
            free_p(bp);
        }
        bp = nrs_decode(&nr, data[i]);
        if (bp != nullptr) {
            check(nrs_decode, nrs_encode, &nr, flat(bp));
            free_p(bp);
        }
    }
    // Input can stop mid-frame, so partial frames are dropped before the count is compared.
    slip_reset(&sl);
    nrs_reset(&nr);
    if (Mbuf_outstanding != before)
        abort();
    return 0;
}
