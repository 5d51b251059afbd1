// Network byte-order helpers and small conversions shared by many modules:
// put16/put32/get16/get32 for headers in memory, htoi for hexadecimal
// operands, atoip for port operands, smsg for code-to-label tables.
// All are pure functions of their arguments except smsg, whose fallback
// buffer is overwritten by the next call.
#include "kernel/mbuf.h"

#include <climits>
#include <cstdlib>
#include <cstring>

char *put32(char *cp, int32_t x)
{
    auto v = static_cast<uint32_t>(x);
    cp[0] = static_cast<char>(v >> 24);
    cp[1] = static_cast<char>(v >> 16);
    cp[2] = static_cast<char>(v >> 8);
    cp[3] = static_cast<char>(v);
    return cp + 4;
}

char *put16(char *cp, uint16_t x)
{
    cp[0] = static_cast<char>(x >> 8);
    cp[1] = static_cast<char>(x);
    return cp + 2;
}

// Through unsigned char: a plain char would sign-extend bytes >= 0x80.
uint16_t get16(const char *cp)
{
    auto *up = reinterpret_cast<const unsigned char *>(cp);
    return static_cast<uint16_t>((up[0] << 8) | up[1]);
}

int32_t get32(const char *cp)
{
    auto *up = reinterpret_cast<const unsigned char *>(cp);
    uint32_t v = (static_cast<uint32_t>(up[0]) << 24) | (static_cast<uint32_t>(up[1]) << 16) |
                 (static_cast<uint32_t>(up[2]) << 8) | up[3];
    return static_cast<int32_t>(v);
}

int htoi(const char *s)
{
    if (s == nullptr)
        return 0;
    // Unsigned so that an over-long operand wraps instead of overflowing.
    unsigned v = 0;
    for (; *s != '\0'; s++) {
        char c = *s;
        unsigned d;
        if (c == 'x' || c == 'X')
            continue;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        v = (v << 4) | d;
    }
    return static_cast<int>(v);
}

static bool is_prefix(const char *s, const char *word)
{
    return std::strncmp(s, word, std::strlen(s)) == 0;
}

int atoip(const char *s)
{
    if (s == nullptr)
        return 0;
    // strtol rather than atoi: an operand too large for int saturates
    // instead of being undefined.
    long v = std::strtol(s, nullptr, 10);
    if (v > INT_MAX)
        v = INT_MAX;
    else if (v < INT_MIN)
        v = INT_MIN;
    if (v != 0)
        return static_cast<int>(v);
    if (is_prefix(s, "convers"))
        return 3600;
    if (is_prefix(s, "telnet"))
        return 23;
    if (is_prefix(s, "ttylink"))
        return 87;
    return 0;
}

const char *smsg(const char *const msgs[], unsigned nmsgs, unsigned n)
{
    static char buf[16]; // "%u" of a 32-bit value is at most 10 digits
    if (msgs != nullptr && n < nmsgs && msgs[n] != nullptr)
        return msgs[n];
    snprintf(buf, sizeof(buf), "%u", n);
    return buf;
}
