// Mic-E: a position packed into the destination address (latitude, message
// bits, N/S, longitude offset, E/W) and the first nine information bytes
// (longitude, speed, course, symbol), turned into a plain APRS position.
#include <cstdio>

#include "aprs/aprs.h"

const char *const messages[8] = {"Off Duty", "En Route", "In Service", "Returning",
                                 "Committed", "Special",  "Priority",   "Emergency"};

int aprs_mice(const char *dest, const uint8_t *udata, size_t len, char *out, int force) {
    if (dest == nullptr || udata == nullptr || len < 3)
        return 0;
    const uint8_t *info = udata + 2; // past control and PID
    const size_t ilen = len - 2;
    const uint8_t dti = info[0];
    if (dti != 0x1c && dti != 0x1d && dti != 0x27 && dti != 0x60)
        return 0;
    // Deliberate: nine bytes (type, longitude, speed/course, symbol) are
    // read below; a shorter field is not Mic-E rather than a read past it.
    if (ilen < 9)
        return 0;

    int digit[6];
    int bit[6];
    for (int i = 0; i < 6; i++) {
        const uint8_t a = static_cast<uint8_t>(dest[i]);
        if (a & AX_EBIT)
            return 0; // least significant bit is set
        const uint8_t c = a >> 1;
        if (!(c & 0x10))
            return 0; // 3rd highest bit is not set (custom letters A-L too)
        // Deliberate: only 0-9 and P-Y carry a digit; ':'..'?' and 'Z'
        // would give latitude "digits" of 10 to 15.
        digit[i] = c & 0x0f;
        if (digit[i] > 9)
            return 0;
        bit[i] = (c & 0x40) ? 1 : 0;
    }
    if (static_cast<uint8_t>(dest[6]) & AX_EBIT)
        return 0;
    // Deliberate: latitude degrees 0..90, minutes 0..59 (90 only with 0).
    const int latdeg = digit[0] * 10 + digit[1];
    const int latmin = digit[2] * 10 + digit[3];
    if (latmin > 59 || latdeg > 90 || (latdeg == 90 && (latmin | digit[4] | digit[5])))
        return 0;

    // Longitude and speed/course bytes are offsets from 28; values below
    // it wrap to large unsigned numbers and fail the range checks.
    // Deliberate: degree and minute bytes start at 38 (10 plus the offset);
    // 0-9 come with the +100 offset or as 60-69, so lower bytes are corrupt.
    if (info[1] < 38 || info[2] < 38)
        return 0;
    unsigned d = static_cast<uint8_t>(info[1] - 28);
    unsigned m = static_cast<uint8_t>(info[2] - 28);
    unsigned h = static_cast<uint8_t>(info[3] - 28);
    const unsigned sp = static_cast<uint8_t>(info[4] - 28);
    const unsigned dc = static_cast<uint8_t>(info[5] - 28);
    const unsigned se = static_cast<uint8_t>(info[6] - 28);
    if (bit[4])
        d += 100;
    if (d >= 180 && d <= 189)
        d -= 80;
    else if (d >= 190 && d <= 199)
        d -= 190;
    if (m >= 60 && m < 70)
        m -= 60;
    // Deliberate: degrees 0..179 (180 only exactly), minutes 0..59,
    // hundredths 0..99; anything else is a corrupt frame.
    if (d > 180 || m > 59 || h > 99 || (d == 180 && (m | h)))
        return 0;
    if (sp > 99 || dc > 99 || se > 99)
        return 0;
    const uint8_t symcode = info[7];
    const uint8_t symtab = info[8];
    // Deliberate: the symbol bytes go into a text line; a control byte
    // (CR, LF, NUL among them) there would split or cut it.
    if (symcode < 0x20 || symcode == 0x7f || symtab < 0x20 || symtab == 0x7f)
        return 0;

    if (micemode != MICE_CONVERT && !force)
        return 1;

    const int msg = 7 - (4 * bit[0] + 2 * bit[1] + bit[2]);
    unsigned speed = sp * 10 + dc / 10;
    if (speed >= 800)
        speed -= 800;
    unsigned course = (dc % 10) * 100 + se;
    // Deliberate: radios add 4 to the course hundreds; 400 or more is
    // corrected as every other decoder does.
    if (course >= 400)
        course -= 400;
    const char odti = (ilen > 9 && (info[9] == ']' || info[9] == '>')) ? '=' : '!';
    if (out != nullptr)
        snprintf(out, MICE_OUT, "%c%d%d%d%d.%d%d%c%c%03u%02u.%02u%c%c%03u/%03u/Mic-E/M%d/%s", odti,
                 digit[0], digit[1], digit[2], digit[3], digit[4], digit[5], bit[3] ? 'N' : 'S',
                 symtab, d, m, h, bit[5] ? 'W' : 'E', symcode, course, speed, msg, messages[msg]);
    return 1;
}
