// The curses manager's output interpreter on a curses screen whose terminal
// is /dev/null, read back from the window; and the key decoder with a
// scripted keyboard.
#include <gtest/gtest.h>

#include <ncurses.h>

#include <string>
#include <vector>

#include "console/main.h"
#include "console/screen.h"
#include "console/session.h"
#include "console/sessmgr.h"

#undef lines

namespace {

// Feeds bytes to the curses session manager one at a time and compares the window's cells and
// cursor with what a terminal should show. The fixture sets up a 24 by 80 screen, then a manager
// handle on it, and takes them down in reverse order; put writes, opt switches options, and row
// and at read back, so the tests see the interpreter only through its visible effect. The Keys
// test needs none of that: script_get plays bytes with delays to kt_decode, whose results are
// compared with the expected codes.
class Ansi : public ::testing::Test {
protected:
    void *dp = nullptr;
    WINDOW *w = nullptr;
    struct session sp {};

    void SetUp() override {
        ASSERT_EQ(curses_testinit("xterm", 24, 80), 0);
        dp = curses_sessmgr.create(&curses_sessmgr, &sp);
        ASSERT_NE(dp, nullptr);
        w = curses_window(dp);
    }
    void TearDown() override {
        curses_sessmgr.destroy(&curses_sessmgr, dp);
        curses_testend();
    }
    void put(const std::string &s) {
        // Unsigned, so that a byte such as \xc4 reaches putch as 196 and not as a negative number.
        for (unsigned char c : s)
            curses_sessmgr.putch(&curses_sessmgr, dp, c);
    }
    // Row y as text (trailing blanks cut); the cursor stays where it was.
    std::string row(int y) {
        std::string r;
        for (int x = 0; x < getmaxx(w); x++)
            r += static_cast<char>(at(y, x) & A_CHARTEXT);
        // On an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
        // string is erased and the row reads as empty.
        r.erase(r.find_last_not_of(' ') + 1);
        return r;
    }
    chtype at(int y, int x) {
        // mvwinch moves the cursor to the cell it reads; without the save and restore a check
        // would shift where the next put writes.
        int cy = getcury(w), cx = getcurx(w);
        chtype c = mvwinch(w, y, x);
        wmove(w, cy, cx);
        return c;
    }
    void opt(const char *o) { curses_sessmgr.sessopt(&curses_sessmgr, dp, o); }
};

TEST_F(Ansi, ClearScreenAndTheTtyOption) {
    put("hello\nworld");
    // Clearing leaves the cursor behind "world", at row 1 column 5, which is why the text shown in
    // tty mode below starts after five blanks.
    put("\033[2J");
    EXPECT_EQ(row(0), "");
    EXPECT_EQ(row(1), "");
    opt("tty");
    put("\033[2J");
    EXPECT_EQ(row(1), "     [2J"); // the ESC is dropped, the rest shown
}

TEST_F(Ansi, SequenceSplitAcrossWrites) {
    put("abc\033");
    put("[");
    put("1");
    put(";2H");
    put("X");
    EXPECT_EQ(row(0), "aXc");
}

TEST_F(Ansi, CursorMovesStayInsideTheWindow) {
    // Sequences count from 1 but y and x from 0, so "5;10" ends at 4, 9. The screen is not reset
    // between rows, so a relative move follows an absolute one. In "\0337" the octal escape stops
    // after three digits, leaving ESC and a 7.
    const struct {
        const char *name;
        std::string seq;
        int y, x;
    } cases[] = {
        {"home", "\033[H", 0, 0},
        {"row 5 col 10", "\033[5;10H", 4, 9},
        {"f form, zero means one", "\033[0;0f", 0, 0},
        {"beyond the bottom", "\033[99;200H", 23, 79},
        {"up from row 3 by 10", "\033[3;1H\033[10A", 0, 0},
        {"down 2", "\033[1;1H\033[2B", 2, 0},
        {"right missing count", "\033[1;1H\033[C", 0, 1},
        {"left past the margin", "\033[1;5H\033[9D", 0, 0},
        {"save and restore", "\033[4;4H\0337\033[H\0338", 3, 3},
        {"s and u", "\033[6;7H\033[s\033[H\033[u", 5, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put(c.seq);
        EXPECT_EQ(getcury(w), c.y);
        EXPECT_EQ(getcurx(w), c.x);
    }
}

TEST_F(Ansi, EraseAndEditing) {
    put("\033[1;1Habcdef");
    put("\033[1;3H\033[K");
    EXPECT_EQ(row(0), "ab");
    put("\033[2;1H123456\033[2;3H\033[1K");
    EXPECT_EQ(row(1), "   456");
    put("\033[3;1Hxyz\033[3;1H\033[2P");
    EXPECT_EQ(row(2), "z");
    put("\033[3;1H\033[2@");
    EXPECT_EQ(row(2), "  z");
    put("\033[4;1Hline4\033[4;1H\033[L");
    EXPECT_EQ(row(3), "");
    EXPECT_EQ(row(4), "line4");
    // Relies on the cursor still being on row 3 after the insert: deleting that blank line pulls
    // line4 back up.
    put("\033[M");
    EXPECT_EQ(row(3), "line4");
    put("\033[4;1H\033[4hAB\033[4l");
    EXPECT_EQ(row(3), "ABline4");
}

TEST_F(Ansi, Attributes) {
    put("\033[1;4;7mB\033[0mN\033[5mK\033[25m\033[31;44mC");
    EXPECT_TRUE(at(0, 0) & A_BOLD);
    EXPECT_TRUE(at(0, 0) & A_UNDERLINE);
    EXPECT_TRUE(at(0, 0) & A_REVERSE);
    EXPECT_FALSE(at(0, 1) & (A_BOLD | A_UNDERLINE | A_REVERSE));
    EXPECT_TRUE(at(0, 2) & A_BLINK);
    EXPECT_FALSE(at(0, 3) & A_BLINK);
    // -1 is neither of the colours expected below, so a failed lookup cannot pass. The cell holds
    // only a pair number, which pair_content turns into two colours.
    short fg = -1, bg = -1;
    pair_content(static_cast<short>(PAIR_NUMBER(at(0, 3))), &fg, &bg);
    EXPECT_EQ(fg, COLOR_RED);
    EXPECT_EQ(bg, COLOR_BLUE);
}

TEST_F(Ansi, LineDrawingAndHighCharacters) {
    put(std::string("\xc4\xb3\xda\xfa!"));
    EXPECT_EQ(at(0, 0) & (A_CHARTEXT | A_ALTCHARSET), ACS_HLINE & (A_CHARTEXT | A_ALTCHARSET));
    EXPECT_EQ(at(0, 1) & (A_CHARTEXT | A_ALTCHARSET), ACS_VLINE & (A_CHARTEXT | A_ALTCHARSET));
    EXPECT_EQ(at(0, 2) & (A_CHARTEXT | A_ALTCHARSET), ACS_ULCORNER & (A_CHARTEXT | A_ALTCHARSET));
    EXPECT_EQ(at(0, 3) & A_CHARTEXT, static_cast<chtype>('!')); // 250 has no mapping: dropped
    put("\n\x0eq\x0fq");
    EXPECT_TRUE(at(1, 0) & A_ALTCHARSET);
    EXPECT_FALSE(at(1, 1) & A_ALTCHARSET);
    opt("8bit");
    put("\n\xfa");
    EXPECT_NE(row(2), ""); // shown as it is
}

TEST_F(Ansi, UnknownControlsAndSequencesAreDropped) {
    // The literal is split after \x07 and \x9b because a hex escape takes all the hex digits that
    // follow and would swallow the b and the e.
    put("a\x01\x1b]0;title\x07" "b\033[5xc\x1b(Bd\x7f\x9b" "e");
    // A character after ESC other than [, 7, 8 ends the sequence with it,
    // so the rest of a title or a charset choice is text.
    EXPECT_EQ(row(0), "a0;titlebcBde");
    put("\033[12");
    put("\x18z"); // cancel: the z is text again
    EXPECT_EQ(row(0), "a0;titlebcBdez");
}

TEST_F(Ansi, LineFeedScrollsTheRegion) {
    curses_sessmgr.window(&curses_sessmgr, dp, 1, 4, 80, 24);
    put("top");
    // The region is rows 3 to 23 with "top" on row 3. Twenty line feeds reach row 23; the
    // twenty-first scrolls and pushes "top" out.
    for (int i = 0; i < 21; i++)
        put("\n");
    EXPECT_EQ(row(3), ""); // scrolled off the region's top
    EXPECT_EQ(row(0), ""); // the rows above the region are untouched
    // A remote home position is the region's first row.
    put("\033[HX");
    EXPECT_EQ(row(3), "X");
}

TEST_F(Ansi, Options) {
    opt("tty, bold 8bit");
    EXPECT_STREQ(curses_sessmgr.sessopt(&curses_sessmgr, dp, nullptr), "tty,bold,8bit");
    opt("ANSI,nobold,no8bit");
    EXPECT_STREQ(curses_sessmgr.sessopt(&curses_sessmgr, dp, nullptr), "");
}

// --- key decoding ---

struct Script {
    std::vector<std::pair<int, int>> keys; // byte, ms after the previous one
    size_t pos = 0;
};

int script_get(int timeout, void *arg) {
    auto *s = static_cast<Script *>(arg);
    if (s->pos >= s->keys.size())
        return -100; // out of keys
    auto &k = s->keys[s->pos];
    // A negative timeout waits however long the byte takes. Since k refers into the script,
    // zeroing its delay lasts, and the next call delivers the byte.
    if (timeout >= 0 && k.second > timeout) {
        k.second = 0; // it arrives later: the wait ran out first
        return -1;
    }
    s->pos++;
    return k.first;
}

TEST(Keys, SequencesTimeoutsAndPushBack) {
    kt_reset();
    kt_add("\033OQ", -4);
    kt_add("\033[A", KEY_CURUP);
    kt_add("\033[21~", KEY_CMDSESS);
    kt_add("\177", 8);
    // The 400 and 600 ms rows bracket the decoder's wait between bytes. When a sequence breaks
    // off, its bytes come out singly, and matching starts again at the next one: of ESC ESC [ A
    // the first ESC stands alone and the rest is KEY_CURUP.
    const struct {
        const char *name;
        std::vector<std::pair<int, int>> in;
        std::vector<int> out;
    } cases[] = {
        {"F2 byte by byte in time", {{27, 0}, {'O', 400}, {'Q', 400}}, {-4}},
        {"F2 second byte late", {{27, 0}, {'O', 600}, {'Q', 0}}, {27, 'O', 'Q'}},
        {"no such sequence", {{27, 0}, {'[', 0}, {'Z', 0}}, {27, '[', 'Z'}},
        {"escape alone", {{27, 0}, {'x', 900}}, {27, 'x'}},
        {"long one", {{27, 0}, {'[', 0}, {'2', 0}, {'1', 0}, {'~', 0}}, {KEY_CMDSESS}},
        {"cut short then text", {{27, 0}, {'[', 0}, {'2', 0}, {'a', 0}}, {27, '[', '2', 'a'}},
        {"delete is backspace", {{127, 0}, {'a', 0}}, {8, 'a'}},
        {"after pushed back", {{27, 0}, {27, 0}, {'[', 0}, {'A', 0}}, {27, KEY_CURUP}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.keys = c.in;
        std::vector<int> got;
        // Two tries more than the expected codes let a surplus code show up as a mismatch, while a
        // decoder that never passes on -100 still cannot loop for ever.
        for (size_t i = 0; i < c.out.size() + 2; i++) {
            int k = kt_decode(script_get, &s);
            if (k == -100)
                break;
            got.push_back(k);
        }
        EXPECT_EQ(got, c.out);
    }
    kt_reset();
}

} // namespace
