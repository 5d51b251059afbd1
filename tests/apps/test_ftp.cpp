// FTP pieces that decide access and resume integrity without a network:
// permcheck over a permission list (prefix rules, bits per operation, the
// create-only rule, links), the PORT argument, the byte sum over a file and
// prefix matching of command words.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "apps/ftp.h"
#include "apps/ftpserv.h"

namespace {

struct TmpTree {
    std::string root;
    TmpTree() {
        char tmpl[] = "/tmp/krov-ftp-XXXXXX";
        root = mkdtemp(tmpl);
    }
    ~TmpTree() { std::system(("rm -rf " + root).c_str()); }
    std::string p(const std::string &rel) const { return root + "/" + rel; }
};

TEST(Permcheck, PrefixesBitsAndOperations) {
    TmpTree t;
    mkdir(t.p("pub").c_str(), 0755);
    mkdir(t.p("up").c_str(), 0755);
    mkdir(t.p("home").c_str(), 0755);
    FILE *f = fopen(t.p("up/old").c_str(), "w");
    fclose(f);
    // As userlogin leaves it: "=" turned into a tab, entries blank-separated.
    const std::string list = t.p("pub") + "\t1 " + t.p("up") + "\t2 " + t.p("home") + ";" +
                             t.p("alt/") + "\t0x7 0";
    const char *l = list.c_str();
    struct Case {
        int op;
        std::string file;
        int want;
    } cases[] = {
        {RETR_CMD, t.p("pub/a"), 1},
        {RETR_CMD, t.p("pub"), 1},
        {RETR_CMD, t.p("public/a"), 0},     // not below /pub
        {STOR_CMD, t.p("pub/a"), 0},        // read only
        {STOR_CMD, t.p("up/new"), 1},       // create bit: a new name
        {STOR_CMD, t.p("up/old"), 0},       // create bit: no overwrite
        {MKD_CMD, t.p("up/dir"), 1},
        {DELE_CMD, t.p("up/old"), 0},       // delete needs bit 4
        {APPE_CMD, t.p("up/old"), 0},
        {RETR_CMD, t.p("up/old"), 0},       // no read bit there
        {DELE_CMD, t.p("home/x"), 1},       // hexadecimal 7
        {RMD_CMD, t.p("alt/deep/er"), 1},   // second prefix, ends in "/"
        {RETR_CMD, t.p("altx"), 0},
        {RETR_CMD, "/etc/passwd", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(permcheck(l, c.op, c.file.c_str()), c.want) << c.op << " " << c.file;
    EXPECT_EQ(permcheck(nullptr, RETR_CMD, t.p("pub/a").c_str()), 0);
    EXPECT_EQ(permcheck(l, RETR_CMD, nullptr), 0);
}

TEST(Permcheck, LinksBelowThePrefixAreRefused) {
    TmpTree t;
    mkdir(t.p("pub").c_str(), 0755);
    mkdir(t.p("secret").c_str(), 0755);
    ASSERT_EQ(symlink(t.p("secret").c_str(), t.p("pub/ln").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", t.p("pub/pw").c_str()), 0);
    const std::string list = t.p("pub") + "\t1";
    EXPECT_EQ(permcheck(list.c_str(), RETR_CMD, t.p("pub/ln/key").c_str()), 0);
    EXPECT_EQ(permcheck(list.c_str(), RETR_CMD, t.p("pub/pw").c_str()), 0);
    EXPECT_EQ(permcheck(list.c_str(), RETR_CMD, t.p("pub/plain").c_str()), 1);
}

TEST(FtpShare, PortArgument) {
    uint32_t a = 0;
    uint16_t port = 0;
    ASSERT_EQ(ftp_parseport("192,0,2,1,4,1", &a, &port), 0);
    EXPECT_EQ(a, 0xc0000201u);
    EXPECT_EQ(port, 1025);
    for (const char *bad : {"192,0,2,1,4", "256,0,2,1,4,1", "1,2,3,4,5,6,7", "a,b,c,d,e,f", "",
                            "1,2,3,4,5,-6", "1,,3,4,5,6", "0001,2,3,4,5,6"})
        EXPECT_EQ(ftp_parseport(bad, &a, &port), -1) << bad;
}

TEST(FtpShare, ByteSumCountsUnsignedBytesAndStopsAtTheEnd) {
    FILE *fp = tmpfile();
    const unsigned char bytes[] = {0xff, 0x01, 0x80, 0x00, 0x7f};
    fwrite(bytes, 1, sizeof bytes, fp);
    long got = -1;
    EXPECT_EQ(ftp_bytesum(fp, 3, &got), 0xffu + 1 + 0x80);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(ftell(fp), 3);
    EXPECT_EQ(ftp_bytesum(fp, 100, &got), 0xffu + 1 + 0x80 + 0x7f);
    EXPECT_EQ(got, 5);
    EXPECT_EQ(ftp_bytesum(fp, 0, &got), 0u);
    // Wraps at 32 bits rather than overflowing.
    FILE *big = tmpfile();
    std::string block(FTP_BLOCK, '\xff');
    for (int i = 0; i < 4200; i++)
        fwrite(block.data(), 1, block.size(), big);
    const long n = 4200L * FTP_BLOCK;
    EXPECT_EQ(ftp_bytesum(big, n, &got), static_cast<uint32_t>(0xffULL * static_cast<uint64_t>(n)));
    fclose(big);
    fclose(fp);
}

TEST(FtpShare, CommandWordsMatchOverTheirWholeLength) {
    EXPECT_EQ(ftp_cmdlookup(Ftpscmds, "retr x"), 9);
    EXPECT_EQ(ftp_cmdlookup(Ftpscmds, "MKD dir"), 15);
    EXPECT_EQ(ftp_cmdlookup(Ftpscmds, "MKD"), -1);   // "MKD " needs its blank
    EXPECT_EQ(ftp_cmdlookup(Ftpscmds, "RMD"), -1);
    EXPECT_EQ(ftp_cmdlookup(Ftpscmds, "XMKD"), 16);
    EXPECT_EQ(ftp_cmdlookup(Ftpscmds, "RE"), -1);    // a word shorter than every entry
    EXPECT_EQ(ftp_cmdlookup(Ftpscmds, "EPSV"), -1);
    EXPECT_EQ(ftp_cmdlookup(Ftpscmds, ""), -1);
}

} // namespace
