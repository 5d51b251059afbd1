// Fuzz target: the FBB binary block reader, with and without telnet
// unescaping (first byte, bit 0), and the sender's framing read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail/fbbblock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    bool iac = data[0] & 1;
    data++;
    size--;
    fbbrx rx;
    rx.iac = iac;
    rx.cap = 4096;
    int rc = 0;
    for (size_t i = 0; i < size && rc == 0; i++)
        rc = fbbrx_feed(&rx, data[i]);
    if (rx.data.size() > rx.cap || rx.head.size() > 256)
        abort();
    if (rc == -1 && rx.err != FBBE_NOHEADER && rx.err != FBBE_CHECKSUM && rx.err != FBBE_BADBLOCK &&
        rx.err != FBBE_TOOLONG)
        abort();
    // Whatever we frame, we read back.
    std::string wire;
    fbb_blocks("subject", data, size, iac, wire);
    fbbrx back;
    back.iac = iac;
    back.cap = size + 1;
    rc = 0;
    for (char c : wire)
        if ((rc = fbbrx_feed(&back, static_cast<unsigned char>(c))) != 0)
            break;
    if (rc != 1 || back.data != std::string(reinterpret_cast<const char *>(data), size) || back.subject != "subject")
        abort();
    return 0;
}
