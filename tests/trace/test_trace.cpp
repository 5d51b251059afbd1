// Packet tracing: golden traces of KISS, AX.25 and NET/ROM frames in the
// full and the monitoring layout, the data dumps, no-broadcast filtering,
// the KISS port's interface, frames cut short, bytes that must never reach
// the terminal, and the trace command's flag words and status lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "ax25/ax25addr.h"
#include "console/cmdparse.h"
#include "start/cmdtab.h"
#include "console/main.h"
#include "iface/iface.h"
#include "iface/slip.h"
#include "trace/trace.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "support/ktest.h"

namespace {

// Both entries carry the name "AX25" and differ only in their class, the field that attach copies
// into the interface. The null entries are enough here, because the tests hand frames to dump
// directly.
struct iftype Ax_type = {"AX25", nullptr, nullptr, nullptr, nullptr, CLASS_AX25, ADDR_LEN};
struct iftype Kiss_type = {"AX25", nullptr, nullptr, nullptr, nullptr, CLASS_KISS, ADDR_LEN};

// Returns the address in wire form, with each character shifted left one bit, so 'N' (0x4e)
// becomes 0x9c. The length is given explicitly because the array has no terminating NUL.
std::string call(const char *text) {
    char a[ADDR_LEN];
    EXPECT_EQ(setcall(a, text), 0) << text;
    return std::string(a, ADDR_LEN);
}

// An address field; a digipeater written "CALL*" has been repeated.
std::string addr(const char *dest, const char *src, std::vector<const char *> digis = {},
                 int cmdrsp = AX_COMMAND) {
    // Starting from zeros matters: nextdigi stays 0 when no digipeater carries a star, and ndigis
    // serves as the write index below.
    struct ax25 h = {};
    memcpy(h.dest, call(dest).data(), ADDR_LEN);
    memcpy(h.source, call(src).data(), ADDR_LEN);
    h.cmdrsp = cmdrsp;
    for (const char *d : digis) {
        std::string name = d;
        if (!name.empty() && name.back() == '*') {
            name.pop_back();
            // nextdigi is the index of the first digipeater that has not repeated the frame, so it
            // must be set before ndigis moves on. For {"WIDE1-1*", "WIDE2-2"} the star is seen at
            // index 0 and nextdigi becomes 1. With several stars the last one decides.
            h.nextdigi = h.ndigis + 1;
        }
        memcpy(h.digis[h.ndigis++], call(name.c_str()).data(), ADDR_LEN);
    }
    struct mbuf *bp = htonax25(&h, nullptr);
    std::string out(len_p(bp), '\0');
    // The field is flattened to a string so that tests can append, cut and compare bytes. Pulling
    // up the full length uses up the buffer, which matters because TearDown counts outstanding
    // mbufs.
    pullup(&bp, out.data(), static_cast<uint16_t>(out.size()));
    return out;
}

// Taking ints lets callers list values above 0x7f and flag expressions without a narrowing error.
// Building the string byte by byte keeps zero bytes, which a C string would end at.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int c : v)
        s += static_cast<char>(c);
    return s;
}

// The header's time changes; everything else is compared byte for byte.
std::string masked(const std::string &s) {
    // The pattern begins at the newline in front of the header and allows a one-digit day padded
    // with a space. It isn't tied to the start of the text, so it also matches when a colour
    // sequence comes first.
    static const std::regex when("\n[A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4} - ");
    return std::regex_replace(s, when, "\nTIME - ");
}

std::string read_file(const std::string &path) {
    std::string out;
    FILE *fp = fopen(path.c_str(), "r");
    // A missing file reads as an empty string, so the caller's comparison fails with a message
    // instead of crashing the test.
    if (fp == nullptr)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        out.append(buf, n);
    fclose(fp);
    return out;
}

// Each test begins with ax0 at the head of the interface list, no colour and no station view. The
// helpers work on global state (Ifaces, If_hooks, TraceColor), so whatever a test changes there
// must be undone in TearDown or by the test itself.
class Trace : public ::testing::Test {
protected:
    void SetUp() override {
        ktest_init();
        trace_init();
        ktest_capture_begin();
        If_hooks.dump = dump;
        If_hooks.axview = nullptr;
        TraceColor = 0;
        // Taken before any interface or frame exists, so whatever a test allocates and forgets
        // shows up as a difference in TearDown.
        mbufs = Mbuf_outstanding;
        ax0 = attach("ax0", &Ax_type);
        ax0->hwaddr = static_cast<char *>(mallocw(ADDR_LEN));
        // This is the station's own call, which the no-broadcast test compares destinations with.
        memcpy(ax0->hwaddr, call("N0CALL").data(), ADDR_LEN);
    }
    void TearDown() override {
        If_hooks.axview = nullptr;
        TraceColor = 0;
        // The head is detached repeatedly until only the built-in interfaces, starting at
        // Loopback, are left. The limit of 100 keeps a detach that fails from looping forever; the
        // check on Ifaces below then reports it.
        for (int i = 0; i < 100 && Ifaces != &Loopback; i++)
            if_detach(Ifaces);
        ktest_settle();
        ktest_capture_end();
        EXPECT_EQ(Ifaces, &Loopback);
        // The count comes last, after detaching and settling, so that buffers released by those
        // steps are not reported as leaks.
        EXPECT_EQ(Mbuf_outstanding, mbufs) << "mbufs leaked";
    }

    // Builds a bare interface and links it in front of the list, so the newest is listed first and
    // Loopback stays behind those the tests add. The name is a heap copy, and callocw leaves trace
    // flags, trace file, port and hardware address at zero.
    struct iface *attach(const char *name, struct iftype *type) {
        auto ifp = static_cast<struct iface *>(callocw(1, sizeof(struct iface)));
        ifp->name = k_strdup(name);
        // No output socket is marked by -1. The zero left by callocw would read as a socket
        // number.
        ifp->trsock = -1;
        ifp->iftype = type;
        ifp->type = type->type;
        ifp->next = Ifaces;
        Ifaces = ifp;
        return ifp;
    }

    std::string run(const std::string &text, int *rc = nullptr) {
        // cmdparse gets a writable, NUL-terminated copy, so the caller's string is never altered
        // by parsing.
        std::vector<char> line(text.begin(), text.end());
        line.push_back('\0');
        int r = cmdparse(Cmds, line.data(), nullptr);
        if (rc != nullptr)
            *rc = r;
        // Reading the output also empties the capture, so each call returns only what was printed
        // since the previous one. Tests that ignore the result still rely on this to drop status
        // lines.
        return ktest_output();
    }

    // Traces one frame on ifp with the given flags word and returns the
    // output with the time masked. The frame is an exact-size buffer, so a
    // read past its end shows up under the address sanitizer.
    std::string trace(struct iface *ifp, const char *flags, int direction, int type,
                      const std::string &frame) {
        // The flags word is read as hex: 1 is output, 10 input, 100 an ASCII dump, 200 a hex dump,
        // 300 the monitoring layout, 1000 no broadcasts and 2000 raw. The status line this command
        // prints is drained here, leaving only the frame's trace for the return value.
        run(std::string("trace ") + ifp->name + " " + flags);
        // An empty frame is passed as a null mbuf, which dump reports as an empty packet.
        struct mbuf *bp = frame.empty() ? nullptr
                                        : qdata(frame.data(), static_cast<uint16_t>(frame.size()));
        std::string before = frame;
        dump(ifp, direction, type, bp);
        if (bp != nullptr) {
            // The size is taken after the dump, so a frame that dump shortened fails the
            // comparison just as one with altered bytes does.
            std::string after(len_p(bp), '\0');
            pullup(&bp, after.data(), static_cast<uint16_t>(after.size()));
            EXPECT_EQ(after, before) << "dump changed the caller's frame";
        }
        free_p(bp);
        return masked(ktest_output());
    }

    struct iface *ax0 = nullptr;
    long mbufs = 0;
};

// The leading newline belongs to the header: masked matches it and puts it back. Only ax0
// receiving fits this constant, so tests on other interfaces spell out their own header.
const std::string Recv = "\nTIME - ax0 recv:\n";

// ---- AX.25 ----

TEST_F(Trace, Ax25FramesInTheFullLayout) {
    // Control bytes are built from their fields: (3 << 5) | AX_PF | (2 << 1) is 0x60 + 0x10 + 0x04
    // = 0x74, hence NR=3, NS=2 and the poll bit. That bit prints as (P) in a command, (F) in a
    // response and (P/F) when the address bits tell neither. In the FRMR case (4 << 5) | (6 << 1)
    // gives Vr 4 and Vs 6, and reason 0x05 sets two bits, so two reasons are printed. The last
    // case keeps 10 of the 14 address bytes.
    struct Case {
        const char *name;
        std::string frame;
        std::string expect;
    } cases[] = {
        {"UI with digipeaters, first repeated",
         addr("APRS", "N0CALL", {"WIDE1-1*", "WIDE2-2"}) + bytes({0x03, 0xf0}) + "hi",
         "AX25: N0CALL->APRS v WIDE1-1* WIDE2-2 UI pid=Text\n"},
        {"I command with poll",
         addr("K1ABC", "N0CALL") + bytes({(3 << 5) | AX_PF | (2 << 1), 0xf0}) + "x",
         "AX25: N0CALL->K1ABC I(P) NR=3 NS=2 pid=Text\n"},
        {"RR response with final", addr("N0CALL", "K1ABC-7", {}, AX_RESPONSE) +
                                       bytes({(5 << 5) | AX_PF | AX_RR}),
         "AX25: K1ABC-7->N0CALL RR(F) NR=5\n"},
        {"REJ without P/F", addr("N0CALL", "K1ABC", {}, AX_RESPONSE) + bytes({(1 << 5) | AX_REJ}),
         "AX25: K1ABC->N0CALL REJ NR=1\n"},
        {"SABM from a version 1 peer", addr("K1ABC", "N0CALL", {}, AX_UNKNOWN) +
                                           bytes({AX_SABM | AX_PF}),
         "AX25: N0CALL->K1ABC SABM(P/F)\n"},
        {"UA", addr("K1ABC", "N0CALL", {}, AX_RESPONSE) + bytes({AX_UA}),
         "AX25: N0CALL->K1ABC UA\n"},
        {"FRMR with its reasons", addr("K1ABC", "N0CALL", {}, AX_RESPONSE) +
                                      bytes({AX_FRMR, AX_SABM, (4 << 5) | (6 << 1), 0x05}),
         "AX25: N0CALL->K1ABC FRMR: SABM Vr = 4 Vs = 6 Invalid control field Too-long I-field\n"},
        {"first segment carries the PID",
         addr("K1ABC", "N0CALL") + bytes({0x00, PID_SEGMENT, SEG_FIRST | 2, PID_IP}),
         "AX25: N0CALL->K1ABC I NR=0 NS=0 First seg; remain 2 pid=IP\n"},
        {"later segment", addr("K1ABC", "N0CALL") + bytes({0x02, PID_SEGMENT, 1, 'a'}),
         "AX25: N0CALL->K1ABC I NR=0 NS=1 remain 1\n"},
        {"unknown PID",
         addr("QST", "N0CALL") + bytes({0x03, 0x77}), "AX25: N0CALL->QST UI pid=0x77\n"},
        {"ARP", addr("QST", "N0CALL") + bytes({0x03, PID_ARP}), "AX25: N0CALL->QST UI pid=ARP\n"},
        {"RARP", addr("QST", "N0CALL") + bytes({0x03, PID_RARP}),
         "AX25: N0CALL->QST UI pid=RARP\n"},
        {"X.25", addr("QST", "N0CALL") + bytes({0x03, PID_X25}), "AX25: N0CALL->QST UI pid=X.25\n"},
        {"TEXNET", addr("QST", "N0CALL") + bytes({0x03, PID_TEXNET}),
         "AX25: N0CALL->QST UI pid=TEXNET\n"},
        {"invalid control byte", addr("QST", "N0CALL") + bytes({0xff}),
         "AX25: N0CALL->QST [invalid](P)\n"},
        {"address field cut short", addr("QST", "N0CALL").substr(0, 10), "AX25:  bad header!\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(trace(ax0, "10", IF_TRACE_IN, CLASS_AX25, c.frame), Recv + c.expect) << c.name;
}

TEST_F(Trace, OutputHeaderAndEmptyFrame) {
    // With flags "1" only output is traced, so this frame appears when sent, and the same frame
    // received further down gives nothing.
    EXPECT_EQ(trace(ax0, "1", IF_TRACE_OUT, CLASS_AX25, addr("QST", "N0CALL") + bytes({AX_UA})),
              "\nTIME - ax0 sent:\nAX25: N0CALL->QST UA\n");
    EXPECT_EQ(trace(ax0, "1", IF_TRACE_OUT, CLASS_AX25, ""), "\nTIME - ax0 sent:\nempty packet!!\n");
    // Flags lacking the direction trace nothing.
    EXPECT_EQ(trace(ax0, "1", IF_TRACE_IN, CLASS_AX25, addr("QST", "N0CALL") + bytes({AX_UA})),
              "");
    // A class without a dumper gets the header and the data dump only.
    EXPECT_EQ(trace(ax0, "110", IF_TRACE_IN, 12, "abc"), Recv + "0000  abc\n");
}

// ---- KISS ----

TEST_F(Trace, KissDataAndParameterFrames) {
    // The first byte holds the port in its high four bits and the command in the low four. Times
    // count in 10 ms steps, so 30 prints as 300 ms, and persistence prints as value plus one over
    // 256, so 63 gives 64/256. 0xff is tested as a whole byte, not as port 15. A parameter command
    // without its argument is a bad header, while Poll needs none.
    struct iface *k0 = attach("k0", &Kiss_type);
    const std::string ax = addr("QST", "N0CALL") + bytes({0x03, 0xf0}) + "hello";
    struct Case {
        std::string frame;
        std::string expect;
    } cases[] = {
        {bytes({0x00}) + ax, "KISS: Port 0 Data\nAX25: N0CALL->QST UI pid=Text\n"},
        {bytes({0x01, 30}), "KISS: Port 0 TX Delay: 300 ms\n"},
        {bytes({0x02, 63}), "KISS: Port 0 Persistence: 64/256\n"},
        {bytes({0x03, 10}), "KISS: Port 0 Slot time: 100 ms\n"},
        {bytes({0x04, 2}), "KISS: Port 0 TX Tail time: 20 ms\n"},
        {bytes({0x05, 1}), "KISS: Port 0 Duplex: Full\n"},
        {bytes({0x05, 0}), "KISS: Port 0 Duplex: Half\n"},
        {bytes({0x06, 7}), "KISS: Port 0 Hardware 7\n"},
        {bytes({0x0e}), "KISS: Port 0 Poll\n"},
        {bytes({0x09, 5}), "KISS: Port 0 code 9 arg 5\n"},
        {bytes({0xff}), "KISS: RETURN\n"},
        {bytes({0x01}), "KISS: Port 0 bad header\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(trace(k0, "10", IF_TRACE_IN, CLASS_KISS, c.frame),
                  "\nTIME - k0 recv:\n" + c.expect)
            << c.expect;
    // The monitoring layout drops the KISS line for data frames and names the port's interface in
    // parentheses instead.
    EXPECT_EQ(trace(k0, "310", IF_TRACE_IN, CLASS_KISS, bytes({0x00}) + ax),
              "(k0) N0CALL->QST\nhello\n");
    EXPECT_EQ(trace(k0, "310", IF_TRACE_IN, CLASS_KISS, bytes({0x01, 30})), "(k0) TX Delay: 300 ms\n");
}

TEST_F(Trace, KissFrameIsTracedOnItsPortsInterface) {
    struct iface *k0 = attach("k0", &Kiss_type);
    struct iface *k2 = attach("k2", &Kiss_type);
    struct iface *other = attach("other", &Kiss_type); // port 2 of another slot
    // xdev selects the Slip slot and port the entry in its kiss table. k0 and k2 share slot 3,
    // while other sits at port 2 of slot 4, so a lookup by port number alone could pick the wrong
    // interface.
    k0->xdev = k2->xdev = 3;
    other->xdev = 4;
    k2->port = other->port = 2;
    Slip[3].iface = Slip[3].kiss[0] = k0;
    Slip[3].kiss[2] = k2;
    Slip[4].iface = Slip[4].kiss[0] = other;
    Slip[4].kiss[2] = other;
    // Tracing is turned on for the interfaces that should not be chosen too, so a frame sent to
    // the wrong one prints under the wrong name rather than vanishing.
    run("trace other 10");
    run("trace k0 10");
    EXPECT_EQ(trace(k2, "10", IF_TRACE_IN, CLASS_KISS, bytes({0x21, 30})),
              "\nTIME - k2 recv:\nKISS: Port 2 TX Delay: 300 ms\n");
    // 0x21 is port 2, command 1, and 0x1e is 30, or 300 ms. The frame is handed to k0 but must
    // print as k2, whose flags are still set from the trace call above.
    struct mbuf *bp = qdata("\x21\x1e", 2);
    dump(k0, IF_TRACE_IN, CLASS_KISS, bp);
    EXPECT_EQ(masked(ktest_output()), "\nTIME - k2 recv:\nKISS: Port 2 TX Delay: 300 ms\n");
    // A port nobody attached stays on the serial interface.
    bp->data[0] = 0x51;
    dump(k0, IF_TRACE_IN, CLASS_KISS, bp);
    free_p(bp);
    EXPECT_EQ(masked(ktest_output()), "\nTIME - k0 recv:\nKISS: Port 5 TX Delay: 300 ms\n");
    // The slots point at interfaces that TearDown detaches, and Slip is global, so they are
    // cleared before the test ends.
    Slip[3] = {};
    Slip[4] = {};
}

// ---- NET/ROM ----

std::string nr_entry(const char *dest, const char *alias, const char *nbr, int q) {
    // One routing entry is 21 bytes: a 7-byte call, the alias, a 7-byte neighbour and one quality
    // byte. The alias must be passed as exactly six characters, padded with spaces, or the
    // following fields shift.
    return call(dest) + alias + call(nbr) + static_cast<char>(q);
}

TEST_F(Trace, NetromBroadcastPollAndDatagrams) {
    const std::string ui = addr("NODES", "N0CALL") + bytes({0x03, PID_NETROM});
    // A broadcast is 0xff, the six-character alias of the sender, then entries of 21 bytes. The 8
    // bytes of "trailing" are too few for another entry and must not be printed as one.
    const std::string bc = ui + "\xff" + "MYNODE" + nr_entry("K1ABC-1", "ABC   ", "K2DEF", 192) +
                           nr_entry("K3GHI", "#GHI  ", "K1ABC-1", 7) + "trailing";
    EXPECT_EQ(trace(ax0, "10", IF_TRACE_IN, CLASS_AX25, bc),
              Recv + "AX25: N0CALL->NODES UI pid=NET/ROM\n"
                     "NET/ROM Routing: MYNODE\n"
                     "             K1ABC-1  ABC              K2DEF    192\n"
                     "               K3GHI  #GHI           K1ABC-1      7\n");
    EXPECT_EQ(trace(ax0, "10", IF_TRACE_IN, CLASS_AX25, ui + "\xfe" + "MYNODE"),
              Recv + "AX25: N0CALL->NODES UI pid=NET/ROM\nNET/ROM Poll: MYNODE\n");

    // I frame carrying NET/ROM: network header, then the transport header.
    const std::string ifr = addr("K2DEF", "N0CALL") + bytes({0x00, PID_NETROM});
    // The network header is 15 bytes: source, destination and a time to live of 7.
    const std::string nh = call("K1ABC-1") + call("K9XYZ") + static_cast<char>(7);
    // A transport header is five bytes: two for the circuit, the two sequence numbers, and an
    // opcode with flags in its high bits. So 0x05 | 0x80 | 0x20 is an info frame with choke and
    // more set, and 0x06 | 0x40 an acknowledgement with NAK. A connect request adds a window byte
    // and two calls, 15 bytes; "short" can't fill them, and the compact layout then dumps from the
    // window byte 4, shown as a dot.
    struct Case {
        std::string tp;
        std::string full, compact;
    } cases[] = {
        {bytes({3, 4, 5, 6, 0x05 | 0x80 | 0x20}) + "data",
         "         info: ckt 3/4 txseq 5 rxseq 6 CHOKE MORE\n", " 5/6 CHOKE MORE\ndata\n"},
        {bytes({3, 4, 0, 6, 0x06 | 0x40}), "         info ack: ckt 3/4 txseq 0 rxseq 6 NAK\n",
         " ack 0/6 NAK\n"},
        {bytes({1, 2, 0, 0, 0x01, 4}) + call("K9XYZ-3") + call("K1ABC-1"),
         "         conn rqst: ckt 1/2 wnd 4 K9XYZ-3@K1ABC-1\n", " conn req 1/2 K9XYZ-3@K1ABC-1\n"},
        {bytes({1, 2, 8, 9, 0x02, 4}), "         conn ack: ur ckt 1/2 my ckt 8/9 wnd 4\n",
         " conn ack 1/2->8/9\n"},
        {bytes({1, 2, 0, 0, 0x03}), "         disc: ckt 1/2\n", " disc 1/2\n"},
        {bytes({1, 2, 0, 0, 0x04}), "         disc ack: ckt 1/2\n", " disc ack 1/2\n"},
        {bytes({0x0a, 0x0b, 0, 0, 0x00}), "         protocol family a, proto b\n", " [a/b]:\n"},
        {bytes({0, 0, 0, 0, 0x09}), "         unknown transport type 9\n",
         "         unknown transport type 9\n"},
        {bytes({1, 2, 0, 0, 0x01, 4}) + "short", "         bad transport header\n",
         " bad transport header\n0000  .short\n"},
    };
    // Each transport header is traced twice, because the full and the monitoring layout word the
    // same fields differently.
    for (const Case &c : cases) {
        EXPECT_EQ(trace(ax0, "10", IF_TRACE_IN, CLASS_AX25, ifr + nh + c.tp),
                  Recv + "AX25: N0CALL->K2DEF I NR=0 NS=0 pid=NET/ROM\n"
                         "NET/ROM: K1ABC-1->K9XYZ ttl 7\n" +
                      c.full)
            << c.full;
        EXPECT_EQ(trace(ax0, "310", IF_TRACE_IN, CLASS_AX25, ifr + nh + c.tp),
                  "(ax0) N0CALL->K2DEF I NET/ROM K1ABC-1->K9XYZ" + c.compact)
            << c.compact;
    }
    // Fourteen bytes hold both calls but not the time to live, so the header is one byte short.
    EXPECT_EQ(trace(ax0, "10", IF_TRACE_IN, CLASS_AX25, ifr + nh.substr(0, 14)),
              Recv + "AX25: N0CALL->K2DEF I NR=0 NS=0 pid=NET/ROM\nNET/ROM: bad header\n");
}

// ---- data dumps ----

TEST_F(Trace, HexAndAsciiDumpLayout) {
    const std::string ui = addr("QST", "N0CALL") + bytes({0x03, 0xf0});
    // Hex: the whole frame, 16 bytes a line, the text from column 55.
    std::string hex = trace(ax0, "210", IF_TRACE_IN, 12, "ABCDEFGHIJKLMNOP\x01\xc1\x7f\n");
    // The second line holds 4 of 16 bytes, so 12 missing columns of three characters leave 36
    // spaces before the text. The text column drops the high bit: 0xc1 shows as 'A' (0x41), while
    // 0x01, 0x7f and the line feed become dots.
    EXPECT_EQ(hex, Recv + "0000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 ABCDEFGHIJKLMNOP\n"
                          "0010  01 c1 7f 0a " + std::string(36, ' ') + ".A..\n");
    // Hex dumps repeat the headers the dumper decoded.
    hex = trace(ax0, "210", IF_TRACE_IN, CLASS_AX25, ui + "z");
    // These 16 bytes are the 14 of the address field, the control byte 03 and the PID f0, so the
    // dump starts at the beginning of the frame and not at its data.
    EXPECT_NE(hex.find("pid=Text\n0000  a2 a6 a8 40 40 40 e0 9c 60 86 82 98 98 61 03 f0 "),
              std::string::npos)
        << hex;
    // ASCII: only what follows the decoded headers, 64 bytes a line.
    std::string text(70, 'x');
    // Both bytes print as dots. Index 3 falls in the first line; index 64 opens the second, at
    // offset 0x40, where 6 of the 70 characters remain. Unlike the hex dump's text column, this
    // dump doesn't strip the high bit of 0xe9.
    text[3] = '\x1b';
    text[64] = '\xe9';
    EXPECT_EQ(trace(ax0, "110", IF_TRACE_IN, CLASS_AX25, ui + text),
              Recv + "AX25: N0CALL->QST UI pid=Text\n0000  xxx." + std::string(60, 'x') +
                  "\n0040  .xxxxx\n");
}

TEST_F(Trace, MonitoringLayoutShowsTextOrFallsBackToAscii) {
    const std::string ui = addr("APRS", "N0CALL", {"WIDE1-1*", "WIDE2-2"}) + bytes({0x03, 0xf0});
    // A carriage return, alone or before a line feed, ends a line once. Complete escape sequences
    // such as ESC[1;31m vanish, whereas in ESC X only the escape turns into a dot. The literal
    // after \x08 is split because the following c would be read as another hex digit. A bell makes
    // the whole text fall back to the dump, where the carriage return is a dot as well.
    struct Case {
        std::string data;
        std::string expect;
    } cases[] = {
        {"hello world\r", "hello world\n"},
        {"line one\r\nline two", "line one\nline two\n"},
        {"\x1b[1;31mRED\x1b[0m plain\r", "RED plain\n"},
        {"tab\there\r", "tab\there\n"},
        // Bytes a TNC shows as text but our terminal would act on.
        {"ab\x08" "c\x0b\x0c\x1a\x1bX\xb0\r", "ab.c....X.\n"},
        // Anything else: the ASCII dump.
        {std::string("bell\x07") + "\r", "0000  bell..\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(trace(ax0, "310", IF_TRACE_IN, CLASS_AX25, ui + c.data),
                  "(ax0) N0CALL->APRS WIDE1-1* WIDE2-2\n" + c.expect)
            << c.expect;
    EXPECT_EQ(trace(ax0, "301", IF_TRACE_OUT, CLASS_AX25,
                    addr("K1ABC", "N0CALL") + bytes({0x10 | 0x02, 0xf0}) + "ok\r"),
              "(ax0) N0CALL->K1ABC I!\nok\n");
    EXPECT_EQ(trace(ax0, "310", IF_TRACE_IN, CLASS_AX25,
                    addr("K1ABC", "N0CALL") + bytes({0x03, 0xcc}) + "x"),
              "(ax0) N0CALL->K1ABC IP x\n");
}

TEST_F(Trace, ColourSequences) {
    // Adding 4 to the palette number sends colours to outputs other than the console: 5 is 4 + 1,
    // 6 is 4 + 2, and a plain 2 leaves the captured output uncoloured.
    TraceColor = 5; // palette 1, also off the console
    const std::string ui = addr("QST", "N0CALL") + bytes({0x03, 0xf0}) + "a";
    EXPECT_EQ(trace(ax0, "101", IF_TRACE_OUT, CLASS_AX25, ui),
              "\033[1;37m\nTIME - ax0 sent:\n\033[0;37mAX25: N0CALL->QST UI pid=Text\n"
              "0000  \033[36ma\033[37m\n");
    TraceColor = 6; // palette 2
    EXPECT_EQ(trace(ax0, "10", IF_TRACE_IN, CLASS_AX25, ui),
              "\033[32m\nTIME - ax0 recv:\n\033[37mAX25: N0CALL->QST UI pid=Text\n");
    TraceColor = 2; // a colour for the console only
    EXPECT_EQ(trace(ax0, "10", IF_TRACE_IN, CLASS_AX25, ui), Recv + "AX25: N0CALL->QST UI pid=Text\n");
}

// Every byte value in every field and layout: nothing below space but the
// line feed, nothing above '~', ever reaches the output.
TEST_F(Trace, NoControlByteReachesTheTerminal) {
    std::string all;
    for (int c = 0; c < 256; c++)
        all += static_cast<char>(c);
    // Calls whose characters decode to control bytes.
    const std::string shifted = bytes({0, 2, 4, 6, 8, 10, 0x60, 12, 14, 16, 18, 20, 22, 0x61});
    const std::string ui = bytes({0x03, 0xf0});
    // Besides plain text and the odd calls, the control bytes are placed in a routing broadcast
    // (alias and two 21-byte entries) and in the 15-byte network header and the calls of a connect
    // request.
    const std::string frames[] = {
        addr("QST", "N0CALL") + ui + all,
        shifted + ui + all,
        addr("NODES", "N0CALL") + bytes({0x03, PID_NETROM, 0xff}) + all.substr(0, 6) +
            all.substr(1, 21) + all.substr(100, 21),
        addr("K1", "N0CALL") + bytes({0x00, PID_NETROM}) + all.substr(1, 15) +
            bytes({1, 2, 0, 0, 1, 4}) + all.substr(2, 14),
    };
    for (const char *flags : {"10", "110", "210", "310"}) {
        for (const std::string &f : frames) {
            std::string out = trace(ax0, flags, IF_TRACE_IN, CLASS_AX25, f);
            EXPECT_FALSE(out.empty());
            // This relies on SetUp turning colour off, since a colour sequence holds an escape
            // byte. Bytes from 0x80 up fail the test whether char is signed or not: they are
            // either negative or above 0x7e.
            for (char c : out)
                ASSERT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7e))
                    << flags << ": byte " << (c & 0xff) << " in\n" << out;
        }
    }
}

// Every prefix of frames that use each decoder: each dump reads only what
// is there (exact-size buffers, checked by the sanitizer) and leaks nothing.
TEST_F(Trace, FramesCutShortAreNotReadPastTheirEnd) {
    struct iface *k0 = attach("k0", &Kiss_type);
    // The frames cover digipeaters, FRMR reasons, a first segment carrying a NET/ROM connect
    // request, a routing broadcast and a KISS parameter. In the segment, 7 is the time to live and
    // the bytes after it begin the transport header.
    const std::string frames[] = {
        bytes({0x00}) + addr("QST", "N0CALL", {"WIDE1-1*", "WIDE2-2"}) + bytes({0x03, 0xf0}) + "t",
        bytes({0x00}) + addr("K1", "N0CALL") + bytes({AX_FRMR, AX_SABM, 0x8c, 0x0f}),
        bytes({0x00}) + addr("K1", "N0CALL") + bytes({0x00, PID_SEGMENT, 0x81, PID_NETROM}) +
            call("K1ABC") + call("K2DEF") + bytes({7, 1, 2, 0, 0, 1, 4}) + call("K3") + call("K4"),
        bytes({0x00}) + addr("NODES", "N0CALL") + bytes({0x03, PID_NETROM, 0xff}) + "ALIAS " +
            nr_entry("K1ABC", "ABC   ", "K2DEF", 9),
        bytes({0x04, 0x05}),
    };
    for (const char *flags : {"10", "210", "310"}) {
        for (const std::string &f : frames) {
            // Cutting starts at one byte, as the empty frame has its own test. Even the shortest
            // prefix must print something, and trace checks each time that the frame is unchanged.
            for (size_t n = 1; n <= f.size(); n++) {
                std::string out = trace(k0, flags, IF_TRACE_IN, CLASS_KISS, f.substr(0, n));
                EXPECT_FALSE(out.empty()) << n;
            }
        }
    }
    // A complete address field with no control byte is not a bad header: the calls are printed and
    // the line ends there.
    EXPECT_EQ(trace(k0, "10", IF_TRACE_IN, CLASS_KISS, bytes({0x00}) + addr("QST", "N0CALL")),
              "\nTIME - k0 recv:\nKISS: Port 0 Data\nAX25: N0CALL->QST\n");
}

// ---- no broadcasts ----

TEST_F(Trace, NoBroadcastsTracesOnlyFramesForThisStation) {
    // The view supplies two more calls that count as this station, next to the interface's own
    // address. TearDown removes the hook again.
    If_hooks.axview = [](struct iface *, struct if_axview *v) {
        snprintf(v->bbs, sizeof v->bbs, "N0CALL-1");
        snprintf(v->cdigi, sizeof v->cdigi, "XDIGI");
    };
    const std::string tail = bytes({0x03, 0xf0}) + "x";
    const std::string head = "AX25: K1ABC->";
    for (const char *to : {"N0CALL", "N0CALL-1", "XDIGI"})
        EXPECT_EQ(trace(ax0, "1010", IF_TRACE_IN, CLASS_AX25, addr(to, "K1ABC") + tail),
                  Recv + head + to + " UI pid=Text\n")
            << to;
    // The SSID is part of the match: N0CALL-2 is a stranger although N0CALL and N0CALL-1 are
    // accepted.
    for (const char *to : {"QST", "N0CALL-2", "K2DEF"})
        EXPECT_EQ(trace(ax0, "1010", IF_TRACE_IN, CLASS_AX25, addr(to, "K1ABC") + tail), "") << to;
    // Output is not filtered, and without the flag everything is traced.
    EXPECT_NE(trace(ax0, "1011", IF_TRACE_OUT, CLASS_AX25, addr("QST", "N0CALL") + tail), "");
    EXPECT_NE(trace(ax0, "10", IF_TRACE_IN, CLASS_AX25, addr("QST", "K1ABC") + tail), "");

    struct iface *k0 = attach("k0", &Kiss_type);
    // attach leaves hwaddr null, so the KISS interface needs its own call before the filter can
    // match one. The destination is then looked for behind the KISS type byte.
    k0->hwaddr = static_cast<char *>(mallocw(ADDR_LEN));
    memcpy(k0->hwaddr, call("N0CALL").data(), ADDR_LEN);
    EXPECT_EQ(trace(k0, "1010", IF_TRACE_IN, CLASS_KISS, bytes({0x00}) + addr("QST", "K1") + tail),
              "");
    EXPECT_NE(trace(k0, "1010", IF_TRACE_IN, CLASS_KISS, bytes({0x00}) + addr("N0CALL", "K1") + tail),
              "");
    // A TNC parameter frame is nobody's.
    EXPECT_EQ(trace(k0, "1010", IF_TRACE_IN, CLASS_KISS, bytes({0x01, 0x05})), "");
}

// ---- raw dump ----

TEST_F(Trace, RawDumpOnlyWithRawFlag) {
    run("trace ax0 11");
    // The length is passed because the data contains a zero byte, and the literal is split so that
    // "ab" isn't read as part of the hex escape.
    struct mbuf *bp = qdata("\xc0\x00" "ab\xc0", 5);
    raw_dump(ax0, IF_TRACE_OUT, bp);
    EXPECT_EQ(ktest_output(), "");
    // The word adds the raw flag to the direction flags already set, so nothing else has to be
    // given again.
    run("trace ax0 raw");
    raw_dump(ax0, IF_TRACE_OUT, bp);
    raw_dump(ax0, IF_TRACE_IN, bp);
    free_p(bp);
    // Five bytes leave 11 empty columns of three characters, 33 spaces. With the high bit dropped,
    // 0xc0 shows as '@'.
    std::string line = "0000  c0 00 61 62 c0 " + std::string(33, ' ') + "@.ab@\n";
    EXPECT_EQ(ktest_output(), "\n******* raw packet dump (send ax0)\n" + line + "*******\n" +
                                  "\n******* raw packet dump (recv ax0)\n" + line + "*******\n");
}

// ---- the trace command ----

TEST_F(Trace, FlagWordsAndStatusLines) {
    // Each row gives the flags before, the word typed, and the flags and status after. Words may
    // be shortened and ignore case. The dump kind is one field, not separate flags: "a" turns
    // 0x0210 into 0x0110, and "-a" clears 0x0310 to 0x0010. "-b" sets the no-broadcast bit and
    // "broad" clears it. A number replaces the whole word, and a word that is neither ends up as
    // 0.
    struct Case {
        uint16 before;
        const char *word;
        uint16 after;
        const char *status;
    } cases[] = {
        {0x0000, "in", 0x0010, "ax0: input (headers only)\n"},
        {0x0011, "-", 0x0001, "ax0: output (headers only)\n"}, // "-input" comes first
        {0x0010, "o", 0x0011, "ax0: input output (headers only)\n"},
        {0x0011, "-o", 0x0010, "ax0: input (headers only)\n"},
        {0x0010, "-b", 0x1010, "ax0: input - no broadcasts (headers only)\n"},
        {0x1010, "broad", 0x0010, "ax0: input (headers only)\n"},
        {0x0000, "r", 0x2000, "ax0: (headers only) Raw output\n"},
        {0x2001, "-raw", 0x0001, "ax0: output (headers only)\n"},
        {0x0210, "a", 0x0110, "ax0: input (ASCII dump)\n"},
        {0x0310, "-a", 0x0010, "ax0: input (headers only)\n"},
        {0x0110, "hex", 0x0210, "ax0: input (Hex/ASCII dump)\n"},
        {0x0210, "-hex", 0x0110, "ax0: input (ASCII dump)\n"},
        {0x2311, "1011", 0x1011, "ax0: input output - no broadcasts (headers only)\n"},
        {0x0000, "2310", 0x2310, "ax0: input (Monitoring) Raw output\n"},
        {0x0000, "INPUT", 0x0010, "ax0: input (headers only)\n"},
        {0x0011, "nonsense", 0x0000, "ax0: tracing off\n"},
        {0x0300, "0", 0x0000, "ax0: tracing off\n"},
    };
    for (const Case &c : cases) {
        // The flags are stored directly, so a row doesn't depend on the one before it.
        ax0->trace = c.before;
        int rc = -1;
        EXPECT_EQ(run(std::string("trace ax0 ") + c.word, &rc), c.status) << c.word;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(ax0->trace, c.after) << c.word;
    }
    ax0->trace = 0x0110;
    // Asking for the status finds the interface whatever the case of its name and must leave the
    // flags as they were.
    EXPECT_EQ(run("trace AX0"), "ax0: input (ASCII dump)\n");
    EXPECT_EQ(ax0->trace, 0x0110);
    EXPECT_EQ(run("trace"), "ax0: input (ASCII dump)\nloopback: tracing off\nencap: tracing off\n");
    int rc = 0;
    EXPECT_EQ(run("trace nosuch in", &rc), "Interface \"nosuch\" unknown\n");
    EXPECT_EQ(rc, 1);
}

TEST_F(Trace, TraceToFileAndBack) {
    // mkdtemp writes the final name into this array, so it can't be a pointer to a literal.
    char dir[] = "/tmp/krov-trace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/trace.log";
    EXPECT_EQ(run("trace ax0 10 " + path), "ax0: input (headers only) trace file: " + path + "\n");
    ASSERT_NE(ax0->trfile, nullptr);
    struct mbuf *bp = qdata("\x00", 1);
    dump(ax0, IF_TRACE_IN, CLASS_AX25, bp);
    // While a trace file is open, the frame goes there and nothing reaches the caller's output.
    EXPECT_EQ(ktest_output(), "");
    // A new flags word drops the file and returns to the caller's output.
    EXPECT_EQ(run("trace ax0 11"), "ax0: input output (headers only)\n");
    EXPECT_EQ(ax0->trfile, nullptr);
    // The file is read only after the new flags word has closed it, when its buffered text is on
    // disk.
    EXPECT_EQ(masked(read_file(path)), Recv + "AX25:  bad header!\n");
    dump(ax0, IF_TRACE_IN, CLASS_AX25, bp);
    EXPECT_EQ(masked(ktest_output()), Recv + "AX25:  bad header!\n");
    free_p(bp);

    std::string bad = std::string(dir) + "/no/such/dir/x";
    // A file that can't be opened doesn't cancel the command: the flags still take effect and the
    // trace goes to the caller's output.
    EXPECT_EQ(run("trace ax0 10 " + bad),
              "Can't open socket for " + bad + "\nax0: input (headers only)\n");
    EXPECT_EQ(ax0->trfile, nullptr);
    // The file has to go first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(Trace, RemovetraceStopsTracesToThisOutput) {
    struct iface *ax1 = attach("ax1", &Ax_type);
    run("trace ax0 11");
    run("trace ax1 11");
    // ax1 gives up its hold on the output socket before the number is overwritten, as nothing
    // could close it through ax1 afterwards.
    close_s(ax1->trsock);
    ax1->trsock = -1; // as if another session's: not this process's output
    int out = ax0->trsock;
    EXPECT_EQ(out, Curproc->output);
    // Interfaces are chosen by comparing their trace socket with this process's output. ax0
    // matches and loses both flags and socket; ax1, now at -1, keeps its 0x11.
    removetrace();
    EXPECT_EQ(ax0->trace, 0);
    EXPECT_EQ(ax0->trsock, -1);
    EXPECT_EQ(ax1->trace, 0x11);
    EXPECT_EQ(run("trace ax0"), "ax0: tracing off\n");
}

} // namespace
