// Command interpreter: tokenising and escapes, lookup, argument checks,
// dispatch in the caller and in a process of its own, console-only
// redirection and keyboard lock, subcommand listing, and the set functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "console/cmdparse.h"
#include "console/main.h"
#include "console/session.h"
#include "kernel/kernel.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "support/ktest.h"

namespace {

using Words = std::vector<std::string>;

// Runs command lines and word arrays through cmdparse, subcmd and the set functions, and judges
// them by the return value, the captured console text and the calls that reached a handler. The
// handlers in the tables append a snapshot made by record to Calls, which is how a test learns
// what ran, with which words and in which process. Entries with a stack size run in a process of
// their own, so a test has to call ktest_settle before it looks for them. The fixture puts its own
// session in Command, and its console method decides whether lines count as typed at the console.
struct Call {
    int entry;     // which table entry ran
    Words words;   // argv[0..argc-1]
    bool nullend;  // argv[argc] == nullptr
    uintptr_t arg0; // where argv[0] was, to tell copies from the line buffer
    void *p;
    std::string proc;
    int output;    // Curproc->output while it ran
    int flowmode;  // Command->flowmode while it ran
};
// Global because the handlers are plain function pointers and get no fixture. SetUp empties it,
// and tests that loop over cases clear it before a run whose calls they count.
std::vector<Call> Calls;
// What the dorec handlers return, so a test can tell a handler's result from one made up by the
// parser. doprint ignores it and returns 0.
int Handler_rc = 0;

// Copies the words and the process name, since the argument array may be gone by the time a test
// looks. Reads argv[argc], so the caller must supply an array with that slot; nullend tells
// whether it held the terminator.
Call record(int entry, int argc, char *argv[], void *p) {
    Call c{entry, {}, argv[argc] == nullptr, reinterpret_cast<uintptr_t>(argv[0]), p,
           Curproc->name ? Curproc->name : "", Curproc->output,
           Command ? Command->flowmode : -1};
    for (int i = 0; i < argc; i++)
        c.words.emplace_back(argv[i]);
    return c;
}

// The entry number is a template argument because a handler is not told which table entry called
// it; each number gives a separate function to put in a table.
template <int N> int dorec(int argc, char *argv[], void *p) {
    Calls.push_back(record(N, argc, argv, p));
    return Handler_rc;
}

// Prints its arguments, one per line, to the caller's output.
template <int N> int doprint(int argc, char *argv[], void *p) {
    Calls.push_back(record(N, argc, argv, p));
    for (int i = 1; i < argc; i++) {
        // Goes to the output of the process it runs in, so the same handler shows up in the
        // captured text or in a file, depending on redirection.
        k_tputs(argv[i]);
        k_tputs("\n");
    }
    return 0;
}

enum { E_EMPTY, E_CONNECT, E_CD, E_CLOSE, E_ECHO, E_PRINT, E_SPAWN, E_BGPRINT };

// The fields are name, handler, stack size, least word count including the command word, and usage
// text. A stack size of 0 runs the handler in the caller. Order matters, as the first prefix match
// wins: connect has to stand before cd and close for "c" to pick it. The null name ends the table,
// and its text is printed for an unknown word.
const struct cmds Tab[] = {
    {"", dorec<E_EMPTY>, 0, 0, nullptr},
    {"connect", dorec<E_CONNECT>, 0, 2, "connect <call>"},
    {"cd", dorec<E_CD>, 0, 0, nullptr},
    {"close", dorec<E_CLOSE>, 0, 3, nullptr},
    {"echo", dorec<E_ECHO>, 0, 0, nullptr},
    {"print", doprint<E_PRINT>, 0, 0, nullptr},
    {"spawn", dorec<E_SPAWN>, 512, 2, "spawn <x>"},
    {"bgprint", doprint<E_BGPRINT>, 512, 0, nullptr},
    {nullptr, nullptr, 0, 0, "Unknown command"},
};

// Its end entry carries no text, so an unknown word gives -1 without a message.
const struct cmds Silent[] = {
    {"only", dorec<0>, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of crashing.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class Cmdparse : public ::testing::Test {
protected:
    void SetUp() override {
        ktest_init();
        ktest_capture_begin();
        Calls.clear();
        Handler_rc = 0;
        saved_command = Command;
        saved_input = Curproc->input;
        cons = session{};
        // Starts at 1 so that a test can see it drop to 0 while output goes to a file and come
        // back afterwards.
        cons.flowmode = 1;
        Command = &cons;
        // Only the identity of the two descriptors matters: the process reads sv[0], and console()
        // gives the session either that one or the other.
        ASSERT_NE(k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv), -1);
        Curproc->input = sv[0];
        console(false);
        // mkdtemp writes the unique name over the Xs, so this has to be a writable array; dir
        // keeps a copy, as the array ends with SetUp.
        char tmpl[] = "/tmp/cmdparseXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // Lets processes still waiting to run finish while Command, the sockets and the directory
        // exist; they would otherwise run after the fixture is gone.
        ktest_settle();
        Kblocked = 0;
        Kbpasswd = nullptr;
        Curproc->input = saved_input;
        Command = saved_command;
        close_s(sv[0]);
        close_s(sv[1]);
        ktest_capture_end();
        ktest_rmtree(dir);
    }
    // The calling process reads the console when its input is the command
    // session's input.
    void console(bool on) { cons.input = on ? sv[0] : sv[1]; }
    // The parser wants a writable, terminated line. It is kept in a member and not a local, so
    // that a test can still reach the buffer after cmdparse has returned.
    int run(const char *text, const struct cmds *tab = Tab, void *p = nullptr) {
        line.assign(text, text + strlen(text) + 1);
        return cmdparse(tab, line.data(), p);
    }

    struct session cons{};
    struct session *saved_command = nullptr;
    int saved_input = -1;
    int sv[2] = {-1, -1};
    std::string dir;
    std::vector<char> line;
};

// ---- tokenising ----

TEST_F(Cmdparse, SplitsQuotesAndEscapesWords) {
    // A quote opens a quoted word only at the word's start, so a"b" stays as typed, and the
    // closing quote ends the word even with no blank after it, so "a b"c is two words. The first
    // CR or LF ends the line, and a # further along is ordinary text.
    struct Case {
        const char *line;
        Words words;
    } cases[] = {
        {"echo a b", {"echo", "a", "b"}},
        {"  echo \t a\tb \t", {"echo", "a", "b"}},
        {"echo a\r\nb c", {"echo", "a"}},
        {"echo a\nb c", {"echo", "a"}},
        {"echo \"a b\"c", {"echo", "a b", "c"}},
        {"echo \"a b\"\"c d\"", {"echo", "a b", "c d"}},
        {"echo \"\" x", {"echo", "", "x"}},
        {"echo \"never closed  x", {"echo", "never closed  x"}},
        {"echo a\"b\" c", {"echo", "a\"b\"", "c"}},
        {"echo #x y", {"echo", "#x", "y"}},
        {"echo a\\n\\x41", {"echo", "a\\n\\x41"}},
        {"echo a\\", {"echo", "a\\"}},
        {"\"echo\" x", {"echo", "x"}},
        {"\"ec\\x68o\" x", {"echo", "x"}},
        {"echo \"\\x41\\101\\q\"", {"echo", "AAq"}},
        {"echo \"\\n\\t\\v\\b\\r\\f\\a\"", {"echo", "\n\t\v\b\r\f\a"}},
        {"echo \"\\\\\\?\\'\\\"\"", {"echo", "\\?'\""}},
        {"echo \"say \\\"hi\\\" now\" x", {"echo", "say \"hi\" now", "x"}},
        {"echo \"a\\\"\"b", {"echo", "a\"", "b"}},
        {"echo \"\\x4a\\x4A\\x414\"", {"echo", "JJ\x14"}},
        {"echo \"\\1010\\7\"", {"echo", "\x08\x07"}},
        {"echo \"\\8\\xg\\X\"", {"echo", "8xgX"}},
        {"echo \"a\\0b\"", {"echo", "a"}},
        {"echo \"\\x\"", {"echo", "x"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Calls.clear();
        EXPECT_EQ(run(c.line), 0);
        ASSERT_EQ(Calls.size(), 1u);
        EXPECT_EQ(Calls[0].entry, E_ECHO);
        // Escapes count only inside quotes. Numeric ones take all the digits and keep the low
        // byte: \x414 is 0x414 and gives 0x14, and \1010 is octal for 0x208 and gives 0x08. A
        // backslash before a character with no special meaning leaves that character. After \0 the
        // word still holds a b, but as a C string it ends at a.
        EXPECT_EQ(Calls[0].words, c.words);
        EXPECT_TRUE(Calls[0].nullend);
    }
    EXPECT_EQ(ktest_output(), "");
}

TEST_F(Cmdparse, KeepsOnlyTwentyWords) {
    std::string text = "echo";
    // Makes 25 words with the command itself. Twenty are kept, so the last is w19 and the other
    // five vanish without an error.
    for (int i = 1; i < 25; i++)
        text += " w" + std::to_string(i);
    EXPECT_EQ(run(text.c_str()), 0);
    ASSERT_EQ(Calls.size(), 1u);
    ASSERT_EQ(Calls[0].words.size(), 20u);
    EXPECT_EQ(Calls[0].words.back(), "w19");
    EXPECT_TRUE(Calls[0].nullend);
}

TEST_F(Cmdparse, WordsBeyondTheTwentiethAreNotParsed) {
    // An unterminated escape past the limit is never looked at.
    std::string text = "echo";
    for (int i = 1; i < 20; i++)
        text += " w";
    // The twenty-first word, after echo and nineteen w's. Within the limit, a quoted word ending
    // in a backslash would make the parser return -1, so a result of 0 shows that it stopped
    // before this one.
    text += " \"oops\\";
    EXPECT_EQ(run(text.c_str()), 0);
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].words.size(), 20u);
}

TEST_F(Cmdparse, UnterminatedEscapeRejectsLineSilently) {
    // The backslash is the last character, with nothing left to escape. A quote that is merely
    // left open is accepted; this is refused, even when good words come before it, as in the third
    // line.
    for (const char *text : {"echo \"abc\\", "\"\\", "echo a \"b\\ c\" \"d\\"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(run(text), -1);
    }
    EXPECT_TRUE(Calls.empty());
    EXPECT_EQ(ktest_output(), "");
}

TEST_F(Cmdparse, CommentLinesRunNothing) {
    // The last line would be refused for its unfinished escape if it were split into words, so the
    // # has to be recognised before that.
    for (const char *text : {"#echo a", "   \t# echo", "#", "#bogus \"\\"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(run(text), 0);
    }
    EXPECT_TRUE(Calls.empty());
    EXPECT_EQ(ktest_output(), "");
    // The empty entry would have caught a comment taken as an empty line.
    EXPECT_EQ(run("echo"), 0);
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].entry, E_ECHO);
}

TEST_F(Cmdparse, EmptyLinePicksEmptyNamedEntry) {
    for (const char *text : {"", "   \t ", "\r\n"}) {
        // Printed with its control characters escaped, since these lines would be unreadable in a
        // failure message as they are.
        SCOPED_TRACE(testing::PrintToString(text));
        Calls.clear();
        EXPECT_EQ(run(text), 0);
        ASSERT_EQ(Calls.size(), 1u);
        EXPECT_EQ(Calls[0].entry, E_EMPTY);
        // An empty line still yields one word, the empty string, so the handler gets argc 1 and
        // may read argv[0].
        EXPECT_EQ(Calls[0].words, Words{""});
    }
}

// ---- lookup, usage, dispatch ----

TEST_F(Cmdparse, PicksFirstPrefixMatchIgnoringCase) {
    // The typed word must be a beginning of the entry's name and not the other way round, so
    // "closer" and "cdx" match nothing. The arguments are there to satisfy the least counts:
    // connect needs one and close needs two.
    struct Case {
        const char *line;
        int entry; // -1: unknown
    } cases[] = {
        {"c k", E_CONNECT}, {"C x", E_CONNECT}, {"cd", E_CD},       {"CD", E_CD},
        {"cl a b", E_CLOSE}, {"CLOSE a b", E_CLOSE}, {"conn x", E_CONNECT},
        {"e", E_ECHO},      {"closer", -1},     {"cdx", -1},        {"x", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Calls.clear();
        int rc = run(c.line);
        if (c.entry < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(Calls.empty());
            EXPECT_EQ(ktest_output(), "Unknown command\n");
        } else {
            EXPECT_EQ(rc, 0);
            ASSERT_EQ(Calls.size(), 1u);
            EXPECT_EQ(Calls[0].entry, c.entry);
            // The handler sees the word as typed.
            EXPECT_EQ(Calls[0].words[0], std::string(c.line).substr(0, Calls[0].words[0].size()));
            EXPECT_EQ(ktest_output(), "");
        }
    }
}

TEST_F(Cmdparse, UnknownCommandWithoutTextPrintsNothing) {
    EXPECT_EQ(run("other", Silent), -1);
    EXPECT_EQ(ktest_output(), "");
    EXPECT_TRUE(Calls.empty());
}

TEST_F(Cmdparse, ChecksArgumentCountBeforeRunning) {
    // The count includes the command word: "connect" alone is 1 where 2 are needed, and "close a"
    // is 2 where 3 are needed.
    struct Case {
        const char *line;
        int rc;
        const char *out;
        size_t calls;
    } cases[] = {
        {"connect", -1, "Usage: connect <call>\n", 0},
        {"connect k1abc", 7, "", 1},
        {"close a", -1, "", 0}, // no usage text: nothing printed
        {"close a b", 7, "", 1},
        {"spawn", -1, "Usage: spawn <x>\n", 0},
    };
    // Differs from the parser's own 0 and -1, so 7 can only have come from the handler.
    Handler_rc = 7;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Calls.clear();
        EXPECT_EQ(run(c.line), c.rc);
        EXPECT_EQ(ktest_output(), c.out);
        EXPECT_EQ(Calls.size(), c.calls);
    }
    // A process started by mistake would not have run yet. The spawn row is the last and Calls was
    // cleared just before it, so whatever turns up now is its doing.
    ktest_settle();
    EXPECT_TRUE(Calls.empty()); // the refused spawn started nothing
}

TEST_F(Cmdparse, PassesContextAndResultThrough) {
    // Only its address is used, as a context pointer that nothing else could have produced by
    // chance.
    int marker;
    Handler_rc = -5;
    EXPECT_EQ(run("echo", Tab, &marker), -5);
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].p, &marker);
    // With stack size 0 the handler runs in the calling process, before cmdparse returns.
    EXPECT_EQ(Calls[0].proc, Curproc->name);
}

TEST_F(Cmdparse, StackEntryRunsLaterInItsOwnProcessOnCopies) {
    int marker;
    Handler_rc = 9; // ignored: the caller gets 0 at once
    EXPECT_EQ(run("SP \"a b\" c", Tab, &marker), 0);
    EXPECT_TRUE(Calls.empty()); // nothing runs until the caller waits
    // Taken for the address check at the end. The fill overwrites the characters in place, so the
    // range stays valid.
    char *linebuf = line.data();
    size_t linelen = line.size();
    std::fill(line.begin(), line.end(), 'Z'); // the words must be copies
    ktest_settle();
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].entry, E_SPAWN);
    EXPECT_EQ(Calls[0].proc, "spawn"); // the entry's name, not the abbreviation
    EXPECT_EQ(Calls[0].words, (Words{"SP", "a b", "c"}));
    EXPECT_TRUE(Calls[0].nullend);
    EXPECT_EQ(Calls[0].p, &marker);
    uintptr_t start = reinterpret_cast<uintptr_t>(linebuf);
    // The address of argv[0] must lie outside the line buffer; words still pointing into it would
    // also have read as Zs above.
    EXPECT_FALSE(Calls[0].arg0 >= start && Calls[0].arg0 < start + linelen);
}

// ---- console-only behaviour ----

TEST_F(Cmdparse, RedirectsConsoleOutputToFile) {
    std::string file = dir + "/list.txt";
    std::string text = "print one two > " + file;
    int before = Curproc->output;

    console(true);
    EXPECT_EQ(run(text.c_str()), 0);
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].words, (Words{"print", "one", "two"}));
    // The handler sees three words of the five: the array is cut at ">" and must be terminated
    // there again.
    EXPECT_TRUE(Calls[0].nullend);
    // The process's output is switched only for the length of the call; the check on
    // Curproc->output below shows that it was put back.
    EXPECT_NE(Calls[0].output, before);
    EXPECT_EQ(Calls[0].flowmode, 0); // no paging into a file
    EXPECT_EQ(Curproc->output, before);
    EXPECT_EQ(cons.flowmode, 1);
    EXPECT_EQ(ktest_output(), "");
    EXPECT_EQ(slurp(file), "one\ntwo\n");

    text = "print three >> " + file;
    EXPECT_EQ(run(text.c_str()), 0);
    EXPECT_EQ(slurp(file), "one\ntwo\nthree\n");

    text = "print four > " + file; // ">" truncates
    EXPECT_EQ(run(text.c_str()), 0);
    EXPECT_EQ(slurp(file), "four\n");
    EXPECT_EQ(ktest_output(), "");
}

TEST_F(Cmdparse, RedirectionOnlyAppliesAtTheConsoleAsLastTwoWords) {
    std::string file = dir + "/x";
    // Redirection needs ">" or ">>" as a word of its own in the place before last. A further word,
    // a missing file name or a name joined to the sign leaves them all as plain arguments.
    struct Case {
        bool console;
        std::string line;
        Words words;
    } cases[] = {
        {false, "print a > " + file, {"print", "a", ">", file}},
        {false, "print a >> " + file, {"print", "a", ">>", file}},
        {true, "print a > " + file + " b", {"print", "a", ">", file, "b"}},
        {true, "print >", {"print", ">"}},
        {true, "print a >" + file, {"print", "a", ">" + file}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Calls.clear();
        console(c.console);
        EXPECT_EQ(run(c.line.c_str()), 0);
        ASSERT_EQ(Calls.size(), 1u);
        EXPECT_EQ(Calls[0].words, c.words);
        // The file must not even have been created, since here its name is just an argument.
        EXPECT_EQ(access(file.c_str(), F_OK), -1);
        ktest_output();
    }
}

TEST_F(Cmdparse, FailedRedirectionReportsAndRunsNothing) {
    // The directory "missing" is not created, so opening the file fails with ENOENT, the 2 in the
    // expected message.
    std::string file = dir + "/missing/x";
    std::string text = "print a > " + file;
    int before = Curproc->output;
    console(true);
    EXPECT_EQ(run(text.c_str()), -1);
    EXPECT_TRUE(Calls.empty());
    EXPECT_EQ(ktest_output(), "Error 2 opening " + file + "\n");
    // A failed open must leave output and paging as they were, or later commands would print to
    // the wrong place.
    EXPECT_EQ(Curproc->output, before);
    EXPECT_EQ(cons.flowmode, 1);
}

TEST_F(Cmdparse, LongFileNameInErrorIsPrintedWhole) {
    // Longer than one formatted write may be.
    std::string file = dir + "/missing";
    // Adds five components of 91 characters with their slashes, 455 in all, which have to come out
    // in the message uncut.
    for (int i = 0; i < 5; i++)
        file += "/" + std::string(90, 'f');
    std::string text = "print a > " + file;
    console(true);
    EXPECT_EQ(run(text.c_str()), -1);
    EXPECT_EQ(ktest_output(), "Error 2 opening " + file + "\n");
}

TEST_F(Cmdparse, RedirectedProcessKeepsFileOpenUntilItEnds) {
    std::string file = dir + "/bg.txt";
    std::string text = "bgprint late > " + file;
    console(true);
    EXPECT_EQ(run(text.c_str()), 0);
    EXPECT_TRUE(Calls.empty());
    // Paging is back on as soon as cmdparse returns, although the process has not run yet.
    EXPECT_EQ(cons.flowmode, 1);
    ktest_settle();
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].proc, "bgprint");
    EXPECT_EQ(Calls[0].words, (Words{"bgprint", "late"}));
    // The text was written after cmdparse had returned, so the process must hold the output open
    // itself and not depend on the caller's use of it.
    EXPECT_EQ(slurp(file), "late\n");
    EXPECT_EQ(ktest_output(), "");
}

// A writable array, because Kbpasswd is a plain char pointer. Being global, it outlasts the tests
// that set the pointer, and TearDown clears that again.
char Password[] = "Secret";

TEST_F(Cmdparse, LockedConsoleOnlyTakesThePassword) {
    Kbpasswd = Password;
    Kblocked = 1;
    // Echo is off while the keyboard is locked; the right password must turn it back on as well as
    // clear Kblocked.
    cons.ttystate.echo = 0;
    console(true);

    // The password must match in full and in case: "secret" differs in case, "Secre" is too short
    // and "Secret2" too long. A refusal returns 0, so it can be told only from the message and
    // from Calls.
    for (const char *text : {"echo", "secret", "Secre", "", "Secret2"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(run(text), 0);
        EXPECT_EQ(ktest_output(), "\nKeyboard remains locked\n");
    }
    EXPECT_TRUE(Calls.empty());
    EXPECT_EQ(Kblocked, 1);
    EXPECT_EQ(cons.ttystate.echo, 0);

    EXPECT_EQ(run("Secret echo"), 0); // unlocks; runs nothing
    EXPECT_EQ(Kblocked, 0);
    EXPECT_EQ(cons.ttystate.echo, 1);
    EXPECT_TRUE(Calls.empty());
    EXPECT_EQ(ktest_output(), "");

    EXPECT_EQ(run("echo"), 0);
    EXPECT_EQ(Calls.size(), 1u);
}

TEST_F(Cmdparse, LockIgnoresLinesNotFromTheConsole) {
    Kbpasswd = Password;
    Kblocked = 1;
    // The session's input is now sv[1] while the process reads sv[0], so the line does not come
    // from the console and the lock does not apply.
    console(false);
    EXPECT_EQ(run("echo x"), 0);
    EXPECT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Kblocked, 1);
    EXPECT_EQ(ktest_output(), "");
}

// Carries a line into another process and its result back. It lives in the test's frame, so
// ktest_settle must run before it goes out of scope. The initial 99 shows that the process never
// ran.
struct LockProbe {
    const char *line;
    int rc = 99;
};

// Process body that calls the parser under the process name chosen by the test. The line is copied
// because cmdparse needs a writable one.
void lock_probe(int, void *arg, void *) {
    LockProbe *probe = static_cast<LockProbe *>(arg);
    std::vector<char> text(probe->line, probe->line + strlen(probe->line) + 1);
    probe->rc = cmdparse(Tab, text.data(), nullptr);
}

TEST_F(Cmdparse, LockExemptsForwardingAndTimedCommands) {
    Kbpasswd = Password;
    Kblocked = 1;
    console(true); // the probes inherit the console input
    struct Case {
        const char *proc;
        size_t calls;
        const char *out;
    } cases[] = {
        {"Mbox forwarding", 1, ""},
        {"AT handler", 1, ""},
        {"AT handler2", 0, "\nKeyboard remains locked\n"},
        {"at handler", 0, "\nKeyboard remains locked\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proc);
        Calls.clear();
        LockProbe probe{"echo"};
        // The exemption goes by the exact process name: "AT handler2" and "at handler" are held
        // back. Both outcomes return 0, so Calls and the output tell them apart.
        ASSERT_NE(newproc(c.proc, 512, lock_probe, 0, &probe, nullptr, 0), nullptr);
        ktest_settle();
        EXPECT_EQ(probe.rc, 0);
        EXPECT_EQ(Calls.size(), c.calls);
        EXPECT_EQ(ktest_output(), c.out);
    }
    // An exempt command passes by the lock without releasing it.
    EXPECT_EQ(Kblocked, 1);
}

// ---- subcommands ----

const struct cmds Subtab[] = {
    {"alpha", dorec<1>, 0, 0, nullptr},
    {"beta", dorec<2>, 0, 3, "beta <x> <y>"},
    {"gamma", dorec<3>, 0, 2, nullptr},
    {"delta", dorec<4>, 256, 0, nullptr},
    {"epsilon", dorec<5>, 0, 0, nullptr},
    {"averyveryverylongname", dorec<6>, 0, 0, nullptr},
    {"eta", dorec<7>, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, "never printed"},
};

// Calls subcmd as a command handler would, with argc leaving out the closing null. The buffers
// belong to store and go when this returns, so a handler that runs later can see the words only if
// subcmd copied them.
int run_sub(Words words, void *p = nullptr) {
    std::vector<std::vector<char>> store;
    std::vector<char *> argv;
    for (const std::string &w : words) {
        store.emplace_back(w.begin(), w.end());
        store.back().push_back('\0');
    }
    for (auto &s : store)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    return subcmd(Subtab, (int)words.size(), argv.data(), p);
}

TEST_F(Cmdparse, SubcmdNeedsAWord) {
    // With no words the null array must not be read.
    EXPECT_EQ(subcmd(Subtab, 0, nullptr, nullptr), -1);
    EXPECT_EQ(ktest_output(), "SUBCMD - Don't know what to do?\n");
    EXPECT_EQ(run_sub({"ip"}), -1);
    EXPECT_EQ(ktest_output(), "\"ip\" - takes at least one argument\n");
    EXPECT_TRUE(Calls.empty());
}

TEST_F(Cmdparse, SubcmdListsValidWordsFivePerRow) {
    // Builds a row of 75 blanks with a name at every fifteenth column. The count given to replace
    // stops at the row's end, so the length stays 75 whatever the names are.
    auto row = [](std::vector<std::string> names) {
        std::string r(75, ' ');
        for (size_t i = 0; i < names.size(); i++)
            r.replace(15 * i, std::min(names[i].size(), 75 - 15 * i), names[i]);
        return r + "\n";
    };
    // The long name has 21 characters and runs past its column of 15. The next name, eta, is then
    // written over characters 15 to 17, so the row begins "averyveryverylo", "eta", "ame".
    std::string expected = "valid subcommands:\n" +
                           row({"alpha", "beta", "gamma", "delta", "epsilon"}) +
                           row({"averyveryverylongname"}).replace(15, 3, "eta");
    // The heading takes 19 characters with its newline, and each of the two rows takes 75 and a
    // newline.
    EXPECT_EQ(expected.size(), 19u + 76u * 2u);
    EXPECT_EQ(run_sub({"ip", "zeta"}), -1);
    EXPECT_EQ(ktest_output(), expected);
    EXPECT_TRUE(Calls.empty());
}

TEST_F(Cmdparse, SubcmdListingOfExactlyFiveHasNoEmptyRow) {
    const struct cmds five[] = {
        {"a", dorec<1>, 0, 0, nullptr}, {"b", dorec<1>, 0, 0, nullptr},
        {"c", dorec<1>, 0, 0, nullptr}, {"d", dorec<1>, 0, 0, nullptr},
        {"e", dorec<1>, 0, 0, nullptr}, {nullptr, nullptr, 0, 0, nullptr},
    };
    char w0[] = "x", w1[] = "zz";
    char *argv[] = {w0, w1, nullptr};
    EXPECT_EQ(subcmd(five, 2, argv, nullptr), -1);
    std::string r(75, ' ');
    // Puts a to e at columns 0, 15, 30, 45 and 60, which fills the row; a second row of blanks
    // would make the output differ.
    for (int i = 0; i < 5; i++)
        r[15 * i] = (char)('a' + i);
    EXPECT_EQ(ktest_output(), "valid subcommands:\n" + r + "\n");
}

TEST_F(Cmdparse, SubcmdShiftsWordsAndChecksCount) {
    int marker;
    // The first word is dropped before counting, so beta's least count of 3 means itself and two
    // arguments: "ip b 1" leaves 2 and is refused. Prefixes go by table order here too, so "e" is
    // epsilon and not eta.
    struct Case {
        Words words;
        int rc;
        const char *out;
        int entry; // 0: none ran
        Words seen;
    } cases[] = {
        {{"ip", "AL", "x"}, 4, "", 1, {"AL", "x"}},
        {{"ip", "b", "1"}, -1, "Usage: beta <x> <y>\n", 0, {}},
        {{"ip", "b", "1", "2"}, 4, "", 2, {"b", "1", "2"}},
        {{"ip", "g"}, -1, "", 0, {}},
        {{"ip", "e"}, 4, "", 5, {"e"}},
        // Never redirected, even at the console.
        {{"ip", "alpha", ">", "f"}, 4, "", 1, {"alpha", ">", "f"}},
    };
    console(true);
    Handler_rc = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[1]);
        Calls.clear();
        EXPECT_EQ(run_sub(c.words, &marker), c.rc);
        EXPECT_EQ(ktest_output(), c.out);
        // Handler numbers in Subtab start at 1, which leaves 0 free to mean that nothing ran.
        if (c.entry == 0) {
            EXPECT_TRUE(Calls.empty());
            continue;
        }
        ASSERT_EQ(Calls.size(), 1u);
        EXPECT_EQ(Calls[0].entry, c.entry);
        EXPECT_EQ(Calls[0].words, c.seen);
        EXPECT_TRUE(Calls[0].nullend);
        EXPECT_EQ(Calls[0].p, &marker);
    }
}

TEST_F(Cmdparse, SubcmdStackEntryRunsInItsOwnProcess) {
    Handler_rc = 3;
    EXPECT_EQ(run_sub({"ip", "del", "x"}), 0); // the words die with run_sub
    EXPECT_TRUE(Calls.empty());
    ktest_settle();
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].proc, "delta");
    EXPECT_EQ(Calls[0].words, (Words{"del", "x"}));
    EXPECT_TRUE(Calls[0].nullend);
}

// ---- set functions ----

TEST_F(Cmdparse, SetFunctionsShowAndSet) {
    // The rows share the variables below and run in order, so a row may depend on the one before:
    // "intrc letters" must leave the 5 that was shown, and "intrc 16-bit max" the 7 set earlier. A
    // result of 1 means shown or refused and 0 means set, except that setintrc returns 0 for
    // showing as well.
    struct Case {
        const char *name;
        std::function<int(int, char **)> call; // argc, argv -> result
        std::function<std::string()> value;
        const char *arg; // null: show
        int rc;
        const char *out;
        const char *after;
    };
    int b = 1;
    long l = -5;
    unsigned short sh = 65535;
    int i = -3;
    unsigned u = 4000000000u;
    int16_t rc16 = 5;
    auto str = [](auto v) { return std::to_string(v); };
    auto B = [&](int a, char **v) { return setbool(&b, "flag", a, v); };
    // Takes the leading number and ignores the rest, so "123abc" sets 123 and "abc" sets 0.
    auto L = [&](int a, char **v) { return setlong(&l, "long", a, v); };
    // Stores the low 16 bits: 70000 - 65536 = 4464.
    auto S = [&](int a, char **v) { return setshort(&sh, "short", a, v); };
    auto I = [&](int a, char **v) { return setint(&i, "int", a, v); };
    auto U = [&](int a, char **v) { return setuns(&u, "uns", a, v); };
    // Unlike the setters above, this one refuses text with no number, and values outside the
    // bounds, and leaves the variable alone. Trailing letters are still ignored, so "7x" sets 7.
    auto R = [&](int a, char **v) { return setintrc(&rc16, "rng", a, v, 0, 10); };
    // The upper bound is cut to 16 bits, so 70000 becomes 4464; 5000 is refused and 4464 itself is
    // accepted.
    auto R2 = [&](int a, char **v) { return setintrc(&rc16, "rng", a, v, 2, 70000); };
    // These read the variables by reference when called, so they give the value after the setter
    // has run.
    auto Bv = [&] { return str(b); };
    auto Lv = [&] { return str(l); };
    auto Sv = [&] { return str(sh); };
    auto Iv = [&] { return str(i); };
    auto Uv = [&] { return str(u); };
    auto Rv = [&] { return str(rc16); };
    // Words are accepted in either case but not shortened, so "ye" gets this list and leaves the
    // flag as it was.
    const char *valid =
        "Valid options: y yes true on 1 set enable n no false off 0 clear disable\n";

    Case cases[] = {
        {"bool show on", B, Bv, nullptr, 1, "flag: on\n", "1"},
        {"bool off", B, Bv, "off", 0, "", "0"},
        {"bool show off", B, Bv, nullptr, 1, "flag: off\n", "0"},
        {"bool yes", B, Bv, "yes", 0, "", "1"},
        {"bool CLEAR", B, Bv, "CLEAR", 0, "", "0"},
        {"bool ON", B, Bv, "ON", 0, "", "1"},
        {"bool 0", B, Bv, "0", 0, "", "0"},
        {"bool Enable", B, Bv, "Enable", 0, "", "1"},
        {"bool N", B, Bv, "N", 0, "", "0"},
        {"bool set", B, Bv, "set", 0, "", "1"},
        {"bool maybe", B, Bv, "maybe", 1, valid, "1"},
        {"bool prefix", B, Bv, "ye", 1, valid, "1"},
        {"long show", L, Lv, nullptr, 1, "long: -5\n", "-5"},
        {"long set", L, Lv, "123abc", 0, "", "123"},
        {"long neg", L, Lv, "-7", 0, "", "-7"},
        {"long nodigits", L, Lv, "abc", 0, "", "0"},
        {"short show", S, Sv, nullptr, 1, "short: 65535\n", "65535"},
        {"short wraps", S, Sv, "70000", 0, "", "4464"},
        {"int show", I, Iv, nullptr, 1, "int: -3\n", "-3"},
        {"int set", I, Iv, " 42", 0, "", "42"},
        {"uns show", U, Uv, nullptr, 1, "uns: 4000000000\n", "4000000000"},
        {"uns set", U, Uv, "17", 0, "", "17"},
        {"intrc show", R, Rv, nullptr, 0, "rng: 5\n", "5"},
        {"intrc letters", R, Rv, "abc", 1, "rng must be 0..10\n", "5"},
        {"intrc above", R, Rv, "11", 1, "rng must be 0..10\n", "5"},
        {"intrc below", R, Rv, "-1", 1, "rng must be 0..10\n", "5"},
        {"intrc top", R, Rv, "10", 0, "", "10"},
        {"intrc bottom", R, Rv, "0", 0, "", "0"},
        {"intrc trailing", R, Rv, "7x", 0, "", "7"},
        {"intrc 16-bit max", R2, Rv, "5000", 1, "rng must be 2..4464\n", "7"},
        {"intrc under 16-bit max", R2, Rv, "4464", 0, "", "4464"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char w0[] = "cmd";
        std::string arg = c.arg ? c.arg : "";
        std::vector<char> w1(arg.c_str(), arg.c_str() + arg.size() + 1);
        // Without an argument argc is 1 and argv[1] is null, which asks the setter to show the
        // value.
        char *argv[] = {w0, c.arg ? w1.data() : nullptr, nullptr};
        EXPECT_EQ(c.call(c.arg ? 2 : 1, argv), c.rc);
        EXPECT_EQ(ktest_output(), c.out);
        EXPECT_EQ(c.value(), c.after);
    }
}

TEST_F(Cmdparse, SetflagWithoutInterfaces) {
    // With argc 1 nothing is looked up, so the null name is acceptable. From 2 on the name is
    // looked up first, and the unknown interface is reported whether or not a value follows.
    EXPECT_EQ(setflag(1, nullptr, 1, nullptr), 0);
    EXPECT_EQ(ktest_output(), "");
    EXPECT_EQ(setflag(2, "ax0", 1, nullptr), 1);
    EXPECT_EQ(ktest_output(), "Interface \"ax0\" unknown\n");
    EXPECT_EQ(setflag(3, "ax0", 1, "on"), 1);
    EXPECT_EQ(ktest_output(), "Interface \"ax0\" unknown\n");
}

} // namespace
