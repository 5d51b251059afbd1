// Status lines: built as text (with the spans that blink) and drawn into the
// current session's window above its scrolling region.
//
// StatusRefresh ("statuswin", every 1000 ms) and the keyboard (after a
// switch) -> UpdateStatus() -> StatusLine1..3 -> swindow/sgotoxy/scputs on
// Current. Runs in process context; UpdateStatusBusy keeps a switch and an
// update from interleaving.
#include "console/status.h"

#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/main.h"
#include "console/screen.h"
#include "console/session.h"
#include "console/sessmgr.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "socket/socket.h"
#include "socket/sockio.h"

// Builds up to three lines of status text from live state and paints them at the top of the
// current session's window. One builder per line feeds both the calls that hand text to a caller
// and the redraw, so the two agree on content. A redraw borrows the session's own window: it saves
// the cursor, paints, then restores colours, window and cursor in that order. The second and third
// lines are also copied into two shared buffers, which stay null and are skipped until the init
// routine has allocated them.
char *StBuf2;
char *StBuf3;

namespace {
// One status line: its text and, per character, whether it blinks.
struct stline {
    std::string text;
    std::string blink;
    // Grows both strings by the same length, which lets draw() index blink with any position in
    // text. Adding "MAIL " with b true appends "11111".
    void add(const char *s, bool b = false) {
        text += s;
        blink.append(strlen(s), b ? '1' : '0');
    }
};
} // namespace

void status_init(void) {
    if (StatusLines > 1 && StBuf2 == nullptr) {
        StBuf2 = static_cast<char *>(callocw(135, 1));
        strcpy(StBuf2, "\r\nBBS:");
    }
    if (StatusLines > 2 && StBuf3 == nullptr) {
        // Room for CR, LF, a full row and the terminator: 80 columns give 83 bytes.
        StBuf3 = static_cast<char *>(callocw(static_cast<size_t>(Numcols > 0 ? Numcols : 132) + 3, 1));
        strcpy(StBuf3, "\r\n");
    }
}

static void line1(stline *l) {
    struct status_counts c{};
    // A weak function that nobody defines has a null address. The counts then stay zero from the
    // initialiser and add nothing to the line.
    if (status_counts != nullptr)
        status_counts(&c);
    char b[64];
    if (c.newmail)
        l->add("MAIL ", true);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char hm[8];
    strftime(hm, sizeof hm, "%H:%M", &tm);
    snprintf(b, sizeof b, "%5.5s ", hm);
    l->add(b);
    // The precision pads with zeros to at least six digits, so 5000 shows as 005000.
    snprintf(b, sizeof b, "%-6.6lu", static_cast<unsigned long>(farcoreleft()));
    l->add(b);
    const struct {
        const char *fmt;
        int n;
    } counts[] = {{" BBS=%d", c.bbs}, {" FWD=%d", c.fwd}, {" FTP=%d", c.ftp},
                  {" SMTP=%d", c.smtp}, {" POP=%d", c.pop}};
    // Zero counts are left out: two BBS sessions and one FTP session give " BBS=2 FTP=1".
    for (const auto &k : counts)
        if (k.n != 0) {
            snprintf(b, sizeof b, k.fmt, k.n);
            l->add(b);
        }
    l->add(" Ses:");
    for (unsigned i = 0; Sessions != nullptr && i < Nsessions; i++) {
        struct session *sp = &Sessions[i];
        if (sp->type == FREE || sp->type == COMMAND || sp->type == TRACESESSION)
            continue;
        // A session number blinks while its screen has unseen output or its output socket still
        // holds data. An output of -1 means there is no socket to ask.
        bool unread = (sp->screen != nullptr && sp->screen->unseen) ||
                      (sp->output != -1 && socklen(sp->output, 0) > 0);
        snprintf(b, sizeof b, "%d", sp->num);
        // Added apart from the number so that the gap never blinks.
        l->add(" ");
        l->add(b, unread);
    }
}

static void line2(stline *l) {
    l->add("BBS:");
    if (mbx_status_users != nullptr) {
        char users[135];
        // With 80 columns this leaves 72 characters for users. The cap of 134 keeps room + 1, the
        // size passed below, within the array.
        size_t room = Numcols > 8 ? static_cast<size_t>(Numcols) - 4 - 4 : 0;
        if (room >= sizeof users)
            room = sizeof users - 1;
        users[0] = '\0';
        if (room > 0)
            mbx_status_users(users, room + 1);
        l->add(users);
    }
}

static void line3(stline *l) {
    struct session *sp = Current;
    if (sp == nullptr)
        return;
    char b[160];
    snprintf(b, sizeof b, "%d %s:", sp->num, Sestypes[sp->type]);
    l->add(b);
    switch (sp->type) {
    case MORE:
    case REPEAT:
    case LOOK:
        if (sp->name != nullptr) {
            snprintf(b, sizeof b, " %-.60s", sp->name);
            l->add(b);
        }
        return;
    case COMMAND:
    case TRACESESSION:
        return;
    default:
        break;
    }
    // Without a live socket the line ends after the session number and type.
    if (sp->s == -1 || itop(sp->s) == nullptr)
        return;
    char peer[128];
    int plen = sizeof peer;
    const char *pname = "";
    // If the peer can't be read, the empty name still fills its 18 columns and the queue figure
    // stays in place.
    if (k_getpeername(sp->s, peer, &plen) != -1)
        pname = psocket(peer);
    snprintf(b, sizeof b, " %-18.18s TxQ ", pname);
    l->add(b);
    const char *st = sockstate(sp->s);
    if (st != nullptr)
        snprintf(b, sizeof b, "%4.4d St: %-12.12s", socklen(sp->s, 1), st);
    else
        snprintf(b, sizeof b, "%4.4d St:   LIMBO !", socklen(sp->s, 1));
    l->add(b);
    if (sock_status_timer != nullptr) {
        char t[64] = "";
        sock_status_timer(sp->s, t, sizeof t);
        l->add(t);
    }
}

static void copy_out(const stline &l, char *buf, size_t size) {
    if (size == 0)
        return;
    snprintf(buf, size, "%s", l.text.c_str());
}

void StatusLine1(char *buf, size_t size) {
    stline l;
    line1(&l);
    copy_out(l, buf, size);
}

void StatusLine2(char *buf, size_t size) {
    stline l;
    line2(&l);
    copy_out(l, buf, size);
    // Holds at most 132 characters of the line after CR and LF; the rest is cut.
    if (StBuf2 != nullptr)
        snprintf(StBuf2, 135, "\r\n%s", l.text.c_str());
}

void StatusLine3(char *buf, size_t size) {
    stline l;
    line3(&l);
    copy_out(l, buf, size);
    if (StBuf3 != nullptr)
        snprintf(StBuf3, static_cast<size_t>(Numcols) + 3, "\r\n%s", l.text.c_str());
}

// Draws one line at status row `row`, cut to leave the last column alone:
// a character there would scroll the status area.
// plain: no colours, so the line is highlighted instead.
static void draw(struct session *sp, int row, const stline &l, int attr, bool plain) {
    auto set = [&](int a) {
        stextattr(sp, a);
        if (plain)
            shighvideo(sp);
    };
    sgotoxy(sp, 1, row);
    size_t max = Numcols > 1 ? static_cast<size_t>(Numcols) - 1 : 0;
    bool on = false;
    set(attr);
    for (size_t i = 0; i < l.text.size() && i < max; i++) {
        bool b = l.blink[i] == '1';
        // Attributes are sent only where blinking starts or stops, not for each character.
        if (b != on) {
            set(b ? attr | 0x80 : attr);
            on = b;
        }
        sputch(sp, static_cast<unsigned char>(l.text[i]));
    }
    set(attr);
    // Erases what a longer previous line left behind, after the base attribute is back so the
    // blank part doesn't blink.
    sclreol(sp);
}

void UpdateStatus(void) {
    struct session *sp = Current;
    if (StatusLines <= 0 || UpdateStatusBusy || Sm_pipe || sp == nullptr || sp->screen == nullptr ||
        !(sp->screen->flags & SMS_VISIBLE) || (sp->screen->sessmgr->flags & SM_SUSPEND) ||
        sp == Trace || sp->type == TRACESESSION || (sp->screen->flags & SMS_LOCKED))
        return;
    // From here to the reset at the end there must be no early return, or every later update would
    // be skipped.
    UpdateStatusBusy = 1;
    // Read before the window changes, because the position belongs to the session's own window.
    int x = swherex(sp), y = swherey(sp);
    swindow(sp, 1, 1, Numcols, StatusLines);
    bool plain = MainColors == 0; // no colours: the lines stand out by video
    stline l1, l2, l3;
    line1(&l1);
    draw(sp, 1, l1, plain ? 0 : MainStColors, plain);
    if (StatusLines > 1) {
        line2(&l2);
        if (StBuf2 != nullptr)
            snprintf(StBuf2, 135, "\r\n%s", l2.text.c_str());
        draw(sp, 2, l2, plain ? 0 : MainStColors, plain);
    }
    if (StatusLines > 2) {
        line3(&l3);
        if (StBuf3 != nullptr)
            snprintf(StBuf3, static_cast<size_t>(Numcols) + 3, "\r\n%s", l3.text.c_str());
        draw(sp, 3, l3, plain ? 0 : SesStColors, plain);
    }
    // Ends the highlight that draw() leaves on, so session text isn't printed in it.
    if (plain)
        snormvideo(sp);
    stextattr(sp, sp->split ? SplitColors : MainColors);
    // A split screen rests in its input area, where the cursor was.
    if (sp->split)
        swindow(sp, 1, Numrows - 1, Numcols, Numrows);
    else
        swindow(sp, 1, StatusLines + 1, Numcols, Numrows);
    // Must follow the window restore, since x and y were taken under that window. With three
    // status lines and 25 rows, an unsplit session gets rows 4 to 25 back.
    sgotoxy(sp, x, y);
    if (sp->screen != nullptr && sp->screen->sessmgr->flush != nullptr)
        sp->screen->sessmgr->flush(sp->screen->sessmgr, sp->screen->sesmdat);
    screen_flush();
    UpdateStatusBusy = 0;
}

void StatusRefresh(int, void *, void *) {
    for (;;) {
        k_pause(1000);
        // Tested on every pass, so the process keeps running with no status lines and starts
        // drawing once some are configured.
        if (StatusLines > 0)
            UpdateStatus();
    }
}
