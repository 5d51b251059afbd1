// Sessions: the slot rules, freeing (by the client, by its death, half-way),
// the socket references a dying client leaves behind, the session listing,
// the pager and recording in the display pump, and the session commands.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/main.h"
#include "console/session.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "support/ktest.h"

namespace {

// A client process: makes its session, then waits for orders.
enum { C_WAIT, C_FREE, C_END, C_CHILD };
struct Client {
    int type = TELNET;
    int flags = SWAP;
    const char *name = nullptr;
    struct session *sp = nullptr;
    struct proc *pp = nullptr;
    struct proc *child = nullptr; // made by C_CHILD; inherits the session's sockets
    int cmd = C_WAIT;
    int alerted = 0; // the last nonzero pwait result
    bool ended = false;
};

void child_proc(int, void *p1, void *) {
    for (;;)
        pwait(p1);
}

void client_proc(int, void *p1, void *) {
    auto *c = static_cast<Client *>(p1);
    c->sp = newsession(c->name, c->type, c->flags);
    for (;;) {
        while (c->cmd == C_WAIT) {
            int r = pwait(c);
            if (r != 0)
                c->alerted = r;
        }
        int cmd = c->cmd;
        c->cmd = C_WAIT;
        if (cmd == C_FREE)
            freesession(c->sp);
        else if (cmd == C_CHILD)
            c->child = newproc("child", 256, child_proc, 0, c, nullptr, 0);
        else
            break;
    }
    c->ended = true;
}

// What rflush() puts on the host's standard output.
std::string pumped(void) {
    fflush(stdout);
    FILE *tmp = tmpfile();
    int saved = dup(1);
    dup2(fileno(tmp), 1);
    rflush();
    dup2(saved, 1);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0)
        out.append(buf, n);
    fclose(tmp);
    return out;
}

// What the keyboard process does with any key while the pager waits.
void press_key(void) {
    Current->row = Numrows - StatusLines - 1 - (Current->split ? 2 : 0);
    if (Current->morewait)
        Current->morewait = 2;
}

std::vector<int> socket_numbers(void) {
    std::vector<int> v;
    for (int s = getnextsocket(0); s != -1; s = getnextsocket(s))
        v.push_back(s);
    return v;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ktest_init();
        Numrows = 24;
        StatusLines = 3;
        alloc_sessions();
        if (Command == nullptr)
            Command = sm_newsession(nullptr, nullptr, COMMAND, 0);
        Current = Lastcurr = Command;
        pumped(); // whatever earlier tests left on the screen
        sockets_ = socket_numbers();
    }
    void TearDown() override {
        ktest_capture_end();
        for (Client &c : clients_) {
            if (!c.ended && c.pp != nullptr) {
                c.cmd = C_END;
                k_psignal(&c, 0);
            }
        }
        ktest_settle();
        for (Client &c : clients_)
            killproc(c.child);
        for (unsigned i = 0; i < Nsessions; i++)
            if (&Sessions[i] != Command)
                freesession(&Sessions[i]);
        ktest_settle();
        Current = Lastcurr = Command;
        pumped();
        EXPECT_EQ(socket_numbers(), sockets_) << "sockets leaked or lost";
    }

    Client &client(int type = TELNET, const char *name = nullptr, int flags = SWAP) {
        clients_.emplace_back();
        Client &c = clients_.back();
        c.type = type;
        c.name = name;
        c.flags = flags;
        c.pp = newproc("client", 512, client_proc, 0, &c, nullptr, 0);
        ktest_settle();
        return c;
    }
    void order(Client &c, int cmd) {
        c.cmd = cmd;
        k_psignal(&c, 0);
        ktest_settle();
    }
    std::string run(int (*fn)(int, char *[], void *), std::vector<const char *> words, void *p,
                    int *result = nullptr) {
        ktest_capture_begin();
        ktest_output();
        std::vector<char *> argv;
        for (const char *w : words)
            argv.push_back(const_cast<char *>(w));
        argv.push_back(nullptr);
        int r = fn(static_cast<int>(words.size()), argv.data(), p);
        if (result != nullptr)
            *result = r;
        std::string out = ktest_output();
        ktest_capture_end();
        return out;
    }
    std::string tmpname(const char *base) {
        std::string path = std::string(P_tmpdir) + "/krov-sess-" + std::to_string(getpid()) + "-" + base;
        unlink(path.c_str());
        files_.push_back(path);
        return path;
    }
    ~SessionTest() override {
        for (const std::string &f : files_)
            unlink(f.c_str());
    }

    std::deque<Client> clients_; // stable addresses: the processes keep pointers
    std::vector<int> sockets_;
    std::vector<std::string> files_;
};

TEST_F(SessionTest, SlotRules) {
    // The trace session takes the last slot even with all others free.
    Trace = sm_newsession(nullptr, nullptr, TRACESESSION, SWAP);
    ASSERT_NE(Trace, nullptr);
    EXPECT_EQ(Trace->num, static_cast<int>(Nsessions) - 1);
    EXPECT_EQ(Command->num, 0);

    // Others take the lowest free slot; a freed one is taken again first.
    std::vector<Client *> cs;
    for (int i = 0; i < 3; i++)
        cs.push_back(&client());
    EXPECT_EQ(cs[0]->sp->num, 1);
    EXPECT_EQ(cs[2]->sp->num, 3);
    order(*cs[1], C_FREE);
    EXPECT_EQ(Sessions[2].type, FREE);
    EXPECT_EQ(client().sp->num, 2);

    // Command, trace and eight more fill the table: "Too many sessions".
    for (int i = 0; i < 5; i++)
        ASSERT_NE(client().sp, nullptr);
    EXPECT_EQ(client().sp, nullptr);

    // Without a trace session its slot is an ordinary one.
    freesession(Trace);
    EXPECT_EQ(Trace, nullptr);
    struct session *last = client().sp;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->num, static_cast<int>(Nsessions) - 1);
}

TEST_F(SessionTest, FreeingReturnsToCommandAndForgetsLastcurr) {
    Client &a = client(TELNET, "a", 0); // made current
    ASSERT_EQ(Current, a.sp);
    struct session *sp = a.sp;
    int in = sp->input;
    EXPECT_EQ(a.pp->input, in);
    EXPECT_EQ(a.pp->session, sp);
    Lastcurr = sp;
    order(a, C_FREE);
    EXPECT_EQ(sp->type, FREE);
    EXPECT_EQ(Current, Command);
    EXPECT_EQ(Lastcurr, nullptr);
    // The client lives on without the session's sockets.
    EXPECT_EQ(a.pp->input, -1);
    EXPECT_EQ(a.pp->output, -1);
    EXPECT_EQ(a.pp->session, Command);
    EXPECT_EQ(itop(in), nullptr);
    // With Lastcurr gone, close alone names no session.
    int r = 0;
    EXPECT_EQ(run(doclose, {"close"}, Lastcurr, &r), "Invalid session\n");
    EXPECT_EQ(r, -1);
}

// The fault: the dying client's sockets were aborted and closed by the
// kernel, using up the session's references, and a later freesession()
// closed numbers that by then belonged to new sockets.
TEST_F(SessionTest, OwnerDeathClosesEachSessionSocketOnce) {
    enum { RETURNS, KILLED, KILLED_WHILE_FREEING };
    for (int how : {RETURNS, KILLED, KILLED_WHILE_FREEING}) {
        SCOPED_TRACE(how);
        Client &c = client(MORE, "m");
        struct session *sp = c.sp;
        ASSERT_NE(sp, nullptr);
        int in = sp->input, out = sp->output;
        if (how == RETURNS) {
            order(c, C_END);
        } else if (how == KILLED) {
            killproc(c.pp);
        } else {
            c.cmd = C_FREE;
            k_psignal(&c, 0);
            pwait(nullptr); // the client enters freesession() and yields there
            ASSERT_EQ(sp->freeing, c.pp);
            killproc(c.pp);
        }
        ktest_settle();
        c.ended = true;
        EXPECT_EQ(sp->type, FREE);
        EXPECT_EQ(itop(in), nullptr);
        EXPECT_EQ(itop(out), nullptr);
        // New sockets may get the old numbers; nothing closes them now.
        int a = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
        int b = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
        freesession(sp);
        EXPECT_NE(itop(a), nullptr);
        EXPECT_NE(itop(b), nullptr);
        close_s(a);
        close_s(b);
    }
}

TEST_F(SessionTest, ChildKeepsInheritedSessionSocketsAfterClientDies) {
    Client &c = client(TELNET, "t");
    int in = c.sp->input, out = c.sp->output;
    order(c, C_CHILD);
    ASSERT_NE(c.child, nullptr);
    EXPECT_EQ(c.child->input, in);
    killproc(c.pp);
    ktest_settle();
    c.ended = true;
    EXPECT_EQ(c.sp->type, FREE);
    // The child's references are its own: the sockets outlive the session...
    EXPECT_NE(itop(in), nullptr);
    EXPECT_NE(itop(out), nullptr);
    int x = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    // ...until the child goes, which closes them and nothing else.
    killproc(c.child);
    c.child = nullptr;
    ktest_settle();
    EXPECT_EQ(itop(in), nullptr);
    EXPECT_EQ(itop(out), nullptr);
    EXPECT_NE(itop(x), nullptr);
    close_s(x);
}

TEST_F(SessionTest, ListingShowsClientSessionsOnly) {
    Trace = sm_newsession(nullptr, nullptr, TRACESESSION, SWAP);
    EXPECT_EQ(run(dosession, {"session"}, Lastcurr),
              " #  S#  Sw Type     Rcv-Q Snd-Q State        Remote socket\n");

    Client &t = client(TELNET, "host.example");
    Client &m = client(MORE, nullptr);
    Client &g = client(TELNET, "gw");
    Lastcurr = t.sp;
    usputs(m.sp->output, "hello");
    usflush(m.sp->output);
    std::string rec = tmpname("list.rec");
    m.sp->record = fopen(rec.c_str(), "a+");
    m.sp->rfile = k_strdup(rec.c_str());
    // A network socket with a peer: a local one, whose queues are complete.
    int s = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    g.sp->s = s;
    struct sockaddr_in_k sin{};
    sin.sin_family = AF_INET_K;
    sin.sin_addr = 0x2c000001; // 44.0.0.1
    sin.sin_port = 23;
    struct usock *up = itop(s);
    up->peername = static_cast<char *>(mallocw(sizeof sin));
    memcpy(up->peername, &sin, sizeof sin);
    up->peernamelen = sizeof sin;
    usputs(s, "abc");
    usflush(s); // its own pipe: 3 bytes received, not yet read

    char gline[128];
    // Port 23 shows by its service name.
    snprintf(gline, sizeof gline, " 3  %-4dM  Telnet       3     3 Limbo!       gw (44.0.0.1:telnet)\n", s);
    EXPECT_EQ(run(dosession, {"session"}, Lastcurr),
              std::string(" #  S#  Sw Type     Rcv-Q Snd-Q State        Remote socket\n"
                          "*1  -1  M  Telnet       0     0 Limbo!       host.example \n"
                          " 2  -1  M  More         5     0 Limbo!       \n"
                          "    Record: ") +
                  rec + "\n" + gline);
}

TEST_F(SessionTest, FlowModeStopsAfterAScreenfulAndAnyKeyGoesOn) {
    struct Case {
        int split;
        int lines; // shown before "--More--" with 24 rows and 3 status lines
    } cases[] = {{0, 20}, {1, 18}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.split);
        Client &c = client(MORE, "pager", 0);
        struct session *sp = c.sp;
        ASSERT_EQ(Current, sp);
        std::string all;
        std::string num = std::to_string(sp->num);
        ASSERT_EQ(run(dosession, {"session", num.c_str(), "flow", "on"}, nullptr), "");
        if (k.split)
            run(dosession, {"session", num.c_str(), "split", "on"}, nullptr);
        EXPECT_EQ(sp->flowmode, 1);
        for (int i = 0; i < 30; i++) {
            std::string line = "line " + std::to_string(i) + "\n";
            usputs(sp->output, line.c_str());
            all += line;
        }
        usflush(sp->output);

        std::string first = pumped();
        size_t cut = 0;
        for (int i = 0; i < k.lines; i++)
            cut = all.find('\n', cut) + 1;
        EXPECT_EQ(first, all.substr(0, cut) + "--More--");
        EXPECT_EQ(sp->morewait, 1);
        // Paused: nothing more, and the rest still counts as waiting.
        EXPECT_EQ(pumped(), "");
        EXPECT_EQ(socklen(sp->output, 0), static_cast<int>(all.size() - cut));

        press_key();
        EXPECT_EQ(pumped(), "\r        \r" + all.substr(cut));
        EXPECT_EQ(sp->morewait, 0);
        order(c, C_FREE);
    }
}

TEST_F(SessionTest, RecordingKeepsCarriageReturnsOnlyInBinaryMode) {
    struct Case {
        int mode;
        const char *file;
    } cases[] = {{SOCK_ASCII, "a\nb\n"}, {SOCK_BINARY, "a\r\nb\n"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.mode);
        Client &c = client(TELNET, "r", 0);
        struct session *sp = c.sp;
        sockmode(sp->output, k.mode);
        std::string path = tmpname("rec");
        EXPECT_EQ(run(dorecord, {"record", path.c_str()}, sp), "Recording into " + path + "\n");
        usputs(sp->output, "a\r\nb\n");
        usflush(sp->output);
        pumped();
        // An end of line flushes what came before it; the last one is
        // written when recording stops.
        std::string want = k.file;
        EXPECT_EQ(slurp(path), want.substr(0, want.size() - 1));

        int r = 1;
        EXPECT_EQ(run(dorecord, {"record", "off"}, sp, &r), "Recording off\n");
        EXPECT_EQ(r, 0);
        EXPECT_EQ(sp->record, nullptr);
        usputs(sp->output, "c\n");
        usflush(sp->output);
        pumped();
        EXPECT_EQ(slurp(path), k.file);
        EXPECT_EQ(run(dorecord, {"record"}, sp), "Recording off\n");
        order(c, C_FREE);
    }
}

TEST_F(SessionTest, CommandErrors) {
    Client &c = client(TELNET, "t");
    struct session *sp = c.sp; // slot 1
    struct Case {
        int (*fn)(int, char *[], void *);
        std::vector<const char *> words;
        void *p;
        const char *out;
        int result;
    } cases[] = {
        {dosession, {"session", "5"}, nullptr, "Session 5 not active\n", 1},
        {dosession, {"session", "10"}, nullptr, "Session 10 not active\n", 1},
        {dosession, {"session", "x1"}, nullptr, "Session x1 not active\n", 1},
        {dosession, {"session", "1", "wide"}, nullptr,
         "usage:session # [flow [on/off]] | [split [on/off]]\n", 1},
        {dosession, {"session", "1", "flow"}, nullptr, "Set flowmode on/off: off\n", 1},
        {dosession, {"session", "1", "split"}, nullptr, "Set split on/off: off\n", 1},
        {doclose, {"close", "3"}, nullptr, "Invalid session\n", -1},
        {doclose, {"disconnect"}, nullptr, "Invalid session\n", -1},
        {doreset, {"reset", "9"}, sp, "Invalid session\n", -1},
        {dokick, {"kick", "4"}, sp, "Invalid session\n", -1},
        {dokick, {"kick"}, &c, "Invalid session\n", -1}, // not a session at all
        {dorecord, {"record", "x"}, nullptr, "No current session\n", 1},
        {doupload, {"upload"}, nullptr, "No current session\n", 1},
        {doupload, {"upload"}, sp, "Uploading off\n", 0},
        {doupload, {"upload", "stop"}, sp, "", 0},
        {doupload, {"upload", "/nonexistent-krov/f"}, sp,
         "Can't read /nonexistent-krov/f: No such file or directory\n", 1},
        {dorecord, {"record", "/nonexistent-krov/f"}, sp,
         "Can't open /nonexistent-krov/f: No such file or directory\nRecording off\n", 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.words[0]) + (k.words.size() > 1 ? k.words[1] : ""));
        int r = 99;
        EXPECT_EQ(run(k.fn, k.words, k.p, &r), k.out);
        EXPECT_EQ(r, k.result);
    }
    EXPECT_EQ(sp->upload, nullptr);
    EXPECT_EQ(sp->proc2, nullptr);
}

TEST_F(SessionTest, SessionNumberSwitchesAndCloseActsOnTheSession) {
    Client &t = client(TELNET, "t");
    Client &m = client(MORE, "m");
    EXPECT_EQ(Current, Command);
    EXPECT_EQ(run(dosession, {"session", "2"}, nullptr), "");
    EXPECT_EQ(Current, m.sp);

    // A pager has no connection: close alerts its process.
    run(doclose, {"close", "2"}, nullptr);
    ktest_settle();
    EXPECT_EQ(m.alerted, ECONNRESET);

    // A connection-less network socket is closed by the shutdown, which uses
    // up the session's reference: freeing the session later must not close
    // that number again.
    int s = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    t.sp->s = s;
    Lastcurr = t.sp;
    EXPECT_EQ(run(doclose, {"close"}, Lastcurr), "");
    EXPECT_EQ(itop(s), nullptr);
    EXPECT_EQ(t.sp->s, -1);
    int x = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    order(t, C_FREE);
    EXPECT_NE(itop(x), nullptr);
    close_s(x);

    // reset alerts the client.
    m.alerted = 0;
    run(doreset, {"reset", "2"}, nullptr);
    ktest_settle();
    EXPECT_EQ(m.alerted, ECONNRESET);
}

TEST_F(SessionTest, UploadWritesTheFileToTheNetworkSocket) {
    Client &c = client(TELNET, "u");
    struct session *sp = c.sp;
    int s = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0); // its own pipe: we read what it sends
    sp->s = s;
    std::string path = tmpname("up.txt");
    std::ofstream(path) << "one\ntwo\nthree\n";

    EXPECT_EQ(run(doupload, {"upload", path.c_str()}, sp), "");
    EXPECT_EQ(run(doupload, {"upload"}, sp), "Uploading " + path + "\n");
    ASSERT_NE(sp->proc2, nullptr);
    ktest_settle();
    EXPECT_EQ(run(doupload, {"upload"}, sp), "Uploading off\n");
    EXPECT_EQ(sp->proc2, nullptr);
    EXPECT_EQ(itop(s)->flush, '\n'); // restored
    struct mbuf *bp = nullptr;
    ASSERT_GT(recv_mbuf(s, &bp, 0, nullptr, nullptr), 0);
    std::string got;
    for (; bp != nullptr; bp = free_mbuf(bp))
        got.append(bp->data, bp->cnt);
    EXPECT_EQ(got, "one\ntwo\nthree\n");

    // A file bigger than the pipe holds blocks the upload; stop ends it.
    std::string big = tmpname("big.txt");
    {
        std::ofstream f(big);
        for (int i = 0; i < 3000; i++)
            f << "0123456789\n";
    }
    EXPECT_EQ(run(doupload, {"upload", big.c_str()}, sp), "");
    ktest_settle();
    ASSERT_NE(sp->proc2, nullptr); // waiting for room in the pipe
    EXPECT_EQ(run(doupload, {"upload", "stop"}, sp), "");
    EXPECT_EQ(sp->proc2, nullptr);
    EXPECT_EQ(sp->upload, nullptr);
    EXPECT_EQ(run(doupload, {"upload"}, sp), "Uploading off\n");
}

} // namespace
