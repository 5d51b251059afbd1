// Forward file parsing: blocks, poll flags, time windows, connect and script
// lines, area lines with destination overrides, and which block applies.
#include <gtest/gtest.h>

#include <string>

#include "mail/fwdfile.h"

static const char *File =
    "# forward file\n"
    "\n"
    "N0ABC 0823 P\n"
    "tcp 192.0.2.7 6300\n"
    "# comment in the script\n"
    "+login:\n"
    "*30\n"
    ".n0krv\n"
    "+Password:\n"
    "@\n"
    ".secret\n"
    "!\n"
    "&2\n"
    "general\n"
    "uk.packet ALLUK\n"
    "-----\n"
    "n1xyz-3 2206\n"
    "skip\n"
    "n1xyz\n"
    "-\n"
    "lonely\n"          // no connect line: dropped
    "-\n"
    "wx P 1214 0001\n"
    "ax25 ax0 wx digi1 digi2\n"
    "@ 10\n"
    "wxarea\n";

TEST(FwdFile, ParsesBlocks) {
    auto b = fwd_parse(File);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].name, "N0ABC");
    EXPECT_TRUE(b[0].poll);
    ASSERT_EQ(b[0].windows.size(), 1u);
    EXPECT_EQ(b[0].windows[0].first, 8);
    EXPECT_EQ(b[0].windows[0].last, 23);
    EXPECT_EQ(b[0].connect, "tcp 192.0.2.7 6300");
    std::string ops;
    for (auto &s : b[0].script)
        ops += s.op;
    EXPECT_EQ(ops, "+*.+@.!&");
    EXPECT_EQ(b[0].script[0].text, "login:");
    EXPECT_EQ(b[0].script[1].text, "30");
    ASSERT_EQ(b[0].areas.size(), 2u);
    EXPECT_EQ(b[0].areas[1].name, "uk.packet");
    EXPECT_EQ(b[0].areas[1].opt_dest, "ALLUK");
    EXPECT_EQ(b[0].areas[0].opt_dest, "");
    // "-" and an SSID do not belong to the name.
    EXPECT_EQ(b[1].name, "n1xyz");
    EXPECT_TRUE(fwd_skip(b[1]));
    EXPECT_FALSE(b[1].poll);
    EXPECT_EQ(b[2].name, "wx");
    EXPECT_TRUE(b[2].poll);
    EXPECT_EQ(b[2].windows.size(), 2u);
    ASSERT_EQ(b[2].script.size(), 1u);
    EXPECT_EQ(b[2].script[0].text, " 10");
}

TEST(FwdFile, TimeWindows) {
    auto b = fwd_parse(File);
    struct {
        int block, hour;
        bool applies;
    } cases[] = {
        {0, 7, false}, {0, 8, true}, {0, 23, true}, {0, 0, false},
        {1, 22, true}, {1, 3, true}, {1, 6, true}, {1, 7, false}, {1, 21, false}, // across midnight
        {2, 0, true},  {2, 1, true}, {2, 12, true}, {2, 15, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(fwd_applies(b[c.block], c.hour), c.applies) << c.block << " at " << c.hour;
    EXPECT_EQ(fwd_find(b, "n0abc", 9), &b[0]);
    EXPECT_EQ(fwd_find(b, "N0ABC", 3), nullptr);
    EXPECT_EQ(fwd_find(b, "nobody", 9), nullptr);
}

TEST(FwdFile, OddInput) {
    // A long line is cut at 127 characters and its rest does not become a
    // line of its own; CR LF line ends are fine.
    std::string f = "bbs\r\ntcp host\r\n" + std::string(300, 'a') + "\r\n-\r\n";
    auto b = fwd_parse(f);
    ASSERT_EQ(b.size(), 1u);
    ASSERT_EQ(b[0].areas.size(), 1u);
    EXPECT_EQ(b[0].areas[0].name.size(), 127u);
    EXPECT_TRUE(fwd_parse("").empty());
    EXPECT_TRUE(fwd_parse("---\n#\n\n").empty());
    // Passwords typed by the script stay out of traces.
    EXPECT_EQ(fwd_masked("secret", "Password:"), "********");
    EXPECT_EQ(fwd_masked("c n0abc", "cmd:"), "c n0abc");
}
