// The mailbox file commands' path check (links, "..", control characters,
// prefixes and operations) and the uuencoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "apps/ftpserv.h"
#include "kernel/alloc.h"
#include "mailbox/mbxfile.h"

namespace {

struct TmpTree {
    std::string root;
    TmpTree() {
        char tmpl[] = "/tmp/krov-mbxfile-XXXXXX";
        root = mkdtemp(tmpl);
    }
    ~TmpTree() { std::system(("rm -rf " + root).c_str()); }
    std::string p(const std::string &rel) const { return root + "/" + rel; }
    void touch(const std::string &rel) const {
        FILE *f = fopen(p(rel).c_str(), "w");
        fputs("x\n", f);
        fclose(f);
    }
};

std::string check(const std::string &perms, const std::string &name, int op) {
    char *r = mbx_filecheck(perms.c_str(), name.c_str(), op);
    std::string s = r != nullptr ? r : "DENIED";
    k_free(r);
    return s;
}

TEST(MbxFilecheck, ResolvesThenChecks) {
    TmpTree t;
    mkdir(t.p("home").c_str(), 0755);
    mkdir(t.p("home/sub").c_str(), 0755);
    mkdir(t.p("pub").c_str(), 0755);
    mkdir(t.p("secret").c_str(), 0755);
    t.touch("home/a");
    t.touch("secret/key");
    t.touch("pub/r");
    symlink(t.p("secret").c_str(), t.p("home/ln").c_str());
    symlink(t.p("secret/key").c_str(), t.p("home/lnkey").c_str());
    symlink(t.p("home/a").c_str(), t.p("home/sub/inside").c_str());
    // As userlogin leaves it: "=" is a tab; the first directory is the base.
    const std::string perms = t.p("home") + "\t7 " + t.p("pub") + "\t1";
    struct Case {
        std::string name;
        int op;
        std::string want;
    } cases[] = {
        {"a", RETR_CMD, t.p("home/a")},
        {"sub/../a", DELE_CMD, t.p("home/a")},
        {"./sub/new", STOR_CMD, t.p("home/sub/new")},
        {"../pub/r", RETR_CMD, t.p("pub/r")},        // another permitted tree
        {"../pub/r", DELE_CMD, "DENIED"},            // read-only there
        {"../secret/key", RETR_CMD, "DENIED"},
        {"sub/../../secret/key", DELE_CMD, "DENIED"},
        {"../../../../../etc/passwd", RETR_CMD, "DENIED"},
        {t.p("secret/key"), RETR_CMD, "DENIED"},     // absolute, outside
        {"/etc/passwd", RETR_CMD, "DENIED"},
        {"ln/key", RETR_CMD, "DENIED"},              // through a directory link
        {"lnkey", DELE_CMD, "DENIED"},               // a link as the last part
        {"sub/inside", RETR_CMD, "DENIED"},          // even one pointing inside
        {"a\x1b[2J", RETR_CMD, "DENIED"},
        {"a\tb", STOR_CMD, "DENIED"},
        {"", RETR_CMD, "DENIED"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check(perms, c.name, c.op), c.want) << c.name;
    EXPECT_EQ(mbx_filecheck(nullptr, "a", RETR_CMD), nullptr);
    // A prefix is a directory, not a string prefix: "home" does not cover "homework".
    mkdir(t.p("homework").c_str(), 0755);
    EXPECT_EQ(check(perms, "../homework/x", STOR_CMD), "DENIED");
}

TEST(MbxFilecheck, FirstDirectory) {
    struct Case {
        const char *perms, *want;
    } cases[] = {
        {"/a;/b\t1 /c\t7", "/a"},
        {"  /x/y\t3", "/x/y"},
        {"", "/"},
        {nullptr, "/"},
    };
    for (const auto &c : cases) {
        char *d = mbx_firstdir(c.perms);
        EXPECT_STREQ(d, c.want);
        k_free(d);
    }
}

int put_string(const char *text, void *arg) {
    static_cast<std::string *>(arg)->append(text);
    return 0;
}

TEST(MbxUuencode, KnownVectorsAndSize) {
    struct Case {
        std::string in, body;
    } cases[] = {
        {"Cat", "#0V%T\n"},
        {"ab", "\"86( \n"},     // padded with zeros; a 0 group is a blank here
        {"", ""},
    };
    for (const auto &c : cases) {
        FILE *fp = tmpfile();
        fwrite(c.in.data(), 1, c.in.size(), fp);
        rewind(fp);
        std::string out;
        long n = mbx_uuencode(fp, 0644, "/p/f", put_string, &out);
        fclose(fp);
        EXPECT_EQ(n, static_cast<long>(c.in.size()));
        EXPECT_EQ(out, "begin 644 /p/f\n" + c.body + " \nend\nsize " + std::to_string(c.in.size()) + "\n");
    }
    // 100 bytes: two full lines of 45 ("M") and one of 10 (",").
    FILE *fp = tmpfile();
    for (int i = 0; i < 100; i++)
        fputc(i, fp);
    rewind(fp);
    std::string out;
    mbx_uuencode(fp, 0755, "f", put_string, &out);
    fclose(fp);
    size_t l1 = out.find('\n') + 1;
    EXPECT_EQ(out[l1], 'M');
    EXPECT_EQ(out.find('\n', l1) - l1, 61u);
    EXPECT_NE(out.find("\n*"), std::string::npos); // 10 bytes -> '*'
}

} // namespace
