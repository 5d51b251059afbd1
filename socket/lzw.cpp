// Adaptive LZW compression of socket streams, per socket and per direction.
//
// Send: usputc() -> lzwencode() -> lzw_lookup (compact scan or fast hash) ->
// lzw_putcode() -> obuf; usflush() -> lzwflush() -> FLUSH cut at the byte
// boundary, its rest pending for the next packet. Receive: rrecvchar() ->
// lzwdecode() -> lzw_header() once -> lzw_getcode() from ibuf ->
// lzw_expand() -> buf -> one byte per call. close_s() -> lzwfree().
//
// Both ends keep the same table without ever sending it: the compressor adds
// (prefix, byte) when a match ends, the expander one code later, which is why
// their width checks differ by one. A partly filled output byte lives at
// obuf->data[obuf->cnt], not yet counted; a partly received code lives in
// the expander's `code`. Nothing is shared with the tick; only the compact
// search waits (pwait(0) every block), and it re-checks the socket after.
//
// The expander distrusts its peer: every code is checked against the table
// before it is followed, table strings are walked only downwards (a string
// always extends an older code), and the table never grows past the width
// the peer announced. A violation ends the input stream (logged), so the
// memory per socket stays within two tables of 2^16 codes and one decoded
// string.
#include "socket/lzw.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/cmdarg.h"
#include "socket/log.h"
#include "socket/socket.h"
#include "socket/sockint.h"
#include "socket/sockio.h"

int Lzwmode = 0;
int16_t Lzwbits = 9;
int Lzwtrace = 0;

static constexpr int Lzw_version = 3;
static constexpr int32_t Lzw_clear = 256;
static constexpr int32_t Lzw_flush = 257;
static constexpr int32_t Lzw_first = 258;  // first table code
static constexpr int32_t Lzw_block = 130;  // entries per compact block
static constexpr int Lzw_buckets = 256;    // fast hash chains
static constexpr uint16_t Lzw_recbuf = 130; // bytes per fast chain mbuf
static constexpr uint16_t Lzw_outmin = 512; // smallest decode buffer, bytes
// Room the packer keeps free in obuf: a pending FLUSH rest (3 bytes), one
// code (3) and the partly filled byte (1).
static constexpr uint16_t Lzw_room = 8;

static_assert(sizeof(struct zentry) * Lzw_block == 520, "compact block is 520 bytes");
static_assert(sizeof(struct zfast) == 6, "fast record is 6 bytes");

// --- tables ---

// Blocks for every table code below 2^16. The block-pointer array always has
// this many (4 KB): maxbits may be lowered after blocks above the new width
// were made, and they must still be found to be freed.
static constexpr int32_t Lzw_nblocks =
    ((int32_t{1} << Lzw_maxbits) - Lzw_first + Lzw_block - 1) / Lzw_block;

static struct zentry *lzw_entry(struct lzw *z, int32_t k) {
    const int32_t i = k - Lzw_first;
    return &z->tu.tbl[i / Lzw_block][i % Lzw_block];
}

// Table code k := (prefix, c), allocating its block on first use.
static void lzw_setentry(struct lzw *z, int32_t k, int32_t prefix, char c) {
    const int32_t i = k - Lzw_first;
    struct zentry *&blk = z->tu.tbl[i / Lzw_block];
    if (blk == nullptr) {
        blk = static_cast<struct zentry *>(mallocw(sizeof(struct zentry) * Lzw_block));
        memset(blk, 0xff, sizeof(struct zentry) * Lzw_block);
    }
    blk[i % Lzw_block].code = static_cast<int16_t>(prefix);
    blk[i % Lzw_block].data = c;
}

static void lzw_freeblocks(struct lzw *z) {
    if (z->tu.tbl == nullptr)
        return;
    for (int32_t i = 0; i < Lzw_nblocks; i++)
        k_free(z->tu.tbl[i]);
    k_free(z->tu.tbl);
    z->tu.tbl = nullptr;
}

static unsigned lzw_hash(int32_t prefix, char c) {
    return (static_cast<unsigned char>(c) ^ (static_cast<unsigned>(prefix) >> 8) ^
            static_cast<unsigned>(prefix)) & 0xff;
}

static int32_t fast_find(struct lzw *z, int32_t prefix, char c) {
    for (struct mbuf *bp = z->tu.bpp[lzw_hash(prefix, c)]; bp != nullptr; bp = bp->next) {
        const auto *r = reinterpret_cast<const struct zfast *>(bp->data);
        for (const auto *end = r + bp->cnt / sizeof(struct zfast); r < end; r++)
            if (static_cast<uint16_t>(r->code) == prefix && r->data == c)
                return static_cast<uint16_t>(r->owncode);
    }
    return -1;
}

static void fast_add(struct lzw *z, int32_t k, int32_t prefix, char c) {
    struct mbuf *&head = z->tu.bpp[lzw_hash(prefix, c)];
    if (head == nullptr || head->cnt + sizeof(struct zfast) > Lzw_recbuf) {
        struct mbuf *bp = ambufw(Lzw_recbuf);
        bp->next = head;
        head = bp;
    }
    auto *r = reinterpret_cast<struct zfast *>(head->data + head->cnt);
    r->owncode = static_cast<int16_t>(k);
    r->code = static_cast<int16_t>(prefix);
    r->data = c;
    head->cnt = static_cast<uint16_t>(head->cnt + sizeof(struct zfast));
}

static void fast_empty(struct lzw *z) {
    for (int i = 0; i < Lzw_buckets; i++) {
        free_p(z->tu.bpp[i]);
        z->tu.bpp[i] = nullptr;
    }
}

// Both sides start over at width 9. Compact blocks stay allocated: every
// search and every expansion stops below `next`, so stale entries are never
// read, and the next strings overwrite them.
static void lzw_reset(struct lzw *z) {
    z->codebits = Lzw_minbits;
    z->next = Lzw_first;
    z->prefix = -1;
    if (z->mode == 1)
        fast_empty(z);
}

// --- bit packer (compressor) ---

// obuf with room for one more code. obuf is made by ambufw, so its data starts
// at its area. usputc flushes at OBUFSIZE - 9, but the expander may add a
// CLEAR to a buffer that is already that full; then the buffer is replaced
// by a bigger copy (once: the next usputc flushes it).
static struct mbuf *lzw_obuf(struct usock *up) {
    struct mbuf *bp = up->obuf;
    if (bp == nullptr) {
        up->obuf = ambufw(OBUFSIZE);
        return up->obuf;
    }
    if (bp->size - bp->cnt >= Lzw_room)
        return bp;
    const uint16_t size = static_cast<uint16_t>(std::min<int>(bp->cnt + OBUFSIZE, UINT16_MAX));
    struct mbuf *nbp = ambufw(size);
    // The partly filled byte too, when there is one.
    memcpy(nbp->data, bp->data, std::min<size_t>(bp->cnt + 1u, bp->size));
    nbp->cnt = bp->cnt;
    free_p(bp);
    up->obuf = nbp;
    return nbp;
}

// Append `width` bits of v at bit b of the partly filled byte out[*cnt]
// (b 0: a fresh byte); completed bytes are counted. Returns the new b. Bits
// of the partly filled byte above b are always 0.
static int lzw_putbits(uint8_t *out, uint16_t *cnt, int b, uint32_t v, int width) {
    uint32_t acc = (b != 0 ? out[*cnt] : 0u) | (v << b);
    int n = b + width;
    for (; n >= 8; n -= 8) {
        out[(*cnt)++] = static_cast<uint8_t>(acc);
        acc >>= 8;
    }
    if (n != 0)
        out[*cnt] = static_cast<uint8_t>(acc);
    return n;
}

// The bits of a FLUSH cut at the last packet boundary go first; they start a
// fresh byte because every packet ends on a byte boundary.
static void lzw_putpending(struct lzw *z, struct mbuf *bp) {
    if (z->code == -1)
        return;
    auto *out = reinterpret_cast<uint8_t *>(bp->data);
    z->nextbit = lzw_putbits(out, &bp->cnt, 0, static_cast<uint32_t>(z->code) >> z->flushbit,
                             z->codebits - z->flushbit);
    z->code = -1;
    z->flushbit = 0;
}

static void lzw_putcode(struct usock *up, struct lzw *z, int32_t code) {
    struct mbuf *bp = lzw_obuf(up);
    lzw_putpending(z, bp);
    auto *out = reinterpret_cast<uint8_t *>(bp->data);
    z->nextbit = lzw_putbits(out, &bp->cnt, z->nextbit, static_cast<uint32_t>(code), z->codebits);
}

// Send the match so far without adding a string for it. The expander adds
// one when it gets this code, so the width grows one code earlier here.
static void lzw_putprefix(struct usock *up, struct lzw *z) {
    if (z->prefix == -1)
        return;
    lzw_putcode(up, z, z->prefix);
    if (z->next + 1 == (int32_t{1} << z->codebits))
        z->codebits++;
    z->prefix = -1;
}

// --- compressor ---

// Compact search for (prefix, c) among codes prefix+1 .. next-1, yielding
// after each block. Returns the code, -1 if absent, -2 if the socket or its
// compressor went away, -3 if another writer changed the match meanwhile.
static int32_t compact_find(int s, uint64_t serial, struct lzw *z, int32_t prefix, char c) {
    const int32_t next = z->next;
    int32_t k = std::max(prefix + 1, Lzw_first);
    while (k < next) {
        const int32_t i = k - Lzw_first;
        const int32_t end = std::min(next, k + Lzw_block - i % Lzw_block);
        const struct zentry *e = &z->tu.tbl[i / Lzw_block][i % Lzw_block];
        for (; k < end; k++, e++)
            if (static_cast<uint16_t>(e->code) == prefix && e->data == c)
                return k;
        if (k >= next)
            break;
        pwait(nullptr);
        struct usock *up = sock_again(s, serial);
        if (up == nullptr || up->zout != z)
            return -2;
        // Deliberate: another process writing to this socket may have moved
        // the match on while we yielded; carrying on with the old prefix would
        // put codes out of step with the peer's table, so start again.
        if (z->prefix != prefix || z->next != next)
            return -3;
    }
    return -1;
}

void lzwencode(int s, char data) {
    struct usock *up = itop(s);
    if (up == nullptr || up->zout == nullptr)
        return;
    struct lzw *z = up->zout;
    const uint64_t serial = up->serial;
    if (z->version == -1) {
        struct mbuf *bp = lzw_obuf(up);
        bp->data[bp->cnt++] = static_cast<char>(Lzw_version);
        bp->data[bp->cnt++] = static_cast<char>(z->maxbits);
        z->version = Lzw_version;
    }
    z->cnt++;

    int32_t found;
    do {
        if (z->prefix == -1) {
            z->prefix = static_cast<unsigned char>(data);
            return;
        }
        if (z->mode == 1) {
            found = fast_find(z, z->prefix, data);
        } else {
            found = compact_find(s, serial, z, z->prefix, data);
            if (found == -2)
                return;
        }
    } while (found == -3);
    if (found >= 0) {
        z->prefix = found;
        return;
    }
    if ((up = sock_again(s, serial)) == nullptr)
        return;

    if (z->mode == 1)
        fast_add(z, z->next, z->prefix, data);
    else
        lzw_setentry(z, z->next, z->prefix, data);
    lzw_putcode(up, z, z->prefix);
    z->prefix = static_cast<unsigned char>(data);
    z->next++;
    if (z->next == (int32_t{1} << z->codebits))
        z->codebits++;
    // Table full: send the last byte on its own, then CLEAR, so both sides
    // start over. >= rather than ==: maxbits may have been lowered.
    if (z->next + 1 >= (int32_t{1} << z->maxbits)) {
        lzw_putprefix(up, z);
        lzw_putcode(up, z, Lzw_clear);
        lzw_reset(z);
    }
    if (z->mode == 1)
        pwait(nullptr);
}

void lzwflush(struct usock *up) {
    struct lzw *z = up != nullptr ? up->zout : nullptr;
    // Deliberate: before the first compressed byte there is no stream yet; a
    // FLUSH now would reach the peer ahead of the header (and behind the
    // plain text still in obuf) and be read as the header.
    if (z == nullptr || z->version == -1)
        return;
    lzw_putprefix(up, z);
    struct mbuf *bp = lzw_obuf(up);
    lzw_putpending(z, bp);
    // FLUSH completes the partly filled byte so the packet can end here; the
    // rest of it opens the next packet.
    if (z->nextbit != 0) {
        bp->data[bp->cnt] = static_cast<char>(bp->data[bp->cnt] | (Lzw_flush << z->nextbit));
        bp->cnt++;
        z->flushbit = 8 - z->nextbit;
    } else {
        z->flushbit = 0;
    }
    z->code = Lzw_flush;
    z->nextbit = 0;
}

// --- expander ---

// End the input stream for good: the peer's codes can no longer be trusted.
static int lzw_broken(struct usock *up, struct lzw *z) {
    z->broken = 1;
    lzw_freeblocks(z);
    free_p(z->buf);
    z->buf = nullptr;
    free_p(up->ibuf);
    up->ibuf = nullptr;
    errno = EPROTO;
    return -2;
}

static const char *lzw_procname(void) {
    return Curproc != nullptr && Curproc->name != nullptr ? Curproc->name : "";
}

// The peer's two header bytes. 0 once read, -1 while bytes are missing, -2
// for a header we cannot decode.
static int lzw_header(struct usock *up, struct lzw *z) {
    while (z->version == -1) {
        int c = pullchar(&up->ibuf);
        if (c == -1)
            return -1;
        // Deliberate: the LF (or NUL) completing the CR LF of the plain line
        // that agreed on compression ("XLZW 9 0" / its answer) may still be
        // in ibuf, or arrive, when the expander starts; it is that line's,
        // not the stream header's (whose version byte is never 10 or 0).
        bool rest_of_eol = up->crseen && (c == '\n' || c == '\0');
        up->crseen = 0;
        if (!rest_of_eol)
            z->version = c;
    }
    int c = pullchar(&up->ibuf);
    if (c == -1)
        return -1;
    if (z->version != Lzw_version || c < Lzw_minbits || c > Lzw_maxbits) {
        log(up->number, "LZW bad stream header %d %d, process %s", z->version, c, lzw_procname());
        return lzw_broken(up, z);
    }
    z->maxbits = c;
    z->tu.tbl = static_cast<struct zentry **>(callocw(Lzw_nblocks, sizeof(struct zentry *)));

    // Never send wider codes than the peer may receive. A compressor that is
    // already past the peer's width (or whose table is as full as the peer's
    // can be) starts over.
    struct lzw *zo = up->zout;
    if (zo != nullptr && z->maxbits < zo->maxbits) {
        // Deliberate: also start over when the table already holds
        // 2^peerbits - 1 codes at the peer's width; the full-table test would
        // otherwise never fire again and the width would grow without bound.
        if (zo->codebits > z->maxbits || zo->next + 1 >= (int32_t{1} << z->maxbits)) {
            lzw_putprefix(up, zo);
            lzw_putcode(up, zo, Lzw_clear);
            lzw_reset(zo);
        }
        zo->maxbits = z->maxbits;
    }
    return 0;
}

// The next code from ibuf, least significant bit first; -1 if ibuf ran dry
// first (the bits so far stay in z->code).
static int32_t lzw_getcode(struct usock *up, struct lzw *z) {
    uint32_t acc = z->flushbit != 0 ? static_cast<uint32_t>(z->code) : 0u;
    while (z->flushbit < z->codebits) {
        int c = pullchar(&up->ibuf);
        if (c == -1) {
            z->code = z->flushbit != 0 ? static_cast<int32_t>(acc) : -1;
            return -1;
        }
        acc |= static_cast<uint32_t>(c) << z->flushbit;
        z->flushbit += 8;
    }
    const auto code = static_cast<int32_t>(acc & ((uint32_t{1} << z->codebits) - 1));
    z->flushbit -= z->codebits;
    z->code = z->flushbit != 0 ? static_cast<int32_t>(acc >> z->codebits) : -1;
    z->nextbit = (z->nextbit + z->codebits) % 8;
    return code;
}

// The first byte of code's string (code below next).
static int lzw_firstbyte(struct lzw *z, int32_t code) {
    while (code >= Lzw_first)
        code = static_cast<uint16_t>(lzw_entry(z, code)->code);
    return code;
}

// Write the string of code (below next) into buf, backwards from the end of
// its area; returns its first byte. Each entry's prefix is an older code, so
// the walk ends after at most next - 256 steps, which buf is sized for.
static int lzw_string(struct lzw *z, int32_t code) {
    const int32_t need = z->next - 255;
    if (z->buf == nullptr || z->buf->size < need) {
        free_p(z->buf);
        int32_t size = Lzw_outmin;
        while (size < need)
            size *= 2;
        size = std::min<int32_t>(size, UINT16_MAX);
        z->buf = ambufw(static_cast<uint16_t>(size));
        z->buf->data += size;
    }
    // buf is empty here, so data is the end of its area.
    char *p = z->buf->data;
    while (code >= Lzw_first) {
        const struct zentry *e = lzw_entry(z, code);
        *--p = e->data;
        code = static_cast<uint16_t>(e->code);
    }
    *--p = static_cast<char>(code);
    z->buf->cnt = static_cast<uint16_t>(z->buf->data - p);
    z->buf->data = p;
    return static_cast<unsigned char>(*p);
}

// Decode one code into buf. 0, or -2 when the peer broke the protocol.
static int lzw_expand(struct usock *up, struct lzw *z, int32_t code) {
    // Deliberate: an unknown code ends the stream instead of being skipped;
    // once a code is lost the two tables differ and everything after it
    // would decode to wrong text without notice.
    if (code > z->next || (code == z->next && z->prefix == -1)) {
        log(up->number, "LZW protocol error, process %s", lzw_procname());
        return lzw_broken(up, z);
    }
    if (z->prefix == -1) {
        lzw_string(z, code);
        z->prefix = code;
        return 0;
    }
    // Every other code adds a string. A legal peer sends CLEAR as soon as the
    // table holds 2^maxbits - 1 codes, so a string beyond that would only
    // widen codes past what the header announced.
    if (z->next + 1 >= (int32_t{1} << z->maxbits)) {
        log(up->number, "LZW code width beyond %d bits, process %s", z->maxbits + 1, lzw_procname());
        return lzw_broken(up, z);
    }
    if (code == z->next) {
        // The string the peer has just made: prefix + its own first byte.
        lzw_setentry(z, z->next, z->prefix, static_cast<char>(lzw_firstbyte(z, z->prefix)));
        z->next = code + 1;
        lzw_string(z, code);
    } else {
        const int first = lzw_string(z, code);
        lzw_setentry(z, z->next, z->prefix, static_cast<char>(first));
        z->next++;
    }
    z->prefix = code;
    if (z->next + 1 == (int32_t{1} << z->codebits))
        z->codebits++;
    return 0;
}

int lzwdecode(struct usock *up) {
    struct lzw *z = up->zin;
    if (z == nullptr)
        return -1;
    if (z->broken) {
        errno = EPROTO;
        return -2;
    }
    if (z->maxbits == -1) {
        int r = lzw_header(up, z);
        if (r != 0)
            return r;
    }
    for (;;) {
        struct mbuf *bp = z->buf;
        if (bp != nullptr && bp->cnt != 0) {
            bp->cnt--;
            return static_cast<unsigned char>(*bp->data++);
        }
        const int32_t code = lzw_getcode(up, z);
        if (code == -1)
            return -1;
        if (code == Lzw_clear) {
            lzw_reset(z);
            continue;
        }
        if (code == Lzw_flush) {
            z->prefix = -1;
            continue;
        }
        if (lzw_expand(up, z, code) != 0)
            return -2;
        z->cnt += z->buf->cnt;
    }
}

// --- set-up and release ---

static struct lzw *lzw_new(int maxbits, char mode) {
    auto *z = static_cast<struct lzw *>(callocw(1, sizeof(struct lzw)));
    z->codebits = Lzw_minbits;
    z->maxbits = maxbits;
    z->prefix = -1;
    z->mode = mode;
    z->nextbit = 0;
    z->version = -1;
    z->cnt = 0;
    z->code = -1;
    z->next = Lzw_first;
    z->flushbit = 0;
    z->buf = nullptr;
    return z;
}

int lzwinit(int s, int bits, int mode) {
    struct usock *up = itop(s);
    if (up == nullptr) {
        errno = EBADF;
        return -1;
    }
    // A second start would lose the tables both ends have built so far.
    if (up->zout != nullptr || up->zin != nullptr)
        return 0;
    int maxbits = bits;
    if (bits == 0 || bits > Lzw_maxbits)
        maxbits = Lzw_maxbits;
    else if (bits < Lzw_minbits)
        maxbits = Lzw_minbits;
    struct lzw *zo = lzw_new(maxbits, mode != 0 ? 1 : 0);
    if (zo->mode == 1)
        zo->tu.bpp = static_cast<struct mbuf **>(callocw(Lzw_buckets, sizeof(struct mbuf *)));
    else
        zo->tu.tbl = static_cast<struct zentry **>(callocw(Lzw_nblocks, sizeof(struct zentry *)));
    up->zout = zo;
    up->zin = lzw_new(-1, 0); // its table comes with the peer's header
    return 0;
}

// One direction's line of the trace: bytes on the wire against bytes before
// compression.
static void lzw_ratio(const char *fmt, long wire, long plain) {
    if (plain == 0)
        return;
    tprintf(fmt, wire, plain, static_cast<long>((static_cast<long long>(plain) - wire) * 100 / plain));
}

void lzwfree(struct usock *up) {
    struct lzw *zo = up->zout, *zi = up->zin;
    if (Lzwtrace) {
        // Only a kind that counts the bytes on the wire (TCP) has them;
        // other kinds show 0. The
        // caller runs this while the control block is still attached.
        long sent = 0, rcvd = 0;
        const struct sockproto *ops = sockproto_get(up->type);
        if (ops != nullptr && ops->bytes != nullptr && up->cb.p != nullptr) {
            unsigned long s, r;
            ops->bytes(up, &s, &r);
            sent = static_cast<long>(s);
            rcvd = static_cast<long>(r);
        }
        tprintf("Compression ratios: compressed/uncompressed:\n");
        if (zo != nullptr)
            lzw_ratio("Output: %ld/%ld = %ld%%\n", sent, zo->cnt);
        if (zi != nullptr)
            lzw_ratio("Input:  %ld/%ld = %ld%%\n", rcvd, zi->cnt);
    }
    if (zo != nullptr) {
        if (zo->mode == 1 && zo->tu.bpp != nullptr) {
            fast_empty(zo);
            k_free(zo->tu.bpp);
        } else {
            lzw_freeblocks(zo);
        }
        k_free(zo);
    }
    if (zi != nullptr) {
        lzw_freeblocks(zi);
        free_p(zi->buf);
        k_free(zi);
    }
    up->zout = nullptr;
    up->zin = nullptr;
}
