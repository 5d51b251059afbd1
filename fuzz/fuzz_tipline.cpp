// Fuzz target: arbitrary bytes as a tip caller's typing (line editor, both
// echo modes), as the mailbox's output (telnet filter) and as HF typing
// (the "+++" escape). Nothing may grow beyond its bound: an edited line
// never holds more than TIP_LINE characters, and every byte typed reaches
// the modem unless it is part of the escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mailbox/tip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    struct tip_edit ed = {};
    std::string echo, out;
    bool lineecho = true;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0xfe) // a byte of the input switches the echo mode
            lineecho = !lineecho;
        tip_editbyte(&ed, data[i], lineecho, &echo, &out);
        if (ed.len < 0 || ed.len > TIP_LINE)
            abort();
    }
    if (out.size() > size + 1)
        abort();

    int state = 0, cmd = 0, mode = TIP_ECHO_LINE;
    std::string line, reply;
    for (size_t i = 0; i < size; i++)
        tip_tnbyte(&state, &cmd, data[i], &mode, &line, &reply);
    if (mode != TIP_ECHO_LINE && mode != TIP_ECHO_MBX)
        abort();
    if (line.size() > 2 * size || reply.size() > 3 * size)
        abort();

    int plus = 0;
    std::string modem;
    size_t typed = 0;
    for (size_t i = 0; i < size; i++) {
        typed++;
        if (hf_typed(&plus, data[i], &modem)) {
            // The escape swallowed exactly "+++" and the line end.
            if (modem.size() + 4 != typed)
                abort();
            break;
        }
        if (modem.size() + static_cast<size_t>(plus) != typed)
            abort();
    }
    return 0;
}
