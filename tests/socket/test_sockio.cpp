// Stream I/O on sockets: end-of-line translation both ways, flushing rules,
// long output, line input limits, keywait, stdout redirection, the watcher,
// and the socket listing commands.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "console/session.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "support/ktest.h"

namespace {

// A one-socket pipe whose writer never blocks: the test reads afterwards.
int pipe_sock(int mode = SOCK_BINARY, const char *eol = "") {
    int s = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    // An unlimited high-water mark has to be in place before the first write: writer and reader
    // are the same process here, so a writer waiting for room would never be woken.
    itop(s)->cb.local->hiwat = INT_MAX;
    seteol(s, eol);
    sockmode(s, mode);
    return s;
}

// A reader end holding `bytes` followed by end of stream.
int ended_stream(const std::string &bytes, int mode = SOCK_BINARY, const char *eol = "") {
    int sv[2];
    k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv);
    // The bytes go in before the writing end closes. The close marks the end of the stream but
    // leaves queued data readable, so the reader gets everything first and only then -1.
    ktest_feed(sv[0], bytes);
    close_s(sv[0]);
    seteol(sv[1], eol);
    sockmode(sv[1], mode);
    return sv[1];
}

// Each test starts without open sockets and must end that way, with as many mbufs outstanding as
// it began with. A test therefore closes its own sockets and drains or closes away whatever it
// queued.
class SockIo : public ::testing::Test {
protected:
    long mbufs = 0;
    void SetUp() override {
        ktest_init();
        ASSERT_EQ(Usock, nullptr) << "an earlier test left sockets open";
        mbufs = Mbuf_outstanding;
    }
    void TearDown() override {
        // The order matters. Ending the capture closes its socket, which would otherwise be
        // counted as left open; settling lets other processes finish. Leftover sockets are then
        // closed by force, so that one failing test does not also fail the next one's SetUp, and
        // mbufs are compared last because queued data is gone only by then.
        ktest_capture_end();
        ktest_settle();
        EXPECT_EQ(ktest_close_sockets(), 0) << "sockets left open";
        EXPECT_EQ(Mbuf_outstanding, mbufs) << "mbufs leaked";
    }
};

TEST_F(SockIo, LineFeedIsWrittenAsTheEolSequenceInAsciiMode) {
    struct Case {
        const char *name, *eol;
        int mode;
        const char *out;
    } cases[] = {
        {"tcp ascii", "\r\n", SOCK_ASCII, "a\r\nb\r\n"},
        {"tcp binary", "\r\n", SOCK_BINARY, "a\nb\n"},
        {"ax25 ascii", "\r", SOCK_ASCII, "a\rb\r"},
        {"empty eol ascii", "", SOCK_ASCII, "ab"},
        {"session ascii", "\n", SOCK_ASCII, "a\nb\n"},
    };
    for (const Case &c : cases) {
        for (const char *via : {"usputs", "usputc", "usprintf"}) {
            SCOPED_TRACE(std::string(c.name) + " via " + via);
            int s = pipe_sock(c.mode, c.eol);
            if (strcmp(via, "usputs") == 0) {
                EXPECT_EQ(usputs(s, "a\nb\n"), 0);
            } else if (strcmp(via, "usputc") == 0) {
                // usputc returns the character it was given, not a count, even where that
                // character goes out as two bytes or, with an empty sequence, as none.
                for (char ch : std::string("a\nb\n"))
                    EXPECT_EQ(usputc(s, ch), ch);
            } else {
                // The result counts formatted characters before translation: a, LF, b, LF make 4,
                // although CR LF mode sends 6 bytes.
                EXPECT_EQ(usprintf(s, "%c\n%s", 'a', "b\n"), 4);
            }
            usflush(s);
            EXPECT_EQ(ktest_drain(s), c.out);
            close_s(s);
        }
    }
}

TEST_F(SockIo, FlushCharacterAndFullBufferSendOutput) {
    // A new socket flushes on line feed, so "abc" stays in the output buffer until the '\n'
    // arrives and then all four bytes leave together.
    int s = pipe_sock();
    usputs(s, "abc");
    EXPECT_EQ(ktest_drain(s), "") << "sent without a flush character";
    EXPECT_EQ(socklen(s, 1), 3) << "pending output counts as not yet sent";
    usputc(s, '\n');
    EXPECT_EQ(ktest_drain(s), "abc\n");

    // The call returns the old flush character and sets -1, which matches no character, so from
    // here on only usflush or a full buffer sends.
    EXPECT_EQ(k_setflush(s, -1), '\n');
    usputs(s, "x\ny\n");
    usputc(s, '\n');
    EXPECT_EQ(ktest_drain(s), "") << "no flush character: nothing leaves before usflush";
    EXPECT_GT(usflush(s), 0);
    EXPECT_EQ(ktest_drain(s), "x\ny\n\n");
    EXPECT_EQ(usflush(s), 0) << "nothing to send";

    // A full buffer leaves at once: usputc keeps 9 bytes spare, usputs none.
    for (int i = 0; i < OBUFSIZE - 10; i++)
        usputc(s, 'c');
    EXPECT_EQ(ktest_drain(s), "");
    // This is character number OBUFSIZE - 9, the one that reaches the limit of usputc and sends
    // the whole buffer.
    usputc(s, 'c');
    EXPECT_EQ(ktest_drain(s).size(), static_cast<size_t>(OBUFSIZE - 9));
    // The string is five bytes longer than the buffer: the first OBUFSIZE bytes leave as soon as
    // the buffer is full, and the last five stay pending until the flush below.
    usputs(s, std::string(OBUFSIZE + 5, 'p').c_str());
    EXPECT_EQ(ktest_drain(s).size(), static_cast<size_t>(OBUFSIZE));
    EXPECT_EQ(socklen(s, 1), 5);
    usflush(s);
    ktest_drain(s);
    close_s(s);
}

TEST_F(SockIo, LongStringsAreTranslatedExactlyAcrossBufferBoundaries) {
    // The expected output is built one character at a time with no buffer involved, so it cannot
    // share a boundary error with usputs.
    auto translate = [](const std::string &in, const std::string &eol) {
        std::string out;
        for (char c : in)
            out += c == '\n' ? eol : std::string(1, c);
        return out;
    };
    std::string every37;
    for (int i = 0; i < 10000; i++)
        every37 += i % 37 == 36 ? '\n' : static_cast<char>('a' + i % 26);
    // The line feed comes when one byte is left: its two-byte sequence must
    // not be split between packets or lost.
    std::string at_edge = std::string(OBUFSIZE - 1, 'x') + "\ny";
    struct Case {
        const char *name;
        // A reference, so the input strings above must outlive the table.
        const std::string &in;
        int mode;
        const char *eol;
    } cases[] = {
        {"lf every 37, crlf", every37, SOCK_ASCII, "\r\n"},
        {"lf every 37, binary", every37, SOCK_BINARY, "\r\n"},
        {"lf at buffer edge, crlf", at_edge, SOCK_ASCII, "\r\n"},
        {"lf at buffer edge, 3-byte eol", at_edge, SOCK_ASCII, "\r\n\r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int s = pipe_sock(c.mode, c.eol);
        // Without a flush character the line feeds do not empty the buffer early, so it really
        // fills up and the sequences meet its edge.
        k_setflush(s, -1);
        EXPECT_EQ(usputs(s, c.in.c_str()), 0);
        usflush(s);
        std::string got = ktest_drain(s);
        std::string want = c.mode == SOCK_ASCII ? translate(c.in, c.eol) : c.in;
        EXPECT_EQ(got.size(), want.size());
        // Comparing inside EXPECT_TRUE keeps thousands of bytes out of the failure message; the
        // size check before it already tells a loss from a changed byte.
        EXPECT_TRUE(got == want) << "output differs";
        close_s(s);
    }
}

TEST_F(SockIo, FormattedOutputHasNoLengthLimit) {
    int s = pipe_sock();
    for (size_t n : {255u, 256u, 300u, 20000u}) {
        SCOPED_TRACE(n);
        std::string text(n, 'L');
        // The bar after the text adds one to the count and also exposes truncation: if the tail
        // were cut off, the bar would be missing from the drained output.
        EXPECT_EQ(usprintf(s, "%s|", text.c_str()), static_cast<int>(n + 1));
        usflush(s);
        EXPECT_EQ(ktest_drain(s), text + "|");
    }
    std::string plain(1000, 'P'); // no conversion: written as it is
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    // The text itself is the format string, which works only because it holds no percent sign.
    EXPECT_EQ(usprintf(s, plain.c_str()), 1000);
#pragma GCC diagnostic pop
    usflush(s);
    EXPECT_EQ(ktest_drain(s), plain);
    close_s(s);

    ktest_capture_begin();
    // tprintf writes to the current process's output, which is the capture socket. The count is 3
    // for "42:", 700 for the text and 1 for the line feed, 704 in all.
    EXPECT_EQ(tprintf("%d:%s\n", 42, std::string(700, 't').c_str()), 704);
    EXPECT_EQ(ktest_output(), "42:" + std::string(700, 't') + "\n");
}

// With CR LF in ASCII mode a CR is returned as a line feed at once, and the single byte after it
// is dropped if it is LF or NUL. So in CR CR LF the second CR is not dropped but makes a line feed
// of its own, and only then is the LF swallowed.
TEST_F(SockIo, EolSequenceIsReadAsOneLineFeed) {
    struct Case {
        const char *name, *eol;
        int mode;
        // These are std::string because some cases contain a NUL byte, where a C string would end;
        // those cases give their length explicitly, such as 4 for a, CR, NUL, b.
        std::string in, out;
    } cases[] = {
        {"crlf", "\r\n", SOCK_ASCII, "a\r\nb", "a\nb"},
        {"cr keeps a following ordinary byte", "\r\n", SOCK_ASCII, "\rXc", "\nXc"},
        {"cr nul", "\r\n", SOCK_ASCII, std::string("a\r\0b", 4), "a\nb"},
        {"only one lf or nul is dropped", "\r\n", SOCK_ASCII, std::string("a\r\n\n\0", 5),
         std::string("a\n\n\0", 4)},
        {"cr cr lf is two line ends", "\r\n", SOCK_ASCII, "\r\r\nb", "\n\nb"},
        {"cr at end of stream", "\r\n", SOCK_ASCII, "a\r", "a\n"},
        {"binary passes all", "\r\n", SOCK_BINARY, "a\r\n", "a\r\n"},
        {"one-byte eol is not translated", "\r", SOCK_ASCII, "a\rb", "a\rb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int s = ended_stream(c.in, c.mode, c.eol);
        std::string got;
        // The result stays an int until it has been compared with -1, so a NUL byte is stored as
        // data and does not end the loop.
        for (int ch; (ch = recvchar(s)) != -1;)
            got += static_cast<char>(ch);
        EXPECT_EQ(got, c.out);
        close_s(s);
    }
}

// Shared between a test and the reader process it starts. It lives on the test's stack, so the
// process must have ended before the test lets it go out of scope.
struct LineReader {
    int s = -1;
    std::vector<std::string> lines;
    bool ended = false;
};

// Body of the reader process. It stops after four lines or at the first -1 from recvline, and sets
// ended last, so the flag tells the test that the process no longer uses the structure.
void read_lines(int, void *arg, void *) {
    auto *r = static_cast<LineReader *>(arg);
    for (int i = 0; i < 4; i++) {
        char buf[64];
        if (recvline(r->s, buf, sizeof buf) == -1)
            break;
        r->lines.push_back(buf);
    }
    r->ended = true;
}

// A reader sees its line as soon as the CR arrives: the byte after it may
// be a long time coming on a radio link, or never come.
TEST_F(SockIo, CarriageReturnEndsTheLineWithoutWaitingForTheNextByte) {
    struct Case {
        const char *name;
        std::string later; // arrives after the reader has its first line
        const char *second;
    } cases[] = {
        {"lf completes the line end", "\nnext\n", "next\n"},
        {"nul completes the line end", std::string("\0next\n", 6), "next\n"},
        {"other byte is data", "Xnext\n", "Xnext\n"},
        {"cr again", "\rnext\n", "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One socket serves as both ends: the test feeds it and the reader process takes lines
        // from it.
        int s = pipe_sock(SOCK_ASCII, "\r\n");
        LineReader r;
        r.s = s;
        ktest_feed(s, "first\r");
        newproc("lines", 1024, read_lines, 0, &r, nullptr, 0);
        // Lets the reader run until it has nothing left to read. It should then hold one line and
        // be waiting for the next.
        ktest_settle();
        ASSERT_EQ(r.lines.size(), 1u) << "the reader waited for the byte after CR";
        EXPECT_EQ(r.lines[0], "first\n");
        ktest_feed(s, c.later);
        ktest_settle();
        // At least two, not exactly two: in the last case the second CR is a line end itself, so
        // "\n" and "next\n" both arrive, making three lines.
        ASSERT_GE(r.lines.size(), 2u);
        EXPECT_EQ(r.lines[1], c.second);
        // The reader is still waiting for another line. Closing the socket makes its recvline
        // return -1, and the settle after it lets the process finish while r still exists.
        close_s(s);
        ktest_settle();
        EXPECT_TRUE(r.ended);
    }
}

// The LF of a CR LF whose CR recvchar() already returned is not data for
// the packet calls either, also after a switch to binary mode.
TEST_F(SockIo, LineFeedAfterACarriageReturnIsNotDataForPacketReads) {
    struct Case {
        const char *name;
        std::string first, later;
        bool binary; // switch to binary before the packet read
        const char *rest;
    } cases[] = {
        {"lf in the same unit", "a\r\nrest", "", false, "rest"},
        {"lf in a later unit", "a\r", "\nrest", false, "rest"},
        {"lf in a later unit, binary by then", "a\r", "\nrest", true, "rest"},
        {"other byte in a later unit", "a\r", "Zrest", false, "Zrest"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int s = pipe_sock(SOCK_ASCII, "\r\n");
        ktest_feed(s, c.first);
        EXPECT_EQ(recvchar(s), 'a');
        // The CR comes back as a line feed, and the socket remembers that the next byte may belong
        // to it. That memory has to survive until a later unit arrives, and across the switch to
        // binary.
        EXPECT_EQ(recvchar(s), '\n');
        if (!c.later.empty())
            ktest_feed(s, c.later);
        if (c.binary)
            sockmode(s, SOCK_BINARY);
        // ktest_drain reads with recv_mbuf, so this is the packet path and not the character path
        // used above.
        EXPECT_EQ(ktest_drain(s), c.rest);
        // The check is used up by the first byte after the CR, whether that byte was dropped or
        // was data like the Z, so this line feed has to come through.
        ktest_feed(s, "\n");
        EXPECT_EQ(ktest_drain(s), "\n") << "only the one byte after the CR is checked";
        close_s(s);
    }
}

TEST_F(SockIo, RecvlineLimitsAndEndOfStream) {
    int s = ended_stream("abc\nabcdef\nskip\nnext\nxyz");
    char buf[64];
    // The old contents show that even a call with no room for a character writes the terminating
    // NUL.
    strcpy(buf, "junk");
    EXPECT_EQ(recvline(s, buf, 1), 0);
    EXPECT_STREQ(buf, "");
    // The input is 4 + 7 + 5 + 5 + 3 = 24 bytes, all still queued.
    EXPECT_EQ(socklen(s, 0), 24) << "len 1 must not read";
    EXPECT_EQ(recvline(s, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "abc\n");
    // The length includes the terminating NUL, so 4 leaves room for three characters. The rest of
    // the line, "def\n", is not discarded but returned by the next call.
    EXPECT_EQ(recvline(s, buf, 4), 3) << "a full buffer ends the call";
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(recvline(s, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "def\n");
    EXPECT_EQ(recvline(s, nullptr, sizeof buf), 5) << "a null buffer discards one line";
    EXPECT_EQ(recvline(s, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "next\n");
    // The result is -1 although the buffer holds data, so a caller that wants an unterminated last
    // line has to look at the buffer as well.
    EXPECT_EQ(recvline(s, buf, sizeof buf), -1) << "no line feed before the end";
    EXPECT_STREQ(buf, "xyz");
    EXPECT_EQ(recvline(s, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    close_s(s);
}

void late_key(int s, void *, void *) {
    ktest_feed(s, "y");
}

TEST_F(SockIo, KeywaitShowsThePromptAndErasesIt) {
    ktest_capture_begin();
    // keywait reads from the current process's input, which is borrowed here and must be put back
    // before the replacement socket is closed.
    const int saved = Curproc->input;
    int in = pipe_sock();
    Curproc->input = in;

    ktest_feed(in, "\n");
    // With a second argument of 0 the input already queued counts as the key, so the call returns
    // at once.
    EXPECT_EQ(keywait(nullptr, 0), '\n');
    const std::string prompt = "Hit enter to continue";
    const size_t n = prompt.size();
    // The prompt is erased by backing up over its 21 characters, writing 21 blanks and backing up
    // again, which leaves the cursor where the prompt began.
    EXPECT_EQ(ktest_output(), prompt + std::string(n, '\b') + std::string(n, ' ') + std::string(n, '\b'));

    // Typed-ahead input is thrown away; the key comes only after the prompt.
    ktest_feed(in, "junk");
    // The new process does not run until keywait waits for input. By then "junk" has been
    // discarded, so the "y" is not lost with it.
    newproc("key", 1024, late_key, in, nullptr, nullptr, 0);
    EXPECT_EQ(keywait("More", 1), 'y');
    EXPECT_EQ(ktest_output(), "More\b\b\b\b    \b\b\b\b");

    Curproc->input = saved;
    ktest_settle();
    close_s(in);
}

TEST_F(SockIo, StdoutSocketTextGoesToTraceSessionElseCommandSession) {
    struct session *saved_trace = Trace, *saved_command = Command;
    // Both sessions live on the stack while the global pointers refer to them, so Trace and
    // Command must be restored before the test returns.
    struct session trace = {}, command = {};
    trace.output = pipe_sock();
    command.output = pipe_sock();
    Trace = &trace;
    Command = &command;
    int so = stdoutsockfopen();

    EXPECT_EQ(usputs(so, "to trace\n"), 0);
    EXPECT_EQ(ktest_drain(trace.output), "to trace\n");
    // The target is looked up at each write, not when the socket is opened: the same socket now
    // reaches the command session.
    Trace = nullptr;
    EXPECT_EQ(usprintf(so, "to %s\n", "command"), 11);
    EXPECT_EQ(ktest_drain(command.output), "to command\n");
    EXPECT_EQ(ktest_drain(trace.output), "");

    Trace = saved_trace;
    Command = saved_command;
    close_s(so);
    close_s(trace.output);
    close_s(command.output);
}

TEST_F(SockIo, WatcherGetsACopyOfOutputAndInput) {
    ktest_capture_begin();
    int s = pipe_sock(SOCK_ASCII, "\r\n");
    itop(s)->look = Curproc; // Curproc's output is the capture
    usputs(s, "out\n");
    usputc(s, '!');
    usflush(s);
    // The watcher sees the text before end-of-line translation, a bare line feed, while the socket
    // itself carries CR LF.
    EXPECT_EQ(ktest_output(), "out\n!");
    EXPECT_EQ(ktest_drain(s), "out\r\n!");

    ktest_feed(s, "in\r\n");
    EXPECT_EQ(recvchar(s), 'i');
    EXPECT_EQ(recvchar(s), 'n');
    EXPECT_EQ(recvchar(s), '\n');
    // Input is copied after translation, so the CR shows as a line feed. The packet read by
    // ktest_drain above left nothing here; only the three recvchar calls did.
    EXPECT_EQ(ktest_output(), "in\n");
    itop(s)->look = nullptr;
    close_s(s);
}

TEST_F(SockIo, RecvCopiesOneUnitAndSendNeedsAPeer) {
    int dg = k_socket(AF_LOCAL_K, SOCK_DGRAM_K, 0);
    ktest_feed(dg, "0123456789");
    // A send without an address works on an unconnected local socket and queues a second datagram
    // behind the first, while k_send below insists on a peer.
    EXPECT_EQ(k_sendto(dg, "next", 4, 0, nullptr, 0), 4);
    char buf[64] = {};
    EXPECT_EQ(k_recv(dg, buf, 0, 0), 0);
    // For datagrams the length is the number of queued units, not of bytes.
    EXPECT_EQ(socklen(dg, 0), 2) << "len 0 must not consume";
    EXPECT_EQ(k_recv(dg, buf, 4, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(k_recv(dg, buf, sizeof buf, 0), 4) << "the rest of a datagram is discarded";
    EXPECT_EQ(std::string(buf, 4), "next");
    EXPECT_EQ(k_send(dg, "x", 1, 0), -1);
    EXPECT_EQ(errno, ENOTCONN);
    close_s(dg);
}

TEST_F(SockIo, RecvKeepsTheRestOfAStreamUnitForTheNextRead) {
    int s = ended_stream("0123456789");
    char buf[16] = {};
    EXPECT_EQ(k_recv(s, buf, 4, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(socklen(s, 0), 6) << "the rest waits for the next read";
    EXPECT_EQ(recvchar(s), '4') << "character reads go on where k_recv stopped";
    EXPECT_EQ(k_recv(s, buf, 3, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "567");
    ktest_feed(s, "x"); // its writer is gone: nothing more arrives
    // Fewer bytes than asked for is a normal result: the call returns the two that are left and
    // does not wait to fill the buffer.
    EXPECT_EQ(k_recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), 2);
    EXPECT_EQ(std::string(buf, 2), "89");
    // The end of the stream is reported as -1 with ENOTCONN, not as 0.
    EXPECT_EQ(k_recv(s, buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, ENOTCONN);
    close_s(s);
}

// k_shutdown() on a local end with unread data defers the close until the
// reader has it all, however it reads: whole units, pieces, or lines.
TEST_F(SockIo, ShutDownEndClosesOnlyWhenItsReaderHasEverything) {
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing.
        std::string (*read)(int s); // reads one piece
        std::vector<std::string> pieces;
    } cases[] = {
        {"recv_mbuf", [](int s) { return ktest_drain(s); }, {"one\ntwo\n"}},
        {"k_recv",
         [](int s) {
             // Five bytes cut the eight queued ones in the middle of the second line, so the first
             // read leaves "wo\n" and the socket must stay open.
             char buf[5];
             int n = k_recv(s, buf, sizeof buf, 0);
             return n < 0 ? std::string("<error>") : std::string(buf, static_cast<size_t>(n));
         },
         {"one\nt", "wo\n"}},
        {"recvline",
         [](int s) {
             char buf[16];
             return recvline(s, buf, sizeof buf) == -1 ? std::string("<end>") : std::string(buf);
         },
         {"one\n", "two\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int s = pipe_sock();
        ktest_feed(s, "one\ntwo\n");
        ASSERT_EQ(k_shutdown(s, 2), 0);
        for (size_t i = 0; i < c.pieces.size(); i++) {
            ASSERT_NE(itop(s), nullptr) << "closed with unread data, before piece " << i;
            EXPECT_EQ(c.read(s), c.pieces[i]);
        }
        // There is no close_s here: reading the last piece completes the deferred close, and the
        // number no longer refers to a socket.
        EXPECT_EQ(itop(s), nullptr) << "not closed once everything was read";
    }
}

TEST_F(SockIo, SettingsReturnThePreviousValue) {
    int s = pipe_sock();
    EXPECT_EQ(sockmode(s, SOCK_ASCII), SOCK_BINARY);
    EXPECT_EQ(sockmode(s, 7), SOCK_ASCII) << "other values only ask";
    // Still ASCII, which shows that the 7 above changed nothing.
    EXPECT_EQ(sockmode(s, -1), SOCK_ASCII);
    EXPECT_EQ(k_setflush(s, 'x'), '\n');
    EXPECT_EQ(k_setflush(s, -1), 'x');
    EXPECT_EQ(sockblock(s, 1), 0);
    EXPECT_EQ(sockblock(s, 0), 1);
    seteol(s, "abcd");
    // The field keeps at most three bytes of the sequence. The explicit length avoids relying on a
    // terminator after them.
    EXPECT_EQ(std::string(itop(s)->eol, 3), "abc");
    seteol(s, nullptr);
    EXPECT_EQ(itop(s)->eol[0], '\0');
    close_s(s);
    for (int r : {sockmode(s, 0), k_setflush(s, 0), sockblock(s, 0), seteol(s, ""), usputc(s, 'a'),
                  usputs(s, "a"), usflush(s), recvchar(s)})
        EXPECT_EQ(r, -1) << "closed socket";
}

// The peer name a File socket gets: family 4, then the file name.
TEST_F(SockIo, PrintableAddressesAndReasons) {
    char addr[80] = {};
    int16_t family = AF_FILE_K;
    memcpy(addr, &family, 2);
    strcpy(addr + 2, "/a/rather/long/path/name/for/a/file.txt");
    // The name is cut to 29 characters, which ends exactly at the slash after "for".
    EXPECT_STREQ(psocket(addr), "/a/rather/long/path/name/for/");
    family = AF_LOCAL_K;
    memcpy(addr, &family, 2);
    // The name bytes are still in the buffer, so the empty result depends on the family alone.
    EXPECT_STREQ(psocket(addr), "");

    EXPECT_STREQ(sockerr(999), "Bad socket");
    EXPECT_EQ(errno, EBADF);
    int tcp = k_socket(AF_INET_K, SOCK_STREAM_K, 0);
    itop(tcp)->errcodes[0] = 2;
    EXPECT_STREQ(sockerr(tcp), "Timeout");
    itop(tcp)->errcodes[0] = 9;
    EXPECT_STREQ(sockerr(tcp), "9") << "an unknown reason shows as its number";
    EXPECT_EQ(sockstate(tcp), nullptr);
    EXPECT_EQ(errno, ENOTCONN);
    int nr = k_socket(AF_NETROM_K, SOCK_SEQPACKET_K, 0);
    // The text depends on the protocol as well as the number: this is looked up among the NET/ROM
    // reasons, not the TCP ones used above.
    itop(nr)->errcodes[0] = 4;
    EXPECT_STREQ(sockerr(nr), "Refused");
    int loc = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    EXPECT_EQ(sockerr(loc), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(sockstate(loc), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
    for (int s : {tcp, nr, loc})
        close_s(s);
}

// Declared separately because GCC takes the attribute after the declarator only on a declaration,
// not on a definition. With it the compiler checks the arguments against the format.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Goes through uintptr_t to the type that %lx expects, so that expected addresses are printed the
// same way as listed ones.
unsigned long id(const void *p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// Creating the socket inside this process makes the process its owner, which the listing test
// needs in order to see a socket whose owner has ended.
void leave_unread(int, void *arg, void *) {
    int s = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    send_mbuf(s, qdata("zz", 2), 0, nullptr, 0);
    *static_cast<int *>(arg) = s;
    // Returning ends the process: its socket stays until "zz" is read.
}

TEST_F(SockIo, SocketListing) {
    ktest_capture_begin();
    // The capture socket is open too and was created first, so it heads the expected list.
    const int cap = Curproc->output;
    int loc = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    ktest_feed(loc, "abc");
    char dir[] = "/tmp/krovsockXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/listing-output-file.txt";
    int file = sockfopen(path.c_str(), "w");
    int tcp = k_socket(AF_INET_K, SOCK_STREAM_K, 0);
    int orphan = -1;
    newproc("leaver", 1024, leave_unread, 0, &orphan, nullptr, 0);
    ktest_settle();
    ASSERT_NE(itop(orphan), nullptr);

    char arg0[] = "socket";
    char *argv1[] = {arg0, nullptr};
    EXPECT_EQ(dosock(1, argv1, nullptr), 0);
    // Builds the expected row from the live socket, since addresses and numbers differ from run to
    // run. It must be called while the socket is still open.
    auto line = [](int s, const char *owner) {
        struct usock *up = itop(s);
        return fmt("%3d %-8s%8.8lx %-22s%8.8lx %-10s\n", s, Socktypes[static_cast<int>(up->type)],
                   id(up->cb.p), up->peername ? psocket(up->peername) : "", id(up->owner), owner);
    };
    std::string want = "S#  Type    PCB      Remote socket         Owner\n";
    want += line(cap, "cmdintrp");
    want += line(loc, "cmdintrp");
    want += line(file, "cmdintrp");
    want += line(tcp, "cmdintrp");
    // The process that created this socket has ended, so its name can no longer be found and a
    // question mark is shown.
    want += line(orphan, "?");
    EXPECT_EQ(ktest_output(), want);
    // The directory takes 19 characters, so the listing shows only "/listing-o" of the file name
    // after it.
    EXPECT_EQ(psocket(itop(file)->peername), path.substr(0, 29)) << "file name cut to 29";

    auto detail = [&](int s) {
        std::string n = std::to_string(s);
        char *argv2[] = {arg0, n.data(), nullptr};
        dosock(2, argv2, nullptr);
        return ktest_output();
    };
    // The text from ctime ends with a line feed, which is why the expected strings have none
    // between the date and the next line. Copying it matters because ctime reuses its buffer.
    auto since = [](int s) { return std::string(ctime(&itop(s)->created)); };
    // A local socket without a peer reads its own output, so the same three bytes count in both
    // queues.
    EXPECT_EQ(detail(loc), fmt("Loc St %8.8lx binary  Refcnt: 1  Since: ", id(itop(loc)->cb.p)) +
                               since(loc) + "Inqlen: 3 bytes\nOutqlen: 3 bytes\n");
    EXPECT_EQ(detail(file), fmt("File %8.8lx binary  Refcnt: 1  Since: ", id(itop(file)->cb.p)) +
                                since(file) + "File: " + path + "\n");
    sockmode(tcp, SOCK_ASCII);
    // This socket was never connected, so it has no control block and the address prints as zeros.
    EXPECT_EQ(detail(tcp), "TCP 00000000 ascii eol seq: 0d 0a  Refcnt: 1  Since: " + since(tcp));
    EXPECT_EQ(detail(999), "Socket not in use\n");

    char arg1[] = "skick";
    struct {
        int s;
        const char *out;
    } kicks[] = {{999, "Socket not in use\n"}, {tcp, "Kick not successfull\n"}, {loc, ""}};
    for (const auto &k : kicks) {
        std::string n = std::to_string(k.s);
        char *argv2[] = {arg1, n.data(), nullptr};
        // The command returns 0 even when the kick fails; only the printed text tells the outcomes
        // apart, and success prints nothing.
        EXPECT_EQ(dokicksocket(2, argv2, nullptr), 0);
        EXPECT_EQ(ktest_output(), k.out) << "skick " << k.s;
    }

    // Reading "zz" removes the last reason to keep the ownerless socket, which then closes by
    // itself and is therefore not in the list below.
    ktest_drain(orphan);
    EXPECT_EQ(itop(orphan), nullptr);
    for (int s : {loc, file, tcp})
        close_s(s);
    // The file has to go first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

} // namespace
