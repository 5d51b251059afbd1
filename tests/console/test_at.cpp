// Timed commands: time forms and their messages, next-run times across
// daylight-saving changes, listing and cancelling, running once and
// recurring, the wall clock against the tick clock, job numbers and the
// pending-job bound, and quoting a recurring command back.
//
// The test owns both clocks: At_clock is the host wall clock the jobs are
// due by, and ktest_advance() moves the tick clock their timers run on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "console/at.h"
#include "console/cmdparse.h"
#include "start/cmdtab.h"
#include "console/main.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "support/ktest.h"

namespace {

int64_t Wall_ms; // the wall clock handed to the jobs
int64_t wall_clock(void) { return Wall_ms; }

// Host time of a UTC date and time "YYYY-mm-dd HH:MM:SS".
time_t utc(const char *text) {
    struct tm tm{};
    EXPECT_NE(strptime(text, "%Y-%m-%d %H:%M:%S", &tm), nullptr) << text;
    return timegm(&tm);
}

// Local time text with its zone, e.g. "2024-03-31 23:59:05 CEST".
std::string local(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S %Z", &tm);
    return buf;
}

struct proc *find_proc(const char *name) {
    std::vector<struct proc *> heads = {Rdytab, Susptab};
    for (struct proc *w : Waittab)
        heads.push_back(w);
    for (struct proc *pp : heads)
        for (; pp != nullptr; pp = pp->next)
            if (strcmp(pp->name, name) == 0)
                return pp;
    return nullptr;
}

class At : public ::testing::Test {
protected:
    void SetUp() override {
        ktest_init();
        ktest_capture_begin();
        const char *tz = getenv("TZ");
        had_tz = tz != nullptr;
        if (had_tz)
            saved_tz = tz;
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        saved_uselog = Uselog;
        Uselog = 0;
        At_clock = wall_clock;
        // Wednesday 12 June 2024, 10:20:30 CEST.
        Wall_ms = static_cast<int64_t>(utc("2024-06-12 08:20:30")) * 1000;
        at_reset(1);
        // An AT handler inherits the timer process's output; point it here.
        timer = find_proc("timer");
        ASSERT_NE(timer, nullptr);
        saved_timer_output = timer->output;
        timer->output = Curproc->output;
    }
    void TearDown() override {
        at_reset(1);
        ktest_settle();
        timer->output = saved_timer_output;
        At_clock = nullptr;
        Uselog = saved_uselog;
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        ktest_capture_end();
    }
    int run(const char *text) {
        std::vector<char> line(text, text + strlen(text) + 1);
        return cmdparse(Cmds, line.data(), nullptr);
    }
    // Both clocks move on by `sec` seconds; the tick clock by a tick more,
    // since timers count whole ticks.
    void advance(int64_t sec) { advance2(sec, sec); }
    void advance2(int64_t wall_sec, int64_t tick_sec) {
        Wall_ms += wall_sec * 1000;
        ktest_advance(static_cast<int>(tick_sec * 1000 / MSPTICK + 2));
    }
    void set_wall(const char *utctext) { Wall_ms = static_cast<int64_t>(utc(utctext)) * 1000; }
    time_t now() const { return static_cast<time_t>(Wall_ms / 1000); }

    struct proc *timer = nullptr;
    int saved_timer_output = -1;
    int saved_uselog = 0;
    bool had_tz = false;
    std::string saved_tz;
};

const std::string Usage = "Usage:\nat yymmddhhmm <cmd>\nat dhhmm <cmd>\nat hhmm <cmd>\nat mm <cmd>\n"
                          "at now+hhmm <cmd>\nat k <id num> <id num> ...\n";

// ---- time forms ----

TEST_F(At, TimeFormsAndBadForms) {
    // From Wednesday 2024-06-12 10:20:30 CEST; "" means refused.
    struct Case {
        const char *when_text;
        const char *due;
    } cases[] = {
        {"2406121030", "2024-06-12 10:30:05 CEST"},
        {"2406121021", "2024-06-12 10:21:05 CEST"},
        {"2406121020", ""}, // 10:20:05 has passed
        {"6912312359", "2069-12-31 23:59:05 CET"},
        {"7001010000", ""}, // 1970: passed
        {"9912312359", ""}, // 1999: passed
        {"2802290000", "2028-02-29 00:00:05 CET"},
        {"2702290000", ""},
        {"2404310000", ""},
        {"2499120000", ""},
        {"2413010000", ""},
        {"2400010000", ""},
        {"2406001200", ""},
        {"2406122400", ""},
        {"2406121060", ""},
        {"24061210a0", ""},
        {"now+0010", "2024-06-12 10:30:30 CEST"},
        {"now+0000", "2024-06-12 10:20:30 CEST"},
        {"now+9999", "2024-06-16 14:59:30 CEST"},
        {"NOW+0010", ""},
        {"now-0010", ""},
        {"now+00x0", ""},
        {"31030", "2024-06-12 10:30:05 CEST"}, // Wednesday, still to come
        {"31020", "2024-06-19 10:20:05 CEST"}, // Wednesday, passed: next week
        {"01200", "2024-06-16 12:00:05 CEST"},
        {"71200", "2024-06-16 12:00:05 CEST"}, // 7 is Sunday again
        {"91200", "2024-06-18 12:00:05 CEST"}, // 9 is Tuesday
        {"32400", ""},
        {"31060", ""},
        {"1030", "2024-06-12 10:30:05 CEST"},
        {"1020", "2024-06-13 10:20:05 CEST"},
        {"0000", "2024-06-13 00:00:05 CEST"},
        {"2400", ""},
        {"2360", ""},
        {"1x30", ""},
        {"21", "2024-06-12 10:21:05 CEST"},
        {"20", "2024-06-12 11:20:05 CEST"},
        {"60", ""},
        {"2x", ""},
        {"", ""},
        {"5", ""},
        {"123", ""},
        {"123456", ""},
        {"24061210300", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.when_text);
        time_t when = 0;
        int rc = at_nexttime(c.when_text, now(), &when);
        if (c.due[0] == '\0') {
            EXPECT_EQ(rc, -1);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(local(when), c.due);
        }
    }
}

TEST_F(At, NextRunAcrossDaylightSavingChanges) {
    // Berlin goes to CEST at 2024-03-31 02:00 CET and back to CET at
    // 2024-10-27 03:00 CEST. Adding 86400 s per day would be an hour off.
    struct Case {
        const char *now_utc;
        const char *when_text;
        const char *due;
    } cases[] = {
        {"2024-03-30 22:59:30", "2359", "2024-03-31 23:59:05 CEST"},
        {"2024-10-26 21:59:30", "2359", "2024-10-27 23:59:05 CET"},
        {"2024-03-28 11:30:00", "41200", "2024-04-04 12:00:05 CEST"},
        {"2024-10-24 10:30:00", "41200", "2024-10-31 12:00:05 CET"},
        {"2024-03-30 11:30:00", "1200", "2024-03-31 12:00:05 CEST"},
        // mm in and after the hours around the change
        {"2024-03-31 00:40:00", "10", "2024-03-31 03:10:05 CEST"},
        {"2024-10-27 00:40:00", "10", "2024-10-27 02:10:05 CET"},
        {"2024-10-27 00:40:00", "50", "2024-10-27 02:50:05 CEST"},
        {"2024-10-27 01:10:00", "05", "2024-10-27 03:05:05 CET"},
        // the hour skipped in spring comes out an hour later
        {"2024-03-30 11:00:00", "0230", "2024-03-31 03:30:05 CEST"},
        {"2024-03-01 11:00:00", "2403310230", "2024-03-31 03:30:05 CEST"},
        // the hour repeated in autumn: its first showing, and only once a day
        {"2024-10-26 10:00:00", "0230", "2024-10-27 02:30:05 CEST"},
        {"2024-10-27 00:30:06", "0230", "2024-10-28 02:30:05 CET"},
        {"2024-10-01 10:00:00", "2410270230", "2024-10-27 02:30:05 CEST"},
        {"2024-10-01 10:00:00", "2410271200", "2024-10-27 12:00:05 CET"},
        // elapsed time is not clock time
        {"2024-03-31 00:00:00", "now+0200", "2024-03-31 04:00:00 CEST"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.now_utc) + " " + c.when_text);
        time_t when = 0;
        ASSERT_EQ(at_nexttime(c.when_text, utc(c.now_utc), &when), 0);
        EXPECT_EQ(local(when), c.due);
    }
}

TEST_F(At, RefusalsPrintTheirMessages) {
    // now + 4294967 s is 2024-08-01 03:23:17 CEST.
    struct Case {
        const char *line;
        int rc;
        std::string out;
    } cases[] = {
        {"at 2499120000 \"remark x\"", 1, Usage},
        {"at 1030", 1, Usage},
        {"at 1030 \"\"", 1, Usage},
        {"at 1030 remark x", 1, Usage},
        {"at 123 remark", 1, Usage},
        {"at 2406121020 remark", 1, Usage},
        {"at 2408010323 remark", 0, ""},
        {"at 2408010324 remark", 1, "Time too far in future.\n"},
        {"at k 0", 1, "Invalid ID #.\n"},
        {"at k 65536", 1, "Invalid ID #.\n"},
        {"at k 123456", 1, "Invalid ID #.\n"},
        {"at k \"\"", 1, "Invalid ID #.\n"},
        {"at k 12x", 1, "Invalid ID #.\n"},
        {"at k 77", 0, "  ID 77 not found.\n"},
        {"at k 77 0 78", 1, "  ID 77 not found.\nInvalid ID #.\n"},
        {"at k", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        at_reset(1);
        EXPECT_EQ(run(c.line), c.rc);
        EXPECT_EQ(ktest_output(), c.out);
    }
}

// ---- listing, cancelling, running ----

TEST_F(At, ListsInDueOrderAndCancels) {
    EXPECT_EQ(run("at 1030 \"remark b\""), 0);
    EXPECT_EQ(run("at now+0001 \"remark a\""), 0);
    EXPECT_EQ(run("at 2359 \"remark c+\""), 0);
    EXPECT_EQ(run("at 1030 \"remark d\""), 0);
    EXPECT_EQ(ktest_output(), "");
    EXPECT_EQ(run("at"), 0);
    EXPECT_EQ(ktest_output(), "List of events:\n"
                              "At: Wed Jun 12 10:21:30 2024 - ID:     2 - Command: remark a\n"
                              "At: Wed Jun 12 10:30:05 2024 - ID:     4 - Command: remark d\n"
                              "At: Wed Jun 12 10:30:05 2024 - ID:     1 - Command: remark b\n"
                              "At: Wed Jun 12 23:59:05 2024 - ID:     3 - Command: remark c+\n");
    EXPECT_EQ(run("at k 4 2 4"), 0);
    EXPECT_EQ(ktest_output(), "at id: 4--Killed.\nat id: 2--Killed.\n  ID 4 not found.\n");
    EXPECT_EQ(run("at"), 0);
    EXPECT_EQ(ktest_output(), "List of events:\n"
                              "At: Wed Jun 12 10:30:05 2024 - ID:     1 - Command: remark b\n"
                              "At: Wed Jun 12 23:59:05 2024 - ID:     3 - Command: remark c+\n");
    // Only the job left runs when the cancelled ones were due.
    advance(60);
    advance(575);
    EXPECT_EQ(ktest_output(), "b\n");
    EXPECT_EQ(run("at"), 0);
    EXPECT_EQ(ktest_output(), "List of events:\n"
                              "At: Wed Jun 12 23:59:05 2024 - ID:     3 - Command: remark c+\n");
}

TEST_F(At, RunsOnceInItsOwnProcessAtItsTime) {
    EXPECT_EQ(run("at now+0010 ps"), 0);
    advance(599);
    EXPECT_EQ(ktest_output(), "");
    advance(1);
    std::string out = ktest_output();
    // ps lists the running process last: the job's own.
    const std::string last = "  AT handler\n";
    ASSERT_GE(out.size(), last.size()) << out;
    EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
    EXPECT_EQ(Head_loe, nullptr);
    advance(86400);
    EXPECT_EQ(ktest_output(), "");
}

TEST_F(At, JobRunsByTheWallClockNotTheTickCount) {
    EXPECT_EQ(run("at now+0300 \"remark late\""), 0);
    // The tick clock gains a minute on the wall clock: not due yet.
    advance2(3 * 3600 - 60, 3 * 3600);
    EXPECT_EQ(ktest_output(), "");
    advance(60);
    EXPECT_EQ(ktest_output(), "late\n");

    // The host slept three hours while the tick clock stood still: the job
    // runs within a slice of the wall clock passing its time.
    EXPECT_EQ(run("at now+0300 \"remark woke\""), 0);
    advance2(3 * 3600, 0);
    advance(AT_SLICE / 1000);
    EXPECT_EQ(ktest_output(), "woke\n");
}

TEST_F(At, RecurringCommandRunsTheSameEveryDayAcrossTheChange) {
    // The command is: remark "say \"hi\" \\ \x41"+
    set_wall("2024-03-30 11:00:00");
    ASSERT_EQ(run(R"(at 2359 "remark \"say \\\"hi\\\" \\\\ \\x41\"+")"), 0);
    const std::string said = "say \"hi\" \\ A\n";
    // Sat 23:59:05 CET, Sun 23:59:05 CEST (23 h later), Mon 23:59:05 CEST.
    const int64_t gaps[] = {11 * 3600 + 59 * 60 + 5, 23 * 3600, 24 * 3600};
    for (int day = 0; day < 3; day++) {
        SCOPED_TRACE(day);
        advance(gaps[day] - 1);
        EXPECT_EQ(ktest_output(), "");
        advance(1);
        EXPECT_EQ(ktest_output(), said);
    }
    EXPECT_EQ(run("at"), 0);
    EXPECT_EQ(ktest_output(),
              "List of events:\n"
              "At: Tue Apr  2 23:59:05 2024 - ID:     1 - Command: remark \"say \\\"hi\\\" \\\\ \\x41\"+\n");
}

TEST_F(At, FinalPlusRecursAndDoubledPlusIsLiteral) {
    ASSERT_EQ(run("at 21 \"remark once++\""), 0);
    ASSERT_EQ(run("at 21 \"remark again+++\""), 0);
    advance(35);
    std::string out = ktest_output();
    EXPECT_NE(out.find("once+\n"), std::string::npos) << out;
    EXPECT_NE(out.find("again+\n"), std::string::npos) << out;
    EXPECT_EQ(out.size(), strlen("once+\nagain+\n"));
    EXPECT_EQ(run("at"), 0);
    EXPECT_EQ(ktest_output(), "List of events:\n"
                              "At: Wed Jun 12 11:21:05 2024 - ID:     2 - Command: remark again+++\n");
    advance(3600);
    EXPECT_EQ(ktest_output(), "again+\n");
}

TEST_F(At, RecurringJobKeepsItsNumberAndCanBeCancelled) {
    // Runs every two minutes; a job scheduled in between takes the next number.
    ASSERT_EQ(run("at now+0002 \"remark tick+\""), 0);
    advance(120);
    EXPECT_EQ(ktest_output(), "tick\n");
    ASSERT_EQ(run("at 2359 \"remark other\""), 0);
    advance(120);
    EXPECT_EQ(ktest_output(), "tick\n");
    EXPECT_EQ(run("at"), 0);
    std::string list = ktest_output();
    EXPECT_NE(list.find("ID:     1 - Command: remark tick+\n"), std::string::npos) << list;
    EXPECT_NE(list.find("ID:     2 - Command: remark other\n"), std::string::npos) << list;
    EXPECT_EQ(run("at k 1"), 0);
    EXPECT_EQ(ktest_output(), "at id: 1--Killed.\n");
    advance(600);
    EXPECT_EQ(ktest_output(), "");
}

TEST_F(At, RecurringIntervalBelowAMinuteIsRefused) {
    EXPECT_EQ(run("at now+0000 \"remark flood+\""), 1);
    EXPECT_EQ(ktest_output(), Usage);
    EXPECT_EQ(run("at"), 0);
    EXPECT_EQ(ktest_output(), "List of events:\n");
    // Once is still fine, and so is every minute.
    EXPECT_EQ(run("at now+0000 \"remark once\""), 0);
    EXPECT_EQ(run("at now+0001 \"remark minutely+\""), 0);
    advance(1);
    EXPECT_EQ(ktest_output(), "once\n");
}

// ---- job numbers and the bound ----

TEST_F(At, JobNumbersWrapPastZeroAndSkipPendingJobs) {
    at_reset(65535);
    ASSERT_EQ(run("at 1030 remark"), 0);
    ASSERT_EQ(run("at 1030 remark"), 0);
    EXPECT_EQ(run("at k 65535 1"), 0);
    EXPECT_EQ(ktest_output(), "at id: 65535--Killed.\nat id: 1--Killed.\n");

    // Job 1 stays pending while the numbers go all the way round.
    at_reset(1);
    ASSERT_EQ(run("at 1030 \"remark keep\""), 0);
    for (unsigned n = 2; n <= 65535; n++) {
        char *argv[] = {const_cast<char *>("at"), const_cast<char *>("1030"),
                        const_cast<char *>("remark"), nullptr};
        ASSERT_EQ(doat(3, argv, nullptr), 0);
        std::string num = std::to_string(n);
        char *kill[] = {const_cast<char *>("at"), const_cast<char *>("k"), num.data(), nullptr};
        ASSERT_EQ(doat(3, kill, nullptr), 0);
        if (n % 4096 == 0)
            ktest_output();
    }
    ktest_output();
    ASSERT_EQ(run("at 1030 \"remark new\""), 0);
    EXPECT_EQ(run("at"), 0);
    EXPECT_EQ(ktest_output(), "List of events:\n"
                              "At: Wed Jun 12 10:30:05 2024 - ID:     2 - Command: remark new\n"
                              "At: Wed Jun 12 10:30:05 2024 - ID:     1 - Command: remark keep\n");
}

TEST_F(At, PendingJobsAreBounded) {
    for (int i = 0; i < AT_MAXJOBS; i++)
        ASSERT_EQ(run("at 1030 remark"), 0) << i;
    EXPECT_EQ(run("at 1030 remark"), 1);
    EXPECT_EQ(ktest_output(), "Too many jobs pending (at most 100).\n");
    EXPECT_EQ(run("at k 7"), 0);
    ktest_output();
    EXPECT_EQ(run("at 1030 remark"), 0);
    EXPECT_EQ(ktest_output(), "");
}

// ---- quoting back ----

std::vector<std::string> Words;
int doechoword(int argc, char *argv[], void *) {
    Words.assign(argv, argv + argc);
    return 0;
}

TEST_F(At, RequotedTextParsesBackUnchanged) {
    const struct cmds tab[] = {{"echo", doechoword, 0, 0, nullptr},
                               {nullptr, nullptr, 0, 0, nullptr}};
    const char *texts[] = {
        "plain", "two words", "q\"uote\"", "back\\slash", "\\n is not a newline",
        "ends in \\", "\\", "\"", "\\\"", "\\x41\\101", "line\nfeed", "cr\rhere",
        "tab\there", "\x01\x7f\xff", "trail+", "a|b|3+", "#hash", "",
    };
    for (const char *s : texts) {
        SCOPED_TRACE(testing::PrintToString(std::string(s)));
        char *line = requote(s, "echo ", " tail");
        Words.clear();
        EXPECT_EQ(cmdparse(tab, line, nullptr), 0);
        EXPECT_EQ(Words, (std::vector<std::string>{"echo", s, "tail"}));
        k_free(line);
    }
}

} // namespace
