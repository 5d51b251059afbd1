// IP datagrams, forwarding, options, fragmentation, reassembly, IP-in-IP,
// the routing table, IP heard and the address utilities, on a fake
// interface whose k_send records every datagram and a capturing ICMP hook.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iface/iface.h"
#include "inet/ip.h"
#include "inet/ipint.h"
#include "inet/iproute.h"
#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "support/ktest.h"

namespace {

// The shifts are done on unsigned values, since an octet of 128 or more in the top place would
// overflow a signed int. A(192, 0, 2, 1) gives 0xc0000201, which is then converted to int32.
constexpr int32 A(unsigned a, unsigned b, unsigned c, unsigned d) {
    return static_cast<int32>((a << 24) | (b << 16) | (c << 8) | d);
}
const int32 Me = A(192, 0, 2, 1);       // the fake interface's address
const int32 Peer = A(192, 0, 2, 9);     // on the fake interface's subnet
const int32 Far = A(198, 51, 100, 7);   // beyond a gateway
const int32 Gw = A(192, 0, 2, 254);

// One datagram as handed to the fake interface: its complete bytes, and the next hop IP chose for
// it, which is passed beside the datagram and is not in it.
struct Sent {
    std::string dg;
    int32 gateway;
};
// Out and Icmps are globals because capture and icmp_capture are called through plain function
// pointers. The fixture clears them for each test.
std::vector<Sent> Out;
struct Icmp {
    int type, code;
    union icmp_args args;
    // Source address of the datagram the error is about, which is where a real error message would
    // be sent.
    int32 about_src;
};
std::vector<Icmp> Icmps;

// Consumes the chain: the bytes are copied out and whatever is left of bp is freed, so a caller
// must not use bp again.
std::string bytes(struct mbuf *bp) {
    std::string s(len_p(bp), '\0');
    pullup(&bp, s.data(), static_cast<uint16>(s.size()));
    free_p(bp);
    return s;
}
struct mbuf *mb(const std::string &s) {
    return qdata(s.data(), static_cast<uint16>(s.size()));
}

// Stands in for an interface's send routine. Like a real one it takes the buffer over, here by
// turning it into a string, and it reports success with 0.
int capture(struct mbuf *bp, struct iface *, int32 gateway, int, int, int, int) {
    Out.push_back({bytes(bp), gateway});
    return 0;
}
// Records the error instead of sending one. The offending buffer is not freed here and stays with
// the caller, and args may be null for errors that carry no argument.
int icmp_capture(struct ip *ip, struct mbuf *, unsigned char type, unsigned char code,
                 union icmp_args *args) {
    Icmp i = {type, code, {}, ip->source};
    if (args != nullptr)
        i.args = *args;
    Icmps.push_back(i);
    return 0;
}

// A wire datagram: header from the fields given, then payload.
std::string datagram(int32 src, int32 dst, const std::string &payload, int ttl = 64,
                     int proto = 200, uint16 id = 1, uint16 offset = 0, bool mf = false,
                     bool df = false, const std::string &opts = "") {
    struct ip ip = {};
    ip.version = IPVERSION;
    ip.source = src;
    ip.dest = dst;
    ip.ttl = static_cast<unsigned char>(ttl);
    ip.protocol = static_cast<unsigned char>(proto);
    ip.id = id;
    // The offset is given in bytes. The wire field counts units of 8 bytes, so only multiples of 8
    // survive the trip: 1480 is sent as 185.
    ip.offset = offset;
    ip.flags.mf = mf;
    ip.flags.df = df;
    ip.optlen = static_cast<unsigned char>(opts.size());
    // opts must fit the options array of struct ip, as nothing here checks it. The tests pass
    // lengths that are multiples of 4, because the header length is counted in 32-bit words.
    memcpy(ip.options, opts.data(), opts.size());
    ip.length = static_cast<uint16>(IPLEN + opts.size() + payload.size());
    return bytes(htonip(&ip, mb(payload), IP_CS_NEW));
}
// Expects a readable header and returns it. The payload is stored only if data is given, and the
// buffers are freed either way.
struct ip parse(const std::string &dg, std::string *data = nullptr) {
    struct ip ip = {};
    struct mbuf *bp = mb(dg);
    EXPECT_GE(ntohip(&ip, &bp), IPLEN);
    if (data != nullptr)
        *data = bytes(bp);
    else
        free_p(bp);
    return ip;
}
bool header_ok(const std::string &dg) {
    struct mbuf *bp = mb(dg);
    // The low four bits of the first byte give the header length in 32-bit words, so 0x45 means 20
    // bytes and 0x47 means 28. Summing just those bytes, checksum field included, gives 0 for a
    // valid header.
    unsigned ihl = (static_cast<unsigned char>(dg[0]) & 0xf) * 4u;
    bool ok = cksum(nullptr, bp, static_cast<uint16>(ihl)) == 0;
    free_p(bp);
    return ok;
}
// The values repeat only after 256 bytes, so a piece put at a wrong place in a reassembled payload
// is very likely to be noticed.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

// Puts the fake interface fk at the head of Ifaces with a route to its subnet, and catches its
// output in Out and ICMP errors in Icmps. Tests feed datagrams to ip_route and read local
// deliveries from the raw receiver. Everything a test adds to global tables must be gone by the
// end of TearDown, because fk lives inside the fixture object.
class Ip : public ::testing::Test {
protected:
    struct iface fk = {};
    long mbufs0 = 0;
    struct raw_ip *rip = nullptr;

    void SetUp() override {
        ktest_init();
        static bool once = false;
        // The kernel state outlives a single test while the fixture is built anew for each, so IP
        // and its network process are started only once per program.
        if (!once) {
            once = true;
            ip_init(4);
            newproc("network", 2048, network, 0, nullptr, nullptr, 0);
        }
        // Taken after the one-time start, so buffers allocated there do not count as a leak of the
        // first test.
        mbufs0 = Mbuf_outstanding;
        fk.name = const_cast<char *>("fk0");
        fk.addr = Me;
        fk.netmask = static_cast<int32>(0xffffff00);
        fk.mtu = 576;
        fk.trsock = -1;
        fk.k_send = capture;
        fk.next = Ifaces;
        Ifaces = &fk;
        Ip_hooks.icmp_output = icmp_capture;
        Ip_hooks.icmp_timeexceed = nullptr;
        ASSERT_NE(rt_add(A(192, 0, 2, 0), 24, 0, &fk, 1, 0, 0), nullptr);
        // The MIB table is indexed from 1. The three entries left out are settings rather than
        // counters, and clearing them would change how IP behaves.
        for (int i = 1; i <= NUMIPMIB; i++)
            if (i != ipForwarding && i != ipDefaultTTL && i != ipReasmTimeout)
                Ip_mib[i].value.integer = 0;
        memset(Ip_drops, 0, sizeof Ip_drops);
        // 200 is the default protocol of datagram(), so a test datagram to Me ends up in this
        // queue unless the test names another protocol.
        rip = raw_ip(200, nullptr);
        Out.clear();
        Icmps.clear();
    }
    void TearDown() override {
        // del_ip does not unlink the receiver itself. The datagram on the next line makes IP walk
        // its receiver list, and that walk removes it. Protocol 201 is used so that the datagram
        // is not meant for this receiver.
        del_ip(rip);
        ip_route(nullptr, mb(datagram(Peer, Me, "x", 64, 201)), 0); // unlinks deleted receivers
        reasm_flush();
        // The routes point at the interface, so they go before fk is taken out of the list and
        // destroyed.
        rt_ifdrop(&fk);
        rt_ifdrop(&Encap);
        rt_ifdrop(&Loopback);
        ipheard_flush();
        // Walks the addresses of the links rather than the elements, so fk is unlinked the same
        // way at the head or further down.
        for (struct iface **pp = &Ifaces; *pp != nullptr; pp = &(*pp)->next)
            if (*pp == &fk) {
                *pp = fk.next;
                break;
            }
        Ip_hooks = {};
        Out.clear();
        // Every buffer a test handed to IP must have been freed, on the drop paths as well. This
        // catches leaks the individual tests do not look for.
        EXPECT_EQ(Mbuf_outstanding, mbufs0);
    }
    // Datagrams the raw receiver for protocol 200 got: their data.
    std::vector<std::string> delivered() {
        // Empties the queue, so a second call returns only what has arrived since the first.
        std::vector<std::string> v;
        while (struct mbuf *bp = dequeue(&rip->rcvq)) {
            std::string d;
            parse(bytes(bp), &d);
            v.push_back(d);
        }
        return v;
    }
    int32 mib(int i) { return Ip_mib[i].value.integer; }
};

// --- header codec and checksum ---

TEST_F(Ip, HeaderRoundTripsWithOptionsAndChecksumSpansOddMbufs) {
    // A record route option of 7 bytes with one empty slot, followed by a no-operation byte that
    // fills it up to 8. The length is passed explicitly because of the zero bytes inside.
    std::string opts("\x07\x07\x04\0\0\0\0\x01", 8);
    std::string dg = datagram(Peer, Far, "hello", 17, 6, 0xbeef, 1480, true, true, opts);
    ASSERT_EQ(dg.size(), 20u + 8 + 5);
    EXPECT_TRUE(header_ok(dg));
    std::string data;
    struct ip ip = parse(dg, &data);
    EXPECT_EQ(ip.source, Peer);
    EXPECT_EQ(ip.dest, Far);
    EXPECT_EQ(ip.ttl, 17);
    EXPECT_EQ(ip.protocol, 6);
    EXPECT_EQ(ip.id, 0xbeef);
    EXPECT_EQ(ip.offset, 1480);
    EXPECT_TRUE(ip.flags.mf && ip.flags.df && !ip.flags.congest);
    EXPECT_EQ(ip.optlen, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ip.options), 8), opts);
    EXPECT_EQ(data, "hello");

    // The same bytes split at odd places sum like the contiguous string.
    std::string s = pattern(101);
    struct mbuf *whole = mb(s);
    uint16 want = cksum(nullptr, whole, 101);
    free_p(whole);
    // The pieces are 3, 50 and 48 bytes long. After the first, odd one the second starts in the
    // middle of a 16-bit word, which the checksum has to make up for.
    struct mbuf *split = mb(s.substr(0, 3));
    append(&split, mb(s.substr(3, 50)));
    append(&split, mb(s.substr(53)));
    struct pseudo_header ph = {Peer, Far, 17, 101};
    EXPECT_EQ(cksum(nullptr, split, 101), want);
    struct mbuf *w2 = mb(s);
    EXPECT_EQ(cksum(&ph, split, 101), cksum(&ph, w2, 101));
    free_p(split);
    free_p(w2);
    // The carry is folded back into the low 16 bits: 0x1 + 0xfffe = 0xffff.
    EXPECT_EQ(eac(0x1fffe), 0xffff);
}

TEST_F(Ip, MalformedHeadersAreCountedAndDroppedThenAGoodOnePasses) {
    std::string good = datagram(Peer, Far, "data");
    ASSERT_NE(rt_add(Far, 32, Gw, &fk, 1, 0, 0), nullptr);
    // Changes one byte and leaves the checksum as it was. The first byte holds version and header
    // length: 0x44 claims 16 bytes, and 0x4f claims 60 out of the 24 that are there.
    auto with = [&](size_t at, unsigned char v) {
        std::string d = good;
        d[at] = static_cast<char>(v);
        return d;
    };
    auto relen = [&](uint16 len) { // a consistent checksum over a wrong length
        struct ip ip = parse(good);
        // The true length is 24. Since htonip computes a fresh checksum, a wrong length is
        // rejected for itself and not because the sum is off.
        ip.length = len;
        return bytes(htonip(&ip, mb("data"), IP_CS_NEW));
    };
    struct {
        const char *name;
        std::string dg;
    } cases[] = {
        {"shorter than a header", good.substr(0, 19)},
        {"IHL below 5", with(0, 0x44)},
        {"IHL beyond the bytes", with(0, 0x4f)},
        {"bad checksum", with(10, static_cast<unsigned char>(good[10] ^ 1))},
        {"version 6", relen(24).replace(0, 1, 1, '\x65')},
        {"total length below the header", relen(12)},
        {"total length beyond what arrived", relen(200)},
        {"nothing after the header", relen(20)},
    };
    int32 errs = 0;
    for (auto &c : cases) {
        EXPECT_EQ(ip_route(&fk, mb(c.dg), 0), -1) << c.name;
        // The counter must rise by exactly one per case, so a datagram counted twice or not at all
        // is tied to the case that caused it.
        EXPECT_EQ(mib(ipInHdrErrors), ++errs) << c.name;
    }
    EXPECT_TRUE(Out.empty());
    EXPECT_EQ(ip_route(&fk, mb(good), 0), 0);
    ASSERT_EQ(Out.size(), 1u);
    EXPECT_EQ(Out[0].gateway, Gw);
    // A header that cannot be relied on gets no ICMP error either, as its source address may be
    // damaged too.
    EXPECT_TRUE(Icmps.empty());
}

// --- forwarding ---

TEST_F(Ip, ForwardingSpendsOneHopWithAnIncrementalChecksum) {
    std::string pad = datagram(Peer, Far, pattern(30), 64) + "\0\0\0"; // link padding
    ASSERT_NE(rt_add(A(198, 51, 100, 0), 24, Gw, &fk, 1, 0, 0), nullptr);
    EXPECT_EQ(ip_route(&fk, mb(pad), 0), 0);
    ASSERT_EQ(Out.size(), 1u);
    EXPECT_EQ(Out[0].dg.size(), 50u);
    EXPECT_EQ(parse(Out[0].dg).ttl, 63);
    EXPECT_TRUE(header_ok(Out[0].dg));
    EXPECT_EQ(rt_lookup(Far)->uses, 1);
    EXPECT_EQ(mib(ipForwDatagrams), 1);

    Out.clear();
    // Both values are refused: 1 would become 0 on this hop, and 0 has nothing left to spend.
    for (int ttl : {1, 0})
        EXPECT_EQ(ip_route(&fk, mb(datagram(Peer, Far, "x", ttl)), 0), -1);
    EXPECT_TRUE(Out.empty());
    ASSERT_EQ(Icmps.size(), 2u);
    EXPECT_EQ(Icmps[0].type, ICMP_TIME_EXCEED);
    int off = 0;
    // The hook is a pointer to a setting. Null, as SetUp leaves it, means errors are sent, while a
    // value of 0 suppresses them. The datagram is still dropped and counted, which makes three
    // header errors in all.
    Ip_hooks.icmp_timeexceed = &off;
    EXPECT_EQ(ip_route(&fk, mb(datagram(Peer, Far, "x", 1)), 0), -1);
    EXPECT_EQ(Icmps.size(), 2u);
    EXPECT_EQ(mib(ipInHdrErrors), 3);

    // Our own datagrams leave with the TTL they were given.
    EXPECT_EQ(ip_route(nullptr, mb(datagram(Me, Far, "x", 1)), 0), 0);
    EXPECT_EQ(Out.size(), 1u);
}

TEST_F(Ip, NoRouteAndBroadcastsAndUnknownProtocols) {
    // The table holds only the fake interface's subnet and no default route, so nothing matches
    // 203.0.113.1.
    EXPECT_EQ(ip_route(&fk, mb(datagram(Peer, A(203, 0, 113, 1), "x")), 0), -1);
    ASSERT_EQ(Icmps.size(), 1u);
    EXPECT_EQ(Icmps[0].code, ICMP_HOST_UNREACH);
    EXPECT_EQ(mib(ipOutNoRoutes), 1);

    // A link broadcast is delivered here, never forwarded, never answered.
    Icmps.clear();
    // The last argument of 1 says it came as a link broadcast. Far is not our address and has no
    // route, yet the result is 0, since the datagram is taken as local. Protocol 99 has no
    // receiver, so it only raises the unknown protocol counter.
    EXPECT_EQ(ip_route(&fk, mb(datagram(Peer, Far, "b", 64, 99)), 1), 0);
    EXPECT_TRUE(Out.empty());
    EXPECT_TRUE(Icmps.empty());
    EXPECT_EQ(mib(ipInUnknownProtos), 1);

    // The same unknown protocol sent to our address alone does get an error.
    EXPECT_EQ(ip_route(&fk, mb(datagram(Peer, Me, "u", 64, 99)), 0), 0);
    ASSERT_EQ(Icmps.size(), 1u);
    EXPECT_EQ(Icmps[0].code, ICMP_PROT_UNREACH);
    // A raw receiver for the protocol takes it without an error.
    EXPECT_EQ(ip_route(&fk, mb(datagram(Peer, Me, "raw")), 0), 0);
    EXPECT_EQ(Icmps.size(), 1u);
    EXPECT_EQ(delivered(), std::vector<std::string>{"raw"});
}

// --- options ---

TEST_F(Ip, RecordAndSourceRouteOptions) {
    ASSERT_NE(rt_add(A(198, 51, 100, 0), 24, Gw, &fk, 1, 0, 0), nullptr);
    // Record route with room: our address goes in, the pointer moves on.
    std::string rr("\x07\x0b\x04\0\0\0\0\0\0\0\0\x00", 12);
    EXPECT_EQ(ip_route(&fk, mb(datagram(Peer, Far, "x", 64, 200, 1, 0, false, false, rr)), 0), 0);
    ASSERT_EQ(Out.size(), 1u);
    struct ip ip = parse(Out[0].dg);
    // The pointer counts from 1 and starts at 4, the first byte after the 3-byte option header.
    // Recording one 4-byte address moves it to 8, the second of the two slots.
    EXPECT_EQ(ip.options[2], 8);
    EXPECT_EQ(get32(reinterpret_cast<char *>(ip.options + 3)), Me);
    EXPECT_TRUE(header_ok(Out[0].dg));

    // A full route goes on unrecorded and unanswered.
    Out.clear();
    // Length 7 and pointer 8: the pointer is beyond the option, which is how a route with no free
    // slot looks.
    std::string full("\x07\x07\x08\1\2\3\4\0", 8);
    EXPECT_EQ(ip_route(&fk, mb(datagram(Peer, Far, "x", 64, 200, 1, 0, false, false, full)), 0), 0);
    EXPECT_EQ(Out.size(), 1u);
    EXPECT_TRUE(Icmps.empty());

    // Loose source route through us: on to the next address in it.
    Out.clear();
    std::string lsr("\x83\x07\x04\0\0\0\0\0", 8);
    // The next hop goes where the pointer of 4 points, which is index 3 counted from 0. On the way
    // through, this address becomes the destination and our own address takes its place in the
    // option.
    put32(&lsr[3], Far);
    EXPECT_EQ(ip_route(&fk, mb(datagram(Peer, Me, "x", 64, 200, 1, 0, false, false, lsr)), 0), 0);
    ASSERT_EQ(Out.size(), 1u);
    ip = parse(Out[0].dg);
    EXPECT_EQ(ip.dest, Far);
    EXPECT_EQ(get32(reinterpret_cast<char *>(ip.options + 3)), Me);
    EXPECT_TRUE(header_ok(Out[0].dg));

    // Strict source route whose next hop is a gateway fails.
    Out.clear();
    std::string ssr = lsr;
    // 0x89 is the strict form, which allows only a directly connected next hop. Far is reached
    // through Gw, so the datagram cannot go on.
    ssr[0] = '\x89';
    EXPECT_EQ(ip_route(&fk, mb(datagram(Peer, Me, "x", 64, 200, 1, 0, false, false, ssr)), 0), -1);
    EXPECT_TRUE(Out.empty());
    ASSERT_EQ(Icmps.size(), 1u);
    EXPECT_EQ(Icmps[0].code, ICMP_ROUTE_FAIL);

    // Malformed options: Parameter Problem pointing at the option.
    struct {
        const char *name;
        std::string opts;
        // Counted from the start of the IP header, so an option at the very beginning gives 20.
        // The first case has a no-operation byte in front, which moves the faulty option to 21.
        int pointer;
    } bad[] = {
        {"length past the end", std::string("\x01\x44\x09\x04\0\0\0\0", 8), 21},
        {"length 1", std::string("\x44\x01\0\0", 4), 20},
        {"record route of length 2", std::string("\x07\x02\0\0", 4), 20},
        {"record route pointer inside its header", std::string("\x07\x07\x01\0\0\0\0\0", 8), 20},
        {"record route pointer past room", std::string("\x07\x07\x06\0\0\0\0\0", 8), 20},
    };
    for (auto &c : bad) {
        Icmps.clear();
        Out.clear();
        EXPECT_EQ(ip_route(&fk, mb(datagram(Peer, Far, "x", 64, 200, 1, 0, false, false, c.opts)),
                           0),
                  -1)
            << c.name;
        EXPECT_TRUE(Out.empty()) << c.name;
        ASSERT_EQ(Icmps.size(), 1u) << c.name;
        EXPECT_EQ(Icmps[0].type, ICMP_PARAM_PROB) << c.name;
        EXPECT_EQ(Icmps[0].args.pointer, c.pointer) << c.name;
        // Received as a broadcast: dropped without a word.
        Icmps.clear();
        ip_route(&fk, mb(datagram(Peer, Far, "x", 64, 200, 1, 0, false, false, c.opts)), 1);
        EXPECT_TRUE(Icmps.empty()) << c.name;
    }
}

// --- fragmentation and reassembly ---

TEST_F(Ip, OneByteOverTheMtuIsSplitAndReassemblesOrIsRefusedWithDf) {
    ASSERT_NE(rt_add(Far, 32, Gw, &fk, 1, 0, 0), nullptr);
    // With the header this makes 577 bytes, one more than the MTU. Fragment data other than the
    // last must be a multiple of 8, so of the 556 bytes of room at most 552 can be used, and 5 or
    // more are left for a second fragment.
    std::string payload = pattern(577 - 20);
    EXPECT_EQ(ip_route(&fk, mb(datagram(Peer, Far, payload, 64, 200, 77)), 0), 0);
    ASSERT_EQ(Out.size(), 2u);
    std::string joined;
    unsigned next = 0;
    for (size_t i = 0; i < Out.size(); i++) {
        EXPECT_LE(Out[i].dg.size(), 576u);
        EXPECT_TRUE(header_ok(Out[i].dg));
        std::string d;
        struct ip ip = parse(Out[i].dg, &d);
        // Each fragment must start where the previous one ended, so neither gaps nor overlaps
        // pass.
        EXPECT_EQ(ip.offset, next);
        EXPECT_EQ(ip.flags.mf, i + 1 < Out.size());
        if (ip.flags.mf) {
            EXPECT_EQ(d.size() % 8, 0u);
        }
        next += static_cast<unsigned>(d.size());
        joined += d;
    }
    EXPECT_EQ(joined, payload);
    EXPECT_EQ(mib(ipFragOKs), 1);
    EXPECT_EQ(mib(ipFragCreates), 2);

    // The fragments, readdressed to us, come back whole.
    for (auto it = Out.rbegin(); it != Out.rend(); ++it) {
        std::string d;
        struct ip ip = parse(it->dg, &d);
        // A new header is built for Me, but id, offset and the more-fragments flag are kept, since
        // they are what ties the pieces together. The loop runs backwards, so the last fragment
        // arrives first.
        ip_route(&fk, mb(datagram(Peer, Me, d, 64, 200, 77, ip.offset, ip.flags.mf)), 0);
    }
    EXPECT_EQ(delivered(), std::vector<std::string>{payload});

    Out.clear();
    EXPECT_EQ(ip_route(&fk, mb(datagram(Peer, Far, payload, 64, 200, 78, 0, false, true)), 0), -1);
    EXPECT_TRUE(Out.empty());
    ASSERT_EQ(Icmps.size(), 1u);
    EXPECT_EQ(Icmps[0].code, ICMP_FRAG_NEEDED);
    // The error carries the MTU of the outgoing interface, which tells the sender what size would
    // have fitted.
    EXPECT_EQ(Icmps[0].args.mtu, 576);
    EXPECT_EQ(mib(ipFragFails), 1);
}

TEST_F(Ip, PiecesInAnyOrderOverlappingOrDuplicatedReassemble) {
    std::string data = pattern(64);
    struct piece {
        unsigned off, len;
    };
    struct {
        const char *name;
        std::vector<piece> pieces;
    } cases[] = {
        {"in order", {{0, 16}, {16, 16}, {32, 32}}},
        {"reversed", {{32, 32}, {16, 16}, {0, 16}}},
        {"overlapping", {{0, 24}, {16, 24}, {8, 40}, {40, 24}}},
        {"duplicated", {{0, 16}, {0, 16}, {16, 16}, {16, 16}, {32, 32}}},
        {"covering one in the middle", {{24, 8}, {48, 16}, {0, 56}}},
        {"bridging two", {{0, 16}, {32, 32}, {16, 16}}},
    };
    // Each case gets an id of its own, so pieces left over from a failed case cannot complete the
    // next one.
    uint16 id = 100;
    for (auto &c : cases) {
        id++;
        for (auto &p : c.pieces) {
            // Only a piece that reaches byte 64 clears the flag. This fixes the total length
            // whatever the order: in the reversed case it is known from the first arrival, offset
            // 32 plus 32.
            bool mf = p.off + p.len < data.size();
            ip_route(&fk, mb(datagram(Peer, Me, data.substr(p.off, p.len), 64, 200, id,
                                      static_cast<uint16>(p.off), mf)),
                     0);
        }
        // Exactly one delivery is expected. In the case covering one in the middle, bytes 24 to 32
        // and 48 to 64 arrive first, and the piece from 0 to 56 swallows the one and overlaps the
        // other.
        EXPECT_EQ(delivered(), std::vector<std::string>{data}) << c.name;
        EXPECT_EQ(Reasmq, nullptr) << c.name;
        EXPECT_EQ(Reasm_bytes, 0) << c.name;
    }
    // A whole datagram under the name of a pending one replaces it.
    ip_route(&fk, mb(datagram(Peer, Me, data.substr(0, 16), 64, 200, 9, 0, true)), 0);
    ip_route(&fk, mb(datagram(Peer, Me, "whole", 64, 200, 9)), 0);
    EXPECT_EQ(delivered(), std::vector<std::string>{"whole"});
    EXPECT_EQ(Reasmq, nullptr);
}

TEST_F(Ip, ReassemblyTimesOutAndRefusesOversizeAndStaysWithinItsCaps) {
    ip_route(&fk, mb(datagram(Peer, Me, pattern(16), 64, 200, 5, 0, true)), 0);
    ASSERT_NE(Reasmq, nullptr);
    EXPECT_NE(ip_statustext().find("Reassembly fragments:\nsrc 192.0.2.9 dest 192.0.2.1 id 5 "
                                   "pctl 200 time "),
              std::string::npos);
    // Lets 31 seconds pass, converted to clock ticks, with 2 extra ticks so that rounding down
    // cannot stop it short.
    ktest_advance(31000 / MSPTICK + 2);
    EXPECT_EQ(Reasmq, nullptr);
    EXPECT_EQ(mib(ipReasmFails), 1);

    // A piece ending past 65535 bytes in all.
    ip_route(&fk, mb(datagram(Peer, Me, pattern(64), 64, 200, 6, 65480, false)), 0);
    EXPECT_EQ(Reasmq, nullptr);
    EXPECT_EQ(mib(ipReasmFails), 2);

    // More unfinished datagrams than the cap: the oldest go.
    for (int i = 0; i < REASM_MAXDGRAMS + 5; i++)
        ip_route(&fk, mb(datagram(Peer, Me, pattern(8), 64, 200, static_cast<uint16>(1000 + i), 0,
                                  true)),
                 0);
    EXPECT_EQ(reasm_count(), REASM_MAXDGRAMS);
    // The two failures from above plus one for each of the five reassemblies pushed out.
    EXPECT_EQ(mib(ipReasmFails), 2 + 5);
    // New reassemblies are put at the head of the list, so the last id sent is found first and the
    // oldest ones are at the tail.
    EXPECT_EQ(Reasmq->id, 1000 + REASM_MAXDGRAMS + 4);
    reasm_flush();

    // More bytes than the cap: older reassemblies make room.
    const int per = 60000;
    // The division rounds down, so the 2 added makes the total exceed the byte cap by more than
    // one full reassembly.
    const int n = static_cast<int>(REASM_MAXBYTES / per) + 2;
    for (int i = 0; i < n; i++) {
        // 50 pieces of 1200 bytes, with the more-fragments flag set on each, so no datagram can
        // complete and release its bytes.
        for (int off = 0; off < per; off += 1200)
            ip_route(&fk, mb(datagram(Peer, Me, pattern(1200), 64, 200,
                                      static_cast<uint16>(2000 + i), static_cast<uint16>(off),
                                      true)),
                     0);
    }
    EXPECT_LE(Reasm_bytes, REASM_MAXBYTES);
    // Eviction must not hit the reassembly that is currently growing, so the newest one is still
    // at the head.
    EXPECT_EQ(Reasmq->id, 2000 + n - 1);
    EXPECT_TRUE(delivered().empty());
}

// --- local output and IP in IP ---

TEST_F(Ip, SentDatagramsAreRoutedOrLoopedBackThroughHopper) {
    // Source, TTL and id are passed as 0 and left for IP to fill in. The checks below show a TTL
    // of 255 and our own address on the result.
    ASSERT_EQ(ip_send(0, Peer, 200, 0, 0, mb("out"), 0, 0, 0), 0);
    EXPECT_EQ(ip_send(0, Me, 200, 0, 0, mb("loop"), 0, 0, 0), 0);
    // Both datagrams are only queued so far. They are routed or looped back once the network
    // process gets to run.
    ktest_settle();
    ASSERT_EQ(Out.size(), 1u);
    std::string d;
    struct ip ip = parse(Out[0].dg, &d);
    EXPECT_EQ(ip.source, Me); // locaddr toward the peer
    EXPECT_EQ(ip.ttl, 255);
    EXPECT_EQ(d, "out");
    EXPECT_EQ(delivered(), std::vector<std::string>{"loop"});
    EXPECT_EQ(mib(ipOutRequests), 2);
    // A payload that cannot fit a 16-bit total length is refused.
    struct mbuf *big = nullptr;
    // 4 * 16380 = 65520 still fits 16 bits by itself, and only the 20 header bytes push it past
    // 65535. ip_send takes the chain over even when it refuses, so it is not freed here.
    for (int i = 0; i < 4; i++)
        append(&big, mb(pattern(16380)));
    EXPECT_EQ(ip_send(0, Peer, 200, 0, 0, big, 0, 0, 0), -1);
}

TEST_F(Ip, IpInIpOnlyFromAnEncapGatewayAndNeverWithOurOwnSource) {
    const int32 tunnel = A(198, 51, 100, 50);
    ASSERT_NE(rt_add(A(198, 51, 100, 0), 24, Gw, &fk, 1, 0, 0), nullptr);
    // A route through Encap does two things: it sends the prefix into the tunnel, and it makes its
    // gateway an accepted sender of wrapped datagrams.
    ASSERT_NE(rt_add(A(203, 0, 113, 0), 24, tunnel, &Encap, 1, 0, 0), nullptr);
    auto wrapped = [&](int32 outer_src, int32 inner_src) {
        return datagram(outer_src, Me, datagram(inner_src, Peer, "inner"), 64, IP_PTCL);
    };
    ip_route(&fk, mb(wrapped(A(198, 51, 100, 66), A(203, 0, 113, 5))), 0);
    EXPECT_EQ(Ip_drops[IPD_IPIPSRC], 1u);
    // The outer source is accepted here. The inner source claims to be us, or the loopback address
    // on the next line, and neither can arrive from outside.
    ip_route(&fk, mb(wrapped(tunnel, Me)), 0);
    ip_route(&fk, mb(wrapped(tunnel, A(127, 0, 0, 1))), 0);
    EXPECT_EQ(Ip_drops[IPD_IPIPINNER], 2u);
    ktest_settle();
    EXPECT_TRUE(Out.empty());
    ip_route(&fk, mb(wrapped(tunnel, A(203, 0, 113, 5))), 0);
    // The unwrapped datagram goes through the network process again before it is forwarded to
    // Peer, so Out fills only after settling.
    ktest_settle();
    ASSERT_EQ(Out.size(), 1u);
    EXPECT_EQ(parse(Out[0].dg).source, A(203, 0, 113, 5));

    // Out through Encap: wrapped for the route's gateway.
    Out.clear();
    ip_route(&fk, mb(datagram(Peer, A(203, 0, 113, 9), "to tunnel")), 0);
    ktest_settle();
    ASSERT_EQ(Out.size(), 1u);
    std::string inner;
    struct ip outer = parse(Out[0].dg, &inner);
    EXPECT_EQ(outer.dest, tunnel);
    EXPECT_EQ(outer.protocol, IP_PTCL);
    EXPECT_EQ(parse(inner).dest, A(203, 0, 113, 9));
}

// --- routing table ---

TEST_F(Ip, LookupTakesTheLongestPrefixThenTheDefaultAndTheCacheFollowsChanges) {
    // A copy used only as a second interface for routes; it is never linked into Ifaces. Being
    // local, it must not be left in the table, which is why its routes are dropped at the end of
    // the test.
    struct iface other = fk;
    other.name = const_cast<char *>("fk1");
    ASSERT_NE(rt_add(A(44, 0, 0, 0), 8, Gw, &fk, 1, 0, 0), nullptr);
    EXPECT_EQ(rt_lookup(A(44, 1, 2, 3))->bits, 8u);
    EXPECT_EQ(rt_lookup(A(45, 1, 2, 3)), nullptr);
    ASSERT_NE(rt_add(0, 0, Gw, &fk, 1, 0, 0), nullptr);
    EXPECT_EQ(rt_lookup(A(45, 1, 2, 3)), &R_default);
    struct route *r16 = rt_add(A(44, 1, 99, 0), 16, Peer, &other, 1, 0, 0);
    ASSERT_NE(r16, nullptr);
    EXPECT_EQ(r16->target, A(44, 1, 0, 0));
    EXPECT_EQ(rt_lookup(A(44, 1, 2, 3)), r16); // cache emptied by the add
    // rt_blookup asks for the route with exactly this prefix length, while rt_lookup searches for
    // the longest match.
    EXPECT_EQ(rt_blookup(A(44, 1, 7, 7), 16), r16);
    ASSERT_EQ(rt_drop(A(44, 1, 0, 0), 16), 0);
    // With the 16-bit route gone the lookup must fall back to the 8-bit one. A stale cache entry
    // would still point at the dropped route.
    EXPECT_EQ(rt_lookup(A(44, 1, 2, 3))->bits, 8u);
    EXPECT_EQ(rt_drop(A(44, 1, 0, 0), 16), -1);
    EXPECT_EQ(ip_mtu(A(44, 1, 2, 3)), 576);
    EXPECT_EQ(locaddr(A(44, 1, 2, 3)), Me);
    // A route through Loopback black-holes its prefix.
    ASSERT_NE(rt_add(A(44, 2, 0, 0), 16, 0, &Loopback, 1, 0, 0), nullptr);
    EXPECT_EQ(rt_lookup(A(44, 2, 3, 4)), nullptr);
    // A route with a lifetime goes by itself.
    ASSERT_NE(rt_add(A(44, 3, 0, 0), 16, 0, &fk, 1, 2, 0), nullptr);
    // The route was added with a lifetime of 2 seconds, and 3 are let pass.
    ktest_advance(3000 / MSPTICK + 2);
    EXPECT_EQ(rt_blookup(A(44, 3, 0, 0), 16), nullptr);
    // Refusals.
    EXPECT_EQ(rt_add(Me, 32, 0, &fk, 1, 0, 0), nullptr);
    EXPECT_EQ(rt_add(Far, 32, 0, &Encap, 1, 0, 0), nullptr);
    EXPECT_EQ(rt_add(Far, 32, Me, &Encap, 1, 0, 0), nullptr);
    EXPECT_EQ(rt_add(Far, 32, Far, &Encap, 1, 0, 0), nullptr); // reachable only through itself
    rt_ifdrop(&other);
}

TEST_F(Ip, RouteCommandAndItsSortedListingByteForByte) {
    auto run = [](std::vector<const char *> words) {
        std::vector<char *> argv;
        // The command wants writable strings, so the literals are copied. store owns the copies
        // and has to outlive the call, since argv only points into it.
        std::vector<std::string> store(words.begin(), words.end());
        for (auto &s : store)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        return ktest_captured([&] { doroute(static_cast<int>(words.size()), argv.data(), nullptr); });
    };
    EXPECT_EQ(run({"route", "add", "10.0.0.2", "fk0", "192.0.2.254"}), "");
    EXPECT_EQ(run({"route", "add", "10.0.0.1", "fk0"}), "");
    EXPECT_EQ(run({"route", "add", "44.0.0.0/8", "fk0", "direct"}), "");
    EXPECT_EQ(run({"route", "addprivate", "44.128.0.0/16", "fk0", "direct", "7"}), "");
    EXPECT_EQ(run({"route", "add", "default", "fk0", "192.0.2.254"}), "");
    EXPECT_EQ(run({"route", "add", "203.0.113.0/24", "encap", "198.51.100.50", "udp"}), "");
    EXPECT_EQ(run({"route", "add", "10.9.0.0/16", "nosuch"}), "Interface \"nosuch\" unknown\n");
    EXPECT_EQ(run({"route", "add", "192.0.2.1", "fk0"}), "Can't add route to 192.0.2.1/32 via fk0 \n");
    const std::string want =
        "Destination      Len Interface Gateway          Metric P Timer  Use\n"
        "10.0.0.1         32  fk0                        1        man    0\n"
        "10.0.0.2         32  fk0       192.0.2.254      1        man    0\n"
        "44.0.0.0         8   fk0                        9        man    0\n"
        "44.128.0.0       16  fk0                        7      P man    0\n"
        "192.0.2.0        24  fk0                        1        man    0\n"
        "203.0.113.0      24  encap UDP 198.51.100.50    1        man    0\n"
        "default          0   fk0       192.0.2.254      1        man    0\n";
    EXPECT_EQ(run({"route"}), want);
    EXPECT_EQ(run({"route", "lookup", "44.9.9.9"}),
              "Destination      Len Interface Gateway          Metric P Timer  Use\n"
              "44.0.0.0         8   fk0                        9        man    0\n");
    EXPECT_EQ(run({"route", "drop", "default"}), "");
    EXPECT_EQ(run({"route", "lookup", "45.0.0.1"}), "Host 45.0.0.1 (45.0.0.1) unreachable\n");
    // Unsorted: longest prefixes first.
    Route_Sort = 0;
    std::string unsorted = run({"route"});
    // Put back before the checks, since the setting is global and later listings expect the sorted
    // form.
    Route_Sort = 1;
    EXPECT_LT(unsorted.find("10.0.0.1 "), unsorted.find("192.0.2.0 "));
    EXPECT_LT(unsorted.find("192.0.2.0 "), unsorted.find("44.128.0.0 "));
    EXPECT_LT(unsorted.find("44.128.0.0 "), unsorted.find("44.0.0.0 "));
}

TEST_F(Ip, DroppingARouteForgetsItsDynamicGatewayAndLoopsAreBounded) {
    struct route *rp = rt_add(Far, 32, Gw, &fk, 1, 0, 0);
    ASSERT_NE(rp, nullptr);
    const int before = numdyngw;
    ASSERT_EQ(rtdyngw_add("gw.example", rp), 0);
    EXPECT_EQ(numdyngw, before + 1);
    ASSERT_EQ(rt_drop(Far, 32), 0);
    EXPECT_EQ(numdyngw, before);
    rtdyngw_pass(); // would write into the freed route otherwise (ASan)
    // The table frees slots, so it never fills up with dropped routes.
    for (int i = 0; i < maxdyngw * 2; i++) {
        struct route *r = rt_add(Far, 32, Gw, &fk, 1, 0, 0);
        // The loop runs for twice the table's capacity. If dropping a route kept its slot, the add
        // would start to fail partway through.
        ASSERT_EQ(rtdyngw_add("gw.example", r), 0) << i;
        rt_drop(Far, 32);
    }
    // An encapsulated route whose gateway is reached only through itself.
    ASSERT_NE(rt_add(A(203, 0, 113, 1), 32, A(203, 0, 113, 2), &Encap, 1, 0, 0), nullptr);
    // The first route is accepted because its gateway has no route through the tunnel yet. This
    // one would close the circle, each address being reached through the other, so it is refused.
    struct route *b = rt_add(A(203, 0, 113, 2), 32, A(203, 0, 113, 1), &Encap, 1, 0, 0);
    EXPECT_EQ(b, nullptr);
}

TEST_F(Ip, InterfaceMtuBelow68IsRefused) {
    char *argv[] = {const_cast<char *>("ifconfig"), const_cast<char *>("fk0"),
                    const_cast<char *>("mtu"), const_cast<char *>("60"), nullptr};
    // A refused value must leave the interface unchanged. 60 is rejected and the MTU stays at 576,
    // while 68, the lowest allowed, is accepted.
    std::string out = ktest_captured([&] { EXPECT_NE(doifconfig(4, argv, nullptr), 0); });
    EXPECT_EQ(out, "MTU must be between 68 and 65535\n");
    EXPECT_EQ(fk.mtu, 576);
    argv[3] = const_cast<char *>("68");
    EXPECT_EQ(doifconfig(4, argv, nullptr), 0);
    EXPECT_EQ(fk.mtu, 68);
}

// --- IP heard ---

TEST_F(Ip, HeardListKeepsTheMostRecentAndIsListed) {
    Maxipheard = 2;
    fk.flags |= IF_IPHEARD;
    // 10 and 11 fill the list of two. Hearing 10 again moves it to the front with a count of 2, so
    // 12 pushes out 11 and not 10.
    for (int32 src : {A(192, 0, 2, 10), A(192, 0, 2, 11), A(192, 0, 2, 10), A(192, 0, 2, 12)})
        ip_route(&fk, mb(datagram(src, Me, "h")), 0);
    delivered();
    ASSERT_EQ(numdb, 2);
    EXPECT_EQ(Iph->addr, A(192, 0, 2, 12));
    EXPECT_EQ(Iph->next->addr, A(192, 0, 2, 10));
    EXPECT_EQ(Iph->next->count, 2);
    std::string out = ktest_captured([] { doipheard(1, nullptr, nullptr); });
    EXPECT_EQ(out, "Tcp/Ip systems heard:\nAddress                Port       Since       Pkts\n"
                   "192.0.2.12             fk0        0:00:00:00     1\n"
                   "192.0.2.10             fk0        0:00:00:00     2\n");
    // Maxipheard is global, so the small limit must not stay behind for other tests.
    Maxipheard = 16;
}

// --- the Raw IP socket kind ---

TEST_F(Ip, RawSocketReceivesWithTheSourceAndSendsThroughIp) {
    int s = k_socket(AF_INET_K, SOCK_RAW_K, 201);
    ASSERT_GE(s, 0);
    ip_route(&fk, mb(datagram(Peer, Me, "to raw", 64, 201)), 0);
    // For a raw socket this counts waiting datagrams, not bytes, so the 6-byte payload gives 1.
    EXPECT_EQ(socklen(s, 0), 1);
    struct mbuf *bp = nullptr;
    struct sockaddr_in_k from = {};
    int fromlen = sizeof from;
    // The result of 6 is the payload alone. The IP header has been taken off, and its source
    // address is returned in from.
    ASSERT_EQ(recv_mbuf(s, &bp, 0, reinterpret_cast<char *>(&from), &fromlen), 6);
    EXPECT_EQ(bytes(bp), "to raw");
    EXPECT_EQ(static_cast<int32>(from.sin_addr), Peer);
    struct sockaddr_in_k to = {};
    to.sin_family = AF_INET_K;
    to.sin_addr = static_cast<uint32_t>(Peer);
    EXPECT_EQ(send_mbuf(s, mb("from raw"), 0, reinterpret_cast<char *>(&to), sizeof to), 8);
    ktest_settle();
    ASSERT_EQ(Out.size(), 1u);
    std::string d;
    EXPECT_EQ(parse(Out[0].dg, &d).protocol, 201);
    EXPECT_EQ(d, "from raw");
    close_s(s);
    // A closed socket's receiver takes nothing more (and is unlinked).
    ip_route(&fk, mb(datagram(Peer, Me, "late", 64, 201)), 0);
    // The one error comes from the late datagram: with the receiver gone it finds nobody, as any
    // unknown protocol would.
    EXPECT_EQ(Icmps.size(), 1u); // protocol 201 is unknown again
}

// --- address utilities ---

int Waiting_lookups;
// Stands for a lookup that has to wait for a server, and counts its calls. The name is allocated
// because the resolver's result is handed over to the caller.
char *slow_name(int32, int) {
    Waiting_lookups++;
    return k_strdup("slow.example");
}
int cached_name(int32, int, char *buf, int size) {
    snprintf(buf, static_cast<size_t>(size), "cached.example");
    return 0;
}
std::string Seen;
void ntoa_proc(int, void *, void *) {
    Seen = inet_ntoa(A(192, 0, 2, 9));
}

TEST(NetUser, TheNetworkProcessNeverWaitsForANameServer) {
    ktest_init();
    int on = 1;
    Inet_resolver.resolve_a = slow_name;
    Inet_resolver.cached_a = cached_name;
    // translate points at a local variable, so the resolver has to be reset before the test
    // returns. The checks up to there are EXPECTs, which do not leave the function early.
    Inet_resolver.translate = &on;
    EXPECT_STREQ(inet_ntoa(A(192, 0, 2, 9)), "slow.example");
    EXPECT_EQ(Waiting_lookups, 1);
    // The process name is what matters here. The same call made from the test's own process took
    // the slow path, while under the name network it must use the cached one.
    newproc("network", 512, ntoa_proc, 0, nullptr, nullptr, 0);
    ktest_settle();
    EXPECT_EQ(Seen, "cached.example");
    EXPECT_EQ(Waiting_lookups, 1);
    Inet_resolver = {};
    EXPECT_STREQ(inet_ntoa(A(192, 0, 2, 9)), "192.0.2.9");
}


TEST(NetUser, AtonNtoaPinetAndHtol) {
    struct {
        const char *s;
        int32 want;
    } atons[] = {
        {"192.0.2.1", A(192, 0, 2, 1)}, {"44", A(44, 0, 0, 0)},  {"44.1", A(44, 1, 0, 0)},
        {"[10.1.2.3]", A(10, 1, 2, 3)}, {"", 0},                  {"1.2.3.4.5", A(1, 2, 3, 4)},
        {"256.1.1.1", A(0, 1, 1, 1)},   {"a1.b2", A(1, 2, 0, 0)},
    };
    // Missing parts count as 0, a fifth part is ignored, and characters that are not digits are
    // skipped, so a1.b2 reads as 1.2. Each part keeps only its low 8 bits, which turns 256 into 0.
    for (auto &c : atons)
        EXPECT_EQ(aton(c.s), c.want) << c.s;
    EXPECT_EQ(aton(nullptr), 0);
    EXPECT_STREQ(inet_ntoa(A(255, 255, 255, 255)), "255.255.255.255");
    EXPECT_STREQ(inet_ntoa(0), "0.0.0.0");
    struct socket s1 = {A(192, 0, 2, 1), 23}, s2 = {A(192, 0, 2, 1), 1025}, s3 = {0, 3600};
    // Ports with a known name are shown by name, here 23 and 3600, and others such as 1025 as a
    // number.
    EXPECT_STREQ(pinet(&s1), "192.0.2.1:telnet");
    EXPECT_STREQ(pinet(&s2), "192.0.2.1:1025");
    EXPECT_STREQ(pinet(&s3), "0.0.0.0:convers");
    EXPECT_EQ(htol("ffffff00"), 0xffffff00L);
    EXPECT_EQ(htol("0x1F"), 0x1f);
    // Reading stops at the first character that is not a hex digit, so the 4 after the g is not
    // looked at.
    EXPECT_EQ(htol("12g4"), 0x12);
    // The bytes are in network order, high byte first. Both strings are built with a length of 4
    // because the address contains zero bytes.
    EXPECT_EQ(std::string(inet_ntobos(A(10, 0, 0, 1)), 4), std::string("\x0a\0\0\x01", 4));
    // 0 means the name was not resolved. A dotted address needs no resolver, as the next line
    // shows.
    EXPECT_EQ(inet_resolve("no.such.host"), 0); // no resolver plugged in
    EXPECT_EQ(inet_resolve("10.0.0.1"), A(10, 0, 0, 1));
}

} // namespace
