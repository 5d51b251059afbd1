// LZW stream compression of a socket's byte stream, both directions.
//
// lzwinit() switches a socket to compressed mode after the application
// protocol has agreed on it; from then on usputc() -> lzwencode() writes codes
// into obuf, usflush() -> lzwflush() ends every packet on a byte boundary, and
// rrecvchar() -> lzwdecode() expands ibuf. close_s() -> lzwfree().
//
// The stream layer calls these only when zout/zin are set; until the LZW
// module is linked into a program the socket layer holds weak references to
// them (socket/sockint.h), so nothing else has to pull it in.
#ifndef KROV_SOCKET_LZW_H
#define KROV_SOCKET_LZW_H

#include <cstdint>

struct mbuf;
struct usock;

// Compact table entry: the string (code's string + data).
struct zentry {
    int16_t code; // prefix code; -1 = empty slot
    char data;
};

// Fast table record, 6 bytes, kept in 130-byte mbufs on 256 hash chains.
struct zfast {
    int16_t owncode;
    int16_t code;
    char data;
};

// The state of one direction (usock.zout sends, usock.zin receives).
struct lzw {
    int16_t codebits; // current code width in bits; 9 after a reset
    int maxbits;      // widest code; expander: -1 until the peer's header is read
    int32_t prefix;   // code of the string matched so far; -1 = none
    char mode;        // compressor variant: 0 compact, 1 fast
    union {
        struct zentry **tbl; // compact: blocks of 130 entries
        struct mbuf **bpp;   // fast: 256 hash chains
        void *p;
    } tu;
    int nextbit;        // bit position 0-7 in the partly filled byte
    int version;        // stream header version; -1 until sent / read
    int32_t cnt;        // uncompressed bytes taken in / produced
    int32_t code;       // pending FLUSH (compressor) or partial code (expander); -1 none
    int32_t next;       // next free table code; 258 after a reset
    int flushbit;       // compressor: bits of the pending code already written
    struct mbuf *buf;   // expander: decoded characters not yet returned
};

extern int Lzwmode;     // 0 compact (default), 1 fast
extern int16_t Lzwbits; // default 9
extern int Lzwtrace;

// Start compression on socket s in both directions.
void lzwinit(int s, int bits, int mode);
// Compress one byte into s's obuf (which the caller has created). May yield
// (pwait(0)); the caller looks the socket up again afterwards.
void lzwencode(int s, char data);
// Complete the codes written so far so that obuf ends on a byte boundary.
void lzwflush(struct usock *up);
// Next decoded byte taken from up->ibuf, or -1 when more input is needed
// (then ibuf has been consumed entirely).
int lzwdecode(struct usock *up);
// Release both directions; zout and zin become null.
void lzwfree(struct usock *up);
int dolzw(int argc, char *argv[], void *p);

#endif
