// The NET/ROM transport against a peer the test plays with frames built
// from the wire layout: accepting a circuit, NAK and in-order delivery,
// choking by queue limit, disconnect, the 20-slot limit, window 0 in both
// directions, refusal, and the retry timer's backoff.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ax25/ax25.h"
#include "ax25/lapb.h"
#include "ax25/lapbparm.h"
#include "iface/iface.h"
#include "kernel/mbuf.h"
#include "netrom/netrom.h"
#include "netrom/nr4.h"
#include "netrom/nrint.h"
#include "ax25/sockax25.h"
#include "support/netfix.h"

using netfix::call;

namespace {

// Plays the remote station for the NET/ROM transport: hand-built frames enter through nr_route(),
// and the replies are read back from the transmit queue of the AX.25 link they were routed to. The
// upcalls given to open_nr4() record what the transport reports in States, Reasons and Rcount,
// which SetUp() clears. Tests alternate between in() and sent(); since sent() empties the queue, a
// reply must be collected before the next frame if the two are to be told apart. The interface and
// addresses are set up once and reused, while the route, circuits and links are cleared away after
// each test.
struct iface *Port;
char Peer[ADDR_LEN], Me[ADDR_LEN];

std::vector<std::pair<int, int>> States;
std::vector<int> Reasons;
int Rcount;

void r_up(struct nr4cb *, uint16) {
    Rcount++;
}
void t_up(struct nr4cb *, uint16) {}
// The reason is copied here because a circuit that has disconnected is freed, so a test can no
// longer read dreason from it afterwards.
void s_up(struct nr4cb *cb, int o, int n) {
    States.push_back({o, n});
    if (n == NR4STDISC)
        Reasons.push_back(cb->dreason);
}

std::string nr3(const char *from, const char *to, const std::string &rest) {
    std::string h = call(from) + call(to) + std::string(1, '\x07');
    // Each callsign takes 7 bytes, so indexes 6 and 13 are the last bytes of the two addresses.
    // Bit 0 there marks the end of the address field: clear after the first, set after the second.
    // The byte 7 that follows is the time to live.
    h[6] &= ~1;
    h[13] |= 1;
    return h + rest;
}

std::string b(std::initializer_list<int> v) {
    std::string s;
    for (int c : v)
        s += static_cast<char>(c);
    return s;
}

class Nr4 : public netfix::NetTest {
protected:
    void start_modules() override {
        ax25_parminit();
        ax25_init();
        lapb_init();
        sockax25_init();
        netrom_init();
    }
    void SetUp() override {
        NetTest::SetUp();
        // Nr_iface stays set after the first test, so the attach and the port are done once per
        // process; a second attach would collide with the first.
        if (Nr_iface == nullptr) {
            setcall(Mycall, "N0KRV");
            char w0[] = "netrom";
            char *av[] = {w0, nullptr};
            nr_attach(1, av, nullptr);
            Port = netfix::ax_iface("ax0", "N0KRV");
            ASSERT_NE(Port, nullptr);
            setcall(Peer, "N1PEE");
            setcall(Me, "N0KRV");
        }
        run("netrom interface ax0 192");
        nr_poll_cancel(Port);
        char a[7];
        putalias(a, "PEER", 0);
        // TearDown() drops this route, so it is added afresh here; the transport's frames for
        // N1PEE need it to reach a link on Port.
        nr_routeadd(a, Peer, Port, 200, Peer, 1, 0);
        States.clear();
        Reasons.clear();
        Rcount = 0;
    }
    void TearDown() override {
        for (auto &c : Nr4circuits)
            if (c.ccb != nullptr)
                nr4_free(c.ccb);
        nr_routedrop(Peer, Peer, Port);
        // Restarts from the list head each time, because del_ax25() takes the block off the list
        // and its next pointer can't be followed afterwards.
        for (struct ax25_cb *cb = Ax25_cb; cb != nullptr; cb = Ax25_cb)
            del_ax25(cb);
        netfix::Log.clear();
        NetTest::TearDown();
    }
    // Transport frames sent to the peer since the last call (after the
    // network header), taken off the waiting link's queue.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        struct ax25_cb *cb = find_ax25(Me, Peer, Port);
        if (cb == nullptr)
            return out;
        // The peer never answers on the link layer, so frames stay in txq until they are taken
        // here.
        while (cb->txq != nullptr) {
            struct mbuf *bp = dequeue(&cb->txq);
            std::string s = netfix::bytes(bp);
            free_p(bp);
            EXPECT_EQ(static_cast<unsigned char>(s[0]), PID_NETROM);
            // Skips the protocol byte and the network header, leaving a string that starts with
            // the circuit index.
            out.push_back(s.substr(1 + NR3HLEN));
        }
        return out;
    }
    void in(const std::string &tp) {
        struct ax25_cb *link = find_ax25(Me, Peer, Port);
        bool made = link == nullptr;
        if (made)
            link = cr_ax25(Me, Peer, Port);
        nr_route(netfix::pkt(nr3("N1PEE", "N0KRV", tp)), link);
        // A link made only to carry this frame is removed again if it was not used for a reply.
        // ax25val() comes first because nr_route() may already have deleted it, and a queued reply
        // must survive for sent().
        if (made && ax25val(link) && link->state == LAPB_DISCONNECTED && link->txq == nullptr)
            del_ax25(link);
    }
    // The index and id are the peer's own names for the circuit, which the transport must put
    // first in its replies. After the proposed window come the calling user and that user's node.
    std::string conreq(int idx, int id, int window) {
        return b({idx, id, 0, 0, NR4OPCONRQ, window}) + call("N1USR") + call("N1PEE");
    }
    struct nr4cb *listen() {
        struct nr4_addr local;
        memcpy(local.user, Me, ADDR_LEN);
        memcpy(local.node, Me, ADDR_LEN);
        return open_nr4(&local, nullptr, AX_NR4PASSIVE, r_up, t_up, s_up, -1);
    }
    // Looks a circuit up by the index the peer chose in conreq(). The listener is in another
    // state, so it is passed over.
    struct nr4cb *accepted(int idx) {
        for (auto &c : Nr4circuits)
            if (c.ccb != nullptr && c.ccb->state == NR4STCON && c.ccb->yournum == static_cast<unsigned>(idx))
                return c.ccb;
        return nullptr;
    }
    struct nr4cb *connect() {
        struct nr4_addr local, remote;
        memcpy(local.user, Me, ADDR_LEN);
        memcpy(local.node, Me, ADDR_LEN);
        memcpy(remote.user, Peer, ADDR_LEN);
        memcpy(remote.node, Peer, ADDR_LEN);
        return open_nr4(&local, &remote, AX_NR4ACTIVE, r_up, t_up, s_up, -1);
    }
};

TEST_F(Nr4, AcceptNakInOrderChokeAndDisconnect) {
    ASSERT_NE(listen(), nullptr);
    in(conreq(7, 9, 8));
    struct nr4cb *cb = accepted(7);
    ASSERT_NE(cb, nullptr);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    // your index/id, my index/id, opcode, window min(8, 4)
    EXPECT_EQ(out[0], b({7, 9, static_cast<int>(cb->mynum), static_cast<int>(cb->myid), NR4OPCONAK, 4}));
    ASSERT_EQ(States.back(), std::make_pair(NR4STDISC, NR4STCON));
    // The repeated request is answered again, with no second circuit.
    in(conreq(7, 9, 8));
    EXPECT_EQ(sent().size(), 1u);

    // Copied out of the block because the disconnect below frees it, and the late frame at the end
    // still has to name the circuit.
    const int me = static_cast<int>(cb->mynum), id = static_cast<int>(cb->myid);
    in(b({me, id, 0, 0, NR4OPINFO}) + "aa");
    EXPECT_EQ(Rcount, 1);
    EXPECT_TRUE(sent().empty()) << "the acknowledgement waits for tack";
    // Frame 1 is skipped. The NAK's fourth byte is 1, the next sequence number the transport
    // expects; frame 2 is kept, as the later read shows.
    in(b({me, id, 2, 0, NR4OPINFO}) + "cc");
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], b({7, 9, 0, 1, NR4OPACK | NR4NAK}));
    in(b({me, id, 3, 0, NR4OPINFO}) + "dd");
    EXPECT_TRUE(sent().empty()) << "one NAK only";
    Nr4qlimit = 4;
    // Frame 1 closes the gap, so frames 1 to 3 are delivered together and the acknowledgement
    // jumps to 4. The 8 bytes now waiting exceed the limit of 4, which sets the choke flag.
    in(b({me, id, 1, 0, NR4OPINFO}) + "bb");
    EXPECT_EQ(netfix::bytes(cb->rxq), "aabbccdd");
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], b({7, 9, 0, 4, NR4OPACK | NR4CHOKE})) << "over the queue limit: choked at once";
    EXPECT_TRUE(cb->qfull);
    struct mbuf *got = recv_nr4(cb, 0);
    EXPECT_EQ(netfix::bytes(got), "aabbccdd");
    free_p(got);
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], b({7, 9, 0, 4, NR4OPACK})) << "reading below the limit unchokes";
    // Nr4qlimit is a global that outlives the test, so a limit of 4 would choke the circuits of
    // later tests.
    Nr4qlimit = 2048;

    in(b({me, id, 0, 0, NR4OPDISRQ}));
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], b({7, 9, 0, 0, NR4OPDISAK}));
    EXPECT_EQ(States.back(), std::make_pair(NR4STCON, NR4STDISC));
    EXPECT_EQ(Reasons.back(), NR4RREMOTE);
    EXPECT_FALSE(nr4valcb(cb));
    // A late frame for the freed circuit matches nothing.
    uint32 nocirc = Nr4_drops[NR4D_NOCIRC];
    in(b({me, id, 4, 0, NR4OPINFO}) + "x");
    EXPECT_EQ(Nr4_drops[NR4D_NOCIRC], nocirc + 1);
}

TEST_F(Nr4, TwentySlotsThenRefusedAndWindowZeroRefused) {
    ASSERT_NE(listen(), nullptr);
    in(conreq(1, 1, 0));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], b({1, 1, 0, 0, NR4OPCONAK | NR4CHOKE, 0})) << "window 0 is refused";
    // The listener holds one slot, and these 19 circuits take the rest of the 20. The refused
    // window 0 request above used none.
    for (int i = 0; i < NR4MAXCIRC - 1; i++)
        in(conreq(i, 50, 4));
    sent();
    in(conreq(40, 41, 4));
    out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], b({40, 41, 0, 0, NR4OPCONAK | NR4CHOKE, 0}));
    EXPECT_EQ(connect(), nullptr);
}

TEST_F(Nr4, ConnectRequestAndAckOutcomes) {
    struct nr4cb *cb = connect();
    ASSERT_NE(cb, nullptr);
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], b({static_cast<int>(cb->mynum), static_cast<int>(cb->myid), 0, 0, NR4OPCONRQ, 4}) +
                          call("N0KRV") + call("N0KRV"));
    int me = static_cast<int>(cb->mynum), id = static_cast<int>(cb->myid);
    // The peer names its end 3/4. Without the choke flag this is an acceptance, but with window 0
    // nothing could ever be sent, so the circuit is reset and not reported as refused.
    in(b({me, id, 3, 4, NR4OPCONAK, 0}));
    EXPECT_EQ(Reasons.back(), NR4RRESET) << "an acknowledgement offering window 0 resets";
    cb = connect();
    me = static_cast<int>(cb->mynum);
    id = static_cast<int>(cb->myid);
    sent();
    in(b({me, id, 0, 0, NR4OPCONAK | NR4CHOKE, 0}));
    EXPECT_EQ(Reasons.back(), NR4RREFUSED);
    EXPECT_EQ(std::string(Nr4reasons[Reasons.back()]), "Refused");
}

TEST_F(Nr4, RetryTimerDoublesUntilAFreshAck) {
    struct nr4cb *cb = connect();
    ASSERT_NE(cb, nullptr);
    int me = static_cast<int>(cb->mynum), id = static_cast<int>(cb->myid);
    sent();
    in(b({me, id, 3, 4, NR4OPCONAK, 4}));
    ASSERT_EQ(cb->state, NR4STCON);
    // Fixes the round trip estimate, so the first timeout doesn't depend on how fast the connect
    // was answered.
    cb->srtt = 1100;
    cb->mdev = 0;
    send_nr4(cb, netfix::pkt("hello"));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], b({3, 4, 0, 0, NR4OPINFO}) + "hello");
    std::vector<int32> durs;
    for (int i = 0; i < 3; i++) {
        durs.push_back(dur_timer(&cb->txbufs[0].tretry));
        // The division rounds down, so two extra ticks make sure the timer has expired, yet stay
        // well short of the next, doubled timeout; exactly one copy must appear.
        ktest_advance(static_cast<int>(durs.back() / MSPTICK) + 2);
        out = sent();
        ASSERT_EQ(out.size(), 1u) << i;
        EXPECT_EQ(out[0], b({3, 4, 0, 0, NR4OPINFO}) + "hello");
    }
    // Both are measured against the first duration, so the allowed error grows with the factor to
    // cover rounding to whole ticks.
    EXPECT_NEAR(durs[1], 2 * durs[0], 2 * MSPTICK);
    EXPECT_NEAR(durs[2], 4 * durs[0], 4 * MSPTICK);
    EXPECT_EQ(cb->blevel, 3u);
    in(b({me, id, 0, 1, NR4OPACK}));
    EXPECT_EQ(cb->nbuffered, 0u);
    // The first frame was retransmitted, so its acknowledgement can't tell which copy it answers.
    // This one has sequence number 1 and is acknowledged by 2 before its timer runs out.
    send_nr4(cb, netfix::pkt("again"));
    sent();
    in(b({me, id, 0, 2, NR4OPACK}));
    EXPECT_EQ(cb->blevel, 0u) << "a frame never retransmitted resets the backoff";
}

} // namespace
