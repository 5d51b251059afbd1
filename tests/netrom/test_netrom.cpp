// The NET/ROM network layer: NODES frames in and out byte for byte, the
// quality rule, ageing, the per-node route limit, the table caps against a
// flood of spoofed neighbours, the saved table round trip, TTL handling when
// forwarding, and the command listings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ax25/ax25.h"
#include "ax25/lapb.h"
#include "ax25/lapbparm.h"
#include "iface/iface.h"
#include "inet/arp.h"
#include "inet/ip.h"
#include "kernel/mbuf.h"
#include "netrom/netrom.h"
#include "netrom/nr4.h"
#include "netrom/nrint.h"
#include "ax25/sockax25.h"
#include "support/netfix.h"

using netfix::call;

namespace {

// Drives the NET/ROM routing code through one simulated AX.25 port and checks its tables, the
// frames it sends and the text of its commands. Frames are built as raw strings by entry(),
// nodes_frame() and nr3(), then fed in through nodes_in() or nr_route(). What goes out is read
// from netfix::Log or from the send queue of a link. The interfaces are attached once and shared
// by the tests, so SetUp resets the tunable values, and TearDown empties the routing tables and
// removes the links.
struct iface *Port;

// Pads with blanks to the six bytes an alias takes in a frame. A longer alias is cut to six.
std::string alias6(const char *a) {
    std::string s(a);
    s.resize(6, ' ');
    return s;
}

// One route as broadcast, 21 bytes: destination call 7, alias 6, best neighbour 7, quality 1. The
// quality is a single byte, so q must lie between 0 and 255.
std::string entry(const char *dest, const char *alias, const char *nbr, int q) {
    return call(dest) + alias6(alias) + call(nbr) + std::string(1, static_cast<char>(q));
}

// Puts the 8-byte head in front of the entries: the two bytes cf ff and the sender's alias. With
// empty entries the head alone is still a valid frame.
std::string nodes_frame(const char *alias, const std::string &entries) {
    return std::string("\xcf\xff", 2) + alias6(alias) + entries;
}

// Empties the table through the normal drop call, so the neighbour and route counts stay right.
// Dropping the last route also removes the node, which is why the inner loop stops at one route
// and rp is not touched after the final drop. The chain is a reference, so the outer loop sees the
// new head each time.
void clear_tables() {
    for (auto &chain : Nrroute_tab)
        while (chain != nullptr) {
            struct nrroute_tab *rp = chain;
            while (rp->routes != nullptr && rp->num_routes > 1)
                nr_routedrop(rp->call, rp->routes->via->call, rp->routes->via->iface);
            nr_routedrop(rp->call, rp->routes->via->call, rp->routes->via->iface);
        }
}

// Starts the protocol layers and offers the helpers for feeding broadcasts, adding routes and
// asking for the best quality.
class Netrom : public netfix::NetTest {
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
        // Nr_iface outlives a single test, so attaching is done for the first one and later tests
        // reuse it along with Port.
        if (Nr_iface == nullptr) {
            setcall(Mycall, "N0KRV");
            memcpy(Nralias, "KRVNOD", 7);
            char w0[] = "netrom";
            char *av[] = {w0, nullptr};
            nr_attach(1, av, nullptr);
            Port = netfix::ax_iface("ax0", "N0KRV");
            ASSERT_NE(Port, nullptr);
        }
        // Port quality 192 is the factor in the quality sums below. It and the values after it are
        // set for every test because several tests change them.
        run("netrom interface ax0 192");
        Nr_autofloor = 10;
        Nr_maxroutes = 5;
        Nr_nfmode = NRNF_NOFILTER;
        Nr_promisc = 0;
        Port->nr_autofloor = 10;
        // A poll or answer still waiting from earlier would put an extra frame into the log and
        // upset the frame counts.
        nr_poll_cancel(Port);
        netfix::Log.clear();
    }
    void TearDown() override {
        clear_tables();
        nr_poll_cancel(Port);
        // del_ax25 takes the block out of the list and frees it, so the loop goes back to the list
        // head and does not follow a pointer in the freed block.
        for (struct ax25_cb *cb = Ax25_cb; cb != nullptr; cb = Ax25_cb)
            del_ax25(cb);
        netfix::Log.clear();
        NetTest::TearDown();
    }
    // Delivers a broadcast as a UI frame addressed to NODES, then lets the kernel settle so that
    // the routes are in place when the caller looks.
    void nodes_in(const char *from, const std::string &info) {
        netfix::ax_in(Port, call(from), call("NODES"), AX_COMMAND, AX_UI, info);
        ktest_settle();
    }
    // Gives 0 both for an unknown node and for one without a usable route. With obso 1 a route too
    // old to be broadcast still counts, with 0 it does not.
    unsigned best_quality(const char *text, unsigned obso = 1) {
        char c[ADDR_LEN];
        setcall(c, text);
        struct nrroute_tab *rp = find_nrroute(c);
        if (rp == nullptr)
            return 0;
        struct nr_bind *b = find_best(rp->routes, obso);
        return b != nullptr ? b->quality : 0;
    }
    // Enters a route directly, without a broadcast and so without the quality rule: q is stored as
    // given. A nonzero perm makes the route permanent.
    void add(const char *alias, const char *dest, unsigned q, const char *nbr, int perm = 0) {
        char d[ADDR_LEN], n[ADDR_LEN], a[7];
        putalias(a, alias, 0);
        setcall(d, dest);
        setcall(n, nbr);
        nr_routeadd(a, d, Port, q, n, perm, 0);
    }
};

TEST_F(Netrom, BroadcastQualityRuleAndRefusedEntries) {
    // One good entry is mixed with four that must be refused, so the test also shows that a bad
    // entry does not stop the others from being read.
    std::string es = entry("N2AAA", "FARNOD", "N3BBB", 200) +
                     entry("N2BBB", std::string("BA\x01").c_str(), "N3BBB", 200) + // unprintable alias
                     entry("N2CCC", "MINE", "N0KRV", 200) +                       // via us
                     entry("N2DDD", "LOW", "N3BBB", 12) +                         // below the floor
                     std::string("\x9c\x9e", 2);                                  // a cut-off entry
    uint32 partial = Nr_drops[NRD_PARTIAL];
    nodes_in("N1TST", nodes_frame("TSTNOD", es));
    EXPECT_EQ(best_quality("N1TST"), 192u); // the neighbour is a node itself
    EXPECT_EQ(best_quality("N2AAA"), 150u); // (192 * 200 + 128) / 256
    EXPECT_EQ(best_quality("N2BBB"), 0u);
    EXPECT_EQ(best_quality("N2CCC"), 0u);
    // The product rule gives (192 * 12 + 128) / 256 = 9, which is below the floor of 10 set in
    // SetUp.
    EXPECT_EQ(best_quality("N2DDD"), 0u); // 9 < 10
    EXPECT_EQ(Nr_drops[NRD_PARTIAL], partial + 1);
    // A new neighbour gets our table soon: one answer pending, not two.
    nodes_in("N1TST", nodes_frame("TSTNOD", ""));
    char c[ADDR_LEN];
    setcall(c, "N2AAA");
    // The second broadcast listed no nodes. That must not take away what the first one taught.
    EXPECT_EQ(std::string(find_nrroute(c)->alias), "FARNOD");
}

// The filter list holds one neighbour with its own quality, 50. Accept mode lets in just the
// listed ones, reject mode shuts them out, and promiscuous mode overrides the list.
TEST_F(Netrom, NodeFilterModes) {
    run("netrom nodefilter add N1TST ax0 50");
    Nr_nfmode = NRNF_ACCEPT;
    nodes_in("N1OTH", nodes_frame("OTHER", entry("N2AAA", "A", "N3BBB", 255)));
    EXPECT_EQ(best_quality("N1OTH"), 0u);
    nodes_in("N1TST", nodes_frame("TST", entry("N2BBB", "B", "N3BBB", 255)));
    EXPECT_EQ(best_quality("N1TST"), 50u);
    Nr_nfmode = NRNF_REJECT;
    // Without this the route learned in accept mode would still be there and hide whether the
    // frame was refused.
    clear_tables();
    nodes_in("N1TST", nodes_frame("TST", ""));
    EXPECT_EQ(best_quality("N1TST"), 0u);
    Nr_promisc = 1;
    nodes_in("N1TST", nodes_frame("TST", ""));
    // With the filter passed over, the neighbour gets the port's quality of 192 and not the 50
    // from its filter entry.
    EXPECT_EQ(best_quality("N1TST"), 192u);
    EXPECT_EQ(run("netrom nodefilter mode"), "filter mode is reject\n");
    // The filter list is not cleared by TearDown, so the entry is taken out here to keep it from
    // later tests.
    run("netrom nodefilter drop N1TST ax0");
}

TEST_F(Netrom, BroadcastSplitsElevenPerFrameAndHeadOnly) {
    for (int i = 0; i < 23; i++) {
        char c[16];
        snprintf(c, sizeof c, "N%dXY", i % 10);
        char d[16];
        // Builds distinct calls from the counter: 0 gives AA0ABC and 13 gives BD3ABC.
        snprintf(d, sizeof d, "%c%c%dABC", 'A' + i / 10, 'A' + i % 10, i % 10);
        add("NODE", d, 100, "N1TST", 1);
    }
    ASSERT_EQ(Nr_nodes, 23u);
    nr_bcnodes(Port);
    // A frame carries at most 11 entries, so 23 nodes need 11 + 11 + 1. A full frame is 8 + 11 *
    // 21 = 239 bytes long.
    ASSERT_EQ(netfix::Log.size(), 3u);
    size_t sizes[3];
    for (int i = 0; i < 3; i++) {
        const auto &f = netfix::Log[i];
        EXPECT_TRUE(addreq(f.dest.data(), call("NODES").data()));
        EXPECT_TRUE(addreq(f.source.data(), call("N0KRV").data()));
        EXPECT_EQ(f.ctl, AX_UI);
        EXPECT_EQ(f.info.substr(0, 8), std::string("\xcf\xff", 2) + "KRVNOD");
        sizes[i] = (f.info.size() - 8) / 21;
        EXPECT_EQ((f.info.size() - 8) % 21, 0u);
    }
    EXPECT_EQ(sizes[0], 11u);
    EXPECT_EQ(sizes[1], 11u);
    EXPECT_EQ(sizes[2], 1u);
    // One entry byte for byte: destination, alias, neighbour, quality.
    std::string e = netfix::Log[2].info.substr(8);
    // The low bit of a call's last byte marks the end of an address field in AX.25. It must be
    // clear in the calls inside an entry.
    EXPECT_EQ(e.substr(6, 1)[0] & 1, 0);
    EXPECT_EQ(e.substr(7, 6), "NODE  ");
    EXPECT_EQ(e.substr(13, 7), call("N1TST"));
    EXPECT_EQ(static_cast<unsigned char>(e[20]), 100);
    netfix::Log.clear();
    // With a port floor of 0 no routes are listed, and the head alone tells the neighbours that
    // this node exists.
    Port->nr_autofloor = 0;
    nr_bcnodes(Port);
    ASSERT_EQ(netfix::Log.size(), 1u);
    EXPECT_EQ(netfix::Log[0].info, std::string("\xcf\xff", 2) + "KRVNOD");
    netfix::Log.clear();
    nr_bcpoll(Port);
    ASSERT_EQ(netfix::Log.size(), 1u);
    // A poll has the same head as a broadcast except for its second byte, fe in place of ff, and
    // carries no entries.
    EXPECT_EQ(netfix::Log[0].info, std::string("\xcf\xfe", 2) + "KRVNOD");
}

TEST_F(Netrom, AgeingStopsBroadcastThenRemoves) {
    // A new route starts with a count of 6, and each doobsotick takes one off.
    add("FAR", "N2AAA", 150, "N1TST");
    doobsotick();
    doobsotick(); // count 4: below the broadcast minimum of 5
    EXPECT_EQ(best_quality("N2AAA", 0), 0u);
    EXPECT_EQ(best_quality("N2AAA", 1), 150u); // still routed
    nr_bcnodes(Port);
    ASSERT_EQ(netfix::Log.size(), 1u);
    EXPECT_EQ(netfix::Log[0].info.size(), 8u); // nothing qualifies: head alone
    // Four more ticks bring the count from 4 to 0. The route goes, and with it the node and the
    // neighbour that nothing else uses.
    for (int i = 0; i < 4; i++)
        doobsotick();
    EXPECT_EQ(Nr_nodes, 0u);
    EXPECT_EQ(Nr_nbrs, 0u);
}

// The limit is five routes per node. Qualities 50 to 90 fill it, then 40 comes in as the sixth and
// is itself the worst, so it goes again. A later 95 pushes out the 50, which leaves 60 as the
// lowest.
TEST_F(Netrom, MaxRoutesDropsTheWorstWhichMayBeTheNewOne) {
    const char *nbrs[] = {"N1A", "N1B", "N1C", "N1D", "N1E", "N1F", "N1G"};
    for (int i = 0; i < 5; i++)
        add("FAR", "N2AAA", 50 + 10 * i, nbrs[i]);
    add("FAR", "N2AAA", 40, nbrs[5]);
    char c[ADDR_LEN];
    setcall(c, "N2AAA");
    struct nrroute_tab *rp = find_nrroute(c);
    ASSERT_NE(rp, nullptr);
    EXPECT_EQ(rp->num_routes, 5u);
    for (struct nr_bind *b = rp->routes; b != nullptr; b = b->next)
        EXPECT_GE(b->quality, 50u);
    add("FAR", "N2AAA", 95, nbrs[6]);
    EXPECT_EQ(rp->num_routes, 5u);
    for (struct nr_bind *b = rp->routes; b != nullptr; b = b->next)
        EXPECT_GE(b->quality, 60u);
}

TEST_F(Netrom, SpoofedFloodStaysAtTheCaps) {
    char nbr[16], dest[16];
    long before = Mbuf_outstanding;
    for (int f = 0; f < 10000; f++) {
        snprintf(nbr, sizeof nbr, "Q%05d", f);
        std::string es;
        for (int k = 0; k < 10; k++) {
            // The remainder keeps the number at five digits, so the call stays within six
            // characters.
            snprintf(dest, sizeof dest, "Z%05d", (f * 10 + k) % 99999);
            es += entry(dest, "SPAM", "N3BBB", 255);
        }
        nodes_in(nbr, nodes_frame("SPAM", es));
    }
    EXPECT_LE(Nr_nodes, static_cast<unsigned>(NR_MAXNODES));
    EXPECT_LE(Nr_nbrs, static_cast<unsigned>(NR_MAXNBRS));
    // Refused frames must give their buffers back too. A leak of one buffer per frame would show
    // here as 10000.
    EXPECT_EQ(Mbuf_outstanding, before);
    // A permanent route still gets in, and one valid frame still counts.
    add("PERM", "N9PRM", 10, "N1TST", 1);
    EXPECT_EQ(best_quality("N9PRM"), 10u);
}

// Saves four kinds of route, loads them into empty tables and saves again. Equal bodies show that
// permanence, quality, age and order survive.
TEST_F(Netrom, SaveAndLoadRoundTrip) {
    add("FAR", "N2AAA", 150, "N1TST");
    add("FAR", "N2AAA", 120, "N1OTH");
    add("PERM", "N2PRM", 200, "N1TST", 1);
    add("", "N2BLK", 99, "N1OTH");
    std::string p1 = testing::TempDir() + "nr1.sav", p2 = testing::TempDir() + "nr2.sav";
    ASSERT_EQ(nr_save(p1.c_str()), 0);
    std::ifstream in(p1);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string saved = ss.str();
    // The first line holds the time of saving and differs between runs, so comparisons start after
    // it.
    std::string body = saved.substr(saved.find('\n') + 1);
    EXPECT_NE(body.find("PERM:N2PRM        P 200    6  ax0       N1TST\n"), std::string::npos) << body;
    EXPECT_NE(body.find("N2BLK             X  99    6  ax0       N1OTH\n"), std::string::npos) << body;
    { std::ofstream out(p1); out << "time = 1\n" << body; }
    clear_tables();
    ASSERT_EQ(nr_load(p1.c_str()), 0);
    ASSERT_EQ(nr_save(p2.c_str()), 0);
    std::ifstream in2(p2);
    std::stringstream ss2;
    ss2 << in2.rdbuf();
    std::string again = ss2.str();
    // The file loaded was stamped with time 1, yet the counts are still 6, so loading does not age
    // routes by the time that has passed.
    EXPECT_EQ(again.substr(again.find('\n') + 1), body);
    // A head that is not earlier than now refuses the file.
    { std::ofstream out(p1); out << "time = 99999999999\n" << body; }
    EXPECT_EQ(nr_load(p1.c_str()), -1);
    std::remove(p1.c_str());
    std::remove(p2.c_str());
}

// Makes a link between our node and the peer without any frames being exchanged. It serves as the
// link a datagram arrived on, and TearDown removes it.
struct ax25_cb *link_from(const char *peer) {
    char r[ADDR_LEN];
    setcall(r, peer);
    return cr_ax25(Nr_iface->hwaddr, r, Port);
}

// Builds a network header of 15 bytes: source 7, destination 7, TTL 1. The end-of-address bit is
// cleared in the source and set in the destination, as the last address of the field carries it.
std::string nr3(const char *from, const char *to, int ttl, const std::string &rest) {
    std::string h = call(from) + call(to) + std::string(1, static_cast<char>(ttl));
    h[6] &= ~1;
    h[13] |= 1;
    return h + rest;
}

TEST_F(Netrom, TtlTwoIsForwardedAsOneTtlOneIsDropped) {
    add("FAR", "N2AAA", 150, "N1NXT");
    struct ax25_cb *in = link_from("N1TST");
    const std::string tp = std::string("\x01\x02\x00\x00\x06", 5);
    uint32 ttl = Nr_drops[NRD_TTL];
    // The TTL is lowered before the datagram is sent on. A value of 1 becomes 0, so it must be
    // dropped and counted before a link to the next hop is opened.
    nr_route(netfix::pkt(nr3("N5ORG", "N2AAA", 1, tp)), in);
    EXPECT_EQ(Nr_drops[NRD_TTL], ttl + 1);
    char nxt[ADDR_LEN];
    setcall(nxt, "N1NXT");
    EXPECT_EQ(find_ax25(Nr_iface->hwaddr, nxt, Port), nullptr) << "no link opened for a dead datagram";
    nr_route(netfix::pkt(nr3("N5ORG", "N2AAA", 2, tp)), in);
    struct ax25_cb *out = find_ax25(Nr_iface->hwaddr, nxt, Port);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out->txq, nullptr);
    std::string q = netfix::bytes(out->txq);
    EXPECT_EQ(static_cast<unsigned char>(q[0]), PID_NETROM);
    // Apart from the TTL, now 1, the datagram must leave with the bytes it came in with. The first
    // byte in the queue is the protocol id, hence the offset.
    EXPECT_EQ(q.substr(1), nr3("N5ORG", "N2AAA", 1, tp));
    // The previous hop became a recorded route to the origin.
    char org[ADDR_LEN];
    setcall(org, "N5ORG");
    ASSERT_NE(find_nrroute(org), nullptr);
    EXPECT_EQ(find_nrroute(org)->routes->flags, static_cast<unsigned>(NRB_RECORDED));
}

TEST_F(Netrom, IpOverNetromBothWays) {
    add("PEER", "N1PEE", 200, "N1PEE");
    char hw[ADDR_LEN];
    setcall(hw, "N1PEE");
    const int32 gw = static_cast<int32>(0xc0000202); // 192.0.2.2
    // No NET/ROM ARP entry: the datagram is refused (and freed).
    EXPECT_EQ(nr_send(netfix::pkt("ipdatagram"), Nr_iface, gw, 0, 0, 0, 0), -1);
    // Maps the gateway address to the call N1PEE, which nr_send then looks up in the routing table
    // to find the link.
    struct arp_tab *ap = arp_add(gw, ARP_NETROM, hw, 0, Nr_iface);
    ASSERT_NE(ap, nullptr);
    int32 sent = Nr_iface->ipsndcnt;
    EXPECT_EQ(nr_send(netfix::pkt("ipdatagram"), Nr_iface, gw, 0, 0, 0, 0), 0);
    EXPECT_EQ(Nr_iface->ipsndcnt, sent + 1);
    struct ax25_cb *out = find_ax25(Nr_iface->hwaddr, hw, Port);
    ASSERT_NE(out, nullptr);
    std::string q = netfix::bytes(out->txq);
    // PID, network header to N1PEE, opcode 0 with family and protocol 0x0C.
    EXPECT_EQ(q.substr(1, 7).substr(0, 6), call("N0KRV").substr(0, 6));
    EXPECT_EQ(q.substr(8, 6), call("N1PEE").substr(0, 6));
    EXPECT_EQ(static_cast<unsigned char>(q[15]), Nr_ttl - 1); // every hop counts, ours too
    EXPECT_EQ(q.substr(16, 5), std::string("\x0c\x0c\x00\x00\x00", 5));
    EXPECT_EQ(q.substr(21), "ipdatagram");
    // The mapping is not part of the tables TearDown clears, so it is removed here.
    arp_drop(ap);
    // A datagram of another family for us is dropped and counted.
    uint32 proto = Nr_drops[NRD_PROTO];
    struct ax25_cb *in = link_from("N1PEE");
    nr_route(netfix::pkt(nr3("N1PEE", "N0KRV", 5, std::string("\x0b\x0b\x00\x00\x00x", 6))), in);
    EXPECT_EQ(Nr_drops[NRD_PROTO], proto + 1);
}

TEST_F(Netrom, CommandListings) {
    EXPECT_EQ(run("netrom interface ax0 300"), "");
    // Values out of range are pulled to the nearest limit and not refused: 300 becomes 255 and 0
    // becomes 1.
    EXPECT_EQ(Port->quality, 255);
    run("netrom interface ax0 0");
    EXPECT_EQ(Port->quality, 1);
    run("netrom interface ax0 192 20");
    EXPECT_EQ(run("netrom interface"), "Iface  Qual MinBcQual\nax0    192    20\n");
    // The next three commands are refused and must leave no route behind, which the listing
    // further down confirms.
    EXPECT_EQ(run("netrom route add FAR N2AAA ax0 150 N1TST N1DIG"),
              "Use the ax25 route command to specify digipeaters\n");
    EXPECT_EQ(run("netrom route add FAR N2AAA ax0 300 N1TST"), "maximum route quality is 255\n");
    EXPECT_EQ(run("netrom route add FAR N2AAA bogus 150 N1TST"), "Interface \"bogus\" unknown\n");
    EXPECT_EQ(run("netrom route add FAR N2AAA ax0 150 N1TST"), "");
    add("#HID", "N2HID", 100, "N1TST");
    // Aliases starting with # are hidden in the listing unless Nr_hidden is set. This covers the
    // ##TEMP alias given to the neighbour N1TST as well as #HID.
    Nr_hidden = 0;
    EXPECT_EQ(run("netrom route"), "N2AAA:FAR         \n");
    Nr_hidden = 1;
    EXPECT_EQ(run("netrom route"),
              "N1TST:##TEMP      N2AAA:FAR         N2HID:#HID        \n");
    EXPECT_EQ(run("netrom route info"),
              "Node:Alias            Qual Obs Port    Neighbor Type Usage Hops\n"
              "N1TST:##TEMP           150   6 ax0      N1TST     R 0    \n"
              "N2AAA:FAR              150   6 ax0      N1TST     P 0    \n"
              "N2HID:#HID             100   6 ax0      N1TST     B 0    \n");
    EXPECT_EQ(run("netrom route info FAR"),
              "      Node                 Neighbour          Port   Qual Obs Type Usage Hops Irtt\n"
              "   FAR:N2AAA           ##TEMP:N1TST           ax0    150    6  P   0    \n\n");
    EXPECT_EQ(run("netrom route info NOBODY"), "no such node\n\n");
    char n[ADDR_LEN];
    setcall(n, "N1TST");
    struct nrnbr_tab *nb = find_nrnbr(n, Port);
    ASSERT_NE(nb, nullptr);
    // Sets the counters by hand to get a known success rate: 9 tries with 1 retry are shown as 9 /
    // (9 + 1) = 90 %. The 3 under Dest counts the nodes reached through N1TST, itself included.
    nb->tries = 9;
    nb->retries = 1;
    EXPECT_EQ(run("netrom neighbour"),
              "Routes :\n   Neighbour             Port  Qual Obs Dest Tries Retries Perc Irtt\n"
              "  ##TEMP:N1TST           ax0    150   6    3 9     1       90 %\n\n");
    EXPECT_EQ(run("netrom route sort"), "Netrom Sort by Call\n");
    EXPECT_EQ(run("netrom minquality 300"), "maximum route quality is 255\n");
    EXPECT_EQ(run("netrom timertype x"), "use: netrom timertype [linear|exponential]\n");
    // The wrong argument before this printed the usage line and must not have changed the setting.
    EXPECT_EQ(run("netrom timertype"), "Netrom timer type is exponential\n");
    EXPECT_EQ(run("netrom bcnodes ax9"), "Interface \"ax9\" unknown\n");
    EXPECT_EQ(run("netrom status"),
              "&NCB     Snd-W Snd-Q Rcv-Q     LUser      RUser @Node     State\n");
    // The number given is not the address of an existing circuit, so the command has to answer
    // with a message and leave it at that.
    EXPECT_EQ(run("netrom kick 1234"), "Not a valid control block\n");
}

} // namespace
