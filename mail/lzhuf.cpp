// LZHUF codec (see lzhuf.h). lzhuf_encode() finds the longest earlier match
// (greedy, the nearest on a tie) through hash chains over the text; the
// classic coder's binary match trees give the same kind of matches but walk
// deep on repetitive bulletins. encode_char()/encode_position() emit symbols
// and positions; update() adapts the Huffman tree after every symbol.
// lzhuf_decode() walks the same tree bit by bit and keeps it in step with
// update(). Any decoder of the format reads what we write: only the choice
// of matches differs from the classic coder.
//
// The coder state (struct lzhufstruct) is about 30 KB and lives on the heap
// for one call, so a long message never sits on a process stack.
#include "mail/lzhuf.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int N = LZH_N;
constexpr int F = LZH_F;
constexpr int THRESHOLD = LZH_THRESHOLD;
constexpr int NIL = N;                            // "no node" in the match trees
constexpr int N_CHAR = 256 - THRESHOLD + F;       // 314 symbols
constexpr int T = N_CHAR * 2 - 1;                 // 627 tree nodes
constexpr int R = T - 1;                          // root position
constexpr unsigned MAX_FREQ = 0x8000;

// Position prefix codes: one 3-bit code, three of 4 bits, eight of 5,
// twelve of 6, twenty-four of 7 and sixteen of 8, assigned canonically and
// left-aligned in a byte. The decoder's tables invert them by first byte.
struct PosTables {
    std::array<uint8_t, 64> p_len{}, p_code{};
    std::array<uint8_t, 256> d_code{}, d_len{};
};

constexpr PosTables make_pos_tables() {
    PosTables t;
    constexpr int counts[9] = {0, 0, 0, 1, 3, 8, 12, 24, 16};
    int idx = 0;
    unsigned code = 0; // canonical code, as an 8-bit left-aligned value
    for (int len = 3; len <= 8; len++) {
        for (int k = 0; k < counts[len]; k++) {
            t.p_len[idx] = static_cast<uint8_t>(len);
            t.p_code[idx] = static_cast<uint8_t>(code);
            code += 1u << (8 - len);
            idx++;
        }
    }
    for (int b = 0; b < 256; b++) {
        for (int i = 0; i < 64; i++) {
            int sh = 8 - t.p_len[i];
            if ((b >> sh) == (t.p_code[i] >> sh)) {
                t.d_code[b] = static_cast<uint8_t>(i);
                t.d_len[b] = t.p_len[i];
                break;
            }
        }
    }
    return t;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "common() reads words little-endian");

// Encoder match search: hash chains over three-byte prefixes.
constexpr size_t PRE = N - F;      // blanks the far ring starts with
constexpr int MAXDIST = N - F - 1; // farthest match, as the classic tree coder reaches
constexpr int WSIZE = N;           // chain links kept per position, mod N
constexpr int HBITS = 13;
constexpr int CHAIN = 96; // candidates tried per position; longest found wins

// Common prefix of a and q, at most max bytes, eight bytes at a time (both
// may be read up to 7 bytes past max).
inline int common(const unsigned char *a, const unsigned char *q, int max) {
    int i = 0;
    while (i < max) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, q + i, 8);
        if (x != y) {
            i += __builtin_ctzll(x ^ y) >> 3; // the lowest differing byte
            return i < max ? i : max;
        }
        i += 8;
    }
    return max;
}

constexpr PosTables Pos = make_pos_tables();
static_assert(Pos.p_code[1] == 0x20 && Pos.p_code[4] == 0x50 && Pos.p_code[63] == 0xff);
static_assert(Pos.d_code[0xff] == 63 && Pos.d_len[0x1f] == 3);

} // namespace

// Coder state: the adaptive Huffman tree (both directions) and the ring
// (decoder).
struct lzhufstruct {
    unsigned char text_buf[N + F - 1]; // the decoder's ring
    unsigned freq[T + 1]; // freq[T] is a sentinel above every count
    int prnt[T + N_CHAR]; // parent position of a node; [T + c] locates leaf c
    int son[T];           // left child position, or T + symbol for a leaf

    void start_huff() {
        for (int i = 0; i < N_CHAR; i++) {
            freq[i] = 1;
            son[i] = i + T;
            prnt[i + T] = i;
        }
        for (int i = 0, j = N_CHAR; j <= R; i += 2, j++) {
            freq[j] = freq[i] + freq[i + 1];
            son[j] = i;
            prnt[i] = prnt[i + 1] = j;
        }
        freq[T] = 0xffff;
        prnt[R] = 0;
    }

    // Halve every leaf count and rebuild the internal nodes in order.
    void reconst() {
        int j = 0;
        for (int i = 0; i < T; i++) {
            if (son[i] >= T) {
                freq[j] = (freq[i] + 1) / 2;
                son[j] = son[i];
                j++;
            }
        }
        for (int i = 0, jj = N_CHAR; jj < T; i += 2, jj++) {
            unsigned f = freq[jj] = freq[i] + freq[i + 1];
            int k = jj - 1;
            while (f < freq[k])
                k--;
            k++;
            // Slide [k, jj) up by one to keep the list ordered by count.
            memmove(&freq[k + 1], &freq[k], static_cast<size_t>(jj - k) * sizeof(freq[0]));
            freq[k] = f;
            memmove(&son[k + 1], &son[k], static_cast<size_t>(jj - k) * sizeof(son[0]));
            son[k] = i;
        }
        for (int i = 0; i < T; i++) {
            int k = son[i];
            if (k >= T)
                prnt[k] = i;
            else
                prnt[k] = prnt[k + 1] = i;
        }
    }

    void update(int c) {
        if (freq[R] == MAX_FREQ)
            reconst();
        c = prnt[c + T];
        do {
            unsigned k = ++freq[c];
            int l = c + 1;
            if (k > freq[l]) {
                while (k > freq[++l]) {
                }
                l--;
                freq[c] = freq[l];
                freq[l] = k;
                int i = son[c];
                prnt[i] = l;
                if (i < T)
                    prnt[i + 1] = l;
                int j = son[l];
                son[l] = i;
                prnt[j] = c;
                if (j < T)
                    prnt[j + 1] = c;
                son[c] = j;
                c = l;
            }
        } while ((c = prnt[c]) != 0);
    }

};

namespace {

// Most significant bit first into a byte vector.
struct BitWriter {
    std::vector<unsigned char> &out;
    uint64_t acc = 0;
    int nacc = 0;
    void put(uint32_t bits, int n) { // n <= 32
        acc = (acc << n) | bits;
        nacc += n;
        while (nacc >= 8) {
            nacc -= 8;
            out.push_back(static_cast<unsigned char>(acc >> nacc));
        }
    }
    void flush() {
        if (nacc > 0)
            out.push_back(static_cast<unsigned char>(acc << (8 - nacc)));
        nacc = 0;
    }
};

void encode_char(lzhufstruct &z, BitWriter &w, int c) {
    uint64_t code = 0;
    int j = 0;
    int k = z.prnt[c + T];
    // Collected leaf first, so the root's child ends in the top bit.
    do {
        if (j == 64)
            break;
        code |= static_cast<uint64_t>(k & 1) << j;
        j++;
    } while ((k = z.prnt[k]) != R);
    if (k != R) {
        // Deeper than 64: counts capped at 0x8000 keep real trees under 30
        // levels, but stay correct anyway, root side first.
        std::vector<int> bits;
        for (k = z.prnt[c + T]; k != R; k = z.prnt[k])
            bits.push_back(k & 1);
        for (size_t b = bits.size(); b-- > 0;)
            w.put(static_cast<uint32_t>(bits[b]), 1);
    } else if (j > 32) {
        w.put(static_cast<uint32_t>(code >> 32), j - 32);
        w.put(static_cast<uint32_t>(code), 32);
    } else {
        w.put(static_cast<uint32_t>(code), j);
    }
    z.update(c);
}

void encode_position(BitWriter &w, unsigned c) {
    unsigned i = c >> 6;
    w.put(Pos.p_code[i] >> (8 - Pos.p_len[i]), Pos.p_len[i]);
    w.put(c & 0x3f, 6);
}

struct BitReader {
    const unsigned char *p, *end;
    uint64_t buf = 0;
    int nbits = 0;
    bool over = false; // a bit past the end was asked for
    int bit() {
        if (nbits == 0) {
            if (p == end) {
                over = true;
                return 0;
            }
            // Take up to 7 bytes at once; the tree walk asks one bit at a time.
            while (nbits <= 48 && p != end) {
                buf = (buf << 8) | *p++;
                nbits += 8;
            }
        }
        nbits--;
        return static_cast<int>((buf >> nbits) & 1);
    }
    unsigned byte() {
        unsigned v = 0;
        for (int i = 0; i < 8; i++)
            v = (v << 1) | static_cast<unsigned>(bit());
        return v;
    }
};

} // namespace

void lzhuf_encode(const unsigned char *in, size_t len, std::string &out) {
    uint32_t textsize = static_cast<uint32_t>(len);
    unsigned char hdr[4] = {static_cast<unsigned char>(textsize), static_cast<unsigned char>(textsize >> 8),
                            static_cast<unsigned char>(textsize >> 16),
                            static_cast<unsigned char>(textsize >> 24)};
    out.append(reinterpret_cast<const char *>(hdr), 4);
    if (len == 0)
        return;
    auto z = std::make_unique<lzhufstruct>();
    z->start_huff();
    std::vector<unsigned char> code;
    code.reserve(len / 2 + 64);
    BitWriter w{code};

    // The text behind the blanks the far ring starts with, so matches into
    // those blanks come for free; 8 spare bytes for word-wide compares.
    std::vector<unsigned char> buf(PRE + len + 8, 0);
    memset(buf.data(), ' ', PRE);
    memcpy(buf.data() + PRE, in, len);
    const unsigned char *b = buf.data();
    std::vector<int> head(1u << HBITS, -1);
    std::array<int, WSIZE> prev;
    auto hash = [b](size_t p) {
        uint32_t v = static_cast<uint32_t>(b[p]) << 16 | static_cast<uint32_t>(b[p + 1]) << 8 | b[p + 2];
        return (v * 2654435761u) >> (32 - HBITS);
    };
    auto insert = [&](size_t p) {
        uint32_t h = hash(p);
        prev[p & (WSIZE - 1)] = head[h];
        head[h] = static_cast<int>(p);
    };
    // Only the last MAXDIST blanks can ever be reached.
    for (size_t p = PRE - MAXDIST; p < PRE; p++)
        insert(p);
    size_t pos = PRE, end = PRE + len;
    while (pos < end) {
        int maxlen = end - pos < static_cast<size_t>(F) ? static_cast<int>(end - pos) : F;
        int best = 0, bestd = 0;
        if (maxlen > THRESHOLD) {
            int cand = head[hash(pos)];
            for (int depth = CHAIN; cand >= 0 && depth > 0; depth--) {
                int d = static_cast<int>(pos) - cand;
                if (d > MAXDIST)
                    break;
                if (b[cand + best] == b[pos + best]) {
                    int l = common(b + cand, b + pos, maxlen);
                    if (l > best) { // strictly longer: the nearest wins a tie
                        best = l;
                        bestd = d;
                        if (l == maxlen)
                            break;
                    }
                }
                cand = prev[static_cast<size_t>(cand) & (WSIZE - 1)];
            }
        }
        if (best > THRESHOLD) {
            encode_char(*z, w, 255 - THRESHOLD + best);
            encode_position(w, static_cast<unsigned>(bestd - 1));
        } else {
            best = 1;
            encode_char(*z, w, b[pos]);
        }
        for (int i = 0; i < best; i++)
            insert(pos++);
    }
    w.flush();
    out.append(reinterpret_cast<const char *>(code.data()), code.size());
}

int lzhuf_decode(const unsigned char *in, size_t len, std::string &out, size_t maxout) {
    out.clear();
    if (len < 4)
        return LZH_ESHORT;
    uint32_t textsize = static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
                        static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
    // Deliberate: the peer's length is capped before anything is allocated,
    // so a hostile length cannot make us allocate or write without bound.
    if (textsize > maxout)
        return LZH_ETOOBIG;
    if (textsize == 0)
        return LZH_OK;
    auto z = std::make_unique<lzhufstruct>();
    z->start_huff();
    memset(z->text_buf, ' ', sizeof(z->text_buf));
    out.resize(textsize);
    char *o = out.data();
    BitReader br{in + 4, in + len};
    unsigned r = N - F;
    size_t count = 0;
    while (count < textsize) {
        int c = z->son[R];
        while (c < T) {
            c += br.bit();
            c = z->son[c];
        }
        c -= T;
        z->update(c);
        if (br.over)
            break;
        if (c < 256) {
            o[count++] = static_cast<char>(c);
            z->text_buf[r++] = static_cast<unsigned char>(c);
            r &= (N - 1);
        } else {
            unsigned b = br.byte();
            unsigned pos = static_cast<unsigned>(Pos.d_code[b]) << 6;
            int extra = Pos.d_len[b] - 2;
            while (extra-- > 0)
                b = (b << 1) | static_cast<unsigned>(br.bit());
            pos |= b & 0x3f;
            if (br.over)
                break;
            unsigned i = (r - pos - 1) & (N - 1);
            int j = c - 255 + THRESHOLD;
            // Deliberate: a match that runs past the announced length stops
            // there instead of writing beyond the output.
            for (int k = 0; k < j && count < textsize; k++) {
                unsigned char ch = z->text_buf[(i + static_cast<unsigned>(k)) & (N - 1)];
                o[count++] = static_cast<char>(ch);
                z->text_buf[r++] = ch;
                r &= (N - 1);
            }
        }
    }
    if (count < textsize) {
        out.resize(count);
        return LZH_ETRUNC;
    }
    return LZH_OK;
}

size_t lzhuf_cap(long proposed) {
    if (proposed < 0)
        proposed = 0;
    // The text we get carries CR LF line ends and perhaps a few R: lines
    // more than the proposed size counted.
    unsigned long cap = static_cast<unsigned long>(proposed) * 2 + 65536;
    if (cap > static_cast<unsigned long>(LZH_MAXOUT))
        cap = LZH_MAXOUT;
    return cap;
}

static int slurp(const char *path, std::string &s) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    char buf[8192];
    ssize_t n;
    s.clear();
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        s.append(buf, static_cast<size_t>(n));
        if (s.size() > static_cast<size_t>(LZH_MAXOUT) * 2) {
            n = -1;
            break;
        }
    }
    close(fd);
    return n < 0 ? -1 : 0;
}

static int spill(const char *path, const std::string &s) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd == -1)
        return -1;
    size_t at = 0;
    while (at < s.size()) {
        ssize_t n = write(fd, s.data() + at, s.size() - at);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        at += static_cast<size_t>(n);
    }
    return close(fd);
}

int Encode(const char *infile, const char *outfile) {
    std::string in, out;
    if (slurp(infile, in) != 0 || in.size() > static_cast<size_t>(LZH_MAXOUT))
        return -10;
    lzhuf_encode(reinterpret_cast<const unsigned char *>(in.data()), in.size(), out);
    return spill(outfile, out) == 0 ? 0 : -11;
}

int Decode(const char *infile, const char *outfile, size_t maxout) {
    std::string in, out;
    if (slurp(infile, in) != 0)
        return -10;
    int rc = lzhuf_decode(reinterpret_cast<const unsigned char *>(in.data()), in.size(), out, maxout);
    if (rc != LZH_OK)
        return rc;
    return spill(outfile, out) == 0 ? 0 : -11;
}
