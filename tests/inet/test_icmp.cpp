// ICMP: echo answers keep id, sequence and data; bad input is counted and
// never answered; no error is generated about an error (or a later
// fragment, or a broadcast); errors reach the transport they concern; a
// one-shot ping's reply is printed only to the ping that is waiting for it;
// the icmp commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iface/iface.h"
#include "inet/icmp.h"
#include "inet/ip.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "support/ktest.h"
#include "support/netfix.h"

namespace {

using netfix::bytes;
using netfix::Sent;

// The literal has its top bit set, so it does not fit a signed 32-bit value, and the cast makes
// the conversion explicit. Me plays the host under test and Peer the sender that replies and
// errors go back to.
const int32 Me = static_cast<int32>(0xc0000202);   // 192.0.2.2
const int32 Peer = static_cast<int32>(0xc0000201); // 192.0.2.1

// A packet made of several buffers, to exercise the checksum across them.
struct mbuf *chain(const std::string &data, size_t piece) {
    // Starts as null and stays null for empty data. piece must not be 0, or the loop would never
    // advance, and must fit 16 bits. With 333 bytes and a piece of 7 it builds 47 full buffers and
    // a last one of 4.
    struct mbuf *bp = nullptr;
    for (size_t at = 0; at < data.size(); at += piece) {
        size_t n = std::min(piece, data.size() - at);
        append(&bp, qdata(data.data() + at, static_cast<uint16>(n)));
    }
    return bp;
}

struct Parsed {
    struct ip ip;
    struct icmp icmp;
    std::string data; // after the ICMP header
    uint16 icmpsum;   // checksum over the whole ICMP message (0 when valid)
};
// Takes a sent datagram apart in wire order: IP header, then ICMP header, then data. The length
// goes through a uint16, which just holds the largest datagram used here, 65507 + 8 + 20 = 65535
// bytes.
Parsed parse(const std::string &dgram) {
    Parsed p{};
    struct mbuf *bp = qdata(dgram.data(), static_cast<uint16>(dgram.size()));
    EXPECT_GE(ntohip(&p.ip, &bp), IPLEN);
    // Summed while the ICMP header is still at the front of the chain, since ntohicmp takes it off
    // next. A sum that includes a correct checksum field comes out as 0.
    p.icmpsum = cksum(nullptr, bp, len_p(bp));
    EXPECT_EQ(ntohicmp(&p.icmp, &bp), 0);
    p.data = bytes(bp);
    free_p(bp);
    return p;
}

// datalen counts the bytes after the IP header. A caller that wants a length disagreeing with the
// message passes a different number here, as the bad input test does.
struct ip header(int32 src, int32 dst, uint16 datalen, unsigned char proto = ICMP_PTCL) {
    struct ip ip = netfix::ip_header(src, dst, datalen, proto);
    ip.id = 4321;
    return ip;
}

struct mbuf *message(unsigned char type, unsigned char code, uint16 id, uint16 seq,
                     const std::string &data, size_t piece = 4096) {
    struct icmp icmp{};
    icmp.type = type;
    icmp.code = code;
    // Only the echo types use id and seq. For other types the two parameters are ignored, so
    // callers may pass anything there.
    if (type == ICMP_ECHO || type == ICMP_ECHO_REPLY) {
        icmp.args.echo.id = id;
        icmp.args.echo.seq = seq;
    }
    return htonicmp(&icmp, data.empty() ? nullptr : chain(data, piece));
}

// Hands a message to icmp_input as IP would: header parsed, data after it.
void deliver(int32 src, int32 dst, struct mbuf *msg, int rxbroadcast = 0, unsigned char tos = 0) {
    // The header length comes from the message itself, so it is consistent by construction. The
    // callers do not free msg afterwards, because icmp_input takes it over.
    struct ip ip = header(src, dst, len_p(msg));
    ip.tos = tos;
    icmp_input(nullptr, &ip, msg, rxbroadcast);
}

int32 mib(int i) {
    return Icmp_mib[i].value.integer;
}

// Globals, because rec_link is installed as a plain function pointer and has no argument to carry
// a test's own state. SetUp resets only Link_calls; the other values mean something only once it
// is above 0.
int32 Link_calls;
int32 Link_src, Link_dst, Link_sender;
unsigned char Link_type, Link_code;
void rec_link(int32 icsource, int32 source, int32 dest, unsigned char type, unsigned char code,
              struct mbuf **) {
    Link_calls++;
    Link_sender = icsource;
    Link_src = source;
    Link_dst = dest;
    Link_type = type;
    Link_code = code;
}

// Resets the global ICMP state before each test, so that tests can expect absolute counter values.
// The netfix base records what is sent in Sent, and input goes in through deliver or icmp_input
// directly.
class Icmp : public netfix::NetTest {
protected:
    void start_modules() override {
        icmp_init();
    }
    void SetUp() override {
        NetTest::SetUp();
        for (auto &m : Icmp_mib)
            m.value.integer = 0;
        memset(Icmp_drops, 0, sizeof Icmp_drops);
        Link_calls = 0;
        // The Commands test leaves echo off and tracing at 2. Restoring both here keeps the other
        // tests independent of the order they run in.
        Icmp_echo = 1;
        Icmp_trace = 0;
    }
    void TearDown() override {
        // Takes rec_link out again, so a later test's TCP errors do not reach this test's
        // recorder.
        icmp_link_set(TCP_PTCL, nullptr);
        NetTest::TearDown();
    }
};

TEST_F(Icmp, EchoRequestOfAnySizeIsAnsweredWithTheSameData) {
    struct Case {
        const char *name;
        size_t len;
        size_t piece; // buffer size the request arrives in
    };
    // 333 bytes in pieces of 7 make the checksum carry half a 16-bit word over buffer boundaries.
    // 65507 bytes is the most an echo can hold: with 8 bytes of ICMP and 20 of IP header it
    // reaches 65535.
    const Case cases[] = {
        {"empty", 0, 1}, {"one byte", 1, 1}, {"odd across buffers", 333, 7},
        {"typical", 56, 4096}, {"large chain", 32000, 1500}, {"near maximum", 65507, 60000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sent.clear();
        std::string data;
        // Steps of 7 run through 256 different byte values before repeating, so lost, swapped or
        // shifted buffers show up in the comparison of the data.
        for (size_t i = 0; i < c.len; i++)
            data.push_back(static_cast<char>(i * 7 + 3));
        deliver(Peer, Me, message(ICMP_ECHO, 0, 0xbeef, 17, data, c.piece), 0, 0x10);
        ktest_settle();
        ASSERT_EQ(Sent.size(), 1u);
        Parsed r = parse(Sent[0]);
        EXPECT_EQ(r.ip.source, Me);
        EXPECT_EQ(r.ip.dest, Peer);
        EXPECT_EQ(r.ip.protocol, ICMP_PTCL);
        EXPECT_EQ(r.ip.tos, 0x10);
        EXPECT_EQ(r.icmp.type, ICMP_ECHO_REPLY);
        EXPECT_EQ(r.icmp.args.echo.id, 0xbeef);
        EXPECT_EQ(r.icmp.args.echo.seq, 17);
        EXPECT_EQ(r.icmpsum, 0) << "reply checksum";
        EXPECT_EQ(r.data, data);
    }
    // The counters are not cleared between cases, so these are totals over the six requests.
    EXPECT_EQ(mib(icmpInMsgs), 6);
    EXPECT_EQ(mib(icmpInEchos), 6);
    EXPECT_EQ(mib(icmpOutEchoReps), 6);
    EXPECT_EQ(mib(icmpInErrors), 0);
}

TEST_F(Icmp, BadInputIsCountedAndNeverAnswered) {
    // Broadcast, corrupted checksum, truncated header, wrong IP length.
    deliver(Peer, Me, message(ICMP_ECHO, 0, 1, 1, "abc"), 1);
    struct mbuf *bad = message(ICMP_ECHO, 0, 1, 1, "abcd");
    // Byte 5 is the low half of the echo id. It is changed after htonicmp has computed the
    // checksum, so the message no longer sums to 0.
    bad->data[5] ^= 0x40;
    deliver(Peer, Me, bad);
    // Half of an 8-byte ICMP header. Its checksum is right, 0x0800 + 0xf7ff = 0xffff, so only the
    // length can be the reason for the drop.
    deliver(Peer, Me, qdata("\x08\x00\xf7\xff", 4));
    {
        struct mbuf *m = message(ICMP_ECHO, 0, 1, 1, "abcd");
        // Claims 4 bytes more than the message has. deliver cannot produce this, as it measures
        // the message, so icmp_input is called directly.
        struct ip ip = header(Peer, Me, static_cast<uint16>(len_p(m) + 4));
        icmp_input(nullptr, &ip, m, 0);
    }
    ktest_settle();
    EXPECT_TRUE(Sent.empty());
    EXPECT_EQ(mib(icmpInMsgs), 4);
    EXPECT_EQ(mib(icmpInErrors), 3); // the short one has a drop counter of its own
    // Echoes are counted by type only once a message has passed the checks, while icmpInMsgs above
    // also counts the rejected ones.
    EXPECT_EQ(mib(icmpInEchos), 0);
    EXPECT_EQ(Icmp_drops[ICMPD_SHORT], 1u);
    // Still alive and answering afterwards.
    deliver(Peer, Me, message(ICMP_ECHO, 0, 1, 1, "ok"));
    ktest_settle();
    EXPECT_EQ(Sent.size(), 1u);
}

TEST_F(Icmp, NoErrorAboutAnError) {
    struct Case {
        unsigned char type; // of the offending ICMP message
        bool answered;
    };
    // The queries and replies that may be complained about are marked true. The five error types
    // and ICMP_ADDR_MASK are expected to be refused.
    const Case cases[] = {
        {ICMP_ECHO_REPLY, true}, {ICMP_DEST_UNREACH, false}, {ICMP_QUENCH, false},
        {ICMP_REDIRECT, false},  {ICMP_ECHO, true},          {ICMP_TIME_EXCEED, false},
        {ICMP_PARAM_PROB, false}, {ICMP_TIMESTAMP, true},    {ICMP_TIME_REPLY, true},
        {ICMP_INFO_RQST, true},  {ICMP_INFO_REPLY, true},    {ICMP_ADDR_MASK, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        Sent.clear();
        struct mbuf *offending = message(c.type, 0, 9, 9, "12345678abcdef");
        struct ip ip = header(Peer, static_cast<int32>(0xc6336401), len_p(offending));
        int r = icmp_output(&ip, offending, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, nullptr);
        // icmp_output only copies from the offending message, whether it answers or refuses, so
        // the caller still owns it and frees it.
        free_p(offending);
        ktest_settle();
        EXPECT_EQ(r == 0, c.answered);
        EXPECT_EQ(Sent.size(), c.answered ? 1u : 0u);
    }
}

TEST_F(Icmp, ErrorCarriesReturnedHeaderEightBytesAndArgs) {
    const char raw[] = "\x04\xd2\x00\x35\x00\x20\x00\x00payload-not-returned";
    // The explicit size is needed because the header bytes contain zeros, at which a plain C
    // string would end. The - 1 leaves out the literal's terminator.
    std::string udp(raw, sizeof raw - 1);
    struct mbuf *data = qdata(udp.data(), static_cast<uint16>(udp.size()));
    struct ip ip = header(Peer, static_cast<int32>(0xc6336401), len_p(data), UDP_PTCL);
    ip.flags.df = 1;
    ip.tos = 0x08;
    union icmp_args args{};
    args.mtu = 576;
    ASSERT_EQ(icmp_output(&ip, data, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, &args), 0);
    free_p(data);
    ktest_settle();
    ASSERT_EQ(Sent.size(), 1u);
    Parsed r = parse(Sent[0]);
    EXPECT_EQ(r.ip.dest, Peer);
    EXPECT_EQ(r.ip.tos, 0x08);
    // 20 + 8 + 20 + 8 = 56 bytes: the new IP and ICMP headers, the returned IP header and the
    // first 8 bytes after it.
    EXPECT_EQ(r.ip.length, IPLEN + ICMPLEN + IPLEN + 8);
    EXPECT_EQ(r.icmp.type, ICMP_DEST_UNREACH);
    EXPECT_EQ(r.icmp.code, ICMP_FRAG_NEEDED);
    EXPECT_EQ(r.icmp.args.mtu, 576);
    EXPECT_EQ(r.icmpsum, 0);
    // The returned header is the offending one, with a valid checksum.
    struct mbuf *rb = qdata(r.data.data(), static_cast<uint16>(r.data.size()));
    EXPECT_EQ(cksum(nullptr, rb, IPLEN), 0);
    struct ip inner{};
    ASSERT_EQ(ntohip(&inner, &rb), IPLEN);
    EXPECT_EQ(inner.source, Peer);
    EXPECT_EQ(inner.protocol, UDP_PTCL);
    EXPECT_EQ(inner.flags.df, 1);
    EXPECT_EQ(bytes(rb), udp.substr(0, 8));
    free_p(rb);
    EXPECT_EQ(mib(icmpOutDestUnreachs), 1);
    EXPECT_EQ(mib(icmpOutMsgs), 1);
}

TEST_F(Icmp, NoErrorForLaterFragmentsOrBroadcasts) {
    struct Case {
        const char *name;
        int32 src, dst;
        uint16 offset;
    };
    const Case cases[] = {
        {"later fragment", Peer, Me, 1480},
        {"limited broadcast destination", Peer, static_cast<int32>(0xffffffff), 0},
        {"multicast destination", Peer, static_cast<int32>(0xe0000001), 0},
        {"source zero", 0, Me, 0},
        {"broadcast source", static_cast<int32>(0xffffffff), Me, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct mbuf *data = qdata("0123456789", 10);
        struct ip ip = header(c.src, c.dst, 10, UDP_PTCL);
        ip.offset = c.offset;
        // Each case must be refused with -1 and counted once as suppressed, which gives the 5
        // checked after the loop.
        EXPECT_EQ(icmp_output(&ip, data, ICMP_TIME_EXCEED, ICMP_TTL_EXCEED, nullptr), -1);
        free_p(data);
    }
    ktest_settle();
    EXPECT_TRUE(Sent.empty());
    EXPECT_EQ(Icmp_drops[ICMPD_SUPPRESSED], 5u);
}

TEST_F(Icmp, ErrorsReachTheTransportTheyConcern) {
    ASSERT_EQ(icmp_link_set(TCP_PTCL, rec_link), 0);
    EXPECT_EQ(icmp_link_set(99, rec_link), -1);
    const int32 far = static_cast<int32>(0xc6336405);
    for (unsigned char proto : {TCP_PTCL, UDP_PTCL}) {
        // The quoted datagram is one we sent, so its source is Me and its destination the far
        // host. The handler gets these inner addresses, plus Peer as the sender of the error.
        struct ip inner = header(Me, far, 8, proto);
        struct mbuf *ret = htonip(&inner, qdata("\x04\x00\x00\x17\x00\x00\x00\x01", 8), IP_CS_NEW);
        struct icmp icmp{};
        icmp.type = ICMP_DEST_UNREACH;
        icmp.code = ICMP_PORT_UNREACH;
        deliver(Peer, Me, htonicmp(&icmp, ret));
    }
    ktest_settle();
    EXPECT_EQ(Link_calls, 1); // UDP has no row
    EXPECT_EQ(Link_sender, Peer);
    EXPECT_EQ(Link_src, Me);
    EXPECT_EQ(Link_dst, far);
    EXPECT_EQ(Link_type, ICMP_DEST_UNREACH);
    EXPECT_EQ(Link_code, ICMP_PORT_UNREACH);
    // Both errors are counted on arrival, even though only the TCP one has a handler to go to.
    EXPECT_EQ(mib(icmpInDestUnreachs), 2);
    EXPECT_TRUE(Sent.empty()) << "no answer to an error";
}

// An echo reply carrying our time stamp as its first four bytes.
struct mbuf *reply_to(uint16 id, uint16 seq) {
    // The stamp is copied in host byte order. That works because the host that reads it back is
    // the one that wrote it.
    int32 stamp = msclock();
    std::string data(reinterpret_cast<const char *>(&stamp), sizeof stamp);
    data += std::string(8, '\x55');
    return message(ICMP_ECHO_REPLY, 0, id, seq, data);
}

TEST_F(Icmp, PingReplyIsPrintedOnlyToTheWaitingPing) {
    // The echo id of a ping is the number of the socket its output goes to, so a reply's id leads
    // straight to where the line is printed.
    int me = Curproc->output;
    const int32 other = static_cast<int32>(0xc0000203);
    ping_expect(me, 3, Peer);
    // Wrong id, wrong sequence, wrong sender: none of them is ours.
    deliver(Peer, Me, reply_to(static_cast<uint16>(me + 1), 3));
    deliver(Peer, Me, reply_to(static_cast<uint16>(me), 4));
    deliver(other, Me, reply_to(static_cast<uint16>(me), 3));
    ktest_settle();
    EXPECT_EQ(ktest_output(), "");
    deliver(Peer, Me, reply_to(static_cast<uint16>(me), 3));
    ktest_settle();
    std::string out = ktest_output();
    EXPECT_EQ(out.rfind("192.0.2.1: rtt ", 0), 0u) << out;
    // A duplicate is not printed again.
    deliver(Peer, Me, reply_to(static_cast<uint16>(me), 3));
    ktest_settle();
    EXPECT_EQ(ktest_output(), "");
    // The three mismatches and the duplicate. The first match ends the wait, so the second copy
    // finds no ping expecting it, yet icmpInEchoReps counts all five replies.
    EXPECT_EQ(Icmp_drops[ICMPD_NOSESSION], 4u);
    EXPECT_EQ(mib(icmpInEchoReps), 5);
    // Without the stamp.
    ping_expect(me, 0, Peer);
    // Two bytes of data are too few for the 4-byte stamp, so the reply is reported without a round
    // trip time.
    deliver(Peer, Me, message(ICMP_ECHO_REPLY, 0, static_cast<uint16>(me), 0, "ab"));
    ktest_settle();
    EXPECT_EQ(ktest_output(), "ICMP timestamp missing in 192.0.2.1 response\n");
}

TEST_F(Icmp, PingForAClosedSocketPrintsNowhere) {
    int s = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    ASSERT_NE(s, -1);
    ping_expect(s, 1, Peer);
    close_s(s);
    // A new socket may take the same number; it must not get the line.
    int t = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    // Without the number being reused the test would prove nothing, hence an assertion rather than
    // an assumption.
    ASSERT_EQ(t, s);
    deliver(Peer, Me, reply_to(static_cast<uint16>(s), 1));
    ktest_settle();
    EXPECT_EQ(ktest_drain(t), "");
    EXPECT_EQ(Icmp_drops[ICMPD_NOREPLYSOCK], 1u);
    close_s(t);
}

TEST_F(Icmp, PingemSendsStampAndPattern) {
    int s = k_socket(AF_INET_K, SOCK_RAW_K, ICMP_PTCL);
    ASSERT_NE(s, -1);
    ASSERT_EQ(pingem(s, Peer, 7, 0x1234, 40), 0);
    close_s(s);
    ktest_settle();
    ASSERT_EQ(Sent.size(), 1u);
    Parsed r = parse(Sent[0]);
    EXPECT_EQ(r.ip.dest, Peer);
    EXPECT_EQ(r.icmp.type, ICMP_ECHO);
    EXPECT_EQ(r.icmp.args.echo.id, 0x1234);
    EXPECT_EQ(r.icmp.args.echo.seq, 7);
    EXPECT_EQ(r.icmpsum, 0);
    // The 40 bytes asked for come on top of the 4-byte time stamp.
    ASSERT_EQ(r.data.size(), 44u);
    EXPECT_EQ(r.data.substr(4), std::string(40, '\x55'));
    EXPECT_EQ(mib(icmpOutEchos), 1);
    EXPECT_EQ(mib(icmpOutMsgs), 1);
}

TEST_F(Icmp, Commands) {
    Icmp_mib[icmpInMsgs].value.integer = 5;
    Icmp_mib[icmpOutMsgs].value.integer = 7;
    std::string st = run("icmp status");
    std::vector<std::string> lines;
    // Splits at each newline. Text after the last newline would be dropped, so the count below
    // also shows that the final line is terminated.
    for (size_t at = 0, nl; (nl = st.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(st.substr(at, nl - at));
    // Two counters to a row: 1 to 13 in the left column, and 14 onwards in the right.
    ASSERT_EQ(lines.size(), 13u) << st;
    EXPECT_EQ(lines[0], "( 1)icmpInMsgs                   5     (14)icmpOutMsgs                  7");
    EXPECT_EQ(lines[12].substr(0, 24), "(13)icmpInAddrMaskReps  ");
    EXPECT_EQ(run("icmp trace"), "ICMP Tracing is 0\n");
    EXPECT_EQ(run("icmp trace 2"), "");
    EXPECT_EQ(run("icmp trace"), "ICMP Tracing is 2\n");
    EXPECT_EQ(run("icmp trace x"), "Trace modes are: 0|1|2\n");
    EXPECT_EQ(Icmp_trace, 2);
    run("icmp echo off");
    EXPECT_EQ(Icmp_echo, 0);
    EXPECT_EQ(run("icmp timeexceed"), "Ttl time exceed reply: on\n");
}

} // namespace
