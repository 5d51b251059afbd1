// Local delivery through the store: per-copy Message-Ids, the envelope and
// trace line, a busy area, delivery reports (bounce and receipt), and the
// router queue of "smtp mode queue".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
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
#include "mailbox/store.h"
#include "support/ktest.h"

// A missing file gives an empty string. The tests rely on this to show that no mailbox was written
// and to probe for a job whose id they do not know.
static std::string readfile(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
static int count(const std::string &s, const std::string &what) {
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// Points the mail paths into a fresh directory for each test and restores them afterwards. The two
// lists of variables must stay in the same order, as saved is matched to them by index. Smtpmode
// is also reset, because one test switches it to QUEUE.
class Deliver : public ::testing::Test {
  protected:
    std::string dir;
    char *saved[7];
    char *savedhost;
    void SetUp() override {
        char tmpl[] = "/tmp/krov-dlv-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mkdir((dir + "/mail").c_str(), 0755);
        mkdir((dir + "/mq").c_str(), 0755);
        char **vars[] = {&Mailspool, &Mailqdir, &Rewritefile, &Alias, &Maillog, &Routeqdir, &Arealist};
        const char *names[] = {"/mail", "/mq", "/rewrite", "/alias", "/mail.log", "/rq", "/areas"};
        for (int i = 0; i < 7; i++) {
            saved[i] = *vars[i];
            *vars[i] = strdup((dir + names[i]).c_str());
        }
        savedhost = Hostname;
        Hostname = strdup("krovstn");
        Smtpmode = ROUTE;
        Uselog = 0;
    }
    void TearDown() override {
        char **vars[] = {&Mailspool, &Mailqdir, &Rewritefile, &Alias, &Maillog, &Routeqdir, &Arealist};
        for (int i = 0; i < 7; i++) {
            free(*vars[i]);
            *vars[i] = saved[i];
        }
        free(Hostname);
        Hostname = savedhost;
        Smtpmode = ROUTE;
        ktest_rmtree(dir);
    }
    // The file is handed over positioned at its start, and the caller must close it, which also
    // removes it.
    FILE *msg(const std::string &text) {
        FILE *fp = tmpfile();
        fputs(text.c_str(), fp);
        rewind(fp);
        return fp;
    }
};

TEST_F(Deliver, TwoLocalCopiesGetTheirOwnIds) {
    // The body starts with "From " on purpose: such a line would look like the envelope line that
    // opens a stored message, so delivery has to put ">" before it.
    FILE *fp = msg("Subject: hi\nMessage-Id: <5@krovstn>\nReturn-Receipt-To: <sender>\n\n"
                   "From the top\nbye\n");
    struct list *to = nullptr;
    addlist(&to, "amy", LOCAL, nullptr);
    addlist(&to, "ben@krovstn", LOCAL, nullptr);
    EXPECT_EQ(mailit(fp, "sender@far.test", to, 1), 0);
    del_list(to);
    fclose(fp);
    std::string amy = readfile(dir + "/mail/amy.txt"), ben = readfile(dir + "/mail/ben.txt");
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the mailbox begins with the envelope line.
    EXPECT_EQ(amy.rfind("From sender@far.test ", 0), 0u);
    EXPECT_NE(amy.find("\nReceived: from krovstn by krovstn (KROV2.0) with SMTP\n\tid AA"), std::string::npos);
    EXPECT_NE(amy.find("\nMessage-Id: <5@krovstn>\n"), std::string::npos);
    // The first copy keeps the Message-Id it came with; the second must not carry the same one.
    EXPECT_EQ(ben.find("<5@krovstn>"), std::string::npos);
    // The message names no recipient in its header, so delivery adds the Apparently-To line. The
    // blank line at the end separates it from whatever is appended next.
    EXPECT_NE(amy.find("\nApparently-To: amy\n\n>From the top\nbye\n\n"), std::string::npos);
    EXPECT_EQ(MsgsInMbx("amy"), 1);
    EXPECT_EQ(MsgsInMbx("ben"), 1);
    // The receipt went to the Return-Receipt-To address, one per copy.
    std::string rr = readfile(dir + "/mail/sender.txt");
    EXPECT_EQ(count(rr, "Subject: Return receipt\n"), 2);
    EXPECT_NE(rr.find("From: MAILER-DAEMON@krovstn (Mail Delivery Subsystem)\n"), std::string::npos);
    EXPECT_NE(rr.find("  ===== Message header follows ====\nSubject: hi\n"), std::string::npos);
    EXPECT_EQ(rr.find("From the top"), std::string::npos); // header only
}

TEST_F(Deliver, BusyAreaRequeuesThatRecipientOnly) {
    // A live holder of the area lock (this process, through another path).
    std::string lck = dir + "/mail/busy.lck";
    int fd = open(lck.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_NE(fd, -1);
    // An flock lock belongs to the open file and not to the process, so a separate open of the
    // same path conflicts with it even within this one program.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    char pid[16];
    // The lock file holds a process id, ten characters wide, and a newline. The parent's id is
    // written because that process is alive and is not this one.
    int n = snprintf(pid, sizeof pid, "%10u\n", static_cast<unsigned>(getppid()));
    ASSERT_EQ(write(fd, pid, static_cast<size_t>(n)), n);
    FILE *fp = msg("Subject: x\n\nbody\n");
    struct list *to = nullptr;
    addlist(&to, "busy", LOCAL, nullptr);
    addlist(&to, "free", LOCAL, nullptr);
    // The call succeeds although "busy" got nothing, because the last argument 1 lets that
    // recipient be queued for later.
    EXPECT_EQ(mailit(fp, "s@h", to, 1), 0);
    del_list(to);
    EXPECT_EQ(MsgsInMbx("free"), 1);
    EXPECT_EQ(MsgsInMbx("busy"), 0);
    char *ids[4];
    ASSERT_EQ(mailq_list(ids, 4), 1);
    // Only the recipient that failed is in the job; listing "free" as well would deliver to it
    // twice.
    EXPECT_EQ(readfile(dir + "/mq/" + ids[0] + ".wrk"), "krovstn\ns@h\nbusy\n");
    k_free(ids[0]);
    // Without re-queueing the busy recipient is a failure.
    to = nullptr;
    addlist(&to, "busy", LOCAL, nullptr);
    EXPECT_NE(mailit(fp, "s@h", to, 0), 0);
    del_list(to);
    fclose(fp);
    // The lock has to be held through both mailit calls, and closing the descriptor releases it.
    close(fd);
    unlink(lck.c_str());
}

TEST_F(Deliver, BounceCarriesTranscriptAndMessage) {
    FILE *fp = msg("From: amy@krovstn\nErrors-To: errs\nSubject: lost\n\nthe body\n");
    struct list *tr = nullptr;
    addlist(&tr, ">>> RCPT TO:<x@far.test>", NOMAIL, nullptr);
    addlist(&tr, "<<< 550 no such user", NOMAIL, nullptr);
    EXPECT_EQ(mdaemon(fp, "amy", tr, 1), 0);
    del_list(tr);
    fclose(fp);
    // Errors-To wins over the given address for a failure report.
    std::string b = readfile(dir + "/mail/errs.txt");
    EXPECT_TRUE(readfile(dir + "/mail/amy.txt").empty());
    // The transcript lines come in list order, and the message follows in full, body included,
    // whereas the return receipt above quotes only the header.
    EXPECT_NE(b.find("\nTo: errs\nSubject: Failed mail\n\n  ===== transcript follows =====\n\n"
                     ">>> RCPT TO:<x@far.test>\n<<< 550 no such user\n\n"
                     "  ===== Unsent message follows ====\nFrom: amy@krovstn\nErrors-To: errs\n"
                     "Subject: lost\n\nthe body\n"),
              std::string::npos)
        << b;
    EXPECT_EQ(b.rfind("From MAILER-DAEMON ", 0), 0u); // empty sender
    EXPECT_EQ(MsgsInMbx("errs"), 1);
}

TEST_F(Deliver, QueueModeGoesToTheRouterQueue) {
    Smtpmode = QUEUE;
    FILE *fp = msg("Subject: r\n\nrouted\n");
    struct list *to = nullptr;
    addlist(&to, "a@far.test", DOMAIN, nullptr);
    addlist(&to, "b", LOCAL, nullptr);
    EXPECT_EQ(mailit(fp, "s@h", to, 1), 0);
    del_list(to);
    fclose(fp);
    std::string wrk;
    // The test does not know which id the router job received, so it tries 1 to 9 and stops at the
    // first file with any content.
    for (int id = 1; id < 10 && wrk.empty(); id++)
        wrk = readfile(dir + "/rq/" + std::to_string(id) + ".wrk");
    EXPECT_EQ(wrk, "From: s@h\nTo: a@far.test\nTo: b\n");
    // In this mode even the local recipient goes into the router job, next to the remote one, and
    // nothing reaches its mailbox directly.
    EXPECT_EQ(MsgsInMbx("b"), 0);
}
