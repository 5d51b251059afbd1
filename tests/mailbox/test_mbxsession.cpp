// The mailbox session core: type letters and the table's abbreviations,
// system identifiers, the line reader with its telnet option answers, and
// the user defaults file (parsing, the first line, the rewrite and its
// backup).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "console/status.h"
#include "kernel/alloc.h"
#include "kernel/settings.h"
#include "mailbox/mbxcmds.h"
#include "mailbox/mbxint.h"
#include "socket/cmdarg.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "support/ktest.h"

namespace {

// One row of the type letter test: the typed line, the type letter expected in the session, and
// the text left for the command interpreter. A blank stype means that no letter was split off.
struct TypeCase {
    const char *line;
    char stype;
    const char *rest; // the line as the command interpreter gets it
};

// A type letter is the second character of a two-character first word. It is stored in upper case
// and overwritten with a blank, and the first letter is lowered. "SP n0call" thus gives 'P' and "s
// n0call" with two blanks, while "reg" and "list" are longer words and stay whole. Leading blanks
// are skipped, as "  du file.txt" shows.
const TypeCase Type_cases[] = {
    {"SP n0call", 'P', "s  n0call"},
    {"sp n0call", 'P', "s  n0call"},
    {"  du file.txt", 'U', "d  file.txt"},
    {"LA", 'A', "l "},
    {"l", ' ', "l"},
    {"list 1 5", ' ', "list 1 5"},  // third character not blank
    {"sb all@ww", 'B', "s  all@ww"},
    {"[KROV-2.0-IHM$]", 'K', "[ rov-2.0-ihm$]"},
    {"ms", 'S', "m "},
    {"al", 'L', "a "},
    {"ap", 'P', "a "},
    {"reg", ' ', "reg"},
    {"fq", ' ', "fq"},   // f takes no type letter
    {"12", ' ', "12"},
    {"", ' ', ""},
};

TEST(MbxParse, TypeLetters) {
    for (const auto &c : Type_cases) {
        struct mbx_ext x = {};
        // The line is copied into the session first because the call edits that buffer in place
        // and the table holds string literals.
        snprintf(x.m.line, sizeof x.m.line, "%s", c.line);
        char *rest = mbx_typeletter(&x.m);
        EXPECT_EQ(x.m.stype, c.stype) << c.line;
        EXPECT_STREQ(rest, c.rest) << c.line;
    }
}

struct AbbrCase {
    const char *word;
    cmdfunc func;
};

// Looks up each short form and compares handlers, not names, so moving a table entry ahead of
// another with the same prefix shows up here as a changed func.
TEST(MbxParse, TableOrderGivesTheAbbreviations) {
    const AbbrCase cases[] = {
        {"", doreadnext},     {"?", dombhelp},        {"a", doarea},
        {"al", dombalias},    {"ap", dombaprs},       {"b", dobye},
        {"c", dombconnect},   {"d", dodownload},      {"e", dombescape},
        {"f", dombfinger},    {"h", dombhelp},        {"i", dombhelp},
        {"ih", dombipheard},  {"ip", dombiproute},    {"j", dombjheard},
        {"k", dodelmsg},      {"l", dolistnotes},     {"m", dombusers},
        {"n", dombnrnodes},   {"nr", dombnrneighbour}, {"o", dochat},
        {"p", dombports},     {"pi", dombping},       {"r", doreadmsg},
        {"s", dosend},        {"reg", doregister},    {"t", dombtelnet},
        {"ti", dotip},        {"u", dombupload},      {"v", doreadmsg},
        {"w", dowhat},        {"x", dombexpert},      {"z", dozap},
        {"[", dosid},         {"f>", dorevfwd},       {"fa", dofbbfwd},
        {"fb", dofbbfwd},     {"ff", dofbbfwd},       {"fq", dobye},
        {"@", dosysop},       {"***", dostars},       {";", dombsemicolon},
    };
    for (const auto &c : cases) {
        const struct cmds *e = cmd_lookup(Mbcmds, c.word);
        // An assertion, not an expectation: the next line dereferences e, so a missing entry has
        // to end the test here.
        ASSERT_NE(e, nullptr) << c.word;
        EXPECT_EQ(e->func, c.func) << c.word;
    }
    EXPECT_EQ(cmd_lookup(Mbcmds, "qq"), nullptr);
    // The table ends with an entry whose name is null, and that entry carries the reply for
    // unknown commands in argc_errmsg. The walk relies on this terminator and has no other bound.
    const struct cmds *end = Mbcmds;
    while (end->name != nullptr)
        end++;
    EXPECT_STREQ(end->argc_errmsg, "Huh?");
    // The minimum of 2 counts the command word itself plus the host, the one argument the usage
    // text does not put in brackets.
    EXPECT_EQ(cmd_lookup(Mbcmds, "pi")->argcmin, 2);
    EXPECT_STREQ(cmd_lookup(Mbcmds, "pi")->argc_errmsg, "PI <host> [<len>] [<timeout>]");
}

struct SidCase {
    const char *line;
    int fbb;
    int presid;  // sid bits before (0x2000: compression refused)
    // 0 when the identifier is accepted, 1 when the closing bracket is missing. In the latter case
    // the sid bits stay as they were.
    int result;
    int sid;     // sid bits after
};

// The first four rows send the same line and vary only the local side. With fbb 2 the bits add up
// to 0xB45; with fbb 1 bit 0x0040 is gone (0xB05); with fbb 0 bit 0x0800 is gone too (0x305). A
// preset 0x2000 also keeps 0x0040 out at fbb 2 and itself survives, giving 0x2B05.
const SidCase Sid_cases[] = {
    {"[FBB-7.00-ABFHM$]", 2, 0, 0, 0x0001 | 0x0200 | 0x0004 | 0x0100 | 0x0800 | 0x0040},
    {"[FBB-7.00-ABFHM$]", 1, 0, 0, 0x0001 | 0x0200 | 0x0004 | 0x0100 | 0x0800},
    {"[FBB-7.00-ABFHM$]", 0, 0, 0, 0x0001 | 0x0200 | 0x0004 | 0x0100},
    {"[FBB-7.00-ABFHM$]", 2, 0x2000, 0, 0x2000 | 0x0001 | 0x0200 | 0x0004 | 0x0100 | 0x0800},
    {"[KROV-2.0-IHM$]", 2, 0, 0, 0x0001 | 0x0004 | 0x0100},
    {"[RLI-1.0-H$]", 2, 0, 0, 0x0001 | 0x0002 | 0x0004},
    {"[RXX-1.0-H]", 2, 0, 0, 0x0001},          // h without $
    {"[NOHYPHEN]", 2, 0, 0, 0x0001},
    {"[KROV-2.0-IHM$", 2, 0, 1, 0},            // no closing bracket
    {"[", 2, 0, 1, 0},
};

TEST(MbxSid, IdentifierBits) {
    // Mfbb is global and every row overwrites it, so the old value is kept for the end of the
    // test.
    const int saved = Mfbb;
    for (const auto &c : Sid_cases) {
        struct mbx_ext x = {};
        x.m.sid = c.presid;
        Mfbb = c.fbb;
        snprintf(x.m.line, sizeof x.m.line, "%s", c.line);
        // Runs first because dosid is fed the line in its split form: "[KROV-2.0-IHM$]" becomes "[
        // rov-2.0-ihm$]", which makes two words, "[" and "rov-2.0-ihm$]".
        char *rest = mbx_typeletter(&x.m);
        char *argv[4] = {};
        int argc = 0;
        // strtok merges runs of blanks and cuts x.m.line in place. At most three of the four slots
        // are filled, so argv always ends with a null pointer. The bare "[" gives argc 1.
        for (char *w = strtok(rest, " "); w != nullptr && argc < 3; w = strtok(nullptr, " "))
            argv[argc++] = w;
        EXPECT_EQ(dosid(argc, argv, &x.m), c.result) << c.line;
        EXPECT_EQ(x.m.sid, c.sid) << c.line << " fbb " << c.fbb;
    }
    Mfbb = saved;
}

// A session on one end of a local stream pair; the test writes the other.
class Reader : public ::testing::Test {
protected:
    int sv[2] = {-1, -1};
    struct mbx_ext *x = nullptr;
    void SetUp() override {
        ktest_init();
        k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv);
        // Both queue limits are lifted because one thread plays both sides: a write that had to
        // wait for the reader would never be released.
        itop(sv[0])->cb.local->hiwat = INT_MAX;
        itop(sv[1])->cb.local->hiwat = INT_MAX;
        // Zeroed memory matters here: the option words start at 0, which the option tests below
        // treat as never negotiated.
        x = static_cast<struct mbx_ext *>(callocw(1, sizeof *x));
        x->m.user = sv[0];
        x->m.type = MBX_TYPE_TELNET;
        x->m.escape = MBX_ESCAPE;
        // The network side of a telnet session translates line ends.
        seteol(sv[0], "\r\n");
        sockmode(sv[0], SOCK_ASCII);
    }
    void TearDown() override {
        k_free(x);
        ktest_close_sockets();
    }
    void feed(const std::string &bytes) { ktest_feed(sv[1], bytes); }
    std::string answers() {
        // Session output may still sit in the socket's buffer, so it is pushed out before the peer
        // end is drained.
        usflush(sv[0]);
        return ktest_drain(sv[1]);
    }
};

struct LineCase {
    const char *name;
    std::string input;
    int type;
    // Return value of the reader: the number of characters in the line, without the line end.
    int result;
    std::string line;
};

TEST_F(Reader, Lines) {
    // Some literals are split, as in "\x7f" "c", because a hex escape would otherwise swallow the
    // following hex digit. The case with a NUL passes its length, 4, since the string would stop
    // at the NUL without it. Erasing is traced as abx, ab, abd, ab, abc, hence 3.
    const LineCase cases[] = {
        {"cr ends", "abc\rrest", MBX_TYPE_TELNET, 3, "abc"},
        {"lf ends", "abc\n", MBX_TYPE_TELNET, 3, "abc"},
        {"backspace and delete", "abx\bd\x7f" "c\r", MBX_TYPE_TELNET, 3, "abc"},
        {"backspace first is data", "\bq\r", MBX_TYPE_TELNET, 2, "\bq"},
        {"nul dropped", std::string("a\0b\r", 4), MBX_TYPE_TELNET, 2, "ab"},
        {"iac iac is 255", "a\xff\xff" "b\r", MBX_TYPE_TELNET, 3, "a\xff" "b"},
        {"iac kept on ax25", "a\xff\xff\r", 4, 3, "a\xff\xff"},
        {"sb skipped", "a\xff\xfa\x18\x01zz\xff\xf0" "b\r", MBX_TYPE_TELNET, 2, "ab"},
        {"other command dropped", "a\xff\xf1" "b\r", MBX_TYPE_TELNET, 2, "ab"},
        {"127 cap", std::string(130, 'x'), MBX_TYPE_TELNET, 127, std::string(127, 'x')},
    };
    for (const auto &c : cases) {
        // The type decides whether 0xff starts a telnet command; with type 4 both 0xff bytes are
        // kept as data.
        x->m.type = c.type;
        feed(c.input);
        EXPECT_EQ(mbxrecvline(&x->m), c.result) << c.name;
        EXPECT_EQ(std::string(x->m.line), c.line) << c.name;
        // Whatever the case left behind is read away.
        while (socklen(sv[0], 0) > 0)
            recv_mbuf(sv[0], nullptr, 0, nullptr, nullptr);
        // The flag remembers that a CR ended the last line. It is cleared so that one case cannot
        // change how the next one's first byte is taken.
        x->crlast = 0;
    }
}

TEST_F(Reader, CrLfIsOneLineEndAndEscapeEndsTheRead) {
    feed("one\r\ntwo\r");
    EXPECT_EQ(mbxrecvline(&x->m), 3);
    // If the LF after the first CR counted as a line end of its own, this read would return 0
    // instead of the 3 of "two".
    EXPECT_EQ(mbxrecvline(&x->m), 3);
    EXPECT_STREQ(x->m.line, "two");
    feed("ab\x14typed ahead\r");
    // -2 tells the caller that the escape character ended the read, as distinct from a length or
    // the -1 of a closed connection.
    EXPECT_EQ(mbxrecvline(&x->m), -2);
    EXPECT_EQ(socklen(sv[0], 0), 0) << "input after the escape is discarded";
    // A BBS has no escape character.
    x->m.sid = MBX_SID;
    feed("a\x14" "b\r");
    // With the sid bit set the escape character is plain data, so a, 0x14 and b make three
    // characters.
    EXPECT_EQ(mbxrecvline(&x->m), 3);
}

TEST_F(Reader, EndOfConnection) {
    feed("partial");
    k_shutdown(sv[1], 1);
    close_s(sv[1]);
    sv[1] = -1;
    // Text that was waiting when the peer closed is handed over as a line even without a line end.
    // Only the next read reports -1, and it also empties the line buffer.
    EXPECT_EQ(mbxrecvline(&x->m), 7);
    EXPECT_STREQ(x->m.line, "partial");
    EXPECT_EQ(mbxrecvline(&x->m), -1);
    EXPECT_STREQ(x->m.line, "");
}

struct OptCase {
    const char *name;
    std::string input;
    std::string answer;
};

TEST_F(Reader, TelnetOptionAnswers) {
    // The order of the rows matters, since the option state lives in the session and carries over.
    // The first WILL linemode (ff fb 22) is answered with DO and the mode; the repeat gets only
    // the mode. The refused terminal type is then known to be off, so the WONT after it gets no
    // answer, while a WONT for an option not yet negotiated gets a DONT.
    const OptCase cases[] = {
        {"will linemode", "\xff\xfb\x22", "\xff\xfd\x22\xff\xfa\x22\x01\x01\xff\xf0"},
        {"will linemode again: only the mode", "\xff\xfb\x22", "\xff\xfa\x22\x01\x01\xff\xf0"},
        {"will ttype refused", "\xff\xfb\x18", "\xff\xfe\x18"},
        {"then wont ttype: already off", "\xff\xfc\x18", ""},
        {"do sga refused", "\xff\xfd\x03", "\xff\xfc\x03"},
        {"dont sga: already off", "\xff\xfe\x03", ""},
        {"wont naws, never negotiated", "\xff\xfc\x1f", "\xff\xfe\x1f"},
        {"dont status, never negotiated", "\xff\xfe\x05", "\xff\xfc\x05"},
        {"option 64 and above ignored", "\xff\xfb\x40\xff\xfd\xc8", ""},
        {"option 10 is not a line end", "\xff\xfd\x0a", "\xff\xfc\x0a"},
    };
    for (const auto &c : cases) {
        // Only the parser state is fresh for each case; the negotiated options stay in x->m.
        struct mbx_telnet t = {};
        // Read as unsigned because the command bytes are above 127 and would turn negative where
        // char is signed.
        for (unsigned char ch : c.input)
            EXPECT_EQ(mbx_telnet_byte(&x->m, &t, ch), -1) << c.name;
        EXPECT_EQ(answers(), c.answer) << c.name;
    }
    // Echo as the login leaves it: on and negotiated, so DO ECHO is quiet.
    x->m.tel_opts[0] |= 2;
    x->m.opt_defined[0] |= 2;
    struct mbx_telnet t = {};
    for (unsigned char ch : std::string("\xff\xfd\x01"))
        mbx_telnet_byte(&x->m, &t, ch);
    EXPECT_EQ(answers(), "");
}

// --- the user defaults file ---

struct UdefCase {
    const char *line;
    // 0 for a parsed line, -1 for a rejected one; the fields below are compared only when it is 0.
    int ok;
    unsigned long last;
    int rows;
    int bits;
    const char *first, *home, *email;
    // Second letter of the closing C word: 'A' from CA, 'T' from CT, 'N' from CN.
    char conn;
};

TEST(MbxUdef, Parse) {
    // Unset flags leave blanks, so the gaps between words vary. A bare "-n", "-h" or "-e" and a
    // missing one both give an empty string.
    const UdefCase cases[] = {
        {"n0call 1735000000 M24 R A X N P -nJoe -hN0BBS -ejoe@x.org CA\n", 0, 1735000000UL, 24,
         MBX_SID_REPLYTO | MBX_SID_AREA | MBX_SID_EXPERT | MBX_SID_NRID | MBX_SID_LINEMODE, "Joe",
         "N0BBS", "joe@x.org", 'A'},
        {"w1aw 0 M20 A       -n -h -e CT\n", 0, 0, 20, MBX_SID_AREA, "", "", "", 'T'},
        {"k1abc 0 M20 A X   CN\n", 0, 0, 20, MBX_SID_AREA | MBX_SID_EXPERT, "", "", "", 'N'},
        {"k1abc 5 M0         -nAnn -h -e CT\n", 0, 5, 0, 0, "Ann", "", "", 'T'},
        {"garbage\n", -1, 0, 20, 0, "", "", "", 'T'},
        {"x notanumber M20\n", -1, 0, 20, 0, "", "", "", 'T'},
    };
    for (const auto &c : cases) {
        struct mbx_udef u;
        EXPECT_EQ(mbx_parse_udef(c.line, &u), c.ok) << c.line;
        if (c.ok != 0)
            continue;
        EXPECT_EQ(u.last, c.last) << c.line;
        EXPECT_EQ(u.morerows, c.rows) << c.line;
        EXPECT_EQ(u.sidbits, c.bits) << c.line;
        EXPECT_STREQ(u.username, c.first) << c.line;
        EXPECT_STREQ(u.homebbs, c.home) << c.line;
        EXPECT_STREQ(u.email, c.email) << c.line;
        EXPECT_EQ(u.conn, c.conn) << c.line;
    }
}

// Returns the whole file byte for byte, or an empty string if it cannot be opened.
static std::string slurp(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Defaults : public ::testing::Test {
protected:
    std::string dir;
    char *saved_def = nullptr, *saved_bak = nullptr;
    void SetUp() override {
        ktest_init();
        // A writable array, as mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/mbxudef-XXXXXX";
        dir = mkdtemp(tmpl);
        // The global path pointers themselves are set aside. Their replacements come from
        // k_strdup, so TearDown can free those and put the originals back.
        saved_def = UDefaults;
        saved_bak = UDefbak;
        UDefaults = k_strdup((dir + "/users.dat").c_str());
        UDefbak = k_strdup((dir + "/users.bak").c_str());
    }
    void TearDown() override {
        k_free(UDefaults);
        k_free(UDefbak);
        UDefaults = saved_def;
        UDefbak = saved_bak;
        ktest_rmtree(dir);
    }
    // Builds a session by hand, without newmbx, so it is not counted as a user. It has no socket,
    // which user -1 stands for, and the caller releases it with done().
    struct mbx_ext *session(const char *name, int family) {
        auto *x = static_cast<struct mbx_ext *>(callocw(1, sizeof(struct mbx_ext)));
        snprintf(x->m.name, sizeof x->m.name, "%s", name);
        x->m.family = family;
        x->m.type = family == MBX_FAM_TCP ? MBX_TYPE_TELNET : 4;
        x->m.morerows = MBX_MOREROWS;
        x->m.user = -1;
        return x;
    }
    void done(struct mbx_ext *x) {
        // The three strings are separate allocations held by the session, so they go before the
        // struct that points to them.
        k_free(x->m.username);
        k_free(x->m.homebbs);
        k_free(x->m.IPemail);
        k_free(x);
    }
};

TEST_F(Defaults, FirstLoginLinesThenRewrite) {
    auto *a = session("n0call", MBX_FAM_TCP);
    loguser(&a->m);
    // A user without an entry gets one with a last login of 0 and the default settings.
    EXPECT_EQ(slurp(UDefaults), "n0call 0 M20 A       CT\n");
    EXPECT_TRUE(a->m.sid & MBX_SID_AREA);
    auto *b = session("k1abc", MBX_FAM_AX25);
    loguser(&b->m);
    // Appended: P for a session that is not character-mode capable.
    EXPECT_EQ(slurp(UDefaults), "n0call 0 M20 A       CT\nk1abc 0 M20 A     P CA\n");
    // Has to be a k_strdup copy because done() frees it.
    b->m.username = k_strdup("Ann");
    b->m.sid |= MBX_SID_EXPERT;
    updatedefaults(&b->m);
    std::string now = slurp(UDefaults);
    // The other user's line, 24 characters with its newline, must come through the rewrite
    // unchanged.
    EXPECT_EQ(now.substr(0, 24), "n0call 0 M20 A       CT\n");
    // The search starts at the M field because the login time before it differs on each run.
    EXPECT_NE(now.find(" M20   A X     -nAnn -h -e CA\n"), std::string::npos) << now;
    // The backup holds the file as it was just before the rewrite.
    EXPECT_EQ(slurp(UDefbak), "n0call 0 M20 A       CT\nk1abc 0 M20 A     P CA\n");
    // The next login reads the line back.
    auto *c = session("K1ABC", MBX_FAM_AX25);
    snprintf(c->m.name, sizeof c->m.name, "k1abc");
    loguser(&c->m);
    // This session started out zeroed, so the name can only have come from the file.
    EXPECT_STREQ(c->m.username, "Ann");
    EXPECT_TRUE(c->m.sid & MBX_SID_EXPERT);
    EXPECT_GT(c->m.last, 0);
    done(a);
    done(b);
    done(c);
}

TEST_F(Defaults, DamagedFileComesBackFromTheBackup) {
    {
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete on disk before loguser reads them.
        std::ofstream(UDefbak) << "w1aw 7 M10 A       -nBob -h -e CT\n";
        std::ofstream(UDefaults) << "w1aw 7 M1";  // cut short
    }
    auto *a = session("w1aw", MBX_FAM_TCP);
    loguser(&a->m);
    EXPECT_STREQ(a->m.username, "Bob");
    // The cut line ends in "M1", so 10 shows that the value was taken from the backup.
    EXPECT_EQ(a->m.morerows, 10);
    EXPECT_EQ(slurp(UDefaults), "w1aw 7 M10 A       -nBob -h -e CT\n");
    done(a);
}

} // namespace

namespace {

TEST(MbxSessions, LimitAndStatusLine) {
    ktest_init();
    const int saved = MbMaxUsers;
    MbMaxUsers = 3;
    struct mbx *a = newmbx(), *b = newmbx(), *c = newmbx();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(newmbx(), nullptr) << "maxusers reached";
    EXPECT_EQ(BbsUsers, 3);
    // Mbox still points at the first session, so later ones are linked in behind it, which is also
    // the order of the status line.
    EXPECT_EQ(Mbox, a);
    struct mbx *all[] = {a, b, c};
    const char *names[] = {"n0call", "w1aw", "bbs1"};
    for (int i = 0; i < 3; i++) {
        all[i]->user = -1;
        snprintf(all[i]->name, sizeof all[i]->name, "%s", names[i]);
    }
    a->state = MBX_CMD;
    b->state = MBX_READMSG;
    c->sid = MBX_SID;
    char buf[64] = "";
    mbx_status_users(buf, sizeof buf);
    // Each entry is a blank, a mark and the name. The mark is a blank at the command prompt, '#'
    // while reading a message and '*' for a session with the sid bit.
    EXPECT_STREQ(buf, "  n0call #w1aw *bbs1");
    // A name that does not fit is left out, and so is everything after it.
    char small[16] = "";
    // The first two entries take 8 and 6 characters. The third needs 6 more, 20 in all, and 16
    // bytes hold only 15 and the terminator.
    mbx_status_users(small, sizeof small);
    EXPECT_STREQ(small, "  n0call #w1aw");
    // Goes through the local array rather than the list, as each exit changes the list.
    for (struct mbx *m : all)
        exitbbs(m);
    EXPECT_EQ(BbsUsers, 0);
    EXPECT_EQ(Mbox, nullptr);
    MbMaxUsers = saved;
}

} // namespace
