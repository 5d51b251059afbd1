// The POP3 helpers whose mistakes would open a door: the users file
// (plain and crypt(3) passwords, comments, long lines, names compared
// exactly), the area names a login may map to, and the client's window.
#include <gtest/gtest.h>
#include <crypt.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "mail/pop3.h"

TEST(Pop3, UsersFile) {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/krov-pop3-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/popusers";
    // crypt_r needs its work area zeroed before the first call.
    struct crypt_data cd = {};
    std::string hash = crypt_r("hashed", "$6$krovsalt$", &cd);
    std::string longline(300, 'x');
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the checks read it.
    std::ofstream(path) << "# comment:secret\n"
                        << "fred:secret:Fred Bloggs\n"
                        << "bare:nopass\n"
                        << "h:" << hash << ":crypt\n"
                        << longline << "\n"
                        << "tail:" << longline << "\n"
                        << "Fred:other:\n";
    // A password ends at the next colon, so "secret:Fred Bloggs" fails. The stored hash given as
    // the password fails too, because a crypt entry is compared only after hashing.
    struct {
        const char *user, *pass;
        int want;
    } cases[] = {
        {"fred", "secret", 1}, {"fred", "Secret", 0}, {"fred", "secre", 0},
        {"fred", "secret:Fred Bloggs", 0}, {"Fred", "other", 1}, {"FRED", "secret", 0},
        {"bare", "nopass", 1}, {"h", "hashed", 1}, {"h", hash.c_str(), 0},
        {"# comment", "secret", 0}, {"tail", "x", 0}, {"nobody", "", 0}, {"", "", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(pop_checkuser(path.c_str(), c.user, c.pass), c.want) << c.user << " / " << c.pass;
    // A file that cannot be opened gives -1, distinct from the 0 of a wrong login.
    EXPECT_EQ(pop_checkuser((std::string(dir) + "/missing").c_str(), "fred", "secret"), -1);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(Pop3, AreaNames) {
    for (const char *ok : {"fred", "n0krv", "uk.packet", "a_b-c"})
        EXPECT_EQ(pop_areaname_ok(ok), 1) << ok;
    for (const char *bad : {"", "../etc", ".hidden", "a..b", "a/b", "a\\b", "a b",
                            "0123456789012345678901234567890123456789012345678901234567890123456789"})
        EXPECT_EQ(pop_areaname_ok(bad), 0) << bad;
}

TEST(Pop3, TimeWindow) {
    // Times are hhmm as plain integers. The low end is inside and the high end outside: 800 is
    // open, 1700 is not. When low is above high the window runs over midnight, so 2200-600 admits
    // 2330 and 300 but not 600. Limits of -1, or two equal ones, leave it open.
    struct {
        int now, low, high, want;
    } cases[] = {
        {1200, -1, -1, 1}, {800, 800, 1700, 1}, {1659, 800, 1700, 1}, {1700, 800, 1700, 0},
        {759, 800, 1700, 0}, {2330, 2200, 600, 1}, {300, 2200, 600, 1}, {600, 2200, 600, 0},
        {1200, 2200, 600, 0}, {0, 0, 0, 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(pop_window_open(c.now, c.low, c.high), c.want) << c.now << " " << c.low << "-" << c.high;
}
