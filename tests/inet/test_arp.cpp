// ARP: input checks against the hardware type's row (one counter per drop,
// nothing learned or answered), answers for our address and for published
// ones, learning and eavesdropping, the pending queue with its Maxarpq cap
// and Source Quench, the release of queued datagrams when the answer
// comes, the timers (pending, learned, polling), the table cap, and the
// arp commands and listing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ax25/ax25addr.h"
#include "iface/iface.h"
#include "trace/trace.h"
#include "trace/traceudp.h"
#include "inet/arp.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "inet/iproute.h"
#include "kernel/mbuf.h"
#include "support/ktest.h"
#include "support/netfix.h"

namespace {

using netfix::bytes;
using netfix::call;
using netfix::Sent;

// The addresses are kept as numbers in host order. The cast is needed because values from
// 0x80000000 up do not fit a positive int32.
const int32 Me = static_cast<int32>(0xc0000202);     // 192.0.2.2
const int32 Peer = static_cast<int32>(0xc0000201);   // 192.0.2.1
const int32 Far = static_cast<int32>(0xc6336401);    // 198.51.100.1
const int32 Proxied = static_cast<int32>(0xc0000209); // 192.0.2.9

// High byte first, as on the wire: 0x800 gives 08 00. The cast to char keeps just the low eight
// bits.
std::string be16(unsigned v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be32(int32 v) {
    auto u = static_cast<uint32>(v);
    return be16(u >> 16) + be16(u & 0xffff);
}

// An ARP packet in wire form, built field by field.
std::string arp_wire(unsigned op, const std::string &shw, int32 sip, const std::string &thw,
                     int32 tip, unsigned hw = ARP_AX25, unsigned proto = PID_IP,
                     int hwalen = -1, unsigned pralen = 4) {
    std::string s = be16(hw) + be16(proto);
    // A negative hwalen means the length byte is taken from shw. An explicit hwalen or pralen
    // alters only the length byte; the addresses that follow keep their real size, which is how a
    // packet with a false length is built.
    s.push_back(static_cast<char>(hwalen < 0 ? shw.size() : static_cast<size_t>(hwalen)));
    s.push_back(static_cast<char>(pralen));
    s += be16(op) + shw + be32(sip) + thw + be32(tip);
    return s;
}

struct Frame {
    std::string dest;
    std::string source;
    uint16 pid;
    std::string data;
};
std::vector<Frame> Out;   // link output of the test interface
std::vector<std::string> Tx; // datagrams that left with a resolved address
std::vector<std::string> Txdest;

// Link addresses are binary, so they are copied by length and not as C strings, which would stop
// at a zero byte.
int rec_output(struct iface *, const char *dest, const char *source, uint16 pid,
               struct mbuf *data) {
    Out.push_back({std::string(dest, ADDR_LEN), std::string(source, ADDR_LEN), pid, bytes(data)});
    free_p(data);
    return 0;
}

// IP output as ax_send does it: ARP first, then the frame.
int rec_send(struct mbuf *bp, struct iface *ifp, int32 gateway, int, int, int, int) {
    // A null result means that ARP has taken the datagram, to queue or to drop it, so it must not
    // be touched or freed here. With an address in hand the datagram still belongs to this
    // function.
    char *hw = res_arp(ifp, ARP_AX25, gateway, bp);
    if (hw == nullptr)
        return 0;
    Tx.push_back(bytes(bp));
    Txdest.push_back(std::string(hw, ADDR_LEN));
    free_p(bp);
    return 0;
}

// An IP datagram from src to dst with a one-byte payload tag.
struct mbuf *dgram(int32 src, int32 dst, char tag) {
    // The tag is the last byte of the finished datagram, so a test can tell which one it sees from
    // back().
    struct ip ip = netfix::ip_header(src, dst, 1, UDP_PTCL);
    return htonip(&ip, qdata(&tag, 1), IP_CS_NEW);
}

struct iface Ax0;

// Puts a fake AX.25 interface under the real ARP, IP and ICMP code. Link frames end up in Out and
// resolved datagrams in Tx, with the address at the same index in Txdest.
class Arp : public netfix::NetTest {
protected:
    void start_modules() override {
        icmp_init();
        arp_init();
        Ax0.name = const_cast<char *>("ax0");
        Ax0.hwaddr = Mycall_buf;
        Ax0.type = CLASS_AX25;
        Ax0.mtu = 256;
        Ax0.trsock = -1;
        setcall(Mycall_buf, "N0KRV");
    }
    void SetUp() override {
        NetTest::SetUp();
        Ax0.addr = Me;
        // Tests switch eavesdropping and polling on through these flags, so each one must start
        // with both off.
        Ax0.flags = 0;
        Ax0.output = rec_output;
        Ax0.k_send = rec_send;
        Ax0.forw = nullptr;
        // Ax0 goes to the head of the interface list, which lets the commands find it by the name
        // ax0.
        Ax0.next = Ifaces;
        Ifaces = &Ax0;
        memset(&Arp_stat, 0, sizeof Arp_stat);
        memset(Arp_drops, 0, sizeof Arp_drops);
        Maxarpq = 5;
        Arp_Sort = 1;
        Out.clear();
        Tx.clear();
        Txdest.clear();
    }
    void TearDown() override {
        // The loop variable is a reference to the bucket itself: arp_drop unlinks the first entry,
        // the bucket then shows the next one, and the loop ends when it is empty.
        for (auto &chain : Arp_tab)
            while (chain != nullptr)
                arp_drop(chain);
        // Routes through Ax0 are removed while the interface is still listed, so none is left
        // pointing at it.
        rt_ifdrop(&Ax0);
        for (struct iface **pp = &Ifaces; *pp != nullptr; pp = &(*pp)->next)
            if (*pp == &Ax0) {
                *pp = Ax0.next;
                // Needed after the unlink: if Ax0 was the last interface, *pp is now null and the
                // loop step would follow it.
                break;
            }
        NetTest::TearDown();
    }
    void input(const std::string &wire) {
        arp_input(&Ax0, qdata(wire.data(), static_cast<uint16>(wire.size())));
    }
    static char Mycall_buf[ADDR_LEN];
};
char Arp::Mycall_buf[ADDR_LEN];

const std::string Zero7(ADDR_LEN, '\0');

TEST_F(Arp, MalformedPacketsAreCountedOnceAndNeverAnswered) {
    const std::string asker = call("N1TST");
    const std::string qst = call("QST");
    struct Case {
        const char *name;
        std::string wire;
        // A pointer to member names the one counter the row should move, so a single loop can
        // check them all.
        unsigned arp_stat::*counter; // null: the module's short counter
    };
    const std::string good = arp_wire(ARP_REQUEST, asker, Peer, Zero7, Me);
    const Case cases[] = {
        {"Ethernet: no row", arp_wire(1, std::string(6, 'e'), Peer, std::string(6, 0), Me, 1, 0x800),
         &arp_stat::badtype},
        {"type 9 is above the table", arp_wire(1, asker, Peer, Zero7, Me, 9), &arp_stat::badtype},
        {"protocol not IP", arp_wire(1, asker, Peer, Zero7, Me, ARP_AX25, 0x800), &arp_stat::badtype},
        {"hwalen 6 on AX.25", arp_wire(1, asker.substr(0, 6), Peer, Zero7.substr(0, 6), Me),
         &arp_stat::badlen},
        {"hwalen 17", arp_wire(1, asker + std::string(10, 'x'), Peer, Zero7 + std::string(10, 0), Me),
         &arp_stat::badlen},
        {"pralen 6", arp_wire(1, asker, Peer, Zero7, Me, ARP_AX25, PID_IP, -1, 6), &arp_stat::badlen},
        {"sender IP 0", arp_wire(1, asker, 0, Zero7, Me), &arp_stat::badaddr},
        {"target IP 0", arp_wire(1, asker, Peer, Zero7, 0), &arp_stat::badaddr},
        {"broadcast sender", arp_wire(1, qst, Peer, Zero7, Me), &arp_stat::badaddr},
        {"cut in the addresses", good.substr(0, good.size() - 3), nullptr},
        {"cut in the header", good.substr(0, 5), nullptr},
    };
    // With eavesdropping on, ARP would learn from any packet it accepts, so the empty lookup below
    // proves that the packet was refused.
    Ax0.flags |= IF_ARPEAVES;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct arp_stat before = Arp_stat;
        uint32 shorts = Arp_drops[ARPD_SHORT];
        input(c.wire);
        EXPECT_EQ(Arp_stat.recv, before.recv + 1);
        // Exactly one counter may move. For the cut packets c.counter is null and matches no
        // member, so all of these have to stay as they were and only the short counter rises.
        unsigned arp_stat::*all[] = {&arp_stat::badtype, &arp_stat::badlen, &arp_stat::badaddr,
                                     &arp_stat::inreq, &arp_stat::replies};
        for (auto m : all)
            EXPECT_EQ(Arp_stat.*m, before.*m + (m == c.counter ? 1u : 0u));
        EXPECT_EQ(Arp_drops[ARPD_SHORT], shorts + (c.counter == nullptr ? 1u : 0u));
        EXPECT_TRUE(Out.empty());
        EXPECT_EQ(arp_lookup(ARP_AX25, Peer, &Ax0), nullptr);
    }
    // ...while the good one is answered.
    input(good);
    // The control case: the interface and its settings are the same as for the rows above, so
    // those were refused for their content.
    EXPECT_EQ(Out.size(), 1u);
    EXPECT_NE(arp_lookup(ARP_AX25, Peer, &Ax0), nullptr);
}

TEST_F(Arp, RequestForOurAddressIsAnsweredAndTheAskerLearned) {
    const std::string asker = call("N1TST-3");
    input(arp_wire(ARP_REQUEST, asker, Peer, Zero7, Me));
    ASSERT_EQ(Out.size(), 1u);
    std::string t = asker;
    // The answer is expected to carry AX_EBIT in the last byte of the target hardware address, so
    // it is set in a copy. The table entry further down is compared with the address as the asker
    // sent it.
    t[6] |= AX_EBIT;
    EXPECT_EQ(Out[0].dest.substr(0, 6), asker.substr(0, 6));
    EXPECT_EQ(Out[0].pid, PID_ARP);
    EXPECT_EQ(Out[0].data, arp_wire(ARP_REPLY, call("N0KRV"), Me, t, Peer));
    EXPECT_EQ(Arp_stat.inreq, 1u);
    // The asker is learned although eavesdropping is off, because the request was meant for our
    // own address.
    struct arp_tab *ap = arp_lookup(ARP_AX25, Peer, &Ax0);
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(ap->state, ARP_VALID);
    EXPECT_EQ(std::string(ap->hw_addr, ADDR_LEN), asker);

    // A reply for us is counted, not answered.
    input(arp_wire(ARP_REPLY, asker, Peer, call("N0KRV"), Me));
    EXPECT_EQ(Arp_stat.replies, 1u);
    EXPECT_EQ(Out.size(), 1u);
}

TEST_F(Arp, PublishedAddressIsAnsweredForItsOwner) {
    EXPECT_EQ(run("arp publish 192.0.2.9 ax25 N0PUB-1 ax0"), "");
    const std::string asker = call("N1TST");
    input(arp_wire(ARP_REQUEST, asker, Peer, Zero7, Proxied));
    ASSERT_EQ(Out.size(), 1u);
    // The sender fields name the published owner and not Ax0, so the asker will send its traffic
    // straight to N0PUB-1.
    EXPECT_EQ(Out[0].data, arp_wire(ARP_REPLY, call("N0PUB-1"), Proxied, asker, Peer));
    // Not eavesdropping and not known before: the asker is not learned.
    EXPECT_EQ(arp_lookup(ARP_AX25, Peer, &Ax0), nullptr);
    Ax0.flags |= IF_ARPEAVES;
    input(arp_wire(ARP_REQUEST, asker, Peer, Zero7, Proxied));
    EXPECT_EQ(Out.size(), 2u);
    EXPECT_NE(arp_lookup(ARP_AX25, Peer, &Ax0), nullptr);
    // A request for an address that is neither ours nor published: silence.
    input(arp_wire(ARP_REQUEST, asker, Peer, Zero7, Far));
    // Still two frames, although eavesdropping is on: listening to a request does not mean
    // answering it.
    EXPECT_EQ(Out.size(), 2u);
    // The published entry is permanent: learning never overwrites it.
    input(arp_wire(ARP_REPLY, call("N9BAD"), Proxied, Zero7, Far));
    struct arp_tab *pp = arp_lookup(ARP_AX25, Proxied, &Ax0);
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(std::string(pp->hw_addr, ADDR_LEN), call("N0PUB-1"));
}

TEST_F(Arp, PendingQueueHoldsMaxarpqPlusOneThenQuenches) {
    // Far is reached through Peer, so the address to resolve is the gateway's and not the
    // datagram's destination.
    ASSERT_NE(rt_add(Far, 32, Peer, &Ax0, 1, 0, 0), nullptr);
    // Seven datagrams tagged a to g, one more than the queue takes with Maxarpq at 5.
    for (char i = 0; i < 7; i++)
        ip_route(nullptr, dgram(Me, Far, static_cast<char>('a' + i)), 0);
    // One broadcast request for the gateway.
    ASSERT_EQ(Out.size(), 1u);
    EXPECT_EQ(Out[0].dest, call("QST"));
    EXPECT_EQ(Out[0].pid, PID_ARP);
    EXPECT_EQ(Out[0].data, arp_wire(ARP_REQUEST, call("N0KRV"), Me, Zero7, Peer));
    // The first datagram creates the pending entry and sends the request; the other six find that
    // entry and send none.
    EXPECT_EQ(Arp_stat.outreq, 1u);
    struct arp_tab *ap = arp_lookup(ARP_AX25, Peer, &Ax0);
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(ap->state, ARP_PENDING);
    // The limit lets a datagram in while no more than Maxarpq are waiting: the sixth still finds
    // five and is queued, and the seventh finds six and is refused.
    EXPECT_EQ(len_q(ap->pending), 6);
    EXPECT_EQ(Arp_drops[ARPD_QFULL], 1u);
    // The seventh went back to its sender as a Source Quench.
    ktest_settle();
    ASSERT_EQ(Sent.size(), 1u);
    struct mbuf *bp = qdata(Sent[0].data(), static_cast<uint16>(Sent[0].size()));
    struct ip ip{};
    // Each call strips its own header from the front of bp, so the IP header has to come off
    // before the ICMP header can be read.
    ASSERT_GE(ntohip(&ip, &bp), IPLEN);
    EXPECT_EQ(ip.dest, Me);
    struct icmp icmp{};
    ASSERT_EQ(ntohicmp(&icmp, &bp), 0);
    EXPECT_EQ(icmp.type, ICMP_QUENCH);
    free_p(bp);
    EXPECT_TRUE(Tx.empty());

    // The answer releases the six, in order, to the learned address.
    input(arp_wire(ARP_REPLY, call("N1GW"), Peer, call("N0KRV"), Me));
    ASSERT_EQ(Tx.size(), 6u);
    for (size_t i = 0; i < Tx.size(); i++) {
        // The tags run from a to f; g was the one turned away.
        EXPECT_EQ(Tx[i].back(), static_cast<char>('a' + i));
        EXPECT_EQ(Txdest[i], call("N1GW"));
    }
    // ap was looked up before the answer and is still good, as the pending entry is completed in
    // place and not replaced.
    EXPECT_EQ(ap->pending, nullptr);
    // Now resolved at once.
    ip_route(nullptr, dgram(Me, Far, 'z'), 0);
    EXPECT_EQ(Tx.size(), 7u);
    EXPECT_EQ(Out.size(), 1u);
}

TEST_F(Arp, TimersPendingLearnedAndPolling) {
    // Multiplies before dividing, so that a tick length that does not divide 1000 loses as little
    // as possible.
    auto secs = [](int n) { ktest_advance(n * 1000 / MSPTICK); };
    // Pending: gone after 10 s, with its queue.
    EXPECT_EQ(res_arp(&Ax0, ARP_AX25, Peer, dgram(Me, Peer, 'q')), nullptr);
    ASSERT_NE(arp_lookup(ARP_AX25, Peer, &Ax0), nullptr);
    // 9 and then 2 more seconds put one check on each side of the 10 second limit.
    secs(9);
    EXPECT_NE(arp_lookup(ARP_AX25, Peer, &Ax0), nullptr);
    secs(2);
    EXPECT_EQ(arp_lookup(ARP_AX25, Peer, &Ax0), nullptr);

    // Learned, no polling: dropped after 15 minutes.
    const std::string gw = call("N1GW");
    arp_add(Peer, ARP_AX25, gw.data(), 0, &Ax0);
    // The same pattern around 900 seconds: present at 899, gone at 901.
    secs(899);
    EXPECT_NE(arp_lookup(ARP_AX25, Peer, &Ax0), nullptr);
    secs(2);
    EXPECT_EQ(arp_lookup(ARP_AX25, Peer, &Ax0), nullptr);

    // Polling: asked again directly after 15 minutes, dropped 10 s later
    // when nobody answers; an answer in time renews it.
    Ax0.flags |= IF_ARPPOLL;
    // The request sent for the pending entry at the start of this test is still in Out and would
    // upset the count below.
    Out.clear();
    arp_add(Peer, ARP_AX25, gw.data(), 0, &Ax0);
    secs(901);
    ASSERT_EQ(Out.size(), 1u);
    // The poll goes straight to the known station, where a first request would be sent to QST.
    EXPECT_EQ(Out[0].dest, gw);
    EXPECT_EQ(Out[0].data, arp_wire(ARP_REQUEST, call("N0KRV"), Me, Zero7, Peer));
    struct arp_tab *ap = arp_lookup(ARP_AX25, Peer, &Ax0);
    ASSERT_NE(ap, nullptr);
    // The entry stays valid while the poll is open, so datagrams can still use the address.
    EXPECT_EQ(ap->state, ARP_VALID);
    // That makes 912 seconds, past the 910 at which an unanswered poll runs out.
    secs(11);
    EXPECT_EQ(arp_lookup(ARP_AX25, Peer, &Ax0), nullptr);

    arp_add(Peer, ARP_AX25, gw.data(), 0, &Ax0);
    secs(901);
    input(arp_wire(ARP_REPLY, gw, Peer, call("N0KRV"), Me));
    secs(11);
    ap = arp_lookup(ARP_AX25, Peer, &Ax0);
    ASSERT_NE(ap, nullptr);
    // The timer reads in milliseconds. A renewed entry has about 889000 of its 900000 left after
    // 11 seconds, while the poll's 10 second timer could never reach this bound.
    EXPECT_GT(read_timer(&ap->timer), 800000);

    // Entries made by command never expire.
    EXPECT_EQ(run("arp add 192.0.2.7 ax25 N7PRM ax0"), "");
    // Far beyond both the 900 seconds and the 10 second poll, with polling still switched on.
    secs(2000);
    EXPECT_NE(arp_lookup(ARP_AX25, static_cast<int32>(0xc0000207), &Ax0), nullptr);
}

TEST_F(Arp, TableOfLearnedEntriesIsCapped) {
    Ax0.flags |= IF_ARPEAVES;
    // This entry is the oldest in the table, so it would be the first to go if eviction did not
    // pass over entries made by command.
    EXPECT_EQ(run("arp add 192.0.2.7 ax25 N7PRM ax0"), "");
    const std::string asker = call("N1TST");
    for (int i = 0; i < ARP_MAXENTRIES + 20; i++)
        input(arp_wire(ARP_REPLY, asker, static_cast<int32>(0x0a000000 + i + 1), Zero7, Far));
    int n = 0;
    for (auto *chain : Arp_tab)
        for (struct arp_tab *ap = chain; ap != nullptr; ap = ap->next)
            n++;
    // The cap applies to learned entries; the one made by command comes on top.
    EXPECT_EQ(n, ARP_MAXENTRIES + 1);
    EXPECT_EQ(Arp_drops[ARPD_EVICT], 20u);
    EXPECT_NE(arp_lookup(ARP_AX25, static_cast<int32>(0xc0000207), &Ax0), nullptr);
    // The newest address is present, so a full table gives up an older entry and does not refuse
    // the new one.
    EXPECT_NE(arp_lookup(ARP_AX25, static_cast<int32>(0x0a000000 + ARP_MAXENTRIES + 20), &Ax0),
              nullptr);
}

TEST_F(Arp, CommandsAndErrors) {
    struct Case {
        const char *line;
        const char *out;
    };
    // The rows share state and depend on their order: maxq shows the default 5 before it is set to
    // 2, and sort and eaves are read back after being changed. The netrom row gives no interface,
    // and the name looked up is netrom itself. Dropping an entry that does not exist prints
    // nothing.
    const Case cases[] = {
        {"arp add 192.0.2.7 token N7PRM ax0",
         "Usage: arp add <hostid> ether|ax25|netrom|arcnet|mac <hardware addr> <iface>\n"},
        {"arp publish 192.0.2.7 ax25 N7PRM",
         "Usage: arp publish <hostid> ether|ax25|netrom|arcnet|mac <hardware addr> <iface>\n"},
        {"arp add 192.0.2.7 ax25 N7PRM ax9", "No such interface ax9\n"},
        {"arp add 192.0.2.7 ether 00:11:22:33:44:55 ax0", "Attach device first\n"},
        {"arp add 192.0.2.7 netrom N7PRM", "No such interface netrom\n"},
        {"arp drop 192.0.2.7 ax25", "Usage: arp drop <hostid> ether|ax25|netrom|arcnet|mac <iface>\n"},
        {"arp drop 192.0.2.7 ax25 ax0", ""},
        {"arp maxq", "Max queue: 5\n"},
        {"arp maxq 2", ""},
        {"arp sort off", ""},
        {"arp sort", "ARP Sort flag: off\n"},
        {"arp eaves ax0 on", ""},
        {"arp eaves ax0", "On\n"},
        {"arp poll ax0", "Off\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.out);
    }
    EXPECT_EQ(Maxarpq, 2);
    EXPECT_TRUE(Ax0.flags & IF_ARPEAVES);

    // add replaces an existing entry; flush keeps what commands made.
    EXPECT_EQ(run("arp add 192.0.2.7 ax25 N7PRM ax0"), "");
    EXPECT_EQ(run("arp add 192.0.2.7 ax25 N7NEW-2 ax0"), "");
    struct arp_tab *ap = arp_lookup(ARP_AX25, static_cast<int32>(0xc0000207), &Ax0);
    ASSERT_NE(ap, nullptr);
    // The second add succeeds without a message and its address wins, unlike learning, which
    // leaves such entries alone.
    EXPECT_EQ(std::string(ap->hw_addr, ADDR_LEN), call("N7NEW-2"));
    const std::string gw = call("N1GW");
    arp_add(Peer, ARP_AX25, gw.data(), 0, &Ax0);
    EXPECT_EQ(run("arp flush"), "");
    EXPECT_EQ(arp_lookup(ARP_AX25, Peer, &Ax0), nullptr);
    EXPECT_NE(arp_lookup(ARP_AX25, static_cast<int32>(0xc0000207), &Ax0), nullptr);
    // An explicit drop removes the entry that flush has just spared.
    EXPECT_EQ(run("arp drop 192.0.2.7 ax25 ax0"), "");
    EXPECT_EQ(arp_lookup(ARP_AX25, static_cast<int32>(0xc0000207), &Ax0), nullptr);
}

TEST_F(Arp, ListingByteForByte) {
    // Filled by position with distinct values, so a swapped column would show. The 2 is badlen,
    // which the listing does not print. With an empty table the column heading is left out too.
    Arp_stat = {9, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(run("arp"),
              "received 9 badtype 1 bogus addr 3 reqst in 4 replies 5 reqst out 6\n");
    EXPECT_EQ(run("arp add 192.0.2.10 ax25 N0TEN-10 ax0"), "");
    EXPECT_EQ(run("arp publish 10.0.5.1 ax25 N0PUB ax0"), "");
    const std::string gw = call("N1GW-7");
    arp_add(static_cast<int32>(0x0a000001), ARP_AX25, gw.data(), 0, &Ax0); // 10.0.0.1
    // The first datagram creates the pending entry and the second joins its queue, hence Q 2 and
    // 10 seconds in the listing.
    EXPECT_EQ(res_arp(&Ax0, ARP_AX25, static_cast<int32>(0x0a000002), dgram(Me, Far, 'a')), nullptr);
    res_arp(&Ax0, ARP_AX25, static_cast<int32>(0x0a000002), dgram(Me, Far, 'b'));
    Arp_stat = {};
    const std::string head = "received 0 badtype 0 bogus addr 0 reqst in 0 replies 0 reqst out 0\n"
                             "IP addr         Type           Time Q Address           Interface\n";
    const std::string l1 = "10.0.0.1        AX.25           900   N1GW-7            ax0    \n";
    const std::string l2 = "10.0.0.2        AX.25            10 2 [unknown]         ax0    \n";
    const std::string l3 = "10.0.5.1        AX.25             0   N0PUB             ax0    (published)\n";
    const std::string l4 = "192.0.2.10      AX.25             0   N0TEN-10          ax0    \n";
    // Sorted by address although the entries were made in another order. Learned entries show
    // their 900 seconds, and those made by command show 0 because no timer runs.
    EXPECT_EQ(run("arp"), head + l1 + l2 + l3 + l4);
}

TEST_F(Arp, TraceDumperFullAndCompact) {
    // Eight bytes of fixed header plus two pairs of 7 and 4 address bytes make the 30 in the
    // output; with 6 byte hardware addresses it is 28.
    const std::string req = arp_wire(ARP_REQUEST, call("N1TST-3"), Peer, call("N0KRV"), Me);
    // Operation 7 has no name and is printed as a number. This packet also shows the form without
    // IP addresses.
    const std::string odd = arp_wire(7, std::string(6, '\x11'), Peer, std::string(6, 0), Me,
                                     ARP_ETHER, 0x800);
    struct Case {
        const char *name;
        std::string wire;
        int compact;
        const char *out;
    };
    const Case cases[] = {
        {"full request", req, 0,
         "ARP: len 30 hwtype AX.25 prot IP op REQUEST\n"
         "sender IPaddr 192.0.2.1 hwaddr N1TST-3\n"
         "target IPaddr 192.0.2.2 hwaddr N0KRV\n"},
        {"full, other type", odd, 0,
         "ARP: len 28 hwtype 10 Mb Ethernet hwlen 6 prot 0x800 prlen 4 op 7\n"
         "sender hwaddr 11:11:11:11:11:11\n"
         "target hwaddr 00:00:00:00:00:00\n"},
        {"compact request", req, 1, "REQ N1TST-3@192.0.2.1->N0KRV@192.0.2.2\n"},
        {"compact reply",
         arp_wire(ARP_REPLY, call("N0KRV"), Me, call("N1TST-3"), Peer), 1,
         "REP N0KRV@192.0.2.2->N1TST-3@192.0.2.1\n"},
        {"cut short", req.substr(0, 12), 0, "ARP: len 12 bad packet\n"},
        {"cut short, compact", req.substr(0, 12), 1, "bad packet\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Trace_compact = c.compact;
        struct mbuf *bp = qdata(c.wire.data(), static_cast<uint16>(c.wire.size()));
        arp_dump(Curproc->output, &bp, 1);
        EXPECT_EQ(ktest_output(), c.out);
        // The dumper gets the address of bp and can move it, so what is freed is whatever bp holds
        // afterwards.
        free_p(bp);
    }
    // Trace_compact is global and would change the trace output of later tests if it stayed set.
    Trace_compact = 0;
}

} // namespace
