// Fuzz target: the LZHUF decoder on hostile code, and round trips.
//
// Input: the first byte picks the mode, the rest is the data.
//   even: the data is a coded stream from a peer; decoding must stay within
//         the cap and report truncation instead of reading past the input.
//   odd:  the data is a text; encoding and decoding it gives it back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail/lzhuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    int mode = data[0] & 1;
    data++;
    size--;
    std::string out;
    if (mode == 0) {
        size_t cap = 1 << 18;
        int rc = lzhuf_decode(data, size, out, cap);
        if (rc != LZH_OK && rc != LZH_ESHORT && rc != LZH_ETOOBIG && rc != LZH_ETRUNC)
            abort();
        if (out.size() > cap)
            abort();
    } else {
        std::string code;
        lzhuf_encode(data, size, code);
        if (lzhuf_decode(reinterpret_cast<const unsigned char *>(code.data()), code.size(), out, size) != LZH_OK)
            abort();
        if (out != std::string(reinterpret_cast<const char *>(data), size))
            abort();
    }
    return 0;
}
