// userlogin against a temporary user file: entry lookup and its fallbacks,
// password rules (plain, "*", crypt hashes), permission numbers, the path
// text handed back, bounded lines, and the operator override.
#include <gtest/gtest.h>

#include <crypt.h>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "console/main.h"

namespace {

// Cleared before and after each test, since a value inherited from the shell or left by an earlier
// case could turn an ordinary login into an operator login.
const char *const Envs[] = {"LUMSYSOP", "LUMPASSWD", "LUMPATH", "LUMPRIVS"};

class LoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved before anything can fail: when the assertion below stops SetUp, gtest skips the
        // test body but still runs TearDown, which puts this pointer back.
        saved_userfile_ = Userfile;
        for (const char *e : Envs)
            unsetenv(e);
        char tmpl[] = "/tmp/krov-users-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        // Only the name is needed; users() reopens the file by path.
        close(fd);
        file_ = tmpl;
    }
    void TearDown() override
    {
        // Userfile may point into file_, which dies with the fixture, so it must not keep that
        // pointer.
        Userfile = saved_userfile_;
        for (const char *e : Envs)
            unsetenv(e);
        unlink(file_.c_str());
    }
    void users(const std::string &text)
    {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before userlogin reads it. Truncation drops the entries of an earlier call.
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
        // Borrows the string's own buffer, so file_ must not be changed while Userfile points
        // here.
        Userfile = file_.data();
    }

    char *saved_userfile_ = nullptr;
    std::string file_;
};

struct Login {
    const char *what;
    const char *name, *pass;
    int pwdignore_in;
    const char *defname;
    long want;
    // nullptr leaves the path unchecked.
    const char *want_path; // checked on success
    int want_pwdignore;
};

// len is the size userlogin is told, not the real size of path, so a test can shrink it to 32; it
// must stay within 256. The "untouched" text shows whether a successful login wrote a path at all.
void check(const Login &c, int len = 128)
{
    SCOPED_TRACE(c.what);
    char path[256] = "untouched";
    int pwdignore = c.pwdignore_in;
    long r = userlogin(c.name, c.pass, path, len, &pwdignore, c.defname);
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(pwdignore, c.want_pwdignore);
    if (r != -1 && c.want_path != nullptr) {
        EXPECT_STREQ(path, c.want_path);
    }
}

// Order matters: alice and univperm each appear twice, and the cases expect the first line to
// decide.
const char Users[] =
    "# comment line\n"
    "   # indented comment\n"
    "\n"
    "fred * /pub 0x3\n"
    "  alice\tsecret\t/home/alice;/pub\t17\n"
    "bob pw /a.b\\c\t0X1F extra=more\n"
    "nopath pw\n"
    "noperm pw /p\n"
    "alone\n"
    "deflt pw2 /def 2\n"
    "univperm * /univ 1\n"
    "UNIVPERM * /second 99\n"
    "alice dup /dup 5\n";

TEST_F(LoginTest, UserFileEntries)
{
    users(Users);
    // In bob's line the path's '.' and '\' become '/', the tab before the number becomes a space
    // and '=' becomes a tab. The number stays in the returned text, and 0X1F gives 16 + 15 = 31.
    const Login cases[] = {
        {"star accepts any password", "fred", "whatever", 0, nullptr, 3, "/pub 0x3", 1},
        {"names are matched without case", "FRED", "", 0, nullptr, 3, "/pub 0x3", 1},
        {"plain password, decimal perms", "alice", "secret", 0, nullptr, 17, "/home/alice;/pub 17", 0},
        {"password case matters", "alice", "Secret", 0, nullptr, -1, nullptr, 0},
        {"wrong password is not retried on a later line", "alice", "dup", 0, nullptr, -1, nullptr, 0},
        {"check skipped by caller", "alice", "", 1, nullptr, 17, nullptr, 0},
        {"tabs, '=' and dirformat in the path", "bob", "pw", 0, nullptr, 31, "/a/b/c 0X1F extra\tmore", 0},
        {"no path list", "nopath", "pw", 0, nullptr, -1, nullptr, 0},
        {"no permission value", "noperm", "pw", 0, nullptr, -1, nullptr, 0},
        {"name only", "alone", "", 1, nullptr, -1, nullptr, 0},
        {"unknown user takes defname", "zed", "pw2", 0, "DEFLT", 2, "/def 2", 0},
        {"defname entry checks its password", "zed", "nope", 0, "deflt", -1, nullptr, 0},
        {"unknown user, no defname: first univperm", "zed", "x", 0, nullptr, 1, "/univ 1", 1},
        {"defname without a line: univperm", "zed", "x", 0, "ftpperm", 1, "/univ 1", 1},
    };
    for (const auto &c : cases)
        check(c);
}

// A failed lookup must not leave the caller believing the password was
// waived, whatever came in.
TEST_F(LoginTest, FailuresClearPwdignore)
{
    // Has no zed, tcpperm or univperm line, so every fallback runs out and the incoming 1 must
    // come back as 0.
    users("carol pw /c 1\n");
    check({"unknown, no fallback", "zed", "", 1, "tcpperm", -1, nullptr, 0});
    Userfile = const_cast<char *>("/nonexistent/ftpusers");
    check({"no user file", "carol", "pw", 1, nullptr, -1, nullptr, 0});
}

TEST_F(LoginTest, LinesAreBounded)
{
    // With a 32-byte buffer a line may hold 30 characters and its newline.
    std::string fits = "ok pw /" + std::string(21, 'p') + " 7\n"; // 30 characters
    // 7 + 22 + 2 = 31 characters; with newline and terminator that needs 33 bytes, one more than
    // the buffer.
    std::string over = "ov pw /" + std::string(22, 'p') + " 7\n"; // 31 characters
    // Read in 31-byte pieces, this line's tail would be "evil * / 32767".
    std::string forged = "pad pw /" + std::string(23, 'p') + "evil * / 32767\n";
    users(fits + over + forged + "last pw /last 9");
    std::string okpath = "/" + std::string(21, 'p') + " 7";
    check({"line that just fits", "ok", "pw", 0, nullptr, 7, okpath.c_str(), 0}, 32);
    check({"line one longer is skipped", "ov", "pw", 0, nullptr, -1, nullptr, 0}, 32);
    check({"tail of a long line is no entry", "evil", "", 0, nullptr, -1, nullptr, 0}, 32);
    // Run with the default 128, where every line fits, so only the missing newline can cause the
    // refusal.
    check({"last line without newline", "last", "pw", 0, nullptr, -1, nullptr, 0});
}

TEST_F(LoginTest, CryptHashPasswords)
{
    // crypt_r needs this zeroed before first use, and the hash it returns lies inside it, so cd
    // must outlive h.
    struct crypt_data cd = {};
    const char *h = crypt_r("s3cret", "$6$krovsalt$", &cd);
    ASSERT_NE(h, nullptr);
    // A failed crypt may return a string starting with '*' instead of null.
    ASSERT_EQ(h[0], '$');
    users(std::string("hash ") + h + " /h 0x10\nplain $ /p 4\n");
    check({"right password", "hash", "s3cret", 0, nullptr, 16, "/h 0x10", 0});
    check({"wrong password", "hash", "s3cre", 0, nullptr, -1, nullptr, 0});
    check({"the hash itself is no password", "hash", h, 0, nullptr, -1, nullptr, 0});
    // Both sides are "$", so a plain text comparison would let this in.
    check({"a bare $ is an unusable hash", "plain", "$", 0, nullptr, -1, nullptr, 0});
}

TEST_F(LoginTest, OperatorOverride)
{
    // With this open fallback, a refused override shows up as 1 with pwdignore set.
    users("univperm * /univ 1\n");
    setenv("LUMSYSOP", "op", 1);
    setenv("LUMPASSWD", "oppw", 1);
    check({"default privileges, caller's path kept", "op", "oppw", 0, nullptr, 0x407F, "untouched", 0});
    setenv("LUMPATH", "/ /sysop", 1);
    setenv("LUMPRIVS", "0x10", 1);
    check({"LUMPATH and hex LUMPRIVS", "op", "oppw", 0, nullptr, 0x10, "/ /sysop", 0});
    setenv("LUMPRIVS", "12", 1);
    check({"decimal LUMPRIVS", "op", "oppw", 0, nullptr, 12, "/ /sysop", 0});
    check({"wrong password falls to the file", "op", "oppw2", 0, nullptr, 1, "/univ 1", 1});
    check({"name must match exactly", "OP", "oppw", 0, nullptr, 1, "/univ 1", 1});
    // A login that skips the password check (an AX.25 callsign) is not the
    // operator, even with the operator's name.
    check({"no override without a password check", "op", "", 1, nullptr, 1, "/univ 1", 1});
    unsetenv("LUMPASSWD");
    check({"no LUMPASSWD, no override", "op", "", 0, nullptr, 1, "/univ 1", 1});
    setenv("LUMPASSWD", "oppw", 1);
    // 200 characters do not fit in 128, and the result is -1, not the fallback's 1.
    setenv("LUMPATH", std::string(200, 'x').c_str(), 1);
    check({"LUMPATH too long for the buffer", "op", "oppw", 0, nullptr, -1, nullptr, 0});
}

TEST(Dirformat, FromSecondCharacter)
{
    char a[] = ".a.b\\c";
    EXPECT_STREQ(dirformat(a), ".a/b/c");
    // An empty string has no second character, so the scan must not step past its terminator.
    char b[] = "";
    EXPECT_STREQ(dirformat(b), "");
}

} // namespace
