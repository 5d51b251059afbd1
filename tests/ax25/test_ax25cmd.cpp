// The "ax25" command family: every setting's show and set texts and how the
// system-wide values reach new interfaces only, the station call rules,
// beacons through the interface's output routine and the beacon timer, and
// connection handles checked against the live list.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ax25/ax25addr.h"
#include "ax25/ax25cmd.h"
#include "ax25/lapbparm.h"
#include "console/cmdparse.h"
#include "start/cmdtab.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/cballoc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "support/ktest.h"

namespace {

std::string call(const char *addr) {
    char buf[AXBUF];
    return pax25(buf, addr);
}

std::string bytes(struct mbuf *bp) {
    std::string s;
    for (; bp != nullptr; bp = bp->next)
        s.append(bp->data, bp->cnt);
    return s;
}

// What the fake AX.25 output routine was asked to send.
struct Sent {
    std::string iface, dest, source;
    unsigned pid;
    std::string info;
};
std::vector<Sent> Frames;

int fake_output(struct iface *ifp, const char *dest, const char *source, uint16 pid,
                struct mbuf *data) {
    Frames.push_back({ifp->name, call(dest), call(source), pid, bytes(data)});
    free_p(data);
    return 0;
}

// An AX.25 interface as the KISS attach makes one: the "AX25" type, then
// the link address copied from Mycall.
struct iface *attach_ax25(const char *name) {
    auto ifp = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
    ifp->name = k_strdup(name);
    ifp->trsock = -1;
    ifp->mtu = 256;
    setencap(ifp, "AX25");
    ifp->output = fake_output;
    ifp->hwaddr = static_cast<char *>(mallocw(ADDR_LEN));
    memcpy(ifp->hwaddr, Mycall, ADDR_LEN);
    ifp->next = Ifaces;
    Ifaces = ifp;
    return ifp;
}

void setaddr(char *addr, const char *text) {
    ASSERT_EQ(setcall(addr, text), 0) << text;
}

struct Result {
    int rc;
    std::string out;
};

class Ax25cmd : public ::testing::Test {
protected:
    // Every system-wide value the commands change, restored after each test.
    struct Saved {
        uint16 paclen, version, n2, maxframe, pthresh, window;
        long irtt, t2, t3, t4, blimit, maxwait;
        int timertype;
    } saved;

    void SetUp() override {
        ktest_init();
        ktest_settle();
        ktest_capture_begin();
        mbufs = Mbuf_outstanding;
        saved = {Paclen, Axversion, N2,     Maxframe, Pthresh, Axwindow,     Axirtt,
                 T2init, T3init,    T4init, Blimit,   Axmaxwait, lapbtimertype};
        If_hooks = {};
        ax25_parminit();
        for (char *c : {Mycall, Bbscall, Ttycall, Myalias})
            memset(c, 0, ADDR_LEN);
        memset(Nralias, 0, sizeof Nralias);
        Frames.clear();
    }
    void TearDown() override {
        set_timer(&Broadtimer, 0);
        stop_timer(&Broadtimer);
        k_free(axbctext);
        axbctext = nullptr;
        for (int i = 0; i < 100 && Ifaces != &Loopback; i++)
            if_detach(Ifaces);
        ktest_settle();
        EXPECT_EQ(Ifaces, &Loopback);
        Paclen = saved.paclen;
        Axversion = saved.version;
        N2 = saved.n2;
        Maxframe = saved.maxframe;
        Pthresh = saved.pthresh;
        Axwindow = saved.window;
        Axirtt = saved.irtt;
        T2init = saved.t2;
        T3init = saved.t3;
        T4init = saved.t4;
        Blimit = saved.blimit;
        Axmaxwait = saved.maxwait;
        lapbtimertype = saved.timertype;
        If_hooks = {};
        ktest_capture_end();
        EXPECT_EQ(Mbuf_outstanding, mbufs) << "mbufs leaked";
    }

    Result run(const std::string &text) {
        std::vector<char> line(text.begin(), text.end());
        line.push_back('\0');
        int rc = cmdparse(Cmds, line.data(), nullptr);
        return {rc, ktest_output()};
    }

    long mbufs = 0;
};

// ---- settings ----

struct Setting {
    const char *name;  // sub-command, as "ax25 <name>" and "ifconfig <if> ax25 <name>"
    const char *shown; // default as shown
    const char *value; // set to this
    const char *after; // then shown as this
};
const Setting Settings[] = {
    {"paclen", "Max frame length (bytes): 256\n", "128", "Max frame length (bytes): 128\n"},
    {"irtt", "Initial RTT (ms): 5000\n", "3000", "Initial RTT (ms): 3000\n"},
    {"version", "AX25 version: 2\n", "1", "AX25 version: 1\n"},
    {"t2", "Resptime, T2 (ms): 1000\n", "500", "Resptime, T2 (ms): 500\n"},
    {"t3", "Idle poll timer (ms): 0\n", "180000", "Idle poll timer (ms): 180000\n"},
    {"t4", "Link redundancy timer (sec): 300\n", "900", "Link redundancy timer (sec): 900\n"},
    {"retries", "Retry limit: 10\n", "0", "Retry limit: 0\n"},
    {"maxframe", "Window size (frames): 1\n", "7", "Window size (frames): 7\n"},
    {"pthresh", "Poll threshold (bytes): 128\n", "64", "Poll threshold (bytes): 64\n"},
    {"window", "AX25 receive window (bytes): 2048\n", "4096",
     "AX25 receive window (bytes): 4096\n"},
    {"blimit", "blimit: 30\n", "16", "blimit: 16\n"},
    {"maxwait", "retry maxwait: 0\n", "60000", "retry maxwait: 60000\n"},
    {"timertype", "AX25 timer type is exponential\n", "Linear",
     "AX25 timer type is linear\n"},
};

// A system-wide value is a default: interfaces attached before the change
// keep their copy, later ones get the new value, and changing one
// interface leaves the default alone.
TEST_F(Ax25cmd, EverySettingShowsSetsAndReachesOnlyNewInterfaces) {
    attach_ax25("old");
    for (const Setting &s : Settings) {
        SCOPED_TRACE(s.name);
        std::string sys = std::string("ax25 ") + s.name;
        EXPECT_EQ(run(sys).out, s.shown);
        EXPECT_EQ(run(sys + " " + s.value).rc, 0);
        EXPECT_EQ(run(sys).out, s.after);
    }
    attach_ax25("new");
    for (const Setting &s : Settings) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(run(std::string("ifconfig old ax25 ") + s.name).out, s.shown);
        EXPECT_EQ(run(std::string("ifconfig new ax25 ") + s.name).out, s.after);
        // Back to the original value on one interface only.
        std::string orig = std::string(s.shown).substr(std::string(s.shown).rfind(' ') + 1);
        orig.pop_back();
        EXPECT_EQ(run(std::string("ifconfig new ax25 ") + s.name + " " + orig).rc, 0);
        EXPECT_EQ(run(std::string("ifconfig new ax25 ") + s.name).out, s.shown);
        EXPECT_EQ(run(std::string("ax25 ") + s.name).out, s.after);
    }
}

TEST_F(Ax25cmd, TimerTypeByFirstLetterAndUsage) {
    struct {
        const char *word;
        const char *shown;
    } cases[] = {{"o", "original\n"}, {"EXP", "exponential\n"}, {"lin", "linear\n"}};
    for (const auto &c : cases) {
        EXPECT_EQ(run(std::string("ax25 timertype ") + c.word).rc, 0) << c.word;
        EXPECT_EQ(run("ax25 timertype").out, std::string("AX25 timer type is ") + c.shown);
    }
    Result r = run("ax25 timertype fast");
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(r.out, "usage: ax25 timertype [original|linear|exponential]\n");
    EXPECT_EQ(lapbtimertype, LAPB_LINEAR);
}

// NET/ROM on a port must fit its frames: a smaller paclen lowers the NET/ROM
// interface's MTU, a larger one or a port without NET/ROM leaves it.
TEST_F(Ax25cmd, InterfacePaclenLowersTheNetromMtu) {
    struct iface *port = attach_ax25("port");
    struct iface *nr = attach_ax25("netrom");
    nr->type = CLASS_NETROM;
    nr->mtu = 236;
    EXPECT_EQ(run("ifconfig port ax25 paclen 128").rc, 0);
    EXPECT_EQ(nr->mtu, 236);
    port->flags |= IF_NETROM;
    EXPECT_EQ(run("ifconfig port ax25 paclen 200").rc, 0);
    EXPECT_EQ(nr->mtu, 180);
    EXPECT_EQ(run("ifconfig port ax25 paclen 256").rc, 0);
    EXPECT_EQ(nr->mtu, 180);
    EXPECT_NE(run("ifconfig port ax25 paclen 10").rc, 0); // too small to segment
    EXPECT_EQ(nr->mtu, 180);
}

TEST_F(Ax25cmd, InterfaceSubcommandsRefuseOtherInterfaces) {
    Result r = run("ifconfig loopback ax25 paclen 100");
    EXPECT_EQ(r.out, "not an AX.25 interface\n");
    EXPECT_NE(r.rc, 0);
}

// The per-interface texts and calls that have no system-wide twin.
TEST_F(Ax25cmd, InterfaceTextAndCalls) {
    attach_ax25("if0");
    EXPECT_EQ(run("ifconfig if0 ax25 bctext").out, "Bctext : \n");
    EXPECT_EQ(run("ifconfig if0 ax25 bctext \"KROV node\"").rc, 0);
    EXPECT_EQ(run("ifconfig if0 ax25 bctext").out, "Bctext : KROV node\n");
    EXPECT_EQ(run("ifconfig if0 ax25 bctext \"\"").rc, 0);
    EXPECT_EQ(Ifaces->ax25->bctext, nullptr);
    EXPECT_EQ(run("ifconfig if0 ax25 cdigi n0krv-2").rc, 0);
    EXPECT_EQ(run("ifconfig if0 ax25 cdigi").out, "Cdigi N0KRV-2\n");
    EXPECT_EQ(run("ifconfig if0 ax25 bbscall n0krv-1").rc, 0);
    EXPECT_EQ(run("ifconfig if0 ax25 bbscall").out, "Bbscall N0KRV-1\n");
    // An unparsable call fails without a word and changes nothing.
    Result r = run("ifconfig if0 ax25 bbscall N0KRV-16");
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(call(Ifaces->ax25->bbscall), "N0KRV-1");
}

// ---- station calls ----

TEST_F(Ax25cmd, MycallSetsEmptyBbscallButNoAttachedInterface) {
    EXPECT_EQ(run("ax25 mycall n0krv").rc, 0);
    EXPECT_EQ(run("ax25 mycall").out, "N0KRV\n");
    EXPECT_EQ(run("ax25 bbscall").out, "N0KRV\n");
    struct iface *first = attach_ax25("first");

    // Neither the interface nor Bbscall, once set, follows a new mycall.
    EXPECT_EQ(run("ax25 mycall n0krv-3").rc, 0);
    EXPECT_EQ(run("ax25 mycall").out, "N0KRV-3\n");
    EXPECT_EQ(run("ax25 bbscall").out, "N0KRV\n");
    EXPECT_EQ(call(first->hwaddr), "N0KRV");
    EXPECT_EQ(call(attach_ax25("second")->hwaddr), "N0KRV-3");

    Result r = run("ax25 mycall TOOLONGCALL");
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(call(Mycall), "N0KRV-3");
}

TEST_F(Ax25cmd, BbscallGoesToInterfacesWithoutOne) {
    struct iface *empty = attach_ax25("empty");
    struct iface *own = attach_ax25("own");
    setaddr(own->ax25->bbscall, "OWN-1");
    EXPECT_EQ(run("ax25 bbscall n0krv-1").rc, 0);
    EXPECT_EQ(call(empty->ax25->bbscall), "N0KRV-1");
    EXPECT_EQ(call(own->ax25->bbscall), "OWN-1");
    // New interfaces start with it.
    EXPECT_EQ(call(attach_ax25("new")->ax25->bbscall), "N0KRV-1");
    EXPECT_NE(run("ax25 bbscall BAD-99").rc, 0);
    EXPECT_EQ(call(Bbscall), "N0KRV-1");
}

TEST_F(Ax25cmd, AliasSetsBothFormsAndAFailureClearsBoth) {
    EXPECT_EQ(run("ax25 alias krv").rc, 0);
    EXPECT_EQ(run("ax25 alias").out, "KRV\n");
    EXPECT_STREQ(Nralias, "KRV   ");
    char want[ADDR_LEN];
    setaddr(want, "KRV");
    EXPECT_TRUE(addreq(Myalias, want));

    // The AX.25 form fails, both fail, and only the NET/ROM form (more
    // than six characters with the SSID) fails.
    for (const char *bad : {"KRV-99", "TOOLONGX", "ABCDE-1"}) {
        SCOPED_TRACE(bad);
        ASSERT_EQ(run("ax25 alias krv").rc, 0);
        Result r = run(std::string("ax25 alias ") + bad);
        EXPECT_NE(r.rc, 0);
        EXPECT_EQ(r.out, "can't set alias\n");
        EXPECT_EQ(Myalias[0], 0);
        EXPECT_EQ(Nralias[0], 0);
    }
}

TEST_F(Ax25cmd, Ttycall) {
    EXPECT_EQ(run("ax25 ttycall n0krv-7").rc, 0);
    EXPECT_EQ(run("ax25 ttycall").out, "N0KRV-7\n");
    EXPECT_NE(run("ax25 ttycall 1234567").rc, 0);
    EXPECT_EQ(call(Ttycall), "N0KRV-7");
}

TEST_F(Ax25cmd, InterfaceFlags) {
    struct iface *ifp = attach_ax25("if0");
    struct {
        const char *sub;
        long flag;
    } cases[] = {{"bcport", IF_BEACON}, {"digipeat", IF_DIGIPEAT}, {"hport", IF_AXHEARD}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sub);
        std::string cmd = std::string("ax25 ") + c.sub + " if0";
        EXPECT_EQ(run(cmd).out, "On\n");
        run(cmd + " off");
        EXPECT_EQ(ifp->flags & c.flag, 0);
        EXPECT_EQ(run(cmd).out, "Off\n");
        run(cmd + " on");
        EXPECT_NE(ifp->flags & c.flag, 0);
    }
}

// ---- beacons ----

TEST_F(Ax25cmd, BeaconWithoutTextIsAnEmptyUiFrameFromTheInterfaceCall) {
    EXPECT_EQ(run("ax25 mycall n0krv").rc, 0);
    Bbscall[0] = 0; // so the interface starts without a BBS call
    attach_ax25("if0");
    EXPECT_EQ(run("ax25 bc if0").rc, 0);
    ASSERT_EQ(Frames.size(), 1u);
    EXPECT_EQ(Frames[0].iface, "if0");
    EXPECT_EQ(Frames[0].dest, "ID");
    EXPECT_EQ(Frames[0].source, "N0KRV");
    EXPECT_EQ(Frames[0].pid, 0xf0u);
    EXPECT_EQ(Frames[0].info, "");
}

TEST_F(Ax25cmd, BeaconCarriesTheInterfaceBbsCallAndText) {
    EXPECT_EQ(run("ax25 mycall n0krv").rc, 0);
    attach_ax25("if0");
    EXPECT_EQ(run("ifconfig if0 ax25 bbscall n0krv-1").rc, 0);
    EXPECT_EQ(run("ifconfig if0 ax25 bctext \"Mailbox on -1\"").rc, 0);
    EXPECT_EQ(run("ax25 bc if0").rc, 0);
    ASSERT_EQ(Frames.size(), 1u);
    EXPECT_EQ(Frames[0].source, "N0KRV-1");
    EXPECT_EQ(Frames[0].dest, "ID");
    EXPECT_EQ(Frames[0].info, "Mailbox on -1");
}

// The system-wide text goes to every interface still without one.
TEST_F(Ax25cmd, BctextReachesInterfacesWithoutText) {
    EXPECT_EQ(run("ax25 bctext").out, "not set\n");
    struct iface *plain = attach_ax25("plain");
    struct iface *own = attach_ax25("own");
    own->ax25->bctext = k_strdup("own text");
    EXPECT_EQ(run("ax25 bctext \"KROV test\"").rc, 0);
    EXPECT_EQ(run("ax25 bctext").out, "Broadcast text: KROV test\n");
    EXPECT_STREQ(plain->ax25->bctext, "KROV test");
    EXPECT_STREQ(own->ax25->bctext, "own text");
    // A copy each: a new system-wide text does not replace the interface's.
    EXPECT_EQ(run("ax25 bctext other").rc, 0);
    EXPECT_STREQ(plain->ax25->bctext, "KROV test");
    EXPECT_STREQ(attach_ax25("new")->ax25->bctext, "other");
}

TEST_F(Ax25cmd, BcErrors) {
    struct {
        const char *line, *out;
    } cases[] = {
        {"ax25 bc", "you need to specify an interface\n"},
        {"ax25 bc nosuch", "Interface \"nosuch\" unknown\n"},
        {"ax25 bc loopback", "not an AX.25 interface\n"},
    };
    for (const auto &c : cases) {
        Result r = run(c.line);
        EXPECT_NE(r.rc, 0) << c.line;
        EXPECT_EQ(r.out, c.out) << c.line;
    }
    EXPECT_TRUE(Frames.empty());
}

// Each period every beacon interface sends one and the timer runs again; a
// beacon on demand starts the period afresh.
TEST_F(Ax25cmd, BeaconTimer) {
    EXPECT_EQ(run("ax25 bcinterval").out, "Broadcast timer 0/0 seconds\n");
    attach_ax25("if0");
    attach_ax25("quiet");
    EXPECT_EQ(run("ax25 bcport quiet off").rc, 0);
    // Only AX.25 interfaces beacon, whatever their flag says.
    Loopback.flags |= IF_BEACON;
    EXPECT_EQ(run("ax25 bcinterval 60").rc, 0);
    EXPECT_EQ(run("ax25 bcinterval").out, "Broadcast timer 60/60 seconds\n");

    int period = dur_timer(&Broadtimer) / MSPTICK;
    ktest_advance(period - 1);
    EXPECT_TRUE(Frames.empty());
    ktest_advance(1);
    Loopback.flags &= ~IF_BEACON;
    ASSERT_EQ(Frames.size(), 1u);
    EXPECT_EQ(Frames[0].iface, "if0");
    EXPECT_EQ(Broadtimer.state, TIMER_RUN);
    EXPECT_EQ(read_timer(&Broadtimer), dur_timer(&Broadtimer));

    ktest_advance(period / 2);
    EXPECT_EQ(run("ax25 bc quiet").rc, 0); // on demand, even without the flag
    EXPECT_EQ(Frames.size(), 2u);
    EXPECT_EQ(read_timer(&Broadtimer), dur_timer(&Broadtimer));

    EXPECT_EQ(run("ax25 bcinterval 0").rc, 0);
    EXPECT_EQ(Broadtimer.state, TIMER_STOP);
    EXPECT_EQ(run("ax25 bcinterval -5").rc, 0);
    EXPECT_EQ(run("ax25 bcinterval").out, "Broadcast timer 0/0 seconds\n");
}

// ---- connections ----

TEST_F(Ax25cmd, StatusHeadingAndHandlesCheckedAgainstTheList) {
    EXPECT_EQ(run("ax25 status").out,
              "&AXB     Snd-Q   Rcv-Q   Remote    Local     Iface  State\n");
    for (const char *sub : {"kick", "reset", "status"})
        for (const char *h : {"0", "deadbeef", "zz", "12x"}) {
            Result r = run(std::string("ax25 ") + sub + " " + h);
            EXPECT_EQ(r.out, "Not a valid control block\n") << sub << " " << h;
            EXPECT_NE(r.rc, 0);
        }
    EXPECT_EQ(run("ax25 kick").out, "Usage: ax25 kick <axcb>\n");
    EXPECT_EQ(run("ax25 reset").out, "Usage: ax25 reset <axcb>\n");
}

// A block put on the list by hand stands in for a live link.
TEST_F(Ax25cmd, StatusRowsAndResetOfALiveHandle) {
    struct iface *ifp = attach_ax25("if0");
    auto cb = static_cast<struct ax25_cb *>(cb_alloc(sizeof(struct ax25_cb)));
    cb->iface = ifp;
    setaddr(cb->local, "N0KRV");
    setaddr(cb->remote, "W1AW-5");
    cb->state = LAPB_CONNECTED;
    cb->vs = 3;
    cb->vr = 1;
    cb->unack = 2;
    cb->maxframe = 7;
    cb->proto = 2;
    cb->retries = 1;
    cb->n2 = 10;
    cb->srt = 4500;
    cb->mdev = 1000;
    cb->flags.remotebusy = 1;
    set_timer(&cb->t1, 8500);
    set_timer(&cb->t3, 0);
    set_timer(&cb->t4, 300000);
    start_timer(&cb->t4);
    enqueue(&cb->txq, qdata("a", 1));
    enqueue(&cb->txq, qdata("b", 1));
    append(&cb->rxq, qdata("hello", 5));
    cb->user = -1;
    cb->next = Ax25_cb;
    Ax25_cb = cb;

    // The handle is the block's address, and exactly the 8 digits of its column.
    char handle[32];
    snprintf(handle, sizeof handle, "%lx", (unsigned long)(uintptr_t)cb);
    ASSERT_EQ(strlen(handle), 8u) << handle;
    EXPECT_EQ(run("ax25 status").out,
              std::string("&AXB     Snd-Q   Rcv-Q   Remote    Local     Iface  State\n") + handle +
                  " 2       5       W1AW-5    N0KRV     if0    Connected\n");
    EXPECT_EQ(run(std::string("ax25 status ") + handle).out,
              std::string("&AXB     Local     Remote    Iface  RB V(S) V(R) Unack P Retry State\n") +
                  handle +
                  " N0KRV     W1AW-5    if0     B    3    1 02/07 2 01/10 Connected\n"
                  "srtt = 4500 mdev = 1000 T1: stop/8525 ms; T3: stop/0 ms; T4: 300/300 sec\n");
    EXPECT_EQ(run(std::string("ax25 kick ") + handle).rc, 0);
    EXPECT_EQ(run(std::string("ax25 reset ") + handle).rc, 0);
    EXPECT_EQ(Ax25_cb, nullptr);
    EXPECT_EQ(run(std::string("ax25 reset ") + handle).out, "Not a valid control block\n");
}

} // namespace
