// Socket table rules: numbering, kinds and error numbers, local pipes and
// pairs with their flow control, deferred close, process death, files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/sockint.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "support/ktest.h"

namespace {

// Returns what send_mbuf() returns: the byte count, or -1 with errno set. The length is cast to 16
// bits, so a text must stay under 65536 bytes to be sent whole. This sends with no flags and no
// destination address.
int put(int s, const std::string &text) {
    return send_mbuf(s, qdata(text.data(), static_cast<uint16_t>(text.size())), 0, nullptr, 0);
}

// What one recv_mbuf() returns; only called when data is queued, because the
// test's own process must never block (nothing would wake it).
std::string take(int s) {
    // Covers both an empty queue (0) and a failed socklen (-1). The marker text differs from any
    // payload the tests send, so a comparison fails with a readable message instead of hanging the
    // test.
    if (socklen(s, 0) <= 0)
        return "<nothing queued>";
    struct mbuf *bp = nullptr;
    int r = recv_mbuf(s, &bp, 0, nullptr, nullptr);
    std::string out;
    // free_mbuf() hands back the next buffer of the chain, so this walk collects the data and
    // releases it in one pass. Skipping a buffer here would show up as a leak in TearDown.
    for (; bp != nullptr; bp = free_mbuf(bp))
        out.append(bp->data, bp->cnt);
    // The returned count must cover the whole chain, not just its first buffer.
    EXPECT_EQ(r, static_cast<int>(out.size()));
    return out;
}

// A test process's view of one blocking call.
struct Job {
    // The test sets the socket, and for writer() also chunk and sends, before starting the
    // process. The Job lives on the test's stack, so the process must be finished with it before
    // the test returns.
    int s = -1;
    int chunk = 0;
    int sends = 0;
    int done = 0;     // calls completed
    // Starts at a value that no test here expects as a result, so a call that has not returned yet
    // cannot be mistaken for a finished one.
    int result = 99;  // last result
    int err = 0;      // errno after a failure
    std::string data; // received
};

// Sends the same chunk repeatedly and counts a send only after it has returned. A blocked send
// therefore shows as done being lower than the number of chunks already queued. The first failure
// ends the loop.
void writer(int, void *arg, void *) {
    auto *j = static_cast<Job *>(arg);
    std::string chunk(static_cast<size_t>(j->chunk), 'w');
    for (int i = 0; i < j->sends; i++) {
        j->result = put(j->s, chunk);
        if (j->result == -1) {
            j->err = errno;
            return;
        }
        j->done++;
    }
}

// Makes exactly one receive and then ends. Unlike writer(), it raises done after a failure too, so
// done tells whether the call returned and result tells how. err has a meaning only when result is
// -1.
void reader(int, void *arg, void *) {
    auto *j = static_cast<Job *>(arg);
    struct mbuf *bp = nullptr;
    j->result = recv_mbuf(j->s, &bp, 0, nullptr, nullptr);
    j->err = errno;
    for (; bp != nullptr; bp = free_mbuf(bp))
        j->data.append(bp->data, bp->cnt);
    j->done++;
}

// Fixture that runs each test between two checks of the global state: no sockets open beforehand,
// and afterwards no TCP service, no open socket and the same number of mbufs in use. Tests must
// therefore close what they open, even where closing is not their subject.
class Sock : public ::testing::Test {
protected:
    long mbufs = 0;
    void SetUp() override {
        ktest_init();
        // A fatal failure in SetUp makes gtest skip the test body, which matters because many
        // tests rely on the first socket being number 128.
        ASSERT_EQ(Usock, nullptr) << "an earlier test left sockets open";
        // Taken after ktest_init(), so buffers that already exist at this point do not count as
        // leaks of the test.
        mbufs = Mbuf_outstanding;
    }
    void TearDown() override {
        // Processes that were just woken or started get to finish first; what they still hold
        // would otherwise be reported as left over.
        ktest_settle();
        // Reset here as well, because a test that stops at a failed ASSERT does not reach its own
        // reset, and later tests expect start_tcp() to find no TCP module.
        Tcp_server = nullptr;
        EXPECT_EQ(Inet_list, nullptr) << "a TCP service was left running";
        EXPECT_EQ(ktest_close_sockets(), 0) << "sockets left open";
        EXPECT_EQ(Mbuf_outstanding, mbufs) << "mbufs leaked";
    }
};

// A new socket gets the highest open number plus one, or 128 when none is open. With 128, 129 and
// 130 open, closing 130 makes 130 available again, but closing 128 leaves a hole and the next
// socket becomes 131.
TEST_F(Sock, NumbersStartAt128AndOnlyTheHighestIsReused) {
    int a = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    int b = k_socket(AF_LOCAL_K, SOCK_DGRAM_K, 0);
    int c = k_socket(AF_INET_K, SOCK_STREAM_K, 0);
    EXPECT_EQ(a, 128);
    EXPECT_EQ(b, 129);
    EXPECT_EQ(c, 130);
    close_s(c);
    EXPECT_EQ(k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0), 130);
    close_s(a);
    EXPECT_EQ(itop(128), nullptr);
    EXPECT_EQ(k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0), 131) << "a gap below the last is not filled";
    // getnextsocket() gives the next open number above its argument, so starting from 0 finds the
    // lowest one. It skips the hole at 128 and returns -1 after the last.
    EXPECT_EQ(getnextsocket(0), 129);
    EXPECT_EQ(getnextsocket(129), 130);
    EXPECT_EQ(getnextsocket(131), -1);
    for (int s : {129, 130, 131})
        close_s(s);
    EXPECT_EQ(k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0), 128) << "an empty list starts again";
    close_s(128);
}

// Creates each combination in the table and checks the complete starting state of the record. The
// expected eol string and the absence of a control block differ by kind; owner, reference count,
// flags and flush character are the same for the successful rows.
TEST_F(Sock, FamiliesAndKinds) {
    struct Case {
        int af, type;
        int kind; // expected usock.type, or 0 for a failure
        int err;
        const char *eol;
    } cases[] = {
        {AF_INET_K, SOCK_STREAM_K, TYPE_TCP, 0, "\r\n"},
        {AF_INET_K, SOCK_DGRAM_K, TYPE_UDP, 0, ""},
        {AF_INET_K, SOCK_RAW_K, TYPE_RAW, 0, ""},
        {AF_INET_K, SOCK_SEQPACKET_K, 0, ESOCKTNOSUPPORT, nullptr},
        {AF_AX25_K, SOCK_STREAM_K, TYPE_AX25I, 0, "\r"},
        {AF_AX25_K, SOCK_DGRAM_K, TYPE_AX25UI, 0, ""},
        {AF_AX25_K, SOCK_RAW_K, 0, ESOCKTNOSUPPORT, nullptr},
        {AF_NETROM_K, SOCK_SEQPACKET_K, TYPE_NETROML4, 0, "\r"},
        {AF_NETROM_K, SOCK_STREAM_K, 0, ESOCKTNOSUPPORT, nullptr},
        {AF_LOCAL_K, SOCK_STREAM_K, TYPE_LOCAL_STREAM, 0, ""},
        {AF_LOCAL_K, SOCK_DGRAM_K, TYPE_LOCAL_DGRAM, 0, ""},
        {AF_LOCAL_K, SOCK_RAW_K, 0, ESOCKTNOSUPPORT, nullptr},
        {AF_FILE_K, 0, 0, EAFNOSUPPORT, nullptr},
        {5, 0, 0, EAFNOSUPPORT, nullptr},
        {-1, 0, 0, EAFNOSUPPORT, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "af " << c.af << " type " << c.type);
        errno = 0;
        int s = k_socket(c.af, c.type, 0);
        if (c.kind == 0) {
            EXPECT_EQ(s, -1);
            EXPECT_EQ(errno, c.err);
            // Holds for a failing row because each successful row closes its socket before the
            // next one starts.
            EXPECT_EQ(Usock, nullptr) << "a failed k_socket left a socket";
            continue;
        }
        struct usock *up = itop(s);
        ASSERT_NE(up, nullptr);
        EXPECT_EQ(up->type, c.kind);
        // The length is capped at 3, so the comparison does not run on if the field holds no
        // terminating zero.
        EXPECT_EQ(std::string(up->eol, strnlen(up->eol, 3)), c.eol);
        EXPECT_EQ(up->refcnt, 1);
        EXPECT_EQ(up->owner, Curproc);
        // -1 means that no connection is waiting to be accepted; 0 would not do as a mark for none
        // where socket numbers are stored.
        EXPECT_EQ(up->rdysock, -1);
        EXPECT_EQ(up->flag, SOCK_BINARY);
        EXPECT_EQ(up->flush, '\n');
        // Local sockets get their queue at creation and can be used at once. The network kinds
        // stay without a block until something attaches one, which is why the calls in
        // ErrorNumbers give ENOTCONN.
        EXPECT_EQ(up->cb.p != nullptr, c.kind == TYPE_LOCAL_STREAM || c.kind == TYPE_LOCAL_DGRAM)
            << "network kinds have no control block yet";
        close_s(s);
    }
}

// The error numbers callers test for, including those of network kinds that
// have no control block (a connection that has gone looks the same).
TEST_F(Sock, ErrorNumbers) {
    int tcp = k_socket(AF_INET_K, SOCK_STREAM_K, 0);
    int udp = k_socket(AF_INET_K, SOCK_DGRAM_K, 0);
    int ax = k_socket(AF_AX25_K, SOCK_STREAM_K, 0);
    int loc = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    // Far above the few numbers open in this test, so it names no socket.
    const int bad = 999;
    struct sockaddr_in_k sin = {};
    struct sockaddr_ax sax = {};
    sax.sax_family = AF_AX25_K;
    char addr[SOCKSIZE];
    int addrlen = SOCKSIZE;
    struct Case {
        const char *what;
        int result;
        int err;
    };
    // Each entry is evaluated in order, with errno captured right after.
    std::vector<Case> got;
    // The call is made while the arguments are evaluated, so errno is read after it and before the
    // vector can allocate. errno is not cleared between entries; a call that wrongly succeeds is
    // caught by its result instead.
    auto run = [&](const char *what, int r) { got.push_back({what, r, errno}); };
    run("recv tcp", recv_mbuf(tcp, nullptr, 0, nullptr, nullptr));
    run("send tcp", put(tcp, "x"));
    run("socklen tcp", socklen(tcp, 0));
    run("shutdown tcp", k_shutdown(tcp, 2));
    run("kick tcp", sockkick(tcp));
    run("kick udp", sockkick(udp));
    run("kick local", sockkick(loc));
    run("accept local", k_accept(loc, nullptr, nullptr));
    run("accept tcp", k_accept(tcp, nullptr, nullptr));
    run("listen local", k_listen(loc, 1));
    run("listen ax25 not Axi_sock", k_listen(ax, 1));
    run("connect local", k_connect(loc, reinterpret_cast<char *>(&sin), SOCKSIZE));
    run("connect null", k_connect(tcp, nullptr, SOCKSIZE));
    run("connect wrong family", k_connect(tcp, reinterpret_cast<char *>(&sax), SOCKSIZE));
    run("connect short", k_connect(tcp, reinterpret_cast<char *>(&sin), 8));
    run("bind local", k_bind(loc, reinterpret_cast<char *>(&sin), SOCKSIZE));
    run("bind null", k_bind(tcp, nullptr, SOCKSIZE));
    run("bind wrong family", k_bind(ax, reinterpret_cast<char *>(&sin), SOCKSIZE));
    run("getpeername unconnected", k_getpeername(loc, addr, &addrlen));
    run("getsockname null", k_getsockname(loc, nullptr, &addrlen));
    // The second argument selects a direction, 0 for receiving and 1 for sending; 2 is neither.
    run("socklen rtx 2", socklen(loc, 2));
    // Depends on Tcp_server being null, as TearDown leaves it; without a TCP module there is
    // nothing to listen with.
    run("start_tcp", start_tcp(23, "telnet", nullptr, 1024));
    run("close bad", close_s(bad));
    run("usesock bad", usesock(bad));
    run("recv bad", recv_mbuf(bad, nullptr, 0, nullptr, nullptr));
    run("send bad", put(bad, "x"));
    run("shutdown bad", k_shutdown(bad, 2));
    const Case want[] = {
        {"recv tcp", -1, ENOTCONN},
        {"send tcp", -1, ENOTCONN},
        {"socklen tcp", -1, ENOTCONN},
        {"shutdown tcp", -1, ENOTCONN},
        {"kick tcp", -1, ENOTCONN},
        {"kick udp", -1, EOPNOTSUPP},
        {"kick local", -1, EINVAL},
        {"accept local", -1, EINVAL},
        {"accept tcp", -1, EOPNOTSUPP},
        {"listen local", -1, EINVAL},
        {"listen ax25 not Axi_sock", -1, EOPNOTSUPP},
        {"connect local", -1, EINVAL},
        {"connect null", -1, EFAULT},
        {"connect wrong family", -1, EAFNOSUPPORT},
        {"connect short", -1, EAFNOSUPPORT},
        {"bind local", -1, EINVAL},
        {"bind null", -1, EFAULT},
        {"bind wrong family", -1, EAFNOSUPPORT},
        {"getpeername unconnected", -1, ENOTCONN},
        {"getsockname null", -1, EFAULT},
        {"socklen rtx 2", -1, EINVAL},
        {"start_tcp", -1, EOPNOTSUPP},
        {"close bad", -1, EBADF},
        {"usesock bad", -1, EBADF},
        {"recv bad", -1, EBADF},
        {"send bad", -1, EBADF},
        {"shutdown bad", -1, EBADF},
    };
    // The loop below indexes both lists together, so a row added to only one of them must stop the
    // test here. Rows are matched by position, not by their text.
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].result, want[i].result) << got[i].what;
        EXPECT_EQ(got[i].err, want[i].err) << got[i].what;
    }
    EXPECT_EQ(sockowner(bad, nullptr), nullptr);
    for (int s : {tcp, udp, ax, loc})
        close_s(s);
}

// The length argument works both ways: the caller passes the room it has and gets back the number
// of bytes stored. An unbound socket is not an error but gives success with length 0.
TEST_F(Sock, NamesAreCopiedUpToTheCallersLength) {
    int raw = k_socket(AF_INET_K, SOCK_RAW_K, 4);
    char buf[SOCKSIZE];
    int len = SOCKSIZE;
    EXPECT_EQ(k_getsockname(raw, buf, &len), 0);
    EXPECT_EQ(len, 0) << "unbound";

    struct sockaddr_in_k me = {AF_INET_K, 25, 0x2c000001, {}};
    ASSERT_EQ(k_bind(raw, reinterpret_cast<char *>(&me), SOCKSIZE), 0);
    EXPECT_EQ(k_bind(raw, reinterpret_cast<char *>(&me), SOCKSIZE), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT) << "already bound";
    len = 4;
    // A known filler makes an overrun visible. With len 4, bytes 0 to 3 must match the address and
    // byte 4 must still be 0x55.
    memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(k_getsockname(raw, buf, &len), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(memcmp(buf, &me, 4), 0);
    EXPECT_EQ(static_cast<unsigned char>(buf[4]), 0x55) << "wrote past the caller's length";

    // A datagram kind only remembers the peer; an unbound one is bound to
    // the next automatic port, which wraps from 65535 to 1024.
    int raw2 = k_socket(AF_INET_K, SOCK_RAW_K, 4);
    struct sockaddr_in_k peer = {AF_INET_K, 0, 0x2c000002, {}};
    // Lport is global to the socket layer, so its value is put back at the end to keep other tests
    // independent of this one.
    uint16_t saved = Lport;
    // The current value is handed out before it advances: the socket gets 65535, and the counter
    // then wraps to 1024 rather than to 0.
    Lport = 65535;
    ASSERT_EQ(k_connect(raw2, reinterpret_cast<char *>(&peer), SOCKSIZE), 0);
    EXPECT_EQ(Lport, 1024);
    struct sockaddr_in_k got = {};
    len = SOCKSIZE;
    EXPECT_EQ(k_getsockname(raw2, reinterpret_cast<char *>(&got), &len), 0);
    EXPECT_EQ(got.sin_port, 65535);
    len = SOCKSIZE;
    EXPECT_EQ(k_getpeername(raw2, reinterpret_cast<char *>(&got), &len), 0);
    EXPECT_EQ(len, SOCKSIZE);
    // Compares the whole structure, so the remembered peer must be an exact copy of what was
    // passed to k_connect().
    EXPECT_EQ(memcmp(&got, &peer, SOCKSIZE), 0);
    Lport = saved;
    close_s(raw);
    close_s(raw2);
}

// Each end reads what the other wrote. After one end closes, data already queued can still be
// read; only then do receiving, sending and the send-side length fail with ENOTCONN.
TEST_F(Sock, PairCarriesBothWaysAndClosingOneEndGivesENOTCONN) {
    int sv[2];
    ASSERT_EQ(k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv), sv[1]);
    EXPECT_EQ(put(sv[0], "ping"), 4);
    EXPECT_EQ(take(sv[1]), "ping");
    EXPECT_EQ(socklen(sv[0], 0), 0) << "a pair end does not read back its own writes";
    EXPECT_EQ(put(sv[1], "pong"), 4);
    EXPECT_EQ(take(sv[0]), "pong");

    EXPECT_EQ(put(sv[0], "last"), 4);
    close_s(sv[0]);
    EXPECT_EQ(take(sv[1]), "last") << "queued data survives the writer's close";
    EXPECT_EQ(recv_mbuf(sv[1], nullptr, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(put(sv[1], "x"), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(socklen(sv[1], 1), -1);
    close_s(sv[1]);

    // Failures of k_socketpair() itself: a family other than local, no array for the result, and a
    // local type that does not exist. No sockets may remain from any of them, which TearDown
    // checks.
    EXPECT_EQ(k_socketpair(AF_INET_K, SOCK_STREAM_K, 0, sv), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    EXPECT_EQ(k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(k_socketpair(AF_LOCAL_K, SOCK_RAW_K, 0, sv), -1);
    EXPECT_EQ(errno, ESOCKTNOSUPPORT);
}

TEST_F(Sock, ClosingThePeerWakesABlockedReader) {
    int sv[2];
    k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv);
    Job j;
    j.s = sv[1];
    newproc("reader", 1024, reader, 0, &j, nullptr, 0);
    ktest_settle();
    // Without this check the test could pass with a reader that had not begun to wait, or that had
    // returned too early.
    EXPECT_EQ(j.done, 0) << "reader should wait for data";
    close_s(sv[0]);
    ktest_settle();
    EXPECT_EQ(j.done, 1);
    EXPECT_EQ(j.result, -1);
    EXPECT_EQ(j.err, ENOTCONN);
    close_s(sv[1]);
}

TEST_F(Sock, SingleLocalSocketReadsBackWhatWasWritten) {
    int st = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    put(st, "abc");
    put(st, "def");
    // On a stream an empty send succeeds with 0 and adds nothing, so the next read still gives the
    // six bytes of the first two sends.
    EXPECT_EQ(put(st, ""), 0);
    EXPECT_EQ(take(st), "abcdef") << "a stream gives all that is queued at once";
    close_s(st);

    int dg = k_socket(AF_LOCAL_K, SOCK_DGRAM_K, 0);
    put(dg, "a");
    put(dg, "bc");
    // Two packets are queued but three bytes, so the result 2 shows which unit is used. Each read
    // then gives exactly one packet and keeps the boundaries.
    EXPECT_EQ(socklen(dg, 0), 2) << "datagrams count packets";
    EXPECT_EQ(take(dg), "a");
    EXPECT_EQ(take(dg), "bc");
    close_s(dg);
}

// A blocking send queues its data first and then waits while the reader's queue is at the mark.
// The send that reaches the mark is thus already readable but not yet counted in done.
TEST_F(Sock, WriterBlocksAtHighWaterMarkAndContinuesWhenReaderTakes) {
    struct Case {
        const char *name;
        int type, chunk, sends;
        int done_blocked;  // sends completed when the writer first blocks
        int queued;        // socklen of the reader then
        int done_after;    // after the reader's first recv_mbuf
    } cases[] = {
        // 2048 bytes: the second 1024-byte send is queued and then waits.
        {"stream", SOCK_STREAM_K, 1024, 4, 1, 2048, 3},
        // 5 packets: the fifth is queued and waits; one read frees one slot.
        {"datagram", SOCK_DGRAM_K, 1, 7, 4, 5, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        k_socketpair(AF_LOCAL_K, c.type, 0, sv);
        Job w;
        w.s = sv[0];
        w.chunk = c.chunk;
        w.sends = c.sends;
        newproc("writer", 1024, writer, 0, &w, nullptr, 0);
        ktest_settle();
        EXPECT_EQ(w.done, c.done_blocked);
        EXPECT_EQ(socklen(sv[1], 0), c.queued);
        // Stream: the read empties the queue, so send 2 returns, send 3 fits and returns, and send
        // 4 brings the queue to 2048 and waits: done is 3. Datagram: one of five packets leaves,
        // send 5 returns, and send 6 fills the fifth slot again and waits: done is 5.
        take(sv[1]);
        ktest_settle();
        EXPECT_EQ(w.done, c.done_after);
        while (w.done < c.sends) {
            // Stops the test when no progress is possible; the loop would otherwise spin forever,
            // since take() does nothing on an empty queue.
            ASSERT_GT(socklen(sv[1], 0), 0) << "writer stuck with nothing queued";
            take(sv[1]);
            ktest_settle();
        }
        EXPECT_EQ(w.result, c.chunk);
        close_s(sv[0]);
        // Packets of the last sends may still be queued after the writer is done. They are read
        // out here, so the end is closed with nothing unread.
        while (socklen(sv[1], 0) > 0)
            take(sv[1]);
        close_s(sv[1]);
    }
}

// The mark is tested before queueing. An empty queue accepts 2048 bytes in one send although that
// reaches the mark, and the non-blocking sender returns instead of waiting. The next send finds
// the queue at the mark and is refused whole.
TEST_F(Sock, NonBlockingWriterIsRefusedWithoutQueueing) {
    int sv[2];
    k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv);
    EXPECT_EQ(sockblock(sv[0], 1), 0);
    EXPECT_EQ(put(sv[0], std::string(2048, 'x')), 2048) << "queued although it reaches the mark";
    EXPECT_EQ(put(sv[0], "more"), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(socklen(sv[1], 0), 2048) << "a refused send must not be queued";
    take(sv[1]);
    EXPECT_EQ(put(sv[0], "more"), 4);
    EXPECT_EQ(take(sv[1]), "more");
    close_s(sv[0]);
    close_s(sv[1]);
}

// The value passed to alert() becomes the errno of the interrupted call. The socket itself is
// unaffected and keeps working for later calls.
TEST_F(Sock, AlertEndsAWaitWithItsValue) {
    int s = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    Job j;
    j.s = s;
    struct proc *pp = newproc("reader", 1024, reader, 0, &j, nullptr, 0);
    ktest_settle();
    alert(pp, EALARM);
    ktest_settle();
    EXPECT_EQ(j.result, -1);
    EXPECT_EQ(j.err, EALARM);
    put(s, "still works");
    EXPECT_EQ(take(s), "still works");
    close_s(s);
}

// The waiter holds no reference; it must notice that its record is gone
// instead of reading freed memory.
TEST_F(Sock, ClosingUnderAWaitingReaderGivesEBADF) {
    int s = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    Job j;
    j.s = s;
    newproc("reader", 1024, reader, 0, &j, nullptr, 0);
    ktest_settle();
    // Closes the socket while the reader is inside recv_mbuf(). The reader only runs at the next
    // settle, by which time itop() no longer finds its socket.
    close_s(s);
    ktest_settle();
    EXPECT_EQ(j.result, -1);
    EXPECT_EQ(j.err, EBADF);
}

// A shutdown with data unread postpones the close until the last byte or packet has been read. A
// stream is drained by one read, while two datagrams need two, so the socket must still exist
// between them.
TEST_F(Sock, ShutdownWithUnreadDataClosesWhenDrained) {
    for (int type : {SOCK_STREAM_K, SOCK_DGRAM_K}) {
        SCOPED_TRACE(type == SOCK_STREAM_K ? "stream" : "datagram");
        int s = k_socket(AF_LOCAL_K, type, 0);
        put(s, "abc");
        put(s, "de");
        EXPECT_EQ(k_shutdown(s, 2), 0);
        ASSERT_NE(itop(s), nullptr) << "closed with unread data";
        if (type == SOCK_DGRAM_K) {
            EXPECT_EQ(take(s), "abc");
            ASSERT_NE(itop(s), nullptr) << "closed before the last datagram was read";
            EXPECT_EQ(take(s), "de");
        } else {
            EXPECT_EQ(take(s), "abcde");
        }
        EXPECT_EQ(itop(s), nullptr) << "not closed once drained";

        s = k_socket(AF_LOCAL_K, type, 0);
        // With an empty queue there is nothing to wait for, and the number is free as soon as the
        // call returns.
        EXPECT_EQ(k_shutdown(s, 2), 0);
        EXPECT_EQ(itop(s), nullptr) << "nothing unread: closed at once";
    }
}

// The waiter holds no reference and its socket's number is given out again
// at once, quite possibly with the same record address: it must still see
// that its socket is gone, and leave the new one alone.
TEST_F(Sock, ReusedNumberIsNotMistakenForTheClosedSocket) {
    int s = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    Job j;
    j.s = s;
    newproc("reader", 1024, reader, 0, &j, nullptr, 0);
    ktest_settle();
    ASSERT_EQ(j.done, 0);
    close_s(s);
    // Opened before the old reader gets a chance to run, so when it wakes, its number leads to a
    // valid socket that is not its own. Settling first would turn this into the plain EBADF case.
    int again = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    ASSERT_EQ(again, s) << "the number must be reused for this test";
    EXPECT_NE(itop(again)->serial, 0u);
    // Gives the old reader something to steal: a wait that looked at the number alone would find
    // this data and return it.
    put(again, "for the new socket");
    ktest_settle();
    EXPECT_EQ(j.done, 1);
    EXPECT_EQ(j.result, -1);
    EXPECT_EQ(j.err, EBADF);
    EXPECT_EQ(j.data, "");
    EXPECT_EQ(take(again), "for the new socket") << "the new socket was read by the old waiter";
    close_s(again);
}

// Listeners without a protocol: a TCP socket given a stand-in control
// block, and connections handed to it as a protocol's state upcall would.
struct Listener {
    // Only the addresses of these members matter, as non-null control blocks. The array has room
    // for a full queue and two more, so an index of up to SOCK_BACKLOG + 1 is valid in arrive().
    // The sockets point into this object, so it must outlive them.
    int listen_block = 0, conn_blocks[SOCK_BACKLOG + 2] = {};
    int s = -1;
    // Without a block, k_accept() on a TCP socket fails with EOPNOTSUPP, as ErrorNumbers shows.
    // There is no destructor; the test closes s itself.
    Listener() {
        s = k_socket(AF_INET_K, SOCK_STREAM_K, 0);
        itop(s)->cb.p = &listen_block;
    }
    static struct sockaddr_in_k addr(uint32_t host, uint16_t port) {
        return {AF_INET_K, port, host, {}};
    }
    // A new connection from peer port `port`: its socket, or -1.
    int arrive(int i, uint16_t port) {
        // The clone comes first, and when the queue is full it fails and leaves no socket behind.
        // The new socket gets its block and then enters the listener's queue through sock_ready(),
        // which also records the local and peer names.
        int ns = sock_clone(s);
        if (ns == -1)
            return -1;
        itop(ns)->cb.p = &conn_blocks[i];
        struct sockaddr_in_k me = addr(0x2c000001, 23), peer = addr(0x2c000002, port);
        EXPECT_EQ(sock_ready(s, ns, reinterpret_cast<char *>(&me), reinterpret_cast<char *>(&peer)), 0);
        return ns;
    }
};

// Runs k_accept() in a process of its own, because an accept on an empty queue blocks and the
// test's process must not.
void acceptor(int, void *arg, void *) {
    auto *j = static_cast<Job *>(arg);
    j->result = k_accept(j->s, nullptr, nullptr);
    j->err = errno;
    j->done++;
}

TEST_F(Sock, ListenerQueuesConnectionsForAcceptOldestFirst) {
    Listener l;
    // The mode and flush character are set away from the defaults that FamiliesAndKinds checks,
    // SOCK_BINARY and newline, so the values found in the clone can only have come from the
    // listener.
    sockmode(l.s, SOCK_ASCII);
    k_setflush(l.s, -1);
    struct proc other = {};
    sockowner(l.s, &other);
    // The declarators are evaluated left to right, so the connections arrive in the order of ports
    // 1001, 1002 and 1003.
    int first = l.arrive(0, 1001), second = l.arrive(1, 1002), third = l.arrive(2, 1003);
    EXPECT_EQ(itop(l.s)->rdysock, first) << "rdysock shows the oldest";

    struct usock *np = itop(second);
    EXPECT_EQ(np->type, TYPE_TCP);
    EXPECT_EQ(np->owner, &other) << "a clone belongs to the listener's owner";
    EXPECT_EQ(np->flag, SOCK_ASCII);
    EXPECT_EQ(np->flush, -1);
    EXPECT_EQ(np->refcnt, 1);
    EXPECT_EQ(np->rdysock, -1);

    // Taking the middle entry out must not break the queue: the accepts below have to give the
    // first and then the third connection.
    close_s(second); // reset before anyone accepted it
    for (int want : {first, third}) {
        SCOPED_TRACE(want);
        struct sockaddr_in_k peer = {};
        int len = SOCKSIZE;
        EXPECT_EQ(k_accept(l.s, reinterpret_cast<char *>(&peer), &len), want);
        EXPECT_EQ(len, SOCKSIZE);
        EXPECT_EQ(peer.sin_port, want == first ? 1001 : 1003);
        struct sockaddr_in_k me = {};
        len = SOCKSIZE;
        EXPECT_EQ(k_getsockname(want, reinterpret_cast<char *>(&me), &len), 0);
        EXPECT_EQ(me.sin_port, 23);
    }
    EXPECT_EQ(itop(l.s)->rdysock, -1);

    // A waiting acceptor gets the next connection as it arrives.
    Job j;
    j.s = l.s;
    newproc("acceptor", 1024, acceptor, 0, &j, nullptr, 0);
    ktest_settle();
    EXPECT_EQ(j.done, 0);
    int fourth = l.arrive(3, 1004);
    ktest_settle();
    EXPECT_EQ(j.result, fourth);
    for (int s : {first, third, fourth, l.s})
        close_s(s);
}

TEST_F(Sock, FullListenerQueueRefusesAndCountsAndCloseAbortsTheUnaccepted) {
    Listener l;
    std::vector<int> queued;
    for (int i = 0; i < SOCK_BACKLOG; i++)
        queued.push_back(l.arrive(i, static_cast<uint16_t>(2000 + i)));
    // Consecutive numbers make the last clone the highest open socket. The later check that
    // getnextsocket(last) finds nothing depends on this.
    ASSERT_EQ(queued.back(), queued.front() + SOCK_BACKLOG - 1);
    const long drops = Sock_rdydrops;
    int last = queued.back();
    EXPECT_EQ(sock_clone(l.s), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(getnextsocket(last), -1) << "a refused connection left a socket";
    // Made directly rather than by cloning, to reach the second place where a full queue is
    // checked. The refused clone and the refused sock_ready() each count once, hence drops + 2.
    int extra = k_socket(AF_INET_K, SOCK_STREAM_K, 0);
    EXPECT_EQ(sock_ready(l.s, extra, nullptr, nullptr), -1) << "a full queue takes no more";
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(Sock_rdydrops, drops + 2);
    close_s(extra);

    // A connection that went away frees its place.
    close_s(queued[3]);
    // Takes the place freed by the fourth connection and uses block SOCK_BACKLOG, the first one
    // not used by the filling loop. It joins at the end, so the next accept still gives the
    // oldest.
    int late = l.arrive(SOCK_BACKLOG, 3000);
    ASSERT_NE(late, -1);
    EXPECT_EQ(k_accept(l.s, nullptr, nullptr), queued[0]) << "still oldest first";

    close_s(l.s);
    // Starts at 1 because entry 0 was accepted and now belongs to whoever accepted it; closing the
    // listener takes down only those still in its queue.
    for (size_t i = 1; i < queued.size(); i++) {
        if (i == 3)
            continue; // closed already
        EXPECT_EQ(itop(queued[i]), nullptr) << "unaccepted connection " << i << " outlived its listener";
    }
    EXPECT_EQ(itop(late), nullptr);
    EXPECT_NE(itop(queued[0]), nullptr) << "an accepted connection is not the listener's";
    close_s(queued[0]);
}

// A waiting acceptor whose listener is closed and whose number is reused by
// a new listener must not take the new one's connections.
TEST_F(Sock, AcceptorOfAClosedListenerLeavesTheNewOneAlone) {
    Listener old;
    Job j;
    j.s = old.s;
    newproc("acceptor", 1024, acceptor, 0, &j, nullptr, 0);
    ktest_settle();
    close_s(old.s);
    // Opened before the old acceptor runs, so it gets the same number. The connection that follows
    // is queued while the old acceptor is still waiting to notice the close.
    Listener fresh;
    ASSERT_EQ(fresh.s, j.s);
    int ns = fresh.arrive(0, 4000);
    ktest_settle();
    EXPECT_EQ(j.result, -1);
    EXPECT_EQ(j.err, EBADF);
    // Must be fatal: if the connection had been taken, the k_accept() below would wait on an empty
    // queue in the test's own process.
    ASSERT_EQ(itop(fresh.s)->rdysock, ns) << "the old acceptor took the new listener's connection";
    EXPECT_EQ(k_accept(fresh.s, nullptr, nullptr), ns);
    close_s(ns);
    close_s(fresh.s);
}

// A stand-in TCP module: it records what the socket layer asks of it.
struct FakeBlock {
    // The address fields are what the module reports for a connection, and name only labels its
    // entries in Tcp_calls. The socket layer sees these objects as opaque tcb pointers and hands
    // them back unchanged.
    uint16_t lport;
    uint32_t raddr;
    uint16_t rport;
    const char *name;
};
// Global because the functions in Fake_tcp are lambdas without captures and can reach nothing
// local. The test clears it before use.
std::vector<std::string> Tcp_calls;
FakeBlock Listen_block = {0, 0, 0, "listener"};

struct tcb *as_tcb(FakeBlock *b) {
    return reinterpret_cast<struct tcb *>(b);
}
const char *block_name(const struct tcb *t) {
    return reinterpret_cast<const FakeBlock *>(t)->name;
}
// The entries are matched to the members of tcp_server by position: listen, close, delete, report
// addresses, attach a socket. Reordering that structure means reordering these too.
const struct tcp_server Fake_tcp = {
    [](uint16_t port) {
        Tcp_calls.push_back("listen " + std::to_string(port));
        Listen_block.lport = port;
        return as_tcb(&Listen_block);
    },
    [](struct tcb *t) {
        Tcp_calls.push_back(std::string("close ") + block_name(t));
        // Only the listener reports its closing, and does so from within the call. That upcall is
        // what leads to the delete entry following the close entry in the log.
        if (reinterpret_cast<FakeBlock *>(t) == &Listen_block)
            i_upcall(t, I_TCP_LISTEN, I_TCP_CLOSED); // as TCP does for a listener
    },
    [](struct tcb *t) { Tcp_calls.push_back(std::string("del ") + block_name(t)); },
    [](const struct tcb *t, struct sockaddr_in_k *local, struct sockaddr_in_k *remote) {
        const auto *b = reinterpret_cast<const FakeBlock *>(t);
        *local = {AF_INET_K, b->lport, 0x2c000001, {}};
        *remote = {AF_INET_K, b->rport, b->raddr, {}};
    },
    [](struct tcb *t, int s) {
        Tcp_calls.push_back(std::string("attach ") + block_name(t) + " " + std::to_string(s));
    },
};

struct Served {
    int s;
    bool args_null;
    struct proc *owner_before;
};
std::vector<Served> Served_list;

// Runs as the server process of one connection. sockowner() makes the process the owner and
// returns the previous one, which is recorded before the socket is closed.
void serve(int s, void *p1, void *p2) {
    struct proc *before = sockowner(s, Curproc);
    Served_list.push_back({s, p1 == nullptr && p2 == nullptr, before});
    close_s(s);
}

TEST_F(Sock, TcpServiceStartsOneProcessPerConnection) {
    Tcp_calls.clear();
    Served_list.clear();
    Tcp_server = &Fake_tcp;
    ASSERT_EQ(start_tcp(23, "telnet", serve, 1024), 0);
    // Refused before the module is asked to listen: the expected log holds a single "listen 23".
    EXPECT_EQ(start_tcp(23, "again", serve, 1024), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    ASSERT_NE(Inet_list, nullptr);
    EXPECT_STREQ(Inet_list->name, "telnet");
    EXPECT_EQ(Inet_list->tcb, as_tcb(&Listen_block));

    FakeBlock c1 = {23, 0x2c000002, 1025, "c1"}, c2 = {23, 0x2c000003, 1026, "c2"};
    // Starting the service opens no socket, so the first connection gets 128 and the second 129.
    const int first = 128; // no socket is open yet
    i_upcall(as_tcb(&c1), I_TCP_LISTEN, 4); // SYN received
    i_upcall(as_tcb(&c2), I_TCP_LISTEN, 4);
    i_upcall(as_tcb(&c1), 4, 5); // not from Listen: ignored
    ASSERT_NE(itop(first), nullptr);
    ASSERT_NE(itop(first + 1), nullptr);
    struct usock *up = itop(first + 1);
    EXPECT_EQ(up->type, TYPE_TCP);
    EXPECT_EQ(up->cb.p, &c2);
    struct sockaddr_in_k addr = {};
    int len = SOCKSIZE;
    k_getsockname(first + 1, reinterpret_cast<char *>(&addr), &len);
    EXPECT_EQ(addr.sin_port, 23);
    len = SOCKSIZE;
    k_getpeername(first + 1, reinterpret_cast<char *>(&addr), &len);
    EXPECT_EQ(addr.sin_addr, 0x2c000003u);
    EXPECT_EQ(addr.sin_port, 1026);

    // No service listens on port 99. The connection gets no socket and is closed through the
    // module, which appears as "close stray" in the log.
    FakeBlock stray = {99, 0x2c000004, 1027, "stray"};
    i_upcall(as_tcb(&stray), I_TCP_LISTEN, 4);
    EXPECT_EQ(getnextsocket(first + 1), -1) << "a connection without a service got a socket";

    // The server processes run only now, so the checks above saw both sockets still open.
    ktest_settle();
    ASSERT_EQ(Served_list.size(), 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(Served_list[i].s, first + i);
        EXPECT_TRUE(Served_list[i].args_null);
        // Curproc is the test's process here, the one in which the upcalls were made and so the
        // first owner of the new sockets.
        EXPECT_EQ(Served_list[i].owner_before, Curproc) << "the server owns nothing until sockowner";
    }

    EXPECT_EQ(stop_tcp(23), 0);
    EXPECT_EQ(Inet_list, nullptr);
    EXPECT_EQ(stop_tcp(23), -1);
    EXPECT_EQ(errno, ENOENT);
    // The exact order matters: each connection is attached when it arrives, and the listener is
    // closed before it is deleted. The close_s() calls in serve() are expected to add no entry.
    const std::vector<std::string> want = {
        "listen 23",
        "attach c1 " + std::to_string(first),
        "attach c2 " + std::to_string(first + 1),
        "close stray",
        "close listener",
        "del listener",
    };
    EXPECT_EQ(Tcp_calls, want);
    Tcp_server = nullptr;
    EXPECT_EQ(start_tcp(23, "telnet", serve, 1024), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

struct Victim {
    int blocked = -1, tcp = -1, unread = -1;
};

// Leaves three sockets behind in different states: one with this process waiting on it, one TCP
// socket without a connection, and one with unread data. The last receive blocks until the process
// is killed.
void victim(int, void *arg, void *) {
    auto *v = static_cast<Victim *>(arg);
    v->blocked = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    v->tcp = k_socket(AF_INET_K, SOCK_STREAM_K, 0);
    v->unread = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    put(v->unread, "for the reader");
    recv_mbuf(v->blocked, nullptr, 0, nullptr, nullptr);
}

TEST_F(Sock, KilledProcessHasItsSocketsClosed) {
    int mine = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    Victim v;
    struct proc *pp = newproc("victim", 1024, victim, 0, &v, nullptr, 0);
    ktest_settle();
    ASSERT_NE(itop(v.blocked), nullptr);
    // The closing happens inside killproc(), as the checks follow without letting other processes
    // run. The socket with unread data is kept until take() has drained it.
    killproc(pp);
    EXPECT_EQ(itop(v.blocked), nullptr);
    EXPECT_EQ(itop(v.tcp), nullptr) << "a network socket of a dead process leaked";
    ASSERT_NE(itop(v.unread), nullptr) << "unread data must outlive the writer";
    EXPECT_EQ(take(v.unread), "for the reader");
    EXPECT_EQ(itop(v.unread), nullptr);
    EXPECT_NE(itop(mine), nullptr) << "another process's socket was closed";
    close_s(mine);
}

// The count goes from 1 at creation to 2 with usesock(), so the first close leaves the socket open
// and the second removes it. A third finds no such number and gives EBADF.
TEST_F(Sock, ReferencesAndOwner) {
    int s = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    EXPECT_EQ(usesock(s), 0);
    EXPECT_EQ(close_s(s), 0);
    ASSERT_NE(itop(s), nullptr) << "closed while a reference remained";
    struct proc other = {};
    // sockowner() returns the owner before the change, so the null call that follows shows that
    // the previous one took effect.
    EXPECT_EQ(sockowner(s, &other), Curproc);
    EXPECT_EQ(sockowner(s, nullptr), &other);
    EXPECT_EQ(close_s(s), 0);
    EXPECT_EQ(itop(s), nullptr);
    EXPECT_EQ(close_s(s), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Sock, FileSockets) {
    // An array rather than a pointer to a literal, because mkdtemp() writes the final name over
    // the X characters.
    char dir[] = "/tmp/krovsockXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/out";

    // Write and append modes are accepted in either case; reading and an empty mode are refused.
    struct {
        const char *mode;
        bool ok;
    } modes[] = {{"w", true}, {"W", true}, {"a+", true}, {"A", true}, {"r", false}, {"", false}};
    for (const auto &m : modes) {
        int s = sockfopen(path.c_str(), m.mode);
        EXPECT_EQ(s != -1, m.ok) << "mode \"" << m.mode << "\"";
        if (s != -1)
            close_s(s);
    }
    EXPECT_EQ(sockfopen((std::string(dir) + "/no/such/dir").c_str(), "w"), -1);

    int s = sockfopen(path.c_str(), "w");
    EXPECT_EQ(put(s, "hello "), 6);
    EXPECT_EQ(put(s, "file"), 4);
    // A file socket can only be written: a receive gives 0 at once instead of blocking, and there
    // is no queue whose length could be asked.
    EXPECT_EQ(recv_mbuf(s, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(socklen(s, 0), -1);
    char name[SOCKSIZE];
    int len = sizeof name;
    EXPECT_EQ(k_getsockname(s, name, &len), 0);
    // The socket's name is its path, cut at SOCKSIZE bytes. The string is built from the returned
    // length, so no terminating zero is needed.
    EXPECT_EQ(std::string(name, static_cast<size_t>(len)), path.substr(0, SOCKSIZE))
        << "copied up to the caller's length";
    // Closed before the file is read back, so that output still held in a buffer has been written.
    close_s(s);
    FILE *fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char buf[64] = {};
    fread(buf, 1, sizeof buf - 1, fp);
    fclose(fp);
    EXPECT_STREQ(buf, "hello file");
    unlink(path.c_str());
    rmdir(dir);

    int so = stdoutsockfopen();
    EXPECT_EQ(stdoutSock, so);
    EXPECT_STREQ(itop(so)->name, "stdout");
    close_s(so);
    EXPECT_EQ(stdoutSock, -1);
    // F_GETFD fails with -1 on a closed descriptor, so this shows that the test program's own
    // output is still open.
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1) << "closing the socket closed the host's stdout";
}

} // namespace
