// Line editor: builds a line from keys, with deletion, redisplay, recall of
// the previous line and of the command history.
//
// keyboard() -> ttydriv() -> (complete line) -> send_mbuf(session input).
// The line lives in the session's ttystate.line, a 256-byte mbuf, so a
// session switch in the middle of typing keeps each session's own line. A
// split screen rests in its two-row input area, where the line is drawn
// with an underscore for a cursor. Runs in the keyboard process (tests: the
// caller); draws through the per-session calls and never waits.
#include <cstring>

#include "console/main.h"
#include "console/screen.h"
#include "console/session.h"
#include "console/sessmgr.h"
#include "console/syscmd.h"
#include "console/ttydriv.h"
#include "kernel/mbuf.h"

char Lastline[257];
int Lastsize;

static void echo_s(struct session *sp, const char *s) {
    if (sp->ttystate.echo)
        scputs(sp, s);
}

static void echo_c(struct session *sp, int c) {
    if (!sp->ttystate.echo)
        return;
    sputch(sp, c);
    if (sp->split)
        scputs(sp, "_\b");
}

static void erase_chars(struct session *sp, struct mbuf *bp, int n) {
    while (n-- > 0 && bp->cnt > 0) {
        bp->cnt--;
        echo_s(sp, sp->split ? " \b\b_\b" : "\b \b");
    }
}

// The line becomes text (cut to what a line holds), shown anew.
static void replace_line(struct session *sp, struct mbuf *line, const char *text, size_t len) {
    erase_chars(sp, line, line->cnt);
    if (len > LINELEN)
        len = LINELEN;
    for (size_t i = 0; i < len; i++) {
        line->data[line->cnt++] = text[i];
        echo_c(sp, static_cast<unsigned char>(text[i]));
    }
}

// A split screen shows the entered line, highlighted, in its output area
// and starts the input area afresh.
static void split_entered(struct session *sp, const struct mbuf *line) {
    struct screen *sc = sp->screen;
    if (sc == nullptr || !LOCKSCR(sc, 1))
        return;
    struct sessmgr_sw *sm = sc->sessmgr;
    void *dp = sc->sesmdat;
    sm_split_output(sp, sm, dp, 1);
    if (sm == &curses_sessmgr)
        curses_textattr(dp, MainColors);
    if (sm->high != nullptr)
        sm->high(sm, dp);
    for (int i = 0; i < line->cnt; i++)
        if (line->data[i] != '\n' && line->data[i] != '\r')
            sm->putch(sm, dp, static_cast<unsigned char>(line->data[i]));
    if (sm->norm != nullptr)
        sm->norm(sm, dp);
    for (const char *s = Eol; *s; s++)
        sm->putch(sm, dp, *s);
    if (sm->clreol != nullptr)
        sm->clreol(sm, dp);
    sm_split_output(sp, sm, dp, 0);
    if (sm == &curses_sessmgr)
        curses_textattr(dp, SplitColors);
    if (sm->clrscr != nullptr)
        sm->clrscr(sm, dp);
    sp->bsavex = sp->bsavey = 1;
    if (sp->ttystate.echo) {
        sm->putch(sm, dp, '_');
        sm->putch(sm, dp, '\b');
    }
    if (sm->flush != nullptr)
        sm->flush(sm, dp);
    UNLOCKSCR(sc);
}

struct mbuf *ttydriv(struct session *sp, int c) {
    if (sp == nullptr || c < 0)
        return nullptr;
    if (!sp->ttystate.edit) {
        if (c > 255)
            return nullptr;
        struct mbuf *bp = pushdown(nullptr, 1);
        bp->data[0] = static_cast<char>(c);
        if (sp->ttystate.echo)
            sputch(sp, c);
        return bp;
    }
    struct mbuf *&line = sp->ttystate.line;
    if (line == nullptr)
        line = alloc_mbuf(256);
    switch (c) {
    case 8:
    case 127:
        erase_chars(sp, line, 1);
        return nullptr;
    case 21: // control-U: the whole line
        erase_chars(sp, line, line->cnt);
        return nullptr;
    case 23: { // control-W: trailing blanks, the word, the blank before it
        while (line->cnt > 0 && line->data[line->cnt - 1] == ' ')
            erase_chars(sp, line, 1);
        while (line->cnt > 0 && line->data[line->cnt - 1] != ' ')
            erase_chars(sp, line, 1);
        if (line->cnt > 0)
            erase_chars(sp, line, 1);
        return nullptr;
    }
    case 18: // control-R: show the line again
        echo_s(sp, "^R");
        echo_s(sp, Eol);
        for (int i = 0; i < line->cnt; i++)
            echo_c(sp, static_cast<unsigned char>(line->data[i]));
        return nullptr;
    case 2: { // control-B: the rest of the line from the previous one
        char text[LINELEN + 1];
        size_t len = static_cast<size_t>(line->cnt);
        memcpy(text, line->data, len);
        size_t prev = Lastsize > 0 ? static_cast<size_t>(Lastsize) - 1 : 0; // without its end
        for (size_t i = len; i < prev && len < LINELEN; i++)
            text[len++] = Lastline[i];
        replace_line(sp, line, text, len);
        return nullptr;
    }
    case KEY_CURUP: // the entry at the history position, then one older
        if (Histry != nullptr) {
            const char *cmd = Histry->cmd;
            replace_line(sp, line, cmd, strlen(cmd));
            Histry = Histry->next;
        }
        return nullptr;
    case KEY_CURDN: // one newer, then its entry
        if (Histry != nullptr) {
            Histry = Histry->prev;
            const char *cmd = Histry->cmd;
            replace_line(sp, line, cmd, strlen(cmd));
        }
        return nullptr;
    case 10:
    case 13: {
        line->data[line->cnt++] = sp->ttystate.crnl ? '\n' : static_cast<char>(c);
        Lastsize = line->cnt;
        memcpy(Lastline, line->data, static_cast<size_t>(line->cnt));
        Lastline[line->cnt] = '\0';
        struct mbuf *bp = line;
        line = nullptr;
        if (sp->split)
            split_entered(sp, bp);
        else
            echo_s(sp, Eol);
        return bp;
    }
    default:
        if (c > 255)
            return nullptr; // cursor left and right: no function within a line
        if (line->cnt >= LINELEN) {
            sputch(sp, 7);
            return nullptr;
        }
        line->data[line->cnt++] = static_cast<char>(c);
        if (c != 26)
            echo_c(sp, c);
        return nullptr;
    }
}
