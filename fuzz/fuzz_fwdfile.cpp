// Fuzz target: the forward file parser on arbitrary text; every block found
// has a name, lines within bounds and windows with real hours.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail/fwdfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    auto blocks = fwd_parse(text);
    for (const fwdblock &b : blocks) {
        if (b.name.empty() || b.connect.size() > FWDLINE)
            abort();
        for (const fwdwindow &w : b.windows)
            if (w.first < 0 || w.first > 99 || w.last < 0 || w.last > 99)
                abort();
        for (int h = 0; h < 24; h++)
            fwd_applies(b, h);
        fwd_find(blocks, b.name.c_str(), 12);
        for (const fwdarea &a : b.areas)
            if (a.name.empty() || a.name.size() > FWDLINE)
                abort();
    }
    return 0;
}
