// IP and ICMP dumpers: golden lines in the full and the monitoring layout,
// fragments and checksum errors, the header an ICMP error returns, frames
// cut short, nesting that crafted frames could make arbitrarily deep, and
// the dispatch to a registered transport dumper.
#include <gtest/gtest.h>

#include <string>

#include "trace/trace.h"
#include "trace/traceip.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "kernel/mbuf.h"
#include "socket/sockio.h"
#include "support/ktest.h"

namespace {

const int32 A = static_cast<int32>(0xc0000201); // 192.0.2.1
const int32 B = static_cast<int32>(0xc0000202); // 192.0.2.2
const int32 C = static_cast<int32>(0xc6336401); // 198.51.100.1

struct mbuf *datagram(int32 src, int32 dst, unsigned char proto, struct mbuf *data,
                      uint16 offset = 0, bool mf = false, bool df = false) {
    struct ip ip{};
    ip.version = IPVERSION;
    ip.source = src;
    ip.dest = dst;
    ip.ttl = 64;
    ip.protocol = proto;
    ip.id = 7;
    ip.offset = offset;
    ip.flags.mf = mf;
    ip.flags.df = df;
    ip.length = static_cast<uint16>(IPLEN + len_p(data));
    return htonip(&ip, data, IP_CS_NEW);
}

struct mbuf *icmpmsg(unsigned char type, unsigned char code, struct mbuf *data) {
    struct icmp icmp{};
    icmp.type = type;
    icmp.code = code;
    if (type == ICMP_ECHO) {
        icmp.args.echo.id = 1;
        icmp.args.echo.seq = 2;
    }
    return htonicmp(&icmp, data);
}

// One buffer holding the whole packet, so tests can patch any byte.
struct mbuf *flat(struct mbuf *bp) {
    uint16 n = len_p(bp);
    struct mbuf *out = ambufw(n);
    out->cnt = pullup(&bp, out->data, n);
    free_p(bp);
    return out;
}

std::string Udp_seen;
void fake_udp(int s, struct mbuf **bpp, int32 src, int32 dst, int) {
    Udp_seen = std::to_string(len_p(*bpp)) + (src == A && dst == C ? " A->C" : " ?");
    usputs(s, " [udp]\n");
}

class TraceIp : public ::testing::Test {
protected:
    void SetUp() override {
        ktest_init();
        traceip_init();
        ktest_capture_begin();
        mbufs = Mbuf_outstanding;
        Trace_compact = 0;
    }
    void TearDown() override {
        Trace_compact = 0;
        trace_set_ipproto(UDP_PTCL, nullptr);
        ktest_capture_end();
        EXPECT_EQ(Mbuf_outstanding, mbufs) << "mbufs leaked";
    }
    std::string show(struct mbuf *bp, int compact = 0) {
        Trace_compact = compact;
        ip_dump(Curproc->output, &bp, 1);
        free_p(bp);
        return ktest_output();
    }
    long mbufs = 0;
};

TEST_F(TraceIp, GoldenLines) {
    EXPECT_EQ(show(datagram(A, B, ICMP_PTCL, icmpmsg(ICMP_ECHO, 0, qdata("abcd", 4)))),
              "IP: len 32 192.0.2.1->192.0.2.2 ihl 20 ttl 64 prot ICMP\n"
              "ICMP: type Echo Request id 1 seq 2\n");
    EXPECT_EQ(show(datagram(A, B, ICMP_PTCL, icmpmsg(ICMP_ECHO, 0, qdata("abcd", 4))), 1),
              " 192.0.2.1->192.0.2.2 ICMP Echo Request\n");
    // A later fragment stops after the IP line; flags and offset shown.
    EXPECT_EQ(show(datagram(A, B, ICMP_PTCL, qdata("12345678", 8), 1480, true)),
              "IP: len 28 192.0.2.1->192.0.2.2 ihl 20 ttl 64 id 7 offs 1480 MF\n");
    // An error shows the header it returns.
    struct mbuf *inner = datagram(B, C, UDP_PTCL, qdata("\x04\xd2\x00\x35\x00\x10\x00\x00", 8),
                                  0, false, true);
    EXPECT_EQ(show(datagram(A, B, ICMP_PTCL, icmpmsg(ICMP_DEST_UNREACH, 3, inner))),
              "IP: len 56 192.0.2.1->192.0.2.2 ihl 20 ttl 64 prot ICMP\n"
              "ICMP: type Unreachable code Port\n"
              "Returned IP: len 28 192.0.2.2->198.51.100.1 ihl 20 ttl 64 DF prot UDP\n");
    EXPECT_EQ(show(datagram(A, B, ICMP_PTCL, icmpmsg(ICMP_TIME_EXCEED, 0, nullptr)), 1),
              " 192.0.2.1->192.0.2.2 ICMP Time ExceededTime-to-live\nReturned bad header\n");
    EXPECT_EQ(show(datagram(A, B, 200, qdata("x", 1))),
              "IP: len 21 192.0.2.1->192.0.2.2 ihl 20 ttl 64 prot 200\n");
}

TEST_F(TraceIp, ChecksumErrorsAndShortFrames) {
    struct mbuf *bp = flat(datagram(A, B, ICMP_PTCL, icmpmsg(ICMP_ECHO, 0, qdata("abcd", 4))));
    bp->data[8] = 3;   // TTL changed: header checksum now wrong
    bp->data[27] ^= 1; // ICMP sequence changed: its checksum wrong too
    std::string out = show(bp);
    EXPECT_NE(out.find("ttl 3 CHECKSUM ERROR ("), std::string::npos) << out;
    EXPECT_NE(out.find("ICMP: type Echo Request id 1 seq 3 CHECKSUM ERROR ("), std::string::npos)
        << out;
    EXPECT_EQ(show(qdata("\x45\x00\x00\x14", 4)), "IP: bad header\n");
    // IHL says 60 bytes, only 20 are there.
    struct mbuf *longhdr = flat(datagram(A, B, ICMP_PTCL, nullptr));
    longhdr->data[0] = 0x4f;
    EXPECT_EQ(show(longhdr), "IP: bad header\n");
    EXPECT_EQ(show(datagram(A, B, ICMP_PTCL, qdata("\x08\x00", 2))),
              "IP: len 22 192.0.2.1->192.0.2.2 ihl 20 ttl 64 prot ICMP\nICMP: bad header\n");
}

TEST_F(TraceIp, NestingIsBounded) {
    struct mbuf *bp = datagram(A, B, ICMP_PTCL, icmpmsg(ICMP_ECHO, 0, nullptr));
    for (int i = 0; i < 20; i++)
        bp = datagram(A, B, IP_PTCL, bp);
    std::string out = show(bp);
    size_t lines = 0;
    for (char c : out)
        lines += c == '\n';
    EXPECT_LE(lines, 6u) << out;
    EXPECT_NE(out.find("...\n"), std::string::npos) << out;
}

TEST_F(TraceIp, TransportDumperGetsItsDataAndAddresses) {
    ASSERT_EQ(trace_set_ipproto(UDP_PTCL, fake_udp), 0);
    EXPECT_EQ(trace_set_ipproto(256, fake_udp), -1);
    // Link padding after the datagram is not handed on.
    struct mbuf *bp = datagram(A, C, UDP_PTCL, qdata("12345678abc", 11));
    append(&bp, qdata("PADPAD", 6));
    EXPECT_EQ(show(bp, 1), " 192.0.2.1->198.51.100.1 UDP  [udp]\n");
    EXPECT_EQ(Udp_seen, "11 A->C");
}

} // namespace
