// The address pipeline (rewrite file, classification, "%" hack, aliases),
// queue job files, the BID history and mbx_to's destination grammar.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "console/main.h"
#include "kernel/alloc.h"
#include "mail/mail.h"
#include "mail/mailint.h"
#include "mailbox/mailbox.h"
#include "mailbox/mbxsend.h"
#include "support/ktest.h"

// A file that cannot be opened reads as an empty string, so callers cannot tell a missing file
// from an empty one.
static std::string readfile(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Old contents are replaced, and the stream closes on return, so the code under test sees the
// whole text at once.
static void writefile(const std::string &p, const std::string &s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

// Hosts with a mail route in these tests: "far.test" elsewhere, "loop.test"
// back to this host.
static int32 fake_route(const char *host) {
    // The result is an IPv4 address as a number, and 0 stands for no route. The loopback address
    // given for "loop.test" is what makes validate_address treat that host as this one.
    if (strcasecmp(host, "far.test") == 0)
        return 0xc6336407; // 198.51.100.7
    if (strcasecmp(host, "loop.test") == 0)
        return 0x7f000001;
    return 0;
}

// Gives each test its own temporary directory by pointing the mail path variables into it. The old
// pointers are kept and put back afterwards, while the strdup copies set here are freed. The lists
// in SetUp and TearDown must name the same variables in the same order, and saved needs one slot
// for each.
class Mail : public ::testing::Test {
  protected:
    std::string dir;
    char *saved[8];
    char *savedhost;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/krov-mail-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Only the spool is made in advance. The queue directory "/mq" is left out, so
        // QueueJobFilesAndRewrite also depends on queuejob to create it.
        mkdir((dir + "/mail").c_str(), 0755);
        char **vars[] = {&Mailspool, &Mailqdir, &Rewritefile, &Alias, &Historyfile, &Maillog,
                         &Routeqdir, &Arealist};
        const char *names[] = {"/mail", "/mq", "/rewrite", "/alias", "/history", "/mail.log",
                               "/rq", "/areas"};
        for (int i = 0; i < 8; i++) {
            saved[i] = *vars[i];
            *vars[i] = strdup((dir + names[i]).c_str());
        }
        savedhost = Hostname;
        Hostname = strdup("krovstn");
        Smtp_route_remote = fake_route;
        Smtpmode = ROUTE;
        Uselog = 0;
    }
    void TearDown() override {
        char **vars[] = {&Mailspool, &Mailqdir, &Rewritefile, &Alias, &Historyfile, &Maillog,
                         &Routeqdir, &Arealist};
        for (int i = 0; i < 8; i++) {
            free(*vars[i]);
            *vars[i] = saved[i];
        }
        free(Hostname);
        Hostname = savedhost;
        Smtp_route_remote = nullptr;
        ktest_rmtree(dir);
    }
    // A null result, meaning that no rule matched, becomes "(none)" so that it can be compared
    // like any other. The text is copied before k_free releases the returned string.
    std::string rw(const char *addr) {
        char *r = rewrite_address(addr, 0);
        std::string s = r != nullptr ? r : "(none)";
        k_free(r);
        return s;
    }
};

TEST_F(Mail, RewriteTable) {
    // In a result, $1 and $2 stand for what the first and second wildcard matched, $$ for a plain
    // dollar sign and $h for the host name. So "a.b@split" against "*.*@split $2-$1" gives "b-a".
    writefile(dir + "/rewrite",
              "# comment line\n"
              "*@oldhost $1@krovstn\n"
              "*.*@split $2-$1\n"
              "cost $$5\n"
              "me $h\n"
              "spam* refuse\n"
              "chain first r\n"
              "first second\n"
              "loop1 loop2 r\n"
              "loop2 loop1 r\n"
              "+@dots plain-$1\n"
              "*@triple $1$1$1\n");
    struct {
        const char *in, *out;
    } cases[] = {
        {"bob@oldhost", "bob@krovstn"},
        {"BOB@OLDHOST", "BOB@krovstn"}, // patterns match in either case
        {"a.b@split", "b-a"},
        {"cost", "$5"},
        {"me", "krovstn"},
        {"spammer", "refuse"},
        {"chain", "second"}, // "r": the result is rewritten again
        {"nomatch", "(none)"},
        {"x.y@dots", "(none)"}, // "+" does not cross a "."
        {"xy@dots", "plain-xy"},
    };
    for (auto &c : cases)
        EXPECT_EQ(rw(c.in), c.out) << c.in;
    // A result over 255 characters is refused, not cut.
    EXPECT_EQ(rw((std::string(100, 'x') + "@triple").c_str()), "refuse");
    // Three times 80 characters is 240 and fits, whereas the 3 times 100 above comes to 300 and
    // passes the limit.
    EXPECT_EQ(rw((std::string(80, 'x') + "@triple").c_str()), std::string(240, 'x'));
    // A cycle of "r" rules ends.
    std::string l = rw("loop1");
    // Which of the two names is left depends on where the rewriting stops, so either will do; what
    // counts is that the call returns.
    EXPECT_TRUE(l == "loop1" || l == "loop2");
    // No file: nothing matches.
    unlink((dir + "/rewrite").c_str());
    EXPECT_EQ(rw("bob@oldhost"), "(none)");
}

TEST_F(Mail, ValidateAddress) {
    // The last column is the buffer as validate_address leaves it, since the function edits its
    // argument in place. A null there means that only the return value is checked, as for the
    // refused addresses, whose type is 0.
    struct {
        const char *in;
        int type;
        const char *after;
    } cases[] = {
        {"sysop@krovstn", LOCAL, "sysop"},
        {"sysop@KROVSTN", LOCAL, "sysop"},
        {"bob", LOCAL, "bob"},
        {"uk.packet", LOCAL, "uk.packet"},
        {"bob@far.test", DOMAIN, "bob@far.test"},
        {"bob@loop.test", LOCAL, "bob"},
        {"bob@nowhere.test", 0, nullptr},
        {"bob%far.test@krovstn", DOMAIN, "bob@far.test"}, // the "%" hack
        {"bob%nowhere.test", 0, nullptr},
        {"!path!bob", 0, nullptr},
        // Names that would leave the spool or name odd files.
        {"../etc/passwd", 0, nullptr},
        {"a..b", 0, nullptr},
        {".hidden", 0, nullptr},
        {"a/../../b", 0, nullptr},
        {"trail.", 0, nullptr},
        {"", 0, nullptr},
    };
    for (auto &c : cases) {
        // The table holds literals, which must not be modified, so each address is copied into a
        // writable buffer first.
        char buf[300];
        snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_EQ(validate_address(buf), c.type) << c.in;
        if (c.after != nullptr) {
            EXPECT_STREQ(buf, c.after) << c.in;
        }
    }
    // The same host without a route was refused in ROUTE mode; in QUEUE mode the address is
    // accepted as LOCAL.
    Smtpmode = QUEUE;
    char buf[64] = "bob@nowhere.test";
    EXPECT_EQ(validate_address(buf), LOCAL);
    // TearDown does not touch Smtpmode, so the test puts it back itself.
    Smtpmode = ROUTE;
}

TEST_F(Mail, AliasesAndPipeline) {
    writefile(dir + "/alias", "# aliases\n"
                              "\n"
                              "team bob,carol\tdave # not: eve\n"
                              "\tfrank, x@far.test\n"
                              "Case upper\n"
                              "solo solo2\n");
    writefile(dir + "/rewrite", "gone refuse\n");
    // Flattens the outcome of the pipeline into one string for comparison. A failure starts with
    // "refused" or "invalid"; otherwise the recipients follow in list order, "(r)" marks those of
    // type DOMAIN, and "+remote" shows that the flag was set.
    auto expand = [&](const char *a) {
        struct list *l = nullptr;
        bool remote = false;
        int r = mail_pipeline(a, &l, &remote);
        std::string s = r == PIPE_OK ? "" : (r == PIPE_REFUSED ? "refused" : "invalid");
        for (struct list *p = l; p != nullptr; p = p->next)
            s += std::string(s.empty() ? "" : " ") + p->val + (p->type == DOMAIN ? "(r)" : "");
        if (remote)
            s += " +remote";
        del_list(l);
        return s;
    };
    EXPECT_EQ(expand("team"), "bob carol dave frank x@far.test(r) +remote");
    EXPECT_EQ(expand("TEAM@krovstn"), "bob carol dave frank x@far.test(r) +remote"); // lowered
    EXPECT_EQ(expand("case"), "case"); // names compare case-sensitively, addresses are lower
    EXPECT_EQ(expand("solo"), "solo2");
    // The rewrite result "refuse" is reported as a refusal, which stays distinct from the
    // malformed address in the next check.
    EXPECT_EQ(expand("gone"), "refused");
    EXPECT_EQ(expand("a..b"), "invalid");
    EXPECT_EQ(expand("y@far.test"), "y@far.test(r) +remote");
    // A local name too long for an area file name.
    EXPECT_EQ(expand(std::string(130, 'a').c_str()), "invalid");
}

TEST_F(Mail, QueueJobFilesAndRewrite) {
    FILE *fp = tmpfile();
    fputs("Subject: t\n\nbody\n", fp);
    // Writing left the position at the end of the file, so it has to go back for queuejob to read
    // the text.
    rewind(fp);
    struct list *to = nullptr;
    addlist(&to, "a@far.test", DOMAIN, nullptr);
    addlist(&to, "b@far.test", DOMAIN, nullptr);
    ASSERT_EQ(queuejob(fp, "far.test", to, "me@krovstn"), 0);
    ASSERT_EQ(queuejob(fp, "far.test", to, "me@krovstn"), 0);
    del_list(to);
    fclose(fp);
    char *ids[8];
    int n = mailq_list(ids, 8);
    ASSERT_EQ(n, 2);
    EXPECT_NE(std::string(ids[0]), ids[1]);
    // The control file holds the destination host, the sender and then one recipient a line, in
    // list order.
    EXPECT_EQ(readfile(dir + "/mq/" + ids[0] + ".wrk"), "far.test\nme@krovstn\na@far.test\nb@far.test\n");
    EXPECT_EQ(readfile(dir + "/mq/" + ids[0] + ".txt"), "Subject: t\n\nbody\n");
    struct stat st;
    EXPECT_NE(stat((dir + "/mq/" + ids[0] + ".lck").c_str(), &st), 0); // released
    struct mailjob job;
    ASSERT_EQ(mailjob_read(ids[0], &job), 0);
    EXPECT_STREQ(job.host, "far.test");
    struct list *left = nullptr;
    addlist(&left, "b@far.test", NOMAIL, nullptr);
    ASSERT_EQ(mailjob_rewrite(&job, left), 0);
    EXPECT_EQ(readfile(dir + "/mq/" + ids[0] + ".wrk"), "far.test\nme@krovstn\nb@far.test\n");
    ASSERT_EQ(mailjob_rewrite(&job, nullptr), 0); // nothing left: the job goes
    EXPECT_NE(stat((dir + "/mq/" + ids[0] + ".wrk").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/mq/" + ids[0] + ".txt").c_str(), &st), 0);
    del_list(left);
    mailjob_free(&job);
    // A control file already there for the next id is never overwritten.
    long next = atol(ids[1]) + 1;
    writefile(dir + "/mq/" + std::to_string(next) + ".wrk", "keep\nme\n");
    fp = tmpfile();
    fputs("x\n", fp);
    rewind(fp);
    to = nullptr;
    addlist(&to, "c", LOCAL, nullptr);
    ASSERT_EQ(queuejob(fp, "krovstn", to, "me"), 0);
    EXPECT_EQ(readfile(dir + "/mq/" + std::to_string(next) + ".wrk"), "keep\nme\n");
    del_list(to);
    fclose(fp);
    // The caller owns the id strings that mailq_list fills in.
    for (int i = 0; i < n; i++)
        k_free(ids[i]);
    EXPECT_NE(readfile(dir + "/mail.log").find("queue job "), std::string::npos);
}

TEST_F(Mail, BidHistory) {
    EXPECT_EQ(msgidcheck(""), 0);
    EXPECT_EQ(msgidcheck("ABC123"), 0);
    EXPECT_EQ(storebid("ABC123"), 1);
    EXPECT_EQ(msgidcheck("abc123"), 1); // case ignored
    // The whole BID has to match; a leading part of a stored one does not count as known.
    EXPECT_EQ(msgidcheck("ABC12"), 0);
    // A BID with a space in it is refused and not stored. In the history file a space follows the
    // BID, as the check on the first seven characters shows.
    EXPECT_EQ(storebid("two words"), 0);
    // This system's own BIDs: digits "_" first label of the host name.
    EXPECT_EQ(msgidcheck("1234_KROVSTN"), 1);
    // Both parts are needed for an own BID: here the host label is wrong, and in the next line the
    // digits are absent.
    EXPECT_EQ(msgidcheck("1234_other"), 0);
    EXPECT_EQ(msgidcheck("_krovstn"), 0);
    std::string h = readfile(dir + "/history");
    EXPECT_EQ(h.substr(0, 7), "ABC123 ");
    struct stat st;
    EXPECT_NE(stat((dir + "/history.lck").c_str(), &st), 0);
}

TEST_F(Mail, DestinationGrammar) {
    // One mbx serves all cases, so mbx_to must replace or clear what an earlier case left. The
    // plain "bob" line, for example, expects no sender although the line before it set n0call. It
    // starts zeroed so that the first call finds null pointers.
    struct mbx m = {};
    struct {
        const char *line;
        int r;
        const char *to, *from, *bid;
    } cases[] = {
        {"all @ ww < n0call $bid1", 0, "all@ww", "n0call", "bid1"},
        {"all@ww <n0call $bid1", 0, "all@ww", "n0call", "bid1"},
        {"bob", 0, "bob", nullptr, nullptr},
        {"bob <a@b.c", 0, "bob", "a@b.c", nullptr},
        {"bob $x1 ignored words", 0, "bob", nullptr, "x1"},
        {"bob extra", -1, nullptr, nullptr, nullptr},
        {"bob @", -1, nullptr, nullptr, nullptr},
        {"bob @ h@x", -1, nullptr, nullptr, nullptr},
        {"bob <", -1, nullptr, nullptr, nullptr},
        {"bob $", -1, nullptr, nullptr, nullptr},
        {"@ ww", -1, nullptr, nullptr, nullptr},
        {"", -1, nullptr, nullptr, nullptr},
    };
    for (auto &c : cases) {
        char buf[128];
        // The leading "s" takes the place of the command word, so the destination starts at
        // argv[1]. An empty line still gives an argc of 1.
        snprintf(buf, sizeof buf, "s %s", c.line);
        char *argv[16];
        int argc = 0;
        // Splitting at blanks yields "<" and "n0call" as two words or "<n0call" as one, and the
        // grammar has to accept both. The words point into buf, so they last only for this round
        // of the loop.
        for (char *t = strtok(buf, " "); t != nullptr && argc < 15; t = strtok(nullptr, " "))
            argv[argc++] = t;
        EXPECT_EQ(mbx_to(argc, argv, &m), c.r) << c.line;
        if (c.r == 0) {
            EXPECT_STREQ(m.to, c.to) << c.line;
            // Null and empty are treated alike on both sides, because EXPECT_STREQ would tell them
            // apart.
            EXPECT_STREQ(m.tofrom != nullptr ? m.tofrom : "", c.from != nullptr ? c.from : "");
            EXPECT_STREQ(m.tomsgid != nullptr ? m.tomsgid : "", c.bid != nullptr ? c.bid : "");
        }
    }
    // The strings kept from the last successful parse belong to m and are released here.
    k_free(m.to);
    k_free(m.tofrom);
    k_free(m.tomsgid);
}
