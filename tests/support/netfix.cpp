// Shared fixtures for the network and link tests (see netfix.h).
#include "support/netfix.h"

#include <cstring>

#include "ax25/ax25.h"
#include "ax25/ax25addr.h"
#include "ax25/lapbparm.h"
#include "iface/iface.h"
#include "inet/ip.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "support/ktest.h"

namespace netfix {

std::string bytes(const struct mbuf *bp) {
    std::string s;
    for (; bp != nullptr; bp = bp->next)
        s.append(bp->data, bp->cnt);
    return s;
}

struct mbuf *pkt(const std::string &s) {
    // The length is narrowed to uint16, so s has to stay below 65536 bytes.
    return s.empty() ? nullptr : qdata(s.data(), static_cast<uint16>(s.size()));
}

std::string call(const char *text) {
    char a[ADDR_LEN];
    EXPECT_EQ(setcall(a, text), 0) << text;
    // The array has no room for a terminator, so the length is passed explicitly.
    return std::string(a, ADDR_LEN);
}

struct ip ip_header(int32 src, int32 dst, uint16 datalen, unsigned char proto) {
    struct ip ip{};
    ip.version = IPVERSION;
    ip.source = src;
    ip.dest = dst;
    ip.length = static_cast<uint16>(IPLEN + datalen);
    ip.ttl = 64;
    ip.protocol = proto;
    return ip;
}

std::vector<std::string> Sent;

void rec_ip(struct iface *, struct mbuf *bp) {
    Sent.push_back(bytes(bp));
    // The bytes are already copied into Sent; a chain kept here would fail the mbuf count in
    // TearDown.
    free_p(bp);
}

void NetTest::SetUp() {
    ktest_init();
    static bool started;
    if (!started) {
        started = true;
        ip_init(24);
        start_modules();
        newproc("network", 2048, network, 0, nullptr, nullptr, 0);
    }
    net_input_set(CLASS_NONE, rec_ip);
    ktest_settle();
    ktest_capture_begin();
    // The baseline is taken after the processes have settled and the capture is open, so buffers
    // they already hold are not counted as leaks.
    mbufs = Mbuf_outstanding;
    Sent.clear();
}

void NetTest::TearDown() {
    // Gives the network process its chance to empty Hopper before the checks below.
    ktest_settle();
    ktest_capture_end();
    EXPECT_EQ(Hopper, nullptr);
    EXPECT_EQ(Mbuf_outstanding, mbufs) << "mbufs leaked";
}

std::vector<AxFrame> Log;

int ax_record(struct iface *ifp, struct mbuf *bp) {
    struct ax25 h = {};
    EXPECT_GE(ntohax25(&h, &bp), 2);
    AxFrame f{ifp, std::string(h.dest, ADDR_LEN), std::string(h.source, ADDR_LEN), h.cmdrsp, -1, ""};
    // ntohax25() has taken the address field off, so the control byte is now in front. It must be
    // pulled before bytes() runs; a PID, if present, stays at the start of info.
    f.ctl = pullchar(&bp);
    f.info = bytes(bp);
    free_p(bp);
    Log.push_back(f);
    return 0;
}

std::vector<int> ax_sent() {
    std::vector<int> v;
    for (const AxFrame &f : Log)
        v.push_back(f.ctl);
    // A test that also wants addresses or info must read Log before calling this.
    Log.clear();
    return v;
}

struct iface *ax_iface(const char *name, const char *mycall, int (*raw)(struct iface *, struct mbuf *)) {
    auto p = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
    p->name = k_strdup(name);
    p->trsock = -1;
    int r = setencap(p, "AX25");
    EXPECT_EQ(r, 0);
    if (r != 0)
        return nullptr;
    p->hwaddr = static_cast<char *>(mallocw(ADDR_LEN));
    setcall(p->hwaddr, mycall);
    p->raw = raw;
    p->ax25->t2 = 0;
    // Linked in last, so Ifaces gains only a fully set up interface.
    p->next = Ifaces;
    Ifaces = p;
    return p;
}

void ax_in(struct iface *ifp, const std::string &from, const std::string &to, int cmdrsp, int ctl,
           const std::string &info) {
    struct ax25 h = {};
    // Both strings must be in wire form, as call() returns them: ADDR_LEN bytes are copied without
    // a length check.
    memcpy(h.source, from.data(), ADDR_LEN);
    memcpy(h.dest, to.data(), ADDR_LEN);
    h.cmdrsp = cmdrsp;
    // For example, ctl = I(1, 2) is 2 << 5 | 1 << 1 = 0x42, which becomes the first body byte. Any
    // PID must lead info.
    std::string body = std::string(1, static_cast<char>(ctl)) + info;
    ax_recv(ifp, htonax25(&h, qdata(body.data(), static_cast<uint16>(body.size()))));
}

} // namespace netfix
