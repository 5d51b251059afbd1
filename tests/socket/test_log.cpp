// System log: the daily file name, the line format, escaping of control
// characters, long messages, and logging switched off.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "console/main.h"
#include "socket/socket.h"
#include "support/ktest.h"

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_logsdir_ = LogsDir;
        saved_uselog_ = Uselog;
        char tmpl[] = "/tmp/krov-logs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        LogsDir = dir_.data();
        Uselog = 1;
    }
    void TearDown() override
    {
        LogsDir = saved_logsdir_;
        Uselog = saved_uselog_;
        ktest_rmtree(dir_);
    }
    std::string contents()
    {
        std::ifstream in(logfile_name(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    int entries()
    {
        int n = 0;
        DIR *d = opendir(dir_.c_str());
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                n++;
        closedir(d);
        return n;
    }

    char *saved_logsdir_ = nullptr;
    int saved_uselog_ = 0;
    std::string dir_;
};

TEST_F(LogTest, FileIsNamedForTheDay)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char want[32];
    snprintf(want, sizeof(want), "/%02d%.3s%02d", tm.tm_mday, &months[3 * tm.tm_mon],
             tm.tm_year % 100);
    EXPECT_EQ(std::string(logfile_name()), dir_ + want);
}

TEST_F(LogTest, LinesHaveTimeAndMessage)
{
    log(-1, "KROV %s was started (availmem=%lu)", "2.0 (Linux)", 12345UL);
    log(9999, "no such socket: %d", 7); // no peer to name
    std::string text = contents();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(
        "^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]  - KROV 2\\.0 \\(Linux\\) was started \\(availmem=12345\\)\n"
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]  - no such socket: 7\n$")))
        << text;
}

// A socket with a peer puts the peer's printable name between the time and
// the message; a file socket's peer is its file name.
TEST_F(LogTest, PeerIsNamed)
{
    ktest_init();
    std::string out = dir_ + "/o";
    int s = sockfopen(out.c_str(), "w");
    ASSERT_GE(s, 0);
    log(s, "MBOX login: %s", "fred");
    close_s(s);
    std::string text = contents();
    EXPECT_TRUE(std::regex_match(text, std::regex(
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]  " + out + " - MBOX login: fred\n")))
        << text;
}

// Outside text (a callsign, a command) must not be able to start a log
// line of its own.
TEST_F(LogTest, ControlCharactersAreEscaped)
{
    log(-1, "login: %s", "joe\n12:00:00  - forged\r\t\x01\x1b[2J\x7f end");
    std::string text = contents();
    ASSERT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_NE(text.find("  - login: joe\\n12:00:00  - forged\\r\\t\\x01\\x1b[2J\\x7f end\n"),
              std::string::npos)
        << text;
}

TEST_F(LogTest, LongMessagesAreWrittenWhole)
{
    std::string big(20000, 'a');
    big += "END";
    log(-1, "%s", big.c_str());
    std::string text = contents();
    EXPECT_EQ(text.size(), 9 + 3 + big.size() + 1);
    EXPECT_EQ(text.substr(text.size() - 4), "END\n");
}

TEST_F(LogTest, LogOffWritesNothing)
{
    Uselog = 0;
    log(-1, "not %s", "written");
    EXPECT_EQ(entries(), 0);
    Uselog = 1;
    log(-1, "written");
    EXPECT_EQ(entries(), 1);
}

} // namespace
