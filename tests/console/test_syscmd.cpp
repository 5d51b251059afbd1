// General console commands: the history ring, nesting of command files,
// show-or-set texts, the memory dump's address checks, tail, help and more
// outside a session, remote-control datagrams and device parameter names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "console/cmdparse.h"
#include "start/cmdtab.h"
#include "console/main.h"
#include "console/session.h"
#include "console/syscmd.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "support/ktest.h"

// Feeds command lines to cmdparse() with the Cmds table and compares the captured text and the
// return code with exact expectations. The fixture stands in its own session, socket pair and
// scratch directory for the real console, and switches console rights on and off by changing which
// end of the pair the session owns. Commands work on process-wide globals, so SetUp saves or
// resets them and TearDown puts them back while the fixture's members still exist. Many tests are
// tables of line, text and code. History lines, remote datagrams and device parameters are also
// tested by direct calls.
extern "C" char __executable_start;

namespace {

// Command, Curproc->input and the current directory point into members of this object while a test
// runs. A test that changes a further global has to restore it itself or add it to TearDown.
class Syscmd : public ::testing::Test {
protected:
    void SetUp() override {
        ktest_init();
        ktest_capture_begin();
        saved_command = Command;
        saved_input = Curproc->input;
        saved_hostname = Hostname;
        saved_helpdir = CmdsHelpdir;
        // A heap copy, because the hostname command may replace it and TearDown passes whatever is
        // there to k_free().
        Hostname = k_strdup("unknown");
        Numrows = 25;
        StatusLines = 3;
        cons = session{};
        Command = &cons;
        // Two distinct socket numbers are all console() needs: the caller reads sv[0], and the
        // session's input is set to the same number or to the other one.
        ASSERT_NE(k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv), -1);
        Curproc->input = sv[0];
        console(false);
        char tmpl[] = "/tmp/syscmdXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Borrows the buffer of dir, so dir must not be changed after this. Commands then find
        // files made by write() under their bare names.
        curdir.dir = dir.data();
        cons.curdirs = &curdir;
        run("history 0"); // empty ring
        // The limit of 0 has dropped lines logged by earlier tests. A limit above 0 is needed
        // before logcmd() stores anything again.
        run("history 10");
        ktest_output();
    }
    void TearDown() override {
        // Lets other processes run before the session, sockets and files they may use are taken
        // away.
        ktest_settle();
        run("history 0");
        Maxhistory = 10;
        Kblocked = 0;
        Cmdpp = nullptr;
        Attended = ThirdParty = 1;
        DosPrompt = 0;
        Escape = 0x1d;
        k_free(Motd);
        Motd = nullptr;
        // Frees the current string, be it SetUp's copy or one set by a test, before the saved
        // pointer returns. In the other order the original name would be freed.
        k_free(Hostname);
        Hostname = saved_hostname;
        CmdsHelpdir = saved_helpdir;
        // Done before the pair is closed, so the process is not left with a closed socket number
        // as its input.
        Curproc->input = saved_input;
        Command = saved_command;
        close_s(sv[0]);
        close_s(sv[1]);
        ktest_capture_end();
        ktest_rmtree(dir);
    }
    // The caller reads the console when its input is the command session's.
    void console(bool on) { cons.input = on ? sv[0] : sv[1]; }
    // cmdparse() takes a writable string, so it gets a terminated copy. The copy dies on return;
    // nothing may keep pointers into it. Lines run this way do not enter the history, which the
    // tests fill through logcmd().
    int run(const std::string &text) {
        std::vector<char> line(text.begin(), text.end());
        line.push_back('\0');
        return cmdparse(Cmds, line.data(), nullptr);
    }
    // Runs a line and returns what it printed.
    std::string out(const std::string &text, int *rc = nullptr) {
        // Discards earlier output, so the result holds only what this line prints.
        ktest_output();
        int r = run(text);
        if (rc != nullptr)
            *rc = r;
        return ktest_output();
    }
    // The stream closes on return, so the text is on disk before a command opens the file. The
    // name may include a subdirectory that already exists.
    void write(const std::string &name, const std::string &text) {
        std::ofstream f(dir + "/" + name, std::ios::binary);
        f << text;
    }

    struct session cons{};
    struct cur_dirs curdir{};
    struct session *saved_command = nullptr;
    int saved_input = -1;
    char *saved_hostname = nullptr;
    char *saved_helpdir = nullptr;
    int sv[2] = {-1, -1};
    std::string dir;
};

// ---- history ----

TEST_F(Syscmd, HistoryKeepsNewestLinesUpToTheLimit) {
    run("history 3");
    // Seven calls leave four lines: the blank ones are skipped, outer white space goes, and
    // "three\nrest" ends at its line feed. With room for three, "one" is dropped, and the listing
    // numbers the rest from the newest.
    for (const char *l : {"one", "  \ttwo\r\n", "", " \t ", "\n", "three\nrest", "four"})
        logcmd(l);
    EXPECT_EQ(out("history"), "Max recall 3\n00: four\n01: three\n02: two\n");
    // The oldest is the one reused once the ring is full.
    logcmd("five");
    EXPECT_EQ(out("history"), "Max recall 3\n00: five\n01: four\n02: three\n");
    // A smaller limit drops the oldest at once, and later lines respect it.
    run("history 2");
    EXPECT_EQ(out("history"), "Max recall 2\n00: five\n01: four\n");
    logcmd("six");
    EXPECT_EQ(out("history"), "Max recall 2\n00: six\n01: five\n");
}

TEST_F(Syscmd, HistoryWithLimitZeroRecordsNothing) {
    run("history 0");
    logcmd("ps");
    EXPECT_EQ(out("history"), "Max recall 0\n");
    run("history 5");
    logcmd("ps");
    EXPECT_EQ(out("history"), "Max recall 5\n00: ps\n");
}

TEST_F(Syscmd, HistoryKeepsNoPasswords) {
    struct Case {
        const char *line;
        bool kept;
    } cases[] = {
        {"lock password secret", false},
        {"lo p secret", false},
        {"LOCK Password secret", false},
        {"\"lock\" password secret", false},
        {"lock \"\"", false},
        {"lock", true},   // locking carries no password
        {"log on", true}, // "log" is not "lock"
        {"l", true},      // abbreviates lock, but no argument
    };
    for (const Case &c : cases) {
        run("history 0");
        run("history 10");
        logcmd(c.line);
        std::string h = out("history");
        // The bare header means nothing was stored. Each case starts with an empty ring, so extra
        // text can only come from its own line.
        EXPECT_EQ(h != "Max recall 10\n", c.kept) << c.line << ": " << h;
    }
    // While the keyboard is locked every line is an unlock attempt.
    run("history 0");
    run("history 10");
    Kblocked = 1;
    logcmd("secret");
    Kblocked = 0;
    EXPECT_EQ(out("history"), "Max recall 10\n");
}

// ---- command files ----

TEST_F(Syscmd, SourceReportsFailingLinesAndGoesOn) {
    write("cmds.lum", "remark first\n\nbogus words here\nremark last\n");
    int rc;
    EXPECT_EQ(out("source cmds.lum", &rc),
              "first\nUnknown command; type \"?\" for list\n"
              "*** file \"cmds.lum\", line 3: bogus words here\nlast\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out("source nosuch.lum", &rc), "Can't read nosuch.lum: No such file or directory\n");
    EXPECT_EQ(rc, 1);
    // On Linux fopen() can open a directory for reading and the error comes only with the first
    // read, so a check of the open alone would miss this case.
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    EXPECT_EQ(out("source sub", &rc), "Can't read sub: Is a directory\n");
    EXPECT_EQ(rc, 1);
}

TEST_F(Syscmd, SourceStopsAFileThatSourcesItself) {
    write("self.lum", "remark level\nsource self.lum\n");
    int rc;
    std::string text = out("source self.lum", &rc);
    EXPECT_EQ(rc, 0);
    size_t levels = 0;
    for (size_t at = 0; (at = text.find("level\n", at)) != std::string::npos; at++)
        levels++;
    EXPECT_EQ(levels, static_cast<size_t>(SOURCE_MAXDEPTH));
    // Only the innermost file reports the refused line; the rest succeed.
    EXPECT_NE(text.find("source: self.lum not run: command files nest at most 8 deep\n"
                        "*** file \"self.lum\", line 2: source self.lum\n"),
              std::string::npos)
        << text;
    // Equal first and last positions mean a single report. They would also be equal with no report
    // at all, which the check above rules out.
    EXPECT_EQ(text.find("***"), text.rfind("***"));
    // The limit counts open files, so it is free again afterwards.
    write("once.lum", "remark once\n");
    EXPECT_EQ(out("source once.lum"), "once\n");
}

TEST_F(Syscmd, SourcedLinesAreNotConsoleLines) {
    // The main process reading a file is not the operator typing.
    console(true);
    // Together with console(true) this makes the caller look like the operator, so reading from a
    // file is the sole reason left for the refusal.
    Cmdpp = Curproc;
    write("d.lum", "dump .\n");
    EXPECT_EQ(out("source d.lum"),
              "dump: only from the console\n*** file \"d.lum\", line 1: dump .\n");
    EXPECT_EQ(Cmdfile_depth, 0);
    // Only the absence of the refusal is checked, since the dump itself depends on where DumpAddr
    // was left.
    EXPECT_NE(out("dump ."), "dump: only from the console\n");
}

// ---- show or set ----

TEST_F(Syscmd, ShowAndSetTexts) {
    // The steps run in order and share state: a show step checks the set step before it, so
    // reordering breaks the table. Showing a flag returns 1, while showing a text returns 0. The
    // host name loses its trailing dot, and the percent sign in the motd must come out as typed
    // rather than act as a format.
    struct Step {
        const char *line;
        const char *text;
        int rc;
    } steps[] = {
        {"hostname", "unknown\n", 0},
        {"hostname krov.example.", "", 0},
        {"hostname", "krov.example\n", 0},
        {"attended", "Attended flag: on\n", 1},
        {"attended off", "", 0},
        {"attended", "Attended flag: off\n", 1},
        {"attended maybe",
         "Valid options: y yes true on 1 set enable n no false off 0 clear disable\n", 1},
        {"third-party no", "", 0},
        {"third-party", "Third-Party mail flag: off\n", 1},
        {"prompt on", "", 0},
        {"prompt", "prompt: on\n", 1},
        {"escape", "0x1d\n", 0},
        {"escape A", "", 0},
        {"escape", "0x41\n", 0},
        {"escape \"\"", "", 0}, // turns the key off
        {"escape", "0x0\n", 0},
        {"motd", "", 0},
        {"motd \"Welcome, 100% of you\"", "", 0},
        {"motd", "Welcome, 100% of you\n", 0},
        {"motd a b", "Usage: motd \"<your message>\"\n", 1},
        {"motd \"\"", "", 0},
        {"motd", "", 0},
        {"cls", "", 0},
    };
    for (const Step &s : steps) {
        int rc;
        EXPECT_EQ(out(s.line, &rc), s.text) << s.line;
        EXPECT_EQ(rc, s.rc) << s.line;
    }
}

// ---- dump ----

alignas(16) unsigned char Dumpme[256] = "KROV dump test!";

TEST_F(Syscmd, DumpShowsMemoryAndContinuesWithDot) {
    console(true);
    // Bytes 16 to 31 become 0x80 to 0x8f. With bit 7 cleared they are 0x00 to 0x0f, control
    // characters, so the text column shows dots while the hex column keeps the real values.
    for (int i = 16; i < 32; i++)
        Dumpme[i] = static_cast<unsigned char>(0x70 + i); // 0x80.. shows bit 7 cleared
    auto addr = reinterpret_cast<unsigned long>(Dumpme);
    char line[64];
    snprintf(line, sizeof line, "dump %lx 20", addr); // rounded up to 32
    char head[128];
    snprintf(head, sizeof head, "            Main Memory Dump Of Location %lx\n", addr);
    char row1[128], row2[128];
    // The text has 15 characters, so the sixteenth byte is its terminating zero, shown as a dot.
    // The first column holds just the low 16 bits of the address.
    snprintf(row1, sizeof row1,
             "%04lx  4b 52 4f 56 20 64 75 6d 70 20 74 65 73 74 21 00 KROV dump test!.\n",
             addr & 0xffff);
    snprintf(row2, sizeof row2,
             "%04lx  80 81 82 83 84 85 86 87 88 89 8a 8b 8c 8d 8e 8f ................\n",
             (addr + 16) & 0xffff);
    int rc;
    EXPECT_EQ(out(line, &rc), std::string(head) +
                                  "Addr (offset)           Hexadecimal                         Ascii\n"
                                  "----                    -----------                         -----\n\n" +
                                  row1 + row2);
    EXPECT_EQ(rc, 0);
    // The next address advances by the rounded 32 bytes, not by the 20 asked for.
    EXPECT_EQ(DumpAddr, addr + 32);
    std::string next = out("dump .");
    snprintf(head, sizeof head, "Location %lx\n", addr + 32);
    EXPECT_NE(next.find(head), std::string::npos) << next;
    // Four heading lines, one of them blank, and 128 / 16 = 8 rows make 12. The 128 bytes from
    // offset 32 stay inside the 256-byte array.
    EXPECT_EQ(std::count(next.begin(), next.end(), '\n'), 4 + 128 / 16);
}

TEST_F(Syscmd, DumpRefusesBadAddressesAndRanges) {
    console(true);
    // The allowed window runs from the start of the program image to the current heap break. The
    // expected message contains both ends, so the break must not move before the commands run.
    auto lo = reinterpret_cast<unsigned long>(&__executable_start);
    auto hi = reinterpret_cast<unsigned long>(sbrk(0));
    char exceeds[128];
    snprintf(exceeds, sizeof exceeds, "Address exceeds allowable range %lx..%lx\n", lo, hi);
    auto addr = reinterpret_cast<unsigned long>(Dumpme);
    char buf[64];
    // buf is reused by each call, so the lambda returns a copy that a table row can keep.
    auto at = [&](unsigned long a, const char *range = "") {
        snprintf(buf, sizeof buf, "dump %lx %s", a, range);
        return std::string(buf);
    };
    struct Case {
        std::string line;
        std::string text;
    } cases[] = {
        {"dump 0", exceeds},
        {"dump ffffffffffffffff", exceeds},
        {at(lo - 1), exceeds},
        {at(hi - 16), exceeds}, // the range runs past the heap's end
        {"dump zz", exceeds},
        {at(addr, "0"), "Invalid dump range. Valid is 1 to 256\n"},
        {at(addr, "257"), "Invalid dump range. Valid is 1 to 256\n"},
        {at(addr, "-16"), "Invalid dump range. Valid is 1 to 256\n"},
        {"dump", "Usage:- dump <hex-address | .> [decimal-range] \n"},
        {"dump 1 2 3", "Usage:- dump <hex-address | .> [decimal-range] \n"},
    };
    for (const Case &c : cases) {
        int rc;
        EXPECT_EQ(out(c.line, &rc), c.text) << c.line;
        EXPECT_NE(rc, 0) << c.line;
    }

    // An unmapped or unreadable page inside the window must be refused, not
    // read. Look for one; the host decides whether there is any.
    FILE *maps = fopen("/proc/self/maps", "r");
    ASSERT_NE(maps, nullptr);
    unsigned long gap = 0, prev_end = 0;
    char ml[512];
    while (gap == 0 && fgets(ml, sizeof ml, maps) != nullptr) {
        unsigned long s, e;
        char perms[8];
        if (sscanf(ml, "%lx-%lx %7s", &s, &e, perms) != 3)
            continue;
        // The maps file is sorted by address, so a start above the previous end marks a hole. If
        // one mapping ends at 5000 hex and the next starts at 9000, gap is 5000, provided 5000 to
        // 5100 lies in the window; otherwise the range check would answer first.
        if (prev_end != 0 && s > prev_end && prev_end >= lo && prev_end + 256 <= hi)
            gap = prev_end;
        else if (perms[0] != 'r' && s >= lo && s + 256 <= hi)
            gap = s;
        prev_end = e;
    }
    fclose(maps);
    // Without a hole or an unreadable mapping in the window there is nothing to try, and this
    // check is skipped.
    if (gap != 0) {
        char want[64];
        snprintf(want, sizeof want, "Address %lx is not readable memory\n", gap);
        EXPECT_EQ(out(at(gap)), want);
    }

    // Anywhere but the console it is refused whatever the address.
    console(false);
    int rc;
    EXPECT_EQ(out(at(addr), &rc), "dump: only from the console\n");
    EXPECT_EQ(rc, 1);
}

// ---- tail, help, more ----

TEST_F(Syscmd, TailShowsTheEndOfShortAndLongFiles) {
    std::string hundred(99, 'x');
    hundred += '\n';
    std::string lines, last15;
    for (int i = 1; i <= 100; i++) {
        std::string l = "line " + std::to_string(i) + "\n";
        lines += l;
        if (i > 85)
            last15 += l;
    }
    std::string wide; // 3000 bytes in lines longer than the window holds
    for (int i = 0; i < 10; i++)
        wide += std::string(299, static_cast<char>('a' + i)) + "\n";
    // The "wide" file has 3000 bytes but only ten lines, so the byte window decides: the last 2000
    // are shown, starting inside the fourth line with 199 letters d. Each result ends with one
    // extra line feed, even for the empty file.
    struct Case {
        const char *name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"short", hundred, hundred + "\n"},
        {"lines", lines, last15 + "\n"}, // rows - 6 line feeds: 15 lines on 25 rows
        {"wide", wide, wide.substr(1000) + "\n"},
        {"noend", "a\nb\nc", "a\nb\nc\n"},
        {"empty", "", "\n"},
    };
    for (const Case &c : cases) {
        write(c.name, c.text);
        int rc;
        EXPECT_EQ(out(std::string("tail ") + c.name, &rc), c.shown) << c.name;
        EXPECT_EQ(rc, 0) << c.name;
    }
    int rc;
    EXPECT_EQ(out("tail nosuch", &rc), "Can't read nosuch: No such file or directory\n");
    // Differs from source and more, which return 1 for a missing file.
    EXPECT_EQ(rc, -1);
}

TEST_F(Syscmd, HelpFindsTheFileOfTheFirstCommandCaseSensitively) {
    std::string helpdir = dir + "/help";
    ASSERT_EQ(mkdir(helpdir.c_str(), 0700), 0);
    // Borrowed from the local string, which must stay unchanged while the commands run. TearDown
    // puts the old pointer back and frees nothing.
    CmdsHelpdir = helpdir.data();
    write("help/help", "general help\n");
    write("help/ping", "ping sends echo requests\n");
    // An abbreviation is expanded to the full command name, which is also the file name: "pi"
    // opens ping, and "ta" looks for tail, which has no file here. An unknown command returns 0, a
    // missing file 1.
    struct Case {
        const char *line;
        std::string text;
        int rc;
    } cases[] = {
        {"help", "general help\n", 0},
        {"help ?", "general help\n", 0},
        {"help pi", "ping sends echo requests\n", 0},
        {"help Ping", "Unknown command; type \"?\" for list\n", 0},
        {"help zzz", "Unknown command; type \"?\" for list\n", 0},
        {"help ta", "Can't read " + helpdir + "/tail: No such file or directory\n", 1},
    };
    for (const Case &c : cases) {
        int rc;
        EXPECT_EQ(out(c.line, &rc), c.text) << c.line;
        EXPECT_EQ(rc, c.rc) << c.line;
    }
}

TEST_F(Syscmd, MoreOutsideASessionWritesMatchingLinesUnpaged) {
    std::string text, apples;
    // Sixty lines are far more than the 25 rows, so any paging would show up as a difference.
    // Every third line, 20 in all, is an apple.
    for (int i = 0; i < 60; i++) {
        std::string l = (i % 3 ? "pear " : "apple ") + std::to_string(i) + "\n";
        text += l;
        if (i % 3 == 0)
            apples += l;
    }
    write("fruit", text);
    EXPECT_EQ(out("more fruit"), text);
    EXPECT_EQ(out("more fruit apple"), apples);
    EXPECT_EQ(out("more fruit Apple"), ""); // case matters
    int rc;
    EXPECT_EQ(out("more nosuch", &rc), "Can't read nosuch: No such file or directory\n");
    EXPECT_EQ(rc, 1);
}

// ---- remote ----

TEST_F(Syscmd, RemoteDatagramLayout) {
    uint32_t kick = 0x2c0a0b01; // 44.10.11.1
    // The first byte is the command: 1 reset, 2 exit, 3 kick. Reset and exit append the key
    // without a terminator and ignore an address; kick appends the address, high byte first, and
    // ignores a key. The literal "\x01" stands apart from "abc" because those letters are hex
    // digits and would be read as part of the escape.
    struct Case {
        const char *cmd;
        const char *key;
        const uint32_t *addr;
        std::string bytes; // empty: refused
    } cases[] = {
        {"reset", "abc", nullptr, std::string("\x01" "abc", 4)},
        {"exit", "k", nullptr, std::string("\x02" "k", 2)},
        {"reset", nullptr, nullptr, std::string("\x01", 1)},
        {"kick", nullptr, &kick, std::string("\x03\x2c\x0a\x0b\x01", 5)},
        {"kick", "abc", nullptr, std::string("\x03", 1)},
        {"exit", nullptr, &kick, std::string("\x02", 1)},
        {"status", nullptr, nullptr, ""},
    };
    for (const Case &c : cases) {
        char buf[16];
        int n = remote_datagram(c.cmd, c.key, c.addr, buf, sizeof buf);
        if (c.bytes.empty())
            EXPECT_EQ(n, -1) << c.cmd;
        else
            EXPECT_EQ(std::string(buf, n > 0 ? n : 0), c.bytes) << c.cmd;
    }
    // The datagram needs 1 + 3 = 4 bytes, so three are too few and it is refused rather than sent
    // with a shortened key.
    char small[3];
    EXPECT_EQ(remote_datagram("reset", "abc", nullptr, small, sizeof small), -1);
}

TEST_F(Syscmd, RemoteSetsTheStationKeyAndChecksItsWords) {
    int rc;
    EXPECT_EQ(out("remote -s sesame", &rc), "");
    EXPECT_EQ(rc, 0);
    ASSERT_NE(Rempass, nullptr);
    EXPECT_STREQ(Rempass, "sesame");
    // After -k takes "abc", "host" is the only word left and the command is missing.
    EXPECT_EQ(out("remote -k abc host", &rc), "Insufficient args\n");
    EXPECT_EQ(rc, -1);
    // An unknown command word returns 0, unlike the other errors here, which return -1.
    EXPECT_EQ(out("remote 127.0.0.1 status", &rc), "Unknown remote command status\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out("remote nowhere reset", &rc), "Unknown host nowhere\n");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out("remote -a nowhere 127.0.0.1 kick", &rc), "Unknown host nowhere\n");
    EXPECT_EQ(rc, -1);
    // TearDown does not reset this key, so the test clears it itself.
    k_free(Rempass);
    Rempass = nullptr;
}

TEST(Devparam, NamesAndNumbers) {
    struct Case {
        const char *name;
        int num;
    } cases[] = {
        {"TxDelay", 1}, {"txd", 1},  {"t", 1},     {"s", 3},       {"speed", 10},
        {"Return", 255}, {"Return2", 254}, {"rcv", 253}, {"42", 42}, {"nosuch", -1},
    };
    // Names match in any case and may be shortened, but a short form need not mean the longer name
    // it begins: "s" gives 3 and "speed" gives 10. Plain numbers pass through, and an unknown name
    // gives -1.
    for (const Case &c : cases)
        EXPECT_EQ(devparam(c.name), c.num) << c.name;
    EXPECT_STREQ(parmname(131), "Blind");
    // A number without a name gives null, so callers must check before printing.
    EXPECT_EQ(parmname(17), nullptr);
}

} // namespace
