// The telnet session loop: option negotiation answers (as a table), the
// receive loop's IAC handling and closing line, the keyboard side in both
// end-of-line modes, and the echo/eol settings commands.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "apps/telnet.h"
#include "console/main.h"
#include "console/session.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "support/ktest.h"

namespace {

std::string iac(int cmd, int opt) {
    return std::string{static_cast<char>(IAC), static_cast<char>(cmd), static_cast<char>(opt)};
}

// Local sockets that never block their writer: the test reads afterwards.
int roomy(int s) {
    itop(s)->cb.local->hiwat = INT_MAX;
    return s;
}

class TelnetOptions : public ::testing::Test {
protected:
    long mbufs = 0;
    int sv[2] = {-1, -1};
    struct session sess = {};
    struct telnet tn = {};
    void SetUp() override {
        ktest_init();
        mbufs = Mbuf_outstanding;
        k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv);
        roomy(sv[0]);
        roomy(sv[1]);
        // The network side speaks CR LF in line mode, as a TCP socket does.
        seteol(sv[0], "\r\n");
        sockmode(sv[0], SOCK_ASCII);
        sess.type = TELNET;
        sess.s = sv[0];
        sess.input = roomy(k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0));
        sess.output = roomy(k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0));
        sess.ttystate.echo = sess.ttystate.edit = 1;
        tn.session = &sess;
        Refuse_echo = 0;
    }
    void TearDown() override {
        Refuse_echo = 0;
        Tn_cr_mode = 0;
        ktest_capture_end();
        ktest_settle();
        EXPECT_EQ(ktest_close_sockets(), 4) << "only the fixture's sockets may be open";
        EXPECT_EQ(Mbuf_outstanding, mbufs) << "mbufs leaked";
    }
};

enum { RX_WILL, RX_WONT, RX_DO, RX_DONT };

struct OptCase {
    const char *name;
    int rx;           // what was received
    int opt;
    bool remote_on;   // the peer's side of opt is on before
    bool local_on;    // our side of opt is on before
    bool refuse;      // Refuse_echo
    bool localpeer;   // the peer is 127.0.0.1
    int answer_cmd;   // 0: no answer
    bool remote_after;
    bool local_after;
};

const OptCase Opt_cases[] = {
    {"will echo accepted", RX_WILL, TN_ECHO, false, false, false, false, DO, true, false},
    {"will echo refused", RX_WILL, TN_ECHO, false, false, true, false, DONT, false, false},
    {"will echo from localhost despite refuse", RX_WILL, TN_ECHO, false, false, true, true, DO,
     true, false},
    {"second will echo", RX_WILL, TN_ECHO, true, false, false, false, 0, true, false},
    {"will binary", RX_WILL, TN_TRANSMIT_BINARY, false, false, false, false, DO, true, false},
    {"will sga", RX_WILL, TN_SUPPRESS_GA, false, false, false, false, DO, true, false},
    {"will sga again", RX_WILL, TN_SUPPRESS_GA, true, false, false, false, 0, true, false},
    {"will tracked but unsupported", RX_WILL, 5, false, false, false, false, DONT, false, false},
    {"will terminal type", RX_WILL, 24, false, false, false, false, DONT, false, false},
    {"wont echo while on", RX_WONT, TN_ECHO, true, false, false, false, DONT, false, false},
    {"wont sga while on", RX_WONT, TN_SUPPRESS_GA, true, false, false, false, DONT, false, false},
    {"wont sga while off", RX_WONT, TN_SUPPRESS_GA, false, false, false, false, 0, false, false},
    {"wont untracked", RX_WONT, 200, false, false, false, false, DONT, false, false},
    {"wont option 10 (a line feed byte)", RX_WONT, 10, false, false, false, false, DONT, false,
     false},
    {"do sga", RX_DO, TN_SUPPRESS_GA, false, false, false, false, WILL, false, true},
    {"do sga again", RX_DO, TN_SUPPRESS_GA, false, true, false, false, 0, false, true},
    {"do echo", RX_DO, TN_ECHO, false, false, false, false, WONT, false, false},
    {"do binary", RX_DO, TN_TRANSMIT_BINARY, false, false, false, false, WONT, false, false},
    {"do terminal type", RX_DO, 24, false, false, false, false, WONT, false, false},
    {"dont sga while on", RX_DONT, TN_SUPPRESS_GA, false, true, false, false, WONT, false, false},
    {"dont sga while off", RX_DONT, TN_SUPPRESS_GA, false, false, false, false, 0, false, false},
    {"dont untracked", RX_DONT, 99, false, false, false, false, WONT, false, false},
};

TEST_F(TelnetOptions, AnswersEveryRequestAsTheTableSays) {
    for (const OptCase &c : Opt_cases) {
        SCOPED_TRACE(c.name);
        tn = {};
        tn.session = &sess;
        const bool tracked = c.opt >= 0 && c.opt <= NOPTIONS;
        if (tracked) {
            tn.remote[c.opt] = c.remote_on;
            tn.local[c.opt] = c.local_on;
        }
        tn.localpeer = c.localpeer;
        Refuse_echo = c.refuse;
        sockmode(sv[0], SOCK_ASCII);
        switch (c.rx) {
        case RX_WILL:
            willopt(&tn, c.opt);
            break;
        case RX_WONT:
            wontopt(&tn, c.opt);
            break;
        case RX_DO:
            doopt(&tn, c.opt);
            break;
        default:
            dontopt(&tn, c.opt);
            break;
        }
        EXPECT_EQ(ktest_drain(sv[1]), c.answer_cmd ? iac(c.answer_cmd, c.opt) : "");
        if (tracked) {
            EXPECT_EQ(tn.remote[c.opt] != 0, c.remote_after);
            EXPECT_EQ(tn.local[c.opt] != 0, c.local_after);
        }
        // The network socket stays in line mode unless the echo changed.
        if (c.opt != TN_ECHO || c.rx == RX_DO) {
            EXPECT_EQ(itop(sv[0])->flag, SOCK_ASCII);
        }
    }
}

TEST_F(TelnetOptions, RemoteEchoTurnsTheSessionIntoSingleKeysAndBack) {
    willopt(&tn, TN_ECHO);
    EXPECT_EQ(ktest_drain(sv[1]), iac(DO, TN_ECHO));
    EXPECT_EQ(sess.ttystate.echo, 0);
    EXPECT_EQ(sess.ttystate.edit, 0);
    for (int s : {sess.s, sess.input, sess.output})
        EXPECT_EQ(itop(s)->flag, SOCK_BINARY);

    wontopt(&tn, TN_ECHO);
    EXPECT_EQ(ktest_drain(sv[1]), iac(DONT, TN_ECHO));
    EXPECT_EQ(sess.ttystate.echo, 1);
    EXPECT_EQ(sess.ttystate.edit, 1);
    for (int s : {sess.s, sess.input, sess.output})
        EXPECT_EQ(itop(s)->flag, SOCK_ASCII);
}

TEST_F(TelnetOptions, EchoAndEolCommands) {
    auto run = [](int (*fn)(int, char *[], void *), std::vector<const char *> words, int *r) {
        ktest_capture_begin();
        ktest_output();
        std::vector<char *> argv;
        for (const char *w : words)
            argv.push_back(const_cast<char *>(w));
        argv.push_back(nullptr);
        *r = fn(static_cast<int>(words.size()), argv.data(), nullptr);
        std::string out = ktest_output();
        ktest_capture_end();
        return out;
    };
    int r = -5;
    EXPECT_EQ(run(doecho, {"echo"}, &r), "Accept\n");
    EXPECT_EQ(run(doecho, {"echo", "refuse"}, &r), "");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Refuse_echo, 1);
    EXPECT_EQ(run(doecho, {"echo"}, &r), "Refuse\n");
    run(doecho, {"echo", "maybe"}, &r);
    EXPECT_NE(r, 0);
    EXPECT_EQ(Refuse_echo, 1);
    run(doecho, {"echo", "a"}, &r);
    EXPECT_EQ(Refuse_echo, 0);

    EXPECT_EQ(run(doeol, {"eol"}, &r), "standard\n");
    run(doeol, {"eol", "null"}, &r);
    EXPECT_EQ(Tn_cr_mode, 1);
    EXPECT_EQ(run(doeol, {"eol"}, &r), "null\n");
    EXPECT_EQ(run(doeol, {"eol", "crlf"}, &r), "Usage: eol [standard|null]\n");
    EXPECT_NE(r, 0);
    EXPECT_EQ(Tn_cr_mode, 1);
    run(doeol, {"eol", "S"}, &r);
    EXPECT_EQ(Tn_cr_mode, 0);
}

// The whole loop in a real session: a client process runs tnrecv() on one
// end of a local pair; the test is the peer on the other end.
struct LoopClient {
    int s = -1;
    char eolmode = 0;
    struct session *sp = nullptr;
    int input = -1, output = -1;
    bool done = false;
};

void loop_proc(int, void *p1, void *) {
    auto *c = static_cast<LoopClient *>(p1);
    struct session *sp = newsession("peer", TELNET, SWAP);
    c->sp = sp;
    c->input = sp->input;
    c->output = sp->output;
    roomy(sp->output);
    sp->s = c->s;
    struct telnet tn = {};
    tn.session = sp;
    tn.eolmode = c->eolmode;
    sp->cb = &tn;
    tnrecv(&tn);
    c->done = true;
}

class TelnetLoop : public ::testing::Test {
protected:
    long mbufs = 0;
    int sv[2] = {-1, -1};
    LoopClient c;
    void SetUp() override {
        ktest_init();
        Numrows = 24;
        StatusLines = 3;
        alloc_sessions();
        if (Command == nullptr)
            Command = sm_newsession(nullptr, nullptr, COMMAND, 0);
        Current = Lastcurr = Command;
        mbufs = Mbuf_outstanding;
    }
    void start(char eolmode) {
        k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv);
        roomy(sv[0]);
        roomy(sv[1]);
        seteol(sv[0], "\r\n");
        sockmode(sv[0], SOCK_ASCII);
        c.s = sv[0];
        c.eolmode = eolmode;
        newproc("loop", 1024, loop_proc, 0, &c, nullptr, 0);
        ktest_settle();
        ASSERT_NE(c.sp, nullptr);
    }
    // The peer goes away; the loop ends and waits for a key.
    std::string finish() {
        close_s(sv[1]);
        ktest_settle();
        std::string shown = ktest_drain(c.output);
        ktest_feed(c.input, "\n");
        ktest_settle();
        return shown;
    }
    void TearDown() override {
        ktest_settle();
        EXPECT_TRUE(c.done);
        EXPECT_EQ(itop(sv[0]), nullptr) << "the loop closes its network socket";
        Current = Lastcurr = Command;
        EXPECT_EQ(Mbuf_outstanding, mbufs) << "mbufs leaked";
    }
};

TEST_F(TelnetLoop, ShowsDataDoublesIacAnswersOptionsAndReportsTheEnd) {
    start(0);
    std::string in = "a";
    in += std::string{static_cast<char>(IAC), static_cast<char>(IAC)};
    in += "b";
    in += iac(DO, 24);
    in += std::string{static_cast<char>(IAC), static_cast<char>(241)}; // NOP: dropped
    in += "c\r\n";
    ktest_feed(sv[1], in);
    ktest_settle();
    EXPECT_EQ(ktest_drain(sv[1]), iac(WONT, 24));
    std::string shown = finish();
    EXPECT_EQ(shown, "a\xff" "bc\nTelnet session 1 closed: EOF\nHit enter to continue");
    EXPECT_EQ(c.sp->type, FREE) << "the session is freed after the key";
}

TEST_F(TelnetLoop, TypedLinesGoOutWithTheChosenLineEnd) {
    for (char mode : {0, 1}) {
        SCOPED_TRACE(mode ? "null" : "standard");
        c = LoopClient{};
        start(mode);
        ktest_feed(c.input, "ab\n");
        ktest_settle();
        EXPECT_EQ(ktest_drain(sv[1]), mode ? std::string("ab\r\0", 4) : std::string("ab\r\n"));
        finish();
        EXPECT_TRUE(c.done);
    }
}

} // namespace
