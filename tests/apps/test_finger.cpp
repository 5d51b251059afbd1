// Finger request lines: what name a request asks for, and which names stay
// inside the finger directory.
#include <gtest/gtest.h>

#include <string>

#include "apps/finger.h"

TEST(Finger, RequestLineGivesTheName) {
    struct {
        const char *line, *name;
    } cases[] = {
        {"n0krv\r\n", "n0krv"}, {"\r\n", ""},       {"", ""},
        {"/W n0krv\r\n", "n0krv"}, {"/w\r\n", ""}, {"  help \n", "help"},
        {"/Wx\r\n", "/Wx"},     {"a b\r\n", "a b"},
    };
    for (const auto &c : cases) {
        std::string buf = c.line;
        EXPECT_STREQ(finger_request(buf.data()), c.name) << '"' << c.line << '"';
    }
}

TEST(Finger, NamesThatLeaveTheDirectoryAreRefused) {
    struct {
        const char *name;
        int ok;
    } cases[] = {
        {"n0krv", 1},   {"sub/x", 1},       {"a/../b", 1},  {"..x", 1},     {"./n0krv", 1},
        {"../x", 0},    {"..", 0},          {"a/../../x", 0}, {"/etc/passwd", 0},
        {"..\\x", 0},   {"a//..//..", 0},   {"\\x", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(finger_name_ok(c.name), c.ok) << c.name;
}
