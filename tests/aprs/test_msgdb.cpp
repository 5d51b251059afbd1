// The APRS message database (numbering, acknowledgements, repeats, the
// newest records), the client passcode, and the HTML and text checks the
// message centers use.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "aprs/aprs.h"
#include "aprs/aprsgate.h"
#include "aprs/aprssrv.h"
#include "aprs/msgdb.h"
#include "kernel/alloc.h"

namespace {

class Msgdb : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/krov-msgdb-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = std::string(tmpl) + "/msgdb"; // not there yet: made when needed
        Msgdb_dir = dir.c_str();
        msgdb_reset();
        k_free(logon_callsign);
        logon_callsign = k_strdup("N0KRV");
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir.substr(0, dir.rfind('/')) + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        Msgdb_dir = nullptr;
        msgdb_reset();
    }
    std::string read(const std::string &name) {
        std::ifstream f(dir + "/" + name);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::set<std::string> files() {
        std::set<std::string> out;
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    out.insert(e->d_name);
            closedir(d);
        }
        return out;
    }
    // The record text after its time stamp.
    std::string rec(const std::string &name) {
        std::string r = read(name);
        return r.substr(r.find(' ') + 1);
    }
};

TEST_F(Msgdb, StoresNumberedAndUnnumberedAndAcks) {
    EXPECT_EQ(msgdb_get_last_idx(), 333); // a fresh database
    EXPECT_EQ(msgdb_save("N0KRV", "n1tst", "hello there{12"), 0);
    EXPECT_EQ(rec("msgdb.U12.txt"), "N0KRV N1TST 12 hello there\n");
    EXPECT_EQ(msgdb_save("N1TST", "N0KRV", "no id here"), 0);
    EXPECT_EQ(rec("msgdb.T334.txt"), "N1TST N0KRV - no id here\n");
    // Not ours either way: not kept.
    EXPECT_EQ(msgdb_save("N1TST", "N2TST", "hi"), -1);
    // The other station acks our message 12.
    EXPECT_EQ(msgdb_save("N1TST", "N0KRV", "ack12"), 0);
    EXPECT_EQ(rec("msgdb.U12.txt"), "N0KRV N1TST A12 hello there\n");
    // An ack from a station the message was not for changes nothing.
    EXPECT_EQ(msgdb_save("N0KRV", "N1TST", "again{13"), 0);
    EXPECT_EQ(msgdb_save("N9XXX", "N0KRV", "ack13"), -1);
    EXPECT_EQ(rec("msgdb.U13.txt"), "N0KRV N1TST 13 again\n");
    // We ack their message 7.
    EXPECT_EQ(msgdb_save("N1TST", "N0KRV", "yours{7"), 0);
    EXPECT_EQ(msgdb_save("N0KRV", "N1TST", "ack7"), 0);
    EXPECT_EQ(rec("msgdb.T7.txt"), "N1TST N0KRV A7 yours\n");
    // The index keeps the low byte of the pool.
    std::string idx = read("msgdb.idx");
    ASSERT_EQ(idx.size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(idx[0]), msgdb_get_last_idx() % 256);
}

TEST_F(Msgdb, NumbersGoOnAfterARestartAndNothingIsOverwritten) {
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(msgdb_save("N1TST", "N0KRV", ("m" + std::to_string(i)).c_str()), 0);
    const long next = msgdb_get_last_idx();
    EXPECT_EQ(next, 633);
    // A restart: the byte in the index alone would say 633 % 256 = 121.
    msgdb_reset();
    EXPECT_EQ(msgdb_get_last_idx(), 633);
    EXPECT_EQ(msgdb_take_id(), 633);
    EXPECT_EQ(msgdb_save("N1TST", "N0KRV", "after restart"), 0);
    EXPECT_EQ(rec("msgdb.T634.txt"), "N1TST N0KRV - after restart\n");
    EXPECT_EQ(files().size(), 302u); // 301 records and the index
    // A received message whose id names a file already there (another
    // message) gets a number of its own; the old record stays.
    EXPECT_EQ(msgdb_save("N2TST", "N0KRV", "other{400"), 0);
    EXPECT_EQ(rec("msgdb.T400.txt"), "N1TST N0KRV - m67\n");
    EXPECT_EQ(rec("msgdb.T635.txt"), "N2TST N0KRV 400 other\n");
    // A station repeating its message until it is acked: stored once.
    EXPECT_EQ(msgdb_save("N2TST", "N0KRV", "repeat{AB1"), 0);
    EXPECT_EQ(msgdb_save("N2TST", "N0KRV", "repeat{AB1"), 0);
    EXPECT_EQ(rec("msgdb.TAB1.txt"), "N2TST N0KRV AB1 repeat\n");
    EXPECT_EQ(files().size(), 304u);
}

TEST_F(Msgdb, FieldsAreCleanAndTailIsNewestOldestFirst) {
    // Fields that could break the record or a file name are cleaned.
    EXPECT_EQ(msgdb_save("N0KRV", "../x y", "line\r\nsecond{1/../2"), 0);
    EXPECT_EQ(rec("msgdb.U1.txt"), "N0KRV ? 1 line\n");
    EXPECT_EQ(msgdb_save("N0KRV", "N1TST", std::string(200, 'z').c_str()), 0);
    for (int i = 0; i < 25; i++)
        ASSERT_EQ(msgdb_save("N0KRV", "N1TST", ("t" + std::to_string(i)).c_str()), 0);
    int n = 0;
    MSGDBREC *r = msgdb_tailrecs(7, &n);
    ASSERT_EQ(n, 7);
    EXPECT_STREQ(r[0].msg, "t18");
    EXPECT_STREQ(r[6].msg, "t24");
    EXPECT_STREQ(r[6].status, "-");
    r = msgdb_tailrecs(50, &n);
    EXPECT_EQ(n, MSGDB_TAIL);
    // Words of a record are read back joined by single blanks; a long
    // text is kept to the record's size.
    FILE *fp = fopen((dir + "/msgdb.U1.txt").c_str(), "w");
    fputs("100 N0KRV N1TST 5 several   spaced\twords\n", fp);
    fclose(fp);
    fp = fopen((dir + "/msgdb.U1.txt").c_str(), "r");
    MSGDBREC one;
    ASSERT_EQ(msgdb_get_record(fp, &one), 0);
    fclose(fp);
    EXPECT_EQ(one.time, 100);
    EXPECT_STREQ(one.msg, "several spaced words");
    EXPECT_EQ(std::string(rec("msgdb.U334.txt")).size(), strlen("N0KRV N1TST - ") + 99 + 1);
}

TEST(AprsServices, PasscodeEscapeAndText) {
    // Known passcodes of the APRS-IS hash.
    EXPECT_EQ(aprs_passcode("N0CALL"), 13023);
    EXPECT_EQ(aprs_passcode("n0call-9"), 13023);
    EXPECT_NE(aprs_passcode("N1TST"), aprs_passcode("N1TSU"));
    EXPECT_EQ(aprs_html("<a href=\"x\">'&'</a>\x01"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt; ");
    EXPECT_TRUE(aprs_msgtext_ok("Hello <b> ?APRST 73!"));
    for (const char *bad : {"a|b", "a~b", "a{1", "tab\there", "nl\n", "\x7f", "\xe9t\xe9"})
        EXPECT_FALSE(aprs_msgtext_ok(bad)) << bad;
}

} // namespace
