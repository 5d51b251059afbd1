// AX.25 addresses as text and as 7-byte values: setcall() (text in),
// pax25() (text out), addreq() (comparison), and the station call globals.
//
// Text reaches setcall() from the console, from mailbox users and from the
// APRS Internet feed, so it is checked completely before anything is written.
#include "ax25/ax25addr.h"

#include <cstring>

char Mycall[ADDR_LEN];
char Bbscall[ADDR_LEN];
char Ttycall[ADDR_LEN];
char Myalias[ADDR_LEN];
char Nralias[ALEN + 1];

namespace {

constexpr char ax_ch(char c)
{
    return static_cast<char>(static_cast<unsigned char>(c) << 1);
}

constexpr char Ax_blank = ax_ch(' ');
constexpr char Ax_ssid0 = AX_RSVD;

} // namespace

const char Ax25multi[][ADDR_LEN] = {
    {ax_ch('Q'), ax_ch('S'), ax_ch('T'), Ax_blank, Ax_blank, Ax_blank, Ax_ssid0},
    {ax_ch('N'), ax_ch('O'), ax_ch('D'), ax_ch('E'), ax_ch('S'), Ax_blank, Ax_ssid0},
    {ax_ch('M'), ax_ch('A'), ax_ch('I'), ax_ch('L'), Ax_blank, Ax_blank, Ax_ssid0},
    {ax_ch('I'), ax_ch('D'), Ax_blank, Ax_blank, Ax_blank, Ax_blank, Ax_ssid0},
    {0, 0, 0, 0, 0, 0, 0},
};

int setcall(char *out, const char *text)
{
    if (out == nullptr || text == nullptr || *text == '\0')
        return -1;
    const char *dash = strchr(text, '-');
    size_t clen = dash != nullptr ? static_cast<size_t>(dash - text) : strlen(text);
    // Deliberate: an empty call ("-5") is refused; it would make an all-blank
    // address that no station has.
    if (clen == 0 || clen > ALEN)
        return -1;
    char call[ALEN];
    for (size_t i = 0; i < ALEN; i++) {
        if (i >= clen) {
            call[i] = Ax_blank;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Deliberate: bytes with bit 7 set are refused, since the shift
        // would drop that bit and turn them into some other callsign.
        if (c >= 0x80)
            return -1;
        if (c >= 'a' && c <= 'z')
            c = static_cast<unsigned char>(c - 'a' + 'A');
        call[i] = ax_ch(static_cast<char>(c));
    }
    int ssid = 0;
    if (dash != nullptr) {
        // Deliberate: the SSID must be decimal digits only, so a typo such
        // as "N0CALL-1O" fails instead of quietly giving SSID 1, and a long
        // digit string cannot overflow. The empty SSID ("N0CALL-") is 0.
        for (const char *cp = dash + 1; *cp != '\0'; cp++) {
            if (*cp < '0' || *cp > '9')
                return -1;
            ssid = ssid * 10 + (*cp - '0');
            if (ssid > 15)
                return -1;
        }
    }
    memcpy(out, call, ALEN);
    out[ALEN] = static_cast<char>((ssid << 1) | AX_RSVD);
    return 0;
}

char *pax25(char *buf, const char *addr)
{
    if (buf == nullptr)
        return nullptr;
    char *cp = buf;
    if (addr != nullptr) {
        for (int i = 0; i < ALEN; i++) {
            char c = static_cast<char>(static_cast<unsigned char>(addr[i]) >> 1);
            if (c != ' ')
                *cp++ = c;
        }
        int ssid = (static_cast<unsigned char>(addr[ALEN]) & AX_SSID) >> 1;
        if (ssid != 0) {
            *cp++ = '-';
            if (ssid >= 10)
                *cp++ = '1';
            *cp++ = static_cast<char>('0' + ssid % 10);
        }
    }
    *cp = '\0';
    return buf;
}

int addreq(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    return memcmp(a, b, ALEN) == 0 && ((a[ALEN] ^ b[ALEN]) & AX_SSID) == 0;
}
