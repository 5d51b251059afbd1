// Expiry as the station runs it: the "Expiry" process from the command,
// waiting while FBB proposals are out, one run at a time, and the timer
// listing. The test owns the clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "console/main.h"
#include "mailbox/mbxcmd.h"
#include "mailbox/store.h"
#include "support/ktest.h"

static void writefile(const std::string &p, const std::string &s) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

static std::string message(long id, time_t when) {
    char date[64], buf[512];
    // gmtime matches the literal "UTC" that the text below puts after the date; the same string
    // serves for both the Received and the Date line.
    strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S", gmtime(&when));
    snprintf(buf, sizeof(buf),
             "From a@b Thu Jan 23 21:58:04 2025\nReceived: by n0krv (KROV2.0) with SMTP\n"
             "\tid AA%ld ; %s UTC\nDate: %s UTC\nTo: bob\n\nBody.\n\n",
             id, date, date);
    // The return type copies buf into a std::string, so the local array may go out of scope.
    return buf;
}

class Expiry : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        ktest_init();
        char tmpl[] = "/tmp/krov-expire-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mkdir((dir + "/mail").c_str(), 0755);
        // These globals are plain char pointers, so they get heap copies that outlive the
        // temporary strings built here.
        Mailspool = strdup((dir + "/mail").c_str());
        Mailqdir = strdup((dir + "/mail").c_str());
        Arealist = strdup((dir + "/areas").c_str());
        Expirefile = strdup((dir + "/expire.dat").c_str());
        Uselog = 0;
    }
    void TearDown() override { ktest_rmtree(dir); }
};

TEST_F(Expiry, RunWaitsForFbbProposalsAndRunsOnce) {
    time_t now = time(nullptr);
    // One message is 30 days old and one is new, so a finished run must leave just id 2.
    writefile(dir + "/mail/bob.txt", message(1, now - 30 * 86400) + message(2, now));
    writefile(dir + "/expire.dat", "bob\n");
    // The count must be up before the command is given, or the run could go through before the
    // wait is tested.
    FBBSendingCnt = 1;
    ktest_capture_begin();
    ktest_command("expire now");
    ktest_command("expire now"); // a second request while one runs: ignored
    ktest_advance(40);
    EXPECT_EQ(Eproc, 1);
    EXPECT_EQ(MsgsInMbx("bob"), 0); // not even indexed yet: the run waits
    // The count has to be 0 before the call that announces the end, because a run that looks again
    // must find nothing outstanding.
    FBBSendingCnt = 0;
    mbx_fbb_done();
    // The run may need several turns of the scheduler; the loop stops early once Eproc falls to 0
    // and gives up after 200 ticks.
    for (int i = 0; i < 10 && Eproc; i++)
        ktest_advance(20);
    EXPECT_EQ(Eproc, 0);
    EXPECT_EQ(MsgsInMbx("bob"), 1);
    struct mailindex ind = {};
    // get_index fills strings that belong to ind, so free_index has to follow.
    ASSERT_EQ(get_index(1, "bob", &ind), 0);
    EXPECT_EQ(ind.msgid, 2);
    free_index(&ind);
    EXPECT_EQ(ktest_command("expire 6"), "");
    EXPECT_EQ(ktest_command("expire"), "timer: 6/6 hrs\n");
    // One hour in ticks plus one, so that a full hour has surely passed. Just under five of the
    // six hours are left, which shows as 4 or 5 depending on rounding.
    ktest_advance(3600000 / MSPTICK + 1);
    std::string left = ktest_command("expire");
    EXPECT_TRUE(left == "timer: 4/6 hrs\n" || left == "timer: 5/6 hrs\n") << left;
    ktest_capture_end();
}
