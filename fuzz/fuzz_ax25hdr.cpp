// Fuzz target: arbitrary frames through ntohax25(), split over several
// mbufs so field boundaries fall inside the chain: no read past the packet,
// a digipeater count that fits, and no mbuf lost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ax25/ax25addr.h"
#include "kernel/mbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096)
        return 0;
    long before = Mbuf_outstanding;
    struct mbuf *bp = nullptr, **tail = &bp;
    size_t split = size > 0 ? data[0] % 13 + 1 : 1;
    for (size_t off = 0; off < size; off += split) {
        size_t n = size - off < split ? size - off : split;
        *tail = qdata(data + off, static_cast<uint16_t>(n));
        tail = &(*tail)->next;
    }
    struct ax25 hdr;
    int n = ntohax25(&hdr, &bp);
    if (n >= 2 && (n != 2 + hdr.ndigis || hdr.ndigis > MAXDIGIS))
        abort();
    free_p(bp);
    if (Mbuf_outstanding != before)
        abort();
    return 0;
}
