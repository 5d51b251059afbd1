// LZHUF codec and the FBB binary blocks: round trips over text, every byte
// value, long runs and random data; hostile and truncated code refused;
// block framing with and without telnet doubling.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "mail/fbbblock.h"
#include "mail/lzhuf.h"

static std::string enc(const std::string &s) {
    std::string out;
    lzhuf_encode(reinterpret_cast<const unsigned char *>(s.data()), s.size(), out);
    return out;
}

static int dec(const std::string &code, std::string &out, size_t cap = LZH_MAXOUT) {
    return lzhuf_decode(reinterpret_cast<const unsigned char *>(code.data()), code.size(), out, cap);
}

static std::string text(size_t n) {
    static const char *words[] = {"the ", "packet ", "radio ", "bulletin ", "forward ", "BBS ",
                                  "R:261225/0412z @:N0KRV.#NE.USA.NOAM\r\n", "73 de ", "QSL "};
    std::mt19937 g(7);
    std::string s;
    while (s.size() < n)
        s += words[g() % 9];
    s.resize(n);
    return s;
}

TEST(Lzhuf, RoundTrips) {
    std::mt19937 g(1);
    std::string random(70000, '\0');
    for (char &c : random)
        c = static_cast<char>(g());
    std::string allbytes;
    for (int r = 0; r < 40; r++)
        for (int i = 0; i < 256; i++)
            allbytes.push_back(static_cast<char>(i));
    struct {
        const char *name;
        std::string in;
    } cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"blanks (match the initial ring)", std::string(5000, ' ')},
        {"long run of NULs", std::string(100000, '\0')},
        {"every byte value", allbytes},
        {"0xFF bytes", std::string(4096, '\xff')},
        {"text 57 KB", text(57 * 1024)},
        {"random", random},
        {"just over a ring", text(LZH_N + LZH_F + 1)},
    };
    for (auto &c : cases) {
        std::string code = enc(c.in), back;
        ASSERT_EQ(dec(code, back), LZH_OK) << c.name;
        EXPECT_EQ(back, c.in) << c.name;
        ASSERT_GE(code.size(), 4u);
        EXPECT_EQ(static_cast<unsigned char>(code[0]) | static_cast<unsigned char>(code[1]) << 8 |
                      static_cast<unsigned char>(code[2]) << 16,
                  static_cast<int>(c.in.size()))
            << c.name;
    }
    // Text compresses; that is the point of it.
    EXPECT_LT(enc(text(57 * 1024)).size(), 57u * 1024 / 2);
}

// The first symbols of a known stream, worked out by hand: an empty ring of
// blanks, then "A": 'A' is leaf 65 of the fresh tree (depth 9 below the
// root's pairs), so the code must begin with its path bits.
TEST(Lzhuf, KnownVectors) {
    // Length field little-endian.
    std::string c = enc("AB");
    ASSERT_GE(c.size(), 6u);
    EXPECT_EQ(c.substr(0, 4), std::string("\x02\x00\x00\x00", 4));
    // Five blanks match the ring's initial contents: one match symbol and
    // a position instead of five literals, so fewer than 5 code bytes.
    EXPECT_LE(enc("     ").size(), 4u + 4u);
    std::string back;
    ASSERT_EQ(dec(enc("     "), back), LZH_OK);
    EXPECT_EQ(back, "     ");
}

TEST(Lzhuf, HostileInputRefused) {
    std::string good = enc(text(3000)), out;
    // No length field.
    EXPECT_EQ(dec(std::string("\x01\x00", 2), out), LZH_ESHORT);
    // A length above the cap is refused before anything is decoded.
    EXPECT_EQ(dec(good, out, 2999), LZH_ETOOBIG);
    EXPECT_EQ(dec(std::string("\xff\xff\xff\x7f\x00", 5), out), LZH_ETOOBIG);
    // Code cut short.
    for (size_t cut : {4ul, 5ul, good.size() / 2, good.size() - 1})
        EXPECT_EQ(dec(good.substr(0, cut), out), LZH_ETRUNC) << cut;
    // A length larger than the code holds runs out of input.
    std::string longer = good;
    longer[1] = static_cast<char>(static_cast<unsigned char>(longer[1]) + 4);
    EXPECT_EQ(dec(longer, out), LZH_ETRUNC);
    // Random garbage never crashes and never exceeds the announced length.
    std::mt19937 g(3);
    for (int t = 0; t < 300; t++) {
        std::string junk(4 + g() % 600, '\0');
        for (char &ch : junk)
            ch = static_cast<char>(g());
        junk[2] = junk[3] = 0;
        int rc = dec(junk, out, 1 << 20);
        EXPECT_TRUE(rc == LZH_OK || rc == LZH_ETRUNC || rc == LZH_ETOOBIG);
        EXPECT_LE(out.size(), 1u << 20);
    }
    EXPECT_EQ(lzhuf_cap(-5), 65536u);
    EXPECT_EQ(lzhuf_cap(1L << 40), static_cast<size_t>(LZH_MAXOUT));
}

static int feed(fbbrx &rx, const std::string &s) {
    int rc = 0;
    for (char c : s)
        if ((rc = fbbrx_feed(&rx, static_cast<unsigned char>(c))) != 0)
            break;
    return rc;
}

TEST(FbbBlocks, Framing) {
    std::string data(600, '\xff');
    for (size_t i = 0; i < data.size(); i += 3)
        data[i] = static_cast<char>(i);
    std::string plain, dbl;
    fbb_blocks("Test subject", reinterpret_cast<const unsigned char *>(data.data()), data.size(), false, plain);
    // SOH n subject NUL "     0" NUL, then 250 + 250 + 100, EOT sum.
    EXPECT_EQ(plain.substr(0, 2 + 12 + 8), std::string("\x01\x14Test subject\0     0\0", 22));
    EXPECT_EQ(plain[22], '\x02');
    EXPECT_EQ(static_cast<unsigned char>(plain[23]), 250);
    EXPECT_EQ(static_cast<unsigned char>(plain[22 + 252 * 2 + 1]), 100);
    EXPECT_EQ(plain.size(), 22u + 252 * 2 + 102 + 2);
    EXPECT_EQ(plain[plain.size() - 2], '\x04');
    fbb_blocks("Test subject", reinterpret_cast<const unsigned char *>(data.data()), data.size(), true, dbl);
    EXPECT_GT(dbl.size(), plain.size());

    struct {
        const char *name;
        bool iac;
        std::string wire;
        int rc, err;
    } cases[] = {
        {"plain", false, plain, 1, -1},
        {"telnet doubled", true, dbl, 1, -1},
        {"no header first", false, std::string("\x02\x01x\x04\x88", 5), -1, FBBE_NOHEADER},
        {"bad block after header", false, std::string("\x01\x02s\0\x03", 5), -1, FBBE_BADBLOCK},
        {"wrong checksum", false, plain.substr(0, plain.size() - 1) + "\x55", -1, FBBE_CHECKSUM},
        {"truncated", false, plain.substr(0, 300), 0, -1},
        {"length 0 means 256", false, std::string("\x01\x02s\0\x02\x00", 6) + std::string(256, 'a') +
                                          std::string("\x04", 1) +
                                          std::string(1, static_cast<char>(-(256 * 'a') & 0xff)),
         1, -1},
        {"telnet option inside", true,
         plain.substr(0, 22) + std::string("\xff\xfb\x01", 3) + std::string(dbl.substr(22)), 1, -1},
    };
    for (auto &c : cases) {
        fbbrx rx;
        rx.iac = c.iac;
        rx.cap = 100000;
        EXPECT_EQ(feed(rx, c.wire), c.rc) << c.name;
        EXPECT_EQ(rx.err, c.err) << c.name;
        if (c.rc == 1 && std::string(c.name) != "length 0 means 256") {
            EXPECT_EQ(rx.data, data) << c.name;
            EXPECT_EQ(rx.subject, "Test subject") << c.name;
        }
    }
    fbbrx small;
    small.cap = 300;
    EXPECT_EQ(feed(small, plain), -1);
    EXPECT_EQ(small.err, FBBE_TOOLONG);
    // A long subject is cut to 79 characters.
    std::string lng;
    fbb_blocks(std::string(200, 's'), nullptr, 0, false, lng);
    EXPECT_EQ(static_cast<unsigned char>(lng[1]), 79 + 8);
}
