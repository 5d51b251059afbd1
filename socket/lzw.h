// LZW stream compression of a socket's byte stream, both directions.
//
// lzwinit() switches a socket to compressed mode after the application
// protocol has agreed on it; from then on usputc() -> lzwencode() writes codes
// into obuf, usflush() -> lzwflush() ends every packet on a byte boundary, and
// rrecvchar() -> lzwdecode() expands ibuf. close_s() -> lzwfree().
//
// Wire format of one direction: the bytes 3 (version) and the sender's
// maxbits, then codes packed least significant bit first, each as wide as
// the sender's current width: 0-255 bytes, 256 CLEAR, 257 FLUSH, 258 up table
// strings. The two compressor variants produce the same code stream; the
// expander does not know or care which one its peer runs.
//
// Everything runs in the calling process. Only lzwencode() may wait: it
// yields (pwait(0)) during long table searches, so every other process may
// run, write to the same socket or close it, before it returns.
#ifndef KROV_SOCKET_LZW_H
#define KROV_SOCKET_LZW_H

#include <cstdint>

struct mbuf;
struct usock;

// Compact table entry: the string (code's string + data).
struct zentry {
    int16_t code; // prefix code, read back as uint16_t; -1 (0xffff) = empty slot
    char data;
};

// Fast table record, 6 bytes, kept in 130-byte mbufs on 256 hash chains.
struct zfast {
    int16_t owncode; // code of this string (read back as uint16_t)
    int16_t code;    // prefix code
    char data;
};

// The state of one direction (usock.zout sends, usock.zin receives).
struct lzw {
    int16_t codebits; // current code width in bits; 9 after a reset
    int maxbits;      // widest code; expander: -1 until the peer's header is read
    int32_t prefix;   // code of the string matched so far; -1 = none
    char mode;        // compressor variant: 0 compact, 1 fast (expander 0)
    union {
        struct zentry **tbl; // compact and expander: blocks of 130 entries
        struct mbuf **bpp;   // fast: 256 hash chains
        void *p;
    } tu;
    int nextbit;      // bit position 0-7 in the partly filled byte
    int version;      // stream header version; -1 until sent / read
    int32_t cnt;      // uncompressed bytes taken in / produced
    // Compressor: the FLUSH code whose rest goes out before the next code
    // (-1 none). Expander: the bits gathered so far towards the next code
    // (-1 none).
    int32_t code;
    int32_t next;     // next free table code; 258 after a reset
    // Compressor: bits of the pending FLUSH already sent. Expander: how many
    // bits `code` holds.
    int flushbit;
    struct mbuf *buf; // expander: decoded characters not yet returned
    char broken;      // expander: the peer broke the protocol; reads end
};

// The range of code widths a side may send.
constexpr int Lzw_minbits = 9;
constexpr int Lzw_maxbits = 16;

extern int Lzwmode;     // 0 compact (default), 1 fast
extern int16_t Lzwbits; // default 9
extern int Lzwtrace;    // print the ratios when a compressed socket closes

// Start compression on socket s in both directions. bits 9-16 is the widest
// code this side sends; 0 and anything above 16 mean 16, negative values and
// 1-8 mean 9. mode 0 is the compact variant, anything else the fast one.
// 0, or -1 with EBADF for a bad socket. A socket that already compresses is
// left as it is (0). Never waits.
int lzwinit(int s, int bits, int mode);
// Compress one byte into s's obuf (created if missing). Called by usputc for
// sockets with zout. May yield (pwait(0)); the caller looks the socket up
// again afterwards. If the socket is closed meanwhile the byte is dropped.
void lzwencode(int s, char data);
// Send out the code matched so far and a FLUSH, so that obuf ends on a byte
// boundary and the peer can decode everything in it. Nothing happens before
// the first compressed byte. Called by usflush and close_s before obuf
// leaves. Never waits.
void lzwflush(struct usock *up);
// The next decoded byte (0-255), taken from up->ibuf as far as needed.
// -1: more input is needed; ibuf has then been consumed entirely (the bits of
// a partly received code are kept). -2: the peer's stream is broken (bad
// header, unknown code, table beyond its width); the error has been logged,
// ibuf freed, errno is EPROTO and every later call returns -2 too. May add a
// CLEAR to obuf when the peer's header asks for narrower codes. Never waits.
int lzwdecode(struct usock *up);
// Release both directions; zout and zin become null. With Lzwtrace on, print
// the compression ratios on the calling process's output first.
void lzwfree(struct usock *up);

#endif
