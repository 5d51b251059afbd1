// LZW stream compression through local socket pairs: the first bytes on the
// wire, round trips of both variants at several widths with random packet
// splits, a peer that asks for narrower codes, hostile streams that must end
// the input, yields during the compact search, the ratios trace and the lzw
// command.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "console/cmdparse.h"
#include "start/cmdtab.h"
#include "console/main.h"
#include "console/session.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/lzw.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "support/ktest.h"

namespace {

// Exercises the sockets' LZW compressor and expander over local pairs, with the test standing
// between the two as the wire. compress() writes into one pair and drains the coded bytes;
// expand() feeds such bytes, or ones packed by hand with wire(), into another pair where a reader
// process decodes them. Processes share the machine by yielding, so results in a Reader or Writer
// can be checked only after ktest_settle() has let them run, and those records must outlive their
// process. The fixture checks after each test that sockets and mbufs are gone.
constexpr int Compact = 0, Fast = 1;

// Two ends that never wait for each other: the test drains them itself.
struct Pair {
    int a, b;
};
Pair pair_open() {
    int sv[2];
    k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv);
    for (int s : sv) {
        // The test is both writer and drainer, so a write that waited for room would hang it. A
        // flush character of -1 matches no byte, so line ends in the data don't send anything
        // before usflush() is called.
        itop(s)->cb.local->hiwat = INT_MAX;
        k_setflush(s, -1);
    }
    return {sv[0], sv[1]};
}

void put(int s, const std::string &bytes) {
    for (char c : bytes)
        usputc(s, static_cast<unsigned char>(c));
}

// Text, noise, long runs (codes sent before the peer has them) and every
// byte value, so that tables fill and clear at any width.
std::string corpus(size_t size, unsigned seed) {
    static const char *const words[] = {"the ", "station ", "packet ", "radio ", "node ",
                                        "link ", "\r\n", "CQ ", "de ", "73 ", "mail "};
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < size) {
        switch (rng() % 4) {
        case 0:
            for (int i = 0; i < 200; i++)
                out += words[rng() % (sizeof words / sizeof *words)];
            break;
        case 1:
            for (int i = 0; i < 500; i++)
                out += static_cast<char>(rng());
            break;
        case 2:
            out.append(1 + rng() % 3000, static_cast<char>(rng()));
            break;
        default:
            for (int i = 0; i < 256; i++)
                out += static_cast<char>(i);
            break;
        }
    }
    // The pieces differ in length and the last one usually overshoots, so the excess is cut off to
    // give exactly the requested size.
    out.resize(size);
    return out;
}

// Random bytes seldom repeat a pair, so nearly every byte adds a string to the table. Tests use
// this where a table has to fill quickly.
std::string noise(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char &c : out)
        c = static_cast<char>(rng());
    return out;
}

// Codes of the given widths packed least significant bit first, after a
// header; the last partly filled byte is sent too.
std::string wire(int version, int bits, const std::vector<std::pair<int, int>> &codes) {
    std::string out{static_cast<char>(version), static_cast<char>(bits)};
    uint32_t acc = 0;
    int n = 0;
    for (auto [code, width] : codes) {
        // For {'a', 9} and {300, 9}, 97 gives the byte 0x61 and leaves one zero bit. 300 shifted
        // by 1 is 0x258, which gives 0x58 and leaves the bits 10, sent at the end as 0x02.
        acc |= static_cast<uint32_t>(code) << n;
        for (n += width; n >= 8; n -= 8, acc >>= 8)
            out += static_cast<char>(acc);
    }
    // Fewer than 8 bits are left here, padded with zeros, so a decoder can't take them for another
    // code of 9 bits or more.
    if (n != 0)
        out += static_cast<char>(acc);
    return out;
}

// A process reading s with rrecvchar() until the stream ends, recording the
// widest code and highest table code its expander reached.
struct Reader {
    int s = -1;
    std::string out;
    int err = 0;
    bool done = false;
    int widest = 0;
    int32_t highest = 0;
};
void reader_proc(int, void *p, void *) {
    auto *r = static_cast<Reader *>(p);
    for (;;) {
        int c = rrecvchar(r->s);
        // Looked up again after each read, because the test may close the socket while this
        // process waits in rrecvchar(). The maxima are taken before the check for -1, so the state
        // at the end of the stream counts too.
        struct usock *up = itop(r->s);
        if (up != nullptr && up->zin != nullptr) {
            r->widest = std::max<int>(r->widest, up->zin->codebits);
            r->highest = std::max(r->highest, up->zin->next);
        }
        if (c == -1)
            break;
        r->out += static_cast<char>(c);
    }
    r->err = errno;
    r->done = true;
}
void reader_start(Reader *r, int s) {
    r->s = s;
    // The process name matters: the hostile stream test expects "process lzwreader" in the log.
    // Settling lets the reader block in its first read before data is fed.
    newproc("lzwreader", 2048, reader_proc, 0, r, nullptr, 0);
    ktest_settle();
}

// Compress data through a pair at random flush points (about one per
// `every` bytes, the same for equal seeds) and return the bytes sent.
std::string compress(const std::string &data, int bits, int mode, unsigned seed, int every) {
    Pair p = pair_open();
    lzwinit(p.a, bits, mode);
    std::mt19937 rng(seed);
    std::string out;
    for (char c : data) {
        usputc(p.a, static_cast<unsigned char>(c));
        // Flushes put FLUSH codes in the stream, so two outputs can be compared byte for byte only
        // if both were made with the same seed and the same value of every. If every is larger
        // than the data, the flush after the loop may be the only one.
        if (rng() % every == 0) {
            usflush(p.a);
            out += ktest_drain(p.b);
        }
    }
    usflush(p.a);
    out += ktest_drain(p.b);
    EXPECT_EQ(itop(p.a)->zout->cnt, static_cast<int32_t>(data.size()));
    close_s(p.a);
    close_s(p.b);
    return out;
}

// Expand wire bytes sent in random chunks of 1..maxchunk bytes.
Reader expand(const std::string &bytes, unsigned seed, size_t maxchunk) {
    Pair p = pair_open();
    lzwinit(p.b, 16, Compact);
    Reader r;
    reader_start(&r, p.b);
    std::mt19937 rng(seed);
    // Stops early when the reader is done, since a faulty stream ends the input before all its
    // bytes are fed.
    for (size_t off = 0; off < bytes.size() && !r.done;) {
        size_t n = std::min<size_t>(1 + rng() % maxchunk, bytes.size() - off);
        ktest_feed(p.a, bytes.substr(off, n));
        off += n;
        // Settling after each chunk makes the reader work on it alone, so codes really are cut at
        // packet boundaries and must be resumed.
        ktest_settle();
    }
    close_s(p.a);
    ktest_settle();
    EXPECT_TRUE(r.done);
    // Reads again only if the reader has finished; on a stream that had not ended this call would
    // wait.
    if (r.done) {
        EXPECT_EQ(rrecvchar(p.b), -1) << "a closed stream stays closed";
    }
    close_s(p.b);
    return r;
}

class Lzw : public ::testing::Test {
protected:
    long mbufs = 0;
    std::string logdir;
    char *saved_logsdir = nullptr;
    int saved_uselog = 0;
    void SetUp() override {
        ktest_init();
        ASSERT_EQ(Usock, nullptr) << "an earlier test left sockets open";
        mbufs = Mbuf_outstanding;
        // The lzw command changes these globals, so each test starts from the same settings.
        Lzwmode = 0;
        Lzwbits = 9;
        Lzwtrace = 0;
        char tmpl[] = "/tmp/krov-lzw-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        logdir = tmpl;
        saved_logsdir = LogsDir;
        saved_uselog = Uselog;
        LogsDir = logdir.data();
        Uselog = 1;
    }
    void TearDown() override {
        ktest_capture_end();
        ktest_settle();
        int left = 0;
        while (Usock != nullptr) {
            left++;
            // Forces the count to 1 so that one close_s() really removes the socket, even if it
            // was shared; otherwise the loop would not advance past it.
            Usock->refcnt = 1;
            close_s(Usock->number);
        }
        ktest_settle();
        EXPECT_EQ(left, 0) << "sockets left open";
        // Compared after the leftover sockets are closed, so mbufs still queued on them are not
        // reported as a second failure.
        EXPECT_EQ(Mbuf_outstanding, mbufs) << "mbufs leaked";
        LogsDir = saved_logsdir;
        Uselog = saved_uselog;
        ktest_rmtree(logdir);
    }
    std::string logtext() {
        std::ifstream in(logfile_name(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(Lzw, FirstPacketsOnTheWireAndAtThePeer) {
    for (int mode : {Compact, Fast}) {
        SCOPED_TRACE(mode == Fast ? "fast" : "compact");
        Pair p = pair_open();
        // Two pairs are used so that the bytes can be inspected in between: p only compresses, q
        // only expands.
        Pair q = pair_open();
        lzwinit(p.a, 9, mode);
        lzwinit(q.b, 9, Compact);
        Reader r;
        reader_start(&r, q.b);

        // 65 in 9 bits, then FLUSH's low 7 bits complete the byte.
        usputc(p.a, 'A');
        usflush(p.a);
        std::string first = ktest_drain(p.b);
        // Version 3 and width 9 come first. 65 fills 0x41 and leaves one zero bit; the low 7 bits
        // of FLUSH, which is 257, are 0000001 and go above it, giving 0x02.
        EXPECT_EQ(first, std::string("\x03\x09\x41\x02", 4));
        ktest_feed(q.a, first);
        ktest_settle();
        EXPECT_EQ(r.out, "A") << "decoded at once, before the rest of FLUSH";
        EXPECT_EQ(itop(q.b)->zin->flushbit, 7);
        EXPECT_EQ(itop(q.b)->zin->code, 1) << "FLUSH's low 7 bits are kept";

        // FLUSH's last 2 bits open the next packet; 66 follows at bit 2.
        usputc(p.a, 'B');
        usflush(p.a);
        std::string second = ktest_drain(p.b);
        // The 2 bits left of FLUSH are 10, and 66 shifted by 2 is 264, together 0x10a. That gives
        // the byte 0x0a and leaves 3 bits holding 1; the low 5 bits of the next FLUSH add 1
        // shifted by 3, giving 0x09.
        EXPECT_EQ(second, std::string("\x0a\x09", 2));
        ktest_feed(q.a, second);
        ktest_settle();
        EXPECT_EQ(r.out, "AB");
        close_s(p.a);
        close_s(p.b);
        close_s(q.a);
        ktest_settle();
        close_s(q.b);
    }

    // The header's width byte: requests outside 9..16 are brought into range.
    const std::pair<int, int> widths[] = {{9, 9}, {12, 12}, {16, 16}, {0, 16}, {17, 16},
                                          {200, 16}, {8, 9}, {1, 9}, {-1, 9}};
    // Zero is not treated as too small: it selects the maximum of 16, while 8, 1 and -1 are raised
    // to 9.
    for (auto [asked, sent] : widths) {
        SCOPED_TRACE("bits " + std::to_string(asked));
        Pair p = pair_open();
        lzwinit(p.a, asked, Compact);
        usputc(p.a, 'x');
        usflush(p.a);
        std::string bytes = ktest_drain(p.b);
        ASSERT_GE(bytes.size(), 2u);
        EXPECT_EQ(bytes[0], 3);
        EXPECT_EQ(bytes[1], sent);
        close_s(p.a);
        close_s(p.b);
    }
}

TEST_F(Lzw, FlushBeforeTheFirstCompressedByteSendsOnlyThePlainText) {
    // The reply agreeing on compression is still buffered when it starts.
    Pair p = pair_open();
    usputs(p.a, "250 9 0 LZW Ok\n");
    // The 15 bytes of the reply must go out ahead of the stream header and uncompressed, because
    // the peer still reads plain text at that point. The header waits for the first compressed
    // byte.
    lzwinit(p.a, 9, Compact);
    usflush(p.a);
    EXPECT_EQ(ktest_drain(p.b), "250 9 0 LZW Ok\n");
    usputc(p.a, 'A');
    usflush(p.a);
    EXPECT_EQ(ktest_drain(p.b), std::string("\x03\x09\x41\x02", 4));
    close_s(p.a);
    close_s(p.b);
}

TEST_F(Lzw, RoundTripsBothVariantsWithRandomSplits) {
    struct Case {
        int bits;
        size_t size;
        int every; // flush about once per this many bytes
    } cases[] = {
        {9, 60000, 700}, {10, 60000, 100000}, {12, 120000, 3000},
        {16, 160000, 20000}, {16, 30000, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("bits " + std::to_string(c.bits) + " size " + std::to_string(c.size));
        const std::string data = corpus(c.size, static_cast<unsigned>(c.bits * 7 + c.size));
        const std::string compact = compress(data, c.bits, Compact, 1, c.every);
        const std::string fast = compress(data, c.bits, Fast, 1, c.every);
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print many thousands of binary
        // bytes.
        EXPECT_TRUE(compact == fast) << "the two variants must send the same codes";
        EXPECT_LT(compact.size(), data.size()) << "the corpus is compressible";
        // Chunks of up to 3 bytes cut codes apart again and again, while 1500 puts many codes in
        // one packet. Expanding only the fast output is enough, as both variants sent the same
        // bytes.
        for (size_t maxchunk : {size_t{3}, size_t{1500}}) {
            Reader r = expand(fast, static_cast<unsigned>(maxchunk), maxchunk);
            EXPECT_TRUE(r.out == data) << "decoded " << r.out.size() << " of " << data.size();
            EXPECT_EQ(r.err, ENOTCONN) << "ends with the stream, not with an error";
        }
    }
}

TEST_F(Lzw, SixteenBitTableClearsWhenNextReaches65535) {
    Pair p = pair_open();
    lzwinit(p.a, 16, Fast);
    const struct lzw *z = itop(p.a)->zout;
    const std::string data = noise(150000, 5);
    std::string sent;
    int32_t before_clear = 0;
    size_t i = 0;
    // The drop in next is how a cleared table shows. The byte that caused it has been written and
    // i has moved past it when the loop ends, so the rest of the data starts at data[i].
    for (; i < data.size() && before_clear == 0; i++) {
        int32_t next = z->next;
        usputc(p.a, static_cast<unsigned char>(data[i]));
        if (z->next < next)
            before_clear = next;
        sent += ktest_drain(p.b);
    }
    EXPECT_EQ(before_clear, 65534) << "the string added last was 65534";
    EXPECT_EQ(z->codebits, 9);
    // No string is held over: the pending one was sent ahead of CLEAR, and the next byte starts a
    // new one.
    EXPECT_EQ(z->prefix, -1);
    put(p.a, data.substr(i));
    usflush(p.a);
    sent += ktest_drain(p.b);
    Reader r = expand(sent, 9, 700);
    EXPECT_TRUE(r.out == data);
    // The width grows when next reaches 2^n - 1. At 65535, which is 2^16 - 1, the expander is
    // already at 17 bits when it reads CLEAR.
    EXPECT_EQ(r.widest, 17) << "CLEAR goes out one bit wider than the table";
    EXPECT_EQ(r.highest, 65535);
    close_s(p.a);
    close_s(p.b);
}

TEST_F(Lzw, NarrowerPeerLimitsBothDirections) {
    struct Case {
        const char *name;
        int bits;           // of the wide side; the narrow side asks for 9
        size_t prefill;     // bytes the wide side compresses before the header
        bool stop_at_511;   // prefill until its table holds 2^9 - 1 codes
        bool flush_prefill; // and sends it before the header arrives
    } cases[] = {
        {"narrow header first", 12, 0, false, false},
        {"wide side already past 9 bits", 12, 3000, false, true},
        {"wide side past 9 bits, mid-string", 12, 3000, false, false},
        {"wide table at the narrow limit", 16, 3000, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p = pair_open();
        lzwinit(p.a, c.bits, Compact);
        lzwinit(p.b, 9, Fast);
        Reader ra, rb;
        reader_start(&ra, p.a);
        reader_start(&rb, p.b);

        std::string expect;
        // With hardly any repeated pairs, 3000 bytes take next far beyond 511, so the wide side is
        // using codes longer than 9 bits when the limit reaches it.
        const std::string pre = noise(c.prefill, 3);
        for (size_t i = 0; i < pre.size(); i++) {
            usputc(p.a, static_cast<unsigned char>(pre[i]));
            expect += pre[i];
            // 511 is 2^9 - 1, the point where a 9-bit table is full. Here the new limit arrives
            // just as the table has reached it, with nothing yet over it.
            if (c.stop_at_511 && itop(p.a)->zout->next == 511)
                break;
        }
        if (c.stop_at_511) {
            ASSERT_EQ(itop(p.a)->zout->next, 511);
        }
        if (c.flush_prefill) {
            usflush(p.a);
            ktest_settle();
        }

        // This carries the narrow side's header to p.a, whose reader applies the 9 bits to its own
        // compressor as well.
        put(p.b, "hello");
        usflush(p.b);
        ktest_settle();
        EXPECT_EQ(ra.out, "hello");
        EXPECT_EQ(itop(p.a)->zout->maxbits, 9);
        // What the wide side had, and the CLEAR that ends it.
        usflush(p.a);
        ktest_settle();

        // The prefill may have taken the reader to 12 bits legitimately, so the maxima start again
        // once the old table has been flushed out.
        rb.widest = 0;
        rb.highest = 0;
        const std::string more = noise(20000, 4);
        put(p.a, more);
        expect += more;
        usflush(p.a);
        ktest_settle();
        EXPECT_TRUE(rb.out == expect) << "decoded " << rb.out.size() << " of " << expect.size();
        EXPECT_LE(rb.widest, 10) << "only CLEAR may be one bit wider";
        EXPECT_LE(rb.highest, 511) << "the table never names more than 9 bits can";
        // Closing p.a ends both readers: ra loses the socket it reads from, and rb sees the end of
        // the stream. The settle lets both finish before p.b is closed.
        close_s(p.a);
        ktest_settle();
        close_s(p.b);
        ktest_settle();
        EXPECT_TRUE(ra.done && rb.done);
    }
}

TEST_F(Lzw, HostileStreamsEndTheInputAndAreLogged) {
    // 254 byte codes in 9 bits fill a 9-bit table (next 511, width 10).
    std::vector<std::pair<int, int>> fill;
    std::string filled;
    // The first code defines nothing and the other 253 define 258 to 510, which leaves next at
    // 511.
    for (int i = 0; i < 254; i++) {
        fill.push_back({'a' + i % 26, 9});
        filled += static_cast<char>('a' + i % 26);
    }
    auto with = [](std::vector<std::pair<int, int>> v, std::vector<std::pair<int, int>> more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    // Valid codes after the fault, which must not come out.
    const std::vector<std::pair<int, int>> after = {{'z', 9}, {'z', 9}, {'z', 9}};

    // A code may be at most next, and next itself is allowed only after a previous code to build
    // on. So 'a', 258, 259 is valid and gives 1 + 2 + 3 letters, but after 'a', 'b', FLUSH the
    // code 259 equals next with no previous code and is a fault.
    struct Case {
        const char *name;
        std::string bytes;
        std::string out;  // decoded before the fault
        const char *log;  // expected log text; null: a valid stream
    } cases[] = {
        {"version 2", wire(2, 9, after), "", "LZW bad stream header 2 9"},
        {"version 4", wire(4, 12, after), "", "LZW bad stream header 4 12"},
        {"8 bits", wire(3, 8, after), "", "LZW bad stream header 3 8"},
        {"17 bits", wire(3, 17, after), "", "LZW bad stream header 3 17"},
        {"0 bits", wire(3, 0, after), "", "LZW bad stream header 3 0"},
        {"255 bits", wire(3, 255, after), "", "LZW bad stream header 3 255"},
        {"code above next", wire(3, 9, with({{'a', 9}, {300, 9}}, after)), "a",
         "LZW protocol error, process lzwreader"},
        {"largest 9-bit code first", wire(3, 9, with({{511, 9}}, after)), "",
         "LZW protocol error, process lzwreader"},
        {"next itself without a prefix", wire(3, 9, with({{258, 9}}, after)), "",
         "LZW protocol error, process lzwreader"},
        {"next itself after FLUSH", wire(3, 9, with({{'a', 9}, {'b', 9}, {257, 9}, {259, 9}}, after)),
         "ab", "LZW protocol error, process lzwreader"},
        {"unknown code after CLEAR",
         wire(3, 9, with({{'a', 9}, {'b', 9}, {'c', 9}, {256, 9}, {'d', 9}, {259, 9}}, after)),
         "abcd", "LZW protocol error, process lzwreader"},
        {"string past a full 9-bit table", wire(3, 9, with(fill, {{'b', 10}, {'z', 10}})), filled,
         "LZW code width beyond 10 bits, process lzwreader"},
        {"FLUSH at a full table, then a string", wire(3, 9, with(fill, {{257, 10}, {'b', 10}, {'c', 10}})),
         filled + "b", "LZW code width beyond 10 bits, process lzwreader"},
        {"code above next at the full width", wire(3, 9, with(fill, {{1023, 10}})), filled,
         "LZW protocol error, process lzwreader"},
        // Valid streams of the same shape, which must decode in full.
        {"valid: CLEAR at the full table", wire(3, 9, with(fill, {{256, 10}, {'z', 9}})), filled + "z",
         nullptr},
        {"valid: the code being defined", wire(3, 9, {{'a', 9}, {258, 9}, {259, 9}}), "aaaaaa", nullptr},
        {"valid: header only", wire(3, 16, {}), "", nullptr},
    };
    // In the full table cases a code that would define one more string is a fault and isn't
    // output. After FLUSH, 'b' has no previous code and defines nothing, so it comes out and the
    // fault falls on 'c'. CLEAR at 10 bits is valid and returns the width to 9. The chunk size
    // must not change any outcome.
    for (const Case &c : cases) {
        for (size_t maxchunk : {size_t{1}, size_t{4}, size_t{1000}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunks up to " + std::to_string(maxchunk));
            Reader r = expand(c.bytes, 11, maxchunk);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.log != nullptr ? EPROTO : ENOTCONN);
            if (c.log != nullptr) {
                EXPECT_NE(logtext().find(c.log), std::string::npos) << logtext();
            }
        }
    }
}

// Compact searches yield; the tests below run writers while others do.
struct Writer {
    Writer(int sock, std::string t) : s(sock), text(std::move(t)) {}
    int s;
    std::string text;
    size_t written = 0;
    int result = 0, err = 0;
    bool done = false;
};
void writer_proc(int, void *p, void *) {
    auto *w = static_cast<Writer *>(p);
    for (char c : w->text) {
        // The result and errno of the call that failed are kept, and written counts just the bytes
        // accepted before it. done is set on either path, so a test can tell a writer that gave up
        // from one still waiting.
        if ((w->result = usputc(w->s, static_cast<unsigned char>(c))) == -1) {
            w->err = errno;
            break;
        }
        w->written++;
    }
    w->done = true;
}

TEST_F(Lzw, CompactSearchGivesUpWhenTheSocketClosesMeanwhile) {
    Pair p = pair_open();
    lzwinit(p.a, 16, Compact);
    put(p.a, noise(6000, 8)); // a long table, so every search yields
    Writer w{p.a, noise(50, 9)};
    newproc("lzwwriter", 2048, writer_proc, 0, &w, nullptr, 0);
    pwait(nullptr); // the writer runs until its search yields
    ASSERT_FALSE(w.done);
    // The writer is stopped inside its search, in a table that goes away with the socket. When it
    // resumes it has to notice this and fail with EBADF, without using the old table.
    close_s(p.a);
    ktest_settle();
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.err, EBADF);
    EXPECT_LT(w.written, w.text.size());
    close_s(p.b);
}

TEST_F(Lzw, TwoWritersDuringCompactSearchesKeepTheStreamDecodable) {
    Pair p = pair_open();
    lzwinit(p.a, 16, Compact);
    const std::string pre = noise(6000, 8);
    put(p.a, pre);
    std::string lower, upper;
    for (int i = 0; i < 400; i++) {
        // Steps of 7 and 11 share no factor with 26, so each writer goes through the whole
        // alphabet in a fixed order. Different letter cases let the mixed output be separated
        // again, and a lost, doubled or reordered byte would show.
        lower += static_cast<char>('a' + (i * 7) % 26);
        upper += static_cast<char>('A' + (i * 11) % 26);
    }
    Writer w1{p.a, lower}, w2{p.a, upper};
    newproc("lzwwriter1", 2048, writer_proc, 0, &w1, nullptr, 0);
    newproc("lzwwriter2", 2048, writer_proc, 0, &w2, nullptr, 0);
    ktest_settle();
    ASSERT_TRUE(w1.done && w2.done);
    usflush(p.a);
    // Expanding checks the shared table too: if one writer's search had used a prefix the other
    // had changed meanwhile, the decoded text would differ.
    Reader r = expand(ktest_drain(p.b), 3, 500);
    ASSERT_EQ(r.err, ENOTCONN) << "the peer accepted every code";
    ASSERT_EQ(r.out.substr(0, pre.size()), pre);
    std::string mixed = r.out.substr(pre.size()), got_lower, got_upper;
    for (char c : mixed)
        (islower(static_cast<unsigned char>(c)) ? got_lower : got_upper) += c;
    EXPECT_EQ(got_lower, lower);
    EXPECT_EQ(got_upper, upper);
    EXPECT_NE(mixed, lower + upper) << "precondition: the writers really interleaved";
    EXPECT_NE(mixed, upper + lower) << "precondition: the writers really interleaved";
    close_s(p.a);
    close_s(p.b);
}

TEST_F(Lzw, TraceShowsRatiosWhenTheSocketCloses) {
    Pair p = pair_open();
    lzwinit(p.a, 12, Fast);
    lzwinit(p.b, 12, Compact);
    Reader r;
    reader_start(&r, p.b);
    put(p.a, std::string(1000, 'x'));
    usflush(p.a);
    ktest_settle();
    ASSERT_EQ(r.out.size(), 1000u);
    // Turned on just before closing, since the ratios are printed by close_s(). Each end reports
    // only the direction it used, hence one Output and one Input line.
    Lzwtrace = 1;
    ktest_capture_begin();
    close_s(p.a);
    ktest_settle();
    close_s(p.b);
    // Only TCP counts bytes on the wire; local sockets show 0 sent.
    EXPECT_EQ(ktest_output(), "Compression ratios: compressed/uncompressed:\n"
                              "Output: 0/1000 = 100%\n"
                              "Compression ratios: compressed/uncompressed:\n"
                              "Input:  0/1000 = 100%\n");
}

TEST_F(Lzw, LzwCommandShowsAndSetsTheDefaults) {
    alloc_sessions();
    Pair p = pair_open();
    // Borrows the last session slot and points it at p.a, so that the command can find a socket by
    // session number.
    struct session *sp = &Sessions[Nsessions - 1];
    sp->type = TELNET;
    sp->s = p.a;
    const std::string last = std::to_string(Nsessions - 1);
    struct Case {
        std::string line, out;
        int ret;
    } cases[] = {
        {"lzw mode", "LZW mode: compact\n", 0},
        {"lzw Mode Fast", "", 0},
        {"lzw m", "LZW mode: fast\n", 0},
        {"lzw mode xyz", "", 0},
        {"lzw mode", "LZW mode: compact\n", 0},
        {"lzw mode f", "", 0},
        {"lzw bits", "LZW bits: 9\n", 0},
        {"lzw bits 12", "", 0},
        {"lzw bits 17", "LZW bits must be 9..16\n", 1},
        {"lzw BITS 8", "LZW bits must be 9..16\n", 1},
        {"lzw b", "LZW bits: 12\n", 0},
        {"lzw trace", "Trace LZW compression ratios: off\n", 1},
        {"lzw trace on", "", 0},
        {"lzw t", "Trace LZW compression ratios: on\n", 1},
        {"lzw trace off", "", 0},
        {"lzw x 1", "Usage: lzw <mode|bits|trace> <value>\n", -1},
        {"lzw = 99", "", 0},
        {"lzw = " + last + " extra", "", 0},
    };
    ktest_capture_begin();
    // The rows depend on their order, as each command acts on what earlier ones set: the unknown
    // mode xyz selects compact, and the rejected widths 17 and 8 leave 12 in place.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // cmdparse() is given a writable copy because the table's strings are const here.
        std::string line = c.line;
        EXPECT_EQ(cmdparse(Cmds, line.data(), nullptr), c.ret);
        EXPECT_EQ(ktest_output(), c.out);
    }
    EXPECT_EQ(Lzwmode, 1);
    EXPECT_EQ(Lzwbits, 12);
    EXPECT_EQ(Lzwtrace, 0);
    EXPECT_EQ(itop(p.a)->zout, nullptr) << "no session 99, and = takes exactly one number";

    std::string line = "lzw = " + last;
    EXPECT_EQ(cmdparse(Cmds, line.data(), nullptr), 0);
    ASSERT_NE(itop(p.a)->zout, nullptr);
    EXPECT_EQ(itop(p.a)->zout->maxbits, 12);
    EXPECT_EQ(itop(p.a)->zout->mode, 1);
    // The session table outlives the test, so the slot is released before its socket number
    // becomes stale.
    sp->type = FREE;
    sp->s = -1;
    close_s(p.a);
    close_s(p.b);
}

} // namespace
