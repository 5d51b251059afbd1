// Unit tests for kernel/mbuf.cpp, kernel/misc.cpp and kernel/alloc.cpp:
// reference-counted sharing, header push and pull, trimming, queues, the
// byte-order helpers and the small conversions. Every fixture checks at
// teardown that no mbuf is left outstanding.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "support/ktest.h"

namespace {

// A string with embedded NULs, from a literal.
template <size_t N> std::string bytes(const char (&a)[N])
{
    // N counts the literal's closing NUL, so the string takes N - 1 bytes. The length has to be
    // passed: a constructor given only the pointer would stop at the first NUL, and
    // "\x80\x00\x00\x01" would shrink from four bytes to one.
    return std::string(a, N - 1);
}

// One packet with one mbuf per piece, each filled with qdata.
struct mbuf *chain(const std::vector<std::string> &pieces)
{
    struct mbuf *head = nullptr;
    // tail holds the address of the link to fill next: head itself at first, then the next field
    // of the mbuf just added. An empty list leaves head null, which is how a test gets an empty
    // packet.
    struct mbuf **tail = &head;
    for (const auto &p : pieces) {
        *tail = qdata(p.data(), static_cast<uint16_t>(p.size()));
        tail = &(*tail)->next;
    }
    return head;
}

// The packet's bytes, read without consuming.
std::string contents(const struct mbuf *bp)
{
    // Only next is followed, so for a queue this gives the bytes of the front packet alone. The
    // count bounds each read, so NUL bytes are kept.
    std::string s;
    for (; bp != nullptr; bp = bp->next)
        s.append(bp->data, bp->cnt);
    return s;
}

// Counts the mbufs of one packet along next; len_q counts the packets of a queue instead.
int nmbufs(const struct mbuf *bp)
{
    int n = 0;
    for (; bp != nullptr; bp = bp->next)
        n++;
    return n;
}

// A one-mbuf packet holding `text` with `room` bytes of headroom in front.
struct mbuf *with_headroom(const std::string &text, uint16_t room)
{
    // pushdown yields one mbuf with room + text bytes in use, and the discarding pullup then moves
    // data past the first room bytes. For "payload" with room 20, cnt goes from 27 to 7 and 20
    // free bytes lie in front. The text must not be empty, since pulling a packet's last byte
    // leaves a null pointer that the memcpy would then dereference.
    struct mbuf *bp = pushdown(nullptr, static_cast<uint16_t>(room + text.size()));
    pullup(&bp, nullptr, room);
    std::memcpy(bp->data, text.data(), text.size());
    return bp;
}

// SetUp notes the global count and TearDown compares with it, so a test need only balance its own
// allocations, whatever was outstanding before. A count that is too high means a leak, one that is
// too low means a release too many. Each test must therefore free all it builds before it returns.
class MbufTest : public testing::Test {
protected:
    void SetUp() override { start_ = Mbuf_outstanding; }
    void TearDown() override { EXPECT_EQ(Mbuf_outstanding, start_) << "mbufs leaked or double freed"; }
    long start_ = 0;
};

// --- allocation, sharing and release ---

TEST_F(MbufTest, PushdownOnNullGivesPacketReadyToFill)
{
    struct mbuf *bp = pushdown(nullptr, 20);
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(bp->cnt, 20);
    EXPECT_EQ(bp->size, 20);
    EXPECT_EQ(bp->next, nullptr);
    EXPECT_EQ(bp->refcnt, 1);
    EXPECT_EQ(len_p(bp), 20);
    std::memset(bp->data, 0x5a, 20); // the whole room is writable
    free_p(bp);
}

TEST_F(MbufTest, DuplicateOutlivesReleasedSource)
{
    struct mbuf *src = chain({"hello", " ", "world"});
    // Taken after the source is built, so its three mbufs are already in the figure.
    long before = Mbuf_outstanding;
    struct mbuf *dup = nullptr;
    ASSERT_EQ(dup_p(&dup, src, 0, len_p(src)), 11);
    EXPECT_EQ(src->refcnt, 2);
    for (struct mbuf *d = dup; d != nullptr; d = d->next)
        EXPECT_EQ(d->size, 0) << "a duplicate owns no area";

    free_p(src);
    // Three source mbufs plus three duplicates are still counted. free_p only dropped the source's
    // own references; the source mbufs go when the duplicates that point into them are freed.
    EXPECT_EQ(Mbuf_outstanding, before + 3) << "the shared areas must survive";
    EXPECT_EQ(contents(dup), "hello world");
    free_p(dup);
}

TEST_F(MbufTest, DuplicateOfDuplicateRefersToOriginalArea)
{
    struct mbuf *src = qdata("abcdef", 6);
    struct mbuf *d1 = nullptr, *d2 = nullptr;
    // d1 views "bcde" of the source, and d2 takes two bytes from offset 1 of that view, which
    // gives "cd".
    dup_p(&d1, src, 1, 4);
    dup_p(&d2, d1, 1, 2);
    EXPECT_EQ(d2->dup, src) << "references must not chain through d1";
    // One reference belongs to src itself and one to each duplicate. Because d2 counts on src
    // directly, d1 can be freed first without taking d2's bytes along.
    EXPECT_EQ(src->refcnt, 3);
    EXPECT_EQ(contents(d2), "cd");
    // Release in an order that leaves the last user a second-level duplicate.
    free_p(d1);
    free_p(src);
    EXPECT_EQ(contents(d2), "cd");
    free_p(d2);
}

// Offsets count across the whole packet of 3 + 4 + 2 bytes. Offset 2 with count 3 takes "c" from
// the first mbuf and "de" from the second; offset 8 with count 5 finds one byte left and returns
// 1. When nothing can be duplicated, the result is 0 and the caller's pointer is set to null.
TEST_F(MbufTest, DupPRanges)
{
    struct mbuf *src = chain({"abc", "defg", "hi"});
    struct Case {
        const char *name;
        uint16_t offset, cnt;
        const char *expect; // null: no duplicate
        uint16_t ret;
    } const cases[] = {
        {"whole", 0, 9, "abcdefghi", 9},
        {"inside one mbuf", 4, 2, "ef", 2},
        {"across mbufs", 2, 3, "cde", 3},
        {"starting on a boundary", 3, 4, "defg", 4},
        {"packet ends first", 8, 5, "i", 1},
        {"offset at end", 9, 1, nullptr, 0},
        {"offset past end", 200, 1, nullptr, 0},
        {"zero count", 0, 0, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct mbuf *d = reinterpret_cast<struct mbuf *>(1); // must be overwritten
        EXPECT_EQ(dup_p(&d, src, c.offset, c.cnt), c.ret);
        if (c.expect == nullptr) {
            EXPECT_EQ(d, nullptr);
        } else {
            EXPECT_EQ(contents(d), c.expect);
            free_p(d);
        }
    }
    EXPECT_EQ(contents(src), "abcdefghi") << "the source is only borrowed";
    struct mbuf *d = reinterpret_cast<struct mbuf *>(1);
    EXPECT_EQ(dup_p(&d, nullptr, 0, 5), 0);
    EXPECT_EQ(d, nullptr);
    free_p(src);
}

// Headroom may be reused only if the mbuf owns its area, nobody else refers to it and the room is
// at least the size pushed. In the other cases pushdown links a new mbuf of exactly the pushed
// size in front of the old one.
TEST_F(MbufTest, PushdownReusesHeadroomOnlyOnUnsharedOwnArea)
{
    struct Case {
        const char *name;
        int kind;      // 0 own area, 1 shared source, 2 duplicate
        uint16_t room; // headroom of the area
        uint16_t size; // pushed
        bool in_place;
    } const cases[] = {
        {"own area, room to spare", 0, 20, 8, true},
        {"own area, exact room", 0, 20, 20, true},
        {"own area, one byte short", 0, 20, 21, false},
        {"own area, no room", 0, 0, 1, false},
        {"source shared by a duplicate", 1, 20, 8, false},
        {"duplicate over an area with room", 2, 20, 8, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct mbuf *src = with_headroom("payload", c.room);
        struct mbuf *other = nullptr; // the second holder of the area, if any
        struct mbuf *bp = src;
        if (c.kind == 1) {
            dup_p(&other, src, 0, 7);
        } else if (c.kind == 2) {
            // bp is overwritten with the duplicate, so the source stays reachable only through src
            // and must be kept in other to be freed later.
            dup_p(&bp, src, 3, 4); // "load", with shared bytes in front of it
            other = src;
        }
        std::string before = contents(bp);
        const char *old_data = bp->data;

        struct mbuf *r = pushdown(bp, c.size);
        if (c.in_place) {
            EXPECT_EQ(r, bp);
            // Reuse moves data back within the same area; with exact room, 20 bytes back reaches
            // its very start.
            EXPECT_EQ(r->data, old_data - c.size);
        } else {
            ASSERT_NE(r, bp);
            EXPECT_EQ(r->next, bp);
            EXPECT_EQ(r->cnt, c.size);
            EXPECT_EQ(r->size, c.size);
        }
        // Writing the header exposes a wrong reuse. For the duplicate, the 8 bytes before "load"
        // are the source's "pay" and 5 bytes of its headroom, so other would no longer read
        // "payload".
        std::memset(r->data, 'H', c.size);
        EXPECT_EQ(contents(r), std::string(c.size, 'H') + before);
        if (other != nullptr) {
            EXPECT_EQ(contents(other), "payload") << "the other holder's view is untouched";
        }
        // r is either bp itself or a new mbuf linked to it, so this releases bp as well and it
        // must not be freed again. other is null for an unshared area, which free_p accepts.
        free_p(r);
        free_p(other);
    }
}

TEST_F(MbufTest, PushdownKeepsQueuedPacketInPlace)
{
    struct mbuf *q = nullptr;
    enqueue(&q, qdata("first", 5));
    enqueue(&q, qdata("second", 6));
    // The link to the second packet has to move from the old front mbuf to the new one, and the
    // result must be stored back in q, or the queue would still start at the old mbuf.
    q = pushdown(q, 2); // no headroom: a new front mbuf
    EXPECT_EQ(len_q(q), 2);
    EXPECT_EQ(q->next->anext, nullptr) << "only the first mbuf carries the queue link";
    free_q(&q);
    EXPECT_EQ(q, nullptr);
}

TEST_F(MbufTest, FreeMbufAndFreePReturnTheirLinks)
{
    EXPECT_EQ(free_mbuf(nullptr), nullptr);
    EXPECT_EQ(free_p(nullptr), nullptr);
    struct mbuf *p1 = chain({"ab", "cd"});
    struct mbuf *p2 = qdata("ef", 2);
    p1->anext = p2;
    // free_mbuf returns the next mbuf of the same packet, free_p the next packet of the queue.
    // Freeing p1 alone thus gives second and not p2; second has no queue link, so p2 is then held
    // only by its own variable until it is hung behind p0.
    struct mbuf *second = p1->next;
    EXPECT_EQ(free_mbuf(p1), second);
    EXPECT_EQ(free_p(second), nullptr);
    struct mbuf *p0 = qdata("z", 1);
    p0->anext = p2;
    EXPECT_EQ(free_p(p0), p2);
    free_p(p2);
}

// --- measuring ---

TEST_F(MbufTest, LenPWrapsModulo65536)
{
    // The counts are set by hand, as only they matter here; the data bytes are not read. The
    // 16-bit sum of 70000 wraps to 4464, so a caller cannot tell such a packet from a short one.
    struct mbuf *bp = alloc_mbuf(35000);
    bp->cnt = 35000;
    bp->next = alloc_mbuf(35000);
    bp->next->cnt = 35000;
    EXPECT_EQ(len_p(bp), 70000 % 65536); // 4464
    EXPECT_EQ(len_p(nullptr), 0);
    free_p(bp);
}

// --- pulling ---

TEST_F(MbufTest, PullupContinuesIntoQueueSuccessor)
{
    struct mbuf *q = nullptr;
    enqueue(&q, qdata("abcd", 4));
    enqueue(&q, qdata("efghijkl", 8));
    char buf[10];
    // Four bytes come from the first packet and six from the second, so packet borders do not stop
    // a pull.
    EXPECT_EQ(pullup(&q, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "abcdefghij");
    EXPECT_EQ(contents(q), "kl");
    EXPECT_EQ(len_q(q), 1);
    free_q(&q);
}

// The queue link sits on a packet's first mbuf; eating that mbuf must not
// cut the rest of the queue off.
TEST_F(MbufTest, PullupKeepsQueueLinkWhenFrontMbufEmpties)
{
    struct mbuf *q = nullptr;
    enqueue(&q, chain({"ab", "cd"}));
    enqueue(&q, qdata("efgh", 4));
    enqueue(&q, qdata("ij", 2));
    char buf[8];
    // This uses up "ab" and the "c" of "cd". The remaining "d" becomes the front mbuf and must
    // take over the queue link, or the two packets behind it would be lost.
    EXPECT_EQ(pullup(&q, buf, 3), 3);
    EXPECT_EQ(len_q(q), 3);
    // "d" ends the first packet and "efgh" is the whole second one, so only "ij" stays queued.
    EXPECT_EQ(pullup(&q, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "defgh");
    EXPECT_EQ(contents(q), "ij");
    EXPECT_EQ(len_q(q), 1);
    free_q(&q);
}

TEST_F(MbufTest, PullupShortAndDiscarding)
{
    struct mbuf *bp = chain({"abc", "de"});
    EXPECT_EQ(pullup(&bp, nullptr, 2), 2) << "a null buffer discards";
    EXPECT_EQ(contents(bp), "cde");
    EXPECT_EQ(nmbufs(bp), 2);
    char buf[10];
    // Asking for more than is there is no error: the return value tells how many bytes of buf are
    // valid, here 3 of 10.
    EXPECT_EQ(pullup(&bp, buf, 10), 3);
    EXPECT_EQ(std::string(buf, 3), "cde");
    EXPECT_EQ(bp, nullptr);
    EXPECT_EQ(pullup(&bp, buf, 1), 0);
    EXPECT_EQ(pullup(nullptr, buf, 1), 0);
}

TEST_F(MbufTest, PullIntegers)
{
    enum Which { CHAR, U16, U32 };
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        Which which;
        long expect;
        const char *left;
    } const cases[] = {
        {"pullchar on nothing", {}, CHAR, -1, ""},
        {"pullchar high byte is not sign-extended", {"\xff"}, CHAR, 255, ""},
        {"pull16 short", {"\x01"}, U16, -1, ""},
        {"pull16 high bytes", {"\xff\xfe"}, U16, 65534, ""},
        {"pull16 across mbufs", {"\x12", "\x34z"}, U16, 0x1234, "z"},
        {"pull32 short", {"\x01\x02", "\x03"}, U32, 0, ""},
        {"pull32 top bit", {bytes("\x80\x00\x00\x01")}, U32, static_cast<int32_t>(0x80000001u), ""},
        {"pull32 across mbufs", {"\x01\x02", "\x03", "\x04z"}, U32, 0x01020304, "z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct mbuf *bp = chain(c.pieces);
        // All three results are widened to long so that one column can hold them. A short packet
        // gives -1 from pullchar and pull16, which no real value can equal, but 0 from pull32,
        // which a caller cannot tell from a real zero.
        long got = c.which == CHAR ? pullchar(&bp) : c.which == U16 ? pull16(&bp) : pull32(&bp);
        EXPECT_EQ(got, c.expect);
        EXPECT_EQ(contents(bp), c.left);
        if (*c.left == '\0') {
            EXPECT_EQ(bp, nullptr) << "a consumed packet leaves null";
        }
        free_p(bp);
    }
}

// --- cutting, copying, writing ---

TEST_F(MbufTest, TrimMbuf)
{
    struct Case {
        const char *name;
        uint16_t length;
        const char *expect;
        int mbufs;
    } const cases[] = {
        {"zero releases all", 0, nullptr, 0},
        {"inside the first mbuf", 2, "ab", 1},
        {"on a boundary", 3, "abc", 1},
        {"inside the second mbuf", 5, "abcde", 2},
        {"exact length", 9, "abcdefghi", 3},
        {"longer than the packet", 500, "abcdefghi", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the chain is built, so the count after trimming must exceed it by exactly
        // the mbufs that survive. Length 5 keeps "abc" and cuts "defg" to "de"; the mbuf with "hi"
        // is released.
        long before = Mbuf_outstanding;
        struct mbuf *bp = chain({"abc", "defg", "hi"});
        trim_mbuf(&bp, c.length);
        if (c.expect == nullptr) {
            EXPECT_EQ(bp, nullptr);
        } else {
            EXPECT_EQ(contents(bp), c.expect);
        }
        EXPECT_EQ(nmbufs(bp), c.mbufs);
        EXPECT_EQ(Mbuf_outstanding, before + c.mbufs) << "cut mbufs must be released";
        free_p(bp);
    }
    struct mbuf *none = nullptr;
    trim_mbuf(&none, 4);
    EXPECT_EQ(none, nullptr);
}

TEST_F(MbufTest, CopyPIsIndependentOfSource)
{
    struct mbuf *src = chain({"abc", "defg"});
    struct mbuf *cp = copy_p(src, 5);
    ASSERT_NE(cp, nullptr);
    EXPECT_EQ(cp->next, nullptr);
    EXPECT_EQ(contents(cp), "abcde");
    // Changing the source after the copy tells copied bytes from shared ones; a duplicate made by
    // dup_p would show the X.
    src->data[0] = 'X';
    EXPECT_EQ(contents(cp), "abcde");
    free_p(cp);

    cp = copy_p(src, 20);
    // The area has the size asked for, 20, although only 7 bytes were there to copy.
    EXPECT_EQ(cp->size, 20);
    EXPECT_EQ(contents(cp), "Xbcdefg") << "a shorter packet copies what is there";
    free_p(cp);

    EXPECT_EQ(copy_p(src, 0), nullptr);
    EXPECT_EQ(copy_p(nullptr, 4), nullptr);
    free_p(src);

    // With no data to copy, qdata still returns an mbuf, with a count of 0, and the caller has to
    // free it.
    struct mbuf *e = qdata(nullptr, 8);
    EXPECT_EQ(e->cnt, 0);
    free_p(e);
}

TEST_F(MbufTest, WritePReportsShortWrites)
{
    struct mbuf *bp = chain({"abc", "", "de"});
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(write_p(fp, bp), 0);
    rewind(fp);
    char buf[16] = {};
    EXPECT_EQ(fread(buf, 1, sizeof(buf), fp), 5u);
    EXPECT_STREQ(buf, "abcde");
    fclose(fp);

    // A stream opened for reading refuses output, which forces the error path without needing a
    // full disk.
    FILE *ro = fopen("/dev/null", "r");
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(write_p(ro, bp), -1);
    fclose(ro);
    EXPECT_EQ(write_p(nullptr, bp), -1);
    free_p(bp);
}

// --- queues ---

TEST_F(MbufTest, QueueIsFifoAndClearsLinks)
{
    struct mbuf *q = nullptr;
    EXPECT_EQ(dequeue(&q), nullptr);
    enqueue(&q, qdata("1", 1));
    enqueue(&q, qdata("2", 1));
    // A null packet is ignored, so the length below is 3. The last packet has two mbufs but counts
    // once.
    enqueue(&q, nullptr);
    enqueue(&q, chain({"3", "3"}));
    EXPECT_EQ(len_q(q), 3);
    for (const char *want : {"1", "2", "33"}) {
        struct mbuf *bp = dequeue(&q);
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(contents(bp), want);
        EXPECT_EQ(bp->anext, nullptr);
        free_p(bp);
    }
    EXPECT_EQ(q, nullptr);

    enqueue(&q, qdata("4", 1));
    enqueue(&q, qdata("5", 1));
    free_q(&q);
    EXPECT_EQ(q, nullptr);
    free_q(nullptr);
    EXPECT_EQ(dequeue(nullptr), nullptr);
}

TEST_F(MbufTest, AppendJoinsChains)
{
    struct mbuf *h = nullptr;
    append(&h, qdata("ab", 2));
    append(&h, chain({"cd", "e"}));
    append(&h, nullptr);
    EXPECT_EQ(contents(h), "abcde");
    EXPECT_EQ(nmbufs(h), 3);
    EXPECT_EQ(len_q(h), 1) << "append extends the packet, not a queue";
    free_p(h);
}

TEST_F(MbufTest, QueueCallsWithoutHeadConsumeThePacket)
{
    enqueue(nullptr, qdata("lost", 4));
    append(nullptr, chain({"lo", "st"}));
    // The fixture's teardown proves both were released.
}

// A consumer waiting on the queue head, the way every queue reader does.
struct waiter {
    // q is both the queue head and the event waited on. The struct lives on the test's stack, so
    // the reader process must be done with it before the loop turn ends.
    struct mbuf *q = nullptr;
    struct mbuf *got = nullptr;
};

void queue_reader(int, void *p1, void *)
{
    auto *w = static_cast<waiter *>(p1);
    // The state dirps returns is held until restore, so the check of the head, the wait and the
    // dequeue all lie between the two calls. The loop checks q again after each wakeup, as a
    // return from pwait does not by itself prove that a packet is there.
    int i_state = dirps();
    while (w->q == nullptr)
        pwait(&w->q);
    w->got = dequeue(&w->q);
    restore(i_state);
}

class MbufQueueWakeTest : public MbufTest {
protected:
    void SetUp() override
    {
        // The kernel is set up first, so the count is noted after whatever that does to it. The
        // base SetUp must be called by hand because this override replaces it; otherwise start_
        // would stay 0.
        ktest_init();
        MbufTest::SetUp();
    }
};

TEST_F(MbufQueueWakeTest, EnqueueAndAppendWakeTheHeadsWaiter)
{
    for (bool use_append : {false, true}) {
        SCOPED_TRACE(use_append ? "append" : "enqueue");
        waiter w;
        ASSERT_NE(newproc("mbufq", 1024, queue_reader, 0, &w, nullptr, 0), nullptr);
        // Lets the new process run until it waits. If the packet were queued earlier, the reader
        // would find it at its first check and the wakeup would go untested.
        ktest_settle();
        EXPECT_EQ(w.got, nullptr) << "the reader must be waiting";
        if (use_append)
            append(&w.q, qdata("pkt", 3));
        else
            enqueue(&w.q, qdata("pkt", 3));
        ktest_settle();
        ASSERT_NE(w.got, nullptr) << "the signalled event must be the head's address";
        EXPECT_EQ(contents(w.got), "pkt");
        EXPECT_EQ(w.q, nullptr);
        free_p(w.got);
    }
}

// --- byte order and conversions ---

TEST_F(MbufTest, ByteOrderRoundTrips)
{
    char buf[4];
    EXPECT_EQ(put32(buf, 0x01020304), buf + 4);
    EXPECT_EQ(bytes("\x01\x02\x03\x04"), std::string(buf, 4));
    EXPECT_EQ(put16(buf, 0xa1b2), buf + 2);
    EXPECT_EQ(bytes("\xa1\xb2"), std::string(buf, 2));

    // The counter is wider than 16 bits on purpose: a uint16_t would wrap from 0xffff to 0 and the
    // loop would not end.
    for (unsigned v = 0; v <= 0xffff; v++) {
        put16(buf, static_cast<uint16_t>(v));
        ASSERT_EQ(get16(buf), v);
    }
    // Every byte value in every position of a 32-bit word.
    for (unsigned b = 0; b <= 0xff; b++) {
        for (int shift = 0; shift < 32; shift += 8) {
            // The byte under test goes to one position and the marker 0x5a to the next higher one,
            // wrapping from the top byte to the lowest: at shift 24 the marker's shift is 32 % 32
            // = 0. The marker makes swapped or misplaced bytes visible.
            auto x = static_cast<int32_t>((b << shift) | (0x5au << ((shift + 8) % 32)));
            put32(buf, x);
            ASSERT_EQ(get32(buf), x);
        }
    }
    put32(buf, -1);
    EXPECT_EQ(get32(buf), -1);
}

// Digits are read up to the first character that is not hexadecimal, so "12g4" gives 0x12 = 18. An
// x is skipped, even after another digit: "1x2" is 0x12 as well.
TEST_F(MbufTest, Htoi)
{
    struct {
        const char *in;
        int want;
    } const cases[] = {
        {"0x1f", 31}, {"12g4", 18}, {"1x2", 0x12}, {"0X1F", 31}, {"ff", 255},
        {"FF", 255},  {"", 0},      {"g", 0},      {"7fffffff", 0x7fffffff},
    };
    for (const auto &c : cases)
        EXPECT_EQ(htoi(c.in), c.want) << '"' << c.in << '"';
    EXPECT_EQ(htoi(nullptr), 0);
}

// Digits give the number itself, capped at the largest int. Otherwise the word may be any
// shortening of a known name, so "c" finds convers and "tt" finds ttylink. "t" fits two names and
// gives telnet's 23. A word longer than the name, such as "telnets", gives 0.
TEST_F(MbufTest, Atoip)
{
    struct {
        const char *in;
        int want;
    } const cases[] = {
        {"tel", 23},    {"8080", 8080},   {"0", 0},         {"", 3600},       {"c", 3600},
        {"convers", 3600}, {"conversx", 0}, {"t", 23},      {"tt", 87},       {"ttylink", 87},
        {"telnets", 0}, {"ftp", 0},       {"99999999999", 2147483647},
    };
    for (const auto &c : cases)
        EXPECT_EQ(atoip(c.in), c.want) << '"' << c.in << '"';
    EXPECT_EQ(atoip(nullptr), 0);
}

// The number itself is returned as text when the table has no entry for it, be it a null slot (1)
// or an index past the end (3). The largest unsigned value must be treated as past the end too;
// taken as signed it would be -1 and pass a plain "less than 3" test.
TEST_F(MbufTest, Smsg)
{
    const char *const msgs[] = {"zero", nullptr, "two"};
    struct {
        unsigned n;
        const char *want;
    } const cases[] = {
        {0, "zero"}, {1, "1"}, {2, "two"}, {3, "3"}, {4294967295u, "4294967295"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(smsg(msgs, 3, c.n), c.want) << c.n;
    EXPECT_STREQ(smsg(nullptr, 0, 7), "7");
}

// --- allocate-or-restart memory ---

TEST_F(MbufTest, AllocFamily)
{
    void *none = mallocw(0);
    EXPECT_NE(none, nullptr) << "mallocw never returns null";
    k_free(none);
    k_free(nullptr);

    auto *p = static_cast<unsigned char *>(mallocw(4096));
    std::memset(p, 0xaa, 4096);
    k_free(p);
    // 64 times 64 is the 4096 bytes just filled with 0xaa and freed. The allocator may hand the
    // same block out again, so a missing clear would show up as leftover bytes.
    auto *z = static_cast<unsigned char *>(callocw(64, 64));
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(z[i], 0) << i;
    k_free(z);

    char *s = k_strdup("callsign");
    EXPECT_STREQ(s, "callsign");
    k_free(s);
    EXPECT_EQ(k_strdup(nullptr), nullptr);
}

TEST_F(MbufTest, MemoryFiguresHaveTheirUnits)
{
    long avail = availmem(); // bytes
    // Pages times page size gives physical memory in bytes, the same unit as avail.
    long phys = sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE);
    EXPECT_GT(avail, 1L << 20);
    EXPECT_LE(avail, phys);

    long rss = farcoreleft(); // kB
    struct rusage ru;
    ASSERT_EQ(getrusage(RUSAGE_SELF, &ru), 0);
    EXPECT_GT(rss, 0);
    // On Linux ru_maxrss is in kB too, so the two compare directly, with 1024 kB of slack. A
    // figure in bytes would be 1024 times larger and break the bound.
    EXPECT_LE(rss, ru.ru_maxrss + 1024) << "VmRSS is in kB, never above the peak";
}

} // namespace
