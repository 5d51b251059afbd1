// Binary block framing of compressed FBB forwarding: one message travels as
// a header block (SOH, length, subject NUL offset NUL), data blocks (STX,
// length 1..250 with 0 meaning 256, data) and an end block (EOT, the two's
// complement of the 8-bit sum of all data bytes).
//
// On TCP links the stream also passes telnet: a data byte 0xFF is doubled on
// the wire and a doubled one collapsed on receive, as FBB does over telnet.
//
// fbb_blocks() builds the whole stream for sending; struct fbbrx takes the
// received stream one byte at a time. Both are pure code and run in the
// caller.
#ifndef KROV_MAIL_FBBBLOCK_H
#define KROV_MAIL_FBBBLOCK_H

#include <cstddef>
#include <cstdint>
#include <string>

#define FBB_SOH 0x01
#define FBB_STX 0x02
#define FBB_EOT 0x04
#define FBB_BLOCK 250  // data bytes per block we send
#define FBB_SUBJECT 79 // longest subject in a header block

// Protocol error numbers ("*** Protocole Error (%d)").
#define FBBE_NOHEADER 0 // the first block is not a header
#define FBBE_CHECKSUM 1 // end block checksum wrong
#define FBBE_BADBLOCK 3 // after the header, neither data nor end
#define FBBE_TOOLONG 5  // more data than the cap allows

// The stream for one message: header with subject (cut to FBB_SUBJECT),
// data in blocks of FBB_BLOCK, end with checksum; appended to out. With iac,
// every 0xFF byte goes out twice.
void fbb_blocks(const std::string &subject, const unsigned char *data, size_t len, bool iac,
                std::string &out);

// Receiver. Set iac and cap (most data bytes accepted), then feed bytes.
struct fbbrx {
    bool iac = false;
    size_t cap = 0;
    int state = 0;   // where in the stream (see the .cpp)
    int iacst = 0;   // telnet command being skipped
    int need = 0;    // bytes left in the current block
    uint8_t sum = 0; // sum of data bytes so far
    std::string head;    // header block bytes
    std::string subject; // from the header, up to its NUL
    std::string data;    // the compressed data
    int err = -1;        // FBBE_* after a failure
};

// Feed one received byte: 0 want more, 1 the end block checked out (data
// and subject complete), -1 protocol error (rx->err says which).
int fbbrx_feed(struct fbbrx *rx, unsigned char c);

// 8-bit two's complement checksum of len bytes (what the end block carries).
uint8_t fbb_checksum(const unsigned char *data, size_t len);

#endif
