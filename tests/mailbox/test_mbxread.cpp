// The reading, listing, killing and moving commands and the help and
// sysop commands, run as handlers on a session over a local socket pair:
// the caller's answers are queued on the far end before a handler runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ax25/ax25addr.h"
#include "console/main.h"
#include "kernel/alloc.h"
#include "mailbox/mailbox.h"
#include "mailbox/mbxcmds.h"
#include "mailbox/mbxhelp.h"
#include "mailbox/mbxint.h"
#include "mailbox/mbxpage.h"
#include "mailbox/mbxread.h"
#include "mailbox/session.h"
#include "mailbox/store.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "support/ktest.h"

// A file that does not exist reads as an empty string, so a search for text that must be absent
// also succeeds on a missing file.
static std::string readfile(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Old content is replaced, and the stream closes on return, so a handler run next sees the whole
// file.
static void writefile(const std::string &p, const std::string &s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

// Message id's day of December 2026 and its fields.
static std::string message(long id, const std::string &from, const std::string &to, const std::string &subject,
                           const std::string &extra_hdr = "", const std::string &body = "") {
    // Days stay within 1 to 28: id 26 falls on the 27th, id 27 on the 28th, and id 28 wraps to the
    // 1st. The listing test relies on these dates.
    int day = 1 + static_cast<int>(id % 28);
    char date[64], env[64];
    // The weekday is a fixed "Tue" and does not follow the day. Here the day is padded with a
    // zero; the envelope line below pads it with a blank, as in "Dec  2".
    snprintf(date, sizeof date, "Tue, %02d Dec 2026 10:00:00 UTC", day);
    snprintf(env, sizeof env, "Tue Dec %2d 10:00:00 2026", day);
    // The number after "id AA" is what the index reports as msgid, so tests can tell messages
    // apart by it after their position has changed. extra_hdr must end in its own newline, because
    // the one after it makes the blank line that closes the header.
    std::string m = std::string("From ") + from + " " + env + "\n" +
                    "Received: from far by n0krv (KROV2.0) with SMTP\n\tid AA" + std::to_string(id) + " ; " + date +
                    "\nDate: " + date + "\nFrom: " + from + "\nTo: " + to + "\nSubject: " + subject +
                    "\nMessage-Id: <" + std::to_string(id) + "@far>\nX-Mailer: test\n" + extra_hdr + "\n";
    // An empty body stands for the default text; a body passed in must bring its own newlines.
    m += body.empty() ? "Body of message " + std::to_string(id) + ".\n" : body;
    // The blank line keeps the next message's "From " line apart from this body.
    m += "\n";
    return m;
}

// The far end: everything the session writes, read by a process of its
// own so that output flow control never stops a handler.
static std::string Far;
// Runs until the receive call reports end or error, which happens when TearDown closes the
// session's end of the pair.
static void drainer(int s, void *, void *) {
    for (;;) {
        struct mbuf *bp = nullptr;
        if (recv_mbuf(s, &bp, 0, nullptr, nullptr) <= 0)
            break;
        // free_mbuf hands back the next buffer of the chain, so one loop both copies and releases
        // it.
        for (; bp != nullptr; bp = free_mbuf(bp))
            Far.append(bp->data, bp->cnt);
    }
}

// Listing lines in out: "[ >][ D][NYH] " then the number.
static int listlines(const std::string &out) {
    int n = 0;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        std::string l = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        // The length test comes first, so the fixed indexes stay inside the string. The number is
        // right-aligned in columns 4 to 6, so its last digit is at 6: "  N  26 " has the 6 there,
        // and " DN   3 " has the 3. Headings and prompts fail on the first columns.
        if (l.size() > 8 && (l[0] == ' ' || l[0] == '>') && (l[1] == ' ' || l[1] == 'D') &&
            strchr("NYH", l[2]) != nullptr && l[3] == ' ' && isdigit(static_cast<unsigned char>(l[6])))
            n++;
        // A last line without a newline has been counted by now; leaving here avoids taking the
        // end marker as a position.
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return n;
}

// Fixture for handlers called directly, without the mailbox's own command loop. The handler prints
// to sv[0], the drainer collects that from sv[1] into Far, and answers go the other way from
// sv[1]. A test fills areas with deliver, opens one with enter, then calls run, which returns what
// that one handler wrote. The global file names point into a temporary tree while the test lasts.
class Mbx : public ::testing::Test {
  protected:
    std::string dir;
    // The global file names from before the test; TearDown puts them back by the same index, so a
    // new entry must be added in both places.
    char *saved[8];
    // sv[0] is the session's socket and sv[1] the caller's. -1 marks a pair not yet made.
    int sv[2] = {-1, -1};
    int savedout = -1;
    struct proc *drain = nullptr;
    // The session module keeps its own fields after the record.
    struct mbx_ext ext {};
    // This refers into ext, so clearing ext in SetUp clears the session record as well.
    struct mbx &m = ext.m;
    // The buffer behind m.path, which holds the caller's permitted directories. It starts empty,
    // so no host file may be written until a test fills it.
    char path[MBX_PATHLEN] = "";

    void SetUp() override {
        ktest_init();
        // The zone is fixed so that dates in listings do not depend on the machine running the
        // tests.
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/krov-mbxread-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mkdir((dir + "/mail").c_str(), 0755);
        mkdir((dir + "/mq").c_str(), 0755);
        mkdir((dir + "/help").c_str(), 0755);
        saved[0] = Mailspool;
        saved[1] = Mailqdir;
        saved[2] = Arealist;
        saved[3] = Helpdir;
        saved[4] = Userfile;
        saved[5] = UDefaults;
        saved[6] = UDefbak;
        saved[7] = Mregfile;
        Mailspool = strdup((dir + "/mail").c_str());
        Mailqdir = strdup((dir + "/mq").c_str());
        Arealist = strdup((dir + "/areas").c_str());
        Helpdir = strdup((dir + "/help").c_str());
        Userfile = strdup((dir + "/users").c_str());
        UDefaults = strdup((dir + "/users.dat").c_str());
        UDefbak = strdup((dir + "/users.bak").c_str());
        Mregfile = strdup((dir + "/mreg.txt").c_str());
        // The first word of a line names a public area. So "all" and "nts" are public here, while
        // "bob" and "carol" are not, which the kill and move tests rely on.
        writefile(dir + "/areas", "# public areas\nall  Everything\nnts  Traffic\n");
        Uselog = 0;
        ASSERT_NE(k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv), -1);
        // Far is shared by the tests of this file, so text left by the previous one must go.
        Far.clear();
        drain = newproc("drain", 1024, drainer, sv[1], nullptr, nullptr, 0);
        // Handlers print to the current process's output, so it is pointed at the session socket
        // and the old value kept for TearDown.
        savedout = Curproc->output;
        Curproc->output = sv[0];
        // This has to come before the fields below are set, because it would wipe them, m.path
        // included.
        memset(&ext, 0, sizeof ext);
        m.user = sv[0];
        m.type = 1; // an AX.25 link: line prompts
        m.family = MBX_FAM_AX25;
        // 0 switches the pager off, so long output runs through without waiting for an answer; the
        // pager tests set their own value.
        m.morerows = 0;
        m.path = path;
        snprintf(m.name, sizeof m.name, "bob");
    }
    void TearDown() override {
        // An area left open is closed here. Clearing change first drops pending marks, so closing
        // does not rewrite a mailbox that is about to be removed.
        if (m.mbox != nullptr) {
            m.change = 0;
            closenotes(&m);
        }
        // Output goes back before the socket is closed, so nothing printed later lands on a dead
        // descriptor.
        Curproc->output = savedout;
        // The session's end closes first: the drainer then reads the end of the stream and leaves
        // its loop, and only after that is its own socket closed.
        close_s(sv[0]);
        ktest_settle();
        close_s(sv[1]);
        ktest_settle();
        // These are the strdup copies from SetUp. They must be freed before the saved pointers are
        // put back, or the wrong strings would be released.
        free(Mailspool);
        free(Mailqdir);
        free(Arealist);
        free(Helpdir);
        free(Userfile);
        free(UDefaults);
        free(UDefbak);
        free(Mregfile);
        Userfile = saved[4];
        UDefaults = saved[5];
        UDefbak = saved[6];
        Mregfile = saved[7];
        Mailspool = saved[0];
        Mailqdir = saved[1];
        Arealist = saved[2];
        Helpdir = saved[3];
        ktest_rmtree(dir);
    }
    std::string mail(const std::string &f) { return dir + "/mail/" + f; }
    // The assertion returns only from this helper. The caller goes on, though the test is marked
    // as failed.
    void deliver(const char *area, const std::string &text) {
        ASSERT_EQ(mbx_deliver(area, text.data(), text.size()), 0);
    }
    // 30 messages in bob's mailbox; odd ones from n0abc, even from w1xyz.
    void fill30(const char *area = "bob") {
        // Ids that divide by 3 are addressed to all@usa and the rest to bob, so a search on the
        // addressee finds ten: 3, 6 and so on up to 30.
        for (long id = 1; id <= 30; id++)
            deliver(area, message(id, id % 2 ? "n0abc@n0abc.bbs" : "w1xyz%relay@w1xyz.bbs",
                                  id % 3 ? "bob" : "all@usa", "Subject number " + std::to_string(id)));
    }
    void enter(const char *area, int type) {
        snprintf(m.area, sizeof m.area, "%s", area);
        m.areatype = type;
        // The last-read mark belongs to public areas and is fetched before initnotes builds the
        // table. In an own mailbox the messages carry their read state themselves.
        if (type == AREA_PUBLIC)
            getlastread(&m);
        ASSERT_EQ(initnotes(&m), 0);
    }
    // Runs a handler with argv built from words; stype as the parser sets it.
    std::string run(int (*fn)(int, char *[], void *), char stype, std::vector<std::string> words,
                    const std::string &answers = "") {
        // The handler runs in this same process, so nobody could type while it waits; an answer
        // not queued beforehand would leave it blocked.
        if (!answers.empty())
            ktest_feed(sv[1], answers);
        m.stype = stype;
        // Handlers take char *argv[] and may write into the words, so each word gets its own
        // writable, NUL-terminated copy.
        std::vector<std::vector<char>> store;
        std::vector<char *> argv;
        for (auto &w : words)
            store.emplace_back(w.begin(), w.end()), store.back().push_back('\0');
        // The pointers are taken in a second loop, once store has stopped growing.
        for (auto &s : store)
            argv.push_back(s.data());
        // The closing null pointer follows the argv convention and is not counted in argc.
        argv.push_back(nullptr);
        fn(static_cast<int>(words.size()), argv.data(), &m);
        // Flushing sends the buffered output to the socket, and settling lets the drainer run.
        // Without both, Far could lack the end of the text.
        tflush();
        ktest_settle();
        // Far is emptied after the copy, so the next call returns only its own output.
        std::string out = Far;
        Far.clear();
        return out;
    }
};

TEST_F(Mbx, ListingLinesAndRanges) {
    fill30();
    enter("bob", AREA_OWN);
    m.current = 3;
    // LL 5 means the last five, so it starts at 30 - 5 + 1 = 26 whatever m.current is. The
    // expected sizes come from the table, because message lengths vary with the id.
    std::string out = run(dolistnotes, 'L', {"l", "5"});
    EXPECT_EQ(out, "Mail area: bob\n30 messages -  30 new\n\n"
                   "St.  #  TO            FROM     DATE   SIZE SUBJECT\n"
                   "  N  26 bob           w1xyz    Dec 27  " +
                       std::to_string(m.mbox[26].size) +
                       " Subject number 26                  \n"
                       "  N  27 all@usa       n0abc    Dec 28  " +
                       std::to_string(m.mbox[27].size) + " Subject number 27                  \n"
                       "  N  28 bob           w1xyz    Dec  1  " + std::to_string(m.mbox[28].size) +
                       " Subject number 28                  \n"
                       "  N  29 bob           n0abc    Dec  2  " + std::to_string(m.mbox[29].size) +
                       " Subject number 29                  \n"
                       "  N  30 all@usa       w1xyz    Dec  3  " + std::to_string(m.mbox[30].size) +
                       " Subject number 30                  \n");
    // Own area, LL alone: just the last one.
    out = run(dolistnotes, 'L', {"l"});
    EXPECT_NE(out.find("  N  30 "), std::string::npos);
    EXPECT_EQ(out.find("  N  29 "), std::string::npos);
    // One number lists from there to the end and two give a range. A start beyond the last message
    // is "None to list.", while a reversed range such as 9 to 3 is invalid.
    struct {
        char stype;
        // The search words are joined with a blank, so "number 2" matches subject 2 and 20 to 29
        // but not 12, where a 1 stands before the 2. That makes 11 lines.
        std::vector<std::string> words;
        std::vector<int> listed; // empty: the text below instead
        const char *text;
    } cases[] = {
        {' ', {"l", "28"}, {28, 29, 30}, nullptr},
        {' ', {"l", "2", "4"}, {2, 3, 4}, nullptr},
        {' ', {"l", "0", "0"}, {}, nullptr}, // all 30, checked by count
        {' ', {"l", "40"}, {}, "None to list.\n"},
        {'A', {"l", "9", "3"}, {}, "Invalid range.\n"},
        {'L', {"l", "0"}, {}, "Invalid range.\n"},
        {'S', {"l", "number", "2"}, {2, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29}, nullptr},
        {'>', {"l", "all@"}, {3, 6, 9, 12, 15, 18, 21, 24, 27, 30}, nullptr},
        {'<', {"l", "w1xyz"}, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30}, nullptr},
        {'S', {"l"}, {}, "Search criterium needed!\n"},
        {'H', {"l"}, {}, "No messages\n"},
    };
    for (auto &c : cases) {
        out = run(dolistnotes, c.stype, c.words);
        SCOPED_TRACE(c.words.size() > 1 ? c.words[1] : "-");
        // Rows with a text are checked only for containing it, because headings may come before
        // it.
        if (c.text != nullptr) {
            EXPECT_NE(out.find(c.text), std::string::npos) << out;
            continue;
        }
        int lines = listlines(out);
        // Neither text nor numbers is the "0 0" row, where the full range of 30 is expected.
        if (c.listed.empty()) {
            EXPECT_EQ(lines, 30);
            continue;
        }
        // The count catches extra lines; the loop below catches missing ones.
        EXPECT_EQ(lines, static_cast<int>(c.listed.size())) << out;
        for (int n : c.listed) {
            char key[16];
            // The number is padded to three places as in the listing, so the key for 2 is "N   2 "
            // and cannot match 20 or 12.
            snprintf(key, sizeof key, "N %3d ", n);
            EXPECT_NE(out.find(key), std::string::npos) << n << "\n" << out;
        }
    }
}

TEST_F(Mbx, PublicListingStartsAtNewAndRaisesLastRead) {
    fill30("all");
    enter("all", AREA_PUBLIC);
    // Messages 1 to 27 are marked read by hand, and newmsgs is then set to the matching 30 - 27 =
    // 3, because setting the bits directly does not adjust the count.
    for (int n = 1; n <= 27; n++)
        m.mbox[n].status |= BM_READ;
    m.newmsgs = 3;
    // Without a range the listing begins at the first unread message, so 27 is left out and 28 is
    // shown.
    std::string out = run(dolistnotes, ' ', {"l"});
    EXPECT_NE(out.find("30 messages -  3 new"), std::string::npos);
    EXPECT_EQ(out.find("  Y  27 "), std::string::npos);
    EXPECT_NE(out.find("  N  28 "), std::string::npos);
    // Listing as far as message 30 already raises the mark in the session; setlastread then writes
    // it to all.usr as a name and an id.
    EXPECT_EQ(m.newlastread, m.mbox[30].msgid);
    setlastread(&m);
    EXPECT_NE(readfile(mail("all.usr")).find("bob 30\n"), std::string::npos);
}

TEST_F(Mbx, ReadFiltersHeadersAndCondensesPath) {
    // Only the unbroken run of R: lines at the top counts as routing. The stations have "@:" or a
    // bare "@" before them, and the last one has a number before the "@".
    std::string body = "R:261224/1200Z @:W1XYZ.#NEMA.MA.USA.NOAM #:1 [Here]\n"
                       "R:261224/1100Z @N0ABC.#NCA.CA #:2\n"
                       "R:261224/1000Z 3@:K2AAA.NJ.USA\n"
                       "Hello there.\n"
                       "R:not a route line\n";
    deliver("bob", message(1, "n0abc@n0abc.bbs", "bob", "Routed", "Cc: carol@host\n", body));
    deliver("bob", message(2, "n0abc@n0abc.bbs", "bob", "Plain"));
    enter("bob", AREA_OWN);
    std::string out = run(doreadmsg, ' ', {"r", "1"});
    // Received, Message-Id and X-Mailer are left out, while Cc stays. The three R: lines shrink to
    // one Path, each address cut at its first dot: W1XYZ.#NEMA.MA.USA.NOAM becomes W1XYZ.
    EXPECT_EQ(out, "Message #1 \n"
                   "Date: Tue, 02 Dec 2026 10:00:00 UTC\nFrom: n0abc@n0abc.bbs\nTo: bob\nSubject: Routed\n"
                   "Cc: carol@host\n\n"
                   "Path: W1XYZ!N0ABC!K2AAA\nHello there.\nR:not a route line\n\n");
    EXPECT_TRUE(m.mbox[1].status & BM_READ);
    // There were two unread messages; reading one leaves one.
    EXPECT_EQ(m.newmsgs, 1);
    EXPECT_EQ(m.change, 1); // own mailbox: the read mark is stored
    // V: everything, envelope included.
    out = run(doreadmsg, ' ', {"v", "1"});
    // rfind with position 0 tests only the start of the string, so the envelope line must come
    // directly after the heading.
    EXPECT_EQ(out.rfind("Message #1 \nFrom n0abc@n0abc.bbs Tue Dec  2", 0), 0u) << out;
    EXPECT_NE(out.find("X-Mailer: test\n"), std::string::npos);
    EXPECT_NE(out.find("R:261224/1100Z @N0ABC"), std::string::npos);

    // The whole output is compared, so these rows also show that nothing else is printed: after
    // the bad 99, message 2 is not shown.
    struct {
        std::vector<std::string> words;
        const char *want;
    } cases[] = {
        {{"r", "3-1"}, "Invalid Message number 1\n"},
        {{"r", "99", "2"}, "Invalid Message number 99\n"},
        {{"r"}, "Usage: Read/Verbose #\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(run(doreadmsg, ' ', c.words), c.want);
}

TEST_F(Mbx, ReadPublicDoesNotChangeHeldNeedsSysop) {
    deliver("all", message(1, "a@b", "all", "One"));
    // The X-BBS-Hold header is what makes message 2 a held one.
    deliver("all", message(2, "a@b", "all", "Two", "X-BBS-Hold: yes\n"));
    enter("all", AREA_PUBLIC);
    // The refusal concerns only message 2; message 1 of the same command is still shown.
    std::string out = run(doreadmsg, ' ', {"r", "1", "2"});
    EXPECT_NE(out.find("Message #1 \n"), std::string::npos);
    EXPECT_NE(out.find("Msg 2:Permission denied.\n"), std::string::npos);
    // Reading in a public area does not flag the mailbox as changed, so one caller's reading does
    // not cause a rewrite of the shared file.
    EXPECT_EQ(m.change, 0);
    m.privs = MBX_PRIV_SYSOP;
    // RH without numbers picks the held messages by itself, so message 1 is not needed on the
    // line.
    out = run(doreadmsg, 'H', {"r"});
    EXPECT_NE(out.find("Message #2 [Held]\n"), std::string::npos);
    // This assignment replaces the sysop bit; the no-read bit then bars listing as well as
    // reading.
    m.privs = MBX_PRIV_NOREAD;
    EXPECT_EQ(run(doreadmsg, ' ', {"r", "1"}), "Permission denied.\n");
    EXPECT_EQ(run(dolistnotes, ' ', {"l"}), "Permission denied.\n");
}

TEST_F(Mbx, EnterReadsOnToLastMessage) {
    for (long id = 1; id <= 3; id++)
        deliver("bob", message(id, "a@b", "bob", "S" + std::to_string(id)));
    enter("bob", AREA_OWN);
    std::string seen;
    // Four empty commands for three messages: each shows the next one, and the fourth finds none
    // left.
    for (int i = 0; i < 4; i++)
        seen += run(doreadnext, ' ', {""});
    EXPECT_NE(seen.find("Message #1 "), std::string::npos);
    EXPECT_NE(seen.find("Message #2 "), std::string::npos);
    EXPECT_NE(seen.find("Message #3 "), std::string::npos);
    // 13 is the length of "Last message" with its newline, so nothing may follow it.
    EXPECT_EQ(seen.substr(seen.size() - 13), "Last message\n");
}

TEST_F(Mbx, KillThenLeaveRemovesFromBothFiles) {
    fill30();
    std::string txt0 = readfile(mail("bob.txt")), ind0 = readfile(mail("bob.ind"));
    // Leaving after reading and listing only in a public area: no rewrite.
    enter("bob", AREA_OWN);
    run(dolistnotes, 'A', {"l"});
    // Listing must not lead to a rewrite, and with change at 0 closenotes has to leave both files
    // byte for byte as they were.
    m.change = 0;
    ASSERT_EQ(closenotes(&m), 0);
    EXPECT_EQ(readfile(mail("bob.txt")), txt0);
    EXPECT_EQ(readfile(mail("bob.ind")), ind0);

    enter("bob", AREA_OWN);
    // Single numbers and ranges may be mixed. The bad 40 is reported only after the valid ones
    // before it have been marked, and those marks stay.
    EXPECT_EQ(run(dodelmsg, ' ', {"k", "3", "5-6", "40"}),
              "Msg 3 Killed.\nMsg 5 Killed.\nMsg 6 Killed.\nInvalid Message number 40\n");
    EXPECT_EQ(run(dodelmsg, 'U', {"k", "6"}), "Msg 6 Un-Killed.\n");
    std::string out = run(dolistnotes, 'A', {"l", "3", "3"});
    // D and N together show that a kill is only a mark until the area is closed: message 3 is
    // still listed, and still unread.
    EXPECT_NE(out.find(" DN   3 "), std::string::npos) << out;
    for (int n : {1, 2})
        run(doreadmsg, ' ', {"r", std::to_string(n)});
    // KM kills the messages that have been read, here 1 and 2. Messages 3 and 5 were marked before
    // and are not counted again.
    EXPECT_EQ(run(dodelmsg, 'M', {"k"}), "2 messages killed!\n");
    // Closing carries out the marks. With 1, 2, 3 and 5 gone, 26 of the 30 are left.
    ASSERT_EQ(closenotes(&m), 0);
    std::string txt = readfile(mail("bob.txt"));
    for (int id : {1, 2, 3, 5})
        EXPECT_EQ(txt.find("id AA" + std::to_string(id) + " ;"), std::string::npos) << id;
    EXPECT_NE(txt.find("id AA4 ;"), std::string::npos);
    EXPECT_EQ(MsgsInMbx("bob"), 26);
    struct mailindex ind = {};
    ASSERT_EQ(get_index(1, "bob", &ind), 0);
    // The first record of the index is now id 4, so the index was rewritten in step with the text
    // file and not just the text.
    EXPECT_EQ(ind.msgid, 4);
    free_index(&ind);
}

TEST_F(Mbx, KillPermission) {
    deliver("all", message(1, "a@b", "all", "One"));
    deliver("nts", message(2, "a@b", "nts", "Two"));
    enter("all", AREA_PUBLIC);
    // In an ordinary public area a caller without special rights may not kill; the kill-any bit
    // lifts that.
    EXPECT_EQ(run(dodelmsg, ' ', {"k", "1"}), "Permission denied.\n");
    m.privs = MBX_PRIV_KILLANY;
    EXPECT_EQ(run(dodelmsg, ' ', {"k", "1"}), "Msg 1 Killed.\n");
    // The mark is dropped on purpose, so closing leaves the area's file as it was.
    m.change = 0;
    closenotes(&m);
    m.privs = 0;
    enter("nts", AREA_PUBLIC);
    // In "nts" a caller without any privilege bits may kill, unlike in "all".
    EXPECT_EQ(run(dodelmsg, 'A', {"k"}), "1 message killed!\n");
    // The no-send bit takes that right away again.
    m.privs = MBX_PRIV_NOSEND;
    EXPECT_EQ(run(dodelmsg, ' ', {"k", "1"}), "Permission denied.\n");
}

// Two sessions on one area: one kills and leaves while the other has the
// old table; the other's next read and kill still name the right message.
TEST_F(Mbx, TwoSessionsNeverTouchTheWrongMessage) {
    for (long id = 1; id <= 6; id++)
        deliver("bob", message(id, "a@b", "bob", "S" + std::to_string(id)));
    enter("bob", AREA_OWN);
    struct mbx other {};
    // -1 gives the second session no socket, since it only marks and closes and writes nothing to
    // a caller.
    other.user = -1;
    snprintf(other.name, sizeof other.name, "bob");
    snprintf(other.area, sizeof other.area, "bob");
    other.areatype = AREA_OWN;
    ASSERT_EQ(initnotes(&other), 0);
    // Mark 2 is set through the second session's table, and closing that session rewrites the file
    // while this one still holds its old table.
    mbx_mark(&other, 2, BM_DELETE);
    ASSERT_EQ(closenotes(&other), 0);
    // This session still numbers 6 messages: R 4 was id 4 and shows id 4.
    std::string out = run(doreadmsg, ' ', {"r", "4"});
    EXPECT_NE(out.find("Subject: S4\n"), std::string::npos) << out;
    // A kill of its old number 5 (id 5) lands on id 5.
    ASSERT_EQ(scanmail(&m), 0);
    // The rescan may renumber messages, so the number to kill is looked up by id and not taken as
    // 5.
    int n5 = 0;
    for (int n = 1; n <= m.nmsgs; n++)
        if (m.mbox[n].msgid == 5)
            n5 = n;
    ASSERT_NE(n5, 0);
    run(dodelmsg, ' ', {"k", std::to_string(n5)});
    ASSERT_EQ(closenotes(&m), 0);
    std::string txt = readfile(mail("bob.txt"));
    // Id 2 went with the other session and id 5 with this one. If this close had written back the
    // old table, id 2 would have returned.
    EXPECT_EQ(txt.find("id AA2 ;"), std::string::npos);
    EXPECT_EQ(txt.find("id AA5 ;"), std::string::npos);
    for (int id : {1, 3, 4, 6})
        EXPECT_NE(txt.find("id AA" + std::to_string(id) + " ;"), std::string::npos) << id;
}

TEST_F(Mbx, LinePagerAndHeaderAgain) {
    fill30();
    enter("bob", AREA_OWN);
    // Pages of ten lines, with the answers queued in one string: the empty line asks for the next
    // page and "n" stops there.
    m.morerows = 10;
    // Another page, then "n" stops.
    std::string out = run(dolistnotes, 'A', {"l"}, "\nn\n");
    EXPECT_NE(out.find("More(N=no)? "), std::string::npos);
    int hdrs = 0, lines = listlines(out);
    // Moving on by one after a hit keeps find from returning the same heading again.
    for (size_t at = 0; (at = out.find("St.  #  TO", at)) != std::string::npos; at++)
        hdrs++;
    EXPECT_EQ(hdrs, 2);
    // Two pages of ten messages: the headings do not use up message lines.
    EXPECT_EQ(lines, 20);
    // The prompt is 12 characters long and must be the last thing sent, so no text follows the
    // "n".
    EXPECT_EQ(out.substr(out.size() - 12), "More(N=no)? ");
}

TEST_F(Mbx, SingleKeyPagerNegotiatesAndErases) {
    fill30();
    enter("bob", AREA_OWN);
    // The single-key prompt needs a telnet caller, since it asks the far end for character mode.
    m.type = MBX_TYPE_TELNET;
    m.family = MBX_FAM_TCP;
    m.morerows = 5;
    // The far telnet agrees (DO ECHO, DO SGA), then Return: one more line,
    // then "q".
    std::string agree = "\xff\xfd\x01\xff\xfd\x03";
    // The replies to the option offers come before the keys in the same stream, so the pager has
    // to take them out and not read them as key presses.
    std::string out = run(doreadmsg, ' ', {"r", "1"}, agree + "\r" + "q");
    // will is IAC WILL ECHO and IAC WILL SGA followed by the prompt. wont erases it, since
    // "--more--" is eight characters: eight backspaces, eight blanks and eight backspaces again.
    // IAC WONT for the same two options then ends character mode.
    const std::string will = "\xff\xfb\x01\xff\xfb\x03--more--", wont = "\b\b\b\b\b\b\b\b        \b\b\b\b\b\b\b\b\xff\xfc\x01\xff\xfc\x03";
    size_t a = out.find(will);
    ASSERT_NE(a, std::string::npos) << out;
    EXPECT_EQ(out.compare(a + will.size(), wont.size(), wont), 0);
    // The search resumes one byte later, so this finds the second prompt and not the first again.
    size_t b = out.find(will, a + 1);
    ASSERT_NE(b, std::string::npos);
    // Exactly one line between the two prompts.
    std::string between = out.substr(a + will.size() + wont.size(), b - a - will.size() - wont.size());
    EXPECT_EQ(std::count(between.begin(), between.end(), '\n'), 1) << between;
    // The far end's agreement was taken as such: nothing refused.
    EXPECT_EQ(out.find("\xff\xfc\x01\xff\xfc\x01"), std::string::npos);
    // ECHO is option 1 and SGA is option 3, so their bits are 2 + 8 = 0xa. After the pager has
    // finished both are off again, but opt_defined still records that they were settled.
    EXPECT_EQ(m.tel_opts[0] & 0xa, 0u);
    EXPECT_EQ(m.opt_defined[0] & 0xa, 0xau);
    // A raw AX.25 caller: the line prompt, no option bytes.
    m.type = 1;
    // This caller gets a line prompt, so the answer needs its newline.
    out = run(doreadmsg, ' ', {"r", "2"}, "n\n");
    EXPECT_NE(out.find("More(N=no)? "), std::string::npos);
    EXPECT_EQ(out.find('\xff'), std::string::npos);
}

TEST_F(Mbx, MoveAndCopy) {
    fill30();
    enter("bob", AREA_OWN);
    EXPECT_EQ(run(dombmovemail, 'M', {"m", "3", "all"}), "Permission denied.\n");
    m.privs = MBX_PRIV_SYSOP;
    EXPECT_EQ(run(dombmovemail, 'M', {"m"}),
              "Syntax: MM area - moves current message\n"
              "        MM n1 [n2...] [n3-n4] area - move message n1 (n2...) (n3 to n4)\n");
    // Copying leaves the originals unmarked, and the range 5-6 gives one report for each message.
    EXPECT_EQ(run(dombmovemail, 'C', {"m", "3", "5-6", "all"}),
              "Message 3 copied...\nMessage 5 copied...\nMessage 6 copied...\n");
    EXPECT_EQ(MsgsInMbx("all"), 3);
    // Not a public area: asked, and "n" aborts.
    EXPECT_EQ(run(dombmovemail, 'M', {"m", "4", "carol"}, "n\n"),
              "carol is not a public area... Are you sure? Move(N=No)?Aborted.\n");
    EXPECT_EQ(run(dombmovemail, 'M', {"m", "4", "carol"}, "y\n"),
              "carol is not a public area... Are you sure? Move(N=No)?Message 4 moved...\n");
    // A move is a copy followed by a delete mark on the original, so message 4 leaves bob's file
    // only when the area is closed.
    EXPECT_TRUE(m.mbox[4].status & BM_DELETE);
    struct mailindex ind = {};
    ASSERT_EQ(get_index(1, "carol", &ind), 0);
    EXPECT_EQ(ind.msgid, 4);
    // The moved message arrives unread for its new owner.
    EXPECT_EQ(ind.status & BM_READ, 0);
    free_index(&ind);
    // These names are refused by their form before any question is asked; no answer is queued, so
    // a prompt here would wait for input.
    for (const char *bad : {"../x", "a..b", "x*", "x.", "uk;rm"})
        EXPECT_EQ(run(dombmovemail, 'C', {"m", "1", bad}).rfind("No such message area: ", 0), 0u) << bad;
}

TEST_F(Mbx, MoveToHostFileChecksPathAndLinks) {
    fill30();
    enter("bob", AREA_OWN);
    m.privs = MBX_PRIV_SYSOP;
    std::string pub = dir + "/pub", priv = dir + "/priv";
    mkdir(pub.c_str(), 0755);
    mkdir(priv.c_str(), 0755);
    // A list entry is a directory, a tab and its permission digit, and a blank parts the entries.
    // Here pub is writable, while pub/ro below it is read-only.
    snprintf(path, sizeof path, "%s\t7 %s/ro\t1", pub.c_str(), pub.c_str());
    EXPECT_EQ(run(dombmovemail, 'C', {"m", "2", pub + "/saved"}), "Message 2 copied...\n");
    EXPECT_NE(readfile(pub + "/saved").find("id AA2 ;"), std::string::npos);
    // Outside the list, in a read-only entry, through "..", through a link.
    mkdir((pub + "/ro").c_str(), 0755);
    // The target does not exist yet. Had the link been followed, the copy would have created it,
    // which the lstat check below would show.
    ASSERT_EQ(symlink((priv + "/target").c_str(), (pub + "/link").c_str()), 0);
    ASSERT_EQ(symlink(priv.c_str(), (pub + "/dirlink").c_str()), 0);
    for (std::string bad : {priv + "/x", pub + "/ro/x", pub + "/../priv/x", pub + "/link", pub + "/dirlink/x"})
        EXPECT_EQ(run(dombmovemail, 'C', {"m", "2", bad}).rfind("Can't open/seek '", 0), 0u) << bad;
    struct stat st;
    // lstat must fail: an error message alone would not show that nothing was written in the priv
    // directory.
    EXPECT_EQ(lstat((priv + "/target").c_str(), &st), -1);
    EXPECT_EQ(lstat((priv + "/x").c_str(), &st), -1);
    struct {
        // Digit 4 covers writing to an existing file and 2 creating a new one, so with 2 the
        // result depends on exists. "/pub" does not cover "/public", and the entry for /pub/ro
        // overrides the wider /pub. A semicolon gives several directories one digit.
        const char *list, *file;
        int exists, want;
    } cases[] = {
        {"/pub\t7", "/pub/a", 1, 1}, {"/pub\t2", "/pub/a", 1, 0}, {"/pub\t2", "/pub/a", 0, 1},
        {"/pub\t7", "/public/a", 0, 0}, {"/a;/pub\t4", "/pub/a", 1, 1}, {"/\t4", "/etc/x", 1, 1},
        {"/pub\t7 /pub/ro\t1", "/pub/ro/a", 1, 0}, {"", "/pub/a", 1, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(mbx_path_writable(c.list, c.file, c.exists), c.want) << c.list << " " << c.file;
}

TEST_F(Mbx, HelpAndOptions) {
    writefile(dir + "/help/help.hlp", "General help.\n");
    writefile(dir + "/help/send.hlp", "Send help.\n");
    EXPECT_EQ(run(dombhelp, ' ', {"h"}), "General help.\n");
    // "s" is enough to find send.hlp; a word that matches no file gets the general text.
    EXPECT_EQ(run(dombhelp, ' ', {"h", "s"}), "Send help.\n");
    EXPECT_EQ(run(dombhelp, ' ', {"h", "zzz"}), "General help.\n");
    EXPECT_EQ(run(dombhelp, ' ', {"i"}), "KROV version 2.0 (Linux)\n");
    std::string menu = run(dombhelp, ' ', {"?"});
    EXPECT_EQ(menu.rfind("Mail   : Area Kill List Read Send Verbose\n", 0), 0u);
    // With the general file gone there is nothing left to fall back on, and a fixed text is
    // printed.
    unlink((dir + "/help/help.hlp").c_str());
    EXPECT_EQ(run(dombhelp, ' ', {"h"}), "No help available.\n");

    // Without an argument the option toggles, so two identical calls give opposite answers.
    EXPECT_EQ(run(dombexpert, 'P', {"x"}), "LINEMODE is now enabled\n");
    EXPECT_EQ(run(dombexpert, 'P', {"x"}), "LINEMODE is now disabled\n");
    EXPECT_EQ(run(dombexpert, 'R', {"x", "on"}),
              "'Reply-to: ' header is added when sending mail.\n"
              "Please 'register' to set your email reply-to address!\n");
    // k_strdup is used because the field is released with k_free below.
    m.IPemail = k_strdup("bob@example.org");
    EXPECT_EQ(run(dombexpert, 'R', {"x", "off"}), "'Reply-to: ' header is not added when sending mail.\n");
    k_free(m.IPemail);
    m.IPemail = nullptr;
    run(dombexpert, 'M', {"x", "12"});
    EXPECT_EQ(run(dombexpert, 'M', {"x"}), "-more- after 12 lines\n");
    int sid = m.sid;
    run(dombexpert, ' ', {"x"});
    // XOR with the starting value shows just the bits that flipped, so the test does not depend on
    // what sid held before.
    EXPECT_EQ(m.sid ^ sid, MBX_SID_EXPERT);
    run(dombexpert, 'A', {"x"});
    EXPECT_EQ(m.sid ^ sid, MBX_SID_EXPERT | MBX_SID_AREA);
}

TEST_F(Mbx, ChallengeAndLinkedCall) {
    const char *pw = "abcdefghij";
    int pos[5];
    ASSERT_EQ(mbx_challenge_positions(10, pos), 0);
    for (int p : pos)
        EXPECT_TRUE(p >= 0 && p < 10);
    // Counted from 0 in "abcdefghij", positions 0, 9, 3, 3 and 1 give a, j, d, d and b. A position
    // may come up twice and is then answered twice.
    int fixed[5] = {0, 9, 3, 3, 1};
    EXPECT_EQ(mbx_challenge_ok(pw, fixed, "ajddb"), 1);
    // Only the first five characters are compared, so extra ones do no harm, but four are too few.
    EXPECT_EQ(mbx_challenge_ok(pw, fixed, "ajddbtrailing"), 1);
    EXPECT_EQ(mbx_challenge_ok(pw, fixed, "ajddc"), 0);
    EXPECT_EQ(mbx_challenge_ok(pw, fixed, "ajdd"), 0);
    // An empty password has no position to ask for, so no challenge can be made.
    EXPECT_EQ(mbx_challenge_positions(0, pos), -1);
    // Over many draws every position turns up (a source, not a constant).
    bool seen[10] = {};
    // 200 draws make 1000 picks. With an even source the chance that a given position is missed is
    // 0.9 to the power 1000, so this does not fail by bad luck.
    for (int i = 0; i < 200; i++) {
        mbx_challenge_positions(10, pos);
        for (int p : pos)
            seen[p] = true;
    }
    for (bool s : seen)
        EXPECT_TRUE(s);

    char name[MBXNAME + 1];
    struct {
        const char *word;
        const char *want;
    } cases[] = {{"N0ABC-3", "n0abc"}, {"g4xyz", "g4xyz"}, {"nocall", nullptr}, {"N0ABCDEF", nullptr},
                 {"n0/ab", nullptr},   {"n0abc-16", nullptr}, {"", nullptr}};
    for (auto &c : cases) {
        // The name comes out in lower case without the SSID. An SSID runs from 0 to 15, so -16 is
        // refused, as is a call longer than the six characters AX.25 has room for.
        int r = mbx_linkcall(c.word, name, sizeof name);
        if (c.want == nullptr)
            EXPECT_EQ(r, -1) << c.word;
        else {
            EXPECT_EQ(r, 0) << c.word;
            EXPECT_STREQ(name, c.want);
        }
    }
}

TEST_F(Mbx, SysopRefusals) {
    EXPECT_EQ(run(dosysop, ' ', {"@"}), "Permission denied.\n");
    m.privs = MBX_PRIV_SYSOP;
    // No password set and an AX.25 caller: refused.
    if (mbx_sysop_password() == nullptr || mbx_sysop_password()[0] == '\0') {
        EXPECT_EQ(run(dosysop, ' ', {"@"}), "Permission denied.\n");
    }
    // Linked-to over TCP is refused, and the name stays.
    m.family = MBX_FAM_TCP;
    EXPECT_EQ(run(dostars, ' ', {"***", "linked", "to", "n0abc"}), "Permission denied.\n");
    EXPECT_STREQ(m.name, "bob");
    m.family = MBX_FAM_AX25;
    // This bit bars the command even on an AX.25 link, where it is otherwise open.
    m.privs = MBX_PRIV_NOLINKED;
    EXPECT_EQ(run(dostars, ' ', {"***", "linked", "to", "n0abc"}), "Permission denied.\n");
    m.privs = 0;
    EXPECT_EQ(run(dostars, ' ', {"***", "linked", "to", "nocall"}), "Permission denied.\n");
    EXPECT_STREQ(m.name, "bob");
    // Not a linked-to line: ignored for a user, the end for a BBS.
    m.stype = ' ';
    // dostars is called directly here because run drops the return value, which is what counts in
    // these two cases.
    char w0[] = "***", w1[] = "hello";
    char *argv[] = {w0, w1, nullptr};
    EXPECT_EQ(dostars(2, argv, &m), -1);
    // The MBX_SID bit marks the caller as a BBS, and the same line then returns -2 in place of -1.
    m.sid |= MBX_SID;
    EXPECT_EQ(dostars(2, argv, &m), -2);
}

TEST_F(Mbx, RegisterAsksAndStores) {
    writefile(dir + "/mreg.txt", "Please register.\n");
    // The -n, -h and -e fields are present but empty, so the three settings show as Unknown.
    writefile(dir + "/users.dat", "bob 0 M20   A       -n -h -e CA\n");
    // An empty first name: nothing changes.
    std::string out = run(doregister, ' ', {"reg"}, "\n");
    EXPECT_EQ(out, "Please register.\nYour current settings are:\nName = Unknown\n"
                   "AX.25 Homebbs Address  = Unknown\nInternet Email Address = Unknown\n\n"
                   "First name.(CR=cancel)\n");
    EXPECT_EQ(m.username, nullptr);
    // A name, then an empty home BBS: the name stays in the session only.
    run(doregister, ' ', {"reg"}, "Robert\n\n");
    EXPECT_STREQ(m.username, "Robert");
    EXPECT_EQ(readfile(dir + "/users.dat"), "bob 0 M20   A       -n -h -e CA\n");
    // All three (a blank would start a new field of the line: cut there).
    out = run(doregister, ' ', {"reg"}, "Bob Smith\nn0krv.#nca\nbob@example.org\n");
    EXPECT_NE(out.find("Internet Email.(CR=ignore)\n"), std::string::npos);
    EXPECT_STREQ(m.username, "Bob");
    EXPECT_STREQ(m.homebbs, "N0KRV.#NCA");
    std::string line = readfile(dir + "/users.dat");
    // The option letters after the -e field must survive the rewrite, so the expected text runs on
    // past the address to the "C".
    EXPECT_NE(line.find(" -nBob -hN0KRV.#NCA -ebob@example.org C"), std::string::npos) << line;
    // TearDown does not release these three, and they come from the kernel allocator, so they are
    // freed here with k_free.
    k_free(m.username);
    k_free(m.homebbs);
    k_free(m.IPemail);
    m.username = m.homebbs = m.IPemail = nullptr;
}

TEST_F(Mbx, LinkedToTakesTheNewIdentity) {
    // The fields are name, password, directory and privileges. The linkperm entry serves callers
    // who have no line of their own.
    writefile(dir + "/users", "g4xyz pw /g4 0x8070\nlinkperm * /pub 0x10\n");
    // One right and two restrictions: the right must not pass to the new identity, but the
    // restrictions must, so a caller cannot shed them by changing names.
    m.privs = MBX_PRIV_SYSOP | MBX_PRIV_NOSEND | MBX_PRIV_NOREAD;
    std::string out = run(dostars, ' ', {"***", "linked", "to", "G4XYZ-7"});
    EXPECT_STREQ(m.name, "g4xyz");
    EXPECT_NE(out.find("Oh, hello g4xyz.\n"), std::string::npos) << out;
    // The user file's privileges, without the sysop bit (no password set),
    // with the old restrictions added.
    EXPECT_EQ(m.privs, (0x8070L & ~MBX_PRIV_SYSOP) | MBX_PRIV_NOSEND | MBX_PRIV_NOREAD);
    // The current area follows the new name, so the caller no longer stands in the old user's
    // mailbox.
    EXPECT_STREQ(m.area, "g4xyz");
    char call[7];
    setcall(call, "G4XYZ");
    // Six bytes are the callsign; the seventh holds the SSID and is left out of the comparison.
    EXPECT_EQ(memcmp(m.call, call, 6), 0);
    // A name not in the file gets the linkperm entry.
    m.privs = 0;
    run(dostars, ' ', {"***", "linked", "to", "K1ABC"});
    EXPECT_STREQ(m.name, "k1abc");
    // The privileges were cleared beforehand, so 0x10 can only have come from the linkperm entry.
    EXPECT_EQ(m.privs, 0x10);
}
