// The resolver behind the network layer's hooks: commands that take host
// names resolve them, a named gateway's half-hourly re-resolution (run here
// at once) picks up a changed address, and address translation in the
// listings names hosts from the domain file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "dns/domain.h"
#include "inet/iproute.h"
#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "support/netfix.h"

namespace {

class DnsHooksTest : public netfix::NetTest {
protected:
    char dir[64] = "/tmp/krov-dnshook-XXXXXX";
    char *dfile = nullptr;
    struct iface *ifp = nullptr;
    void SetUp() override {
        NetTest::SetUp();
        ASSERT_NE(mkdtemp(dir), nullptr);
        dfile = k_strdup((std::string(dir) + "/domain.txt").c_str());
        Dns_env = {};
        Dns_env.dfile = &dfile;
        Dfile_upd = 0;
        dcache_drop();
        dns_resolver_init();
        // An interface only for the routes to name; nothing is sent.
        ifp = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
        ifp->name = k_strdup("ax0");
        ifp->trsock = -1;
        ifp->mtu = 256;
        ifp->addr = static_cast<int32>(0xc0000202);
        ifp->next = Ifaces;
        Ifaces = ifp;
    }
    void TearDown() override {
        rt_drop(static_cast<int32>(0xc6336400), 24);
        rt_ifdrop(ifp);
        for (struct iface **pp = &Ifaces; *pp != nullptr; pp = &(*pp)->next)
            if (*pp == ifp) {
                *pp = ifp->next;
                break;
            }
        k_free(ifp->name);
        k_free(ifp);
        Inet_resolver = {};
        dcache_drop();
        (void)!system((std::string("rm -rf ") + dir).c_str());
        k_free(dfile);
        NetTest::TearDown();
    }
    void write_file(const std::string &text) {
        std::ofstream(dfile) << text;
    }
};

TEST_F(DnsHooksTest, NamedGatewayFollowsTheFile) {
    write_file("gw.krov.test.\t600\tIN\tA\t192.0.2.30\n");
    EXPECT_EQ(inet_resolve("gw.krov.test"), static_cast<int32>(0xc000021e));
    EXPECT_EQ(inet_resolve("[192.0.2.9]"), static_cast<int32>(0xc0000209));
    EXPECT_EQ(inet_resolve("unknown.krov.test"), 0);
    run("route add 198.51.100.0/24 ax0 gw.krov.test");
    struct route *rp = rt_blookup(static_cast<int32>(0xc6336400), 24);
    ASSERT_NE(rp, nullptr);
    EXPECT_EQ(rp->gateway, static_cast<int32>(0xc000021e));
    // The address changes; the cached record expires; the next pass sees it.
    write_file("gw.krov.test.\t600\tIN\tA\t192.0.2.31\n");
    dcache_drop();
    rtdyngw_pass();
    rp = rt_blookup(static_cast<int32>(0xc6336400), 24);
    ASSERT_NE(rp, nullptr);
    EXPECT_EQ(rp->gateway, static_cast<int32>(0xc000021f));
}

TEST_F(DnsHooksTest, TranslationUsesCacheAndFile) {
    write_file("gw.krov.test.\t600\tIN\tA\t192.0.2.30\n");
    EXPECT_STREQ(inet_ntoa(static_cast<int32>(0xc000021e)), "192.0.2.30");
    DTranslate = 1;
    EXPECT_STREQ(inet_ntoa(static_cast<int32>(0xc000021e)), "gw");
    DVerbose = 1;
    EXPECT_STREQ(inet_ntoa(static_cast<int32>(0xc000021e)), "gw.krov.test");
    EXPECT_STREQ(inet_ntoa(static_cast<int32>(0xc0000201)), "192.0.2.1");
    DTranslate = DVerbose = 0;
}

} // namespace
