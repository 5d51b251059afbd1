// KISS framing of TCP streams: what the modem and client connections
// decode, including garbage and frames past the cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iface/kissstream.h"

namespace {

std::vector<std::string> decode(struct kissdec &d, const std::string &in, int *toolong = nullptr) {
    std::vector<std::string> out;
    for (unsigned char c : in)
        switch (d.feed(c)) {
        case kissdec::FRAME:
            out.push_back(d.frame);
            break;
        case kissdec::TOOLONG:
            if (toolong != nullptr)
                ++*toolong;
            break;
        case kissdec::NONE:
            break;
        }
    return out;
}

TEST(KissStream, EncodeEscapesAndRoundTrips) {
    std::string enc;
    const uint8_t data[] = {0xc0, 0xdb, 0x41};
    kiss_append(enc, 0x00, data, sizeof data);
    EXPECT_EQ(enc, std::string("\xc0\x00\xdb\xdc\xdb\xdd\x41\xc0", 8));
    // A type byte that needs escaping is escaped too.
    enc.clear();
    kiss_append(enc, 0xc0, data, 0);
    EXPECT_EQ(enc, std::string("\xc0\xdb\xdc\xc0", 4));

    struct kissdec d;
    std::string all;
    for (int i = 0; i < 3; i++)
        kiss_append(all, i << 4, data, sizeof data);
    auto got = decode(d, all);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], std::string("\x20\xc0\xdb\x41", 4));
}

TEST(KissStream, EmptyFramesEscapeErrorsAndBackToBackFends) {
    struct kissdec d;
    EXPECT_TRUE(decode(d, std::string("\xc0\xc0\xc0", 3)).empty());
    auto got = decode(d, std::string("\xc0\x00\xdb\x41\xc0\xc0\x00\x42\xc0", 9));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string("\x00\x41", 2));
    EXPECT_EQ(got[1], std::string("\x00\x42", 2));
    EXPECT_EQ(d.errors, 1u);
}

TEST(KissStream, FramePastTheCapIsSkippedToTheNextFend) {
    struct kissdec d;
    d.max = 2048;
    int toolong = 0;
    // A 100 KB frame, then a good one: reported once, the good one survives,
    // and the buffer never held more than the cap.
    std::string in = "\xc0" + std::string(100 * 1024, '\x55') + "\xc0" + std::string("\x00\x41\xc0", 3);
    auto got = decode(d, in, &toolong);
    EXPECT_EQ(toolong, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::string("\x00\x41", 2));
    // Exactly the cap is still a frame.
    std::string edge = "\xc0" + std::string(2048, '\x01') + "\xc0";
    got = decode(d, edge, &toolong);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 2048u);
    EXPECT_EQ(toolong, 1);
}

} // namespace
