// Line editor: the editing keys, the line limit with its bell, the previous
// line refill and history recall, on a session whose screen records what
// the editor echoes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "console/main.h"
#include "console/screen.h"
#include "console/session.h"
#include "console/sessmgr.h"
#include "console/syscmd.h"
#include "console/ttydriv.h"
#include "kernel/mbuf.h"
#include "support/ktest.h"

namespace {

std::string Echoed;

void fake_putch(struct sessmgr_sw *, void *, int c) {
    Echoed += static_cast<char>(c);
}

struct sessmgr_sw make_fake() {
    struct sessmgr_sw sm {};
    sm.name = "fake";
    sm.putch = fake_putch;
    return sm;
}
struct sessmgr_sw Fake = make_fake();

// The history ring emptied through its own command.
void history_clear() {
    char a0[] = "history", zero[] = "0", ten[] = "10";
    char *off[] = {a0, zero, nullptr}, *on[] = {a0, ten, nullptr};
    ktest_capture_begin();
    dohistory(2, off, nullptr);
    dohistory(2, on, nullptr);
    ktest_capture_end();
}

class Ttydriv : public ::testing::Test {
protected:
    struct screen sc {};
    struct session sp {};

    void SetUp() override {
        ktest_init();
        sc.sessmgr = &Fake;
        sc.flags = SMS_VISIBLE;
        sp.type = COMMAND;
        sp.screen = &sc;
        sp.ttystate.echo = sp.ttystate.edit = sp.ttystate.crnl = 1;
        Echoed.clear();
        Lastsize = 0;
        Lastline[0] = '\0';
        history_clear();
    }
    void TearDown() override {
        free_p(sp.ttystate.line);
        sp.ttystate.line = nullptr;
        history_clear();
    }

    // Feeds keys; returns the completed line (without freeing it: owned here).
    std::string type(const std::string &keys) {
        std::string got;
        for (unsigned char c : keys)
            take(ttydriv(&sp, c), &got);
        return got;
    }
    void key(int c, std::string *got = nullptr) { take(ttydriv(&sp, c), got); }
    static void take(struct mbuf *bp, std::string *got) {
        if (bp == nullptr)
            return;
        if (got != nullptr)
            got->assign(bp->data, bp->cnt);
        free_p(bp);
    }
    std::string pending() const {
        const struct mbuf *l = sp.ttystate.line;
        return l == nullptr ? "" : std::string(l->data, l->cnt);
    }
};

TEST_F(Ttydriv, EditingKeys) {
    struct {
        const char *name;
        std::string keys;
        std::string line;
    } cases[] = {
        {"backspace", "abc\bd", "abd"},
        {"delete", "abc\x7f" "d", "abd"},
        {"backspace on empty line", "\b\bx", "x"},
        {"control-U", "hello\x15world", "world"},
        {"control-W word and blanks", "ls -l  \x17", "ls"},
        {"control-W single word", "word\x17x", "x"},
        {"control-R keeps the line", "ab\x12" "c", "abc"},
        {"control-Z kept unechoed", "a\x1a", "a\x1a"},
        {"cursor left/right ignored", "a", "a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        free_p(sp.ttystate.line);
        sp.ttystate.line = nullptr;
        type(c.keys);
        key(KEY_CURLT);
        key(KEY_CURRT);
        EXPECT_EQ(pending(), c.line);
    }
}

TEST_F(Ttydriv, EchoOfEditsAndEnter) {
    std::string got = type("ab\b\r");
    EXPECT_EQ(got, "a\n"); // crnl: a carriage return ends the line as a line feed
    EXPECT_EQ(Echoed, std::string("ab\b \b") + Eol);
    Echoed.clear();
    sp.ttystate.crnl = 0;
    EXPECT_EQ(type("x\r"), "x\r");
    Echoed.clear();
    type("a\x1a");
    EXPECT_EQ(Echoed, "a"); // control-Z is not echoed
}

TEST_F(Ttydriv, LongLineKeeps254AndRingsForTheRest) {
    std::string keys(300, 'x');
    type(keys);
    EXPECT_EQ(pending().size(), 254u);
    EXPECT_EQ(std::count(Echoed.begin(), Echoed.end(), '\a'), 46);
    std::string got = type("\r");
    EXPECT_EQ(got, std::string(254, 'x') + "\n");
}

TEST_F(Ttydriv, ControlBRefillsFromThePreviousLine) {
    type("abc\r");
    Echoed.clear();
    type("x\x02");
    EXPECT_EQ(pending(), "xbc");
    // The shown line is erased and drawn again in full.
    EXPECT_EQ(Echoed, "x\b \bxbc");
    // Not longer than the previous line: nothing to add.
    free_p(sp.ttystate.line);
    sp.ttystate.line = nullptr;
    type("abcdef\x02");
    EXPECT_EQ(pending(), "abcdef");
}

TEST_F(Ttydriv, RawModeGivesEachKeyAtOnce) {
    sp.ttystate.edit = 0;
    std::string got;
    key('q', &got);
    EXPECT_EQ(got, "q");
    key(KEY_CURUP, &got); // cursor keys have no byte to give
    EXPECT_EQ(got, "q");
}

TEST_F(Ttydriv, HistoryUpAndDown) {
    logcmd("first\n");
    logcmd("second\n");
    logcmd("third\n");
    key(KEY_CURUP);
    EXPECT_EQ(pending(), "third");
    key(KEY_CURUP);
    EXPECT_EQ(pending(), "second");
    key(KEY_CURUP);
    EXPECT_EQ(pending(), "first");
    key(KEY_CURDN);
    EXPECT_EQ(pending(), "first"); // newer position, that entry
    key(KEY_CURDN);
    EXPECT_EQ(pending(), "second");
    // The recalled line is edited and entered like a typed one.
    std::string got = type("!\r");
    EXPECT_EQ(got, "second!\n");
}

TEST_F(Ttydriv, HistoryOnEmptyRingDoesNothing) {
    type("ab");
    key(KEY_CURUP);
    key(KEY_CURDN);
    EXPECT_EQ(pending(), "ab");
}

} // namespace
