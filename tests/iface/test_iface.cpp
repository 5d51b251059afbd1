// Interface table: the ifconfig listing and sub-commands, dispatch of queued
// frames by link class with one drop counter per reason, the Hopper cap,
// detach (hooks, queue purge, driver processes, nothing left pointing at the
// record) and the interface flag setter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "console/cmdparse.h"
#include "start/cmdtab.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "support/ktest.h"

namespace {

// ---- a fake link type: 3-byte addresses written aa:bb:cc ----

char *fake_format(char *buf, const char *hw) {
    // Masking each byte with 0xff stops sign extension: where char is signed, a byte of 0xff would
    // otherwise print as ffffffff instead of ff. The result "01:02:03" needs 9 bytes, within the
    // 16 that snprintf is allowed here, so a caller must supply at least that much room.
    snprintf(buf, 16, "%02x:%02x:%02x", hw[0] & 0xff, hw[1] & 0xff, hw[2] & 0xff);
    return buf;
}

// Parses exactly three hex bytes. The extra %c catches trailing text: "1:2:3" converts three
// items, while "1:2:3x" converts four and is refused. Nothing is written to out until the whole
// string has passed, so a failed command leaves an existing address as it was.
int fake_scan(char *out, const char *text) {
    unsigned a, b, c;
    char end;
    if (sscanf(text, "%x:%x:%x%c", &a, &b, &c, &end) != 3 || a > 255 || b > 255 || c > 255)
        return -1;
    out[0] = static_cast<char>(a);
    out[1] = static_cast<char>(b);
    out[2] = static_cast<char>(c);
    return 0;
}

// The two fake types differ in name and class only, so the listing tests can tell what depends on
// the class. The final 3 is the address length, which has to agree with the three bytes that
// fake_format reads and fake_scan writes.
struct iftype Fake_ax = {"FAKE", nullptr, nullptr, fake_format, fake_scan, CLASS_AX25, 3};
struct iftype Fake_nr = {"NETROM", nullptr, nullptr, fake_format, fake_scan, CLASS_NETROM, 3};

// ---- recorders ----

std::string bytes(struct mbuf *bp) {
    // Flattens a whole buffer chain into one string without consuming it, so the caller still owns
    // bp. The explicit count keeps embedded zero bytes. A null chain gives an empty string.
    std::string s;
    for (; bp != nullptr; bp = bp->next)
        s.append(bp->data, bp->cnt);
    return s;
}

// One delivered frame. The defaulted comparison lets a test match the whole Received vector at
// once, which checks the order, the interface and the contents together.
struct Rx {
    char input; // which registered input: 'I' IP, 'A' AX.25, 'K' KISS
    struct iface *ifp;
    std::string data;
    bool operator==(const Rx &) const = default;
};
std::vector<Rx> Received;
// The letter is a template argument because an input is a plain function pointer with no room for
// extra context. An input owns the frame it is given, so this one must free it after copying the
// data, or the leak check in TearDown fails.
template <char C> void rec_input(struct iface *ifp, struct mbuf *bp) {
    Received.push_back({C, ifp, bytes(bp)});
    free_p(bp);
}

struct Dumped {
    struct iface *ifp;
    int direction, type;
    std::string data;
};
std::vector<Dumped> Dumps;
// Unlike rec_input, this must not free the buffer: the same frame still goes on to the input of
// its class after it has been dumped.
void rec_dump(struct iface *ifp, int direction, int type, struct mbuf *bp) {
    Dumps.push_back({ifp, direction, type, bytes(bp)});
}

// Detach hooks cannot be removed, so two are registered once and report to
// whatever the running test installs.
struct HookCall {
    int hook;
    struct iface *ifp;
    bool listed;      // still on Ifaces when the hook ran
    bool lookup_hit;  // if_lookup() of its name still found it
};
// The two flags in each record are worked out while the hook runs, since the state they describe
// is gone once the detach completes. The saved ifp may point at a freed record by the time a test
// looks at it, so it is fit for comparison only.
std::vector<HookCall> Hook_calls;
std::function<void()> Hook_wait; // run inside hook 1 (may wait)

// Compares addresses and never dereferences ifp, so it may be asked about an interface that has
// already been detached.
bool on_list(struct iface *ifp) {
    for (struct iface *p = Ifaces; p != nullptr; p = p->next)
        if (p == ifp)
            return true;
    return false;
}
// Each value of N gives a distinct function, which makes the order of the hooks visible. The call
// is recorded before Hook_wait runs, so a test can see that hook 1 was entered while it is still
// blocked.
template <int N> void rec_hook(struct iface *ifp) {
    Hook_calls.push_back({N, ifp, on_list(ifp), if_lookup(ifp->name) == ifp});
    if (N == 1 && Hook_wait)
        Hook_wait();
}

std::vector<std::string> Shown;
// Leaves two traces: the entry in Shown proves that the call happened, and the printed SHOW line
// fixes where the driver status lands in the listing.
void fake_show(struct iface *ifp) {
    Shown.emplace_back(ifp->name);
    k_tputs("SHOW\n");
}

std::vector<struct iface *> Stopped;
int fake_stop(struct iface *ifp) {
    Stopped.push_back(ifp);
    return 0;
}

// Only the address matters, as the thing to wait on. Nothing signals it, so a parked process goes
// away only when something kills it, which is what the detach tests look for.
int Gate; // event a parked process waits on forever
void parked(int, void *, void *) {
    for (;;)
        pwait(&Gate);
}

// Searches the ready list, the suspended list and every chain of the wait hash, and finally
// compares with the running process. It only compares pointers, so pp may belong to a process that
// has already ended.
bool proc_exists(struct proc *pp) {
    for (struct proc *q = Rdytab; q != nullptr; q = q->next)
        if (q == pp)
            return true;
    for (struct proc *q = Susptab; q != nullptr; q = q->next)
        if (q == pp)
            return true;
    for (int i = 0; i < NPHASH; i++)
        for (struct proc *q = Waittab[i]; q != nullptr; q = q->next)
            if (q == pp)
                return true;
    return pp == Curproc;
}

// An interface as a driver attaches it: zeroed, named, at the head.
struct iface *attach(const char *name, struct iftype *type = nullptr) {
    auto ifp = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
    ifp->name = k_strdup(name);
    // Zeroed memory is not enough here: -1 is the value that means no socket, as k_socket returns
    // on failure.
    ifp->trsock = -1;
    ifp->mtu = 256;
    if (type != nullptr) {
        ifp->iftype = type;
        ifp->type = type->type;
    }
    ifp->next = Ifaces;
    Ifaces = ifp;
    return ifp;
}

struct Result {
    int rc;
    std::string out;
};

// Puts the global interface state back to a known point around each test. The network process and
// the detach hooks outlive a single test, so everything they touch is cleared in SetUp, and
// whatever a test attached is detached in TearDown.
class Iface : public ::testing::Test {
protected:
    void SetUp() override {
        ktest_init();
        // Static, so the network process and the two hooks are set up once per program run.
        // Registering them again for every test would make each detach report more than two hook
        // calls.
        static bool started;
        if (!started) {
            started = true;
            newproc("network", 2048, network, 0, nullptr, nullptr, 0);
            ASSERT_EQ(if_detach_hook(rec_hook<1>), 0);
            ASSERT_EQ(if_detach_hook(rec_hook<2>), 0);
        }
        // Lets processes left ready run until they wait, so that work still pending does not
        // disturb the buffer count taken below.
        ktest_settle();
        ktest_capture_begin();
        mbufs = Mbuf_outstanding;
        If_hooks = {};
        // These are the five classes that accept an input. Clearing them means a test receives
        // frames only for the classes it registers itself.
        for (int c : {CLASS_NONE, CLASS_SLIP, CLASS_AX25, CLASS_KISS, CLASS_IP15})
            net_input_set(c, nullptr);
        memset(Net_drops, 0, sizeof Net_drops);
        Received.clear();
        Dumps.clear();
        Hook_calls.clear();
        Hook_wait = nullptr;
        Shown.clear();
        Stopped.clear();
    }
    void TearDown() override {
        // Attached interfaces sit in front of Loopback, so detaching the head repeatedly removes
        // them all. The limit of 100 turns a detach that fails to unlink its interface into a
        // failed expectation below instead of an endless loop.
        for (int i = 0; i < 100 && Ifaces != &Loopback; i++)
            if_detach(Ifaces);
        ktest_settle();
        // Loopback and Encap are static and survive from test to test, so the fields that tests
        // change on them are put back by hand.
        for (struct iface *p : {&Loopback, &Encap}) {
            p->lastsent = p->lastrecv = 0;
            p->rawrecvcnt = 0;
            p->forw = nullptr;
        }
        EXPECT_EQ(Ifaces, &Loopback);
        EXPECT_EQ(Hopper, nullptr);
        ktest_capture_end();
        // The baseline was taken in SetUp after settling, and this is read after the detaches and
        // another settle. Each test therefore also checks that its frames were freed, whether they
        // were delivered, dropped or purged.
        EXPECT_EQ(Mbuf_outstanding, mbufs) << "mbufs leaked";
    }

    // Gives cmdparse a writable, terminated copy of the line, as it takes a non-const buffer. The
    // output returned is what was printed since the last ktest_output call, so a test that calls
    // setflag directly must read its output before using run if it wants the two apart.
    Result run(const std::string &text) {
        std::vector<char> line(text.begin(), text.end());
        line.push_back('\0');
        int rc = cmdparse(Cmds, line.data(), nullptr);
        return {rc, ktest_output()};
    }

    // The listing shows idle times, so it is taken within one second of
    // `prepare`, which sets times relative to secclock(). Bounded retries.
    Result run_timed(const std::string &text, const std::function<void(int32)> &prepare) {
        // If the clock ticks between prepare and the printout, an idle time of 0:01:02:05 shows as
        // 0:01:02:06. An attempt counts only when secclock() is unchanged afterwards. Otherwise
        // prepare runs again with the new time, for at most five attempts, and the last result is
        // returned even if it too crossed a tick.
        Result r{};
        for (int i = 0; i < 5; i++) {
            int32 now = secclock();
            prepare(now);
            r = run(text);
            if (secclock() == now)
                break;
        }
        return r;
    }

    long mbufs = 0;
};

// The explicit size keeps zero bytes inside the payload. Many callers pass a temporary string that
// is gone before the network process runs, so this depends on qdata copying the bytes. The cast
// limits a frame to 65535 bytes.
struct mbuf *frame(const std::string &s) {
    return qdata(s.data(), static_cast<uint16_t>(s.size()));
}

// Idle times used by the listings: 0:01:02:05 since sent, 1:01:01:01 since
// received.
void set_idle(struct iface *ifp, int32 now) {
    // 3725 is 3600 + 2*60 + 5, shown as 0:01:02:05. 90061 is 86400 + 3600 + 60 + 1, shown as
    // 1:01:01:01, which exercises the day field as well.
    ifp->lastsent = now - 3725;
    ifp->lastrecv = now - 90061;
}

// Attached interfaces go in front of the two static ones, so this text closes every full listing.
// It holds only while both have zero counters and the idle times from set_idle.
const char Static_tail[] =
    "loopback IP addr 127.0.0.1 MTU 65535 Link encap None\n"
    "         flags 0x0 trace 0x0 netmask 0xffffffff broadcast 255.255.255.255\n"
    "         sent: ip 0 tot 0 idle 0:01:02:05\n"
    "         recv: ip 0 tot 0 idle 1:01:01:01\n"
    "encap    IP addr 0.0.0.0 MTU 65535 Link encap None\n"
    "         flags 0x0 trace 0x0 netmask 0xffffffff broadcast 255.255.255.255\n"
    "         sent: ip 0 tot 0 idle 0:01:02:05\n"
    "         recv: ip 0 tot 0 idle 1:01:01:01\n";

// ---- listing ----

TEST_F(Iface, FreshStationListsLoopbackThenEncap) {
    Result r = run_timed("ifconfig", [](int32 now) {
        set_idle(&Loopback, now);
        set_idle(&Encap, now);
    });
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, Static_tail);
}

// Each case attaches its own interface and compares the entire text, so a line that should be left
// out is tested as strictly as one that should appear. The hooks set here stay in force for later
// cases until one replaces them.
TEST_F(Iface, ListingOfOneInterface) {
    If_hooks.axview = [](struct iface *, struct if_axview *v) {
        strcpy(v->bbs, "N0BBS");
        strcpy(v->cdigi, "N0DIG-1");
        v->paclen = 256;
        v->irtt = 5000;
        v->bctext = "hello";
    };
    // Returns a destination for the name ax0 only. A null result must suppress the whole "AXIP
    // dest" line, as the case named longername shows.
    If_hooks.axipdest = [](struct iface *ifp) -> const char * {
        return strcmp(ifp->name, "ax0") == 0 ? "10.0.0.2" : nullptr;
    };
    If_hooks.nralias = []() -> const char * { return "#KROV"; };

    struct Case {
        const char *name;
        std::function<struct iface *()> make;
        std::string expect;
    };
    const char hw[] = {1, 2, 3};
    const std::vector<Case> cases = {
        {"everything set",
         [&] {
             // sl0 is attached first only to be the forward target. The command names ax0, so sl0
             // adds no entry of its own to the output.
             struct iface *sl = attach("sl0");
             struct iface *ifp = attach("ax0", &Fake_ax);
             ifp->hwaddr = static_cast<char *>(mallocw(3));
             memcpy(ifp->hwaddr, hw, 3);
             // Addresses are held with the first octet in the high byte: 0x2c, 0x01, 0x02, 0x03
             // prints as 44.1.2.3.
             ifp->addr = 0x2c010203;
             ifp->flags = IF_AX25DEFS;
             ifp->trace = 0x11;
             ifp->netmask = static_cast<int32>(0xffffff00);
             ifp->broadcast = 0x2c0102ff;
             ifp->forw = sl;
             ifp->ipsndcnt = 1;
             ifp->rawsndcnt = 2;
             ifp->iprecvcnt = 3;
             // Larger than the biggest signed 32-bit value, 2147483647, so this fails if the
             // listing ever prints the counter as signed.
             ifp->rawrecvcnt = static_cast<int32>(4000000000u);
             // The stored description carries its own newline, which is why "SHOW" starts on a
             // fresh line in the expected text.
             ifp->descr = k_strdup("Link to Bob\n");
             ifp->show = fake_show;
             return ifp;
         },
         "ax0      IP addr 44.1.2.3 MTU 256 Link encap FAKE\n"
         "         Link addr 01:02:03   BBS N0BBS   Cdigi N0DIG-1   Paclen 256   Irtt 5000\n"
         "         BCText: hello\n"
         "         AXIP dest 10.0.0.2\n"
         "         flags 0xcb0 trace 0x11 netmask 0xffffff00 broadcast 44.1.2.255\n"
         "         output forward to sl0\n"
         "         sent: ip 1 tot 2 idle 0:01:02:05\n"
         "         recv: ip 3 tot 4000000000 idle 1:01:01:01\n"
         "         descr: Link to Bob\n"
         "SHOW\n"},
        {"AX.25 without cross-port call, beacon or tunnel",
         [&] {
             // Leaves cdigi and bctext untouched. The expected text has neither a Cdigi field nor
             // a BCText line, so the listing has to hand the hook a cleared structure and skip
             // what is still empty.
             If_hooks.axview = [](struct iface *, struct if_axview *v) {
                 strcpy(v->bbs, "N0BBS-2");
                 v->paclen = 128;
                 v->irtt = 3000;
             };
             struct iface *ifp = attach("longername", &Fake_ax);
             ifp->hwaddr = static_cast<char *>(mallocw(3));
             memcpy(ifp->hwaddr, hw, 3);
             return ifp;
         },
         "longername IP addr 0.0.0.0 MTU 256 Link encap FAKE\n"
         "         Link addr 01:02:03   BBS N0BBS-2   Paclen 128   Irtt 3000\n"
         "         flags 0x0 trace 0x0 netmask 0x00000000 broadcast 0.0.0.0\n"
         "         sent: ip 0 tot 0 idle 0:01:02:05\n"
         "         recv: ip 0 tot 0 idle 1:01:01:01\n"},
        {"NET/ROM shows its alias",
         [&] {
             struct iface *ifp = attach("netrom", &Fake_nr);
             ifp->hwaddr = static_cast<char *>(mallocw(3));
             memcpy(ifp->hwaddr, hw, 3);
             return ifp;
         },
         "netrom   IP addr 0.0.0.0 MTU 256 Link encap NETROM\n"
         "         Link addr 01:02:03   Alias #KROV\n"
         "         flags 0x0 trace 0x0 netmask 0x00000000 broadcast 0.0.0.0\n"
         "         sent: ip 0 tot 0 idle 0:01:02:05\n"
         "         recv: ip 0 tot 0 idle 1:01:01:01\n"},
        {"no type set, link address not shown",
         [&] {
             struct iface *ifp = attach("raw0");
             ifp->hwaddr = static_cast<char *>(mallocw(3));
             memcpy(ifp->hwaddr, hw, 3);
             return ifp;
         },
         "raw0     IP addr 0.0.0.0 MTU 256 Link encap not set\n"
         "         flags 0x0 trace 0x0 netmask 0x00000000 broadcast 0.0.0.0\n"
         "         sent: ip 0 tot 0 idle 0:01:02:05\n"
         "         recv: ip 0 tot 0 idle 1:01:01:01\n"},
        {"type with a formatter but no link address",
         [&] { return attach("ax1", &Fake_ax); },
         "ax1      IP addr 0.0.0.0 MTU 256 Link encap FAKE\n"
         "         flags 0x0 trace 0x0 netmask 0x00000000 broadcast 0.0.0.0\n"
         "         sent: ip 0 tot 0 idle 0:01:02:05\n"
         "         recv: ip 0 tot 0 idle 1:01:01:01\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct iface *ifp = c.make();
        std::string name = ifp->name;
        Result r = run_timed("ifconfig " + name, [&](int32 now) { set_idle(ifp, now); });
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, c.expect);
        // Clears the list after every case, including the extra sl0 from the first one, so the
        // next case starts with the static interfaces alone.
        while (Ifaces != &Loopback)
            if_detach(Ifaces);
    }
}

TEST_F(Iface, FullListingIsNewestFirstWithoutDriverStatus) {
    struct iface *a = attach("a0");
    struct iface *b = attach("b0");
    // Both drivers offer a status function, yet the full listing must not call it. Only a listing
    // of one named interface does.
    a->show = b->show = fake_show;
    Result r = run_timed("ifconfig", [&](int32 now) {
        for (struct iface *p = Ifaces; p != nullptr; p = p->next)
            set_idle(p, now);
    });
    const std::string tail =
        "         flags 0x0 trace 0x0 netmask 0x00000000 broadcast 0.0.0.0\n"
        "         sent: ip 0 tot 0 idle 0:01:02:05\n"
        "         recv: ip 0 tot 0 idle 1:01:01:01\n";
    EXPECT_EQ(r.out, "b0       IP addr 0.0.0.0 MTU 256 Link encap not set\n" + tail +
                         "a0       IP addr 0.0.0.0 MTU 256 Link encap not set\n" + tail +
                         Static_tail);
    // Confirms that the function was not called at all, not merely that its text is absent from
    // the output.
    EXPECT_TRUE(Shown.empty());
}

// ---- sub-commands ----

TEST_F(Iface, SubcommandsSetAndReport) {
    struct iface *ax = attach("ax0", &Fake_ax);
    struct iface *nr = attach("netrom", &Fake_nr);
    struct iface *pl = attach("plain");

    struct Case {
        const char *line;
        int rc;
        const char *out;
        std::function<bool()> check;
    };
    // The rows run in order and share the three interfaces, so a later row may rely on an earlier
    // one: the refused "mtu" line expects the 1500 set before it. NET/ROM is held to 236, so 256
    // becomes 236 while 200 is kept. Forwarding to itself or to an unknown name clears the forward
    // and still returns 0. Take care when inserting or moving rows.
    const std::vector<Case> cases = {
        {"ifconfig nosuch mtu 5", 1, "Interface \"nosuch\" unknown\n", nullptr},
        {"ifconfig AX0 mtu 1500", 0, "", [&] { return ax->mtu == 1500; }},
        {"ifconfig netrom mtu 256", 0, "", [&] { return nr->mtu == 236; }},
        {"ifconfig netrom mtu 200", 0, "", [&] { return nr->mtu == 200; }},
        {"ifconfig ax0 mtu", -1, "Usage: mtu <n>\n", [&] { return ax->mtu == 1500; }},
        {"ifconfig ax0 forward plain", 0, "", [&] { return ax->forw == pl; }},
        {"ifconfig ax0 forward ax0", 0, "", [&] { return ax->forw == nullptr; }},
        {"ifconfig plain forward ax0", 0, "", [&] { return pl->forw == ax; }},
        {"ifconfig plain forward nosuch", 0, "", [&] { return pl->forw == nullptr; }},
        {"ifconfig ax0 description \"two words\"", 0, "",
         [&] { return ax->descr != nullptr && strcmp(ax->descr, "two words\n") == 0; }},
        {"ifconfig ax0 description \"\"", 0, "", [&] { return ax->descr == nullptr; }},
        {"ifconfig loopback description x", 0, "", [&] { return Loopback.descr == nullptr; }},
        {"ifconfig encap description x", 0, "", [&] { return Encap.descr == nullptr; }},
        {"ifconfig netrom description x", 0, "", [&] { return nr->descr == nullptr; }},
        {"ifconfig ax0 ipaddress 44.1.2.3", 0, "", [&] { return ax->addr == 0x2c010203; }},
        {"ifconfig loopback ipaddress 10.0.0.1", 1, "Cannot change IP address !\n",
         [&] { return Loopback.addr == 0x7f000001; }},
        {"ifconfig plain linkaddress 01:02:03", 1, "Can't set link address\n",
         [&] { return pl->hwaddr == nullptr; }},
        {"ifconfig ax0 linkaddress 0a:0b:0c", 0, "",
         [&] { return ax->hwaddr != nullptr && memcmp(ax->hwaddr, "\x0a\x0b\x0c", 3) == 0; }},
        {"ifconfig ax0 linkaddress garbage", 1, "Can't set link address\n",
         [&] { return memcmp(ax->hwaddr, "\x0a\x0b\x0c", 3) == 0; }},
        {"ifconfig plain encapsulation bogus", 1, "Encapsulation mode 'bogus' unknown\n",
         [&] { return pl->iftype == nullptr; }},
        {"ifconfig ax0 ax25 paclen", -1, "valid subcommands:\n", nullptr},
        {"ifconfig ax0 tcp", -1, "\"tcp\" - takes at least one argument\n", nullptr},
        {"ifconfig ax0 bogus 1", -1,
         "valid subcommands:\n"
         "ax25           broadcast      description    encapsulation  forward        \n"
         "ipaddress      linkaddress    mtu            netmask        tcp            \n",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Result r = run(c.line);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.out);
        // A null check means that only the return code and the output matter for that row.
        if (c.check) {
            EXPECT_TRUE(c.check());
        }
    }
}

TEST_F(Iface, EncapsulationByPrefixAndItsDefaults) {
    // Static because the hooks below are plain function pointers, so their lambdas cannot capture
    // a local. It must then be cleared by hand in case the test is run more than once.
    static std::vector<std::string> inits;
    inits.clear();
    If_hooks.tcpinit = [](struct iface *ifp) {
        inits.push_back(std::string("tcp ") + ifp->name);
        // Allocates only when the block is missing. The init hook runs again each time the
        // encapsulation is set, and an unconditional allocation would lose the first block.
        if (ifp->tcp == nullptr)
            ifp->tcp = static_cast<struct iftcp *>(callocw(1, 16));
    };
    If_hooks.ax25init = [](struct iface *ifp) {
        inits.push_back(std::string("ax25 ") + ifp->name);
        if (ifp->ax25 == nullptr)
            ifp->ax25 = static_cast<struct ifax25 *>(callocw(1, 16));
    };
    struct iface *ifp = attach("if0");

    EXPECT_EQ(run("ifconfig if0 encap ax").rc, 0);
    EXPECT_EQ(ifp->iftype, if_findtype("AX25"));
    EXPECT_EQ(ifp->type, CLASS_AX25);
    EXPECT_EQ(ifp->flags, IF_AX25DEFS);
    // The order is part of the check: the TCP block is set up before the AX.25 one.
    EXPECT_EQ(inits, (std::vector<std::string>{"tcp if0", "ax25 if0"}));
    struct ifax25 *block = ifp->ax25;

    // "n" is a prefix of both "None" and "NETROM": the first row wins.
    ifp->flags = IF_VC;
    EXPECT_EQ(run("ifconfig if0 encap n").rc, 0);
    EXPECT_EQ(ifp->iftype, &Iftypes[0]);
    EXPECT_EQ(ifp->type, CLASS_NONE);
    EXPECT_EQ(ifp->flags, IF_VC);

    // Repeating the type re-initialises the same blocks and flags.
    EXPECT_EQ(run("ifconfig if0 encap AX25").rc, 0);
    // The defaults are added to the flags already there. IF_VC, set by hand above, survives both
    // the change to None and the return to AX25.
    EXPECT_EQ(ifp->flags, IF_VC | IF_AX25DEFS);
    EXPECT_EQ(ifp->ax25, block);
    // Two calls for "ax", one for "n", which needs no AX.25 block, and two for "AX25" make five.
    EXPECT_EQ(inits.size(), 5u);

    EXPECT_EQ(run("ifconfig if0 encap netr").rc, 0);
    EXPECT_EQ(ifp->type, CLASS_NETROM);
    // A null mode is refused and must leave the current type alone.
    EXPECT_EQ(setencap(ifp, nullptr), -1);
    EXPECT_EQ(ifp->type, CLASS_NETROM);
}

TEST_F(Iface, BroadcastAndNetmaskMoveTheirRoutes) {
    static std::vector<std::string> routes;
    routes.clear();
    // Writes each route change as text so that the target, the prefix width, the interface and the
    // order can be compared in one go. A drop that names no interface is shown as "-".
    If_hooks.rtdrop = [](int32 target, unsigned bits, struct iface *via) {
        char buf[64];
        snprintf(buf, sizeof buf, "drop %08x/%u %s", static_cast<unsigned>(target), bits,
                 via != nullptr ? via->name : "-");
        routes.push_back(buf);
        return 0;
    };
    If_hooks.rtadd = [](int32 target, unsigned bits, struct iface *ifp, int priv) {
        char buf[64];
        snprintf(buf, sizeof buf, "add %08x/%u %s%s", static_cast<unsigned>(target), bits,
                 ifp->name, priv ? " private" : "");
        routes.push_back(buf);
    };
    struct iface *ifp = attach("eth0");
    ifp->addr = 0x2c010203;
    ifp->broadcast = 0x2c0100ff;
    ifp->netmask = static_cast<int32>(0xffff0000);

    EXPECT_EQ(run("ifconfig eth0 broadcast 44.1.2.255").rc, 0);
    EXPECT_EQ(ifp->broadcast, 0x2c0102ff);
    EXPECT_EQ(run("ifconfig eth0 netmask ffffff00").rc, 0);
    EXPECT_EQ(ifp->netmask, static_cast<int32>(0xffffff00));
    EXPECT_EQ(run("ifconfig eth0 netmask 0xfffffff0").rc, 0);
    EXPECT_EQ(ifp->netmask, static_cast<int32>(0xfffffff0));
    // Each change drops the old route before adding the new one. The network target is the address
    // under the mask: 2c010203 with ffff0000 gives 2c010000/16, and with ffffff00 gives
    // 2c010200/24. Under fffffff0 the target stays 2c010200 and only the width moves, to 28. The
    // broadcast is a private host route of 32 bits.
    EXPECT_EQ(routes, (std::vector<std::string>{
                          "drop 2c0100ff/32 eth0",
                          "add 2c0102ff/32 eth0 private",
                          "drop 2c010000/16 -",
                          "add 2c010200/24 eth0",
                          "drop 2c010200/24 -",
                          "add 2c010200/28 eth0",
                      }));
}

TEST_F(Iface, SubtablesGetTheInterface) {
    static void *seen;
    static int argc_seen;
    static const struct cmds Axcmds[] = {
        {"paclen",
         [](int argc, char *[], void *p) {
             seen = p;
             argc_seen = argc;
             return 0;
         },
         0, 0, nullptr},
        {nullptr, nullptr, 0, 0, nullptr},
    };
    If_hooks.axcmds = Axcmds;
    struct iface *ifp = attach("ax0", &Fake_ax);
    // "pac" is accepted as a prefix of paclen. The handler sees argc 2, the sub-command and its
    // value, because the words before it have been consumed, and it gets the interface through the
    // pointer argument.
    EXPECT_EQ(run("ifconfig ax0 ax25 pac 128").rc, 0);
    EXPECT_EQ(seen, ifp);
    EXPECT_EQ(argc_seen, 2);
}

// ---- dispatch ----

TEST_F(Iface, FramesGoToTheInputOfTheirClass) {
    ASSERT_EQ(net_input_set(CLASS_NONE, rec_input<'I'>), 0);
    ASSERT_EQ(net_input_set(CLASS_SLIP, rec_input<'I'>), 0);
    ASSERT_EQ(net_input_set(CLASS_IP15, rec_input<'I'>), 0);
    ASSERT_EQ(net_input_set(CLASS_AX25, rec_input<'A'>), 0);
    ASSERT_EQ(net_input_set(CLASS_KISS, rec_input<'K'>), 0);
    for (int never : {-1, 1, CLASS_NETROM, NCLASS, 255})
        EXPECT_EQ(net_input_set(never, rec_input<'I'>), -1) << never;
    If_hooks.dump = rec_dump;

    struct iface *sl = attach("sl0");
    struct iface *ax = attach("ax0");
    int32 before = secclock();
    net_route(sl, CLASS_SLIP, frame("ip-from-slip"));
    // The length is given explicitly because the payload starts with a zero byte. Built from the
    // literal alone, the string would be empty.
    net_route(ax, CLASS_KISS, frame(std::string("\x00kiss", 5)));
    net_route(ax, CLASS_AX25, frame("ax25"));
    net_route(nullptr, CLASS_NONE, frame("local"));
    net_route(sl, CLASS_IP15, frame("fifteen"));
    ktest_settle();

    const std::vector<Rx> want = {
        {'I', sl, "ip-from-slip"}, {'K', ax, std::string("\x00kiss", 5)}, {'A', ax, "ax25"},
        {'I', nullptr, "local"},   {'I', sl, "fifteen"},
    };
    EXPECT_EQ(Received, want);
    // Frames are counted against the interface they came in on, not by class: sl0 got one SLIP and
    // one IP15 frame, and ax0 one KISS and one AX.25 frame.
    EXPECT_EQ(sl->rawrecvcnt, 2);
    EXPECT_EQ(ax->rawrecvcnt, 2);
    EXPECT_GE(sl->lastrecv, before);
    EXPECT_LE(sl->lastrecv, secclock());
    // The local datagram touched no interface's counters.
    EXPECT_EQ(Loopback.rawrecvcnt, 0);
    EXPECT_EQ(Encap.rawrecvcnt, 0);
    // Asserted before indexing. The dumps follow the order of sending, so entry 1 is the KISS
    // frame and entry 3 the local one without an interface.
    ASSERT_EQ(Dumps.size(), 5u);
    EXPECT_EQ(Dumps[1].ifp, ax);
    EXPECT_EQ(Dumps[1].direction, 0x10);
    EXPECT_EQ(Dumps[1].type, CLASS_KISS);
    EXPECT_EQ(Dumps[1].data, std::string("\x00kiss", 5));
    EXPECT_EQ(Dumps[3].ifp, nullptr);
    for (uint32 n : Net_drops)
        EXPECT_EQ(n, 0u);
}

// Sends one bad frame per case and compares the whole counter table before and after. Exactly one
// counter may rise, by exactly one, so a drop charged twice or to the wrong reason fails.
TEST_F(Iface, EachDropHasOneCounter) {
    ASSERT_EQ(net_input_set(CLASS_AX25, rec_input<'A'>), 0);
    struct iface *ax = attach("ax0");
    struct Case {
        const char *name;
        std::function<void()> send;
        enum net_drop reason;
    };
    const std::vector<Case> cases = {
        {"class without an input", [&] { net_route(ax, CLASS_KISS, frame("k")); },
         NET_DROP_NOINPUT},
        {"NET/ROM class is never queued", [&] { net_route(ax, CLASS_NETROM, frame("n")); },
         NET_DROP_CLASS},
        {"unknown class", [&] { net_route(ax, 3, frame("x")); }, NET_DROP_CLASS},
        {"class beyond the table", [&] { net_route(ax, 999, frame("x")); }, NET_DROP_CLASS},
        {"empty frame", [&] { net_route(ax, CLASS_AX25, qdata(nullptr, 0)); }, NET_DROP_EMPTY},
        {"packet without a header", [&] {
             // Puts a packet straight on the Hopper, past net_enqueue, which would have added the
             // header. The length counter then has to be raised by hand, because the network
             // process lowers it for each packet it takes and the check below expects zero.
             Hopper_len++;
             enqueue(&Hopper, frame("?"));
         },
         NET_DROP_NOHDR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32 before[NET_NDROP];
        memcpy(before, Net_drops, sizeof before);
        c.send();
        ktest_settle();
        for (int i = 0; i < NET_NDROP; i++)
            EXPECT_EQ(Net_drops[i], before[i] + (i == c.reason ? 1u : 0u)) << Net_droplabels[i];
        EXPECT_TRUE(Received.empty());
        EXPECT_EQ(Hopper_len, 0);
    }
    // After all of that, a good frame still comes through, and only it.
    net_route(ax, CLASS_AX25, frame("good"));
    ktest_settle();
    EXPECT_EQ(Received, (std::vector<Rx>{{'A', ax, "good"}}));
    // A frame counts as received even when it is then dropped.
    EXPECT_EQ(ax->rawrecvcnt, 6);
}

TEST_F(Iface, HopperIsCapped) {
    ASSERT_EQ(net_input_set(CLASS_AX25, rec_input<'A'>), 0);
    struct iface *ax = attach("ax0");
    // net_enqueue does not yield, so nothing is taken off meanwhile.
    for (int i = 0; i < HOPPER_MAX; i++)
        ASSERT_EQ(net_enqueue(ax, CLASS_AX25, frame(std::to_string(i))), 0) << i;
    EXPECT_EQ(Hopper_len, HOPPER_MAX);
    // The refused frame still belongs to net_enqueue, which has to free it: the caller does not,
    // and the leak check would notice.
    EXPECT_EQ(net_enqueue(ax, CLASS_AX25, frame("one too many")), -1);
    EXPECT_EQ(Net_drops[NET_DROP_FULL], 1u);
    EXPECT_EQ(len_q(Hopper), HOPPER_MAX);
    ktest_settle();
    // Asserted, not just expected, because front() and back() on an empty vector are undefined.
    ASSERT_EQ(Received.size(), static_cast<size_t>(HOPPER_MAX));
    EXPECT_EQ(Received.front().data, "0");
    // The frames are numbered from 0, so the last one accepted is HOPPER_MAX - 1. Seeing it at the
    // back shows that the overflow cost the newest frame and not a queued one.
    EXPECT_EQ(Received.back().data, std::to_string(HOPPER_MAX - 1));
    EXPECT_EQ(Hopper_len, 0);
    EXPECT_EQ(net_enqueue(ax, CLASS_AX25, frame("room again")), 0);
    ktest_settle();
    EXPECT_EQ(Received.back().data, "room again");
}

// ---- detach ----

TEST_F(Iface, DetachRunsHooksPurgesQueueAndLeavesNoReference) {
    ASSERT_EQ(net_input_set(CLASS_AX25, rec_input<'A'>), 0);
    struct iface *a = attach("ax0", &Fake_ax);
    struct iface *b = attach("ax1", &Fake_ax);
    struct iface *c = attach("sl0");
    // A reference from another interface, which the detach has to clear or sl0 would forward into
    // freed memory.
    c->forw = a;
    a->stop = fake_stop;
    a->hwaddr = static_cast<char *>(callocw(1, 3));
    a->descr = k_strdup("d\n");
    a->trfile = k_strdup("trace.log");
    a->tcp = static_cast<struct iftcp *>(callocw(1, 16));
    a->ax25 = static_cast<struct ifax25 *>(callocw(1, 16));
    a->trsock = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    ASSERT_NE(a->trsock, -1);
    // Saved now, as are the process pointers below, because the record must not be read once it
    // has been detached.
    int trsock = a->trsock;
    a->rxproc = newproc("ax0 rx", 256, parked, 0, nullptr, nullptr, 0);
    a->txproc = newproc("ax0 tx", 256, parked, 0, nullptr, nullptr, 0);
    struct proc *rx = a->rxproc, *tx = a->txproc;
    // Lets both driver processes reach their wait, so the detach has to kill processes that are
    // blocked.
    ktest_settle();

    // The frames alternate so that ax0 owns the first, the middle and the last entry. The purge
    // must unlink at all three places and keep b1 and b2 in order. There is no settle in between,
    // so all five are still queued at the detach.
    net_enqueue(a, CLASS_AX25, frame("a1"));
    net_enqueue(b, CLASS_AX25, frame("b1"));
    net_enqueue(a, CLASS_AX25, frame("a2"));
    net_enqueue(b, CLASS_AX25, frame("b2"));
    net_enqueue(a, CLASS_AX25, frame("a3"));

    Result r = run("detach AX0");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(Hook_calls.size(), 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(Hook_calls[i].hook, i + 1);
        EXPECT_EQ(Hook_calls[i].ifp, a);
        // While the hooks run, the interface is still on the list but can no longer be found by
        // name. Hooks can therefore walk the list as before, while a command that looks the name
        // up gets nothing.
        EXPECT_TRUE(Hook_calls[i].listed);
        EXPECT_FALSE(Hook_calls[i].lookup_hit) << "nothing new may bind to it meanwhile";
    }
    EXPECT_EQ(Stopped, (std::vector<struct iface *>{a}));
    EXPECT_FALSE(proc_exists(rx));
    EXPECT_FALSE(proc_exists(tx));
    EXPECT_EQ(Net_drops[NET_DROP_DETACHED], 3u);
    EXPECT_EQ(Hopper_len, 2);
    EXPECT_EQ(c->forw, nullptr);
    EXPECT_FALSE(on_list(a));
    EXPECT_EQ(if_lookup("ax0"), nullptr);
    // Closing the saved descriptor again fails only because the detach has already closed it.
    EXPECT_EQ(close_s(trsock), -1) << "trace socket was closed";

    ktest_settle();
    EXPECT_EQ(Received, (std::vector<Rx>{{'A', b, "b1"}, {'A', b, "b2"}}));
    Result l = run("ifconfig");
    EXPECT_EQ(l.out.find("ax0 "), std::string::npos);
    EXPECT_NE(l.out.find("ax1 "), std::string::npos);
}

TEST_F(Iface, DetachRefusalsAndEncap) {
    struct Case {
        const char *line;
        int rc;
        const char *out;
        size_t hooks;
    };
    const Case cases[] = {
        {"detach loopback", 1, "Can't detach loopback or encap interface\n", 0},
        {"detach nosuch", 1, "Interface \"nosuch\" unknown\n", 0},
        {"detach", -1, "Usage: detach <interface>\n", 0},
        {"detach encap", 0, "", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Hook_calls.clear();
        Result r = run(c.line);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(Hook_calls.size(), c.hooks);
    }
    // The table is cleared at the start of each row, so these calls come from the last one,
    // "detach encap". Encap goes through the hooks like any other interface but stays on the list,
    // as it is static and not a heap record.
    EXPECT_EQ(Hook_calls[0].ifp, &Encap);
    EXPECT_TRUE(on_list(&Encap));
    EXPECT_EQ(Loopback.next, &Encap);
    EXPECT_EQ(if_lookup("encap"), &Encap) << "encap is usable again afterwards";
}

// A hook that waits lets other processes run: a second detach of the same
// interface then must not free it twice.
TEST_F(Iface, DetachWhileHooksWaitIsNotRepeated) {
    static int hook_gate;
    static int first_rc = 99;
    // Neither 0 nor -1, so a detacher that never gets its result cannot pass for one that
    // succeeded or was refused.
    first_rc = 99;
    Hook_wait = [] { pwait(&hook_gate); };
    struct iface *a = attach("ax0");
    // The first detach runs in a process of its own because hook 1 blocks it. Called directly, it
    // would block the test as well.
    newproc(
        "detacher", 256,
        [](int, void *p, void *) { first_rc = if_detach(static_cast<struct iface *>(p)); },
        0, a, nullptr, 0);
    ktest_settle();
    // Hook 1 has been entered and is waiting, and hook 2 has not run yet, so the detach is caught
    // half way with the record still listed.
    ASSERT_EQ(Hook_calls.size(), 1u);
    EXPECT_TRUE(on_list(a));
    // The record is still valid here, so the refusal has to come from if_detach noticing the
    // detach in progress. The command below is stopped earlier, because the name lookup already
    // fails.
    EXPECT_EQ(if_detach(a), -1);
    Result r = run("detach ax0");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "Interface \"ax0\" unknown\n");
    k_psignal(&hook_gate, 0);
    ktest_settle();
    Hook_wait = nullptr;
    EXPECT_EQ(first_rc, 0);
    EXPECT_FALSE(on_list(a));
    // One call for each hook in total: neither of the repeated attempts ran them again.
    EXPECT_EQ(Hook_calls.size(), 2u);
}

// A driver process that detaches its own interface finishes the detach and
// then ends, instead of being killed half way.
TEST_F(Iface, DriverProcessDetachingItsOwnInterfaceEnds) {
    static bool returned;
    returned = false;
    struct iface *a = attach("ax0");
    a->stop = fake_stop;
    a->txproc = newproc("ax0 tx", 256, parked, 0, nullptr, nullptr, 0);
    struct proc *tx = a->txproc;
    // The body runs if_detach on the interface that names this very process as its rxproc. The
    // assignment after the call is reached only if if_detach returns, so "returned" staying false
    // shows that the process ended inside it.
    a->rxproc = newproc(
        "ax0 rx", 256,
        [](int, void *p, void *) {
            if_detach(static_cast<struct iface *>(p));
            returned = true;
        },
        0, a, nullptr, 0);
    struct proc *rx = a->rxproc;
    ktest_settle();
    EXPECT_FALSE(returned);
    // These checks show that the detach was carried through before the process ended: the record
    // is unlinked, the driver stopped, and the other driver process is gone too.
    EXPECT_FALSE(on_list(a));
    EXPECT_EQ(Stopped, (std::vector<struct iface *>{a}));
    EXPECT_FALSE(proc_exists(rx));
    EXPECT_FALSE(proc_exists(tx));
}

// ---- flags and helpers ----

TEST_F(Iface, SetflagListsShowsAndSets) {
    struct iface *a = attach("ax0");
    struct iface *b = attach("ax1");
    a->flags = IF_BEACON | IF_VC;
    b->flags = IF_VC;
    // The first argument selects the action: 1 lists the interfaces that have the flag, 2 shows it
    // for one interface, and 3 sets it from a word. The list follows Ifaces, so ax1, attached
    // last, comes first.
    EXPECT_EQ(setflag(1, nullptr, IF_VC, nullptr), 0);
    EXPECT_EQ(ktest_output(), "ax1\nax0\n");
    EXPECT_EQ(setflag(2, "AX0", IF_BEACON, nullptr), 0);
    EXPECT_EQ(ktest_output(), "On\n");
    EXPECT_EQ(setflag(2, "ax1", IF_BEACON, nullptr), 0);
    EXPECT_EQ(ktest_output(), "Off\n");
    EXPECT_EQ(setflag(3, "ax1", IF_BEACON, "Yes"), 0);
    EXPECT_EQ(b->flags, IF_VC | IF_BEACON);
    EXPECT_EQ(setflag(3, "ax0", IF_BEACON, "off"), 0);
    EXPECT_EQ(a->flags, IF_VC);
    // An unknown word prints the choices and returns 0 with the flag unchanged. As the output is
    // compared exactly, this also shows that the two successful settings before it printed
    // nothing.
    EXPECT_EQ(setflag(3, "ax0", IF_VC, "maybe"), 0);
    EXPECT_EQ(ktest_output(), "Valid options: y yes true on 1 set enable n no false off 0 clear "
                              "disable\n");
    EXPECT_EQ(a->flags, IF_VC);
    EXPECT_EQ(setflag(3, "nosuch", IF_VC, "on"), 1);
    EXPECT_EQ(ktest_output(), "Interface \"nosuch\" unknown\n");
}

TEST_F(Iface, LookupHelpers) {
    // The width is the run of one bits from the top, not the number of ones: ff00ff00 has sixteen
    // but counts as 8, and 7fffffff starts with a zero and counts as 0.
    struct { int32 mask; int width; } masks[] = {
        {0, 0}, {static_cast<int32>(0x80000000), 1}, {static_cast<int32>(0xffffff00), 24},
        {static_cast<int32>(0xff00ff00), 8}, {-1, 32}, {0x7fffffff, 0},
    };
    for (auto m : masks)
        EXPECT_EQ(mask2width(m.mask), m.width) << std::hex << m.mask;

    struct iface *a = attach("Ax0");
    a->addr = 0x2c010203;
    EXPECT_EQ(if_lookup("aX0"), a);
    // Lookup ignores case but wants the whole name, so a prefix finds nothing.
    EXPECT_EQ(if_lookup("ax"), nullptr);
    EXPECT_EQ(ismyaddr(0x2c010203), a);
    EXPECT_EQ(ismyaddr(0x7f000001), &Loopback);
    EXPECT_EQ(ismyaddr(0x01020304), nullptr);
    // Returns a newly allocated string, the name followed by the suffix, which the caller has to
    // free.
    char *n = if_name(a, " rx");
    EXPECT_STREQ(n, "Ax0 rx");
    k_free(n);
    EXPECT_EQ(if_findtype("netrom"), &Iftypes[3]);
    // if_findtype wants the full type name, while the encapsulation command also takes a prefix
    // such as "netr".
    EXPECT_EQ(if_findtype("net"), nullptr);
    // Takes over the frame and discards it while reporting success. The buffer count in TearDown
    // confirms that it was freed.
    EXPECT_EQ(bitbucket(a, frame("gone")), 0);
}

} // namespace
