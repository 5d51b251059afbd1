// FBB binary blocks (see fbbblock.h). The receiver is a byte-driven state
// machine, so the socket code can await each byte with its idle time-out:
//   0 block type of the header   1 header length   2 header bytes
//   3 block type (data or end)   4 data length     5 data bytes
//   6 end checksum               7 done / failed
// Telnet unescaping runs in front of it when iac is set.
#include "mail/fbbblock.h"

uint8_t fbb_checksum(const unsigned char *data, size_t len) {
    unsigned sum = 0;
    for (size_t i = 0; i < len; i++)
        sum += data[i];
    return static_cast<uint8_t>(-sum);
}

static void put(std::string &out, unsigned char c, bool iac) {
    out.push_back(static_cast<char>(c));
    if (iac && c == 0xff)
        out.push_back(static_cast<char>(c));
}

void fbb_blocks(const std::string &subject, const unsigned char *data, size_t len, bool iac,
                std::string &out) {
    std::string s = subject.substr(0, FBB_SUBJECT);
    // A NUL inside the subject would end it early on the far side.
    for (char &ch : s)
        if (ch == '\0')
            ch = ' ';
    std::string head = s;
    head.push_back('\0');
    head += "     0";
    head.push_back('\0');
    put(out, FBB_SOH, iac);
    put(out, static_cast<unsigned char>(head.size()), iac);
    for (char ch : head)
        put(out, static_cast<unsigned char>(ch), iac);
    for (size_t at = 0; at < len; at += FBB_BLOCK) {
        size_t n = len - at < FBB_BLOCK ? len - at : FBB_BLOCK;
        put(out, FBB_STX, iac);
        put(out, static_cast<unsigned char>(n), iac);
        for (size_t i = 0; i < n; i++)
            put(out, data[at + i], iac);
    }
    put(out, FBB_EOT, iac);
    put(out, fbb_checksum(data, len), iac);
}

static int fail(struct fbbrx *rx, int err) {
    rx->err = err;
    rx->state = 7;
    return -1;
}

static int block_byte(struct fbbrx *rx, unsigned char c) {
    switch (rx->state) {
    case 0:
        if (c != FBB_SOH)
            return fail(rx, FBBE_NOHEADER);
        rx->state = 1;
        return 0;
    case 1:
        rx->need = c == 0 ? 256 : c;
        rx->head.clear();
        rx->state = 2;
        return 0;
    case 2:
        rx->head.push_back(static_cast<char>(c));
        if (--rx->need == 0) {
            // Subject up to the first NUL, bounded by the block itself.
            size_t nul = rx->head.find('\0');
            rx->subject = rx->head.substr(0, nul);
            rx->state = 3;
        }
        return 0;
    case 3:
        if (c == FBB_STX) {
            rx->state = 4;
        } else if (c == FBB_EOT) {
            rx->state = 6;
        } else {
            return fail(rx, FBBE_BADBLOCK);
        }
        return 0;
    case 4:
        rx->need = c == 0 ? 256 : c;
        if (rx->data.size() + static_cast<size_t>(rx->need) > rx->cap)
            return fail(rx, FBBE_TOOLONG);
        rx->state = 5;
        return 0;
    case 5:
        rx->data.push_back(static_cast<char>(c));
        rx->sum = static_cast<uint8_t>(rx->sum + c);
        if (--rx->need == 0)
            rx->state = 3;
        return 0;
    case 6:
        if (static_cast<uint8_t>(rx->sum + c) != 0)
            return fail(rx, FBBE_CHECKSUM);
        rx->state = 7;
        rx->err = -1;
        return 1;
    default: // 7: nothing more is taken
        return -1;
    }
}

int fbbrx_feed(struct fbbrx *rx, unsigned char c) {
    if (rx->state == 7)
        return -1;
    if (rx->iac) {
        // iacst: 0 plain, 1 after IAC, 2 option byte of WILL..DONT to skip,
        // 3 inside a sub-negotiation, 4 IAC inside it.
        switch (rx->iacst) {
        case 0:
            if (c == 0xff) {
                rx->iacst = 1;
                return 0;
            }
            break;
        case 1:
            if (c == 0xff) {
                rx->iacst = 0;
                break; // IAC IAC: one data byte 0xFF
            }
            rx->iacst = c >= 251 && c <= 254 ? 2 : c == 250 ? 3 : 0;
            return 0;
        case 2:
            rx->iacst = 0;
            return 0;
        case 3:
            if (c == 0xff)
                rx->iacst = 4;
            return 0;
        default: // 4
            rx->iacst = c == 240 ? 0 : 3;
            return 0;
        }
    }
    return block_byte(rx, c);
}
