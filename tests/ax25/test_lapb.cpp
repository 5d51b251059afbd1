// The LAPB link machine, driven through AX.25 input with crafted frames on a
// fake interface whose raw output records every frame; the test owns the
// clock (kclock_advance for round trips, ktest_advance to run timers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ax25/ax25.h"
#include "ax25/lapb.h"
#include "ax25/lapbparm.h"
#include "iface/iface.h"
#include "kernel/mbuf.h"
#include "support/ktest.h"
#include "support/netfix.h"

namespace {

using netfix::AxFrame;
using netfix::bytes;
using netfix::call;
using netfix::I;
using netfix::Log;
using netfix::S;
using netfix::U;

// Raw output of the two-station loop: frames travel through this instead.
struct Wire {
    // The sending interface; the delivery loop hands the frame to the other one.
    struct iface *from;
    // Owned by the queue until it is delivered or freed as lost; TearDown frees what is left.
    struct mbuf *bp;
};
std::deque<Wire> Air;
bool Loop;

// The fake interfaces' raw output: recorded in Log, or onto the air.
int record(struct iface *ifp, struct mbuf *bp) {
    // In loop mode nothing reaches Log, so sent() can't be used to see this traffic.
    if (Loop) {
        Air.push_back({ifp, bp});
        return 0;
    }
    return netfix::ax_record(ifp, bp);
}

// What the upcalls saw.
struct Upcalls {
    // Pairs of old and new state, in the order of the calls; reasons runs parallel to it.
    std::vector<std::pair<int, int>> states;
    std::vector<int> reasons; // reason at each change
    std::vector<int> recv;
    std::vector<int> xmit;
} Up;

void r_up(struct ax25_cb *, int cnt) {
    Up.recv.push_back(cnt);
}
void t_up(struct ax25_cb *, int cnt) {
    Up.xmit.push_back(cnt);
}
void s_up(struct ax25_cb *cb, int o, int n) {
    Up.states.push_back({o, n});
    // Read during the call, because the block may be deleted right afterwards. That is how a test
    // can still see why an unowned link ended.
    Up.reasons.push_back(cb->reason);
}

// Datagrams IP got from a link.
std::vector<std::string> Ipin;
// Takes the place of IP input and owns the datagram, so it copies the bytes and frees the mbuf.
void ip_in(struct iface *, struct mbuf *bp, int) {
    Ipin.push_back(bytes(bp));
    free_p(bp);
}

class Lapb : public ::testing::Test {
protected:
    struct iface *ifp = nullptr;
    long mbufs0 = 0;
    const std::string us = call("N0KRV-1");
    const std::string peer = call("W1AW");

    // T2 0: send at once unless a test wants the delay.
    struct iface *mkif(const char *name, const char *mycall) {
        struct iface *p = netfix::ax_iface(name, mycall, record);
        // T4 is in seconds: the T4 test sets 60 and waits 60000 ms. The large value keeps the idle
        // disconnect out of the tests that advance the clock.
        if (p != nullptr)
            p->ax25->t4 = 3000;
        return p;
    }

    void SetUp() override {
        ktest_init();
        ax25_parminit();
        ax25_init();
        lapb_init();
        // Taken before the interface and the links exist, so whatever they leave behind shows up
        // in TearDown.
        mbufs0 = Mbuf_outstanding;
        Log.clear();
        Up = Upcalls{};
        Ipin.clear();
        memset(Lapb_drops, 0, sizeof Lapb_drops);
        Loop = false;
        // Links opened by the peer get their upcalls from here, since no open_ax25 call of ours
        // supplies them. Links we call pass their own.
        Ax25_sock_upcalls = {r_up, t_up, s_up};
        Ax25_hooks.ip_route = ip_in;
        ifp = mkif("ax0", "N0KRV-1");
    }
    void TearDown() override {
        // Deletes from the head of the list until it is empty, which relies on del_ax25 unlinking
        // the block at once.
        while (Ax25_cb != nullptr)
            del_ax25(Ax25_cb);
        // Frames still in flight are owned by Air and would otherwise count as leaked mbufs below.
        for (Wire &w : Air)
            free_p(w.bp);
        Air.clear();
        Loop = false;
        Ax25_sock_upcalls = {};
        Ax25_hooks.ip_route = nullptr;
        // Detaches the AX.25 interfaces at the front of the list, which also covers a second one
        // made by a test and the case where the test has already detached its own.
        while (Ifaces != nullptr && Ifaces->type == CLASS_AX25)
            if_detach(Ifaces);
        EXPECT_EQ(Mbuf_outstanding, mbufs0);
    }

    // A frame from the peer to us, through AX.25 input.
    void in(int cmdrsp, int ctl, const std::string &info = "", const std::string &from = "",
            const std::string &to = "") {
        netfix::ax_in(ifp, from.empty() ? peer : from, to.empty() ? us : to, cmdrsp, ctl, info);
    }
    void data(int ns, int nr, const std::string &text, int pf = 0) {
        in(AX_COMMAND, I(ns, nr, pf), "\xf0" + text);
    }
    struct ax25_cb *link() {
        return find_ax25(us.data(), peer.data(), ifp);
    }
    // The controls of what went out since the last call, and forget them.
    std::vector<int> sent() {
        return netfix::ax_sent();
    }
    // A link the peer opened; its UA is forgotten.
    struct ax25_cb *connected() {
        // The link belongs to no user, so its block disappears when it disconnects. Tests that
        // want to look at the block afterwards use calling() or set user.
        in(AX_COMMAND, U(AX_SABM, 1));
        EXPECT_EQ(sent(), std::vector<int>{U(AX_UA, 1)});
        struct ax25_cb *cb = link();
        EXPECT_NE(cb, nullptr);
        if (cb != nullptr) {
            EXPECT_EQ(cb->state, LAPB_CONNECTED);
        }
        // Drops the upcalls made while connecting, so that a test sees only those it causes.
        Up = Upcalls{};
        return cb;
    }
    // A link we are calling, owned by a fake user so it stays when it ends.
    struct ax25_cb *calling() {
        // Leaves the link in LAPB_SETUP with its SABM sent. A test that needs it up has to feed in
        // a UA itself.
        struct ax25_cb *cb = open_ax25(ifp, us.data(), peer.data(), AX_ACTIVE, 0, r_up, t_up, s_up, 9);
        EXPECT_NE(cb, nullptr);
        EXPECT_EQ(sent(), std::vector<int>{U(AX_SABM, 1)});
        Up = Upcalls{};
        return cb;
    }
    void send(struct ax25_cb *cb, const std::string &text) {
        // A failed ASSERT leaves only this helper, not the test that called it. The length is cast
        // to 16 bits, so text must stay below 65536 bytes.
        ASSERT_EQ(send_ax25(cb, qdata(text.data(), static_cast<uint16>(text.size())), PID_NO_L3), 0);
    }
};

// ---- the state table ----

TEST_F(Lapb, EachStateAnswersEachFrameKind) {
    // How the link is brought up before the frame under test arrives; each row starts from no link
    // at all.
    enum Setup { NONE, SETUP, DISCPEND, CONNECTED, RECOVERY };
    struct Case {
        const char *what;
        Setup setup;
        int cmdrsp, ctl;
        std::vector<int> out;
        int state; // afterwards; 0 = no block
        // Compared only when the row ends in LAPB_DISCONNECTED; the other rows just carry 0.
        int reason;
    } cases[] = {
        {"SABM opens", NONE, AX_COMMAND, U(AX_SABM, 1), {U(AX_UA, 1)}, LAPB_CONNECTED, 0},
        {"DISC without link", NONE, AX_COMMAND, U(AX_DISC, 1), {U(AX_DM, 1)}, 0, 0},
        {"DM without link", NONE, AX_RESPONSE, U(AX_DM, 1), {}, 0, 0},
        {"poll without link", NONE, AX_COMMAND, S(AX_RR, 0, 1), {U(AX_DM, 1)}, 0, 0},
        {"SABME without link", NONE, AX_COMMAND, U(AX_SABME, 1), {U(AX_DM, 1)}, 0, 0},
        {"I poll without link", NONE, AX_COMMAND, I(0, 0, 1), {U(AX_DM, 1)}, 0, 0},
        {"calling: SABM", SETUP, AX_COMMAND, U(AX_SABM, 1), {U(AX_UA, 1)}, LAPB_SETUP, 0},
        {"calling: UA", SETUP, AX_RESPONSE, U(AX_UA, 1), {}, LAPB_CONNECTED, 0},
        {"calling: DM", SETUP, AX_RESPONSE, U(AX_DM, 1), {}, LAPB_DISCONNECTED, LAPB_DM},
        {"calling: DISC", SETUP, AX_COMMAND, U(AX_DISC, 1), {U(AX_DM, 1)}, LAPB_DISCONNECTED, LAPB_DM},
        {"calling: SABME", SETUP, AX_COMMAND, U(AX_SABME, 1), {U(AX_DM, 1)}, LAPB_SETUP, 0},
        {"calling: RR", SETUP, AX_RESPONSE, S(AX_RR, 0), {}, LAPB_SETUP, 0},
        {"ending: SABM", DISCPEND, AX_COMMAND, U(AX_SABM, 1), {U(AX_DM, 1)}, LAPB_DISCPENDING, 0},
        {"ending: DISC", DISCPEND, AX_COMMAND, U(AX_DISC, 1), {U(AX_UA, 1)}, LAPB_DISCPENDING, 0},
        {"ending: UA", DISCPEND, AX_RESPONSE, U(AX_UA, 1), {}, LAPB_DISCONNECTED, 0},
        {"ending: DM", DISCPEND, AX_RESPONSE, U(AX_DM, 0), {}, LAPB_DISCONNECTED, 0},
        {"ending: poll", DISCPEND, AX_COMMAND, S(AX_RR, 0, 1), {U(AX_DM, 1)}, LAPB_DISCPENDING, 0},
        {"up: DISC", CONNECTED, AX_COMMAND, U(AX_DISC, 1), {U(AX_UA, 1)}, LAPB_DISCONNECTED, LAPB_NORMAL},
        {"up: DM", CONNECTED, AX_RESPONSE, U(AX_DM, 0), {}, LAPB_DISCONNECTED, LAPB_DM},
        {"up: UA", CONNECTED, AX_RESPONSE, U(AX_UA, 0), {U(AX_SABM, 1)}, LAPB_SETUP, 0},
        {"up: FRMR", CONNECTED, AX_RESPONSE, U(AX_FRMR, 0), {U(AX_SABM, 1)}, LAPB_SETUP, 0},
        {"up: SABM again", CONNECTED, AX_COMMAND, U(AX_SABM, 1), {U(AX_UA, 1)}, LAPB_CONNECTED, 0},
        {"up: SABME", CONNECTED, AX_COMMAND, U(AX_SABME, 1), {U(AX_DM, 1)}, LAPB_CONNECTED, 0},
        {"up: poll", CONNECTED, AX_COMMAND, S(AX_RR, 0, 1), {S(AX_RR, 0, 1)}, LAPB_CONNECTED, 0},
        {"up: UI ignored", CONNECTED, AX_COMMAND, U(AX_UI, 0), {}, LAPB_CONNECTED, 0},
        {"recovering: final", RECOVERY, AX_RESPONSE, S(AX_RR, 0, 1), {}, LAPB_CONNECTED, 0},
        {"recovering: no final", RECOVERY, AX_RESPONSE, S(AX_RR, 0, 0), {}, LAPB_RECOVERY, 0},
        {"recovering: RNR final", RECOVERY, AX_RESPONSE, S(AX_RNR, 0, 1), {}, LAPB_RECOVERY, 0},
        {"recovering: DM", RECOVERY, AX_RESPONSE, U(AX_DM, 0), {}, LAPB_DISCONNECTED, LAPB_DM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct ax25_cb *cb = nullptr;
        switch (c.setup) {
        case NONE:
            break;
        case SETUP:
            cb = calling();
            break;
        case DISCPEND:
            cb = calling();
            // The link has to be up first: disc_ax25 on one that is still calling stops it at
            // once, without a DISC and without the pending state wanted here.
            in(AX_RESPONSE, U(AX_UA, 1));
            ASSERT_EQ(disc_ax25(cb), 0);
            EXPECT_EQ(sent(), std::vector<int>{U(AX_DISC, 1)});
            break;
        case CONNECTED:
        case RECOVERY:
            // Uses calling() and not connected(), because an owned block stays after the link ends
            // and its state and reason can still be read.
            cb = calling();
            in(AX_RESPONSE, U(AX_UA, 1));
            if (c.setup == RECOVERY) {
                // kick_ax25 acts as an expiry of T1. With nothing queued the poll is an RR, and
                // the link waits in recovery for a final.
                ASSERT_EQ(kick_ax25(cb), 0);
                EXPECT_EQ(sent(), std::vector<int>{S(AX_RR, 0, 1)});
                EXPECT_EQ(cb->state, LAPB_RECOVERY);
            }
            break;
        }
        Up = Upcalls{};
        in(c.cmdrsp, c.ctl);
        EXPECT_EQ(sent(), c.out);
        // Looked up again, since the frame may have created a block where there was none.
        cb = link();
        if (c.state == 0) {
            EXPECT_EQ(cb, nullptr);
        } else {
            ASSERT_NE(cb, nullptr);
            EXPECT_EQ(cb->state, c.state);
            if (c.state == LAPB_DISCONNECTED) {
                EXPECT_EQ(cb->reason, c.reason);
                // A timer left running on a dead link would go on to send frames for it.
                EXPECT_EQ(cb->t1.state, TIMER_STOP);
            }
        }
        while (Ax25_cb != nullptr)
            del_ax25(Ax25_cb);
        Log.clear();
    }
}

TEST_F(Lapb, ResponsesCarryTheResponseBitAndOurCalls) {
    in(AX_COMMAND, U(AX_SABM, 1));
    ASSERT_EQ(Log.size(), 1u);
    // The UA goes back as a response with the two addresses swapped, which is how the peer matches
    // it to its SABM.
    EXPECT_EQ(Log[0].cmdrsp, AX_RESPONSE);
    EXPECT_TRUE(addreq(Log[0].dest.data(), peer.data()));
    EXPECT_TRUE(addreq(Log[0].source.data(), us.data()));
}

TEST_F(Lapb, SabmToTheMailboxStartsAtOnceOthersWaitForData) {
    // Gives the port a mailbox call besides its own; the SABM below is addressed to that one.
    memcpy(ifp->ax25->bbscall, call("N0KRV-5").data(), ADDR_LEN);
    in(AX_COMMAND, U(AX_SABM, 1), "", "", call("N0KRV-5"));
    struct ax25_cb *box = find_ax25(call("N0KRV-5").data(), peer.data(), ifp);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->jumpstarted, AXCLASS_MAILBOX | AXCLASS_STARTED);
    // A receive upcall with count 0 starts the mailbox although no data has come yet.
    EXPECT_EQ(Up.recv, std::vector<int>{0});
    // The state upcall ran before the start.
    ASSERT_EQ(Up.states.size(), 1u);
    EXPECT_EQ(Up.states[0], std::make_pair(LAPB_DISCONNECTED, LAPB_CONNECTED));

    Up = Upcalls{};
    in(AX_COMMAND, U(AX_SABM, 1));
    struct ax25_cb *plain = link();
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->jumpstarted, AXCLASS_IFCALL);
    EXPECT_TRUE(Up.recv.empty());
    Log.clear();
    data(0, 0, "hi");
    // The count is 2 because the PID byte in front of the text isn't passed on as data.
    EXPECT_EQ(Up.recv, std::vector<int>{2});
    struct mbuf *got = recv_ax25(plain, 0);
    EXPECT_EQ(bytes(got), "hi");
    free_p(got);
}

TEST_F(Lapb, PeerWithoutCommandBitsIsVersionOne) {
    // Version 2 stations mark a frame as command or response in the address bits. A SABM with
    // neither still gets a link, which is then run as protocol version 1.
    in(AX_UNKNOWN, U(AX_SABM, 1));
    struct ax25_cb *cb = link();
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->proto, 1);
    EXPECT_EQ(cb->state, LAPB_CONNECTED);
}

// ---- timing ----

TEST_F(Lapb, RoundTripOfOneSecondOnAFreshLink) {
    struct ax25_cb *cb = connected();
    EXPECT_NEAR(dur_timer(&cb->t1), 10000, MSPTICK);
    send(cb, "x");
    EXPECT_EQ(sent(), std::vector<int>{I(0, 0)});
    kclock_advance(1000);
    in(AX_RESPONSE, S(AX_RR, 1));
    // T1 of 10000 means a starting srt of 5000. The sample of 1000 gives (7 * 5000 + 1000) / 8 =
    // 4500 for srt, and a quarter of the error of 4000 gives mdev 1000. T1 is then 4500 + 4 * 1000
    // = 8500.
    EXPECT_EQ(cb->srt, 4500);
    EXPECT_EQ(cb->mdev, 1000);
    EXPECT_GE(dur_timer(&cb->t1), 8500);
    // T1 is rounded up to whole ticks, so it may exceed 8500 by less than one tick.
    EXPECT_LT(dur_timer(&cb->t1), 8500 + MSPTICK);
    // The transmit upcall reports the room in the window, here paclen 256 times maxframe 1.
    EXPECT_EQ(Up.xmit, std::vector<int>{256 * 1});
}

TEST_F(Lapb, T1BacksOffByTimerType) {
    struct Case {
        const char *what;
        int type;
        long blimit, maxwait;
        bool busy;
        // For the exponential row, T1 starts at 5000 ms and goes to 10000, 20000, 40000 and 80000,
        // then stays there. With maxwait 25000 the third value is cut to 10 times srt.
        std::vector<long> factor; // T1 in units of srt (2500 ms) after each expiry
    } cases[] = {
        {"exponential doubles four times", LAPB_EXPONENTIAL, 30, 0, false, {4, 8, 16, 32, 32, 32}},
        {"linear adds srt", LAPB_LINEAR, 30, 0, false, {3, 4, 5, 6, 6}},
        {"original stays at 2 srt", LAPB_ORIGINAL, 30, 0, false, {2, 2, 2}},
        {"maxwait caps", LAPB_EXPONENTIAL, 30, 25000, false, {4, 8, 10, 10}},
        {"busy peer: four times more", LAPB_ORIGINAL, 30, 0, true, {8, 8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ifp->ax25->lapbtimertype = c.type;
        ifp->ax25->blimit = c.blimit;
        ifp->ax25->maxwait = c.maxwait;
        ifp->ax25->irtt = 2500; // T1 starts at 5000 ms, srt 2500
        // With n2 at 0 the up to six expiries in a row don't end the link.
        ifp->ax25->n2 = 0;
        struct ax25_cb *cb = connected();
        // Set directly instead of through an RNR, so that no frame disturbs the timer. The factor
        // of 2 then becomes 8.
        cb->flags.remotebusy = c.busy ? 1 : 0;
        for (size_t i = 0; i < c.factor.size(); i++) {
            ASSERT_EQ(kick_ax25(cb), 0);
            // Each set rounds up to whole ticks, so allow a little drift.
            const double want = c.factor[i] * 2500.0;
            EXPECT_NEAR(dur_timer(&cb->t1), want, want / 50 + 2 * MSPTICK) << "expiry " << i + 1;
        }
        while (Ax25_cb != nullptr)
            del_ax25(Ax25_cb);
        Log.clear();
    }
}

TEST_F(Lapb, BackoffStartsAgainOnceFramesAreAcknowledged) {
    ifp->ax25->irtt = 2500;
    struct ax25_cb *cb = connected();
    // Repeated so that a backoff count carried over from one round would show in the next.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        send(cb, "x");
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(kick_ax25(cb), 0);
        // Four doublings make 16 times the starting value: from 2500 ms that is 40000, well above
        // this bound.
        EXPECT_GT(dur_timer(&cb->t1), 30000);
        // Needs the final bit, because an acknowledgement alone doesn't leave recovery. N(R) is
        // one higher in each round, as each sends one frame.
        in(AX_RESPONSE, S(AX_RR, (round + 1) & 7, 1));
        EXPECT_EQ(cb->state, LAPB_CONNECTED);
        // Back to srt + 4 mdev, not left at (or doubled from) 16 times that.
        EXPECT_LT(dur_timer(&cb->t1), 2600);
    }
}

TEST_F(Lapb, EleventhExpiryWithN2TenEndsWithTimeout) {
    struct ax25_cb *cb = connected();
    send(cb, "lost");
    sent();
    // The real timer, through the timer process.
    ktest_advance(10000 / MSPTICK + 2);
    EXPECT_EQ(cb->state, LAPB_RECOVERY);
    EXPECT_EQ(sent(), std::vector<int>{I(0, 0, 1)}); // short frame: resent as the poll
    // Starts at 2 because the timer above was the first expiry. Nine more make ten, which n2 still
    // allows.
    for (int i = 2; i <= 10; i++)
        ASSERT_EQ(kick_ax25(cb), 0);
    EXPECT_EQ(cb->retries, 10u);
    EXPECT_EQ(sent().size(), 9u);
    // The eleventh expiry deletes the block, so cb must not be used after this line.
    ASSERT_EQ(kick_ax25(cb), 0);
    EXPECT_EQ(sent(), std::vector<int>{U(AX_DM, 1)});
    EXPECT_EQ(link(), nullptr); // nobody owned it
    ASSERT_FALSE(Up.states.empty());
    EXPECT_EQ(Up.states.back(), std::make_pair(LAPB_RECOVERY, LAPB_DISCONNECTED));
    EXPECT_EQ(Up.reasons.back(), LAPB_TIMEOUT);
}

TEST_F(Lapb, PollUsesAnRrWhenTheOldestFrameIsLong) {
    struct ax25_cb *cb = connected();
    send(cb, std::string(200, 'x')); // pthresh 128
    sent();
    // 200 bytes are above pthresh, so asking with a short RR is cheaper than sending the whole
    // frame again as the poll.
    ASSERT_EQ(kick_ax25(cb), 0);
    EXPECT_EQ(sent(), std::vector<int>{S(AX_RR, 0, 1)});
    in(AX_RESPONSE, S(AX_RR, 0, 1)); // final, nothing acknowledged: resend
    EXPECT_EQ(sent(), std::vector<int>{I(0, 0)});
    // The final came, but the frame is still unacknowledged, so recovery goes on. With an empty
    // queue the same final would have ended it.
    EXPECT_EQ(cb->state, LAPB_RECOVERY);
    in(AX_RESPONSE, S(AX_RR, 1));
    EXPECT_EQ(cb->state, LAPB_RECOVERY); // only a final ends it
    in(AX_RESPONSE, S(AX_RR, 1, 1));
    EXPECT_EQ(cb->state, LAPB_CONNECTED);
}

TEST_F(Lapb, T1NeverShorterThanATick) {
    // An estimate of 0 would make T1 zero, so a lower limit has to apply both at the start and
    // after the first measured round trip.
    ifp->ax25->irtt = 0;
    struct ax25_cb *cb = connected();
    EXPECT_GE(dur_timer(&cb->t1), MSPTICK);
    send(cb, "a");
    in(AX_RESPONSE, S(AX_RR, 1)); // a round trip of 0 ms
    EXPECT_GE(dur_timer(&cb->t1), MSPTICK);
    send(cb, "b");
    // If a zero T1 left the timer stopped, a lost frame would not be asked about again.
    EXPECT_EQ(cb->t1.state, TIMER_RUN);
    Log.clear();
    // Three ticks are enough for the shortest T1 to run out and send the frame again as a poll.
    ktest_advance(3);
    EXPECT_EQ(sent(), std::vector<int>{I(1, 0, 1)});
}

TEST_F(Lapb, T2DelaysOutputAndT3PollsAnIdleLink) {
    ifp->ax25->t2 = 1000;
    ifp->ax25->t3 = 5000;
    struct ax25_cb *cb = connected();
    data(0, 0, "a");
    // The second frame arrives within T2, so one RR with N(R) 2 acknowledges both.
    data(1, 0, "b");
    EXPECT_TRUE(sent().empty()); // the acknowledgement waits for T2
    ktest_advance(1000 / MSPTICK + 2);
    EXPECT_EQ(sent(), std::vector<int>{S(AX_RR, 2)});
    // After T3 without traffic the link polls, which puts it in recovery until the peer answers
    // with a final.
    ktest_advance(5000 / MSPTICK + 2);
    EXPECT_EQ(sent(), std::vector<int>{S(AX_RR, 2, 1)});
    EXPECT_EQ(cb->state, LAPB_RECOVERY);
    in(AX_RESPONSE, S(AX_RR, 0, 1));
    EXPECT_EQ(cb->state, LAPB_CONNECTED);
    free_p(recv_ax25(cb, 0));
}

TEST_F(Lapb, T4DisconnectsAnIdleLink) {
    // Replaces the long value from the fixture by 60 seconds.
    ifp->ax25->t4 = 60;
    struct ax25_cb *cb = connected();
    ktest_advance(60000 / MSPTICK + 2);
    EXPECT_EQ(sent(), std::vector<int>{U(AX_DISC, 1)});
    EXPECT_EQ(cb->state, LAPB_DISCPENDING);
    in(AX_RESPONSE, U(AX_UA, 1));
    // Nobody owns the link, so the UA removes the block.
    EXPECT_EQ(link(), nullptr);
}

// ---- I and S frames ----

TEST_F(Lapb, DuplicateSabmBeforeDataOnlyGetsUa) {
    struct ax25_cb *cb = connected();
    send(cb, "pending");
    sent();
    // This is what a peer does that missed our UA. Starting over would throw away data already
    // accepted from the user, so only the UA is repeated and the counters and queue stay.
    in(AX_COMMAND, U(AX_SABM, 1));
    EXPECT_EQ(sent(), std::vector<int>{U(AX_UA, 1)});
    EXPECT_EQ(cb->vs, 1);
    EXPECT_EQ(cb->unack, 1);
    EXPECT_EQ(len_q(cb->txq), 1);
    // After data has flowed a SABM resets the link.
    data(0, 1, "hi");
    EXPECT_EQ(cb->vr, 1);
    sent();
    in(AX_COMMAND, U(AX_SABM, 1));
    EXPECT_EQ(sent(), std::vector<int>{U(AX_UA, 1)});
    EXPECT_EQ(cb->vs, 0);
    EXPECT_EQ(cb->vr, 0);
    // Here the SABM means a new start: the counters go to 0 and nothing stays queued.
    EXPECT_EQ(cb->txq, nullptr);
    free_p(recv_ax25(cb, 0));
}

TEST_F(Lapb, OutOfSequenceGetsOneRej) {
    struct ax25_cb *cb = connected();
    data(1, 0, "b"); // 0 was lost
    // The REJ names the frame that is missing. While it is unanswered, further frames out of order
    // get no second one, or the peer would rewind several times.
    EXPECT_EQ(sent(), std::vector<int>{S(AX_REJ, 0)});
    data(2, 0, "c");
    EXPECT_TRUE(sent().empty());
    data(2, 0, "c", 1); // a poll is answered
    EXPECT_EQ(sent(), std::vector<int>{S(AX_RR, 0, 1)});
    // Counts the frame "b" and both copies of "c".
    EXPECT_EQ(Lapb_drops[LAPBD_SEQ], 3u);
    data(0, 0, "a");
    // N(R) is 1 and not 3: "b" and "c" were dropped, not kept, so the peer has to send them again.
    EXPECT_EQ(sent(), std::vector<int>{S(AX_RR, 1)});
    EXPECT_EQ(cb->flags.rejsent, 0);
    struct mbuf *got = recv_ax25(cb, 0);
    EXPECT_EQ(bytes(got), "a");
    free_p(got);
}

TEST_F(Lapb, RejRewindsAndResends) {
    ifp->ax25->maxframe = 3;
    struct ax25_cb *cb = connected();
    cb->maxframe = 3;
    send(cb, "a");
    send(cb, "b");
    send(cb, "c");
    EXPECT_EQ(sent(), (std::vector<int>{I(0, 0), I(1, 0), I(2, 0)}));
    // REJ 1 does two things: it acknowledges frame 0, which leaves the queue, and moves sending
    // back to frame 1.
    in(AX_RESPONSE, S(AX_REJ, 1));
    EXPECT_EQ(sent(), (std::vector<int>{I(1, 0), I(2, 0)}));
    EXPECT_EQ(cb->unack, 2);
    EXPECT_EQ(len_q(cb->txq), 2);
}

TEST_F(Lapb, WindowLimitsOutstandingFrames) {
    struct Case {
        int maxframe;
        // Sequence numbers run modulo 8, so at most 7 frames can be outstanding without an N(R)
        // becoming ambiguous. That is why a maxframe of 12 also gives 7.
        size_t first; // frames out before any acknowledgement
    } cases[] = {{1, 1}, {4, 4}, {7, 7}, {12, 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxframe);
        struct ax25_cb *cb = connected();
        cb->maxframe = c.maxframe;
        // Nine frames are more than the widest window, so something is left waiting in each row.
        for (int i = 0; i < 9; i++)
            send(cb, std::string(1, static_cast<char>('a' + i)));
        std::vector<int> out = sent();
        EXPECT_EQ(out.size(), c.first);
        in(AX_RESPONSE, S(AX_RR, 1));
        // One acknowledgement frees one place. With 7 frames out, numbered 0 to 6, the next one is
        // 7.
        EXPECT_EQ(sent(), std::vector<int>{I(static_cast<int>(c.first) & 7, 0)});
        while (Ax25_cb != nullptr)
            del_ax25(Ax25_cb);
        Log.clear();
    }
}

TEST_F(Lapb, RnrStopsOutputUntilRr) {
    struct ax25_cb *cb = connected();
    in(AX_RESPONSE, S(AX_RNR, 0));
    EXPECT_EQ(cb->flags.remotebusy, 1);
    // The data is accepted and queued, but held back while the peer is busy.
    send(cb, "wait");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(cb->t1.state, TIMER_RUN); // so we keep asking
    in(AX_RESPONSE, S(AX_RR, 0));
    EXPECT_EQ(sent(), std::vector<int>{I(0, 0)});
}

TEST_F(Lapb, FullReceiveWindowSaysRnrUntilTheUserReads) {
    ifp->ax25->window = 10;
    struct ax25_cb *cb = connected();
    // The window is 10 bytes, yet this frame of 12 is taken whole, because nothing was waiting
    // when it came. Only the next one finds the window full.
    data(0, 0, std::string(12, 'x'));
    EXPECT_EQ(sent(), std::vector<int>{S(AX_RR, 1)});
    data(1, 0, "y", 1);
    // N(R) stays at 1, so the "y" was not accepted and the peer has to send it again later.
    EXPECT_EQ(sent(), std::vector<int>{S(AX_RNR, 1, 1)});
    EXPECT_EQ(Lapb_drops[LAPBD_BUSY], 1u);
    // Reading 5 of 12 bytes leaves 7, which is below the window, so the peer is told with an RR
    // that it may go on.
    struct mbuf *got = recv_ax25(cb, 5);
    EXPECT_EQ(bytes(got), "xxxxx");
    free_p(got);
    EXPECT_EQ(sent(), std::vector<int>{S(AX_RR, 1)});
    // A count of 0 asks for all that is waiting.
    got = recv_ax25(cb, 0);
    EXPECT_EQ(bytes(got), "xxxxxxx");
    free_p(got);
    EXPECT_TRUE(sent().empty()); // already told
}

TEST_F(Lapb, NrNamingNoOutstandingFrameReestablishesAndKeepsData) {
    struct ax25_cb *cb = connected();
    cb->maxframe = 2;
    send(cb, "_");
    send(cb, "a");
    send(cb, "b");
    send(cb, "c");
    EXPECT_EQ(sent(), (std::vector<int>{I(0, 0), I(1, 0)}));
    in(AX_RESPONSE, S(AX_RR, 1)); // "_" arrived
    EXPECT_EQ(sent(), (std::vector<int>{I(2, 0)}));
    // Frames 1 and 2 are outstanding, so only 1, 2 or 3 would be a valid N(R). With 5 the two
    // sides no longer agree on the numbering, and the link is set up anew.
    in(AX_RESPONSE, S(AX_RR, 5)); // we never sent 3 or 4
    EXPECT_EQ(sent(), std::vector<int>{U(AX_SABM, 1)});
    EXPECT_EQ(cb->state, LAPB_SETUP);
    // "a", "b" and "c" are still unacknowledged and have to survive the new setup.
    EXPECT_EQ(len_q(cb->txq), 3);
    EXPECT_EQ(Lapb_drops[LAPBD_NR], 1u);
    in(AX_RESPONSE, U(AX_UA, 1));
    EXPECT_EQ(cb->state, LAPB_CONNECTED);
    // Everything unacknowledged goes again, and nothing acknowledged.
    std::vector<std::string> infos;
    // Copied first, because sent() empties Log.
    for (const AxFrame &o : Log)
        infos.push_back(o.info);
    EXPECT_EQ(sent(), (std::vector<int>{I(0, 0), I(1, 0)}));
    EXPECT_EQ(infos, (std::vector<std::string>{"\xf0"
                                               "a",
                                               "\xf0"
                                               "b"}));
    // The same check on an I frame's N(R).
    in(AX_RESPONSE, S(AX_RR, 2));
    // The RR acknowledged "a" and "b", so "c" has gone out and is the one frame left in the queue.
    sent();
    // Only frame 2 is outstanding, so N(R) 6 is invalid here as well.
    data(0, 6, "z");
    EXPECT_EQ(cb->state, LAPB_SETUP);
    EXPECT_EQ(len_q(cb->txq), 1);
}

// The link log of a failed upload to Dire Wolf on two loaded cores, replayed
// frame for frame. The busy far station answers late: a final that answers
// an old poll rewinds frames just sent, and its last RR trails the REJ
// before it. That RR r6 once made the station reset the link and send the
// frames the far station already held again under new numbers, which it
// delivered twice. A far station that takes every frame in order (its V(R)
// below) must end with each payload exactly once.
TEST_F(Lapb, LateFinalsFromABusyPeerNeitherResetNorDuplicate) {
    struct ax25_cb *cb = connected();
    cb->maxframe = 7;
    std::vector<std::string> payload;
    // Each payload starts with its own number, so a lost, repeated or swapped one shows up in the
    // comparison at the end.
    auto queue = [&](int n) {
        for (int i = 0; i < n; i++) {
            std::string p = "frame " + std::to_string(payload.size()) + " ";
            p.resize(200, '.'); // above pthresh: polls are RR
            payload.push_back(p);
            send(cb, p);
        }
    };
    int far_vr = 0;
    std::string far_got;
    // What the far station makes of our frames since the last step.
    auto far = [&]() {
        for (const AxFrame &o : Log) {
            if ((o.ctl & 1) == 0 && ((o.ctl >> 1) & 7) == far_vr) {
                // Leaves out the PID byte, so that only payload is collected.
                far_got += o.info.substr(1);
                far_vr = (far_vr + 1) & 7;
            } else if ((o.ctl & ~AX_PF) == AX_SABM) {
                // After a SABM numbering starts at 0 again, so frames sent a second time under new
                // numbers would be taken as new.
                far_vr = 0;
            }
        }
        return sent();
    };
    queue(1);
    far();
    in(AX_RESPONSE, S(AX_RR, 1));
    // Frame 0 is already acknowledged, so these carry 1 to 17 modulo 8 and the last has number 1.
    // That is why the RR that settles everything says r2.
    queue(17); // s1-s7, s0-s6, then three more
    const std::vector<int> s1_s7 = {I(1, 0), I(2, 0), I(3, 0), I(4, 0), I(5, 0), I(6, 0), I(7, 0)};
    const std::vector<int> s0_s6 = {I(0, 0), I(1, 0), I(2, 0), I(3, 0), I(4, 0), I(5, 0), I(6, 0)};
    const std::vector<int> s7_s1 = {I(7, 0), I(0, 0), I(1, 0)};
    EXPECT_EQ(far(), s1_s7);
    enum { KICK, FRAME };
    // One event, either an expiry of T1 or a response, with the frames and the state it must lead
    // to. Steps build on each other, so their order matters.
    struct Step {
        const char *what;
        int how;
        int ctl; // the far station's response
        std::vector<int> out;
        int state;
    } steps[] = {
        {"T1 runs out first", KICK, 0, {S(AX_RR, 0, 1)}, LAPB_RECOVERY},
        {"RR r0 acknowledges s1-s7", FRAME, S(AX_RR, 0), s0_s6, LAPB_RECOVERY},
        {"RR r0 F answers the old poll: rewind", FRAME, S(AX_RR, 0, 1), s0_s6, LAPB_RECOVERY},
        {"first unanswered poll", KICK, 0, {S(AX_RR, 0, 1)}, LAPB_RECOVERY},
        {"second unanswered poll", KICK, 0, {S(AX_RR, 0, 1)}, LAPB_RECOVERY},
        {"REJ r7: s0-s6 arrived", FRAME, S(AX_REJ, 7), s7_s1, LAPB_RECOVERY},
        {"RR r7 F: rewind", FRAME, S(AX_RR, 7, 1), s7_s1, LAPB_RECOVERY},
        {"RR r6 F trails r7: stale, no reset", FRAME, S(AX_RR, 6, 1), s7_s1, LAPB_RECOVERY},
        {"RR r2 acknowledges the rest", FRAME, S(AX_RR, 2), {}, LAPB_RECOVERY},
        {"poll", KICK, 0, {S(AX_RR, 0, 1)}, LAPB_RECOVERY},
        {"RR r2 F ends the recovery", FRAME, S(AX_RR, 2, 1), {}, LAPB_CONNECTED},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        if (st.how == KICK)
            ASSERT_EQ(kick_ax25(cb), 0);
        else
            in(AX_RESPONSE, st.ctl);
        // Also lets the far station take in the frames. After r0 F it sees s0-s6 a second time,
        // but it already expects 7 and ignores them.
        EXPECT_EQ(far(), st.out);
        // Stops the test before the state is read if the step made the block go away.
        ASSERT_TRUE(ax25val(cb));
        EXPECT_EQ(cb->state, st.state);
    }
    EXPECT_EQ(Lapb_drops[LAPBD_NR], 0u);
    // The late r6 lies behind r7, so its N(R) acknowledges nothing and is counted as stale. Its
    // final bit still counts, which is why that step sends s7-s1 once more.
    EXPECT_EQ(Lapb_drops[LAPBD_STALE], 1u);
    EXPECT_EQ(cb->txq, nullptr);
    std::string all;
    for (const std::string &p : payload)
        all += p;
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes instead of 3600 bytes of
    // text.
    EXPECT_TRUE(far_got == all) << far_got.size() << " bytes delivered of " << all.size();
}

// A trailing N(R) is only stale when it names an acknowledgement the peer
// really gave; otherwise it names frames never sent.
TEST_F(Lapb, NrBehindTheWindowIsStaleOnlyWithinWhatWasAcknowledged) {
    // An N(R) is stale if it trails the last acknowledged number by no more than the frames
    // acknowledged so far. After 3, N(R) 0 trails by 3 and is stale, while 7 trails by 4 and names
    // a frame that was not sent.
    struct Case {
        int acks;  // frames acknowledged one by one before
        int nr;    // then this N(R) arrives, one frame outstanding
        bool stale;
    } cases[] = {{0, 7, false}, {1, 0, true}, {1, 7, false}, {3, 1, true}, {3, 0, true}, {3, 7, false}, {7, 5, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.acks << " acknowledged, N(R) " << c.nr);
        memset(Lapb_drops, 0, sizeof Lapb_drops);
        struct ax25_cb *cb = connected();
        for (int i = 0; i < c.acks; i++) {
            send(cb, "x");
            in(AX_RESPONSE, S(AX_RR, (i + 1) & 7));
        }
        send(cb, "y");
        sent();
        in(AX_RESPONSE, S(AX_RR, c.nr));
        EXPECT_EQ(Lapb_drops[LAPBD_STALE], c.stale ? 1u : 0u);
        EXPECT_EQ(Lapb_drops[LAPBD_NR], c.stale ? 0u : 1u);
        // A stale N(R) leaves the link as it is; an invalid one starts it anew with a SABM.
        EXPECT_EQ(cb->state, c.stale ? LAPB_CONNECTED : LAPB_SETUP);
        EXPECT_EQ(len_q(cb->txq), 1); // "y" waits either way
        EXPECT_EQ(sent(), c.stale ? std::vector<int>{} : std::vector<int>{U(AX_SABM, 1)});
        while (Ax25_cb != nullptr)
            del_ax25(Ax25_cb);
        Log.clear();
    }
}

// ---- segmentation ----

TEST_F(Lapb, SixHundredBytesOverIpVcAreThreeSegments) {
    ifp->ax25->maxframe = 7;
    std::string dgram(600, '\0');
    // The bytes keep changing, so pieces that are swapped or cut in the wrong place don't compare
    // equal.
    for (size_t i = 0; i < dgram.size(); i++)
        dgram[i] = static_cast<char>(i * 7);
    // There is no link yet, so vc_send opens one and the datagram waits until the UA arrives.
    ASSERT_EQ(Ax25_hooks.vc_send(ifp, peer.data(), qdata(dgram.data(), 600)), 0);
    EXPECT_EQ(sent(), std::vector<int>{U(AX_SABM, 1)});
    in(AX_RESPONSE, U(AX_UA, 1));
    // The IP PID in front makes 601 bytes. Each frame has 254 left after the segment PID and the
    // count, so the pieces are 254, 254 and 93 bytes long.
    ASSERT_EQ(Log.size(), 3u);
    std::string whole;
    // The low seven bits give the number of pieces still to come, and 0x80 marks the first one.
    const int counts[] = {0x82, 1, 0};
    for (int i = 0; i < 3; i++) {
        const std::string &f = Log[i].info;
        ASSERT_GE(f.size(), 2u);
        EXPECT_EQ(static_cast<uint8_t>(f[0]), PID_SEGMENT);
        EXPECT_EQ(static_cast<uint8_t>(f[1]), counts[i]);
        EXPECT_LE(f.size(), 256u);
        whole += f.substr(2);
    }
    EXPECT_EQ(whole, "\xcc" + dgram);

    // The same pieces arriving put the datagram back together for IP.
    std::vector<std::string> pieces;
    // Taken out before sent() forgets the frames.
    for (const AxFrame &o : Log)
        pieces.push_back(o.info);
    sent();
    // Another station, so the pieces arrive on a fresh link with numbering from 0.
    in(AX_COMMAND, U(AX_SABM, 1), "", call("K1ABC"));
    for (int i = 0; i < 3; i++)
        in(AX_COMMAND, I(i, 0), pieces[static_cast<size_t>(i)], call("K1ABC"));
    ASSERT_EQ(Ipin.size(), 1u);
    // IP gets the 600 bytes without the PID, which has only served to choose the handler.
    EXPECT_EQ(Ipin[0], dgram);
}

TEST_F(Lapb, BrokenReassemblyIsDropped) {
    struct ax25_cb *cb = connected();
    const std::string seg = "\x08";
    // The literals are split after the hex escapes because letters such as a to d would otherwise
    // be read as further hex digits. Where the count is 0 the length is given, or the string would
    // be empty.
    struct Case {
        const char *what;
        std::vector<std::string> infos;
    } cases[] = {
        {"middle piece alone", {seg + "\x01" "abc"}},
        {"count skips", {seg + "\x82\xf0" "ab", seg + std::string("\x00" "cd", 3)}},
        {"other PID inside", {seg + "\x81\xf0" "ab", "\xf0" "cd"}},
    };
    // Kept across the rows, since they share one link. The frames are in sequence and count as
    // received even when the segment in them is dropped.
    int ns = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        memset(Lapb_drops, 0, sizeof Lapb_drops);
        for (const std::string &info : c.infos) {
            in(AX_COMMAND, I(ns, 0), info);
            ns = (ns + 1) & 7;
        }
        EXPECT_EQ(Lapb_drops[LAPBD_SEG], 1u);
        // Nothing may be left of the broken datagram, or the next first piece would be joined to
        // it.
        EXPECT_EQ(cb->rxasm, nullptr);
        EXPECT_EQ(cb->rxq, nullptr);
    }
    // A good pair still gets through afterwards.
    in(AX_COMMAND, I(ns, 0), seg + "\x81\xf0" "ab");
    // The count of 0 marks this as the last piece, so the two are delivered as one text without
    // the PID.
    in(AX_COMMAND, I((ns + 1) & 7, 0), seg + std::string("\x00", 1) + "cd");
    struct mbuf *got = recv_ax25(cb, 0);
    EXPECT_EQ(bytes(got), "abcd");
    free_p(got);
}

TEST_F(Lapb, DataNeedingMoreThan128SegmentsIsRefused) {
    std::string big(128 * 254 + 1, 'q'); // 129 pieces of 254
    // The count has seven bits, so the first piece can announce at most 127 more. Data for 129
    // pieces can't be expressed.
    EXPECT_EQ(segmenter(qdata(big.data(), static_cast<uint16>(big.size())), 256), nullptr);
    std::string fits(128 * 254, 'q');
    struct mbuf *q = segmenter(qdata(fits.data(), static_cast<uint16>(fits.size())), 256);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(len_q(q), 128);
    // 0x80 for the first piece plus 127 still to come.
    EXPECT_EQ(static_cast<uint8_t>(q->data[1]), 0xff);
    // free_p returns the next packet of the queue, so the loop frees all the pieces.
    while (q != nullptr)
        q = free_p(q);
    // These are 128 * 254 bytes, which fit by themselves, but the IP PID adds one and makes a
    // 129th piece necessary.
    EXPECT_EQ(Ax25_hooks.vc_send(ifp, peer.data(), qdata(big.data(), static_cast<uint16>(big.size() - 1))), -1);
}

TEST_F(Lapb, PaclenTooSmallForSegmentsIsRefused) {
    const uint16 before = Paclen;
    ktest_capture_begin();
    char name[] = "paclen";
    // Each segment needs two bytes for its PID and count, so a length of 2 would leave no room for
    // data.
    char small[] = "2";
    char *argv[] = {name, small};
    // A null second argument addresses the default, Paclen; with ifp->ax25 the same call sets one
    // port. A refusal must leave the old value in both cases.
    EXPECT_EQ(ax25_parm(AXP_PACLEN, nullptr, 2, argv), 1);
    EXPECT_EQ(Paclen, before);
    EXPECT_EQ(ax25_parm(AXP_PACLEN, ifp->ax25, 2, argv), 1);
    EXPECT_EQ(ifp->ax25->paclen, 256);
    char ok[] = "16";
    argv[1] = ok;
    EXPECT_EQ(ax25_parm(AXP_PACLEN, ifp->ax25, 2, argv), 0);
    EXPECT_EQ(ifp->ax25->paclen, 16);
    EXPECT_EQ(ktest_output(), "Max frame length (bytes) must be 16..32767\n"
                              "Max frame length (bytes) must be 16..32767\n");
    ktest_capture_end();
}

TEST_F(Lapb, SendCutsStreamsAtPaclen) {
    ifp->ax25->paclen = 100;
    ifp->ax25->maxframe = 7;
    struct ax25_cb *cb = connected();
    send(cb, std::string(250, 's'));
    ASSERT_EQ(Log.size(), 3u);
    // paclen limits the data and not the PID: 250 bytes become 100, 100 and 50, and each frame is
    // one byte longer.
    EXPECT_EQ(Log[0].info.size(), 101u);
    EXPECT_EQ(Log[2].info.size(), 51u);
    EXPECT_EQ(Log[2].info[0], '\xf0');
}

// ---- user calls ----

TEST_F(Lapb, DiscWhileCallingStopsCalling) {
    struct ax25_cb *cb = calling();
    // There is no link to take down yet, so no DISC is sent and the state changes directly.
    ASSERT_EQ(disc_ax25(cb), 0);
    EXPECT_EQ(cb->state, LAPB_DISCONNECTED);
    EXPECT_EQ(cb->t1.state, TIMER_STOP);
    // Three times the first T1, so a timer still running would have repeated the SABM by now.
    ktest_advance(30000 / MSPTICK);
    EXPECT_TRUE(sent().empty());
    // Without an owner the block goes at once, and a late UA finds no link.
    del_ax25(cb);
    // User -1 and null upcalls mean no owner.
    cb = open_ax25(ifp, us.data(), peer.data(), AX_ACTIVE, 0, nullptr, nullptr, nullptr, -1);
    ASSERT_NE(cb, nullptr);
    sent();
    ASSERT_EQ(disc_ax25(cb), 0);
    EXPECT_EQ(Ax25_cb, nullptr);
    in(AX_RESPONSE, U(AX_UA, 1));
    EXPECT_EQ(Ax25_cb, nullptr);
}

TEST_F(Lapb, OpenRefusesALiveLinkAndListenersAreQuiet) {
    struct ax25_cb *cb = calling();
    // The same pair of calls on the same port already has a live block, and a second one could not
    // be told apart when frames come in.
    EXPECT_EQ(open_ax25(ifp, us.data(), peer.data(), AX_ACTIVE, 0, nullptr, nullptr, nullptr, 3), nullptr);
    del_ax25(cb);
    // A listener has no peer, so it sends nothing and causes no state upcall.
    struct ax25_cb *l = open_ax25(ifp, us.data(), nullptr, AX_SERVER, 100, r_up, t_up, s_up, 4);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->state, LAPB_LISTEN);
    EXPECT_EQ(l->flags.clone, 1);
    EXPECT_EQ(l->window, 100);
    EXPECT_TRUE(Up.states.empty());
    EXPECT_TRUE(sent().empty());
    // Nothing has to be agreed with a peer, so the block goes at once, although it has an owner.
    EXPECT_EQ(disc_ax25(l), 0);
    EXPECT_EQ(Ax25_cb, nullptr);
}

TEST_F(Lapb, DiscDeliversQueuedDataFirst) {
    struct ax25_cb *cb = connected();
    send(cb, "last words");
    send(cb, "and more"); // maxframe 1: still unsent
    EXPECT_EQ(sent(), std::vector<int>{I(0, 0)});
    // With data still queued the disconnect is only noted: no DISC goes out and the state stays
    // connected.
    ASSERT_EQ(disc_ax25(cb), 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(cb->state, LAPB_CONNECTED);
    in(AX_RESPONSE, S(AX_RR, 1));
    EXPECT_EQ(sent(), std::vector<int>{I(1, 0)});
    // Empties the queue, and that is what releases the DISC.
    in(AX_RESPONSE, S(AX_RR, 2));
    EXPECT_EQ(sent(), std::vector<int>{U(AX_DISC, 1)});
    EXPECT_EQ(cb->state, LAPB_DISCPENDING);
    in(AX_RESPONSE, U(AX_UA, 1));
    EXPECT_EQ(link(), nullptr);
    EXPECT_EQ(Up.states.back(), std::make_pair(LAPB_DISCPENDING, LAPB_DISCONNECTED));
    // A reset does not wait.
    cb = connected();
    send(cb, "never");
    sent();
    // Sends the DISC but doesn't wait for the UA. The queued data is given up and the unowned
    // block is gone when the call returns.
    reset_ax25(cb);
    EXPECT_EQ(sent(), std::vector<int>{U(AX_DISC, 1)});
    EXPECT_EQ(link(), nullptr);
}

TEST_F(Lapb, ResetKeepsASocketsBlockForTheSocket) {
    struct ax25_cb *cb = connected();
    // Marks the block as owned without opening a socket, so reset_ax25 has to leave it in place.
    cb->user = 5;
    reset_ax25(cb);
    ASSERT_TRUE(ax25val(cb)); // the socket's state upcall deletes it
    EXPECT_EQ(cb->state, LAPB_DISCONNECTED);
    EXPECT_EQ(sent(), std::vector<int>{U(AX_DISC, 1)});
    // Without an owner nobody is left to delete the block, so the second reset has to do it.
    cb->user = -1;
    cb->s_upcall = nullptr;
    reset_ax25(cb);
    EXPECT_FALSE(ax25val(cb));
}

// An upcall that deletes the block, as the socket layer's state upcall does
// on Disconnected: nothing may touch the block afterwards (ASan build).
void deleting_s_up(struct ax25_cb *cb, int, int n) {
    // Acts only on the last state, since the upcall also runs when the link comes up.
    if (n == LAPB_DISCONNECTED)
        del_ax25(cb);
}

TEST_F(Lapb, BlockDeletedByItsUpcallIsNotTouchedAgain) {
    // Set before connected(), so that links the peer opens from here on use this upcall.
    Ax25_sock_upcalls.s_upcall = deleting_s_up;
    struct ax25_cb *cb = connected();
    cb->user = 5;
    // Leaves an unacknowledged frame in the queue, so the block goes away while it still holds
    // data and a running timer.
    send(cb, "x");
    sent();
    in(AX_COMMAND, U(AX_DISC, 1));
    EXPECT_FALSE(ax25val(cb));
    sent();
    cb = connected();
    cb->user = 5;
    // With n2 at 10 the eleventh expiry ends the link, and the upcall deletes the block from
    // inside the timer code. The loop stops as soon as kick_ax25 reports failure.
    for (int i = 0; i < 11; i++)
        if (kick_ax25(cb) == -1)
            break;
    EXPECT_FALSE(ax25val(cb));
}

TEST_F(Lapb, DetachTakesTheLinksAlong) {
    connected();
    // The blocks point to their interface, so they have to be removed together with it.
    ASSERT_EQ(if_detach(ifp), 0);
    ifp = nullptr;
    EXPECT_EQ(Ax25_cb, nullptr);
    Log.clear();
}

// ---- two stations ----

TEST_F(Lapb, TwoStationsMoveBulkDataIntactOverALossyChannel) {
    // Both stations live in the same process and share the list of blocks, so each end is found by
    // its own pair of calls and its port.
    struct iface *b = mkif("ax1", "N0KRV-2");
    for (struct iface *p : {ifp, b}) {
        p->ax25->maxframe = 7;
        // A short first estimate keeps the waits after a loss short, so the transfer needs fewer
        // steps.
        p->ax25->irtt = 500;
    }
    // Set before the open, so that the first SABM already travels through Air.
    Loop = true;
    const std::string to = call("N0KRV-2");
    struct ax25_cb *a = open_ax25(ifp, us.data(), to.data(), AX_ACTIVE, 0, nullptr, nullptr, nullptr, 1);
    ASSERT_NE(a, nullptr);

    std::string msg;
    for (int i = 0; msg.size() < 40000; i++)
        msg += "line " + std::to_string(i) + " of the bulk transfer\r";
    size_t given = 0;
    std::string got;
    unsigned frames = 0;
    unsigned dropped = 0;
    // The limit on steps makes a link that hangs fail the size check below instead of running
    // without end.
    for (int step = 0; step < 200000 && got.size() < msg.size(); step++) {
        // The sender keeps about a window's worth queued, as a socket would.
        if (a->state == LAPB_CONNECTED || a->state == LAPB_RECOVERY) {
            while (given < msg.size() && len_q(a->txq) < 10) {
                // 300 bytes are more than paclen, so each chunk is cut into a long and a short
                // frame.
                size_t n = std::min<size_t>(300, msg.size() - given);
                send(a, msg.substr(given, n));
                given += n;
            }
        }
        // Looked up in each step, because the receiving block exists only after the SABM has
        // arrived. Reading each time also keeps the receive window open.
        if (struct ax25_cb *rb = find_ax25(to.data(), us.data(), b); rb != nullptr) {
            struct mbuf *bp = recv_ax25(rb, 0);
            got += bytes(bp);
            free_p(bp);
        }
        // Time passes only while nothing is in flight. It lets the timers run out, which is how a
        // loss gets repaired when neither side has anything to send.
        if (Air.empty()) {
            ktest_advance(2);
            continue;
        }
        Wire w = Air.front();
        Air.pop_front();
        // Every seventh frame is lost, whichever way it goes.
        if (++frames % 7 == 0) {
            dropped++;
            free_p(w.bp);
            continue;
        }
        // Hands the frame to the port that did not send it; ax_recv takes over the mbuf.
        ax_recv(w.from == ifp ? b : ifp, w.bp);
    }
    EXPECT_EQ(got.size(), msg.size());
    EXPECT_TRUE(got == msg);
    // Makes sure the channel really lost frames, so the test can't pass without any recovery.
    EXPECT_GT(dropped, 10u);
    ASSERT_TRUE(ax25val(a));
    EXPECT_EQ(a->state == LAPB_CONNECTED || a->state == LAPB_RECOVERY, true);
    // An orderly end: both blocks go (ours is owned, so it stays Disconnected).
    disc_ax25(a);
    // No frames are dropped here, and the steps are limited again in case the link doesn't end.
    for (int step = 0; step < 2000 && a->state != LAPB_DISCONNECTED; step++) {
        if (Air.empty()) {
            ktest_advance(2);
            continue;
        }
        Wire w = Air.front();
        Air.pop_front();
        ax_recv(w.from == ifp ? b : ifp, w.bp);
    }
    EXPECT_EQ(a->state, LAPB_DISCONNECTED);
    // The far block has no owner, so it is gone once its link has ended.
    EXPECT_EQ(find_ax25(to.data(), us.data(), b), nullptr);
}

} // namespace
