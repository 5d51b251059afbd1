// TCP unit tests: segments are fed straight into tcp_input() and what TCP
// sends is taken off Hopper (ip_send only queues there), decoded and
// checked. The clock belongs to the test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iface/iface.h"
#include "inet/ip.h"
#include "inet/tcp.h"
#include "inet/tcpint.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"
#include "support/ktest.h"

namespace {

const int32 US = 0xc0000202;   // 192.0.2.2
const int32 PEER = 0xc0000201; // 192.0.2.1

// One segment TCP sent: the decoded TCP header in seg and the payload that followed it in data.
struct Out {
    struct tcp seg;
    std::string data;
};

// Everything TCP has queued for sending, decoded.
std::vector<Out> sent() {
    // Draining empties the queue, so a second call returns just what was sent since the first.
    // Tests use a bare call to throw away output they don't want to check.
    std::vector<Out> v;
    struct mbuf *bp;
    while ((bp = dequeue(&Hopper)) != nullptr) {
        // dequeue is handed only the list head, so the separate count is lowered here to stay in
        // step with the queue.
        Hopper_len--;
        // A packet on Hopper starts with a struct phdr in front of the IP header. Pulling it up
        // into a null destination discards it, so that ntohip finds the IP header first.
        pullup(&bp, nullptr, sizeof(struct phdr));
        struct ip ip;
        EXPECT_GE(ntohip(&ip, &bp), 20);
        EXPECT_EQ(ip.protocol, TCP_PTCL);
        Out o;
        EXPECT_GE(ntohtcp(&o.seg, &bp), 20);
        // ntohip and ntohtcp have each stripped their header, so what remains in the chain is
        // payload. It may be zero bytes long, as for a bare ACK.
        uint16 n = len_p(bp);
        o.data.resize(n);
        pullup(&bp, o.data.data(), n);
        v.push_back(o);
    }
    return v;
}

// A segment from the peer. The defaults make a plain ACK from port 4000 to port 23 with an
// 8192-byte window, so a test sets just the fields that matter to it. An opening SYN must clear
// hasack, and an mss of 0 means that no MSS option is sent.
struct Seg {
    uint32 seq = 0, ack = 0;
    uint16 wnd = 8192;
    bool syn = false, fin = false, rst = false, hasack = true;
    uint16 mss = 0;
    std::string data;
    uint16 sport = 4000, dport = 23;
};

// Encodes s as the peer would, with the pseudo header given to htontcp, and hands the result to
// tcp_input as a datagram from PEER to US. Replies are then waiting on Hopper for sent().
void feed(const Seg &s) {
    struct tcp t = {};
    t.source = s.sport;
    t.dest = s.dport;
    t.seq = s.seq;
    t.ack = s.ack;
    t.wnd = s.wnd;
    t.flags.syn = s.syn;
    t.flags.fin = s.fin;
    t.flags.rst = s.rst;
    t.flags.ack = s.hasack;
    t.mss = s.mss;
    struct mbuf *data = s.data.empty() ? nullptr : qdata(s.data.data(), static_cast<uint16>(s.data.size()));
    // The TCP length counts the 20-byte header, 4 more for an MSS option, and the data. A SYN with
    // an MSS and no data gives 24, which makes ip.length 44 below.
    struct pseudo_header ph = {PEER, US, TCP_PTCL,
                               static_cast<uint16>(20 + (s.mss ? 4 : 0) + s.data.size())};
    struct mbuf *bp = htontcp(&t, data, &ph);
    struct ip ip = {};
    ip.source = PEER;
    ip.dest = US;
    ip.protocol = TCP_PTCL;
    ip.length = static_cast<uint16>(20 + ph.length);
    tcp_input(nullptr, &ip, bp, 0);
}

// Old and new state for each transition reported through record_state, in order. The callbacks are
// plain functions without access to the fixture, so their results live at file scope and SetUp
// clears them.
std::vector<std::pair<int, int>> States;
void record_state(struct tcb *, int o, int n) {
    States.emplace_back(o, n);
}
std::string Received;
// Receive upcall that reads at once and appends to Received, so the string shows both what was
// delivered and in what order. The byte count passed in is ignored, and nothing is added unless
// recv_tcp returns more than zero.
void record_recv(struct tcb *tcb, int32) {
    struct mbuf *bp;
    if (recv_tcp(tcb, &bp, 0) > 0) {
        std::string s(len_p(bp), '\0');
        pullup(&bp, s.data(), static_cast<uint16>(s.size()));
        Received += s;
    }
}

// Fixture that gives each test an empty block list, an empty output queue and fresh counters. Its
// helpers build on each other: syn_received opens a listener and takes the peer's SYN, and
// established finishes the handshake from there. Both leave lst and synack set for the test to
// derive sequence numbers from.
class TcpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ktest_init();
        // Static, so it starts false and keeps its value if the suite is set up again in the same
        // process, as with a repeated run. IP and TCP are then not initialized twice.
        static bool once;
        if (!once) {
            ip_init(4);
            tcp_init();
            once = true;
        }
    }
    void SetUp() override {
        // Of the MIB counters just this one is reset. Tests that look at tcpOutRsts therefore save
        // its value first and compare against that.
        Tcp_mib[tcpInSegs].value.integer = 0;
        memset(Tcp_drops, 0, sizeof Tcp_drops);
        States.clear();
        Received.clear();
        def_iftcp = {5000, 0, 2048, 512, 31, 10, 0, 0};
    }
    void TearDown() override {
        // del_tcp must take the block off Tcbs for this loop to end, so the head is read afresh on
        // every pass.
        while (Tcbs != nullptr)
            del_tcp(Tcbs);
        // Drops whatever the test or the deletions left queued, since the next test expects its
        // first sent() to hold its own output alone.
        sent();
        // The round trip cache is looked up by remote address, and the tests share PEER. Without
        // this, timings from one test would carry over into the next.
        memset(Tcp_rtt, 0, sizeof Tcp_rtt);
    }

    // A passive listener on port 23, then the peer's SYN (seq 1000) and our
    // SYN+ACK; returns the block in SYN received.
    struct tcb *syn_received(bool clone = false, uint16 mss = 0) {
        // Address 0 is the wildcard, so the listener accepts connections to any local address.
        struct socket l = {0, 23};
        // With TCP_SERVER the listener stays and a new block is made for the request. With
        // TCP_PASSIVE the listening block itself becomes the connection.
        lst = open_tcp(&l, nullptr, clone ? TCP_SERVER : TCP_PASSIVE, 0, record_recv, nullptr,
                       record_state, 0, -1);
        EXPECT_NE(lst, nullptr);
        Seg s;
        s.seq = 1000;
        s.syn = true;
        s.hasack = false;
        s.mss = mss;
        feed(s);
        auto out = sent();
        EXPECT_EQ(out.size(), 1u);
        synack = out.at(0).seg;
        EXPECT_TRUE(synack.flags.syn && synack.flags.ack);
        // The SYN uses up one sequence number, so 1000 is acknowledged as 1001.
        EXPECT_EQ(synack.ack, 1001u);
        // The head of the list is the block that took the SYN: the new clone, or the lone passive
        // block. Tests that call this in a loop delete the existing blocks first.
        return Tcbs;
    }
    struct tcb *established() {
        struct tcb *tcb = syn_received();
        // Our SYN also takes one number, so acknowledging synack.seq + 1 completes the handshake.
        feed(ack_seg(synack.seq + 1));
        EXPECT_EQ(tcb->state, TCP_ESTABLISHED);
        sent();
        return tcb;
    }
    // The default 1001 is the peer's next number after its SYN at 1000. Once the peer has sent a
    // FIN, callers pass 1002.
    Seg ack_seg(uint32 ack, uint32 seq = 1001) {
        Seg s;
        s.seq = seq;
        s.ack = ack;
        return s;
    }
    struct tcb *lst = nullptr;
    // Header of our last SYN+ACK. synack.seq + 1 is the number of the first byte we send, which
    // the tests call our.
    struct tcp synack = {};
};

TEST_F(TcpTest, StateTransitionsFollowTheHandshakesAndCloses) {
    struct Case {
        const char *name;
        bool we_close_first;
        bool simultaneous;
        std::vector<int> states; // the states entered after Established
    };
    const Case cases[] = {
        {"peer closes first", false, false, {TCP_CLOSE_WAIT, TCP_LAST_ACK, TCP_CLOSED}},
        {"we close first", true, false,
         {TCP_FINWAIT1, TCP_FINWAIT2, TCP_TIME_WAIT, TCP_CLOSED}},
        {"both at once", true, true, {TCP_FINWAIT1, TCP_CLOSING, TCP_TIME_WAIT, TCP_CLOSED}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct tcb *tcb = established();
        const uint32 our = synack.seq + 1;
        // Forgets the transitions of the handshake, so that the list starts with the first state
        // entered after Established.
        States.clear();
        if (!c.we_close_first) {
            Seg fin = ack_seg(our);
            fin.fin = true;
            feed(fin);
            // The peer's FIN sits at 1001 and takes one number, hence 1002.
            EXPECT_EQ(sent().at(0).seg.ack, 1002u);
            close_tcp(tcb);
            auto out = sent();
            ASSERT_EQ(out.size(), 1u);
            EXPECT_TRUE(out[0].seg.flags.fin);
            // our + 1 covers our FIN, and 1002 is the peer's next number after its own.
            feed(ack_seg(our + 1, 1002));
        } else {
            close_tcp(tcb);
            ASSERT_TRUE(sent().at(0).seg.flags.fin);
            if (c.simultaneous) {
                // This FIN acknowledges only up to our, not our FIN. That is what leads to
                // Closing; had it covered our FIN, the block would go straight to Time Wait.
                Seg fin = ack_seg(our);
                fin.fin = true;
                feed(fin); // their FIN crosses ours
                feed(ack_seg(our + 1, 1002));
            } else {
                // Our FIN is acknowledged before theirs arrives, which passes through Finwait2.
                feed(ack_seg(our + 1));
                Seg fin = ack_seg(our + 1);
                fin.fin = true;
                feed(fin);
            }
            // Converts the Time Wait period to clock ticks, with two spare so that rounding can't
            // leave the timer still running.
            ktest_advance(MSL2 * 1000 / MSPTICK + 2);
        }
        std::vector<int> got;
        for (auto [o, n] : States)
            got.push_back(n);
        EXPECT_EQ(got, c.states);
        EXPECT_EQ(tcb->state, TCP_CLOSED);
        EXPECT_EQ(tcb->reason, TCP_NORMAL);
        // The closed block stays on the list until deleted, which is why its state and reason
        // could still be read above. It and anything else must go before the next case opens port
        // 23 again.
        while (Tcbs != nullptr)
            del_tcp(Tcbs);
        sent();
    }
}

TEST_F(TcpTest, SynToClosedPortGetsResetAckingSeqPlusOne) {
    Seg s;
    s.seq = 77777;
    s.syn = true;
    s.hasack = false;
    // This test opens no block at all, so nothing listens on port 99.
    s.dport = 99;
    feed(s);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].seg.flags.rst && out[0].seg.flags.ack);
    EXPECT_EQ(out[0].seg.ack, 77778u);
    // The SYN carried no acknowledgement to take a sequence number from, so the reset uses 0 and
    // is tied to the SYN by its ACK field.
    EXPECT_EQ(out[0].seg.seq, 0u);
}

TEST_F(TcpTest, CloningListenerMakesOneBlockPerRequestAndKeepsListening) {
    syn_received(true);
    Seg s;
    s.seq = 5000;
    s.syn = true;
    s.hasack = false;
    // A different source port makes this a separate connection rather than a repeat of the first
    // SYN.
    s.sport = 4001;
    feed(s);
    sent();
    int n = 0;
    for (struct tcb *t = Tcbs; t != nullptr; t = t->next)
        n += t->state == TCP_SYN_RECEIVED;
    // One block from syn_received and one from the SYN above. The listener is on the list too but
    // stays in Listen.
    EXPECT_EQ(n, 2);
    EXPECT_EQ(lst->state, TCP_LISTEN);
    EXPECT_EQ(lst->sndq, nullptr);
}

TEST_F(TcpTest, OutOfOrderSegmentsAreQueuedOnceAndDeliveredInOrder) {
    struct tcb *tcb = established();
    const uint32 our = synack.seq + 1;
    // Covers 1004 to 1007 and leaves a gap at 1001 to 1003, so it has to wait on the resequencing
    // queue.
    Seg b = ack_seg(our, 1004);
    b.data = "defg";
    feed(b);
    feed(b); // the same again: not queued twice
    EXPECT_EQ(tcb->nreseq, 1);
    EXPECT_EQ(Tcp_drops[TCPD_RESEQDUP], 1u);
    EXPECT_EQ(sent().back().seg.ack, 1001u); // acknowledges what is in order
    Seg a = ack_seg(our, 1001);
    // Covers 1001 to 1005. The queued segment then has d and e cut from its front, and only f and
    // g are added.
    a.data = "abcde"; // overlaps the queued one by two bytes
    feed(a);
    EXPECT_EQ(Received, "abcdefg");
    EXPECT_EQ(tcb->nreseq, 0);
    // Seven bytes from 1001 on make 1008 the next number expected.
    EXPECT_EQ(sent().back().seg.ack, 1008u);
    // An old duplicate is trimmed away; nothing is delivered again.
    feed(a);
    EXPECT_EQ(Received, "abcdefg");
    EXPECT_EQ(sent().back().seg.ack, 1008u);
}

TEST_F(TcpTest, ZeroWindowAcceptsOnlyAnEmptyInOrderSegment) {
    struct tcb *tcb = established();
    tcb->r_upcall = nullptr; // nobody reads: the window fills
    tcb->rcv.wnd = 0;
    Seg d = ack_seg(synack.seq + 1);
    // One byte lies outside a window of zero, so it must be refused, yet still answered with the
    // number we expect.
    d.data = "x";
    feed(d);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u); // an immediate acknowledgement
    EXPECT_EQ(out[0].seg.ack, 1001u);
    EXPECT_EQ(tcb->rcvcnt, 0);
    // An empty segment at exactly 1001 is acceptable even with a zero window and calls for no
    // reply.
    feed(ack_seg(synack.seq + 1));
    EXPECT_TRUE(sent().empty());
}

TEST_F(TcpTest, ThreeDuplicateAcksRetransmitTheOldestSegment) {
    struct tcb *tcb = established();
    // Opens the congestion window by hand so that four full segments leave at once instead of
    // being held back by slow start.
    tcb->cwind = 4 * tcb->mss;
    tcb->snd.wnd = 8192;
    const uint32 our = synack.seq + 1;
    std::string data(4 * tcb->mss, 'd');
    send_tcp(tcb, qdata(data.data(), static_cast<uint16>(data.size())));
    auto out = sent();
    ASSERT_EQ(out.size(), 4u);
    for (int i = 0; i < 3; i++) {
        // Nothing new is acknowledged, there is no data and the window is unchanged while data is
        // outstanding, so this counts as a duplicate ACK.
        feed(ack_seg(our));
        auto again = sent();
        if (i < 2) {
            EXPECT_TRUE(again.empty());
        } else {
            ASSERT_EQ(again.size(), 1u);
            EXPECT_EQ(again[0].seg.seq, our);
            EXPECT_EQ(again[0].data.size(), tcb->mss);
        }
    }
    // Half of the four segments in flight, but at least one segment. With an mss of 512 that is
    // 1024.
    EXPECT_EQ(tcb->ssthresh, std::max<int>(4 * tcb->mss / 2, tcb->mss));
}

TEST_F(TcpTest, RoundTripEstimateAndCache) {
    struct tcb *tcb = established();
    tcb->srtt = 1000;
    tcb->mdev = 100;
    const uint32 our = synack.seq + 1;
    send_tcp(tcb, qdata("hello", 5));
    sent();
    kclock_advance(200);
    feed(ack_seg(our + 5));
    // srtt = (7 * 1000 + 200 + 4) / 8, mdev = (3 * 100 + 800 + 2) / 4 within a tick;
    // the cache smooths the same sample into the handshake's (about 0).
    EXPECT_NEAR(tcb->srtt, 900, 8);
    // The deviation of the 200 ms sample from the old estimate is |200 - 1000| = 800, giving (300
    // + 800 + 2) / 4 = 275.
    EXPECT_NEAR(tcb->mdev, 275, 15);
    struct tcp_rtt *tp = rtt_get(PEER);
    ASSERT_NE(tp, nullptr);
    // The cache held about 0 from the handshake, so the sample brings it to (0 + 200 + 4) / 8 =
    // 25.
    EXPECT_NEAR(tp->srtt, 25, 8);
}

TEST_F(TcpTest, InitialSequenceNumbersAreKeyedPerConnection) {
    struct tcb a = {}, b = {};
    // The two connections differ only in the remote port. The blocks are local and zeroed, as
    // send_syn is called on them directly.
    a.conn = {{US, 23}, {PEER, 4000}};
    b.conn = {{US, 23}, {PEER, 4001}};
    send_syn(&a);
    send_syn(&b);
    // The number the clock alone would give, 4096 per millisecond. Equality with it would mean
    // that nothing specific to the connection had been added.
    const uint32 clock = static_cast<uint32>(msclock()) << 12;
    EXPECT_NE(a.iss, b.iss);
    EXPECT_NE(a.iss, clock);
    EXPECT_NE(b.iss, clock);
}

TEST_F(TcpTest, InexactResetOrSynGetsChallengeAckAndKeepsConnection) {
    const uint32 offsets[] = {1, 100};
    for (uint32 off : offsets) {
        for (bool syn : {false, true}) {
            SCOPED_TRACE(std::string(syn ? "SYN" : "RST") + " at +" + std::to_string(off));
            struct tcb *tcb = established();
            // Sequence 1002 or 1101, past the 1001 that is expected next.
            Seg r = ack_seg(synack.seq + 1, 1001 + off);
            r.rst = !syn;
            r.syn = syn;
            feed(r);
            EXPECT_EQ(tcb->state, TCP_ESTABLISHED);
            auto out = sent();
            ASSERT_EQ(out.size(), 1u);
            EXPECT_FALSE(out[0].seg.flags.rst);
            // The reply carries the exact number expected, so a peer that really wants to reset
            // can do so with a matching segment.
            EXPECT_EQ(out[0].seg.ack, 1001u);
            while (Tcbs != nullptr)
                del_tcp(Tcbs);
        }
    }
    // An exact reset still closes.
    struct tcb *tcb = established();
    Seg r = ack_seg(synack.seq + 1, 1001);
    r.rst = true;
    feed(r);
    EXPECT_EQ(tcb->state, TCP_CLOSED);
    EXPECT_EQ(tcb->reason, TCP_RESET);
}

TEST_F(TcpTest, TinyAnnouncedMssIsRaised) {
    // Values below the minimum. 0 is left out because feed would then send no MSS option at all.
    for (uint16 mss : {1, 10, 63}) {
        SCOPED_TRACE(mss);
        struct tcb *tcb = syn_received(false, mss);
        EXPECT_EQ(tcb->mss, TCP_MINMSS);
        while (Tcbs != nullptr)
            del_tcp(Tcbs);
        sent();
    }
}

TEST_F(TcpTest, SynFloodIsCappedPerListener) {
    syn_received(true);
    const long rsts = Tcp_mib[tcpOutRsts].value.integer;
    std::vector<Out> answers;
    for (int i = 0; i < 300; i++) {
        Seg s;
        s.seq = 10000u * i;
        s.syn = true;
        s.hasack = false;
        // A port of its own, 5000 to 5299, makes each SYN a separate request.
        s.sport = static_cast<uint16>(5000 + i);
        s.mss = 1460;
        feed(s);
        auto out = sent();
        ASSERT_EQ(out.size(), 1u) << "SYN " << i << " unanswered";
        answers.push_back(out[0]);
    }
    int half = 0;
    for (struct tcb *t = Tcbs; t != nullptr; t = t->next)
        half += t->state == TCP_SYN_RECEIVED;
    // The block from syn_received fills one place, so TCP_MAXHALF - 1 of the 300 SYNs get blocks
    // and the rest are counted under TCPD_HALFOPEN.
    EXPECT_EQ(half, TCP_MAXHALF);
    // Beyond the half-open limit every SYN got a cookie and no block, and
    // no half-open connection was evicted for it.
    EXPECT_EQ(Tcp_drops[TCPD_HALFOPEN], 300u - (TCP_MAXHALF - 1));
    EXPECT_EQ(Tcp_mib[tcpOutRsts].value.integer, rsts);
    // The newest request completes from its cookie, data and all.
    const Out &last = answers.back();
    EXPECT_TRUE(last.seg.flags.syn && last.seg.flags.ack);
    EXPECT_EQ(last.seg.ack, 10000u * 299 + 1);
    Seg ack;
    ack.seq = 10000u * 299 + 1;
    // A cookie is our initial sequence number, so the peer returns it plus one. With no block
    // kept, this ACK has to carry what is needed to build the connection.
    ack.ack = last.seg.seq + 1;
    ack.sport = 5299;
    ack.data = "hello";
    feed(ack);
    // A new block goes to the head of the list, so this is the connection made from the cookie.
    struct tcb *tcb = Tcbs;
    ASSERT_EQ(tcb->conn.remote.port, 5299);
    EXPECT_EQ(tcb->state, TCP_ESTABLISHED);
    EXPECT_EQ(tcb->mss, 1460); // the MSS the SYN announced, kept in the cookie
    EXPECT_EQ(Received, "hello");
    auto out = sent();
    ASSERT_FALSE(out.empty());
    // The SYN at 10000 * 299 takes one number and hello takes five, which gives + 6.
    EXPECT_EQ(out.back().seg.ack, 10000u * 299 + 6);
    EXPECT_FALSE(out.back().seg.flags.rst);
    // The oldest half-open ones are still there to complete.
    int stillhalf = 0;
    for (struct tcb *t = Tcbs; t != nullptr; t = t->next)
        stillhalf += t->state == TCP_SYN_RECEIVED;
    // The connection built from the cookie is already established, so it neither adds to the
    // half-open count nor takes a place from it.
    EXPECT_EQ(stillhalf, TCP_MAXHALF);
}

TEST_F(TcpTest, ForgedOrStaleCookieAcksAreReset) {
    syn_received(true);
    // Together with the block from syn_received this is one more than the limit, so the SYN from
    // port 7777 below is sure to get a cookie.
    for (int i = 0; i < TCP_MAXHALF; i++) {
        Seg s;
        s.seq = 7000u * i;
        s.syn = true;
        s.hasack = false;
        s.sport = static_cast<uint16>(6000 + i);
        feed(s);
    }
    sent();
    Seg s;
    s.seq = 424242;
    s.syn = true;
    s.hasack = false;
    s.sport = 7777;
    feed(s);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    const uint32 cookie = out[0].seg.seq;
    struct Case {
        const char *name;
        uint32 seq, ack;
        int64_t later_ms;
    };
    // The right answer would be sequence 424243 acknowledging cookie + 1, sent promptly. Each case
    // gets one of these wrong: the acknowledgement, the sequence number, or the time, which is 192
    // seconds late. The clock can't be turned back, so the late case has to come last.
    const Case cases[] = {
        {"wrong cookie", 424243, cookie + 2, 0},
        {"wrong peer sequence", 424244, cookie + 1, 0},
        {"three minutes late", 424243, cookie + 1, 3 * 64 * 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kclock_advance(c.later_ms);
        Seg a;
        a.seq = c.seq;
        a.ack = c.ack;
        a.sport = 7777;
        const uint32 before = Tcp_drops[TCPD_BADCOOKIE];
        feed(a);
        out = sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(out[0].seg.flags.rst);
        EXPECT_EQ(Tcp_drops[TCPD_BADCOOKIE], before + 1);
        // A block made from the ACK would be at the head of the list.
        EXPECT_NE(Tcbs->conn.remote.port, 7777);
    }
}

TEST_F(TcpTest, ListenerBoundToOurAddressTakesConnections) {
    struct socket any = {0, 23}, ours = {US, 23};
    struct tcb *wild = open_tcp(&any, nullptr, TCP_SERVER, 0, nullptr, nullptr, record_state, 0, -1);
    struct tcb *bound = open_tcp(&ours, nullptr, TCP_SERVER, 0, nullptr, nullptr, record_state, 0, -1);
    ASSERT_NE(wild, nullptr);
    ASSERT_NE(bound, nullptr);
    // Port 24 has a listener bound to our address and no wildcard beside it, so that one has to
    // match by itself.
    struct socket other = {US, 24};
    ASSERT_NE(open_tcp(&other, nullptr, TCP_PASSIVE, 0, nullptr, nullptr, record_state, 0, -1), nullptr);
    for (uint16 port : {23, 24}) {
        SCOPED_TRACE(port);
        Seg s;
        s.seq = 1000;
        s.syn = true;
        s.hasack = false;
        s.dport = port;
        feed(s);
        auto out = sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(out[0].seg.flags.syn && out[0].seg.flags.ack);
        EXPECT_FALSE(out[0].seg.flags.rst);
    }
    // The bound listener took the one to port 23, not the wildcard.
    struct tcb *conn = nullptr;
    // The passive listener on port 24 is in SYN received as well, so the search must also compare
    // the port.
    for (struct tcb *t = Tcbs; t != nullptr; t = t->next)
        if (t->state == TCP_SYN_RECEIVED && t->conn.local.port == 23)
            conn = t;
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->conn.local.address, US);
    EXPECT_EQ(wild->state, TCP_LISTEN);
    EXPECT_EQ(bound->state, TCP_LISTEN);
}

TEST_F(TcpTest, AtTheBlockCapSynsGetNoAnswerAndNothingIsReset) {
    struct tcb *tcb = syn_received(true);
    // An established connection is set up first, to show that running out of blocks leaves it
    // alone.
    feed(ack_seg(synack.seq + 1));
    ASSERT_EQ(tcb->state, TCP_ESTABLISHED);
    sent();
    const long rsts = Tcp_mib[tcpOutRsts].value.integer;
    const int saved = Tcp_maxtcb;
    // Leaves room for exactly two more blocks: SYNs 0 and 1 are answered, while 2, 3 and 4 are
    // dropped in silence and counted.
    Tcp_maxtcb = Tcb_count + 2;
    for (int i = 0; i < 5; i++) {
        Seg s;
        s.seq = 50000u * i;
        s.syn = true;
        s.hasack = false;
        s.sport = static_cast<uint16>(9000 + i);
        feed(s);
        EXPECT_EQ(sent().size(), i < 2 ? 1u : 0u) << "SYN " << i;
    }
    EXPECT_EQ(Tcb_count, Tcp_maxtcb);
    EXPECT_EQ(Tcp_drops[TCPD_TCBFULL], 3u);
    EXPECT_EQ(Tcp_mib[tcpOutRsts].value.integer, rsts);
    EXPECT_EQ(tcb->state, TCP_ESTABLISHED);
    // SetUp doesn't restore this limit. The checks since it was lowered are EXPECTs, which don't
    // return early, so this line is reached even when one fails.
    Tcp_maxtcb = saved;
}

TEST_F(TcpTest, BackoffFactors) {
    struct Case {
        int timertype, blimit;
        std::vector<int32> factors;
    };
    // Type 0 doubles up to 2 to the power blimit, so a limit of 3 stops at 8. Type 1 grows by one
    // per retry and stops at blimit itself, here 3.
    const Case cases[] = {
        {0, 3, {1, 2, 4, 8, 8, 8}},
        {1, 3, {1, 2, 3, 3, 3}},
        {0, 31, {1, 2, 4}},
    };
    for (const Case &c : cases) {
        // A copy, so that the defaults used by real connections are not changed.
        struct iftcp parms = def_iftcp;
        parms.timertype = c.timertype;
        parms.blimit = c.blimit;
        struct tcb tcb = {};
        tcb.parms = &parms;
        for (size_t n = 0; n < c.factors.size(); n++) {
            tcb.backoff = static_cast<int>(n);
            EXPECT_EQ(tcp_backoff(&tcb), c.factors[n]) << "type " << c.timertype << " n " << n;
        }
        tcb.backoff = 1000000; // many retries: never wraps negative
        EXPECT_GT(tcp_backoff(&tcb), 0);
    }
}

TEST_F(TcpTest, AnsweredWindowProbesNeverExhaustRetries) {
    struct tcb *tcb = established();
    // Ten probes are answered below, far more than three retries, so the connection survives only
    // if an answer clears the count. The cap on the wait keeps each probe within one 1100 ms step.
    tcb->parms->retries = 3;
    tcb->parms->maxwait = 1000;
    const uint32 our = synack.seq + 1;
    Seg closed = ack_seg(our);
    closed.wnd = 0;
    feed(closed);
    send_tcp(tcb, qdata("abcdef", 6));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    // One byte of the six goes out despite the closed window, to draw an answer from the peer.
    EXPECT_EQ(out[0].data.size(), 1u); // a probe
    for (int i = 0; i < 10; i++) {
        ktest_advance(1100 / MSPTICK + 1);
        ASSERT_EQ(tcb->state, TCP_ESTABLISHED) << "reset after " << i << " probes";
        auto probes = sent();
        ASSERT_FALSE(probes.empty());
        EXPECT_FALSE(probes.back().seg.flags.rst);
        feed(closed); // the slow reader answers: still no room
        sent();
    }
    // Without answers the retries run out.
    for (int i = 0; i < 6 && tcb->state != TCP_CLOSED; i++)
        ktest_advance(1100 / MSPTICK + 1);
    EXPECT_EQ(tcb->state, TCP_CLOSED);
    EXPECT_EQ(tcb->reason, TCP_RESET);
    def_iftcp = {5000, 0, 2048, 512, 31, 10, 0, 0};
}

TEST_F(TcpTest, SettingsAreRangeChecked) {
    ktest_capture_begin();
    const uint16 mss = Tcp_mss, window = Tcp_window;
    std::string out = ktest_command("tcp mss 0");
    out += ktest_command("tcp window 0");
    // A rejected value must leave the old setting in place, not just print a message.
    EXPECT_EQ(Tcp_mss, mss);
    EXPECT_EQ(Tcp_window, window);
    out += ktest_command("tcp mss 1460");
    EXPECT_EQ(Tcp_mss, 1460);
    // Without an argument the command prints the current value, which shows that the rejected 0
    // was not stored.
    out += ktest_command("tcp window");
    ktest_capture_end();
    EXPECT_NE(out.find("TCP MSS must be 64..65495\n"), std::string::npos) << out;
    EXPECT_NE(out.find("TCP window must be 1..65535\n"), std::string::npos) << out;
    EXPECT_NE(out.find("TCP window: 2048\n"), std::string::npos) << out;
    // SetUp doesn't reset Tcp_mss, so it is put back for the tests that follow. Tcp_window needs
    // no such step, as its one new value was refused.
    Tcp_mss = mss;
}

TEST_F(TcpTest, StatusListingFormat) {
    struct socket l = {0, 23};
    struct tcb *tcb = open_tcp(&l, nullptr, TCP_SERVER, 0, nullptr, nullptr, record_state, 0, -1);
    ASSERT_NE(tcb, nullptr);
    ktest_capture_begin();
    const std::string out = ktest_command("tcp status a");
    const std::string badout = ktest_command("tcp reset 12345");
    ktest_capture_end();
    const size_t head = out.find("&TCB     Rcv-Q Snd-Q  Local socket           Remote socket          State\n");
    ASSERT_NE(head, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, 80), "( 1)tcpRtoAlgorithm              4     ( 2)tcpRtoMin                    0\n( 3)tc");
    std::string row = out.substr(head + 75);
    // The row opens with the block's address, which can differ from run to run, so the comparison
    // starts at the first space after it.
    row = row.substr(row.find_first_of(' '));
    EXPECT_EQ(row, "     0     0  0.0.0.0:telnet         0.0.0.0:0              Listen (S)\n");
    EXPECT_EQ(badout, "Not a valid control block\n");
}

} // namespace
