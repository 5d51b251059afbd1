// KISS framing of a TCP byte stream: the same FEND/FESC rules as a serial
// KISS port, for connections that carry whole KISS frames (type byte first).
//
// kiss_append() escapes one frame onto the end of a string; struct
// kissdec takes bytes and hands back complete frames. A frame that would
// pass `max` bytes is cut off and reported once as too long, and the rest
// of it is skipped up to the next FEND, so input can never grow a buffer
// without end.
#ifndef KROV_IFACE_KISSSTREAM_H
#define KROV_IFACE_KISSSTREAM_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "iface/slip.h"

// Appends FEND, type, the escaped bytes of data, FEND.
inline void kiss_append(std::string &out, int type, const uint8_t *data, size_t len) {
    out.push_back(static_cast<char>(FEND));
    const uint8_t t = static_cast<uint8_t>(type);
    for (size_t i = 0; i <= len; i++) {
        uint8_t c = i == 0 ? t : data[i - 1];
        if (c == FEND) {
            out.push_back(static_cast<char>(FESC));
            out.push_back(static_cast<char>(TFEND));
        } else if (c == FESC) {
            out.push_back(static_cast<char>(FESC));
            out.push_back(static_cast<char>(TFESC));
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back(static_cast<char>(FEND));
}

struct kissdec {
    std::string frame;     // the frame being received, unescaped
    size_t max = 2048;     // bytes a frame may hold (type byte included)
    bool escaped = false;
    bool skip = false;     // dropping the rest of a too long frame
    unsigned long errors = 0; // FESC followed by something else

    enum result { NONE, FRAME, TOOLONG };
    // Feeds one byte. FRAME: `frame` holds a complete frame until the next
    // call; TOOLONG: a frame passed max and is being skipped.
    result feed(uint8_t c) {
        if (done) {
            frame.clear();
            done = false;
        }
        if (c == FEND) {
            bool had = !frame.empty() && !skip;
            skip = false;
            escaped = false;
            if (had) {
                done = true;
                return FRAME;
            }
            frame.clear();
            return NONE;
        }
        if (skip)
            return NONE;
        if (c == FESC) {
            escaped = true;
            return NONE;
        }
        if (escaped) {
            escaped = false;
            if (c == TFEND)
                c = FEND;
            else if (c == TFESC)
                c = FESC;
            else
                errors++;
        }
        if (frame.size() >= max) {
            frame.clear();
            skip = true;
            return TOOLONG;
        }
        frame.push_back(static_cast<char>(c));
        return NONE;
    }

  private:
    bool done = false; // `frame` holds a delivered frame, cleared on the next byte
};

#endif
