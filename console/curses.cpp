// The curses session manager: one full-terminal window per session, PC
// colours, an ANSI/VT100 interpreter for text from remote hosts, and
// terminal key sequences decoded into key codes.
//
// sm_newscreen() -> curses_init (once) -> curses_create; the display pump
// and the console calls -> curses_putch -> (escape state machine) -> waddch
// and friends on the session's window; rflush -> curses_rflush -> doupdate.
// kbread -> kt_decode -> kb_rawget (waits on &Keyboard, 500 ms alarm for
// the rest of a sequence).
//
// Safety: text from remote stations is only ever drawn through curses, one
// printable character at a time; controls and sequences the interpreter
// does not know are dropped, never passed to the terminal. Runs in process
// context; nothing here is touched by the tick.
#include <ncurses.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <strings.h>
#include <term.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/main.h"
#include "console/screen.h"
#include "console/session.h"
#include "console/sessmgr.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "socket/sockio.h"

// Undo the terminfo macros that clash with our names.
#undef lines
#undef columns

namespace {

// One slot of state saved by ESC 7 or CSI s and put back by ESC 8 or CSI u; a second save
// overwrites the first. valid is 0 until the first save, so a restore before that changes nothing.
struct curses_save {
    int x, y, tmarg, bmarg, valid;
    attr_t attr;
    chtype bkgd;
    int fg, bg;
};

} // namespace

// Escape-state flags.
#define CF_ESC 1
// CF_ESC means the ESC has arrived, CF_CSI that "[" has followed it. curses_putch clears one
// before it sets the other, so the two are never set together.
#define CF_CSI 2
#define CF_INSERT 4
// Plain terminal mode: escape sequences are not interpreted, but bell, backspace, tab, line feed
// and carriage return still act because curses_putch handles them before it tests this flag.
#define CF_TTY 8
#define CF_BOLD 0x10
// Bytes above 126 go to curses unchanged; without this flag pc_acs() turns the box-drawing ones
// into line graphics and the rest are dropped.
#define CF_8BIT 0x20
#define CF_ACS 0x40 // host-side: alternate character set shifted in

// The state of one session screen, which the rest of the program holds as an untyped pointer.
// curses_create makes it together with its window and curses_destroy frees both.
struct curses_data {
    WINDOW *win;
    struct curses_save save;
    // Parameters of the sequence being read, built up digit by digit: "300" goes 3, 30, 300 and is
    // kept as 300 - 256 = 44.
    unsigned char parm[8]; // each kept modulo 256
    // Index of the parameter now being read, not a count: the count is nparm + 1, so a sequence
    // without digits still has one parameter, 0.
    char nparm;
    char bg, fg; // PC colour numbers 0..7
    char flags;
    // Host-side.
    attr_t attrs; // current video attributes without colour
    // These limit cursor movement and erasing by escape sequences. The curses scrolling region may
    // be smaller, since CSI r can narrow it inside them.
    int atop, abot; // rows (0-based) the session may use: set by window()
};

static SCREEN *Scr;
// Stays set after curses_end, so a later curses_init takes up the existing screen again instead of
// making a second one.
static int Started;   // curses has been started once
static int Colors_on; // the terminal has at least 8 colours
// Only the step from 0 to 1 leaves the terminal and only the step back to 0 takes it again, so
// nested callers need not know of each other.
static int Suspends;  // nesting of suspend
// Null when no session is shown. Refreshes use it directly, so it must never point at a destroyed
// screen.
static struct curses_data *Visible; // the window shown
static FILE *Test_out, *Test_in;    // curses_testinit's files

// PC and curses numbering swap red with blue and yellow with cyan: 1 and 4 change places, as do 3
// and 6, while 0, 2, 5 and 7 stay.
static const int dos2unixcolor[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// --- colours ---

static short *Pairs; // pair n -> bg*16+fg, -1 unused
// Size of Pairs. Entry 0 is never handed out by the search, because pair 0 stands for the
// terminal's default colours.
static int Npairs;

// Finds the curses pair for two PC colours, making it on first use. Pairs are taken in rising
// order and not released one by one, so the first -1 proves the colour is not in the table. White
// on blue (fg 7, bg 1) has key 1 * 16 + 7 = 23 and is set up as curses colours 7 on 4.
static short pair_for(int fg, int bg) {
    if (!Colors_on || Pairs == nullptr)
        return 0;
    int key = (bg & 7) * 16 + (fg & 7);
    for (int i = 1; i < Npairs; i++) {
        if (Pairs[i] == key)
            return static_cast<short>(i);
        if (Pairs[i] == -1) {
            if (init_pair(static_cast<short>(i), static_cast<short>(dos2unixcolor[fg & 7]),
                          static_cast<short>(dos2unixcolor[bg & 7])) == ERR)
                return 0;
            // Recorded only once init_pair has succeeded; otherwise later calls would return a
            // pair that was never defined.
            Pairs[i] = static_cast<short>(key);
            return static_cast<short>(i);
        }
    }
    return 0; // table full: the default colours
}

// Needs a current curses screen, so it runs after newterm. Each start forgets the old pairs and
// fills the table afresh.
static void colors_start(void) {
    Colors_on = 0;
    if (has_colors() && start_color() == OK && COLORS >= 8) {
        Colors_on = 1;
        // At most 128 keys exist (8 backgrounds by 8 foregrounds), so 256 entries are ample even
        // where the terminal offers thousands of pairs.
        Npairs = COLOR_PAIRS > 256 ? 256 : COLOR_PAIRS;
        delete[] Pairs;
        Pairs = new short[static_cast<size_t>(Npairs)];
        for (int i = 0; i < Npairs; i++)
            Pairs[i] = -1;
        // 0 would be black on black; 7 is white on black.
        if (MainColors == 0)
            MainColors = 7;
        // Deliberate: status and split colours nobody set would be black on
        // black (attribute 0); they get visible ones instead. Set values
        // always have the bright bit, so 0 only ever means "unset".
        if (MainStColors == 0)
            MainStColors = 0x1f; // bright white on blue
        if (SesStColors == 0)
            SesStColors = 0x2f; // bright white on green
        if (SplitColors == 0)
            SplitColors = 0x0f; // bright white on black
    } else {
        MainColors = 0;
    }
}

// Carries the cached colours and attributes over to the window. Code that changes fg, bg or attrs
// must call this afterwards, or the next character is drawn in the old style.
static void apply_attr(struct curses_data *cd) {
    wattr_set(cd->win, cd->attrs, pair_for(cd->fg, cd->bg), nullptr);
}

// Splits a PC attribute byte: bits 0-2 foreground, bit 3 bold, bits 4-6 background, bit 7 blink.
// 0x1f gives foreground 7, background 1 and bold. It replaces the whole style, so underline and
// reverse are lost too.
void curses_textattr(void *dp, int attr) {
    auto *cd = static_cast<struct curses_data *>(dp);
    if (cd == nullptr)
        return;
    cd->fg = static_cast<char>(attr & 7);
    cd->bg = static_cast<char>((attr >> 4) & 7);
    cd->attrs = 0;
    if (attr & 8)
        cd->attrs |= A_BOLD;
    if (attr & 0x80)
        cd->attrs |= A_BLINK;
    apply_attr(cd);
}

// Sets only the cached fields; the caller still has to call apply_attr.
static void default_colors(struct curses_data *cd) {
    cd->fg = static_cast<char>(MainColors & 7);
    cd->bg = static_cast<char>((MainColors >> 4) & 7);
    cd->attrs = (MainColors & 8) ? A_BOLD : 0;
}

// --- start and stop ---

int curses_usable(void) {
    // With an error pointer setupterm reports a bad or unknown terminal type by its result; with a
    // null one it would print a message and exit the program.
    int err = 0;
    if (setupterm(nullptr, 1, &err) != OK)
        return 0;
    // Without cursor addressing there is no full screen to manage.
    const char *cup = tigetstr(const_cast<char *>("cup"));
    // tigetstr answers null for a capability the terminal lacks and -1 for a name that is not a
    // string capability, so both count as missing.
    int ok = cup != nullptr && cup != reinterpret_cast<const char *>(-1);
    del_curterm(cur_term);
    return ok;
}

static int curses_init(struct sessmgr_sw *) {
    if (!Started) {
        // newterm returns null on failure, where initscr would end the program, so the caller gets
        // -1 and can fall back to something else.
        Scr = newterm(nullptr, stdout, stdin);
        if (Scr == nullptr)
            return -1;
        set_term(Scr);
        Started = 1;
    } else {
        // The screen was left by endwin; this restores curses' terminal modes before anything is
        // drawn.
        reset_prog_mode();
        refresh();
    }
    colors_start();
    noecho();
    nonl();
    // Control keys such as ^C, ^Z and ^S arrive as ordinary bytes instead of raising signals or
    // stopping output. nonl above likewise keeps Return as 13 rather than turning it into 10.
    raw();
    typeahead(-1); // we read the keyboard ourselves; never cut a refresh short
    // Reads key strings from the current terminal description, so it has to come after newterm.
    kt_build();
    Numrows = LINES;
    Numcols = COLS;
    return 0;
}

// Starts curses on /dev/null with a given terminal type and size, so drawing can be examined
// through curses_window without a real terminal. It sets SM_INIT itself because curses_init is not
// run, and it leaves out the keyboard set-up.
int curses_testinit(const char *term, int rows, int cols) {
    Test_out = fopen("/dev/null", "w");
    Test_in = fopen("/dev/null", "r");
    if (Test_out == nullptr || Test_in == nullptr)
        return -1;
    Scr = newterm(term, Test_out, Test_in);
    if (Scr == nullptr)
        return -1;
    set_term(Scr);
    resize_term(rows, cols);
    Started = 1;
    colors_start();
    Numrows = LINES;
    Numcols = COLS;
    curses_sessmgr.flags |= SM_INIT;
    return 0;
}

// The screen writes through Test_out, so it is deleted before the files are closed. Clearing
// Test_out afterwards also turns the output check in curses_rflush back on.
void curses_testend(void) {
    endwin();
    delscreen(Scr);
    Scr = nullptr;
    Started = 0;
    Visible = nullptr;
    curses_sessmgr.flags &= ~SM_INIT;
    if (Test_out)
        fclose(Test_out);
    if (Test_in)
        fclose(Test_in);
    Test_out = Test_in = nullptr;
}

// The window still belongs to the session screen: callers may look at it but must not delete it.
WINDOW *curses_window(void *dp) {
    return dp != nullptr ? static_cast<struct curses_data *>(dp)->win : nullptr;
}

static void curses_suspend(struct sessmgr_sw *) {
    if (Suspends++ == 0 && Started) {
        // Must precede endwin: it records the modes that reset_prog_mode brings back in
        // curses_resume.
        def_prog_mode();
        endwin();
    }
}

// A call without a matching suspend is ignored. After two suspends the first resume only lowers
// the count to 1, and the second repaints.
static void curses_resume(struct sessmgr_sw *) {
    if (Suspends == 0 || --Suspends > 0 || !Started)
        return;
    reset_prog_mode();
    // The terminal may have changed size while it was away.
    struct winsize ws{};
    if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
        resize_term(ws.ws_row, ws.ws_col);
    Numrows = LINES;
    Numcols = COLS;
    // Curses no longer knows what is on the terminal after other output, so the next refresh must
    // clear and redraw everything rather than send differences.
    clearok(curscr, TRUE);
    if (Visible != nullptr) {
        touchwin(Visible->win);
        wrefresh(Visible->win);
    } else {
        refresh();
    }
}

static void curses_end(struct sessmgr_sw *) {
    if (!Started)
        return;
    // Sends text drawn since the last flush, so final messages are on the terminal before it is
    // given back.
    if (Visible != nullptr)
        wrefresh(Visible->win);
    Suspends = 0;
    endwin();
    Visible = nullptr;
}

// --- screens ---

static void *curses_create(struct sessmgr_sw *, struct session *) {
    // Relies on zeroed memory: flags of 0 mean ANSI interpretation with no sequence open, and
    // save.valid of 0 means nothing has been saved.
    auto *cd = static_cast<struct curses_data *>(callocw(1, sizeof(struct curses_data)));
    cd->win = newwin(LINES, COLS, 0, 0);
    if (cd->win == nullptr) {
        k_free(cd);
        return nullptr;
    }
    // Without this wscrl fails, and with it line feeds at the bottom and line insertion and
    // deletion.
    scrollok(cd->win, TRUE);
    idlok(cd->win, TRUE);
    default_colors(cd);
    // The background is set before werase, which fills the window with it; in the other order the
    // new screen would start in the default colours.
    wbkgdset(cd->win, ' ' | COLOR_PAIR(pair_for(cd->fg, cd->bg)));
    apply_attr(cd);
    werase(cd->win);
    cd->atop = 0;
    cd->abot = LINES - 1;
    wsetscrreg(cd->win, cd->atop, cd->abot);
    return cd;
}

static void curses_destroy(struct sessmgr_sw *, void *dp) {
    auto *cd = static_cast<struct curses_data *>(dp);
    if (cd == nullptr)
        return;
    // curses_rflush and curses_resume would otherwise use the freed window.
    if (Visible == cd)
        Visible = nullptr;
    delwin(cd->win);
    k_free(cd);
}

static void curses_swtch(struct sessmgr_sw *, void *, void *neww) {
    auto *cd = static_cast<struct curses_data *>(neww);
    if (cd == nullptr)
        return;
    // Recorded even while suspended, so that curses_resume paints the session switched to and not
    // the earlier one.
    Visible = cd;
    if (Suspends > 0 || !Started)
        return;
    // The previous session's text is still on the terminal, so the whole screen is redrawn.
    clearok(cd->win, TRUE);
    touchwin(cd->win);
    wnoutrefresh(cd->win);
    doupdate();
}

static void curses_rflush(struct sessmgr_sw *) {
    if (Visible == nullptr || Suspends > 0)
        return;
    // Copies the window into curses' picture of the screen without terminal output; doupdate later
    // sends the differences. When doupdate is put off nothing is lost, as the next flush carries
    // the newer contents.
    wnoutrefresh(Visible->win);
    // A terminal that takes nothing (XOFF, a hung remote end) would hold the
    // whole station in doupdate. The windows keep what was drawn, so the
    // update can wait until the terminal has room again; the idle wait
    // watches for that.
    if (Test_out == nullptr) {
        struct pollfd pfd = {1, POLLOUT, 0};
        // Zero timeout, so this never waits. Only a result of 0, no room, puts the update off; an
        // error falls through to doupdate.
        if (poll(&pfd, 1, 0) == 0) {
            Out_wait_fd = 1;
            return;
        }
        Out_wait_fd = -1;
    }
    doupdate();
}

// Prepares only the shown window. The terminal itself is not written until curses_rflush runs.
static void curses_flush(struct sessmgr_sw *, void *dp) {
    if (dp == Visible && dp != nullptr && Suspends == 0)
        wnoutrefresh(Visible->win);
}

// The scrolling region (0-based rows).
static void region(struct curses_data *cd, int *top, int *bot) {
    if (wgetscrreg(cd->win, top, bot) == ERR) {
        *top = 0;
        *bot = getmaxy(cd->win) - 1;
    }
}

static void curses_clreol(struct sessmgr_sw *, void *dp) {
    auto *cd = static_cast<struct curses_data *>(dp);
    if (cd != nullptr)
        wclrtoeol(cd->win);
}

// Clears both end rows as well and leaves the cursor where it was. With from greater than to, as
// for "erase below" on the last row, it clears nothing.
static void clear_rows(struct curses_data *cd, int from, int to) {
    int y = getcury(cd->win), x = getcurx(cd->win);
    for (int r = from; r <= to; r++) {
        wmove(cd->win, r, 0);
        wclrtoeol(cd->win);
    }
    wmove(cd->win, y, x);
}

// Clears just the scrolling region, so rows outside it, such as those of a split screen, survive.
static void curses_clrscr(struct sessmgr_sw *, void *dp) {
    auto *cd = static_cast<struct curses_data *>(dp);
    if (cd == nullptr)
        return;
    int top, bot;
    region(cd, &top, &bot);
    clear_rows(cd, top, bot);
    wmove(cd->win, top, 0);
}

static int curses_wherex(struct sessmgr_sw *, void *dp) {
    auto *cd = static_cast<struct curses_data *>(dp);
    return cd != nullptr ? getcurx(cd->win) + 1 : 1;
}

// Counted from 1 at the top of the scrolling region, the same origin as curses_gotoxy: with the
// region starting at row 2, a cursor on row 5 gives 5 - 2 + 1 = 4.
static int curses_wherey(struct sessmgr_sw *, void *dp) {
    auto *cd = static_cast<struct curses_data *>(dp);
    if (cd == nullptr)
        return 1;
    int top, bot;
    region(cd, &top, &bot);
    return getcury(cd->win) - top + 1;
}

static int clampi(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Rows are 1-based and inclusive, and the columns are ignored because windows span the full width.
// On 24 lines, rows 3 to 24 become 2 to 23. The cursor moves to the new top row.
static void curses_window_op(struct sessmgr_sw *, void *dp, int, int y1, int, int y2) {
    auto *cd = static_cast<struct curses_data *>(dp);
    if (cd == nullptr)
        return;
    int maxy = getmaxy(cd->win) - 1;
    int top = clampi(y1 - 1, 0, maxy), bot = clampi(y2 - 1, 0, maxy);
    if (bot < top)
        bot = top;
    cd->atop = top;
    cd->abot = bot;
    wsetscrreg(cd->win, top, bot);
    wmove(cd->win, top, 0);
}

static void curses_gotoxy(struct sessmgr_sw *, void *dp, int x, int y) {
    auto *cd = static_cast<struct curses_data *>(dp);
    if (cd == nullptr)
        return;
    int top, bot;
    region(cd, &top, &bot);
    // Positions outside the region are moved to its nearest edge, so a caller cannot write into
    // rows kept for something else.
    wmove(cd->win, clampi(top + y - 1, top, bot), clampi(x - 1, 0, getmaxx(cd->win) - 1));
}

static void curses_high(struct sessmgr_sw *, void *dp) {
    auto *cd = static_cast<struct curses_data *>(dp);
    if (cd == nullptr)
        return;
    cd->attrs |= (cd->flags & CF_BOLD) ? A_BOLD : A_REVERSE;
    apply_attr(cd);
}

static void curses_norm(struct sessmgr_sw *, void *dp) {
    auto *cd = static_cast<struct curses_data *>(dp);
    if (cd == nullptr)
        return;
    // Clears both kinds of highlight, since the bold option may have changed after curses_high was
    // called. Colours, blink and underline stay.
    cd->attrs &= ~(A_BOLD | A_REVERSE);
    apply_attr(cd);
}

static void curses_cursor(struct sessmgr_sw *, void *, int mode) {
    curs_set(mode ? 1 : 0);
}

// --- options ---

static const char *curses_sessopt(struct sessmgr_sw *, void *dp, const char *opts) {
    // Shared by all sessions and overwritten by the next query, so callers must use the text at
    // once. The longest result, "tty,bold,8bit", is 13 characters.
    static char text[32];
    auto *cd = static_cast<struct curses_data *>(dp);
    if (cd == nullptr)
        return nullptr;
    if (opts == nullptr) {
        text[0] = '\0';
        const struct {
            int bit;
            const char *name;
        } names[] = {{CF_TTY, "tty"}, {CF_BOLD, "bold"}, {CF_8BIT, "8bit"}};
        for (const auto &n : names) {
            if (!(cd->flags & n.bit))
                continue;
            if (text[0] != '\0')
                strcat(text, ",");
            strcat(text, n.name);
        }
        return text;
    }
    std::string all(opts);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find_first_of(", \t", pos);
        if (end == std::string::npos)
            end = all.size();
        std::string w = all.substr(pos, end - pos);
        pos = end + 1;
        // Two separators in a row, as in "tty, bold", give an empty word, which is skipped.
        if (w.empty())
            continue;
        const char *o = w.c_str();
        if (strcasecmp(o, "tty") == 0 || strcasecmp(o, "noansi") == 0)
            cd->flags |= CF_TTY;
        else if (strcasecmp(o, "ansi") == 0 || strcasecmp(o, "notty") == 0)
            cd->flags &= ~CF_TTY;
        else if (strcasecmp(o, "bold") == 0)
            cd->flags |= CF_BOLD;
        else if (strcasecmp(o, "nobold") == 0)
            cd->flags &= ~CF_BOLD;
        else if (strcasecmp(o, "8bit") == 0)
            cd->flags |= CF_8BIT;
        else if (strcasecmp(o, "no8bit") == 0)
            cd->flags &= ~CF_8BIT;
        else
            tprintf("curses: unknown option \"%s\"\n", o);
    }
    // A half-read sequence is abandoned. Otherwise one left open on entering tty mode would
    // swallow the first text after a return to ansi.
    cd->flags &= ~(CF_ESC | CF_CSI);
    return nullptr;
}

// --- output interpreter ---

// PC box-drawing characters 176..223 as line-drawing letters (0: none).
static char pc_acs(int c) {
    static const char map[] =
        // 176..191
        "aaaxuuukkuxkjjjk"
        // 192..207
        "mvwtqnttmlvwtqnv"
        // 208..223
        "vwwmmllnnjl\0\0\0\0\0";
    if (c < 176 || c > 223)
        return 0;
    // The letters are those of the VT100 line-drawing set, and double lines become single ones.
    // Character 196 is entry 20, "q", a horizontal line; 179 is entry 3, "x", a vertical one.
    // Block characters from 219 on give 0 and are not drawn.
    return map[c - 176];
}

static void add_char(struct curses_data *cd, chtype ch) {
    if (cd->flags & CF_INSERT) {
        // winsch leaves the cursor on the new character.
        int y = getcury(cd->win), x = getcurx(cd->win);
        winsch(cd->win, ch);
        // In the last column the cursor stays put, so insert mode does not wrap to the next row.
        if (x < getmaxx(cd->win) - 1)
            wmove(cd->win, y, x + 1);
    } else
        waddch(cd->win, ch);
}

// Acts as carriage return plus line feed. Done by hand because waddch of a newline would also
// erase the rest of the current line.
static void line_feed(struct curses_data *cd) {
    int top, bot;
    region(cd, &top, &bot);
    int y = getcury(cd->win);
    // Only the region's last row scrolls. A cursor below the region just moves down and stops at
    // the bottom of the window.
    if (y == bot)
        wscrl(cd->win, 1);
    else if (y < getmaxy(cd->win) - 1)
        y++;
    wmove(cd->win, y, 0);
}

static void cd_save(struct curses_data *cd) {
    cd->save.x = getcurx(cd->win);
    cd->save.y = getcury(cd->win);
    region(cd, &cd->save.tmarg, &cd->save.bmarg);
    cd->save.attr = cd->attrs;
    cd->save.bkgd = getbkgd(cd->win);
    cd->save.fg = cd->fg;
    cd->save.bg = cd->bg;
    cd->save.valid = 1;
}

// The saved state stays valid, so it can be restored repeatedly. The colours go through apply_attr
// because the window keeps its own copy of the style.
static void cd_restore(struct curses_data *cd) {
    if (!cd->save.valid)
        return;
    wsetscrreg(cd->win, cd->save.tmarg, cd->save.bmarg);
    cd->attrs = cd->save.attr;
    cd->fg = static_cast<char>(cd->save.fg);
    cd->bg = static_cast<char>(cd->save.bg);
    apply_attr(cd);
    wmove(cd->win, cd->save.y, cd->save.x);
}

static int ansi2pc(int n) {
    return dos2unixcolor[n & 7]; // the mapping is its own inverse
}

// Acts on the final character of a control sequence.
static void csi_final(struct curses_data *cd, int c) {
    WINDOW *w = cd->win;
    int np = cd->nparm + 1;
    int p1 = cd->parm[0], p2 = np > 1 ? cd->parm[1] : 0;
    // A missing count and an explicit 0 both mean 1 here, so "ESC [ A" moves up one row.
    int n = p1 ? p1 : 1;
    int y = getcury(w), x = getcurx(w);
    int maxx = getmaxx(w) - 1;
    int top, bot;
    region(cd, &top, &bot);
    switch (c) {
    case '@':
        for (int i = 0; i < n && i <= maxx; i++)
            winsch(w, ' ');
        break;
    case 'A':
        // Limited to the session's area, not the scrolling region, so a host can still reach rows
        // outside the region it set.
        wmove(w, clampi(y - n, cd->atop, cd->abot), x);
        break;
    case 'B':
        wmove(w, clampi(y + n, cd->atop, cd->abot), x);
        break;
    case 'C':
        wmove(w, y, clampi(x + n, 0, maxx));
        break;
    case 'D':
        wmove(w, y, clampi(x - n, 0, maxx));
        break;
    case 'H':
    case 'f':
        // Row and column are 1-based from the session's area: with atop 2, "5;10H" goes to row 2 +
        // 5 - 1 = 6, column 9.
        wmove(w, clampi(cd->atop + (p1 ? p1 : 1) - 1, cd->atop, cd->abot),
              clampi((p2 ? p2 : 1) - 1, 0, maxx));
        break;
    case 'J':
        if (p1 == 0) {
            wclrtoeol(w);
            clear_rows(cd, y + 1, cd->abot);
        } else if (p1 == 1) {
            // The rows above are cleared whole, then the current row up to and including the
            // cursor. mvwaddch moves the cursor, so it is put back afterwards.
            clear_rows(cd, cd->atop, y - 1);
            for (int i = 0; i <= x; i++)
                mvwaddch(w, y, i, ' ');
            wmove(w, y, x);
        } else if (p1 == 2) {
            // The cursor keeps its place, unlike in curses_clrscr.
            clear_rows(cd, cd->atop, cd->abot);
        }
        break;
    case 'K':
        if (p1 == 0) {
            wclrtoeol(w);
        } else if (p1 == 1) {
            for (int i = 0; i <= x; i++)
                mvwaddch(w, y, i, ' ');
            wmove(w, y, x);
        } else if (p1 == 2) {
            wmove(w, y, 0);
            wclrtoeol(w);
            wmove(w, y, x);
        }
        break;
    case 'L':
    case 'M':
        // Inserts or deletes lines by scrolling a temporary region that starts at the cursor row.
        // With the cursor on row 5 and bottom 20, "2L" moves rows 5-18 to 7-20 and blanks 5 and 6.
        // The real region must be set again, or later line feeds would scroll the wrong rows.
        // Outside the region the request is ignored.
        if (y >= top && y <= bot) {
            wsetscrreg(w, y, bot);
            wscrl(w, c == 'L' ? -n : n);
            wsetscrreg(w, top, bot);
            wmove(w, y, x);
        }
        break;
    case 'P':
        for (int i = 0; i < n && i <= maxx; i++)
            wdelch(w);
        break;
    case 'h':
    case 'l':
        // Only mode 4, insert, is kept; other mode numbers are accepted without effect.
        for (int i = 0; i < np && i < 8; i++)
            if (cd->parm[i] == 4) {
                if (c == 'h')
                    cd->flags |= CF_INSERT;
                else
                    cd->flags &= ~CF_INSERT;
            }
        break;
    case 'm':
        // Parameters act in order and the result is applied once at the end. "0;1;31" resets, sets
        // bold, then turns 31 - 30 = 1 into PC colour 4, red. A bare "m" has the single parameter
        // 0, so it resets.
        for (int i = 0; i < np && i < 8; i++) {
            int a = cd->parm[i];
            switch (a) {
            case 0:
                default_colors(cd);
                cd->attrs = 0;
                break;
            case 1: cd->attrs |= A_BOLD; break;
            case 2: cd->attrs |= A_DIM; break;
            case 4: cd->attrs |= A_UNDERLINE; break;
            case 5: cd->attrs |= A_BLINK; break;
            case 7: cd->attrs |= A_REVERSE; break;
            case 21: cd->attrs &= ~A_BOLD; break;
            case 22: cd->attrs &= ~(A_BOLD | A_DIM); break;
            case 24: cd->attrs &= ~A_UNDERLINE; break;
            case 25: cd->attrs &= ~A_BLINK; break;
            case 27: cd->attrs &= ~A_REVERSE; break;
            default:
                if (a >= 30 && a <= 37)
                    cd->fg = static_cast<char>(ansi2pc(a - 30));
                else if (a >= 40 && a <= 47)
                    cd->bg = static_cast<char>(ansi2pc(a - 40));
                break;
            }
        }
        apply_attr(cd);
        break;
    case 'r': {
        // Rows count from the top of the session's area, and stay in it.
        int t = cd->atop, b = cd->abot;
        // Without parameters the region is the whole area. With an area of rows 2 to 23, "3;10r"
        // gives rows 4 to 11, and "3r" fills in the height 22 as the bottom, giving 4 to 23.
        if (p1 != 0 || p2 != 0) {
            t = clampi(cd->atop + (p1 ? p1 : 1) - 1, cd->atop, cd->abot);
            b = clampi(cd->atop + (p2 ? p2 : cd->abot - cd->atop + 1) - 1, cd->atop, cd->abot);
        }
        // A region of one row or one turned upside down is ignored, and the old region and cursor
        // remain.
        if (b > t) {
            wsetscrreg(w, t, b);
            wmove(w, t, 0);
        }
        break;
    }
    case 's':
        cd_save(cd);
        break;
    case 'u':
        cd_restore(cd);
        break;
    default:
        break; // unknown: the sequence just ends
    }
}

// Takes one byte at a time and keeps the parser's place in cd->flags, so a sequence may be split
// over any number of calls. The order of the tests matters: common controls first, even inside a
// sequence, then tty mode, then an open sequence, then plain text.
static void curses_putch(struct sessmgr_sw *, void *dp, int c) {
    auto *cd = static_cast<struct curses_data *>(dp);
    if (cd == nullptr)
        return;
    c &= 0xff;
    WINDOW *w = cd->win;
    switch (c) {
    case 7:
        // Only the shown session may ring. The bell is written straight to the terminal, without
        // waiting for a refresh.
        if (cd == Visible && Suspends == 0) {
            ssize_t r = write(1, "\a", 1);
            (void)r;
        }
        return;
    case 8:
    case 13:
        waddch(w, static_cast<chtype>(c));
        return;
    case 9:
        add_char(cd, '\t');
        return;
    case 10:
        line_feed(cd);
        return;
    default:
        break;
    }
    if (cd->flags & CF_TTY) {
        if ((c >= 32 && c <= 126) || (c > 126 && (cd->flags & CF_8BIT)))
            add_char(cd, static_cast<chtype>(c));
        return;
    }
    if (cd->flags & CF_CSI) {
        if (c >= '0' && c <= '9') {
            unsigned char &p = cd->parm[static_cast<int>(cd->nparm)];
            p = static_cast<unsigned char>(p * 10 + (c - '0'));
        } else if (c == ';') {
            // Stops at 7, the last index of parm, however many semicolons the remote host sends.
            if (cd->nparm < 7)
                cd->nparm++;
        } else if (c == '?') {
            // private-mode marker: ignored
        } else if (c == 24 || c == 26) {
            // CAN and SUB cancel the sequence without acting on it.
            cd->flags &= ~(CF_ESC | CF_CSI);
        } else if (c == 27) {
            // An ESC inside a sequence drops it and starts a new one, so a truncated sequence does
            // not take the next one with it.
            cd->flags = static_cast<char>((cd->flags & ~CF_CSI) | CF_ESC);
        } else if (c < 32) {
            // a control inside a sequence is dropped; the sequence goes on
        } else {
            cd->flags &= ~(CF_ESC | CF_CSI);
            csi_final(cd, c);
        }
        return;
    }
    if (cd->flags & CF_ESC) {
        cd->flags &= ~CF_ESC;
        if (c == '[') {
            cd->flags |= CF_CSI;
            // Parameters left from the last sequence would otherwise be read as this one's,
            // because digits are added to what is there.
            memset(cd->parm, 0, sizeof cd->parm);
            cd->nparm = 0;
        } else if (c == '7') {
            cd_save(cd);
        } else if (c == '8') {
            cd_restore(cd);
        } else if (c == 27) {
            cd->flags |= CF_ESC;
        }
        return; // anything else ends the sequence
    }
    if (c == 24 || c == 26)
        return;
    if (c == 27) {
        cd->flags |= CF_ESC;
        return;
    }
    if (c == 14) {
        // Shift out selects line drawing until shift in (15) ends it; "q" then draws a horizontal
        // line instead of the letter.
        cd->flags |= CF_ACS;
        return;
    }
    if (c == 15) {
        cd->flags &= ~CF_ACS;
        return;
    }
    if (c < 32)
        return;
    if (c > 126) {
        if (cd->flags & CF_8BIT) {
            add_char(cd, static_cast<chtype>(c));
        } else {
            char a = pc_acs(c);
            if (a != 0)
                add_char(cd, NCURSES_ACS(a));
        }
        return;
    }
    if ((cd->flags & CF_ACS) && c >= 0x5f && c <= 0x7e) {
        add_char(cd, NCURSES_ACS(c));
        return;
    }
    add_char(cd, static_cast<chtype>(c));
}

// --- keys ---

#define KT_DEF 0
// Node kinds: KT_DEF (0, so a zeroed level is empty) matches nothing, KT_TRIE is only the start of
// longer keys, KT_VAL is a complete key with nothing longer, and KT_TVAL is both a complete key
// and the start of a longer one.
#define KT_TRIE 1
#define KT_TVAL 2
#define KT_VAL 3

// The union holds the next level for KT_TRIE and KT_TVAL and the code for KT_VAL. KT_TVAL needs
// both, so its code is in kt_tval. Check kt_type before reading the union.
struct keytrie {
    char kt_type;
    int kt_tval;
    union {
        struct keytrie *kt_trie;
        int kt_val;
    } kt_u;
};

static struct keytrie *Keytrie; // 256 nodes at each level
// Bytes read while looking for a longer key but not used by it. kt_decode takes them from the
// front before it asks for new input.
static int Pushback[10];
static int Npushback;

static struct keytrie *kt_level(void) {
    return static_cast<struct keytrie *>(callocw(256, sizeof(struct keytrie)));
}

static void kt_free(struct keytrie *t) {
    if (t == nullptr)
        return;
    // Only these two kinds own a next level; in a KT_VAL node the same storage is a key code, not
    // a pointer.
    for (int i = 0; i < 256; i++)
        if (t[i].kt_type == KT_TRIE || t[i].kt_type == KT_TVAL)
            kt_free(t[i].kt_u.kt_trie);
    k_free(t);
}

// Also discards pushed-back bytes, which were read under the old table.
void kt_reset(void) {
    kt_free(Keytrie);
    Keytrie = nullptr;
    Npushback = 0;
}

// The first definition of a sequence wins, so the terminal description
// (added first) overrides the common fallbacks.
void kt_add(const char *seq, int code) {
    // Covers both failure results of tigetstr, so kt_build can pass its answers on unchecked.
    if (seq == nullptr || seq == reinterpret_cast<const char *>(-1) || *seq == '\0')
        return;
    if (Keytrie == nullptr)
        Keytrie = kt_level();
    struct keytrie *level = Keytrie;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(seq);; p++) {
        struct keytrie *n = &level[*p];
        if (p[1] == '\0') {
            // A node already holding a code is left alone. If longer keys run through it, it
            // becomes KT_TVAL: adding a lone ESC after "ESC [ A" keeps the arrow key reachable.
            if (n->kt_type == KT_DEF) {
                n->kt_type = KT_VAL;
                n->kt_u.kt_val = code;
            } else if (n->kt_type == KT_TRIE) {
                n->kt_type = KT_TVAL;
                n->kt_tval = code;
            }
            return;
        }
        if (n->kt_type == KT_DEF) {
            n->kt_type = KT_TRIE;
            n->kt_u.kt_trie = kt_level();
        } else if (n->kt_type == KT_VAL) {
            // The code is read out first, because the new level's pointer overwrites it in the
            // union.
            int v = n->kt_u.kt_val;
            n->kt_type = KT_TVAL;
            n->kt_tval = v;
            n->kt_u.kt_trie = kt_level();
        }
        level = n->kt_u.kt_trie;
    }
}

void kt_build(void) {
    kt_reset();
    const struct {
        const char *cap;
        int code;
    } caps[] = {
        {"kcud1", KEY_CURDN}, {"kcuu1", KEY_CURUP}, {"kcuf1", KEY_CURRT}, {"kcub1", KEY_CURLT},
        {"kf1", -3},          {"kf2", -4},          {"kf3", -5},          {"kf4", -6},
        {"kf5", -7},          {"kf6", -8},          {"kf7", -9},          {"kf8", -10},
        {"kf9", -11},         {"kf10", KEY_CMDSESS},
    };
    for (const auto &k : caps)
        kt_add(tigetstr(const_cast<char *>(k.cap)), k.code);
    // The same keys in both cursor-key modes and as common terminals send
    // them, whatever the description says.
    const struct {
        const char *seq;
        int code;
    } fallback[] = {
        {"\033[A", KEY_CURUP},  {"\033[B", KEY_CURDN},  {"\033[C", KEY_CURRT},
        {"\033[D", KEY_CURLT},  {"\033OA", KEY_CURUP},  {"\033OB", KEY_CURDN},
        {"\033OC", KEY_CURRT},  {"\033OD", KEY_CURLT},  {"\033OP", -3},
        {"\033OQ", -4},         {"\033OR", -5},         {"\033OS", -6},
        {"\033[11~", -3},       {"\033[12~", -4},       {"\033[13~", -5},
        {"\033[14~", -6},       {"\033[15~", -7},       {"\033[17~", -8},
        {"\033[18~", -9},       {"\033[19~", -10},      {"\033[20~", -11},
        {"\033[21~", KEY_CMDSESS}, {"\033[[A", -3},     {"\033[[B", -4},
        {"\033[[C", -5},        {"\033[[D", -6},        {"\033[[E", -7},
    };
    for (const auto &k : fallback)
        kt_add(k.seq, k.code);
    // Delete is reported as backspace, for terminals whose backspace key sends 127.
    kt_add("\177", 8);
}

// Returns the longest defined key at the front of the input, or else the first byte itself. If ESC
// [ Z is no key, the walk fails at Z, 27 is returned, and "[" and "Z" are pushed back for the next
// two calls. The input comes through get, so the decoder does not depend on a terminal.
int kt_decode(kt_rawget get, void *arg) {
    auto next = [&](int timeout) -> int {
        if (Npushback > 0) {
            int c = Pushback[0];
            memmove(Pushback, Pushback + 1, sizeof Pushback[0] * static_cast<size_t>(--Npushback));
            return c;
        }
        return get(timeout, arg);
    };
    int seq[10];
    int n = 0;
    // The first byte is waited for without limit; a negative result is passed to the caller
    // undecoded.
    seq[n++] = next(-1);
    if (seq[0] < 0)
        return seq[0];
    struct keytrie *level = Keytrie;
    if (level == nullptr)
        return seq[0];
    int best = 0, bestcode = 0; // longest complete key so far
    for (;;) {
        struct keytrie *k = &level[seq[n - 1] & 0xff];
        if (k->kt_type == KT_VAL)
            return k->kt_u.kt_val;
        if (k->kt_type == KT_DEF)
            break;
        if (k->kt_type == KT_TVAL) {
            // A complete key that may go on: remember it and read further. If the longer key does
            // not come, this one is returned and the surplus pushed back.
            best = n;
            bestcode = k->kt_tval;
        }
        if (n >= 10)
            break;
        // The time limit is what tells a lone ESC key press from the start of a sequence: when
        // nothing follows, the loop ends and 27 is returned.
        int c = next(KT_TIMEOUT);
        if (c < 0)
            break;
        seq[n++] = c;
        level = k->kt_u.kt_trie;
    }
    int used = best;
    int code = bestcode;
    if (used == 0) {
        used = 1;
        code = seq[0];
    }
    // Push back what the key did not use, in order, before anything pushed
    // back already.
    int extra = n - used;
    if (extra > 0) {
        // Makes room by dropping the newest of the older bytes. extra is at most 9, as n is at
        // most 10 and at least one byte is used.
        if (Npushback + extra > 10)
            Npushback = 10 - extra;
        memmove(Pushback + extra, Pushback, sizeof Pushback[0] * static_cast<size_t>(Npushback));
        for (int i = 0; i < extra; i++)
            Pushback[i] = seq[used + i];
        Npushback += extra;
    }
    return code;
}

static unsigned char Kbuf[64];
// Kpos is the next byte to hand out and Khave the number read; when they are equal the buffer is
// empty.
static int Kpos, Khave;

// One byte from the terminal: waits on the keyboard event, at most
// timeout_ms when it is not -1 (-1 returned then).
static int kb_rawget(int timeout_ms, void *) {
    if (Kpos < Khave)
        return Kbuf[Kpos++];
    // Set once before the loop, so wake-ups that bring no input do not extend the time allowed.
    if (timeout_ms >= 0)
        k_alarm(timeout_ms);
    for (;;) {
        if (Kbd_eof) {
            if (timeout_ms >= 0)
                return -1;
            pwait(&Kbd_eof); // never signalled: the keyboard has gone quiet for good
            continue;
        }
        struct pollfd pfd = {0, POLLIN, 0};
        // Checked without blocking, since a blocking read would stop every process; pwait lets the
        // others run. After each wake-up the descriptor is tested again.
        if (poll(&pfd, 1, 0) <= 0) {
            int r = pwait(&Keyboard);
            if (r == EALARM && timeout_ms >= 0)
                return -1;
            continue;
        }
        ssize_t n = read(0, Kbuf, sizeof Kbuf);
        if (n > 0) {
            // Input came in time, so the alarm is cancelled; left running, it could disturb a
            // later wait of this process.
            if (timeout_ms >= 0)
                k_alarm(0);
            Khave = static_cast<int>(n);
            // The first byte is returned right here, so the buffer continues at the second.
            Kpos = 1;
            return Kbuf[0];
        }
        if (n == 0) {
            // Deliberate: end of input is not retried, which would spin on
            // a descriptor that stays readable; the keyboard is given up and
            // the station runs on until told to stop.
            Kbd_eof = 1;
            unregister_io(0);
            continue;
        }
        if (errno == EINTR || errno == EAGAIN)
            continue;
        int err = errno;
        tprintf("LUM PANIC: Lost keyboard (%d/%d)\n", static_cast<int>(n), err);
        tflush();
        // Set before the exit call, so if that returns, the loop waits in the branch above instead
        // of reading a failing descriptor again.
        Kbd_eof = 1;
        unregister_io(0);
        where_outta_here(1, 248);
    }
}

static int curses_kbread(struct sessmgr_sw *, void *) {
    return kt_decode(kb_rawget, nullptr);
}

// The entries are positional and must stay in the order of struct sessmgr_sw. A null entry is an
// operation this manager does not supply.
struct sessmgr_sw curses_sessmgr = {
    "curses",       SM_SPLIT | SM_STDIO, curses_init,   nullptr,      curses_create,
    curses_sessopt, curses_swtch,        curses_putch,  curses_clreol, curses_clrscr,
    curses_wherex,  curses_wherey,       curses_window_op, curses_gotoxy, curses_high,
    curses_norm,    curses_cursor,       curses_kbread, curses_destroy, nullptr,
    curses_rflush,  curses_flush,        curses_suspend, curses_resume, curses_end,
    0,              nullptr,             nullptr,
};
