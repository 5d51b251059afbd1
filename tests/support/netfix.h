// Shared fixtures for the network and link tests: packets as strings, the
// datagrams IP sends, a base fixture that brings IP up once per binary, and
// fake AX.25 interfaces whose raw output records every frame.
#ifndef KROV_TESTS_SUPPORT_NETFIX_H
#define KROV_TESTS_SUPPORT_NETFIX_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ax25/ax25.h"
#include "iface/iface.h"
#include "inet/ip.h"
#include "kernel/mbuf.h"
#include "support/ktest.h"

namespace netfix {

// The bytes of a chain; the chain stays the caller's.
std::string bytes(const struct mbuf *bp);
// One buffer holding s; no buffer at all for an empty string.
struct mbuf *pkt(const std::string &s);
// An AX.25 address in wire form (the text must be a valid call).
std::string call(const char *text);

// An IP header as input would have parsed it: version 4, TTL 64, the total
// length IPLEN + datalen, everything else zero.
struct ip ip_header(int32 src, int32 dst, uint16 datalen, unsigned char proto);

// Datagrams ip_send() queued, as the network process takes them off Hopper
// and hands them to rec_ip, the class-less input while a NetTest runs.
extern std::vector<std::string> Sent;
void rec_ip(struct iface *, struct mbuf *bp);

// Tests that send through IP. Once per binary: ip_init(24), then
// start_modules(), then the network process. Each test starts with Sent
// empty and the output captured (run() executes a command line and returns
// its output); at the end nothing may wait on Hopper and no mbuf may be
// left over. A derived SetUp calls this one first, a derived TearDown
// cleans up and then calls this one.
class NetTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual void start_modules() {}
    std::string run(const std::string &line) {
        return ktest_command(line);
    }
    long mbufs = 0;
};

// A frame a fake AX.25 interface was asked to send, decoded.
struct AxFrame {
    struct iface *ifp;
    std::string dest, source;
    int cmdrsp;
    int ctl;
    std::string info; // after the control byte
};
extern std::vector<AxFrame> Log;
// Raw output that decodes the frame into Log and frees it.
int ax_record(struct iface *ifp, struct mbuf *bp);
// The controls of what went out since the last call; Log is emptied.
std::vector<int> ax_sent();
// A fake AX.25 interface, first on Ifaces, with the station call `mycall`,
// raw output `raw` and T2 0 (answers go at once); null (and a failure) when
// the AX.25 encapsulation cannot be set.
struct iface *ax_iface(const char *name, const char *mycall,
                       int (*raw)(struct iface *, struct mbuf *) = ax_record);
// A frame from `from` to `to` through AX.25 input on ifp.
void ax_in(struct iface *ifp, const std::string &from, const std::string &to, int cmdrsp, int ctl,
           const std::string &info);

// Control fields.
inline int I(int ns, int nr, int pf = 0) {
    return (nr << 5) | (ns << 1) | (pf ? AX_PF : 0);
}
inline int S(int type, int nr, int pf = 0) {
    return type | (nr << 5) | (pf ? AX_PF : 0);
}
inline int U(int type, int pf = 0) {
    return type | (pf ? AX_PF : 0);
}

} // namespace netfix

#endif
