// AX.25 sockets on a fake interface whose raw output records every frame:
// accepting through the listener, reading whole receive queues, data that
// outlives its link, flow control, connecting (and adopting a link nobody
// owns), abandoning a call, and UI datagrams.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "ax25/ax25.h"
#include "ax25/lapb.h"
#include "ax25/lapbparm.h"
#include "console/status.h"
#include "iface/iface.h"
#include "kernel/mbuf.h"
#include "ax25/sockax25.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "support/ktest.h"
#include "support/netfix.h"

namespace {

using netfix::bytes;
using netfix::call;
using netfix::I;
using netfix::Log;
using netfix::U;

// Same call and SSID; the C, H and extension bits do not count.
bool same(const std::string &a, const std::string &b) {
    return addreq(a.data(), b.data()) != 0;
}
// Takes the raw call field of a socket address. Without this overload such a field would convert
// to std::string, which measures up to a zero byte, and call fields are binary with a fixed
// length.
bool same(const char *a, const std::string &b) {
    return addreq(a, b.data()) != 0;
}

// `call` must hold at least ADDR_LEN bytes, since the copy doesn't check its size. The rest of the
// structure is zero, a long interface name is cut to fit, and an empty one leaves `iface` empty.
struct sockaddr_ax sax(const std::string &call, const char *ifname) {
    struct sockaddr_ax a = {};
    a.sax_family = AF_AX25_K;
    memcpy(a.ax25_addr, call.data(), ADDR_LEN);
    snprintf(a.iface, sizeof a.iface, "%s", ifname);
    return a;
}

// A process blocked in one socket call, and what the call gave back.
struct Call {
    int s = -1;
    // Filled in by accept, but set by the test beforehand for connect.
    struct sockaddr_ax peer = {};
    // Neither success nor the -1 of a failure, so a test can tell a call that is still blocked
    // from one that has returned.
    int result = -2;
    int err = 0;
    std::string data;
};

// Process body for newproc. The Call passed in p1 has to stay alive until the blocked accept
// returns, because the results are written through it.
void accept_proc(int, void *p1, void *) {
    auto *c = static_cast<Call *>(p1);
    int len = sizeof c->peer;
    c->result = k_accept(c->s, reinterpret_cast<char *>(&c->peer), &len);
    // Copied at once, since code that runs before the test looks may change errno.
    c->err = errno;
}

void connect_proc(int, void *p1, void *) {
    auto *c = static_cast<Call *>(p1);
    c->result = k_connect(c->s, reinterpret_cast<const char *>(&c->peer), SOCKSIZE);
    c->err = errno;
}

class SockAx25 : public ::testing::Test {
protected:
    struct iface *ifp = nullptr;
    long mbufs0 = 0;
    const std::string us = call("N0KRV");
    const std::string tty = call("N0KRV-5");
    const std::string peer = call("W1AW");

    void SetUp() override {
        ktest_init();
        ax25_parminit();
        ax25_init();
        lapb_init();
        sockax25_init();
        // Taken after the init calls, so buffers they keep are not counted as leaks in TearDown.
        mbufs0 = Mbuf_outstanding;
        Log.clear();
        memcpy(Ttycall, tty.data(), ADDR_LEN);
        ifp = netfix::ax_iface("ax0", "N0KRV"); // its call is `us`
        ASSERT_NE(ifp, nullptr);
    }
    // Processes settle and sockets close before the link blocks and interfaces they use are
    // removed. The buffer count comes last, when queues have been released.
    void TearDown() override {
        ktest_settle();
        ktest_close_sockets();
        Axi_sock = -1;
        // Ends only because del_ax25 takes the block off the head of the list.
        while (Ax25_cb != nullptr)
            del_ax25(Ax25_cb);
        // Stops at the first interface of another class, so that one and those behind it stay
        // attached.
        while (Ifaces != nullptr && Ifaces->type == CLASS_AX25)
            if_detach(Ifaces);
        memset(Ttycall, 0, ADDR_LEN);
        memset(Bbscall, 0, ADDR_LEN);
        EXPECT_EQ(Mbuf_outstanding, mbufs0);
    }

    // Delivers one frame from the peer, to `us` unless `to` is given. Settling before the return
    // lets woken processes finish, so callers can check results straight away.
    void in(int cmdrsp, int ctl, const std::string &info = "", const std::string &to = "") {
        netfix::ax_in(ifp, peer, to.empty() ? us : to, cmdrsp, ctl, info);
        ktest_settle();
    }
    std::vector<int> sent() {
        return netfix::ax_sent();
    }
    // "start ax25" without its process: a cloning listener on Axi_sock.
    int listener() {
        int s = k_socket(AF_AX25_K, SOCK_STREAM_K, 0);
        Axi_sock = s;
        EXPECT_EQ(k_listen(s, 1), 0);
        return s;
    }
    // The peer calls the ttylink call; the accepted socket.
    int accepted(int ls) {
        // Static because the accept process keeps a pointer to it and may still be blocked when
        // this function returns after a failed expectation. It is reset on each call to drop the
        // previous results.
        static Call c;
        c = Call{};
        c.s = ls;
        // The process must already be waiting in accept when the SABM arrives, hence the settle
        // before it.
        newproc("acc", 512, accept_proc, 0, &c, nullptr, 0);
        ktest_settle();
        in(AX_COMMAND, U(AX_SABM, 1), "", tty);
        EXPECT_EQ(sent(), std::vector<int>{U(AX_UA, 1)});
        // EXPECT rather than ASSERT, since ASSERT needs a function returning void. If accept never
        // woke, the result is still -2.
        EXPECT_GE(c.result, 0);
        EXPECT_TRUE(same(c.peer.ax25_addr, peer));
        EXPECT_STREQ(c.peer.iface, "ax0");
        return c.result;
    }
    std::string recv_all(int s, int *r) {
        // Starts null so that a receive which delivers nothing gives an empty string.
        struct mbuf *bp = nullptr;
        *r = recv_mbuf(s, &bp, 0, nullptr, nullptr);
        std::string d = bytes(bp);
        free_p(bp);
        return d;
    }
};

TEST_F(SockAx25, ListenerAcceptsACallerOnANewSocketAndReadsWholeQueues) {
    int ls = listener();
    int s = accepted(ls);
    ASSERT_NE(s, ls) << "a cloning listener hands out a new socket";
    struct ax25_cb *cb = itop(s)->cb.ax25;
    ASSERT_NE(cb, nullptr);
    // Socket and block point at each other: cb.ax25 one way, user the other.
    EXPECT_EQ(cb->user, s);
    EXPECT_EQ(cb->jumpstarted, AXCLASS_TTYLINK | AXCLASS_STARTED);
    EXPECT_STREQ(sockstate(s), "Connected");
    struct sockaddr_ax name = {};
    int len = sizeof name;
    ASSERT_EQ(k_getsockname(s, reinterpret_cast<char *>(&name), &len), 0);
    EXPECT_TRUE(same(name.ax25_addr, tty));

    // Two frames before a read come back as one unit.
    in(AX_COMMAND, I(0, 0), "\xf0" "abc", tty);
    // The protocol byte is a separate literal because the letters after it are hex digits and
    // would join the escape. It is not part of the data: 3 + 2 bytes make the 5 expected below.
    in(AX_COMMAND, I(1, 0), "\xf0" "de", tty);
    EXPECT_EQ(socklen(s, 0), 5);
    int r = 0;
    EXPECT_EQ(recv_all(s, &r), "abcde");
    EXPECT_EQ(r, 5);

    // The listener goes on listening for the next caller.
    EXPECT_NE(itop(ls)->cb.ax25, nullptr);
    EXPECT_EQ(itop(ls)->cb.ax25->state, LAPB_LISTEN);
}

TEST_F(SockAx25, DataReceivedJustBeforeTheDisconnectIsStillRead) {
    int s = accepted(listener());
    in(AX_COMMAND, I(0, 0), "\xf0" "last words", tty);
    in(AX_COMMAND, U(AX_DISC, 1), "", tty);
    EXPECT_EQ(itop(s)->cb.ax25, nullptr) << "the socket forgot its block";
    EXPECT_EQ(Ax25_cb->state, LAPB_LISTEN) << "only the listener's block is left";
    EXPECT_STREQ(sockerr(s), "Normal");
    int r = 0;
    EXPECT_EQ(recv_all(s, &r), "last words");
    // The queue is now empty and the link gone, so the second read fails instead of blocking.
    EXPECT_EQ(recv_all(s, &r), "");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, ENOTCONN);
}

TEST_F(SockAx25, NonBlockingSenderIsRefusedBeforeAnythingIsQueued) {
    int s = accepted(listener());
    struct ax25_cb *cb = itop(s)->cb.ax25;
    sockblock(s, 1);
    // One byte over the window, so this single send is enough to close it.
    std::string big(static_cast<size_t>(cb->window) + 1, 'x');
    // The first send is taken whole (the window was open); the next is refused.
    EXPECT_EQ(k_send(s, big.data(), static_cast<int>(big.size()), 0), static_cast<int>(big.size()));
    int queued = len_q(cb->txq);
    // The queue counts packets, so packets times paclen bounds the bytes held. With a window of
    // 2048 and a paclen of 256, 2049 bytes would need 9 packets, and 9 * 256 = 2304 exceeds the
    // window.
    EXPECT_GT(static_cast<long>(queued) * cb->paclen, cb->window);
    EXPECT_EQ(k_send(s, "more", 4, 0), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(len_q(cb->txq), queued) << "a refused send queues nothing";
    // For the send side socklen gives packets, whereas the receive side above gave bytes.
    EXPECT_EQ(socklen(s, 1), queued);
}

TEST_F(SockAx25, ConnectCallsFromTheInterfaceCallAndWaitsForTheAnswer) {
    Call c;
    c.s = k_socket(AF_AX25_K, SOCK_STREAM_K, 0);
    c.peer = sax(peer, "ax0");
    // Connect blocks until the peer answers, so it runs in its own process while the test plays
    // the peer.
    newproc("conn", 512, connect_proc, 0, &c, nullptr, 0);
    ktest_settle();
    ASSERT_EQ(Log.size(), 1u);
    EXPECT_EQ(Log[0].ctl, U(AX_SABM, 1));
    EXPECT_TRUE(same(Log[0].source, us)) << "no Bbscall: the interface's own call";
    Log.clear();
    EXPECT_EQ(c.result, -2) << "still waiting";
    EXPECT_STREQ(sockstate(c.s), "Conn pending");
    // The status line shows T1 while the call waits: time left / duration.
    char t1[64];
    sock_status_timer(c.s, t1, sizeof t1);
    EXPECT_TRUE(std::regex_match(t1, std::regex(R"( T1: \d{5}/\d{5} ms)"))) << t1;
    in(AX_RESPONSE, U(AX_UA, 1));
    EXPECT_EQ(c.result, 0);
    EXPECT_STREQ(sockstate(c.s), "Connected");
    char name[SOCKSIZE];
    int len = sizeof name;
    k_getsockname(c.s, name, &len);
    EXPECT_TRUE(same(reinterpret_cast<struct sockaddr_ax *>(name)->ax25_addr, us));
}

TEST_F(SockAx25, ConnectFailures) {
    // A DM answer: refused, with the reason kept.
    Call c;
    c.s = k_socket(AF_AX25_K, SOCK_STREAM_K, 0);
    c.peer = sax(peer, "ax0");
    newproc("conn", 512, connect_proc, 0, &c, nullptr, 0);
    ktest_settle();
    in(AX_RESPONSE, U(AX_DM, 1));
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.err, ECONNREFUSED);
    EXPECT_STREQ(sockerr(c.s), "DM received");
    EXPECT_EQ(Ax25_cb, nullptr);
    close_s(c.s);

    // An interface that does not exist.
    int s = k_socket(AF_AX25_K, SOCK_STREAM_K, 0);
    struct sockaddr_ax bad = sax(peer, "nosuch");
    // Called directly, without a process, because a bad interface is refused before there is
    // anything to wait for.
    EXPECT_EQ(k_connect(s, reinterpret_cast<const char *>(&bad), SOCKSIZE), -1);
    EXPECT_EQ(errno, EINVAL);
    close_s(s);
}

TEST_F(SockAx25, ConnectAdoptsALinkNobodyOwns) {
    // The peer connected to our interface call; no listener took it.
    in(AX_COMMAND, U(AX_SABM, 1));
    // Drops the answer to the peer's SABM, so that anything logged later comes from the connect.
    Log.clear();
    struct ax25_cb *cb = find_ax25(us.data(), peer.data(), ifp);
    ASSERT_NE(cb, nullptr);
    int s = k_socket(AF_AX25_K, SOCK_STREAM_K, 0);
    struct sockaddr_ax to = sax(peer, "ax0");
    EXPECT_EQ(k_connect(s, reinterpret_cast<const char *>(&to), SOCKSIZE), 0);
    EXPECT_TRUE(Log.empty()) << "an adopted link is not called again";
    EXPECT_EQ(itop(s)->cb.ax25, cb);
    EXPECT_EQ(cb->user, s);
}

TEST_F(SockAx25, ClosingWhileTheCallIsPendingAbandonsIt) {
    Call c;
    c.s = k_socket(AF_AX25_K, SOCK_STREAM_K, 0);
    c.peer = sax(peer, "ax0");
    newproc("conn", 512, connect_proc, 0, &c, nullptr, 0);
    ktest_settle();
    Log.clear();
    close_s(c.s);
    // Lets the process blocked in connect finish before `c` goes out of scope.
    ktest_settle();
    EXPECT_EQ(Ax25_cb, nullptr) << "no block goes on calling for nobody";
    // Moves the clock on so that a timer left running could show itself as another frame in the
    // log.
    ktest_advance(1000);
    EXPECT_TRUE(Log.empty());
}

TEST_F(SockAx25, UiDatagramsGoOutFromTheBoundCall) {
    int s = k_socket(AF_AX25_K, SOCK_DGRAM_K, 0);
    // Only the call is bound. The interface is empty here and comes from the destination of each
    // send.
    struct sockaddr_ax me = sax(call("N0KRV-9"), "");
    ASSERT_EQ(k_bind(s, reinterpret_cast<const char *>(&me), SOCKSIZE), 0);
    struct sockaddr_ax to = sax(call("ID"), "ax0");
    EXPECT_EQ(k_sendto(s, "hello", 5, 0, reinterpret_cast<const char *>(&to), SOCKSIZE), 5);
    ASSERT_EQ(Log.size(), 1u);
    EXPECT_EQ(Log[0].ctl, AX_UI);
    EXPECT_TRUE(same(Log[0].dest, call("ID")));
    EXPECT_TRUE(same(Log[0].source, call("N0KRV-9")));
    // The protocol byte is added on the way out: 5 bytes sent, 6 in the frame.
    EXPECT_EQ(Log[0].info, "\xf0" "hello");
    Log.clear();
    struct sockaddr_ax bad = sax(call("ID"), "nosuch");
    EXPECT_EQ(k_sendto(s, "x", 1, 0, reinterpret_cast<const char *>(&bad), SOCKSIZE), -1);
    EXPECT_EQ(errno, EINVAL);
    // The address itself is good, but a length of 8 is too short for it, so the send is refused.
    EXPECT_EQ(k_sendto(s, "x", 1, 0, reinterpret_cast<const char *>(&to), 8), -1);
    EXPECT_TRUE(Log.empty());
    close_s(s);
}

} // namespace
