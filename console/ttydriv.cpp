// Line editor: builds a line from keys, with deletion and redisplay.
//
// keyboard() -> ttydriv() -> (complete line) -> send_mbuf(session input).
// The line lives in the session's ttystate.line, a 256-byte mbuf, so a
// session switch in the middle of typing keeps each session's own line.
#include <cstring>

#include "console/main.h"
#include "console/screen.h"
#include "console/session.h"
#include "console/ttydriv.h"
#include "kernel/mbuf.h"

char Lastline[257];
int Lastsize;

static void echo_s(struct session *sp, const char *s) {
    if (sp->ttystate.echo)
        scputs(sp, s);
}

static void erase_chars(struct session *sp, struct mbuf *bp, int n) {
    while (n-- > 0 && bp->cnt > 0) {
        bp->cnt--;
        echo_s(sp, "\b \b");
    }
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
        if (sp->ttystate.echo)
            for (int i = 0; i < line->cnt; i++)
                sputch(sp, static_cast<unsigned char>(line->data[i]));
        return nullptr;
    case 2: { // control-B: refill the rest of the line from the previous one
        int len = line->cnt;
        int prev = Lastsize > 0 ? Lastsize - 1 : 0; // without its line end
        for (int i = len; i < prev && line->cnt < LINELEN; i++) {
            line->data[line->cnt++] = Lastline[i];
            if (sp->ttystate.echo)
                sputch(sp, static_cast<unsigned char>(Lastline[i]));
        }
        return nullptr;
    }
    case 10:
    case 13: {
        line->data[line->cnt++] = sp->ttystate.crnl ? '\n' : static_cast<char>(c);
        echo_s(sp, Eol);
        Lastsize = line->cnt;
        memcpy(Lastline, line->data, line->cnt);
        Lastline[line->cnt] = '\0';
        struct mbuf *bp = line;
        line = nullptr;
        return bp;
    }
    default:
        if (c > 255)
            return nullptr; // cursor keys: history recall belongs to the full editor
        if (line->cnt >= LINELEN) {
            if (sp->ttystate.echo)
                sputch(sp, 7);
            return nullptr;
        }
        line->data[line->cnt++] = static_cast<char>(c);
        if (sp->ttystate.echo && c != 26)
            sputch(sp, c);
        return nullptr;
    }
}
