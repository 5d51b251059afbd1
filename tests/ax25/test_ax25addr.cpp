// Unit tests for ax25/ax25addr.cpp and ax25/ax25hdr.cpp: callsign text in
// and out, address comparison, the address field both ways (digipeaters,
// C and H bits, truncated and overlong fields) and control-byte types.
// Every fixture checks at teardown that no mbuf is left outstanding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ax25/ax25addr.h"
#include "kernel/mbuf.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes addr_bytes(const char *a)
{
    return Bytes(a, a + ADDR_LEN);
}

// An address from text; the test fails at once on a text setcall refuses.
std::string call(const char *text)
{
    char a[ADDR_LEN];
    EXPECT_EQ(setcall(a, text), 0) << text;
    return std::string(a, ADDR_LEN);
}

std::string text(const char *addr)
{
    char buf[AXBUF];
    return pax25(buf, addr);
}

Bytes contents(const struct mbuf *bp)
{
    Bytes b;
    for (; bp != nullptr; bp = bp->next)
        b.insert(b.end(), bp->data, bp->data + bp->cnt);
    return b;
}

// A packet holding b, one mbuf per `piece` bytes, so a field can straddle mbufs.
struct mbuf *packet(const Bytes &b, size_t piece = 0)
{
    if (piece == 0)
        piece = b.empty() ? 1 : b.size();
    struct mbuf *head = nullptr;
    struct mbuf **tail = &head;
    for (size_t off = 0; off < b.size(); off += piece) {
        size_t n = std::min(piece, b.size() - off);
        *tail = qdata(b.data() + off, static_cast<uint16_t>(n));
        tail = &(*tail)->next;
    }
    return head;
}

class Ax25Test : public testing::Test {
protected:
    void SetUp() override { start_ = Mbuf_outstanding; }
    void TearDown() override { EXPECT_EQ(Mbuf_outstanding, start_) << "mbufs leaked or double freed"; }
    long start_ = 0;
};

// --- setcall and pax25 ---

TEST_F(Ax25Test, SetcallTable)
{
    struct Case {
        const char *text;
        bool ok;
        Bytes want; // when ok
    };
    const Case cases[] = {
        {"n0call-15", true, {0x9c, 0x60, 0x86, 0x82, 0x98, 0x98, 0x7e}},
        {"N0CALL", true, {0x9c, 0x60, 0x86, 0x82, 0x98, 0x98, 0x60}},
        {"N0CALL-", true, {0x9c, 0x60, 0x86, 0x82, 0x98, 0x98, 0x60}},
        {"N0CALL-0", true, {0x9c, 0x60, 0x86, 0x82, 0x98, 0x98, 0x60}},
        {"N0CALL-007", true, {0x9c, 0x60, 0x86, 0x82, 0x98, 0x98, 0x6e}},
        {"k1a-7", true, {0x96, 0x62, 0x82, 0x40, 0x40, 0x40, 0x6e}},
        {"Q", true, {0xa2, 0x40, 0x40, 0x40, 0x40, 0x40, 0x60}},
        {"N0CALL-16", false, {}},
        {"TOOLONG", false, {}},
        {"TOOLONG-1", false, {}},
        {"", false, {}},
        {"-5", false, {}},
        {"N0CALL--1", false, {}},
        {"N0CALL-1O", false, {}},
        {"N0CALL-1-2", false, {}},
        {"N0CALL-99999999999999999999", false, {}},
        {"N0C\xc3\x84L", false, {}},
    };
    for (const Case &c : cases) {
        char out[ADDR_LEN];
        memset(out, 0x55, sizeof out);
        int rc = setcall(out, c.text);
        if (c.ok) {
            EXPECT_EQ(rc, 0) << c.text;
            EXPECT_EQ(addr_bytes(out), c.want) << c.text;
        } else {
            EXPECT_EQ(rc, -1) << c.text;
            EXPECT_EQ(addr_bytes(out), Bytes(ADDR_LEN, 0x55)) << c.text << ": failing call wrote";
        }
    }
    char out[ADDR_LEN];
    EXPECT_EQ(setcall(nullptr, "N0CALL"), -1);
    EXPECT_EQ(setcall(out, nullptr), -1);
}

TEST_F(Ax25Test, EverySsidRoundTripsThroughText)
{
    for (int ssid = 0; ssid <= 15; ssid++) {
        std::string in = "N0CALL-" + std::to_string(ssid);
        std::string a = call(in.c_str());
        EXPECT_EQ((static_cast<unsigned char>(a[ALEN]) & AX_SSID) >> 1, ssid);
        EXPECT_EQ(text(a.data()), ssid == 0 ? std::string("N0CALL") : in);
    }
}

TEST_F(Ax25Test, Pax25SkipsBlanksIgnoresFlagBitsAndStaysInItsBuffer)
{
    // Blanks are skipped wherever they are, not only at the end.
    const unsigned char gap[ADDR_LEN] = {'N' << 1, ' ' << 1, 'C' << 1, ' ' << 1, 'L' << 1, ' ' << 1, 0x62};
    EXPECT_EQ(text(reinterpret_cast<const char *>(gap)), "NCL-1");

    // C/H, reserved and extension bits do not show.
    std::string a = call("N0CALL-3");
    a[ALEN] = static_cast<char>(a[ALEN] | AX_CBIT | AX_EBIT);
    EXPECT_EQ(text(a.data()), "N0CALL-3");
    a[ALEN] = static_cast<char>(AX_SSID); // SSID 15 with the reserved bits clear
    EXPECT_EQ(text(a.data()), "N0CALL-15");

    // The longest text fits AXBUF exactly.
    char buf[AXBUF + 6];
    memset(buf, '#', sizeof buf);
    std::string longest = call("ABCDEF-15");
    EXPECT_EQ(pax25(buf, longest.data()), buf);
    EXPECT_STREQ(buf, "ABCDEF-15");
    EXPECT_EQ(std::string(buf + AXBUF, 6), "######");
}

TEST_F(Ax25Test, AddreqComparesCallAndSsidOnly)
{
    std::string a = call("N0CALL-1");
    std::string flagged = a;
    flagged[ALEN] = static_cast<char>(flagged[ALEN] | AX_CBIT | AX_EBIT);
    std::string unreserved = a;
    unreserved[ALEN] = static_cast<char>(unreserved[ALEN] & ~AX_RSVD);
    struct Case {
        const char *name;
        std::string b;
        bool equal;
    } cases[] = {
        {"same", a, true},
        {"C and extension bits", flagged, true},
        {"reserved bits", unreserved, true},
        {"other SSID", call("N0CALL-2"), false},
        {"SSID 0", call("N0CALL"), false},
        {"other call", call("N0CALM-1"), false},
        {"shorter call", call("N0CAL-1"), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(addreq(a.data(), c.b.data()) != 0, c.equal) << c.name;
        EXPECT_EQ(addreq(c.b.data(), a.data()) != 0, c.equal) << c.name << " (swapped)";
    }
    EXPECT_FALSE(addreq(nullptr, a.data()));
    EXPECT_FALSE(addreq(a.data(), nullptr));
}

TEST_F(Ax25Test, MulticastTableAndUnsetCalls)
{
    const char *names[] = {"QST", "NODES", "MAIL", "ID"};
    int i = 0;
    for (; Ax25multi[i][0] != 0; i++) {
        ASSERT_LT(i, 4);
        EXPECT_EQ(addr_bytes(Ax25multi[i]), addr_bytes(call(names[i]).data())) << names[i];
    }
    EXPECT_EQ(i, 4);
    for (const char *g : {Mycall, Bbscall, Ttycall, Myalias, Nralias})
        EXPECT_EQ(g[0], 0);
}

// --- the address field ---

struct ax25 make_hdr(const char *dest, const char *source, std::vector<const char *> digis, int nextdigi,
                     int cmdrsp)
{
    struct ax25 h = {};
    EXPECT_EQ(setcall(h.dest, dest), 0);
    EXPECT_EQ(setcall(h.source, source), 0);
    for (const char *d : digis)
        EXPECT_EQ(setcall(h.digis[h.ndigis++], d), 0);
    h.nextdigi = nextdigi;
    h.cmdrsp = cmdrsp;
    return h;
}

const char *const Digi_names[MAXDIGIS] = {"WIDE1-1", "RELAY", "D3-3", "D4-4", "D5-15", "D6", "D7-7"};
const Bytes Tail = {0x03, 0xf0, 'h', 'i'}; // UI, no layer 3, "hi"

// Every digipeater count and every H-bit position, with all three C/R forms:
// the bytes on the air carry exactly the C, H and extension bits asked for,
// and decoding (also from a chain of 3-byte mbufs) gives the header back.
TEST_F(Ax25Test, AddressFieldRoundTrips)
{
    for (int n = 0; n <= MAXDIGIS; n++) {
        for (int next = 0; next <= n; next++) {
            for (int cr : {AX_UNKNOWN, AX_COMMAND, AX_RESPONSE}) {
                SCOPED_TRACE(testing::Message() << n << " digis, " << next << " repeated, cmdrsp " << cr);
                struct ax25 h = make_hdr("APRS", "N0CALL-9", std::vector<const char *>(Digi_names, Digi_names + n),
                                         next, cr);
                struct mbuf *bp = htonax25(&h, packet(Tail));
                ASSERT_NE(bp, nullptr);
                Bytes wire = contents(bp);
                ASSERT_EQ(wire.size(), static_cast<size_t>(ADDR_LEN * (2 + n)) + Tail.size());
                EXPECT_EQ(Bytes(wire.end() - Tail.size(), wire.end()), Tail);
                for (int a = 0; a < 2 + n; a++) {
                    unsigned char b6 = wire[ADDR_LEN * a + ALEN];
                    EXPECT_EQ(b6 & AX_EBIT, a == 1 + n ? 1 : 0) << "address " << a;
                    bool top = (b6 & 0x80) != 0;
                    bool want = a == 0 ? cr == AX_COMMAND : a == 1 ? cr == AX_RESPONSE : a - 2 < next;
                    EXPECT_EQ(top, want) << "C or H bit of address " << a;
                }

                for (size_t piece : {wire.size(), size_t{3}}) {
                    struct mbuf *in = packet(wire, piece);
                    struct ax25 d;
                    memset(&d, 0x55, sizeof d);
                    ASSERT_EQ(ntohax25(&d, &in), 2 + n) << "piece " << piece;
                    EXPECT_EQ(contents(in), Tail);
                    EXPECT_TRUE(addreq(d.dest, h.dest));
                    EXPECT_TRUE(addreq(d.source, h.source));
                    EXPECT_EQ(d.ndigis, n);
                    EXPECT_EQ(d.nextdigi, next);
                    EXPECT_EQ(d.cmdrsp, cr);
                    for (int i = 0; i < n; i++)
                        EXPECT_EQ(text(d.digis[i]), text(h.digis[i])) << "digipeater " << i;
                    free_p(in);
                }
                free_p(bp);
            }
        }
    }
}

// A decoded header re-encodes to the same bytes: a digipeater passes the
// reserved bits through and rewrites only C, H and extension.
TEST_F(Ax25Test, ReencodingKeepsReservedBitsAndDropsStaleFlags)
{
    struct ax25 h = make_hdr("N0CALL-1", "K1ABC-2", {"RELAY-3", "WIDE2-2"}, 1, AX_RESPONSE);
    h.source[ALEN] = static_cast<char>(h.source[ALEN] & ~0x20); // one reserved bit clear, as some TNCs send
    h.dest[ALEN] = static_cast<char>(h.dest[ALEN] | AX_CBIT | AX_EBIT);    // stale: must be cleared
    h.digis[1][ALEN] = static_cast<char>(h.digis[1][ALEN] | AX_HBIT | AX_EBIT); // H beyond nextdigi: cleared
    struct mbuf *bp = htonax25(&h, nullptr);
    Bytes wire = contents(bp);
    ASSERT_EQ(wire.size(), 4u * ADDR_LEN);
    EXPECT_EQ(wire[ALEN], 0x60 | (1 << 1));
    EXPECT_EQ(wire[ADDR_LEN + ALEN], 0x80 | 0x40 | (2 << 1));
    EXPECT_EQ(wire[2 * ADDR_LEN + ALEN], 0x80 | 0x60 | (3 << 1));
    EXPECT_EQ(wire[3 * ADDR_LEN + ALEN], 0x60 | (2 << 1) | 0x01);

    struct ax25 d;
    ASSERT_EQ(ntohax25(&d, &bp), 4);
    EXPECT_EQ(bp, nullptr) << "a field with nothing after it leaves no packet";
    struct mbuf *again = htonax25(&d, nullptr);
    EXPECT_EQ(contents(again), wire);
    free_p(again);
}

// Both C bits set is an old-version peer, the same as both clear.
TEST_F(Ax25Test, CommandResponseFromTheTwoCBits)
{
    struct Case {
        bool dest_c, source_c;
        int cmdrsp;
    } cases[] = {{false, false, AX_UNKNOWN}, {true, true, AX_UNKNOWN}, {true, false, AX_COMMAND},
                 {false, true, AX_RESPONSE}};
    for (const Case &c : cases) {
        Bytes b = addr_bytes(call("N0CALL").data());
        Bytes s = addr_bytes(call("K1ABC").data());
        b[ALEN] = static_cast<unsigned char>(b[ALEN] | (c.dest_c ? 0x80 : 0));
        s[ALEN] = static_cast<unsigned char>(s[ALEN] | (c.source_c ? 0x80 : 0) | AX_EBIT);
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0x03);
        struct mbuf *bp = packet(b);
        struct ax25 d;
        ASSERT_EQ(ntohax25(&d, &bp), 2);
        EXPECT_EQ(d.cmdrsp, c.cmdrsp) << "C bits " << c.dest_c << c.source_c;
        free_p(bp);
    }
}

// Builds an address field with `n` digipeaters, extension bit on the address
// `end_at` (counted from 0; -1: none), then Tail.
Bytes raw_field(int n, int end_at)
{
    Bytes b;
    for (int a = 0; a < 2 + n; a++) {
        Bytes x = addr_bytes(call(a == 0 ? "N0CALL" : a == 1 ? "K1ABC" : "DIGI").data());
        if (a == end_at)
            x[ALEN] |= AX_EBIT;
        b.insert(b.end(), x.begin(), x.end());
    }
    b.insert(b.end(), Tail.begin(), Tail.end());
    return b;
}

// Bad fields fail without touching the frame or the header, and without
// reading past the packet (sanitizer builds check that).
TEST_F(Ax25Test, BadAddressFieldsAreRefusedAndLeftAlone)
{
    struct Case {
        std::string name;
        Bytes b;
    };
    std::vector<Case> cases = {
        {"eight digipeaters", raw_field(8, 9)},
        {"no end mark after seven", raw_field(7, -1)},
        {"no end mark at all, data only", raw_field(2, -1)},
        {"empty", {}},
    };
    Bytes good = raw_field(3, 4);
    for (size_t len = 1; len < good.size() - Tail.size(); len++)
        cases.push_back({"cut to " + std::to_string(len), Bytes(good.begin(), good.begin() + len)});

    for (const Case &c : cases) {
        for (size_t piece : {size_t{0}, size_t{1}}) {
            struct mbuf *bp = packet(c.b, piece);
            struct mbuf *orig = bp;
            struct ax25 d;
            memset(&d, 0x55, sizeof d);
            EXPECT_EQ(ntohax25(&d, &bp), -1) << c.name;
            EXPECT_EQ(bp, orig) << c.name;
            EXPECT_EQ(contents(bp), c.b) << c.name;
            unsigned char *raw = reinterpret_cast<unsigned char *>(&d);
            EXPECT_EQ(Bytes(raw, raw + sizeof d), Bytes(sizeof d, 0x55)) << c.name << ": header written";
            free_p(bp);
        }
    }
    // The same field ended properly is fine.
    struct mbuf *bp = packet(good, 1);
    struct ax25 d;
    EXPECT_EQ(ntohax25(&d, &bp), 5);
    EXPECT_EQ(contents(bp), Tail);
    free_p(bp);

    struct mbuf *p = packet(good);
    EXPECT_EQ(ntohax25(nullptr, &p), -1);
    EXPECT_EQ(ntohax25(&d, nullptr), -1);
    free_p(p);
}

// A header the encoder cannot write gives null and still consumes the data.
TEST_F(Ax25Test, HtonRefusesBadHeadersAndFreesTheData)
{
    struct ax25 h = make_hdr("N0CALL", "K1ABC", {}, 0, AX_COMMAND);
    for (int n : {-1, MAXDIGIS + 1}) {
        h.ndigis = n;
        EXPECT_EQ(htonax25(&h, packet(Tail)), nullptr) << n << " digipeaters";
    }
    EXPECT_EQ(htonax25(nullptr, packet(Tail)), nullptr);
}

// Pushes the header into the headroom in front of the control byte.
TEST_F(Ax25Test, HtonUsesHeadroom)
{
    struct ax25 h = make_hdr("N0CALL", "K1ABC", {"RELAY"}, 0, AX_COMMAND);
    struct mbuf *bp = pushdown(nullptr, 3 * ADDR_LEN + 1);
    pullup(&bp, nullptr, 3 * ADDR_LEN);
    bp->data[0] = 0x3f;
    struct mbuf *orig = bp;
    bp = htonax25(&h, bp);
    EXPECT_EQ(bp, orig);
    EXPECT_EQ(len_p(bp), 3 * ADDR_LEN + 1);
    free_p(bp);
}

// --- control byte ---

TEST_F(Ax25Test, FrameTypesForEveryClassWithAndWithoutPollFinal)
{
    struct Case {
        int control;
        int type;
        const char *name;
    } cases[] = {
        {0x00, AX_I, "I"},         {0xfe, AX_I, "I"},         {0x10, AX_I, "I"},         {0x5a, AX_I, "I"},
        {0x01, AX_RR, "RR"},       {0x11, AX_RR, "RR"},       {0xe1, AX_RR, "RR"},       {0x05, AX_RNR, "RNR"},
        {0xb5, AX_RNR, "RNR"},     {0x09, AX_REJ, "REJ"},     {0x39, AX_REJ, "REJ"},     {0x0d, 0x0d, "[invalid]"},
        {0x03, AX_UI, "UI"},       {0x13, AX_UI, "UI"},       {0x0f, AX_DM, "DM"},       {0x1f, AX_DM, "DM"},
        {0x2f, AX_SABM, "SABM"},   {0x3f, AX_SABM, "SABM"},   {0x43, AX_DISC, "DISC"},   {0x53, AX_DISC, "DISC"},
        {0x63, AX_UA, "UA"},       {0x73, AX_UA, "UA"},       {0x87, AX_FRMR, "FRMR"},   {0x97, AX_FRMR, "FRMR"},
        {0x6f, 0x6f, "[invalid]"}, {0x7f, 0x6f, "[invalid]"}, {0xaf, 0xaf, "[invalid]"}, {0xe3, 0xe3, "[invalid]"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ftype(c.control), c.type) << std::hex << c.control;
        EXPECT_STREQ(ax25_ftname(ftype(c.control)), c.name) << std::hex << c.control;
    }
    // The P/F bit never changes the type, and neither do the sequence numbers
    // of I and S frames.
    for (int c = 0; c < 256; c++) {
        EXPECT_EQ(ftype(c | AX_PF), ftype(c & ~AX_PF)) << std::hex << c;
        if ((c & 0x03) != 0x03) {
            EXPECT_EQ(ftype(c), ftype(c & 0x0f)) << std::hex << c;
        }
    }
}

} // namespace
