// AX.25 over IP and UDP: the FCS against RFC 1662's check value, attach
// errors and defaults, what axip_raw sends (IP protocol 93, or UDP on the
// slot's ports, FCS low byte first), input slot selection by sender and port
// pair, the drops (unknown sender, too short, bad FCS), and detach freeing
// the slot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ax25/ax25.h"
#include "ax25/ax25addr.h"
#include "inet/axip.h"
#include "iface/iface.h"
#include "inet/ip.h"
#include "inet/netuser.h"
#include "inet/udp.h"
#include "kernel/mbuf.h"
#include "support/ktest.h"
#include "support/netfix.h"

namespace {

using netfix::bytes;
using netfix::call;
using netfix::pkt;
using netfix::Sent;

const int32 Host = static_cast<int32>(0xc0000201); // 192.0.2.1
const int32 Other = static_cast<int32>(0xc0000209);

// A UI frame from N1TST to N0KRV-1.
std::string frame() {
    std::string f = call("N0KRV-1") + call("N1TST");
    f[13] |= AX_EBIT;
    return f + "\x03\xf0hello";
}

std::string with_fcs(const std::string &f) {
    uint16 fcs = axip_fcs(reinterpret_cast<const uint8_t *>(f.data()), static_cast<long>(f.size()));
    return f + std::string{static_cast<char>(fcs & 0xff), static_cast<char>(fcs >> 8)};
}

class Axip_ : public netfix::NetTest {
protected:
    void start_modules() override {
        udp_init();
        ax25_init();
        init_max_ax25(3);
        setcall(Mycall, "N0KRV");
    }
    void SetUp() override {
        NetTest::SetUp();
        memset(Axip_drops, 0, sizeof Axip_drops);
    }
    void TearDown() override {
        for (const char *n : {"axu0", "axu1", "axu2", "axi0"})
            if (struct iface *ifp = if_lookup(n))
                if_detach(ifp);
        NetTest::TearDown();
    }
    // Delivers wire bytes as IP (udp null: protocol 93) or UDP would.
    void deliver(int32 src, const std::string &wire, const struct udp *udp = nullptr) {
        struct ip ip{};
        ip.source = src;
        ip.protocol = udp == nullptr ? AX25_PTCL : UDP_PTCL;
        if (udp == nullptr)
            axip_input(nullptr, &ip, pkt(wire), 0);
        else
            axudp_input(nullptr, &ip, udp, pkt(wire), 0);
    }
};

TEST_F(Axip_, FcsMatchesTheRfc1662CheckValue) {
    // RFC 1662: the FCS-16 of "123456789" is 0x906e.
    const char *t = "123456789";
    EXPECT_EQ(axip_fcs(reinterpret_cast<const uint8_t *>(t), 9), 0x906e);
    // Over a chain of several buffers the same.
    struct mbuf *bp = pkt("1234");
    bp->next = pkt("56789");
    EXPECT_EQ(axip_fcs_p(bp), 0x906e);
    free_p(bp);
}

TEST_F(Axip_, AttachErrorsAndDefaults) {
    struct Case {
        const char *line;
        const char *out;
    };
    const Case cases[] = {
        {"attach axudp axudp77 256 192.0.2.1", "interface max 6 chars\n"},
        {"attach axudp axu0 256 no.such.host", "invalid address\n"},
        {"attach axudp axu0 256 192.0.2.1 N0KRV-1 0", "invalid source port\n"},
        {"attach axudp axu0 256 192.0.2.1 N0KRV-1 70000", "invalid source port\n"},
        {"attach axudp axu0 256 192.0.2.1 - 10093 0", "invalid destination port\n"},
        {"attach axudp axu0 256 192.0.2.1", ""},
        {"attach axip axu0 256 192.0.2.1", "interface axu0 already attached\n"},
        {"attach axip axi0 256 192.0.2.1 N0KRV-7", ""},
        {"attach axudp axu1 256 192.0.2.1 - 10093 10094", ""},
        {"attach axudp axu2 256 192.0.2.9", "too many AX25 interfaces attached\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.out);
    }
    struct iface *u0 = if_lookup("axu0"), *i0 = if_lookup("axi0"), *u1 = if_lookup("axu1");
    ASSERT_NE(u0, nullptr);
    ASSERT_NE(i0, nullptr);
    ASSERT_NE(u1, nullptr);
    EXPECT_EQ(Axip[u0->dev].source, AXIP_DEFPORT);
    EXPECT_EQ(Axip[u0->dev].dest, AXIP_DEFPORT);
    EXPECT_EQ(Axip[i0->dev].source, 0);
    EXPECT_EQ(Axip[u1->dev].source, 10093);
    EXPECT_EQ(Axip[u1->dev].dest, 10094);
    EXPECT_EQ(std::string(u0->hwaddr, ADDR_LEN), call("N0KRV"));
    EXPECT_EQ(std::string(u1->hwaddr, ADDR_LEN), call("N0KRV"));
    EXPECT_EQ(std::string(i0->hwaddr, ADDR_LEN), call("N0KRV-7"));
    EXPECT_EQ(u0->mtu, 256);
    EXPECT_EQ(u0->type, CLASS_AX25);
    EXPECT_NE(run("ifconfig axu1").find("         AXIP dest 192.0.2.1\n"), std::string::npos);

    // Detach frees the slot: its port pair is no tunnel any more.
    struct udp u{};
    u.source = 10093;
    u.dest = 10094;
    EXPECT_TRUE(axudp_frame(&u));
    if_detach(u1);
    EXPECT_FALSE(axudp_frame(&u));
    EXPECT_EQ(run("attach axudp axu2 256 192.0.2.9"), "");
}

TEST_F(Axip_, OutputAppendsFcsLowByteFirst) {
    run("attach axip axi0 256 192.0.2.1");
    run("attach axudp axu0 256 192.0.2.1 - 10093 10094");
    const std::string f = frame();
    ASSERT_EQ(axip_raw(if_lookup("axi0"), pkt(f)), 0);
    ASSERT_EQ(axip_raw(if_lookup("axu0"), pkt(f)), 0);
    ktest_settle();
    ASSERT_EQ(Sent.size(), 2u);
    struct mbuf *bp = pkt(Sent[0]);
    struct ip ip{};
    ASSERT_EQ(ntohip(&ip, &bp), IPLEN);
    EXPECT_EQ(ip.protocol, AX25_PTCL);
    EXPECT_EQ(ip.dest, Host);
    EXPECT_EQ(bytes(bp), with_fcs(f));
    free_p(bp);
    bp = pkt(Sent[1]);
    ASSERT_EQ(ntohip(&ip, &bp), IPLEN);
    EXPECT_EQ(ip.protocol, UDP_PTCL);
    struct udp u{};
    ASSERT_EQ(ntohudp(&u, &bp), 0);
    EXPECT_EQ(u.source, 10093);
    EXPECT_EQ(u.dest, 10094);
    EXPECT_EQ(bytes(bp), with_fcs(f));
    free_p(bp);
    EXPECT_EQ(if_lookup("axu0")->rawsndcnt, 1);
}

TEST_F(Axip_, InputGoesToTheSlotOfSenderAndPortsOrIsDropped) {
    // An IP tunnel and two UDP tunnels to one host.
    run("attach axip axi0 256 192.0.2.1");
    run("attach axudp axu0 256 192.0.2.1");
    run("attach axudp axu1 256 192.0.2.1 - 10093 10093");
    struct iface *i0 = if_lookup("axi0"), *u0 = if_lookup("axu0"), *u1 = if_lookup("axu1");
    const std::string good = with_fcs(frame());
    struct udp p93{}, p10093{};
    p93.source = p93.dest = 93;
    p10093.source = p10093.dest = 10093;
    deliver(Host, good);
    deliver(Host, good, &p10093);
    deliver(Host, good, &p10093);
    deliver(Host, good, &p93);
    EXPECT_EQ(i0->rawrecvcnt, 1);
    EXPECT_EQ(u1->rawrecvcnt, 2);
    EXPECT_EQ(u0->rawrecvcnt, 1);

    struct Case {
        const char *name;
        int32 src;
        std::string wire;
        enum axip_drop why;
    };
    std::string badfcs = good;
    badfcs[badfcs.size() - 2] ^= 1;
    std::string badframe = good;
    badframe[3] ^= 0x40;
    const Case cases[] = {
        {"unknown sender", Other, good, AXIPD_NOSLOT},
        {"FCS bytes damaged", Host, badfcs, AXIPD_FCS},
        {"frame damaged", Host, badframe, AXIPD_FCS},
        {"two bytes", Host, good.substr(0, 2), AXIPD_SHORT},
        {"one byte", Host, good.substr(0, 1), AXIPD_SHORT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32 before = Axip_drops[c.why];
        deliver(c.src, c.wire, &p10093);
        EXPECT_EQ(Axip_drops[c.why], before + 1);
    }
    EXPECT_EQ(u1->rawrecvcnt, 2);
    // A UDP port pair no slot has, from a known host: not ours either.
    struct udp other{};
    other.source = 10093;
    other.dest = 93;
    deliver(Host, good, &other);
    EXPECT_EQ(Axip_drops[AXIPD_NOSLOT], 2u);
    ktest_settle();
}

// A resolver whose answer for "gw.example" the test changes; it records the
// process each lookup ran in.
int32 Gw_addr;
std::vector<std::string> Resolved_in;
int32 fake_resolve(const char *name) {
    Resolved_in.push_back(Curproc->name);
    if (strcmp(name, "gw.example") == 0)
        return Gw_addr;
    return aton(name);
}

TEST_F(Axip_, HostNamesAreResolvedAgainOutsideTheTimerProcess) {
    Inet_resolver.resolve = fake_resolve;
    Gw_addr = Host;
    EXPECT_EQ(run("attach axudp axu0 256 gw.example N0KRV-1 10093 10093"), "");
    ktest_settle();
    struct iface *ifp = if_lookup("axu0");
    ASSERT_NE(ifp, nullptr);
    const int slot = ifp->dev;
    EXPECT_EQ(Axip[slot].ipaddr, static_cast<uint32>(Host));
    auto half_hour = [] { ktest_advance(static_cast<int>(AXIP_RESOLVE_MS / MSPTICK) + 2); };

    Resolved_in.clear();
    Gw_addr = Other;
    half_hour();
    EXPECT_EQ(Axip[slot].ipaddr, static_cast<uint32>(Other));
    ASSERT_FALSE(Resolved_in.empty());
    for (const auto &p : Resolved_in)
        EXPECT_EQ(p, "axip resolver");
    // Not resolved: the last address is kept, and it is tried again later.
    Gw_addr = 0;
    half_hour();
    EXPECT_EQ(Axip[slot].ipaddr, static_cast<uint32>(Other));
    Gw_addr = Host;
    half_hour();
    EXPECT_EQ(Axip[slot].ipaddr, static_cast<uint32>(Host));
    // A dotted quad is never looked up again.
    EXPECT_EQ(run("attach axudp axu1 256 192.0.2.9 - 10094 10094"), "");
    Resolved_in.clear();
    half_hour();
    EXPECT_EQ(Resolved_in.size(), 1u); // gw.example only
    // Detached, the slot gets no address from a pending resolution.
    if_detach(ifp);
    half_hour();
    EXPECT_EQ(Axip[slot].ipaddr, 0u);
    Inet_resolver.resolve = nullptr;
}

} // namespace
