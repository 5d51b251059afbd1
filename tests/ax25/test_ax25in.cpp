// AX.25 input, digipeating, heard lists and routes, on fake interfaces whose
// raw output records every frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ax25/ax25.h"
#include "ax25/lapbparm.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"
#include "support/ktest.h"

namespace {

// One frame as it left, with the interface it left on, so the cross-port tests can tell which of
// the two ports transmitted.
struct Sent {
    struct iface *ifp;
    std::string bytes;
};
std::vector<Sent> Log;

// Takes over the mbuf chain. The string is sized first because pullup drains the chain while
// copying, and free_p releases what remains; a chain kept here would upset the mbuf balance
// checked in TearDown.
int record(struct iface *ifp, struct mbuf *bp) {
    std::string s(len_p(bp), '\0');
    pullup(&bp, s.data(), static_cast<uint16>(s.size()));
    free_p(bp);
    Log.push_back({ifp, s});
    return 0;
}

// Returns the encoded address with an explicit length, since it has no terminating zero. The
// result compares directly with the bytes in frames and tables.
std::string call(const char *text) {
    char a[ADDR_LEN];
    EXPECT_EQ(setcall(a, text), 0) << text;
    return std::string(a, ADDR_LEN);
}

// src>dest via digis; the first `repeated` digipeaters have H set.
std::string frame(const char *src, const char *dest, std::vector<const char *> digis, int repeated,
                  int ctl = AX_UI, const std::string &rest = std::string("\xf0hello", 6)) {
    // Zeroed so that ndigis starts at 0; the loop below uses it both as the index and as the
    // count.
    struct ax25 h = {};
    setcall(h.source, src);
    setcall(h.dest, dest);
    for (const char *d : digis)
        setcall(h.digis[h.ndigis++], d);
    h.nextdigi = repeated;
    h.cmdrsp = AX_COMMAND;
    // The control byte goes in front of rest, so for a UI frame rest must begin with the PID. The
    // default is 0xf0 and five letters, hence its length of 6.
    std::string body = std::string(1, static_cast<char>(ctl)) + rest;
    struct mbuf *bp = htonax25(&h, qdata(body.data(), static_cast<uint16>(body.size())));
    std::string s(len_p(bp), '\0');
    pullup(&bp, s.data(), static_cast<uint16>(s.size()));
    return s;
}

void input(struct iface *ifp, const std::string &f) {
    ax_recv(ifp, qdata(f.data(), static_cast<uint16>(f.size())));
}

struct ax25 decode(const std::string &f, std::string *rest = nullptr) {
    struct ax25 h = {};
    struct mbuf *bp = qdata(f.data(), static_cast<uint16>(f.size()));
    // ntohax25 moves bp past the addresses, so what is left, and what rest receives, starts at the
    // control byte.
    EXPECT_GE(ntohax25(&h, &bp), 2);
    if (rest != nullptr) {
        rest->assign(len_p(bp), '\0');
        pullup(&bp, rest->data(), static_cast<uint16>(rest->size()));
    }
    free_p(bp);
    return h;
}

int Texts; // UI text frames delivered locally
// Has the signature of an Axlink handler and owns the mbuf it is given, so it must free it even
// though only the count matters.
void count_text(struct iface *, struct ax25_cb *, const char *, const char *, struct mbuf *bp, int) {
    Texts++;
    free_p(bp);
}

class AxIn : public ::testing::Test {
protected:
    struct iface *a = nullptr, *b = nullptr;
    long mbufs0 = 0;
    axl3fn saved_text = nullptr;

    // Builds a port by hand and pushes it on the front of Ifaces. The name and address are
    // allocated separately, so that no interface points at a caller's string.
    struct iface *mkif(const char *name, const char *mycall) {
        auto ifp = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
        ifp->name = k_strdup(name);
        EXPECT_EQ(setencap(ifp, "AX25"), 0);
        ifp->hwaddr = static_cast<char *>(mallocw(ADDR_LEN));
        setcall(ifp->hwaddr, mycall);
        ifp->raw = record;
        ifp->next = Ifaces;
        Ifaces = ifp;
        return ifp;
    }

    void SetUp() override {
        ktest_init();
        ax25_parminit();
        ax25_init();
        // Taken after the init calls, so that mbufs they may hold aren't mistaken for a leak in
        // the test.
        mbufs0 = Mbuf_outstanding;
        a = mkif("axa", "N0KRV-1");
        b = mkif("axb", "N0KRV-2");
        Log.clear();
        Texts = 0;
        // The counters and limits here are globals that outlive a test, so each test has to start
        // from known values.
        memset(Ax_drops, 0, sizeof Ax_drops);
        Maxax25heard = 0;
        axheard_filter_flag = 0;
        for (struct axlink *l = Axlink; l->funct != nullptr; l++)
            if (l->pid == PID_NO_L3) {
                // Axlink is a global table ended by a null funct. The real handler is kept so that
                // TearDown can put it back for the next test.
                saved_text = l->funct;
                l->funct = count_text;
            }
    }
    void TearDown() override {
        for (struct axlink *l = Axlink; l->funct != nullptr; l++)
            if (l->pid == PID_NO_L3)
                l->funct = saved_text;
        if_detach(a);
        if_detach(b);
        // Checked before axheard_flush, so that the flush can't hide heard entries which detaching
        // the interfaces should have removed.
        EXPECT_EQ(Lq, nullptr);
        EXPECT_EQ(Ax_routes, nullptr);
        axheard_flush();
        EXPECT_EQ(Mbuf_outstanding, mbufs0);
    }
};

TEST_F(AxIn, RepeatsViaOurCallWithHBitAndKeepsTheRest) {
    // Neither digipeater has repeated yet, so the first one, which is the call of port a, is the
    // one whose turn it is.
    std::string in = frame("N1ABC", "APRS", {"N0KRV-1", "WIDE2-1"}, 0);
    input(a, in);
    ASSERT_EQ(Log.size(), 1u);
    EXPECT_EQ(Log[0].ifp, a);
    std::string rest;
    struct ax25 h = decode(Log[0].bytes, &rest);
    EXPECT_EQ(h.nextdigi, 1);
    EXPECT_EQ(h.ndigis, 2);
    EXPECT_TRUE(addreq(h.digis[0], call("N0KRV-1").data()));
    EXPECT_EQ(rest, std::string("\x03\xf0hello", 7));
    // Only the H bit of our digipeater changed on the air.
    std::string want = in;
    // Destination and source take 14 bytes and ALEN is 6, so this is byte 20, the SSID byte of the
    // first digipeater, where AX.25 keeps the H bit.
    want[2 * ADDR_LEN + ALEN] = static_cast<char>(want[2 * ADDR_LEN + ALEN] | AX_HBIT);
    EXPECT_EQ(Log[0].bytes, want);
    EXPECT_EQ(Texts, 0);
    // The sender is logged as heard although the frame was only passed on and not addressed to us.
    struct lq *q = al_lookup(a, call("N1ABC").data());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->currxcnt, 1);
}

TEST_F(AxIn, FramesNotOursToRepeatAreDroppedAndCounted) {
    // Each row gives a frame, whether port a may digipeat, and the index in Ax_drops that has to
    // go up by one.
    struct Case {
        const char *what;
        std::string f;
        bool digipeat;
        int reason;
    } cases[] = {
        {"next digi is someone else", frame("N1ABC", "APRS", {"OTHER", "N0KRV-1"}, 0), true, AXD_NOTUS},
        {"digipeating off", frame("N1ABC", "APRS", {"N0KRV-1"}, 0), false, AXD_NODIGI},
        {"already repeated by us", frame("N1ABC", "APRS", {"N0KRV-1", "OTHER"}, 1), true, AXD_NOTUS},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        memset(Ax_drops, 0, sizeof Ax_drops);
        Log.clear();
        // The flag survives from row to row, so it is set or cleared explicitly and no row depends
        // on the one before.
        a->flags = c.digipeat ? (a->flags | IF_DIGIPEAT) : (a->flags & ~IF_DIGIPEAT);
        input(a, c.f);
        EXPECT_TRUE(Log.empty());
        EXPECT_EQ(Ax_drops[c.reason], 1u);
        EXPECT_EQ(Texts, 0);
    }
}

TEST_F(AxIn, CrossPortRepeatReplacesTheCall) {
    // The frame arrives on port a but names the call of port b, so it must leave on b, with the
    // address of a written in its place.
    input(a, frame("N1ABC", "APRS", {"N0KRV-2", "WIDE1-1"}, 0));
    ASSERT_EQ(Log.size(), 1u);
    EXPECT_EQ(Log[0].ifp, b);
    struct ax25 h = decode(Log[0].bytes);
    EXPECT_EQ(h.nextdigi, 1);
    EXPECT_TRUE(addreq(h.digis[0], a->hwaddr));
    EXPECT_NE(al_lookup(b, b->hwaddr), nullptr); // its own call, heard on the way out
    // The partner must digipeat too, unless it was asked by its cdigi.
    Log.clear();
    b->flags &= ~IF_DIGIPEAT;
    input(a, frame("N1ABC", "APRS", {"N0KRV-2"}, 0));
    EXPECT_TRUE(Log.empty());
    setcall(a->ax25->cdigi, "XA");
    setcall(b->ax25->cdigi, "XB");
    // Both ports now have digipeating off, so the frame below gets through only because it names
    // the cdigi of b. It leaves carrying the cdigi of a, XA.
    a->flags &= ~IF_DIGIPEAT;
    input(a, frame("N1ABC", "APRS", {"XB"}, 0));
    ASSERT_EQ(Log.size(), 1u);
    EXPECT_EQ(Log[0].ifp, b);
    h = decode(Log[0].bytes);
    EXPECT_TRUE(addreq(h.digis[0], call("XA").data()));
    EXPECT_EQ(h.nextdigi, 1);
}

TEST_F(AxIn, HeardCountsOrderAndSize) {
    // Five frames from three stations, with N1ABC both first and last. It has to move back to the
    // front and count 3 without getting a second entry.
    for (const char *s : {"N1ABC", "N2DEF", "N1ABC", "N3GHI", "N1ABC"})
        input(a, frame(s, "N0KRV-1", {}, 0));
    EXPECT_EQ(Texts, 5);
    ASSERT_NE(Lq, nullptr);
    EXPECT_TRUE(addreq(Lq->addr, call("N1ABC").data()));
    EXPECT_EQ(Lq->currxcnt, 3);
    EXPECT_EQ(al_lookup(a, call("N2DEF").data())->currxcnt, 1);
    EXPECT_EQ(numal, 3);
    // Destinations are looked up apart from sources: all five frames went to this one call, so it
    // counts 5.
    EXPECT_EQ(ad_lookup(a, call("N0KRV-1").data())->currxcnt, 5);
    // A frame heard through a digipeater logs the repeater, not the source.
    input(a, frame("N9XYZ", "N0KRV-1", {"RPT"}, 1));
    EXPECT_EQ(al_lookup(a, call("N9XYZ").data()), nullptr);
    EXPECT_NE(al_lookup(a, call("RPT").data()), nullptr);
    // hsize 2: the two most recent survive.
    axheard_flush();
    Maxax25heard = 2;
    // With room for two, the third station pushes out N1ABC, the one heard longest ago.
    for (const char *s : {"N1ABC", "N2DEF", "N3GHI"})
        input(a, frame(s, "N0KRV-1", {}, 0));
    EXPECT_EQ(numal, 2);
    EXPECT_EQ(al_lookup(a, call("N1ABC").data()), nullptr);
    EXPECT_NE(al_lookup(a, call("N3GHI").data()), nullptr);
    // A count of 1 shows that the flush also dropped the earlier count of this station.
    EXPECT_EQ(al_lookup(a, call("N3GHI").data())->currxcnt, 1);
    // The source filter stops logging.
    axheard_filter_flag = 1;
    input(a, frame("N4JKL", "N0KRV-1", {}, 0));
    EXPECT_EQ(al_lookup(a, call("N4JKL").data()), nullptr);
}

TEST_F(AxIn, HeardListingFormat) {
    input(a, frame("N1ABC", "N0KRV-1", {}, 0));
    input(a, frame("N2DEF", "N0KRV-1", {}, 0));
    input(a, frame("N3GHI", "N0KRV-1", {}, 0));
    ktest_capture_begin();
    // Writable arrays, because argv holds plain char pointers and a string literal can't be used
    // for one.
    char w0[] = "heard", w1[] = "axa";
    char *argv[] = {w0, w1, nullptr};
    EXPECT_EQ(doaxheard(2, argv, nullptr), 0);
    std::string out = ktest_output();
    ktest_capture_end();
    // Stations are listed newest first and two to a row, so the third stands alone on the last
    // line. The top part shows 0 sent because nothing was transmitted.
    EXPECT_EQ(out, "Interface  Station   Time since send  Pkts sent\n"
                   "axa        N0KRV-1       0:00:00:00          0\n"
                   "Station   Time since heard Pkts rcvd : Station   Time since heard Pkts rcvd\n"
                   "N3GHI         0:00:00:00          1  : N2DEF         0:00:00:00          1\n"
                   "N1ABC         0:00:00:00          1\n");
}

TEST_F(AxIn, RoutesAreLearnedReversedAndUsedOnOutput) {
    // The frame came by D1 and then D2, so the way back has to start at D2.
    input(a, frame("N1ABC", "N0KRV-1", {"D1", "D2"}, 2));
    EXPECT_EQ(Texts, 1);
    struct ax_route *r = ax_lookup(call("N1ABC").data(), a);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, AX_AUTO);
    ASSERT_EQ(r->ndigis, 2);
    EXPECT_TRUE(addreq(r->digis[0], call("D2").data()));
    EXPECT_TRUE(addreq(r->digis[1], call("D1").data()));
    // In the received frame D2 had its H bit set and, as the last address, the E bit too. Neither
    // may stay in a stored route, which is copied into new headers.
    EXPECT_EQ(r->digis[0][ALEN] & (AX_HBIT | AX_EBIT), 0);
    // Our own frames to it take that path, nothing repeated yet.
    ax_output(a, call("N1ABC").data(), nullptr, PID_NO_L3, qdata("x", 1));
    ASSERT_EQ(Log.size(), 1u);
    struct ax25 h = decode(Log[0].bytes);
    EXPECT_EQ(h.ndigis, 2);
    EXPECT_EQ(h.nextdigi, 0);
    EXPECT_TRUE(addreq(h.source, a->hwaddr));
    // A SABM drops the learned route (connected frames then go nowhere yet).
    input(a, frame("N1ABC", "N0KRV-1", {}, 0, AX_SABM | AX_PF, ""));
    EXPECT_EQ(ax_lookup(call("N1ABC").data(), a), nullptr);
    // This fixture doesn't call lapb_init, so the SABM ends as a counted drop after it has cleared
    // the route.
    EXPECT_EQ(Ax_drops[AXD_NOLAPB], 1u);
    // ... but not a permanent one.
    char digis[1][ADDR_LEN];
    setcall(digis[0], "D9");
    ASSERT_NE(ax_add(call("N1ABC").data(), AX_PERM, digis, 1, a), nullptr);
    input(a, frame("N1ABC", "N0KRV-1", {}, 0, AX_SABM | AX_PF, ""));
    EXPECT_NE(ax_lookup(call("N1ABC").data(), a), nullptr);
    // A route to our own address is refused, and so is one with eight digipeaters. The array holds
    // just one address, so the count has to be rejected before the addresses are read.
    EXPECT_EQ(ax_add(a->hwaddr, AX_LOCAL, digis, 1, a), nullptr);
    EXPECT_EQ(ax_add(call("N5X").data(), AX_LOCAL, digis, 8, a), nullptr);
}

TEST_F(AxIn, BadFramesAreDroppedAndCountedThenAGoodOneRepeats) {
    std::string good = frame("N1ABC", "APRS", {"N0KRV-1"}, 0);
    // Eight digipeaters: built by hand, htonax25 refuses them.
    std::string eight = good.substr(0, 2 * ADDR_LEN);
    for (int i = 0; i < 8; i++) {
        std::string d = call("N0KRV-1");
        // The E bit marks the end of the address field, so only the eighth digipeater gets it.
        if (i == 7)
            d[ALEN] = static_cast<char>(d[ALEN] | AX_EBIT);
        eight += d;
    }
    eight += "\x03\xf0x";
    std::string hgap = frame("N1ABC", "APRS", {"N0KRV-1", "WIDE2-1"}, 0);
    // Byte 27 is the SSID byte of the second digipeater. It now claims to have repeated the frame
    // while the first has not.
    hgap[3 * ADDR_LEN + ALEN] = static_cast<char>(hgap[3 * ADDR_LEN + ALEN] | AX_HBIT);
    struct Case {
        const char *what;
        std::string f;
        int reason;
    } cases[] = {
        {"address cut short", good.substr(0, 10), AXD_ADDR},
        {"eight digipeaters", eight, AXD_ADDR},
        {"H bit after an unrepeated digipeater", hgap, AXD_ADDR},
        {"no control byte", good.substr(0, 3 * ADDR_LEN), AXD_CTL},
        {"SREJ control", frame("N1ABC", "APRS", {"N0KRV-1"}, 0, 0x0d, ""), AXD_CTL},
        {"unknown U control", frame("N1ABC", "APRS", {"N0KRV-1"}, 0, 0xef, ""), AXD_CTL},
    };
    uint32 total = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Several rows share a reason, so the rise is measured instead of the absolute value.
        uint32 before = Ax_drops[c.reason];
        input(a, c.f);
        EXPECT_EQ(Ax_drops[c.reason], before + 1);
        total++;
    }
    EXPECT_TRUE(Log.empty());
    EXPECT_EQ(Lq, nullptr); // nothing logged from a bad frame
    // The sum over the whole array shows that a bad frame was counted under one reason and not
    // under a second one as well.
    uint32 sum = 0;
    for (uint32 d : Ax_drops)
        sum += d;
    EXPECT_EQ(sum, total);
    input(a, good);
    EXPECT_EQ(Log.size(), 1u);
}

TEST_F(AxIn, SpoofedSourcesKeepTablesAtTheirCaps) {
    char src[ADDR_LEN];
    setcall(src, "A00000");
    std::string f = frame("A00000", "N0KRV-1", {}, 0);
    std::string via = frame("A00000", "N0KRV-1", {"D1"}, 1);
    for (int i = 0; i < 100000; i++) {
        // A distinct call per frame: base-36 digits in the last five bytes.
        int n = i;
        // Writes i as five base-36 digits, last digit first, and leaves the leading A alone. For i
        // = 99999 the source becomes A0255R. AX.25 sends address characters shifted left by one
        // bit.
        for (int k = 5; k >= 1; k--, n /= 36) {
            int d = n % 36;
            char c = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
            f[ADDR_LEN + k] = static_cast<char>(c << 1);
            via[ADDR_LEN + k] = static_cast<char>(c << 1);
        }
        input(a, f);
        input(a, via);
    }
    // The direct frames fill the heard list with new sources, while those through D1 teach routes;
    // both tables must stop at their limits.
    EXPECT_EQ(numal, AXHEARD_CAP);
    int routes = 0;
    for (struct ax_route *r = Ax_routes; r != nullptr; r = r->next)
        routes++;
    EXPECT_EQ(routes, AXROUTE_AUTOMAX);
    // The newest survive: the last source is at the front of both.
    EXPECT_TRUE(addreq(Ax_routes->target, via.data() + ADDR_LEN));
    EXPECT_NE(al_lookup(a, f.data() + ADDR_LEN), nullptr);
}

TEST_F(AxIn, VirtualCircuitOutputFailsCleanlyWithoutTheLinkLayer) {
    // Resolves any IP address to N1ABC, so that ax_send has a link address to work with. The hook
    // is global and is therefore cleared at the end.
    Ax25_hooks.res_arp = [](struct iface *, int32, struct mbuf *, char *out) {
        setcall(out, "N1ABC");
        return 0;
    };
    a->flags |= IF_VC;
    // The failing call must still release its mbuf, or the balance in TearDown is off.
    EXPECT_EQ(ax_send(qdata("ipdata", 6), a, 0x2c000001, 0, 0, 0, 0), -1);
    EXPECT_TRUE(Log.empty());
    // Datagram mode on the route goes as UI.
    ASSERT_NE(ax_add(call("N1ABC").data(), AX_LOCAL, nullptr, 0, a), nullptr);
    ax_lookup(call("N1ABC").data(), a)->mode = AX_DG_MODE;
    EXPECT_EQ(ax_send(qdata("ipdata", 6), a, 0x2c000001, 0, 0, 0, 0), 0);
    ASSERT_EQ(Log.size(), 1u);
    std::string rest;
    decode(Log[0].bytes, &rest);
    // Eight bytes: the UI control 0x03, the IP PID 0xcc and the six bytes of data. The mode of the
    // route wins over IF_VC, which is still set.
    EXPECT_EQ(rest, std::string("\x03\xcc" "ipdata", 8));
    Ax25_hooks.res_arp = nullptr;
}

} // namespace
