// Messages, the domain-file text form, the cache and the resolver's local
// path (cache and file; no servers, so nothing waits).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dns/domain.h"
#include "dns/domint.h"
#include "kernel/alloc.h"

namespace {

// Takes ints so that character literals and values such as 0xc0 can stand in one list; each keeps
// its low eight bits.
std::vector<uint8_t> bytes(std::initializer_list<int> l) {
    std::vector<uint8_t> v;
    for (int b : l)
        v.push_back(static_cast<uint8_t>(b));
    return v;
}

// The text is copied into the returned string before buf goes out of scope, so callers may keep
// the result.
std::string fmt(const struct rr *r) {
    char buf[2048];
    return rr_format(buf, sizeof buf, r);
}

// The name goes on the heap because the record is later released by free_rr or handed to the
// cache. The default source makes it look like a server's answer; RR_FILE marks one read from the
// domain file.
struct rr *a_record(const char *name, int32 addr, int32 ttl, char source = RR_ANSWER) {
    struct rr *r = rr_new();
    r->source = source;
    r->name = k_strdup(name);
    r->type = TYPE_A;
    r->ttl = ttl;
    r->rdata.addr = addr;
    r->rdlength = 4;
    return r;
}

// Builds a lookup key rather than a record with data. The message tests change its source to
// RR_QUESTION through the pointer that rr_append returns.
struct rr *query(const char *name, int type) {
    struct rr *q = rr_new();
    q->source = RR_QUERY;
    q->name = k_strdup(name);
    q->type = static_cast<int16>(type);
    q->ttl = 0;
    return q;
}

// Gives each test its own directory and domain file and an empty cache. The resolver's state is
// global, so whatever a test may change is set again in SetUp instead of being taken over from the
// test before.
class DnsTest : public ::testing::Test {
protected:
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[64] = "/tmp/krov-dns-XXXXXX";
    char *dfile = nullptr;
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir), nullptr);
        dfile = k_strdup((std::string(dir) + "/domain.txt").c_str());
        Dns_env = {};
        // The resolver gets the address of the pointer, not the path itself. A test can therefore
        // assign a new path to dfile and the next file access follows it, as the rewrite test
        // does.
        Dns_env.dfile = &dfile;
        Dcache_size = 20;
        Dfile_upd = 0; // no update process in unit tests
        k_free(Dsuffix);
        Dsuffix = nullptr;
        dcache_drop();
    }
    void TearDown() override {
        dcache_drop();
        k_free(Dsuffix);
        Dsuffix = nullptr;
        // Removes the directory by its own name, not by way of dfile, which a test may have
        // pointed somewhere else.
        std::string cmd = std::string("rm -rf ") + dir;
        (void)!system(cmd.c_str());
        k_free(dfile);
    }
    void write_file(const std::string &text) {
        // The temporary stream truncates the old contents and closes at the end of the statement,
        // so the text is in the file before the resolver reads it.
        std::ofstream(dfile) << text;
    }
    // With no name it reads whatever dfile points to at the time of the call.
    std::string read_file(const char *name = nullptr) {
        std::ifstream f(name != nullptr ? name : dfile);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

// ---- names on the wire ----

TEST(DnExpand, PointersAndBounds) {
    // header (12 bytes), then "abc.test." at 12, then a pointer to it at 22.
    std::vector<uint8_t> m(12, 0);
    // Ten bytes: length 3 and "abc", length 4 and "test", and the ending zero. They fill offsets
    // 12 to 21, so the next name starts at 22.
    for (int b : std::initializer_list<int>{3, 'a', 'b', 'c', 4, 't', 'e', 's', 't', 0})
        m.push_back(static_cast<uint8_t>(b));
    const size_t ptr_at = m.size();
    for (int b : std::initializer_list<int>{2, 'w', 'w', 0xc0, 12}) // "ww" then pointer back
        m.push_back(static_cast<uint8_t>(b));
    char full[DNAME_MAX];
    // The result is the number of bytes the name takes up where it starts, here 1+3+1+4+1 = 10.
    EXPECT_EQ(dn_expand(m.data(), m.data() + m.size(), m.data() + 12, full, sizeof full), 10);
    EXPECT_STREQ(full, "abc.test.");
    // A pointer counts as its own two bytes, whatever the length of the name it leads to: 1+2+2 =
    // 5. A caller adds this to its position to reach the field after the name.
    EXPECT_EQ(dn_expand(m.data(), m.data() + m.size(), m.data() + ptr_at, full, sizeof full), 5);
    EXPECT_STREQ(full, "ww.abc.test.");

    struct Case {
        const char *what;
        std::vector<uint8_t> tail; // after a 12-byte header; the name starts at 12
    } bad[] = {
        {"points at itself", bytes({0xc0, 12})},
        {"points forwards", bytes({0xc0, 14, 0})},
        {"points past the end", bytes({0xc0, 0xff})},
        {"label runs past the end", bytes({5, 'a', 'b'})},
        {"no terminating zero", bytes({1, 'a'})},
        {"extended label type", bytes({0x40, 0})},
        {"cut pointer", bytes({0xc0})},
        {"NUL inside a label", bytes({1, 0, 0})},
    };
    // The zero header puts each name at offset 12, which the offsets in the tails rely on: {0xc0,
    // 12} is a pointer to itself, and {0xc0, 14, 0} points at the byte just behind it.
    for (const auto &c : bad) {
        std::vector<uint8_t> msg(12, 0);
        msg.insert(msg.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(dn_expand(msg.data(), msg.data() + msg.size(), msg.data() + 12, full,
                            sizeof full),
                  -1)
            << c.what;
    }
    // Two pointers that point at each other: the second one goes forwards.
    std::vector<uint8_t> loop(12, 0);
    // Offset 12 holds a pointer to 14, and offset 14 one to 12. Expansion starts at 14, so its
    // first jump goes backwards and is acceptable; the refusal has to come at the second.
    for (int b : {0xc0, 14, 0xc0, 12})
        loop.push_back(static_cast<uint8_t>(b));
    EXPECT_EQ(dn_expand(loop.data(), loop.data() + loop.size(), loop.data() + 14, full, sizeof full),
              -1);
    // A name longer than the buffer.
    std::vector<uint8_t> longname(12, 0);
    // 63 is the longest label a length byte can announce, since its top two bits must be clear.
    // Ten of them make 640 bytes on the wire.
    for (int i = 0; i < 10; i++) {
        longname.push_back(63);
        longname.insert(longname.end(), 63, 'x');
    }
    // The ending zero makes the name complete, so its length is what gets it refused.
    longname.push_back(0);
    EXPECT_EQ(dn_expand(longname.data(), longname.data() + longname.size(), longname.data() + 12,
                        full, sizeof full),
              -1);
}

TEST(DnsMessage, RoundTripEveryTypeWithCompression) {
    struct dhdr d {};
    d.id = 0xbeef;
    d.qr = 1;
    d.aa = 1;
    d.rd = 1;
    d.opcode = 0;
    d.rcode = 0;
    rr_append(&d.questions, query("krov.test.", TYPE_ANY))->source = RR_QUESTION;
    // The counts are kept by hand next to the lists; ancount likewise goes up by one for each
    // answer appended below.
    d.qdcount = 1;
    const char *lines[] = {
        "krov.test.\t600\tIN\tA\t192.0.2.10",
        "krov.test.\tIN\tNS\tns.krov.test.", // no TTL: must go out as 0
        "www.krov.test.\t600\tIN\tCNAME\tkrov.test.",
        "krov.test.\t600\tIN\tSOA\tns.krov.test.\thostmaster.krov.test.\t7\t1200\t180\t1209600\t600",
        "krov.test.\t600\tIN\tMX\t10\tmx1.krov.test.",
        "krov.test.\t600\tIN\tHINFO\tpdp11\tunix",
        "krov.test.\t600\tIN\tTXT\thello",
        "10.2.0.192.in-addr.arpa.\t600\tIN\tPTR\tkrov.test.",
    };
    for (const char *l : lines) {
        // A line that cannot be parsed comes back as a record holding the text in comment, so a
        // null comment shows that a real record was made.
        struct rr *r = rr_parse(l, nullptr);
        ASSERT_EQ(r->comment, nullptr) << l;
        rr_append(&d.answers, r);
        d.ancount++;
    }
    uint8_t buf[1024];
    int len = htondomain(&d, buf, sizeof buf);
    ASSERT_GT(len, 0);
    // Compression: "krov.test" is written once in full.
    int full = 0;
    // The eleven bytes are length 4, "krov", length 4, "test" and the ending zero. Names such as
    // ns.krov.test. must end in a pointer to an earlier copy, or the pattern would turn up again.
    for (int i = 0; i + 10 <= len; i++)
        full += memcmp(buf + i, "\x04krov\x04test\x00", 11) == 0;
    EXPECT_EQ(full, 1);

    struct dhdr back {};
    ASSERT_EQ(ntohdomain_buf(&back, buf, len), 0);
    EXPECT_EQ(back.id, 0xbeef);
    EXPECT_TRUE(back.qr);
    EXPECT_TRUE(back.aa);
    EXPECT_EQ(back.ancount, d.ancount);
    int i = 0;
    // Walks the decoded answers and the source lines side by side, so a change of order fails as
    // well as a change of content.
    for (struct rr *r = back.answers; r != nullptr; r = r->next, i++) {
        std::string want = std::string(lines[i]) + "\n";
        if (i == 1)
            want = "krov.test.\t0\tIN\tNS\tns.krov.test.\n";
        EXPECT_EQ(fmt(r), want);
    }
    free_dhdr(&d);
    free_dhdr(&back);
}

TEST(DnsMessage, CutMessageKeepsWhatWasRead) {
    struct dhdr d {};
    rr_append(&d.questions, query("a.test.", TYPE_A))->source = RR_QUESTION;
    d.qdcount = 1;
    rr_append(&d.answers, a_record("a.test.", 0x01020304, 60));
    rr_append(&d.answers, a_record("b.test.", 0x01020305, 60));
    d.ancount = 2;
    uint8_t buf[512];
    int len = htondomain(&d, buf, sizeof buf);
    ASSERT_GT(len, 0);
    struct dhdr back {};
    // The last three bytes belong to the second answer's four-byte address. That record is
    // dropped, and ancount ends as the number actually read, 1, not the 2 in the header.
    EXPECT_EQ(ntohdomain_buf(&back, buf, len - 3), -1);
    EXPECT_EQ(back.qdcount, 1);
    EXPECT_EQ(back.ancount, 1);
    EXPECT_EQ(rr_count(back.answers), 1);
    // The fixed header takes twelve bytes, so eleven fall one short.
    EXPECT_EQ(ntohdomain_buf(&back, buf, 11), -1); // not even a header
    free_dhdr(&d);
    free_dhdr(&back);
    // Too small a buffer is refused, not overrun.
    struct dhdr big {};
    for (int k = 0; k < 50; k++)
        rr_append(&big.answers, a_record("x.test.", k, 1));
    big.ancount = 50;
    // An A record needs at least 16 bytes even when its name is a two-byte pointer, so fifty of
    // them cannot fit in 100.
    EXPECT_EQ(htondomain(&big, buf, 100), -1);
    free_dhdr(&big);
}

TEST(DnsMessage, QueryHasOneQuestionAndRd) {
    struct rr *list = rr_new();
    list->source = RR_INQUERY; // skipped
    rr_append(&list, query("host.test.", TYPE_MX));
    uint8_t buf[DNS_UDPMAX];
    int len = dns_makequery(0, list, buf, sizeof buf, 0x7777);
    // Header 12, name 1+4+1+4+1 = 11, then two bytes each for type and class.
    ASSERT_EQ(len, 12 + 11 + 4);
    // The id, then flags 0x0100 with just the recursion-desired bit set, one question, and zero
    // for the other three counts.
    EXPECT_EQ(memcmp(buf, "\x77\x77\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12), 0);
    // Type 0x000f is 15, MX, and class 1 is IN.
    EXPECT_EQ(memcmp(buf + 12, "\x04host\x04test\x00\x00\x0f\x00\x01", 15), 0);
    free_rrlist(list);
}

// ---- text form ----

TEST(DomainFileLine, ParseAndFormat) {
    // Stands for the state left by earlier lines: relative names get suffix, a lone @ means the
    // suffix itself, and a line that starts with a blank takes over name. Both strings are
    // literals, so this record must not go to free_rr.
    struct rr origin {};
    origin.suffix = const_cast<char *>("ex.net.");
    origin.name = const_cast<char *>("prev.ex.net.");
    struct Case {
        const char *line;
        const char *out;
    } cases[] = {
        {"host 300 IN A 1.2.3.4", "host.ex.net.\t300\tIN\tA\t1.2.3.4\n"},
        {"host.abs. A 1.2.3.4", "host.abs.\tIN\tA\t1.2.3.4\n"},
        {"\tA 1.2.3.5 ; comment", "prev.ex.net.\tIN\tA\t1.2.3.5\n"},
        {"@ <3> MX 10 mx.ex.net.", "ex.net.\t<3>\tMX\t10\tmx.ex.net.\n"},
        {"alias -5 in cname host", "alias.ex.net.\t-5\tIN\tCNAME\thost.ex.net.\n"},
        {"gone IN A", "gone.ex.net.\tIN\tA\n"},
        {"h HINFO cpu os", "h.ex.net.\tIN\tHINFO\tcpu\tos\n"},
        {"h WKS 1 2", "h.ex.net.\tIN\tWKS\n"},
        {"h BOGUS data", "h BOGUS data\n"},
        {"# only a comment", "# only a comment\n"},
    };
    // Lines without a TTL must print without one, and a type with no data, as in "gone IN A", is a
    // negative record that prints no data. An unknown type is kept as plain text instead of being
    // lost.
    for (const auto &c : cases) {
        struct rr *r = rr_parse(c.line, &origin);
        EXPECT_EQ(fmt(r), c.out) << c.line;
        free_rr(r);
    }
    // The directive is kept as text, so it can be written out again, and also carries the new
    // suffix.
    struct rr *o = rr_parse("$ORIGIN other.", &origin);
    EXPECT_NE(o->comment, nullptr);
    EXPECT_STREQ(o->suffix, "other.");
    free_rr(o);
    // With no origin passed in, @ falls back to a default suffix.
    struct rr *at = rr_parse("@ A 1.1.1.1", nullptr);
    EXPECT_STREQ(at->name, "ampr.org.");
    free_rr(at);
    EXPECT_EQ(fmt(a_record("x.", 1, TTL_MISSING)), "x.\tIN\tA\t0.0.0.1\n");
}

TEST(DomainFileLine, StorableNames) {
    for (const char *ok : {"host.test.", "a-b_c.x.", "."})
        EXPECT_TRUE(dname_storable(ok)) << ok;
    // Blanks separate fields, # and ; start comments, and parentheses join lines, so a name
    // containing one of them would read back from the domain file as something else.
    for (const char *bad : {"a b.test.", "a\tb.", "a#b.", "a;b.", "x(y).", "a\nb.", "\x01."})
        EXPECT_FALSE(dname_storable(bad)) << bad;
}

TEST_F(DnsTest, DomainSuffix) {
    Dsuffix = k_strdup("example.");
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"host", "host.example."},        {"host.abcde", "host.abcde.example."},
        {"host.com", "host.com."},        {"host.com.", "host.com."},
        {"host.n0krv", "host.n0krv.example."}, {"[192.0.2.1]", "192.0.2.1"},
        {"192.0.2.1", "192.0.2.1"},
    };
    // "host.com" counts as complete and just gains the final dot, while "host.abcde" and
    // "host.n0krv" still get the suffix although they contain a dot. Addresses get neither a
    // suffix nor a dot, and lose their brackets.
    for (const auto &c : cases) {
        char *s = domainsuffix(c.in);
        EXPECT_STREQ(s, c.out) << c.in;
        k_free(s);
    }
    k_free(Dsuffix);
    Dsuffix = nullptr;
    char *s = domainsuffix("host");
    EXPECT_STREQ(s, "host.");
    k_free(s);
}

// ---- matching and the cache ----

TEST_F(DnsTest, CompareNegativeAndAliases) {
    struct rr *q = query("a.test.", TYPE_A);
    struct rr *cname = rr_parse("a.test. 60 CNAME b.test.", nullptr);
    // A type without data parses to a negative record: the name is known to have no A record.
    struct rr *neg = rr_parse("a.test. 60 A", nullptr);
    struct rr *other = rr_parse("a.test. 60 MX 1 m.test.", nullptr);
    EXPECT_EQ(compare_rr(q, cname), 0); // a query finds aliases
    EXPECT_EQ(compare_rr(q, neg), 0);
    EXPECT_NE(compare_rr(q, other), 0);
    // Upper case on purpose: names must match whatever their case.
    struct rr *ans = a_record("A.TEST.", 5, 60);
    EXPECT_EQ(compare_rr(ans, neg), 0); // an answer replaces a negative record
    // An inverse query has no name and matches by address. It therefore finds the answer holding
    // address 5 but not the negative record, which has no address to compare.
    struct rr *inv = rr_new();
    inv->source = RR_INQUERY;
    inv->type = TYPE_A;
    inv->rdata.addr = 5;
    inv->rdlength = 4;
    EXPECT_EQ(compare_rr(inv, ans), 0);
    EXPECT_NE(compare_rr(inv, neg), 0);
    for (struct rr *r : {q, cname, neg, other, ans, inv})
        free_rr(r);
}

TEST_F(DnsTest, CacheKeepsSizeMostRecentFirst) {
    Dcache_size = 3;
    for (int i = 0; i < 6; i++) {
        std::string n = "h" + std::to_string(i) + ".test.";
        dcache_add(a_record(n.c_str(), i, 600));
    }
    struct rr *q = query("h1.test.", TYPE_A);
    // A match is found wherever it is; of the others only the 3 most
    // recent are kept.
    struct rr *r = dcache_search(q);
    // h1 is older than the three newest, yet it is still found: adding does not trim the cache to
    // size at once. After this search the count is down to 3 and h0 is gone.
    ASSERT_NE(r, nullptr);
    free_rrlist(r);
    EXPECT_EQ(rr_count(Dcache), 3);
    free_rr(q);
    q = query("h0.test.", TYPE_A);
    EXPECT_EQ(dcache_search(q), nullptr);
    free_rr(q);
    q = query("h4.test.", TYPE_A);
    r = dcache_search(q);
    ASSERT_NE(r, nullptr);
    // The search result belongs to the caller. Adding it back hands it to the cache, so it is not
    // freed here, and h4 moves ahead of the newer h5.
    dcache_add(r);
    EXPECT_STREQ(Dcache->name, "h4.test.");
    free_rr(q);
    // A flood of answers between searches stays bounded.
    for (int i = 0; i < 5000; i++)
        dcache_add(a_record("flood.test.", i, 600));
    // Adding without a search may exceed the set size, but by no more than 512 records.
    EXPECT_LE(rr_count(Dcache), Dcache_size + 512);
}

TEST_F(DnsTest, LocalResolutionFromFile) {
    write_file("# hand made\n"
               "$origin krov.test.\n"
               "alpha\t3600\tIN\tA\t192.0.2.10\n"
               "www\tIN\tCNAME\talpha\n"
               "mx ( 600 IN\n"
               "  A 192.0.2.21 )\n"
               "mx2\tIN\tA\t192.0.2.22\n"
               "@\tIN\tMX\t20\tmx2.krov.test.\n"
               "@\tIN\tMX\t10\tmx.krov.test.\n"
               "*.sub.krov.test.\tIN\tMX\t5\tmx2.krov.test.\n"
               "10.2.0.192.in-addr.arpa.\tIN\tPTR\talpha.krov.test.\n");
    EXPECT_EQ(resolve("alpha.krov.test"), 0xc000020a);
    EXPECT_EQ(resolve("www.krov.test"), 0xc000020a); // CNAME followed
    EXPECT_EQ(resolve("mx.krov.test"), static_cast<int32>(0xc0000215)); // continuation
    EXPECT_EQ(resolve("[198.51.100.1]"), static_cast<int32>(0xc6336401));
    EXPECT_EQ(resolve("nothere.krov.test"), 0);
    EXPECT_EQ(resolve_mx("krov.test"), static_cast<int32>(0xc0000215));
    EXPECT_EQ(resolve_mx("host.sub.krov.test"), static_cast<int32>(0xc0000216)); // wildcard
    int32 alt[5] = {};
    // Given the exchanger already known, it fills alt with the others and returns their number:
    // here just mx2, 192.0.2.22.
    EXPECT_EQ(resolve_amx("krov.test", static_cast<int32>(0xc0000215), alt), 1);
    EXPECT_EQ(alt[0], static_cast<int32>(0xc0000216));
    char *n = resolve_a(static_cast<int32>(0xc000020a), 0);
    EXPECT_STREQ(n, "alpha.krov.test");
    k_free(n);
    char buf[32];
    // The flag 1 asks for the short form, "alpha", where the 0 passed to resolve_a above gave the
    // full name.
    EXPECT_EQ(resolve_cached_a(static_cast<int32>(0xc000020a), 1, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "alpha");
}

TEST_F(DnsTest, RewriteIsAtomicAndKeepsTheFile) {
    write_file("# kept comment\n"
               "old.test.\t600\tIN\tA\t192.0.2.1\n"
               "new.test.\tIN\tA\n"); // negative, replaced by the answer
    dcache_add(a_record("new.test.", 0xc0000202, 300, RR_ANSWER));
    dcache_add(a_record("local.test.", 0xc0000203, 300, RR_FILE)); // not rewritten
    ASSERT_EQ(dfile_rewrite(), 0);
    // Cached answers go in front and the lines kept from the old file follow in their order. The
    // negative new.test. line is gone because the answer covers it.
    EXPECT_EQ(read_file(), "new.test.\t300\tIN\tA\t192.0.2.2\n"
                           "# kept comment\n"
                           "old.test.\t600\tIN\tA\t192.0.2.1\n");
    EXPECT_NE(access((std::string(dir) + "/domain.tmp").c_str(), F_OK), 0);
    // A domain file whose name ends in "tmp" gets a distinct temporary file.
    k_free(dfile);
    dfile = k_strdup((std::string(dir) + "/names.tmp").c_str());
    write_file("a.test.\tIN\tA\t1.2.3.4\n");
    dcache_add(a_record("b.test.", 5, 300, RR_ANSWER));
    ASSERT_EQ(dfile_rewrite(), 0);
    // new.test. is still an answer from the first rewrite but does not appear here: once written,
    // it is not written again.
    EXPECT_EQ(read_file(), "b.test.\t300\tIN\tA\t0.0.0.5\na.test.\tIN\tA\t1.2.3.4\n");
    // Where the new file cannot be made, the old one stays as it was.
    k_free(dfile);
    dfile = k_strdup("/nonexistent-dir/domain.txt");
    dcache_add(a_record("c.test.", 6, 300, RR_ANSWER));
    // Captured so that a message about the failure does not end up in the test output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(dfile_rewrite(), -1);
    testing::internal::GetCapturedStdout();
}

} // namespace
