// UDP: the checksum rules in both directions (0 means none, a computed 0 goes
// out as 0xffff), header and length checks, port unreachable (not for
// broadcasts), endpoints bound to any address, the internal APRS ports that
// only take the station's own datagrams, the per-endpoint queue cap, the
// tunnel hook ahead of the endpoints, the user calls' errors, the UDP socket
// kind and the "udp status" listing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "iface/iface.h"
#include "trace/trace.h"
#include "trace/traceudp.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "inet/udp.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "support/ktest.h"
#include "support/netfix.h"

namespace {

using netfix::bytes;
using netfix::pkt;
using netfix::Sent;

// Drives UDP input and output with hand-made datagrams and checks the effects on endpoint queues,
// MIB and drop counters, and the packets captured in Sent. datagram() builds wire bytes with a
// valid checksum, deliver() feeds them to udp_input, and take() drains one from an endpoint's
// queue. The endpoint list, counters and hooks are globals that outlive a test, so the fixture
// zeroes the counters before a test and removes endpoints and tunnel hooks after it. Tests call
// ktest_settle() before they look at Sent.
const int32 Me = static_cast<int32>(0xc0000202);   // 192.0.2.2
const int32 Me2 = static_cast<int32>(0xc0000203);  // 192.0.2.3
const int32 Peer = static_cast<int32>(0xc0000201); // 192.0.2.1

// A UDP datagram in wire form with a correct checksum for src -> dst.
std::string datagram(int32 src, int32 dst, uint16 sport, uint16 dport, const std::string &data) {
    struct udp u{};
    u.source = sport;
    u.dest = dport;
    // The length counts the 8 header bytes too: "hello, world" gives 8 + 12 = 20. The pseudo
    // header must carry the same length, or the checksum would not verify on input.
    u.length = static_cast<uint16>(UDPHDR + data.size());
    struct pseudo_header ph{};
    ph.source = src;
    ph.dest = dst;
    ph.protocol = UDP_PTCL;
    ph.length = u.length;
    struct mbuf *bp = htonudp(&u, pkt(data), &ph);
    std::string s = bytes(bp);
    free_p(bp);
    return s;
}

struct iface Radio; // a link other than Loopback

// Hands wire bytes to udp_input as IP would.
void deliver(const std::string &wire, int32 src = Peer, int32 dst = Me, struct iface *ifp = &Radio,
             int rxbroadcast = 0) {
    // The IP header is made from the size of the wire bytes, not from the UDP length field, so a
    // case can make the two disagree. The mbuf is handed over to udp_input and not freed here.
    struct ip ip = netfix::ip_header(src, dst, static_cast<uint16>(wire.size()), UDP_PTCL);
    udp_input(ifp, &ip, pkt(wire), rxbroadcast);
}

int32 mib(int i) {
    return Udp_mib[i].value.integer;
}

int Tunnel_calls;
std::string Tunnel_data;
// Claims a datagram only if both ports are 10093, so one sent from another port to 10093 still
// goes to an ordinary endpoint.
int tunnel_frame(const struct udp *u) {
    return u->source == 10093 && u->dest == 10093;
}
// The hook owns the mbuf it is given: it copies the bytes for the test to compare and frees the
// chain.
void tunnel_input(struct iface *, struct ip *, const struct udp *, struct mbuf *bp, int) {
    Tunnel_calls++;
    Tunnel_data = bytes(bp);
    free_p(bp);
}

class Udp : public netfix::NetTest {
protected:
    void start_modules() override {
        icmp_init();
        udp_init();
        Radio.name = const_cast<char *>("radio");
        // Broadcast input is matched against this address, so a test that changes it has to put it
        // back.
        Radio.addr = Me;
    }
    void SetUp() override {
        NetTest::SetUp();
        // Zeroed after the base set-up, so that tests can compare the counters with absolute
        // values.
        for (auto &m : Udp_mib)
            m.value.integer = 0;
        memset(Udp_drops, 0, sizeof Udp_drops);
        Tunnel_calls = 0;
    }
    void TearDown() override {
        // Sockets go first, because closing one deletes its endpoint. The loop then removes the
        // endpoints opened directly; it ends because del_udp unlinks the head of the list each
        // time.
        ktest_close_sockets();
        while (Udps != nullptr)
            del_udp(Udps);
        Udp_hooks.axudp_frame = nullptr;
        Udp_hooks.axudp_input = nullptr;
        NetTest::TearDown();
    }
    // Address 0 binds the port on any local address. The result is null if the same address and
    // port are already open, with the reason in Net_error.
    struct udp_cb *open(int32 addr, uint16 port) {
        struct socket ls{addr, port};
        return open_udp(&ls, nullptr);
    }
    std::string take(struct udp_cb *up, struct socket *from = nullptr) {
        struct mbuf *bp = nullptr;
        // recv_udp returns the data length, so 0 is a valid result for an empty datagram and only
        // a negative value is a failure.
        EXPECT_GE(recv_udp(up, from, &bp), 0);
        std::string s = bytes(bp);
        free_p(bp);
        return s;
    }
};

TEST_F(Udp, InputChecksumAndLengthRules) {
    // Wire offsets used below: 0 source port, 2 destination port, 4 length, 6 checksum, 8 data.
    // Each variant changes a few bytes of this one datagram.
    const std::string good = datagram(Peer, Me, 1234, 7000, "hello, world");
    std::string zero = good;
    zero[6] = zero[7] = '\0';
    std::string bad = good;
    // Byte 12 is data byte 4, the "o" of "hello"; flipping 0x20 makes it "O" and leaves the
    // checksum stale.
    bad[12] ^= 0x20;
    std::string badzero = zero; // no checksum: the corrupt byte goes unnoticed
    badzero[12] ^= 0x20;
    std::string padded = good + std::string(3, '\0');
    std::string toolong = good;
    // The length now says 21 where only 20 bytes follow the IP header.
    toolong[5] = static_cast<char>(toolong[5] + 1);
    std::string tooshort = good;
    // A length of 7 is one less than the UDP header itself.
    tooshort[4] = 0;
    tooshort[5] = 7;
    struct Case {
        const char *name;
        std::string wire;
        bool delivered;
        const char *data;
    };
    const Case cases[] = {
        {"correct checksum", good, true, "hello, world"},
        {"checksum 0 is not verified", zero, true, "hello, world"},
        {"checksum 0, data changed", badzero, true, "hellO, world"},
        {"wrong checksum", bad, false, nullptr},
        {"link padding after the datagram", padded, true, "hello, world"},
        {"UDP length beyond the data", toolong, false, nullptr},
        {"UDP length below its header", tooshort, false, nullptr},
        {"header cut short", good.substr(0, 5), false, nullptr},
    };
    struct udp_cb *up = open(0, 7000);
    ASSERT_NE(up, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The error counter runs on through the table, so each row compares with its value just
        // before. The queue starts each row empty, since a delivered datagram is taken out again
        // below.
        int32 errs = mib(udpInErrors);
        deliver(c.wire);
        EXPECT_EQ(up->rcvcnt, c.delivered ? 1 : 0);
        EXPECT_EQ(mib(udpInErrors), errs + (c.delivered ? 0 : 1));
        if (c.delivered) {
            struct socket from{};
            EXPECT_EQ(take(up, &from), c.data);
            EXPECT_EQ(from.address, Peer);
            EXPECT_EQ(from.port, 1234);
        }
    }
    // Dropped input never answers.
    ktest_settle();
    EXPECT_TRUE(Sent.empty());
}

TEST_F(Udp, ComputedZeroChecksumGoesOutAsFfff) {
    // The checksum with a zero payload word, c0, is the word that makes the
    // sum all ones: sending c0 as the payload computes a checksum of 0.
    std::string probe = datagram(Me, Peer, 5000, 6000, std::string(2, '\0'));
    // Let S be the sum with a zero payload word; the checksum is its complement. With S = 0x1234
    // that is 0xedcb, and sending 0xedcb as payload gives 0x1234 + 0xedcb = 0xffff, whose
    // complement is 0. Ports, addresses and length must be the same in both datagrams for this to
    // hold.
    std::string payload = probe.substr(6, 2);
    ASSERT_NE(payload, std::string(2, '\0'));
    struct socket ls{Me, 5000}, fs{Peer, 6000};
    // A length argument of 0 sends the whole payload, here 2 bytes; the result includes the UDP
    // header.
    EXPECT_EQ(send_udp(&ls, &fs, 0, 0, pkt(payload), 0, 0, 0), UDPHDR + 2);
    ktest_settle();
    ASSERT_EQ(Sent.size(), 1u);
    const std::string out = Sent[0].substr(IPLEN);
    EXPECT_EQ(static_cast<unsigned char>(out[6]), 0xff);
    EXPECT_EQ(static_cast<unsigned char>(out[7]), 0xff);
    EXPECT_EQ(mib(udpOutDatagrams), 1);
    // ...and it verifies on input.
    struct udp_cb *up = open(Peer, 6000);
    deliver(out, Me, Peer);
    EXPECT_EQ(up->rcvcnt, 1);
    EXPECT_EQ(take(up), payload);
}

TEST_F(Udp, SendBuildsHeaderAndTrimsToLength) {
    struct socket ls{Me, 5000}, fs{Peer, 53};
    // The length 5 cuts the eight data bytes to "abcde"; the header, checksum and return value all
    // have to follow the cut length.
    EXPECT_EQ(send_udp(&ls, &fs, 0x10, 9, pkt("abcdefgh"), 5, 0, 0), UDPHDR + 5);
    ktest_settle();
    ASSERT_EQ(Sent.size(), 1u);
    struct mbuf *bp = pkt(Sent[0]);
    struct ip ip{};
    // ntohip strips the IP header from the chain, so bp starts at the UDP header from here on.
    ASSERT_EQ(ntohip(&ip, &bp), IPLEN);
    EXPECT_EQ(ip.protocol, UDP_PTCL);
    EXPECT_EQ(ip.source, Me);
    EXPECT_EQ(ip.dest, Peer);
    EXPECT_EQ(ip.tos, 0x10);
    EXPECT_EQ(ip.ttl, 9);
    struct pseudo_header ph{Me, Peer, UDP_PTCL, static_cast<uint16>(UDPHDR + 5)};
    // Summing a datagram together with its transmitted checksum gives 0 when it is right. This
    // must come before ntohudp, which takes the header off the chain.
    EXPECT_EQ(cksum(&ph, bp, len_p(bp)), 0);
    struct udp u{};
    ASSERT_EQ(ntohudp(&u, &bp), 0);
    EXPECT_EQ(u.source, 5000);
    EXPECT_EQ(u.dest, 53);
    EXPECT_EQ(u.length, UDPHDR + 5);
    EXPECT_EQ(bytes(bp), "abcde");
    free_p(bp);

    // Too big for one IP datagram: refused instead of a wrapped length.
    std::string big(65535 - IPLEN - UDPHDR + 1, 'x');
    // Refusal is a return of 0 with Net_error set, not -1, and the count of sent packets below
    // stays at one.
    EXPECT_EQ(send_udp(&ls, &fs, 0, 0, pkt(big), 0, 0, 0), 0);
    EXPECT_EQ(Net_error, NO_MEM);
    ktest_settle();
    EXPECT_EQ(Sent.size(), 1u);
}

TEST_F(Udp, NoEndpointAnswersPortUnreachableButNotForBroadcasts) {
    const std::string wire = datagram(Peer, Me, 1234, 4444, "anyone?");
    deliver(wire);
    ktest_settle();
    EXPECT_EQ(mib(udpNoPorts), 1);
    ASSERT_EQ(Sent.size(), 1u);
    struct mbuf *bp = pkt(Sent[0]);
    struct ip ip{};
    ASSERT_EQ(ntohip(&ip, &bp), IPLEN);
    EXPECT_EQ(ip.protocol, ICMP_PTCL);
    EXPECT_EQ(ip.dest, Peer);
    struct icmp icmp{};
    ASSERT_EQ(ntohicmp(&icmp, &bp), 0);
    EXPECT_EQ(icmp.type, ICMP_DEST_UNREACH);
    EXPECT_EQ(icmp.code, ICMP_PORT_UNREACH);
    // The returned header and the UDP header as the sender built it.
    struct ip inner{};
    ASSERT_EQ(ntohip(&inner, &bp), IPLEN);
    EXPECT_EQ(inner.source, Peer);
    // With the outer IP, ICMP and inner IP headers stripped, exactly the first 8 bytes of the
    // original datagram remain, checksum included.
    EXPECT_EQ(bytes(bp), wire.substr(0, 8));
    free_p(bp);

    // Emptied so that the check below sees only what the broadcast causes. The broadcast still
    // counts in udpNoPorts; only the answer is withheld.
    Sent.clear();
    deliver(wire, Peer, Me, &Radio, 1);
    ktest_settle();
    EXPECT_EQ(mib(udpNoPorts), 2);
    EXPECT_TRUE(Sent.empty());
}

TEST_F(Udp, EndpointMatchingByAddressAndPort) {
    struct udp_cb *any = open(0, 7000);
    struct udp_cb *only = open(Me2, 7001);
    ASSERT_NE(any, nullptr);
    ASSERT_NE(only, nullptr);
    // The endpoint on address 0 takes both "a" and "b" although they go to different addresses,
    // while the one bound to Me2 takes "c" but not "d".
    deliver(datagram(Peer, Me, 1, 7000, "a"), Peer, Me);
    deliver(datagram(Peer, Me2, 1, 7000, "b"), Peer, Me2);
    deliver(datagram(Peer, Me2, 1, 7001, "c"), Peer, Me2);
    deliver(datagram(Peer, Me, 1, 7001, "d"), Peer, Me); // wrong address: nobody
    EXPECT_EQ(any->rcvcnt, 2);
    EXPECT_EQ(only->rcvcnt, 1);
    // "d" counts in udpNoPorts only; a datagram that found no endpoint is not an input datagram.
    EXPECT_EQ(mib(udpInDatagrams), 3);
    EXPECT_EQ(mib(udpNoPorts), 1);
    EXPECT_EQ(take(any), "a");
    EXPECT_EQ(take(any), "b");
    EXPECT_EQ(take(only), "c");
    // A broadcast is sought at the receiving interface's address.
    deliver(datagram(Peer, static_cast<int32>(0xc00002ff), 1, 7001, "e"), Peer,
            static_cast<int32>(0xc00002ff), &Radio, 1);
    EXPECT_EQ(only->rcvcnt, 0);
    // With the interface at Me, "e" was sought at Me:7001 and found nobody. At Me2 the same
    // broadcast address now leads to the endpoint on Me2:7001.
    Radio.addr = Me2;
    deliver(datagram(Peer, static_cast<int32>(0xc00002ff), 1, 7001, "f"), Peer,
            static_cast<int32>(0xc00002ff), &Radio, 1);
    Radio.addr = Me;
    EXPECT_EQ(only->rcvcnt, 1);
    ktest_settle();
}

TEST_F(Udp, InternalAprsPortsTakeOnlyTheStationsOwnDatagrams) {
    // Without the gateway's transmitter the radio port is an ordinary
    // endpoint, which shows what the input let through.
    auto *const torf = Udp_hooks.aprsd_torf;
    Udp_hooks.aprsd_torf = nullptr;
    struct udp_cb *rf = open(0, UDP_APRS_RF);
    struct udp_cb *is = open(0, UDP_APRS_IS);
    struct Case {
        const char *name;
        uint16 port;
        struct iface *ifp;
        int32 src;
        bool taken;
    };
    // The second row shows that a source address of Me is not enough: the same address is taken
    // when it arrives through Loopback and refused when it arrives through Radio.
    const Case cases[] = {
        {"radio port from another host", UDP_APRS_RF, &Radio, Peer, false},
        {"radio port, forged own sender", UDP_APRS_RF, &Radio, Me, false},
        {"gateway port from another host", UDP_APRS_IS, &Radio, Peer, false},
        {"radio port from the station", UDP_APRS_RF, &Loopback, Me, true},
        {"gateway port from the station", UDP_APRS_IS, &Loopback, Me, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32 drops = Udp_drops[UDPD_REMOTE];
        struct udp_cb *up = c.port == UDP_APRS_RF ? rf : is;
        deliver(datagram(c.src, Me, 1315, c.port, "N0KRV>APRS:>hi"), c.src, Me, c.ifp);
        EXPECT_EQ(up->rcvcnt, c.taken ? 1 : 0);
        EXPECT_EQ(Udp_drops[UDPD_REMOTE], drops + (c.taken ? 0 : 1));
        if (c.taken)
            take(up);
    }
    ktest_settle();
    EXPECT_TRUE(Sent.empty()); // refused quietly, no port unreachable
    Udp_hooks.aprsd_torf = torf;
}

TEST_F(Udp, QueueIsCappedPerEndpoint) {
    struct udp_cb *up = open(0, 7000);
    // The ten datagrams beyond the cap are dropped on arrival and the queued ones stay, so the
    // oldest, "0", is still the first one out.
    for (int i = 0; i < UDP_QMAX + 10; i++)
        deliver(datagram(Peer, Me, 1, 7000, std::to_string(i)));
    EXPECT_EQ(up->rcvcnt, UDP_QMAX);
    EXPECT_EQ(Udp_drops[UDPD_QFULL], 10u);
    EXPECT_EQ(take(up), "0");
    // Taking one datagram made room for one more, which brings the queue back to exactly UDP_QMAX.
    deliver(datagram(Peer, Me, 1, 7000, "again"));
    EXPECT_EQ(up->rcvcnt, UDP_QMAX);
    // The byte cap: large datagrams stop earlier, but one always goes in.
    struct udp_cb *big = open(0, 7001);
    std::string blob(60000, 'b');
    for (int i = 0; i < 4; i++)
        deliver(datagram(Peer, Me, 1, 7001, blob));
    // The division rounds down to the whole blobs that fit in UDP_QBYTES. Four are delivered, so a
    // cap of 300000 or more would need a longer loop.
    EXPECT_EQ(big->rcvcnt, static_cast<int>(UDP_QBYTES / 60000));
    ktest_settle();
}

TEST_F(Udp, TunnelHookComesBeforeTheEndpoints) {
    // Bound to the tunnel's own port, so that a datagram the hook passed over would show up in
    // this queue.
    struct udp_cb *up = open(0, 10093);
    Udp_hooks.axudp_frame = tunnel_frame;
    Udp_hooks.axudp_input = tunnel_input;
    deliver(datagram(Peer, Me, 10093, 10093, "frame"));
    EXPECT_EQ(Tunnel_calls, 1);
    EXPECT_EQ(Tunnel_data, "frame");
    EXPECT_EQ(up->rcvcnt, 0);
    // Source port 10094 fails tunnel_frame, so this one reaches the endpoint and the hook's count
    // stays at 1.
    deliver(datagram(Peer, Me, 10094, 10093, "plain"));
    EXPECT_EQ(Tunnel_calls, 1);
    EXPECT_EQ(up->rcvcnt, 1);
    ktest_settle();
}

TEST_F(Udp, UserCallErrors) {
    struct udp_cb *up = open(Me, 7000);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(open(Me, 7000), nullptr);
    EXPECT_EQ(Net_error, CON_EXISTS);
    EXPECT_NE(open(0, 7001), nullptr);
    EXPECT_NE(open(Me2, 7000), nullptr); // a different local socket
    EXPECT_EQ(recv_udp(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(Net_error, NO_CONN);
    // An empty queue is reported as WOULDBLK, apart from the NO_CONN of a null endpoint.
    EXPECT_EQ(recv_udp(up, nullptr, nullptr), -1);
    EXPECT_EQ(Net_error, WOULDBLK);
    deliver(datagram(Peer, Me, 1, 7000, "x"));
    EXPECT_EQ(recv_udp(up, nullptr, nullptr), 1); // data freed
    EXPECT_EQ(del_udp(up), 0);
    // Never entered in the endpoint list, so del_udp must refuse it; it lives on the stack and
    // cannot be freed.
    struct udp_cb stray{};
    EXPECT_EQ(del_udp(&stray), -1);
    EXPECT_EQ(Net_error, INVALID);
}

TEST_F(Udp, SocketKindBindsReceivesAndSends) {
    int s = k_socket(AF_INET_K, SOCK_DGRAM_K, 0);
    ASSERT_GE(s, 0);
    // The address stays 0, which binds any local address. Ports and addresses in this structure
    // are in host byte order, as the plain 7000 here and 4321 below show.
    struct sockaddr_in_k sin{};
    sin.sin_family = AF_INET_K;
    sin.sin_port = 7000;
    ASSERT_EQ(k_bind(s, reinterpret_cast<char *>(&sin), sizeof sin), 0);
    int s2 = k_socket(AF_INET_K, SOCK_DGRAM_K, 0);
    errno = 0;
    EXPECT_EQ(k_bind(s2, reinterpret_cast<char *>(&sin), sizeof sin), -1);
    EXPECT_EQ(errno, EISCONN);

    deliver(datagram(Peer, Me, 4321, 7000, "ping"));
    // For a datagram socket this counts waiting datagrams, not bytes: "ping" gives 1, while
    // recv_mbuf returns 4.
    EXPECT_EQ(socklen(s, 0), 1);
    struct mbuf *bp = nullptr;
    struct sockaddr_in_k from{};
    int fromlen = sizeof from;
    ASSERT_EQ(recv_mbuf(s, &bp, 0, reinterpret_cast<char *>(&from), &fromlen), 4);
    EXPECT_EQ(bytes(bp), "ping");
    EXPECT_EQ(fromlen, SOCKSIZE);
    EXPECT_EQ(from.sin_family, AF_INET_K);
    EXPECT_EQ(from.sin_addr, static_cast<uint32_t>(Peer));
    EXPECT_EQ(from.sin_port, 4321);
    free_p(bp);

    // A reply to the sender; a socket connected before binding sends to
    // its peer from an automatic port.
    EXPECT_EQ(send_mbuf(s, pkt("pong"), 0, reinterpret_cast<char *>(&from), fromlen), 4);
    errno = 0;
    // A bound socket without a peer needs a destination in the call; the failed send must not add
    // to Sent, which ends up with two packets.
    EXPECT_EQ(send_mbuf(s, pkt("lost"), 0, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOTCONN);
    int s3 = k_socket(AF_INET_K, SOCK_DGRAM_K, 0);
    ASSERT_EQ(k_connect(s3, reinterpret_cast<char *>(&from), fromlen), 0);
    EXPECT_EQ(send_mbuf(s3, pkt("again"), 0, nullptr, 0), 5);
    ktest_settle();
    ASSERT_EQ(Sent.size(), 2u);
    for (const auto &d : Sent) {
        struct mbuf *wp = pkt(d);
        struct ip ip{};
        ASSERT_EQ(ntohip(&ip, &wp), IPLEN);
        EXPECT_EQ(ip.dest, Peer);
        struct udp u{};
        ASSERT_EQ(ntohudp(&u, &wp), 0);
        // Only the first packet comes from the bound port 7000; the second must have some other,
        // automatic port. Comparing element addresses works because the loop variable is a
        // reference into Sent.
        EXPECT_EQ(u.source == 7000, &d == &Sent[0]);
        EXPECT_EQ(u.dest, 4321);
        free_p(wp);
    }
    EXPECT_EQ(Sent[0].substr(IPLEN + UDPHDR), "pong");
    EXPECT_EQ(Sent[1].substr(IPLEN + UDPHDR), "again");

    // Closing the socket deletes the endpoint: the port is free again.
    close_s(s);
    // The same bind failed above with EISCONN while the first socket held the port.
    ASSERT_EQ(k_bind(s2, reinterpret_cast<char *>(&sin), sizeof sin), 0);
    close_s(s2);
    close_s(s3);
}

TEST_F(Udp, StatusListing) {
    struct udp_cb *a = open(0, 53);
    // Opened last but listed first in the expected text, so the order of these two calls matters.
    struct udp_cb *b = open(Me, 7000);
    deliver(datagram(Peer, Me, 1, 7000, "x"));
    deliver(datagram(Peer, Me, 1, 7000, "y"));
    // Set directly to a seven-digit value to check the column width without sending anything.
    Udp_mib[udpOutDatagrams].value.integer = 1234567;
    // Discards what was captured so far, so that only the listing is compared.
    ktest_output();
    char expect[512];
    snprintf(expect, sizeof expect,
             "( 1)udpInDatagrams               2     ( 2)udpNoPorts                   0\n"
             "( 3)udpInErrors                  0     ( 4)udpOutDatagrams        1234567\n"
             "&UCB Rcv-Q  Local socket\n"
             "%8.8lx     2  192.0.2.2:7000\n"
             "%8.8lx     0  0.0.0.0:domain\n",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(b)),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a)));
    EXPECT_EQ(run("udp status"), expect);
}

TEST_F(Udp, TraceDumperFullAndCompact) {
    const std::string good = datagram(Peer, Me, 1234, 7000, "hello");
    std::string bad = good;
    bad[9] ^= 1;
    // The trace prints the checksum found in the datagram, in decimal, not the one it computed.
    // The bytes are joined most significant first, as on the wire.
    const unsigned badsum = (static_cast<unsigned char>(bad[6]) << 8) | static_cast<unsigned char>(bad[7]);
    struct Case {
        const char *name;
        std::string wire;
        int compact;
        std::string out;
    };
    const Case cases[] = {
        {"full", good, 0, "UDP: len 13 1234->7000 Data 5\n"},
        {"full, header only", datagram(Peer, Me, 1, 2, ""), 0, "UDP: len 8 1->2\n"},
        {"full, bad checksum", bad, 0,
         "UDP: len 13 1234->7000 Data 5 CHECKSUM ERROR (" + std::to_string(badsum) + ")\n"},
        {"compact", good, 1, "\n"},
        {"compact, bad checksum", bad, 1, " CHECKSUM ERROR (" + std::to_string(badsum) + ")\n"},
        {"cut short", good.substr(0, 6), 0, "UDP: bad header\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A global switch, reset after the loop so that later tests trace in full again.
        Trace_compact = c.compact;
        struct mbuf *bp = pkt(c.wire);
        udp_dump(Curproc->output, &bp, Peer, Me, 1);
        EXPECT_EQ(ktest_output(), c.out);
        free_p(bp);
    }
    Trace_compact = 0;
}

} // namespace
