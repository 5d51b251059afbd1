// The message store: index bytes of a hand-made spool against golden bytes,
// the header, address and date parsers, delivery, sessions that kill and
// mark, the crash leftovers, locks, message ids, and two host processes
// working on one area at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console/main.h"
#include "mailbox/mailbox.h"
#include "mailbox/store.h"
#include "support/ktest.h"

// Runs the message store against a throw-away spool directory and checks both what its calls
// return and the files they leave behind. The fixture points the global path variables at that
// directory, so delivery, sessions, locks and expiry work there, and TearDown puts the old
// pointers back. Many tests build text with message(), pass it to mbx_deliver, open a session with
// session() and initnotes, set flags with mbx_mark and let closenotes write the changes out. The
// result is read back through get_index, while envelopes() counts messages in the text itself, so
// index and text can be checked against one another.
static std::string Here() {
    std::string f = __FILE__;
    return f.substr(0, f.rfind('/'));
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the test and not as an error here.
static std::string readfile(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

static void writefile(const std::string &p, const std::string &s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

static bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// A message as delivery would store it.
static std::string message(long id, const std::string &to, const std::string &subject,
                           const std::string &date = "Thu, 23 Jan 2025 21:58:04 UTC") {
    // The date goes into both the Received and the Date line, while the envelope date is fixed.
    // Text beyond 1023 bytes would be cut off, so subjects must stay short. The body holds a
    // ">From " line, which must not be taken for the start of another message, and the closing
    // blank line separates it from the next one.
    char buf[1024];
    snprintf(buf, sizeof(buf),
             "From sender@host Thu Jan 23 21:58:04 2025\n"
             "Received: by n0krv (KROV2.0) with SMTP\n\tid AA%ld ; %s\n"
             "Date: %s\nFrom: sender@host\nTo: %s\nSubject: %s\nMessage-Id: <%ld@host>\n\n"
             "Body of %ld.\n>From here.\n\n",
             id, date.c_str(), date.c_str(), to.c_str(), subject.c_str(), id, id);
    return buf;
}

// Gives each test its own spool, queue directory, area list, history and expire file. The store
// finds these through global char pointers, so the fixture swaps the pointers for the length of a
// test.
class Store : public ::testing::Test {
  protected:
    std::string dir;
    char *saved[5];
    void SetUp() override {
        // Expected times in these tests are UTC seconds, and some date strings carry no zone, so
        // the local zone of the machine must not matter.
        setenv("TZ", "UTC", 1);
        tzset();
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/krov-store-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mkdir((dir + "/mail").c_str(), 0755);
        mkdir((dir + "/mq").c_str(), 0755);
        // The old pointers must be kept before the strdup calls below overwrite them. The same
        // slot numbers are used again in TearDown.
        saved[0] = Mailspool;
        saved[1] = Mailqdir;
        saved[2] = Arealist;
        saved[3] = Historyfile;
        saved[4] = Expirefile;
        Mailspool = strdup((dir + "/mail").c_str());
        Mailqdir = strdup((dir + "/mq").c_str());
        Arealist = strdup((dir + "/areas").c_str());
        Historyfile = strdup((dir + "/history").c_str());
        Expirefile = strdup((dir + "/expire.dat").c_str());
        writefile(dir + "/areas", "# public areas\nuk.packet  Packet news\nall\n");
        Uselog = 0;
    }
    void TearDown() override {
        // Frees the copies made in SetUp. This has to come before the saved pointers go back, or
        // free() would be given memory that this fixture did not allocate.
        free(Mailspool);
        free(Mailqdir);
        free(Arealist);
        free(Historyfile);
        free(Expirefile);
        Mailspool = saved[0];
        Mailqdir = saved[1];
        Arealist = saved[2];
        Historyfile = saved[3];
        Expirefile = saved[4];
        ktest_rmtree(dir);
    }
    std::string mail(const std::string &f) { return dir + "/mail/" + f; }
    // Prepares a session struct for user bob as initnotes expects it. The memset releases nothing,
    // so call this on a fresh or closed session, not on an open one.
    void session(struct mbx *m, const char *area, int type = AREA_OWN) {
        memset(m, 0, sizeof(*m));
        m->user = -1;
        snprintf(m->name, sizeof(m->name), "bob");
        snprintf(m->area, sizeof(m->area), "%s", area);
        m->areatype = type;
    }
    // Collects message ids in index order, counting from 1 until get_index fails. An unreadable
    // record therefore also ends the list, and shows up as ids missing from the expected vector.
    std::vector<long> ids(const char *area) {
        std::vector<long> v;
        struct mailindex ind = {};
        for (int n = 1; get_index(n, area, &ind) == 0; n++) {
            v.push_back(ind.msgid);
            free_index(&ind);
        }
        return v;
    }
    // Counts "From " at the start of the text and after a newline, without using the index. A body
    // line ">From here." does not match because of its first character. Moving on by one after a
    // hit is enough for find() to pass it.
    int envelopes(const char *area) {
        std::string t = readfile(mail(std::string(area) + ".txt"));
        int n = t.compare(0, 5, "From ") == 0 ? 1 : 0;
        for (size_t at = 0; (at = t.find("\nFrom ", at)) != std::string::npos; at++)
            n++;
        return n;
    }
};

// Indexes a fixed spool and compares the index byte for byte with a stored copy, then reads the
// fields through get_index so that a difference can be traced to its meaning.
TEST_F(Store, FixtureIndexMatchesGoldenBytes) {
    writefile(mail("fixture.txt"), readfile(Here() + "/fixture/mail/fixture.txt"));
    ASSERT_EQ(IndexFile("fixture", 0), 0);
    std::string got = readfile(mail("fixture.ind"));
    std::string golden = Here() + "/fixture/fixture.ind";
    // With this variable set, the fresh index replaces the golden file before the comparison, so
    // the byte check then passes by construction. The field checks below still judge the new
    // contents.
    if (getenv("KROV_UPDATE_GOLDEN") != nullptr)
        writefile(golden, got);
    EXPECT_EQ(got, readfile(golden)) << "index bytes differ from " << golden;

    // What the golden bytes say, field by field.
    struct mailindex ind = {};
    ASSERT_EQ(MsgsInMbx("fixture"), 4);
    ASSERT_EQ(get_index(1, "fixture", &ind), 0);
    EXPECT_EQ(ind.msgid, 101);
    EXPECT_EQ(ind.type, 'T');
    EXPECT_EQ(ind.size, 515);
    EXPECT_STREQ(ind.from, "alice@host.example"); // nested comments skipped
    EXPECT_STREQ(ind.to, "bob@n0krv.ampr.org");
    EXPECT_STREQ(ind.subject, "A subject that continues on the next line");
    EXPECT_STREQ(ind.messageid, "101@host.example");
    EXPECT_EQ(ind.date, 1737669480);   // 23 Jan 25 21:58:00 (two-digit year)
    EXPECT_EQ(ind.mydate, 1737669484); // from the Received line
    std::vector<std::string> cc;
    // The copy list hangs off the record, so its strings are copied out before free_index releases
    // them.
    for (struct cclist *c = ind.cclist; c != nullptr; c = c->next)
        cc.push_back(c->to);
    EXPECT_EQ(cc, (std::vector<std::string>{"carol@x.example", "dave@y.example", "erin@z.example"}));
    free_index(&ind);
    ASSERT_EQ(get_index(2, "fixture", &ind), 0);
    EXPECT_EQ(ind.msgid, 102);
    EXPECT_EQ(ind.type, 'P');
    EXPECT_EQ(ind.status, BM_READ);
    EXPECT_STREQ(ind.to, "sysop@n0krv"); // Apparently-To without To
    EXPECT_STREQ(ind.from, "n0abc@n0abc.bbs");
    EXPECT_STREQ(ind.replyto, "replies@n0abc.bbs");
    EXPECT_EQ(ind.date, 946684799); // 99 is 1999
    ASSERT_NE(ind.bbslist, nullptr);
    EXPECT_STREQ(ind.bbslist->call, "GB7XYZ");
    ASSERT_NE(ind.bbslist->next, nullptr);
    EXPECT_STREQ(ind.bbslist->next->call, "N0XYZ");
    free_index(&ind);
    ASSERT_EQ(get_index(3, "fixture", &ind), 0);
    EXPECT_EQ(ind.msgid, 103);
    EXPECT_EQ(ind.size, 12242); // "From " inside the 10,000-character line starts nothing
    EXPECT_EQ(strlen(ind.subject), static_cast<size_t>(IDX_FIELD_MAX)); // cut to fit
    free_index(&ind);
    ASSERT_EQ(get_index(4, "fixture", &ind), 0);
    EXPECT_EQ(ind.msgid, 104);
    EXPECT_EQ(ind.to, nullptr);
    EXPECT_EQ(ind.date, 0);
    EXPECT_EQ(ind.status, BM_HOLD);
    free_index(&ind);
    // Header: 4 messages; unread excludes the read (2) and the held (4) one.
    std::string b = readfile(mail("fixture.ind"));
    // The header is three 32-bit numbers, low byte first. The second is the message count, 4, and
    // the third the unread count: 4 less one read and one held leaves 2.
    EXPECT_EQ(b.substr(0, 12), std::string("\1\0\0\0\4\0\0\0\2\0\0\0", 12));
}

// Three tables drive the line parsers: htype for header names, getaddress for the address in a
// header line, and mbx_parse_date for dates.
TEST_F(Store, HeaderTypesAddressesAndDates) {
    struct {
        const char *line;
        int prev, want;
    } types[] = {
        {"From: a@b", -1, 1},        {"from: a@b", -1, 1},      {"To: x", -1, 2},
        {"Received: by x", -1, 6},   {"X-BBS-Hold: y", -1, 19}, {"X-Other: y", -1, 20},
        {"\tcontinued", 5, 5},       {" continued", 12, 12},    {"not a header", 3, -1},
        {": empty name", -1, -1},    {"Subject:x", -1, 5},      {"To x: y", -1, -1},
    };
    for (auto &t : types) {
        // htype takes the previous type by pointer, so it gets a copy. A line starting with a
        // blank or tab belongs to the header before it: with prev 5, the value for Subject,
        // "\tcontinued" gives 5 again. A line that is no header gives -1, whatever came before.
        int prev = t.prev;
        EXPECT_EQ(htype(t.line, &prev), t.want) << t.line;
    }
    struct {
        const char *line, *want;
    } addrs[] = {
        {"From: Joe <  joe@host>", "joe@host"},
        {"From: joe@host (Joe Bloggs)", "joe@host"},
        {"From: (a (b (c) d) e) joe@host", "joe@host"},
        {"To: first, second", "first"},
        {"To: (only a comment)", nullptr},
        {"To: (unclosed joe@host", nullptr},
        {"Message-Id: <id@x", "id@x"},
    };
    for (auto &a : addrs) {
        char buf[64];
        const char *got = getaddress(a.line, buf, sizeof(buf));
        // A null want means no address was found. An unclosed comment swallows the rest of the
        // line and ends that way, whereas a missing closing bracket still yields the address.
        if (a.want == nullptr)
            EXPECT_EQ(got, nullptr) << a.line;
        else
            EXPECT_STREQ(got, a.want) << a.line;
    }
    struct {
        const char *s;
        time_t want;
    } dates[] = {
        {"Thu, 23 Jan 2025 21:58:04 UTC", 1737669484},
        {"23 jan 25 21:58:04", 1737669484},
        {"1 Jan 70 00:00:00 GMT", 0}, // the epoch itself
        {"1 Jan 69 00:00:01 GMT", 3124224001},
        {"Thu, 23 Foo 2025 21:58:04", 0},
        {"23 Jan 2025 21:58", 0}, // shorter than 17
        {"23 Jan 123 21:58:04 x", 0},
        {"garbage garbage garbage", 0},
        {"", 0},
    };
    // Zero is the answer for a refused date and also for the epoch itself, so a caller cannot tell
    // them apart. Two-digit years turn over at 70: "70" is 1970, but "69" is 2069, which gives
    // 3124224001.
    for (auto &d : dates)
        EXPECT_EQ(mbx_parse_date(d.s), d.want) << d.s;
}

// Encodes a record, decodes it again and then offers the decoder wrong lengths. The subject of
// 5000 characters must come back cut to IDX_FIELD_MAX and must not make the encoding fail.
TEST_F(Store, RecordsRoundTripAndHostileRecordsAreRefused) {
    struct mailindex ind = {};
    default_index("bob", &ind);
    ind.msgid = 7;
    ind.size = 99;
    ind.to = strdup("to");
    ind.subject = strdup(std::string(5000, 'q').c_str());
    ind.date = 12345;
    unsigned char buf[MAXINDEXREC + 4];
    long n = mbx_encode_index(&ind, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    struct mailindex back = {};
    // The encoder's return value counts the four bytes in front of the record body. The decoder
    // wants the body alone, hence buf + 4 and n - 4.
    ASSERT_EQ(mbx_decode_index(buf + 4, static_cast<size_t>(n - 4), &back), 0);
    EXPECT_EQ(back.msgid, 7);
    EXPECT_EQ(back.type, 'P');
    EXPECT_STREQ(back.to, "to");
    EXPECT_EQ(strlen(back.subject), static_cast<size_t>(IDX_FIELD_MAX));
    EXPECT_EQ(back.date, 12345);
    free_index(&back);
    // One byte short, one byte long: not exactly its length.
    EXPECT_EQ(mbx_decode_index(buf + 4, static_cast<size_t>(n - 5), &back), -1);
    // Gives the extra byte a known value, since the next call reads one byte past the encoded
    // record.
    buf[n] = 'x';
    EXPECT_EQ(mbx_decode_index(buf + 4, static_cast<size_t>(n - 3), &back), -1);
    free(ind.to);
    free(ind.subject);
    // These two were freed by hand just above, so they are cleared before free_index sees the
    // struct, or they would be freed twice.
    ind.to = ind.subject = nullptr;
    free_index(&ind);
}

// Follows one area through its life: four deliveries, a session that kills one message and reads
// another, a session that changes nothing, and one that kills the rest.
TEST_F(Store, DeliverKillAndLeaveRewritesBothFiles) {
    for (long id = 1; id <= 4; id++) {
        std::string m = message(id, "bob", "msg " + std::to_string(id));
        ASSERT_EQ(mbx_deliver("bob", m.data(), m.size()), 0);
    }
    EXPECT_EQ(ids("bob"), (std::vector<long>{1, 2, 3, 4}));
    struct mbx m;
    session(&m, "bob");
    ASSERT_EQ(initnotes(&m), 0);
    EXPECT_EQ(m.nmsgs, 4);
    EXPECT_EQ(m.newmsgs, 4);
    EXPECT_EQ(isnewmail(&m), 0);
    FILE *fp = mbx_msgopen(&m, 4);
    ASSERT_NE(fp, nullptr);
    // The message table counts from 1, so entry 4 is the fourth message. Reading exactly its size
    // must give back the delivered text, which proves both start and size.
    std::string text(static_cast<size_t>(m.mbox[4].size), '\0');
    ASSERT_EQ(fread(text.data(), 1, text.size(), fp), text.size());
    fclose(fp);
    EXPECT_EQ(text, message(4, "bob", "msg 4"));
    mbx_mark(&m, 2, BM_DELETE);
    mbx_mark(&m, 3, BM_READ);
    ASSERT_EQ(closenotes(&m), 0);
    EXPECT_EQ(ids("bob"), (std::vector<long>{1, 3, 4}));
    EXPECT_EQ(envelopes("bob"), 3);
    std::string t = readfile(mail("bob.txt"));
    // A read mark is kept in the text as a Status line, added at the end of the headers. It
    // therefore survives when the index is rebuilt from the text.
    EXPECT_NE(t.find("Subject: msg 3\nMessage-Id: <3@host>\nStatus: R\n\nBody of 3."), std::string::npos);
    EXPECT_EQ(MsgsInMbx("bob"), 3);
    // Leaving without changes rewrites nothing.
    struct stat before, after;
    stat(mail("bob.txt").c_str(), &before);
    ASSERT_EQ(initnotes(&m), 0);
    // Three messages are left and number 3 carries the read mark, so two count as new.
    EXPECT_EQ(m.newmsgs, 2);
    ASSERT_EQ(closenotes(&m), 0);
    stat(mail("bob.txt").c_str(), &after);
    // A rewrite goes to a new file that is renamed over the old one and so gets another inode. The
    // same inode number means the text was left alone.
    EXPECT_EQ(before.st_ino, after.st_ino);
    // Killing everything removes the area.
    writefile(mail("bob.inf"), "");
    ASSERT_EQ(initnotes(&m), 0);
    for (int i = 1; i <= m.nmsgs; i++)
        mbx_mark(&m, i, BM_DELETE);
    ASSERT_EQ(closenotes(&m), 0);
    for (const char *ext : {".txt", ".ind", ".inf", ".new", ".idn", ".lck"})
        EXPECT_FALSE(exists(mail(std::string("bob") + ext))) << ext;
}

// Marks are made by number in a session's own table, but must be applied by message id when the
// file has changed meanwhile. After b's rewrite and the late delivery the file holds 12, 13, 14,
// 15. Going by position, a's kill of number 4 would hit id 15 in place of 13.
TEST_F(Store, KillLandsOnTheRightMessageAfterAnotherRewrite) {
    for (long id = 10; id <= 14; id++) {
        std::string m = message(id, "bob", "x");
        ASSERT_EQ(mbx_deliver("bob", m.data(), m.size()), 0);
    }
    struct mbx a, b;
    session(&a, "bob");
    session(&b, "bob");
    ASSERT_EQ(initnotes(&a), 0);
    ASSERT_EQ(initnotes(&b), 0);
    // b removes the first two; a, still on its old table, kills number 4
    // (id 13) and marks number 5 (id 14) held.
    mbx_mark(&b, 1, BM_DELETE);
    mbx_mark(&b, 2, BM_DELETE);
    ASSERT_EQ(closenotes(&b), 0);
    std::string m = message(15, "bob", "late");
    ASSERT_EQ(mbx_deliver("bob", m.data(), m.size()), 0);
    mbx_mark(&a, 4, BM_DELETE);
    mbx_mark(&a, 5, BM_HOLD);
    ASSERT_EQ(closenotes(&a), 0);
    EXPECT_EQ(ids("bob"), (std::vector<long>{12, 14, 15}));
    struct mailindex ind = {};
    // Id 14 was number 5 in a's table and is now the second message, so this shows that the hold
    // mark moved with the id.
    ASSERT_EQ(get_index(2, "bob", &ind), 0);
    EXPECT_EQ(ind.status & BM_HOLD, BM_HOLD);
    free_index(&ind);
}

// Damages the files in the ways a crash or a stray write could, and checks that entering the area
// or running UpdateIndex brings back an index that fits the text.
TEST_F(Store, DamagedStaleAndLeftoverIndexesAreRepaired) {
    std::string all;
    for (long id = 1; id <= 3; id++)
        all += message(id, "bob", "x");
    writefile(mail("bob.txt"), all);
    struct mbx m;
    session(&m, "bob");
    // No index: built on entry.
    ASSERT_EQ(initnotes(&m), 0);
    EXPECT_EQ(m.nmsgs, 3);
    closenotes(&m);
    // A damaged index (one size changed) is not trusted.
    std::string idx = readfile(mail("bob.ind"));
    std::string bad = idx;
    // Skips the 12-byte file header, the 4-byte length of the first record and 6 bytes within it,
    // to flip one bit of the stored size. The index still looks well formed, so the damage shows
    // up only when it is held against the text.
    bad[12 + 4 + 6] ^= 0x10;
    writefile(mail("bob.ind"), bad);
    ASSERT_EQ(initnotes(&m), 0);
    EXPECT_EQ(m.nmsgs, 3);
    // Ids 1 to 3 have one digit each, so the messages are equally long and the third starts after
    // twice that length.
    EXPECT_EQ(m.mbox[3].start, static_cast<long>(2 * message(1, "bob", "x").size()));
    EXPECT_EQ(readfile(mail("bob.ind")), idx);
    closenotes(&m);
    // A crash before the text rename: P.new is dropped, the old pair stays.
    writefile(mail("bob.new"), "partial");
    writefile(mail("bob.idn"), "partial");
    // No area is named, so UpdateIndex has to find bob and its leftovers in the spool by itself.
    ASSERT_EQ(UpdateIndex(nullptr, 0), 0);
    EXPECT_FALSE(exists(mail("bob.new")));
    EXPECT_FALSE(exists(mail("bob.idn")));
    EXPECT_EQ(ids("bob"), (std::vector<long>{1, 2, 3}));
    // A crash between the renames: the new index is put in place when it
    // describes the text, else the index is rebuilt.
    writefile(mail("bob.idn"), idx);
    // A header with a count of zero and no records: well formed, but wrong for a text of three
    // messages. Both cases below start from it, and both must end with the same bytes, once from
    // the .idn file and once by rebuilding.
    writefile(mail("bob.ind"), std::string("\1\0\0\0\0\0\0\0\0\0\0\0", 12));
    ASSERT_EQ(UpdateIndex(nullptr, 0), 0);
    EXPECT_EQ(readfile(mail("bob.ind")), idx);
    writefile(mail("bob.idn"), "junk");
    writefile(mail("bob.ind"), std::string("\1\0\0\0\0\0\0\0\0\0\0\0", 12));
    ASSERT_EQ(UpdateIndex(nullptr, 0), 0);
    EXPECT_EQ(readfile(mail("bob.ind")), idx);
    // An index without text goes.
    unlink(mail("bob.txt").c_str());
    ASSERT_EQ(UpdateIndex(nullptr, 0), 0);
    EXPECT_FALSE(exists(mail("bob.ind")));
}

// Text and index must change together or not at all, so the bytes of both are kept after the first
// delivery and compared after a failed one.
TEST_F(Store, FailedAppendLeavesTheAreaAsItWas) {
    std::string m1 = message(1, "bob", "x");
    ASSERT_EQ(mbx_deliver("bob", m1.data(), m1.size()), 0);
    std::string txt = readfile(mail("bob.txt")), idx = readfile(mail("bob.ind"));
    // Not a message (no envelope line): refused before anything is written.
    EXPECT_EQ(mbx_deliver("bob", "junk\n", 5), -1);
    // An index that cannot be written: the text is cut back.
    chmod(mail("bob.ind").c_str(), 0400);
    // Root may write to a read-only file, so the failure cannot be brought about this way and the
    // check is skipped.
    if (geteuid() != 0) {
        std::string m2 = message(2, "bob", "y");
        EXPECT_EQ(mbx_deliver("bob", m2.data(), m2.size()), -1);
        EXPECT_EQ(readfile(mail("bob.txt")), txt);
        EXPECT_EQ(readfile(mail("bob.ind")), idx);
    }
    chmod(mail("bob.ind").c_str(), 0600);
}

TEST_F(Store, LocksStaleAndLive) {
    // A lock of a dead process, or of this process's pid with nobody holding
    // it (a restart), is taken over; one of a live process is respected.
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    // Reaping the child matters: until then its pid still exists as a zombie and would not count
    // as dead.
    waitpid(dead, nullptr, 0);
    struct {
        std::string content;
        int want;
    } cases[] = {
        {std::to_string(dead) + "\n", 0},
        {std::to_string(getpid()) + "\n", 0},
        {"         1\n", -1},
        {"", -1},
    };
    // Pid 1 stands for a process that is always alive. An empty lock file is refused here, because
    // it does not show that its owner is gone.
    for (auto &c : cases) {
        writefile(mail("area.lck"), c.content);
        EXPECT_EQ(mlock(Mailspool, "area"), c.want) << "lock holding '" << c.content << "'";
        if (c.want == 0) {
            // A file with our own pid was taken over a moment ago, yet a second attempt must fail,
            // so a lock really held by this process has to be told apart from a leftover.
            EXPECT_EQ(mlock(Mailspool, "area"), -1); // now ours
            rmlock(Mailspool, "area");
        }
        unlink(mail("area.lck").c_str());
    }
    // At start-up a lock without a pid goes too, nested ones included.
    mkdir(mail("uk").c_str(), 0755);
    writefile(mail("uk/packet.lck"), "");
    writefile(mail("live.lck"), "         1\n");
    // The same empty file that mlock respects is removed here, while the lock of the living pid 1
    // stays.
    RemoveMailLocks();
    EXPECT_FALSE(exists(mail("uk/packet.lck")));
    EXPECT_TRUE(exists(mail("live.lck")));
}

// The counter file is only a hint. When it is unreadable or gone, the next id is taken from the
// highest one in the spool, so that no stored id is given out again.
TEST_F(Store, MessageIdsSurviveABadSequenceFile) {
    EXPECT_EQ(get_msgid(), 1);
    EXPECT_EQ(get_msgid(), 2);
    EXPECT_EQ(readfile(dir + "/mq/sequence.seq"), "2");
    std::string m = message(500, "bob", "x");
    ASSERT_EQ(mbx_deliver("bob", m.data(), m.size()), 0);
    writefile(dir + "/mq/sequence.seq", "garbage");
    // The stored message has id 500, so counting goes on at 501. No message with id 501 is ever
    // delivered, which is why the same number comes again once the file is removed.
    EXPECT_EQ(get_msgid(), 501);
    unlink((dir + "/mq/sequence.seq").c_str());
    EXPECT_EQ(get_msgid(), 501);
    // A sequence lock left by this pid is stale.
    writefile(dir + "/mq/sequence.lck", std::to_string(getpid()) + "\n");
    EXPECT_EQ(get_msgid(), 502);
    EXPECT_FALSE(exists(dir + "/mq/sequence.lck"));
}

// Checks the .usr file, which holds one line per reader with the last message read, and how it
// decides what counts as new.
TEST_F(Store, LastReadMarksPerReader) {
    struct mbx m;
    session(&m, "uk.packet", AREA_PUBLIC);
    for (long id = 1; id <= 3; id++) {
        std::string t = message(id, "all", "x");
        // Delivery takes the path form with a slash, while the session and the .usr file use the
        // name with a dot. SetUp makes no uk directory, so delivery has to create it.
        ASSERT_EQ(mbx_deliver("uk/packet", t.data(), t.size()), 0);
    }
    EXPECT_TRUE(exists(mail("uk/packet.inf")));
    getlastread(&m);
    EXPECT_EQ(readfile(mail("uk.packet.usr")), "bob 0\n");
    ASSERT_EQ(initnotes(&m), 0);
    EXPECT_EQ(m.newmsgs, 3);
    m.newlastread = 2;
    setlastread(&m);
    // The BBS of the same call keeps its own line.
    struct mbx b;
    session(&b, "uk.packet", AREA_PUBLIC);
    b.sid = SID_MAILBOX;
    getlastread(&b);
    b.newlastread = 3;
    setlastread(&b);
    // The mailbox session is stored under the call with an underscore added. Writing its line must
    // leave bob's 2 as it was.
    EXPECT_EQ(readfile(mail("uk.packet.usr")), "bob 2\nbob_ 3\n");
    EXPECT_FALSE(exists(mail("uk.packet.tmp")));
    closenotes(&m);
    getlastread(&m);
    EXPECT_EQ(m.lastread, 2);
    ASSERT_EQ(initnotes(&m), 0);
    // With 2 as the last one read, the third of three messages is the one new message and becomes
    // the current one.
    EXPECT_EQ(m.newmsgs, 1);
    EXPECT_EQ(m.current, 3);
    closenotes(&m);
}

TEST_F(Store, ExpiryKeepsTheYoungAndFallsBackToArrival) {
    char now[64], old[64];
    time_t t = time(nullptr);
    strftime(now, sizeof(now), "%a, %d %b %Y %H:%M:%S UTC", gmtime(&t));
    // Thirty days back is past the default limit of 21, so message 1 is due and message 2, dated
    // now, is not.
    time_t o = t - 30 * 86400;
    strftime(old, sizeof(old), "%a, %d %b %Y %H:%M:%S UTC", gmtime(&o));
    std::string msgs[] = {
        message(1, "bob", "old", old),
        message(2, "bob", "new", now),
    };
    // Unparsable Date:, recent arrival: kept.
    std::string m3 = message(3, "bob", "nodate", now);
    // Spoils just the Date header, as its first match is that line. The Received line keeps its
    // good date, and expiry has to go by that.
    m3.replace(m3.find("Date: "), 6, "Date: x");
    for (auto &s : msgs)
        ASSERT_EQ(mbx_deliver("bob", s.data(), s.size()), 0);
    ASSERT_EQ(mbx_deliver("bob", m3.data(), m3.size()), 0);
    // The return value is the number of messages removed. The second run finds nothing due and
    // gives 0, and a refusal gives -1.
    EXPECT_EQ(expire("bob", 0), 1); // 21 days by default
    EXPECT_EQ(ids("bob"), (std::vector<long>{2, 3}));
    EXPECT_EQ(expire("bob", 0), 0);
    // A text that does not start with an envelope line stops it unchanged.
    std::string txt = readfile(mail("bob.txt"));
    // Replaces the first byte and keeps the length, so everything from the second byte on can be
    // compared with the old text.
    writefile(mail("bob.txt"), "X" + txt.substr(1));
    EXPECT_EQ(expire("bob", 1), -1);
    EXPECT_EQ(readfile(mail("bob.txt")).substr(1), txt.substr(1));
}

// Two host processes on one area: the child delivers, the parent kills
// every even id it sees. Nothing is lost and only even ids go.
TEST_F(Store, TwoProcessesAppendAndKillAtOnce) {
    const int N = 150;
    pid_t child = fork();
    ASSERT_NE(child, -1);
    // The child leaves through _exit, so it runs neither the rest of the test nor TearDown, which
    // would delete the directory under the parent.
    if (child == 0) {
        for (long id = 1; id <= N; id++) {
            std::string m = message(id, "bob", "x");
            if (mbx_deliver("bob", m.data(), m.size()) != 0)
                _exit(1);
            usleep(500);
        }
        _exit(0);
    }
    int status = 0;
    bool done = false;
    for (int round = 0; round < 10000 && !done; round++) {
        // The child's end is noted before the session opens, so the round that sees it still runs
        // and can kill even ids delivered since the round before. The round limit keeps a hanging
        // child from blocking the test for good.
        done = waitpid(child, &status, WNOHANG) == child;
        struct mbx m;
        session(&m, "bob");
        if (initnotes(&m) != 0)
            continue;
        for (int i = 1; i <= m.nmsgs; i++)
            if (m.mbox[i].msgid % 2 == 0)
                mbx_mark(&m, i, BM_DELETE);
        ASSERT_EQ(closenotes(&m), 0);
        usleep(2000);
    }
    ASSERT_TRUE(done);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<long> want;
    for (long id = 1; id <= N; id += 2)
        want.push_back(id);
    // Ids 1, 3, 5 up to 149 must remain, 75 in all. Counting envelopes as well shows that the text
    // holds the same number as the index.
    EXPECT_EQ(ids("bob"), want);
    EXPECT_EQ(envelopes("bob"), static_cast<int>(want.size()));
}
