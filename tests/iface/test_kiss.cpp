// SLIP/KISS and NET/ROM-serial framing: encoder/decoder round trips over
// every byte value, the decoders' drop rules (each drop counted, then one
// good frame and nothing else comes out), KISS port demultiplexing and the
// KISS parameter frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iface/iface.h"
#include "iface/slip.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "support/ktest.h"

namespace {

// Walks only the next links and frees nothing, so the caller still owns the chain. A null chain
// gives an empty string.
std::string bytes(struct mbuf *bp) {
    std::string s;
    for (; bp != nullptr; bp = bp->next)
        s.append(bp->data, bp->cnt);
    return s;
}

// tail points at the link to fill next, so each new mbuf is appended without a search: 200 bytes
// become mbufs of 97, 97 and 6. An empty string never enters the loop and returns null.
struct mbuf *pkt(const std::string &s) {
    // Split into several mbufs so encoders walk chains.
    struct mbuf *head = nullptr, **tail = &head;
    for (size_t off = 0; off < s.size(); off += 97) {
        size_t n = std::min<size_t>(97, s.size() - off);
        *tail = qdata(s.data() + off, static_cast<uint16>(n));
        tail = &(*tail)->next;
    }
    return head;
}

// Each byte ends in a space, the last one too, so expected strings in the tests must end in a
// space.
std::string hx(const std::string &s) {
    std::string out;
    char b[4];
    // Taking the bytes as unsigned char matters: a negative char would be widened to an int that
    // prints as eight digits, and b has room for two digits, the space and the NUL.
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; i++)
        s.push_back(static_cast<char>(i));
    return s;
}

// Feeds a byte string to a decoder and collects the frames it delivers.
template <typename D, typename S> std::vector<std::string> feed(D decode, S *st, const std::string &in) {
    // The decoder's progress lives in st, not here, so a frame may start in one feed call and end
    // in the next. The drop tests depend on this.
    std::vector<std::string> out;
    for (unsigned char c : in) {
        struct mbuf *bp = decode(st, c);
        if (bp != nullptr) {
            out.push_back(bytes(bp));
            free_p(bp);
        }
    }
    return out;
}

class Framing : public ::testing::Test {
  protected:
    long mbufs;
    struct slip sl {};
    struct nrs nr {};
    void SetUp() override {
        ktest_init();
        mbufs = Mbuf_outstanding;
    }
    void TearDown() override {
        // The decoders are reset before the count is compared, so that what they still hold of an
        // unfinished frame is not taken for a leak.
        slip_reset(&sl);
        nrs_reset(&nr);
        EXPECT_EQ(Mbuf_outstanding, mbufs) << "mbufs leaked";
    }
};

TEST_F(Framing, SlipEncodesFramingBytesAndRoundTripsEveryByte) {
    // The flag C0 becomes DB DC and the escape DB becomes DB DD, while 41 passes unchanged. The
    // explicit length keeps the hex escapes to exactly three bytes.
    struct mbuf *enc = slip_encode(pkt(std::string("\xc0\xdb\x41", 3)));
    EXPECT_EQ(hx(bytes(enc)), "C0 DB DC DB DD 41 C0 ");
    free_p(enc);

    // Every value, twice over, plus escapes as the very last data byte.
    for (std::string in : {all_bytes() + all_bytes(), std::string("x\xdb"), std::string("y\xc0"),
                           std::string(1, '\xdb')}) {
        std::string wire = bytes(enc = slip_encode(pkt(in)));
        free_p(enc);
        EXPECT_EQ(wire.front(), '\xc0');
        EXPECT_EQ(wire.back(), '\xc0');
        // The search starts at index 1 to skip the opening flag, so the first hit has to be the
        // closing one.
        EXPECT_EQ(wire.find('\xc0', 1), wire.size() - 1) << "FEND inside the frame";
        auto frames = feed(slip_decode, &sl, wire);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], in);
    }
    // The counter is not cleared between the inputs, so this covers all of them.
    EXPECT_EQ(sl.errors, 0);
}

TEST_F(Framing, SlipEncodesFramesLongerThanOneBuffer) {
    // 40000 FENDs encode to 80002 bytes, more than one mbuf holds.
    std::string in(40000, '\xc0');
    struct mbuf *enc = slip_encode(pkt(in));
    ASSERT_NE(enc, nullptr);
    std::string wire = bytes(enc);
    free_p(enc);
    EXPECT_EQ(wire.size(), 80002u);
    auto frames = feed(slip_decode, &sl, wire);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], in);
}

TEST_F(Framing, SlipDecoderDropsAndCountsThenDeliversOnlyTheGoodFrame) {
    struct Case {
        const char *name;
        std::string in;
        std::vector<std::string> frames;
        int errors;
        long toolong;
    };
    // One byte over the limit; big.substr(1) is therefore a frame of exactly SLIP_MAXFRAME bytes,
    // the largest that must still get through.
    const std::string big(SLIP_MAXFRAME + 1, 'z');
    // DB followed by 41 is no valid escape pair: one error is counted but 41 stays in the frame.
    // DB followed by the flag ends the frame without an error. In the over-long case "tail" must
    // vanish as well, or it would come out as a frame of its own.
    const Case cases[] = {
        {"empty frames", std::string("\xc0\xc0\xc0", 3), {}, 0, 0},
        {"one byte", std::string("\xc0\x41\xc0", 3), {"A"}, 0, 0},
        {"escape error keeps byte", std::string("\xdb\x41\xc0", 3), {"A"}, 1, 0},
        {"escape then flag", std::string("\xc0q\xdb\xc0", 4), {"q"}, 0, 0},
        {"no flag before data", std::string("abc\xc0", 4), {"abc"}, 0, 0},
        {"frame of the largest size", big.substr(1) + "\xc0", {big.substr(1)}, 0, 0},
        {"over-long frame dropped up to next flag", big + "tail\xc0", {}, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        slip_reset(&sl);
        // Both counters are zeroed here so that each row can state absolute values, whatever the
        // rows before it did.
        sl.errors = 0;
        sl.toolong = 0;
        auto frames = feed(slip_decode, &sl, c.in);
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(sl.errors, c.errors);
        EXPECT_EQ(sl.toolong, c.toolong);
        // The decoder is back in step: one good frame, and only it.
        frames = feed(slip_decode, &sl, std::string("\xc0good\xc0", 6));
        // An escape or skip state left over from the row's input would damage or swallow this
        // frame.
        EXPECT_EQ(frames, std::vector<std::string>{"good"});
    }
}

TEST_F(Framing, NrsEncodingAndRoundTrip) {
    struct mbuf *enc = nrs_encode(pkt(std::string(1, '\x02')));
    // 02 opens the frame, 10 escapes the data byte 02, and 03 closes it. The next 02 is the
    // checksum: it equals the data byte alone, so the escape byte is not summed in. Two zero bytes
    // follow.
    EXPECT_EQ(hx(bytes(enc)), "02 10 02 03 02 00 00 ");
    free_p(enc);
    std::string in = all_bytes() + all_bytes();
    std::string wire = bytes(enc = nrs_encode(pkt(in)));
    free_p(enc);
    auto frames = feed(nrs_decode, &nr, wire);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], in);
    EXPECT_EQ(nr.packets, 1);
    EXPECT_EQ(nr.errors, 0);
}

TEST_F(Framing, NrsDecoderDropsAndCountsThenDeliversOnlyTheGoodFrame) {
    struct Case {
        const char *name;
        std::string in;
        long errors, toolong;
    };
    // The junk repeats 41 03 10 00 and so holds an end byte and an escape byte but no 02. With
    // 2047 bytes it stops on 10, so the good frame's STX comes right after an escape byte and must
    // still open a frame.
    std::string junk;
    for (int i = 0; i < 2047; i++)
        junk.push_back(static_cast<char>("\x41\x03\x10\x00"[i % 4]));
    const Case cases[] = {
        {"junk before STX is ignored", junk, 0, 0},
        {"bad checksum", std::string("\x02" "abc\x03\x00", 6), 1, 0},
        {"cut by a new STX", std::string("\x02" "ab", 3), 1, 0},
        {"checksum over escaped bytes", std::string("\x02\x10\x03\x03\x04", 5), 1, 0},
        {"over-long frame", "\x02" + std::string(SLIP_MAXFRAME + 1, 'z'), 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nrs_reset(&nr);
        nr.errors = nr.packets = nr.toolong = 0;
        auto frames = feed(nrs_decode, &nr, c.in);
        EXPECT_TRUE(frames.empty());
        struct mbuf *enc = nrs_encode(pkt("good"));
        std::string wire = bytes(enc);
        free_p(enc);
        frames = feed(nrs_decode, &nr, wire);
        EXPECT_EQ(frames, std::vector<std::string>{"good"});
        // The counters are read only after the good frame, because the row cut by a new STX gets
        // its error when that frame's own STX arrives.
        EXPECT_EQ(nr.errors, c.errors);
        EXPECT_EQ(nr.toolong, c.toolong);
        EXPECT_EQ(nr.packets, 1);
    }
}

// ---- KISS ports over a fake serial slot ----

std::vector<std::string> Sent; // encoded buffers handed to the slot's sender
// The sender owns the buffer it is given, so it frees it after taking a copy.
int rec_send(int, struct mbuf *bp) {
    Sent.push_back(bytes(bp));
    free_p(bp);
    return 0;
}

// The defaulted comparison lets EXPECT_EQ compare whole vectors; interfaces are compared by
// pointer.
struct AxRx {
    struct iface *ifp;
    std::string data;
    bool operator==(const AxRx &) const = default;
};
std::vector<AxRx> Ax;
void rec_ax(struct iface *ifp, struct mbuf *bp) {
    Ax.push_back({ifp, bytes(bp)});
    free_p(bp);
}

// Sets up one serial slot shared by three interfaces. port0 is the serial interface itself, and
// port1 and port8 are sub-ports found through the slot's kiss table.
class Kiss : public ::testing::Test {
  protected:
    static constexpr int X = SLIP_MAX - 1; // slot the fixture borrows
    long mbufs;
    struct iface port0 {}, port1 {}, port8 {};
    void SetUp() override {
        ktest_init();
        mbufs = Mbuf_outstanding;
        Sent.clear();
        Ax.clear();
        memset(Kiss_drops, 0, sizeof Kiss_drops);
        struct slip *sp = &Slip[X];
        memset(sp->kiss, 0, sizeof sp->kiss);
        sp->iface = &port0;
        sp->k_send = rec_send;
        sp->type = CLASS_KISS;
        struct iface *ports[] = {&port0, &port1, &port8};
        int nums[] = {0, 1, 8};
        for (int i = 0; i < 3; i++) {
            ports[i]->xdev = X;
            ports[i]->port = nums[i];
            ports[i]->raw = kiss_raw;
            ports[i]->ioctl = kiss_ioctl;
            // The table is indexed by KISS port number, not by order of attachment, so entries 2
            // to 7 stay null and count as not attached.
            sp->kiss[nums[i]] = ports[i];
        }
        net_input_set(CLASS_AX25, rec_ax);
    }
    void TearDown() override {
        // The slot and the input hook are global while the ports are members of this fixture, so
        // the links must be cut before the ports are destroyed.
        net_input_set(CLASS_AX25, nullptr);
        kiss_orphan(X);
        Slip[X].iface = nullptr;
        EXPECT_EQ(Mbuf_outstanding, mbufs) << "mbufs leaked";
    }
};

TEST_F(Kiss, DemultiplexesByTypeByteAndDropsTheRest) {
    struct Case {
        std::string frame;
        enum kiss_drop why; // KISS_NDROP: delivered
        struct iface *to;
    };
    // The high four bits of the type byte give the port and the low four the command, with 0 for
    // data: 10 is data for port 1, and 01 is command 1 on port 0. For FF the missing port decides
    // the reason, not the command.
    const Case cases[] = {
        {std::string("\x00" "p0", 3), KISS_NDROP, &port0},
        {std::string("\x10" "p1", 3), KISS_NDROP, &port1},
        {std::string("\x80" "p8", 3), KISS_NDROP, &port8},
        {std::string("\x01\x1e", 2), KISS_DROP_CMD, nullptr},      // TxDelay reply
        {std::string("\x20" "p2", 3), KISS_DROP_NOPORT, nullptr},  // port 2 not attached
        {std::string("\x00", 1), KISS_DROP_EMPTY, nullptr},        // type byte only
        {std::string("\xff\xff", 2), KISS_DROP_NOPORT, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hx(c.frame));
        long before[KISS_NDROP];
        memcpy(before, Kiss_drops, sizeof before);
        Ax.clear();
        kiss_recv(&port0, pkt(c.frame));
        // KISS_NDROP lies one past the last reason, so for a delivered frame r never equals it and
        // every counter has to stand still.
        for (int r = 0; r < KISS_NDROP; r++)
            EXPECT_EQ(Kiss_drops[r] - before[r], r == c.why ? 1 : 0) << Kiss_droplabels[r];
        if (c.why == KISS_NDROP)
            EXPECT_EQ(Ax, (std::vector<AxRx>{{c.to, c.frame.substr(1)}}));
        else
            EXPECT_TRUE(Ax.empty());
    }
    // Without an AX.25 input the frame is counted with the interface module's drops.
    net_input_set(CLASS_AX25, nullptr);
    uint32 noinput = Net_drops[NET_DROP_NOINPUT];
    kiss_recv(&port0, pkt(std::string("\x10" "x", 2)));
    EXPECT_EQ(Net_drops[NET_DROP_NOINPUT], noinput + 1);
}

TEST_F(Kiss, OutputCarriesTheTypeByteAndParametersGoToTheTnc) {
    kiss_raw(&port8, pkt(std::string("\xc0z", 2)));
    kiss_raw(&port0, pkt("a"));
    // Port 1 and parameter 1 share one type byte, 11, followed by the value 30 as 1E.
    EXPECT_EQ(kiss_ioctl(&port1, 1, 1, 30), 30); // TxDelay 30 on port 1
    EXPECT_EQ(kiss_ioctl(&port0, 255, 0, 0), 0); // Return is always a set
    EXPECT_EQ(kiss_ioctl(&port1, 1, 0, 0), -1);  // a TNC cannot be read
    EXPECT_EQ(kiss_ioctl(&port1, 16, 1, 3), -1); // would read as a data frame for port 2
    std::vector<std::string> want = {
        std::string("\xc0\x80\xdb\xdcz\xc0", 6), std::string("\xc0\x00" "a\xc0", 4),
        std::string("\xc0\x11\x1e\xc0", 4), std::string("\xc0\xff\x00\xc0", 4)};
    // Only the four accepted calls appear here, in call order; the two refused ones must not have
    // reached the sender.
    EXPECT_EQ(Sent, want);
    // Sub-ports count their own frames; the serial interface counts all.
    EXPECT_EQ(port8.rawsndcnt, 1);
    EXPECT_EQ(port1.rawsndcnt, 1);
    // Its own data frame and Return, plus one frame each from port8 and port1.
    EXPECT_EQ(port0.rawsndcnt, 4);
}

TEST_F(Kiss, SubPortOfADetachedSerialInterfaceSendsNothing) {
    kiss_orphan(X);
    Slip[X].iface = nullptr;
    // Even on failure the packet must be freed, otherwise the mbuf count in TearDown would not
    // match.
    EXPECT_EQ(kiss_raw(&port1, pkt("x")), -1);
    EXPECT_EQ(kiss_ioctl(&port1, 1, 1, 5), -1);
    EXPECT_TRUE(Sent.empty());
}

} // namespace
