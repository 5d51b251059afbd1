// File names, the wildcard matcher, directory search attributes, listings,
// and the copy command's refusals, on a temporary tree of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "console/session.h"
#include "kernel/alloc.h"
#include "console/filecmd.h"
#include "kernel/files.h"
#include "support/ktest.h"

namespace {

// Checks file-name resolution, the wildcard matcher, directory search and listing, the copy and cd
// commands, and some small helpers, mostly from tables of input and expected result. Code that
// touches the disk runs in a fresh temporary directory made and removed by Tree. Cmds builds on
// it: it makes that directory the current one of a private session, points the global Command at
// the session and captures output, then undoes this in TearDown before the tree is removed. Null
// strings are turned into the text "(null)", so that an unexpected null fails a comparison instead
// of crashing it.
std::string str(const char *s) {
    return s == nullptr ? std::string("(null)") : std::string(s);
}

// --- name resolution ---

TEST(FilesNames, MakeFnameResolvesAgainstTheCurrentDirectory) {
    struct Case {
        const char *curdir, *fname, *want;
    } cases[] = {
        {"/", "mail", "/mail"},
        {"/home/x", "../y/./z", "/home/y/z"},
        {"/home/x", "/etc/x", "/etc/x"},
        {"/home/x", "a\\b\\c", "/home/x/a/b/c"},
        {"/home/x", "..\\..\\..\\..", ""},      // the root, as crunch keeps it
        {"/", "..", ""},
        {"/home/x/", "y", "/home/x/y"},         // one trailing "/" is dropped
        {"/a", "b//c///d/", "/a/b/c/d"},        // runs of "/" are skipped
        {"/a", ".x/..x/...", "/a/.x/..x/..."},  // names that only look like dots
        {"/a/b", "./.", "/a/b"},
    };
    for (const auto &c : cases) {
        // A writable copy, because make_fname takes a plain char pointer and may return that very
        // buffer.
        char fname[64];
        snprintf(fname, sizeof fname, "%s", c.fname);
        char *got = make_fname(c.curdir, fname);
        EXPECT_EQ(str(got), c.want) << c.curdir << " + " << c.fname;
        // The returned pointer is then the caller's own array, so the result lasts only as long as
        // that array does.
        if (fname[0] == '/') {
            EXPECT_EQ(got, fname) << "an absolute name is returned itself";
        }
    }
}

TEST(FilesNames, OverlongNamesAreRefusedNotCut) {
    // The joined name would be 121 + 1 + 10 = 132 characters. It must be refused as a whole, since
    // a shortened name could denote some other file.
    std::string dir = "/" + std::string(120, 'd');
    char name[] = "abcdefghij";
    errno = 0;
    EXPECT_EQ(make_fname(dir.c_str(), name), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // An absolute name skips the joining, yet the limit holds for it as well: this one has
    // FNAME_MAX + 1 characters.
    std::string abs = "/" + std::string(FNAME_MAX, 'a');
    EXPECT_EQ(make_fname("/", abs.data()), nullptr);

    // Eight bytes hold "/ab/cd" and its terminator, 7 in all. The failed call after it must leave
    // the buffer as it was.
    char buf[8] = "/ab";
    EXPECT_EQ(crunch(buf, "cd", sizeof buf), 0);
    EXPECT_STREQ(buf, "/ab/cd");
    EXPECT_EQ(crunch(buf, "e", sizeof buf), -1); // "/ab/cd/e" needs 9 bytes
    EXPECT_STREQ(buf, "/ab/cd");
}

TEST(FilesNames, PathnameAndFirstpath) {
    // Unlike make_fname, pathname gives the root as "/" and not as an empty string. It returns
    // allocated memory that the caller releases with k_free.
    struct Case {
        const char *cd, *path, *want;
    } cases[] = {
        {"/home/ftp", "pub", "/home/ftp/pub"},
        {"/home/ftp", "  \t", "/home/ftp"},  // empty path: the directory itself
        {" /home/ftp", " ../x", "/home/x"},   // leading blanks of both skipped
        {"/home/ftp", "/", "/"},
        {"/home/ftp", "/pub/../etc", "/etc"}, // from the root, like make_fname
        {"/", "..", "/"},
        {"/a", "b\\c", "/a/b/c"},
    };
    for (const auto &c : cases) {
        char *got = pathname(c.cd, c.path);
        EXPECT_EQ(str(got), c.want) << c.cd << " + " << c.path;
        k_free(got);
    }
    EXPECT_EQ(pathname(nullptr, "x"), nullptr);

    // In these rows the result starts at the first "/" and ends before a ";" or a blank, so
    // leading words such as "user pass" are passed over. Empty input gives an empty string, not
    // null.
    struct FCase {
        const char *paths, *want;
    } fcases[] = {
        {"/pub;/tmp 7", "/pub"},
        {"/pub /tmp", "/pub"},
        {"user pass\t  /home/u;/pub 3", "/home/u"},
        {"", ""},
    };
    for (const auto &c : fcases) {
        char *got = firstpath(c.paths);
        EXPECT_EQ(str(got), c.want) << c.paths;
        k_free(got);
    }
}

// --- a temporary tree ---

class Tree : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/krov-ktfiles-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        ktest_rmtree(root);
    }
    std::string at(const std::string &name) const { return root + "/" + name; }
    void file(const std::string &name, const std::string &text, mode_t mode = 0644) {
        // The stream is a temporary, closed at the end of this statement, so the text is on file
        // before the mode changes. Setting the mode afterwards allows files without write
        // permission and makes the result independent of the umask.
        std::ofstream(at(name), std::ios::binary) << text;
        ASSERT_EQ(chmod(at(name).c_str(), mode), 0);
    }
    // A file that cannot be opened reads as an empty string.
    std::string read(const std::string &name) const {
        std::ifstream in(at(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Modification time of a fixed local date, so listings are stable.
    void stamp(const std::string &name) {
        // Months count from 0 and years from 1900, so this is 4 March 2021, 5:06 local time. The
        // -1 lets mktime work out daylight saving. Writing to or truncating a file sets a new
        // time, so stamp it last.
        struct tm tm{};
        tm.tm_year = 121; // 2021
        tm.tm_mon = 2;
        tm.tm_mday = 4;
        tm.tm_hour = 5;
        tm.tm_min = 6;
        tm.tm_isdst = -1;
        struct timeval tv[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
        ASSERT_EQ(utimes(at(name).c_str(), tv), 0);
    }
    std::string listing(const std::string &path, int full) {
        FILE *fp = dir(path.c_str(), full);
        EXPECT_NE(fp, nullptr);
        if (fp == nullptr)
            return "";
        std::string out;
        // An int, so that a byte of 0xff is not taken for EOF.
        int c;
        while ((c = fgetc(fp)) != EOF)
            out += static_cast<char>(c);
        fclose(fp);
        return out;
    }
};

TEST_F(Tree, DirOkChangesOnlyToExistingDirectories) {
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    file("plain", "x");
    struct cur_dirs dirs{};
    dirs.dir = k_strdup(root.c_str());
    // The rows depend on their order: each starts in the directory the one before left behind. The
    // row made with root.substr(1) is a relative name and works only because the current directory
    // is "/" by then.
    struct Case {
        std::string arg;
        int ok;
        std::string after;
    } cases[] = {
        {"sub", 1, root + "/sub"},
        {"..", 1, root},
        {"nosuch", 0, root},
        {"plain", 0, root},                    // a file is no directory
        {root + "/sub/", 1, root + "/sub"},    // absolute, tidied
        {"\\", 1, "/"},
        {"..", 1, "/"},                        // the root stays the root
        {root.substr(1) + "/./sub", 1, root + "/sub"},
        {std::string(130, 'x'), 0, root + "/sub"},
    };
    for (auto &c : cases) {
        // dir_ok gets a writable copy, which keeps the original text for the failure messages.
        std::string arg = c.arg;
        EXPECT_EQ(dir_ok(arg.data(), &dirs), c.ok) << c.arg;
        EXPECT_EQ(str(dirs.dir), c.after) << c.arg;
    }
    free_dirs(&dirs);
    EXPECT_EQ(dirs.dir, nullptr);
}

TEST_F(Tree, FindfirstAttributesAndMask) {
    file("plain", "x", 0644);
    file("ro", "x", 0444);
    file(".dot", "x", 0644);
    file("none", "x", 0000);
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    // "plain" and "ro" appear under each mask. "fifo" appears with 0x02 or 0x04, ".dot" needs 0x02
    // and "none" needs 0x04. "." and ".." have attribute 0x12 and are missing under 0x02 or 0x10
    // alone; they come only with the full mask.
    struct Case {
        int mask;
        std::map<std::string, int> want; // name -> ff_attrib
    } cases[] = {
        {0x00, {{"plain", 0}, {"ro", 0x01}}},
        {0x02, {{"plain", 0}, {"ro", 0x01}, {".dot", 0x02}, {"fifo", 0x06}}},
        {0x04, {{"plain", 0}, {"ro", 0x01}, {"none", 0x07}, {"fifo", 0x06}}},
        {0x10, {{"plain", 0}, {"ro", 0x01}, {"sub", 0x10}}},
        {0x16,
         {{"plain", 0}, {"ro", 0x01}, {".dot", 0x02}, {"none", 0x07}, {"fifo", 0x06},
          {"sub", 0x10}, {".", 0x12}, {"..", 0x12}}},
    };
    for (const auto &c : cases) {
        std::map<std::string, int> got;
        struct ffblk ff;
        // The search runs until findnext fails, so no findlast is needed. A map collects the names
        // because a directory gives them in no fixed order.
        for (int r = findfirst(at("*").c_str(), &ff, c.mask); r == 0; r = findnext(&ff))
            got[ff.ff_name] = ff.ff_attrib;
        EXPECT_EQ(got, c.want) << "mask " << c.mask;
    }

    struct ffblk ff;
    // A single name is described without a directory search.
    ASSERT_EQ(findfirst(at("ro").c_str(), &ff, 0), 0);
    EXPECT_STREQ(ff.ff_name, "ro");
    EXPECT_EQ(ff.ff_fsize, 1);
    EXPECT_EQ(ff.ff_attrib, 0x01);
    EXPECT_EQ(findnext(&ff), -1);
    // Its attribute is 0x07, which mask 0 does not admit, so a name without wildcards is filtered
    // like the others.
    EXPECT_EQ(findfirst(at("none").c_str(), &ff, 0), -1);
    // Wildcards are for the last component only.
    EXPECT_EQ(findfirst(at("s*/x").c_str(), &ff, 0x16), -1);
    EXPECT_EQ(findfirst(at("nomatch*").c_str(), &ff, 0x16), -1);
    // Stopping early closes the search through findlast.
    ASSERT_EQ(findfirst(at("*").c_str(), &ff, 0x16), 0);
    findlast(&ff);
    // The second call meets a search that is already closed.
    findlast(&ff);
}

TEST(FilesSearch, WildmatTable) {
    struct Case {
        const char *s, *p;
        int want;
        // "*" and "+" each yield the text they matched; "?" and classes yield nothing. "+" stops
        // at a dot where "*" does not: "+.c" fails on "a.b.c", while "*.*" gives "a" and "b.c". A
        // pattern may also end where the string has a "/", so "x" matches "x/y".
        std::vector<std::string> caps; // when matched
    } cases[] = {
        {"Readme.TXT", "*.txt", 1, {"Readme"}},
        {"a.b.c", "+.c", 0, {}},
        {"abc.c", "+.c", 1, {"abc"}},
        {"x/y", "x", 1, {}},
        {"x/y", "x?y", 1, {}},
        {"xy", "x", 0, {}},
        {"b", "[a-c]", 1, {}},
        {"b", "[!a-c]", 0, {}},
        {"d", "[^a-c]", 1, {}},
        {"B", "[a-c]", 0, {}},            // classes keep case
        {"a", "[-a]", 0, {}},             // a leading "-" takes the "a" with it
        {"-", "[a-]", 1, {}},
        {"", "[a]", 0, {}},
        {"abc", "a+", 1, {"bc"}},
        {"ab.c", "a+", 0, {}},
        {"alpha.beta", "*.*", 1, {"alpha", "beta"}},
        {"a.b.c", "*.*", 1, {"a", "b.c"}},  // the first position that fits
        {"axxb/c", "a*b", 1, {"xx"}},
        {"", "*", 1, {""}},
        {"a", "a?", 0, {}},
        {"*", "\\*", 1, {}},
        {"a", "\\*", 0, {}},
        {"a", "[abc", 1, {}},               // an open class runs to the end
        {"a\\", "a\\", 1, {}},              // a lone "\" stands for itself
        {"abc", "*.x", 0, {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(wildmat(c.s, c.p, nullptr), c.want) << c.s << " ~ " << c.p;
        // Starts out all null, so unused slots can be told from an empty capture such as that of
        // "*" on "". The table needs two slots at most.
        char *argv[4] = {};
        EXPECT_EQ(wildmat(c.s, c.p, argv), c.want) << c.s << " ~ " << c.p;
        std::vector<std::string> got;
        for (char *&a : argv) {
            if (a != nullptr)
                got.push_back(a);
            k_free(a);
        }
        // A failed match has to leave no captures behind, even if a wildcard had matched some text
        // on the way.
        EXPECT_EQ(got, c.caps) << c.s << " ~ " << c.p;
    }
}

TEST(FilesListing, Commas) {
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"0", "0"},       {"999", "999"},         {"1000", "1,000"},
        {"123456", "123,456"}, {"1234567", "1,234,567"},
        {"18446744073709551615", "18,446,744,073,709,551,615"},
    };
    for (const auto &c : cases) {
        // commas works in place, so the buffer needs room to grow: the 20 digits of the last row
        // become 26 characters plus the terminator.
        char buf[40];
        snprintf(buf, sizeof buf, "%s", c.in);
        commas(buf);
        EXPECT_STREQ(buf, c.want);
    }
}

// The entries exactly, then the closing line with the file-system figures
// masked.
void expect_long(const std::string &out, const std::string &entries, const std::string &count) {
    // Must stop here on short output, because substr with a start beyond the end throws.
    ASSERT_GE(out.size(), entries.size()) << out;
    EXPECT_EQ(out.substr(0, entries.size()), entries);
    std::regex totals(count + R"( files?\. [0-9,]+ bytes free\. Disk size [0-9,]+ bytes\.\n)");
    // regex_match has to cover all the remaining text, so an extra entry or a second totals line
    // fails too.
    EXPECT_TRUE(std::regex_match(out.substr(entries.size()), totals)) << out;
}

TEST_F(Tree, LongListingLayout) {
    file("a.txt", "hello");
    file("c.dat", "");
    file("b", "");
    // Gives the file a seven-digit size without writing the data. It also changes the modification
    // time, so the stamps come after it.
    ASSERT_EQ(truncate(at("b").c_str(), 1234567), 0);
    for (const char *n : {"a.txt", "b", "c.dat"})
        stamp(n);
    // Two entries a line; the odd third line is ended before the totals.
    expect_long(listing(root, 1),
                "a.txt                 5  5:06  3/04/21   "
                "b             1,234,567  5:06  3/04/21\n"
                "c.dat                 0  5:06  3/04/21   \n",
                "3");

    ASSERT_EQ(mkdir(at("one").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("one/d").c_str(), 0755), 0);
    stamp("one/d");
    // A directory shows a "/" and no size, but counts as a file in the totals.
    expect_long(listing(at("one"), 1), "d/                       5:06  3/04/21   \n", "1");

    ASSERT_EQ(mkdir(at("empty").c_str(), 0755), 0);
    expect_long(listing(at("empty"), 1), "", "No");
    // A pattern that matches nothing still gives a listing, with the same "No files" line as an
    // empty directory.
    expect_long(listing(at("*.zzz"), 1), "", "No");
}

TEST_F(Tree, ListingOrderIsByThePartBeforeTheDot) {
    for (const char *n : {"b", "ab", "b.z", "a.c", ".hidden"})
        file(n, "");
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    // Dot names are listed, "." and ".." are not; directories end in "/".
    EXPECT_EQ(listing(root, 0), ".hidden\na.c\nab\nb.z\nb\nsub/\n");
    EXPECT_EQ(listing(root + "/", 0), listing(root, 0));
}

// --- commands in the command session's directory ---

class Cmds : public Tree {
protected:
    struct session cons{};
    struct cur_dirs dirs{};
    struct session *saved = nullptr;

    void SetUp() override {
        Tree::SetUp();
        ktest_capture_begin();
        dirs.dir = k_strdup(root.c_str());
        cons.curdirs = &dirs;
        // No sockets belong to this session.
        cons.input = cons.output = -1;
        saved = Command;
        Command = &cons;
    }
    void TearDown() override {
        // Command goes back before the directory is freed, so the global never points at a session
        // whose directory is gone.
        Command = saved;
        free_dirs(&dirs);
        ktest_capture_end();
        Tree::TearDown();
    }
    // The words are taken by value, so a command may write into its arguments. The closing null is
    // not included in the count passed to the command.
    int run(int (*fn)(int, char **, void *), std::vector<std::string> words) {
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        return fn(static_cast<int>(words.size()), argv.data(), nullptr);
    }
};

TEST_F(Cmds, CopyOntoItselfIsRefused) {
    std::string text(1000, 'q');
    file("a", text);
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    ASSERT_EQ(link(at("a").c_str(), at("hard").c_str()), 0);
    ASSERT_EQ(symlink("a", at("soft").c_str()), 0);
    // Each destination is the source under another name. "hard" has a path of its own and leads to
    // no other name, so comparing resolved paths would not catch it.
    for (const char *dest : {"a", "./a", "sub/../a", "hard", "soft"}) {
        EXPECT_EQ(run(docopy, {"copy", "a", dest}), 1) << dest;
        EXPECT_EQ(ktest_output(), "Can't copy " + root + "/a onto itself\n") << dest;
        // Opening the destination for writing would empty the source, so the text has to be intact
        // after each refusal.
        EXPECT_EQ(read("a"), text) << dest;
    }
    // And a real copy still works, larger than one 256-byte block.
    EXPECT_EQ(run(docopy, {"copy", "a", "sub/b"}), 0);
    EXPECT_EQ(ktest_output(), "");
    EXPECT_EQ(read("sub/b"), text);
}

TEST_F(Cmds, CopyIntoAMissingDirectoryCopiesNothing) {
    file("a", "data");
    EXPECT_EQ(run(docopy, {"copy", "a", "nodir/b"}), 1);
    EXPECT_EQ(ktest_output(),
              "Can't open " + root + "/nodir/b: No such file or directory\n");
    EXPECT_EQ(access(at("nodir").c_str(), F_OK), -1);
    EXPECT_EQ(run(docopy, {"copy", "missing", "b"}), 1);
    EXPECT_EQ(ktest_output(), "Can't open " + root + "/missing: No such file or directory\n");
    // A missing source must be noticed before the destination is created, or an empty "b" would
    // remain.
    EXPECT_EQ(access(at("b").c_str(), F_OK), -1);
}

TEST_F(Cmds, OverlongNamesGetAMessage) {
    std::string longname(200, 'n');
    EXPECT_EQ(run(docopy, {"copy", longname, "b"}), 1);
    // The message shows the name as typed, without the current directory in front.
    EXPECT_EQ(ktest_output(), "Name too long: " + longname + "\n");
    EXPECT_EQ(run(docd, {"cd", longname}), 1);
    EXPECT_EQ(ktest_output(), "Name too long: " + longname + "\n");
}

// --- host helpers ---

TEST(FilesHelpers, Lcsum) {
    struct Case {
        std::vector<unsigned char> bytes;
        uint16 want;
    } cases[] = {
        {{}, 0},
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0xddf2}, // carries fold back in
        {{0xff, 0xff, 0x00, 0x01}, 0x0001},
        {{0xff, 0xff, 0xff, 0xff}, 0xffff},
        {{0x12, 0x34}, 0x1234}, // most significant byte first on any host
    };
    for (const auto &c : cases) {
        // One word more than needed, so that the empty row still has a buffer to pass.
        std::vector<uint16> words(c.bytes.size() / 2 + 1);
        memcpy(words.data(), c.bytes.data(), c.bytes.size());
        // The count is in 16-bit words, not bytes. For the second row the sum is 0x0001 + 0xf203 +
        // 0xf4f5 + 0xf6f7 = 0x2ddf0, and folding the carry gives 0xddf0 + 2 = 0xddf2. The result
        // is the plain sum, not its complement.
        EXPECT_EQ(lcsum(words.data(), static_cast<uint16>(c.bytes.size() / 2)), c.want);
    }
    // 65535 words of 0xffff: the count is 16 bits and the sum must not wrap.
    std::vector<uint16> big(65535, 0xffff);
    // The full sum is 65535 * 65535 = 0xfffe0001, which just fits in 32 unsigned bits and folds to
    // 0xfffe + 0x0001 = 0xffff.
    EXPECT_EQ(lcsum(big.data(), 65535), 0xffff);
}

TEST(FilesHelpers, DatesAndText) {
    struct date d;
    getdate(&d);
    // The fields are in the order minute, hour, second, so this is 12:34:56; the 99 leaves no
    // trace in the result.
    struct time t = {34, 12, 56, 99};
    time_t when = dostounix(&d, &t);
    struct tm tm;
    // The date and time are taken as local time, so localtime_r must give back the same fields.
    localtime_r(&when, &tm);
    EXPECT_EQ(tm.tm_year + 1900, d.da_year);
    EXPECT_EQ(tm.tm_mon + 1, d.da_mon);
    EXPECT_EQ(tm.tm_mday, d.da_day);
    EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 12 * 3600 + 34 * 60 + 56);

    ktest_capture_begin();
    // Just large enough: "-2147483648" has 11 characters plus the terminator.
    char buf[12];
    EXPECT_STREQ(itoa(-2147483647 - 1, buf, 10), "-2147483648");
    EXPECT_EQ(ktest_output(), "");
    // A radix other than 10 still gives decimal digits, and a warning is printed.
    EXPECT_STREQ(itoa(255, buf, 16), "255");
    EXPECT_EQ(ktest_output(), "WARNING: itoa() passed radix 16\n");
    ktest_capture_end();

    // An array and not a literal, since both functions change the string in place and return it.
    char s[] = "MiXed 1.z";
    EXPECT_STREQ(strupr(s), "MIXED 1.Z");
    EXPECT_STREQ(strlwr(s), "mixed 1.z");
}

} // namespace
