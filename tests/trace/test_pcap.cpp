// Capture files: a golden pcapng of two frames on two interfaces sharing
// one file (header, interface blocks, packet blocks with the KISS byte,
// padding, timestamps and direction), the trace command's pcap words, a
// write error that ends the capture, and detaching a captured interface.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "console/cmdparse.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"
#include "start/cmdtab.h"
#include "support/ktest.h"
#include "trace/pcap.h"
#include "trace/trace.h"

namespace {

struct iftype Ax_type = {"AX25", nullptr, nullptr, nullptr, nullptr, CLASS_AX25, 7};
struct iftype Ip_type = {"None", nullptr, nullptr, nullptr, nullptr, CLASS_NONE, 0};

uint64_t Fake_usec;
uint64_t fake_clock(void) {
    return Fake_usec++;
}

std::string unhex(const char *h) {
    std::string out;
    for (const char *p = h; *p != '\0';) {
        if (*p == ' ' || *p == '\n') {
            p++;
            continue;
        }
        out += static_cast<char>(strtol(std::string(p, 2).c_str(), nullptr, 16));
        p += 2;
    }
    return out;
}

std::string read_file(const std::string &path) {
    std::string out;
    FILE *fp = fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        out.append(buf, n);
    fclose(fp);
    return out;
}

class Pcap : public ::testing::Test {
protected:
    void SetUp() override {
        ktest_init();
        trace_init();
        ktest_capture_begin();
        If_hooks.dump = dump;
        Pcap_clock = fake_clock;
        Fake_usec = 0x0006123456789abcull;
        mbufs = Mbuf_outstanding;
        char tmpl[] = "/tmp/krov-pcap-XXXXXX";
        dir = mkdtemp(tmpl);
        ax0 = attach("ax0", &Ax_type);
        ip0 = attach("ip0", &Ip_type);
    }
    void TearDown() override {
        pcap_shut();
        for (int i = 0; i < 100 && Ifaces != &Loopback; i++)
            if_detach(Ifaces);
        ktest_settle();
        ktest_capture_end();
        EXPECT_EQ(Pcap_active, 0);
        EXPECT_EQ(Mbuf_outstanding, mbufs) << "mbufs leaked";
        ktest_rmtree(dir);
    }
    struct iface *attach(const char *name, struct iftype *type) {
        auto ifp = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
        ifp->name = k_strdup(name);
        ifp->trsock = -1;
        ifp->iftype = type;
        ifp->type = type->type;
        ifp->next = Ifaces;
        Ifaces = ifp;
        return ifp;
    }
    std::string run(const std::string &text) {
        std::string line = text;
        cmdparse(Cmds, line.data(), nullptr);
        return ktest_output();
    }
    void frame(struct iface *ifp, int dir, int type, const std::string &bytes) {
        struct mbuf *bp = qdata(bytes.data(), static_cast<uint16>(bytes.size()));
        dump(ifp, dir, type, bp);
        free_p(bp);
    }
    std::string dir;
    struct iface *ax0 = nullptr, *ip0 = nullptr;
    long mbufs = 0;
};

TEST_F(Pcap, GoldenFileOfTwoFramesOnTwoInterfaces) {
    std::string path = dir + "/cap.pcapng";
    ax0->port = 2;
    EXPECT_EQ(run("trace ax0 pcap " + path), "ax0: pcap file " + path + ", 0 frames\n");
    EXPECT_EQ(run("trace ip0 pcap " + path), "ip0: pcap file " + path + ", 0 frames\n");
    // An AX.25 frame received (address field and a SABM control byte; the
    // KISS byte of port 2 goes in front) and a 5-byte datagram sent.
    frame(ax0, IF_TRACE_IN, CLASS_AX25,
          unhex("9c62a8a6a8406a 9c60968ca4ac61 3f"));
    frame(ip0, IF_TRACE_OUT, CLASS_NONE, unhex("4500000501"));
    EXPECT_EQ(run("trace ax0 pcap"), "ax0: pcap file " + path + ", 1 frames\n");
    // The text trace is untouched by the capture.
    EXPECT_EQ(run("trace ax0"), "ax0: tracing off\nax0: pcap file " + path + ", 1 frames\n");
    EXPECT_EQ(run("trace ax0 pcap off"), "ax0: pcap off\n");
    EXPECT_EQ(run("trace ip0 pcap off"), "ip0: pcap off\n");
    EXPECT_EQ(run("trace ax0"), "ax0: tracing off\n");

    const std::string golden = unhex(
        // section header: magic, length 40, byte order, version 1.0,
        // unknown section length, shb_userappl "krov", end of options
        "0a0d0d0a 28000000 4d3c2b1a 0100 0000 ffffffff ffffffff"
        " 0400 0400 6b726f76 0000 0000 28000000"
        // interface 0: AX.25 with KISS (202), no snap length, if_name
        // "ax0", if_tsresol 6 (microseconds)
        " 01000000 28000000 ca00 0000 00000000"
        " 0200 0300 61783000 0900 0100 06000000 0000 0000 28000000"
        // interface 1: raw IP (101), "ip0"
        " 01000000 28000000 6500 0000 00000000"
        " 0200 0300 69703000 0900 0100 06000000 0000 0000 28000000"
        // packet on interface 0: time high/low, 16 bytes, KISS byte 0x20
        // then the frame; epb_flags inbound
        " 06000000 3c000000 00000000 34120600 bc9a7856 10000000 10000000"
        " 20 9c62a8a6a8406a 9c60968ca4ac61 3f"
        " 0200 0400 01000000 0000 0000 3c000000"
        // packet on interface 1: 5 bytes padded to 8; epb_flags outbound
        " 06000000 34000000 01000000 34120600 bd9a7856 05000000 05000000"
        " 4500000501 000000"
        " 0200 0400 02000000 0000 0000 34000000");
    EXPECT_EQ(read_file(path), golden);
}

TEST_F(Pcap, KissFramesKeepTheirTypeByteAndCountersMatch) {
    std::string path = dir + "/k.pcapng";
    ASSERT_EQ(run("trace ax0 pcap " + path), "ax0: pcap file " + path + ", 0 frames\n");
    for (int i = 0; i < 5; i++)
        frame(ax0, i % 2 ? IF_TRACE_OUT : IF_TRACE_IN, CLASS_KISS,
              unhex("00 9c62a8a6a8406a 9c60968ca4ac61 3f"));
    frame(ax0, IF_TRACE_IN, CLASS_KISS, ""); // nothing to record
    frame(ax0, IF_TRACE_IN, 3, "xyz");        // a class nothing decodes
    EXPECT_EQ(run("trace ax0 pcap"), "ax0: pcap file " + path + ", 5 frames\n");
    pcap_flush();
    std::string got = read_file(path);
    // 40 header + 40 interface + 5 packets of 60 bytes, each with the
    // frame as given.
    ASSERT_EQ(got.size(), 40u + 40u + 5u * 60u);
    EXPECT_EQ(got.substr(80 + 28, 16), unhex("00 9c62a8a6a8406a 9c60968ca4ac61 3f"));
}

TEST_F(Pcap, WordsAndRefusals) {
    EXPECT_EQ(run("trace ax0 pcap"), "ax0: pcap off\n");
    EXPECT_EQ(run("trace ax0 pcap off"), "ax0: pcap off\n");
    EXPECT_EQ(run("trace nosuch pcap x"), "Interface \"nosuch\" unknown\n");
    EXPECT_EQ(run("trace ax0 pcap x.pcapng big"), "Bad size big (MB)\n");
    EXPECT_EQ(run("trace ax0 pcap x.pcapng 1 0"), "Files must be 1..100\n");
    EXPECT_EQ(run("trace ax0 pcap " + dir + "/no/such/x"),
              "Can't open " + dir + "/no/such/x: No such file or directory\n");
    // An existing file is replaced only when it is a capture (or empty).
    std::string text = dir + "/notes.txt";
    FILE *fp = fopen(text.c_str(), "w");
    fputs("keep me\n", fp);
    fclose(fp);
    EXPECT_EQ(run("trace ax0 pcap " + text),
              "Can't open " + text + ": not a capture file, left alone\n");
    EXPECT_EQ(read_file(text), "keep me\n");
    EXPECT_EQ(Pcap_active, 0);
    std::string cap = dir + "/old.pcapng";
    ASSERT_EQ(run("trace ax0 pcap " + cap), "ax0: pcap file " + cap + ", 0 frames\n");
    run("trace ax0 pcap off");
    EXPECT_EQ(run("trace ax0 pcap " + cap), "ax0: pcap file " + cap + ", 0 frames\n");
    run("trace ax0 pcap off");
}

// /dev/full fails every write with ENOSPC, as a full disk does: the
// capture ends at the first flush and frames after that are ignored.
TEST_F(Pcap, FullDiskEndsTheCaptureOnly) {
    ASSERT_EQ(run("trace ip0 pcap /dev/full"), "ip0: pcap file /dev/full, 0 frames\n");
    frame(ip0, IF_TRACE_IN, CLASS_NONE, unhex("4500000501"));
    pcap_flush();
    EXPECT_EQ(Pcap_active, 0);
    EXPECT_EQ(run("trace ip0 pcap"), "ip0: pcap off\n");
    frame(ip0, IF_TRACE_IN, CLASS_NONE, unhex("4500000501"));
}

TEST_F(Pcap, DetachEndsTheCaptureAndFlushes) {
    std::string path = dir + "/d.pcapng";
    ASSERT_EQ(run("trace ip0 pcap " + path), "ip0: pcap file " + path + ", 0 frames\n");
    frame(ip0, IF_TRACE_IN, CLASS_NONE, unhex("4500000501"));
    ASSERT_EQ(if_detach(ip0), 0);
    ip0 = nullptr;
    EXPECT_EQ(Pcap_active, 0);
    EXPECT_EQ(read_file(path).size(), 40u + 40u + 52u);
}

} // namespace
