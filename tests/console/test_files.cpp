// File-name settings: root prefixing and tidying, the -f settings file, the
// order rules between -d and -f, and the checked change of root.
#include <gtest/gtest.h>

#include "support/ktest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "console/main.h"
#include "kernel/alloc.h"

namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const struct nfile *n = Nfiles; n->name != nullptr; n++)
            saved_.push_back(*n->value);
        saved_root_ = rootdir;
        Rootset = 0;
        Filesassigned = 0;
        char tmpl[] = "/tmp/krov-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // A value that differs from the saved one was made on the heap by
        // initroot or assign_filenames.
        size_t i = 0;
        for (const struct nfile *n = Nfiles; n->name != nullptr; n++, i++) {
            if (*n->value != saved_[i])
                k_free(*n->value);
            *n->value = saved_[i];
        }
        if (rootdir != saved_root_)
            k_free(rootdir);
        rootdir = saved_root_;
        Rootset = 0;
        Filesassigned = 0;
        ktest_rmtree(dir_);
    }
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static std::string rootcat(const char *root, const char *file)
    {
        char *save = rootdir;
        rootdir = const_cast<char *>(root);
        char *r = rootdircat(file);
        rootdir = save;
        std::string s = r;
        k_free(r);
        return s;
    }

    std::vector<char *> saved_;
    char *saved_root_ = nullptr;
    std::string dir_;
};

TEST_F(FilesTest, RootdircatTidiesTheJoin)
{
    struct {
        const char *root, *file, *want;
    } cases[] = {
        {".", "./autoexec.lum", "./autoexec.lum"},
        {"/x", "./spool/mail", "/x/spool/mail"},
        {"/", "./autoexec.lum", "/autoexec.lum"}, // the form a chroot gives
        {"/x", "a/./b", "/x/a/b"},
        {"/x", "a/././b", "/x/a/b"},
        {"/x", "a//b", "/x/a/b"},
        {"/x", "a/.//./b", "/x/a/b"},
        {"/x/", "b", "/x/b"},
        {"/x", "/etc/x", "/x/etc/x"},
        {"/x", "a/.b", "/x/a/.b"},       // a hidden name, not a "." step
        {"/x", "a/../b", "/x/a/../b"},   // ".." changes the file named
        {"/x", "a/.", "/x/a/."},
        {"/x", "", "/x/"},
        {"", "./a//b", "./a//b"},        // no root: unchanged
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.root) + " + " + c.file);
        EXPECT_EQ(rootcat(c.root, c.file), c.want);
    }
}

TEST_F(FilesTest, TableHasEverySettingInOrder)
{
    std::vector<std::string> names;
    for (const struct nfile *n = Nfiles; n->name != nullptr; n++)
        names.push_back(n->name);
    ASSERT_EQ(names.size(), 31u);
    EXPECT_EQ(names.front(), "Startup");
    EXPECT_EQ(names[7], "LogsDir");
    EXPECT_EQ(names[8], "Mailqueue");
    EXPECT_EQ(names.back(), "Expirefile");
    EXPECT_STREQ(Nfiles[0].name, "Startup");
    EXPECT_EQ(Nfiles[0].value, &Startup);
    EXPECT_STREQ(Startup, "./autoexec.lum");
    EXPECT_STREQ(Mailqueue, "./spool/mqueue/*.wrk");
    EXPECT_STREQ(Expirefile, "./spool/expire.dat");
    EXPECT_STREQ(rootdir, ".");
}

TEST_F(FilesTest, InitrootPrefixesEverySetting)
{
    std::vector<std::string> before;
    for (const struct nfile *n = Nfiles; n->name != nullptr; n++)
        before.push_back(*n->value);
    initroot("/srv/x");
    EXPECT_EQ(Rootset, 1);
    EXPECT_STREQ(rootdir, "/srv/x");
    size_t i = 0;
    for (const struct nfile *n = Nfiles; n->name != nullptr; n++, i++) {
        SCOPED_TRACE(n->name);
        ASSERT_EQ(before[i].rfind("./", 0), 0u);
        EXPECT_EQ(std::string(*n->value), "/srv/x/" + before[i].substr(2));
    }
}

TEST_F(FilesTest, AssignFilenamesReadsTheSettingsFile)
{
    std::string text =
        "# Startup=./commented\n"
        "Startup = ./boot.cfg extra\n"
        "\tUserfile\t=\t./users.txt\t# note\n"
        "Hostfile\n"
        "  #indented comment is no comment\n"
        "\n"
        "   \n"
        "Unknown=./zzz\n"
        "Spoolqdir=\n"
        "startup=./lower\n"
        "Maillog=./mail.log\r\n"
        "#" + std::string(126, 'x') + "Dfile=./forged\n"
        "Alias=./alias2";
    std::string path = write("names", text);
    // The name is given with DOS separators; messages show the converted one.
    std::string dos = dir_ + "\\names";
    testing::internal::CaptureStdout();
    assign_filenames(dos.c_str());
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "Need '=', line 4 of " + path + ".\n" + "Need '=', line 5 of " + path + ".\n");
    EXPECT_STREQ(Startup, "./boot.cfg");
    EXPECT_STREQ(Userfile, "./users.txt");
    EXPECT_STREQ(Hostfile, "./net.rc");
    EXPECT_STREQ(Spoolqdir, "./spool");   // empty value keeps the setting
    EXPECT_STREQ(Maillog, "./mail.log");  // CR is cut
    EXPECT_STREQ(Dfile, "./domain.txt");  // tail of an overlong line is no line
    EXPECT_STREQ(Alias, "./alias2");      // last line without newline counts
    EXPECT_EQ(Filesassigned, 1);
}

TEST_F(FilesTest, AssignFilenamesMissingFile)
{
    std::string path = dir_ + "/nosuch";
    testing::internal::CaptureStdout();
    assign_filenames(path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot open " + path + "\n");
    EXPECT_EQ(Filesassigned, 0);
    EXPECT_STREQ(Startup, "./autoexec.lum");
}

TEST_F(FilesTest, RootAfterSettingsFileIsIgnored)
{
    std::string path = write("names", "Startup=./boot.cfg\n");
    assign_filenames(path.c_str());
    testing::internal::CaptureStdout();
    initroot("/x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "-f option used, -d ignored !\n");
    EXPECT_STREQ(Startup, "./boot.cfg");
    EXPECT_STREQ(Userfile, "./ftpusers");
    EXPECT_STREQ(rootdir, ".");
    EXPECT_EQ(Rootset, 0);
}

TEST_F(FilesTest, SettingsFileAfterRootOverridesUnprefixed)
{
    std::string path = write("names", "Startup=./boot.cfg\nUserfile=./u1\nUserfile=./u2\n");
    initroot("/x");
    assign_filenames(path.c_str());
    EXPECT_STREQ(Startup, "./boot.cfg");
    EXPECT_STREQ(Userfile, "./u2");
    EXPECT_STREQ(Hostfile, "/x/net.rc");
}

// The change of root runs in a child (death test) so the test process keeps
// its own root; it needs the privilege to chroot.
TEST_F(FilesTest, ChrootRootIsCheckedAndEntered)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "chroot needs root";
    write("autoexec.lum", "# start\n");
    std::string root = dir_ + "/";
    EXPECT_EXIT(
        {
            initroot(root.c_str());
            char cwd[64];
            bool ok = strcmp(rootdir, "/") == 0 && strcmp(Startup, "/autoexec.lum") == 0 &&
                      access(Startup, R_OK) == 0 && getcwd(cwd, sizeof(cwd)) != nullptr &&
                      strcmp(cwd, "/") == 0;
            _exit(ok ? 0 : 2); // no exit-time checks: /proc is gone
        },
        ::testing::ExitedWithCode(0), "");
}

// Without the directory (or the privilege) the station must not go on
// against the host's own tree.
TEST_F(FilesTest, FailedChrootStops)
{
    std::string missing = dir_ + "/nosuch/";
    EXPECT_EXIT(initroot(missing.c_str()), ::testing::ExitedWithCode(1),
                "Cannot change the root directory to .*nosuch/");
}

} // namespace
