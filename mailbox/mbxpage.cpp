// The mailbox pager and its questions.
//
// mbx_pagestart() -> [line written] -> mbx_pageline() -> at the page end
// mbx_getkey("--more--") or mbx_getanswer("More(N=no)? ") -> go on or stop.
//
// Everything runs in the session's process and waits only for the caller's
// answer. The page counters live in a small table keyed by session (the
// session record has no field for them), bounded with eviction.
#include "mailbox/mbxpage.h"

#include <cctype>
#include <cstring>
#include <string>

#include "mailbox/mailbox.h"
#include "mailbox/mbxcmds.h"
#include "mailbox/session.h"
#include "socket/sockio.h"

namespace {

constexpr int IAC = 255, WILL = 251, WONT = 252, SB = 250, SE = 240;
constexpr int TELOPT_ECHO = 1, TELOPT_SGA = 3, TELOPT_LINEMODE = 34;
constexpr int LM_MODE = 1, LM_EDIT = 1;

struct pagectl {
    struct mbx *m;
    int left;      // lines until the next question
    bool prompted; // asked since mbx_pageprompted() last looked
    unsigned age;  // for eviction
};

constexpr int PAGE_SLOTS = 64;
pagectl Pages[PAGE_SLOTS];
unsigned Page_clock;

pagectl *page_of(struct mbx *m) {
    pagectl *free_slot = nullptr, *oldest = &Pages[0];
    for (auto &p : Pages) {
        if (p.m == m)
            return &p;
        if (p.m == nullptr && free_slot == nullptr)
            free_slot = &p;
        if (p.age < oldest->age)
            oldest = &p;
    }
    pagectl *p = free_slot != nullptr ? free_slot : oldest;
    *p = pagectl{m, m->morerows, false, ++Page_clock};
    return p;
}

void setopt(struct mbx *m, int opt, bool on) {
    uint32_t bit = 1u << (opt % 32);
    m->opt_defined[opt / 32] |= bit;
    if (on)
        m->tel_opts[opt / 32] |= bit;
    else
        m->tel_opts[opt / 32] &= ~bit;
}

void sendopt(struct mbx *m, int cmd, int opt) {
    char seq[3] = {static_cast<char>(IAC), static_cast<char>(cmd), static_cast<char>(opt)};
    for (char c : seq)
        usputc(m->user, static_cast<unsigned char>(c));
}

void erase(size_t n) {
    std::string e(n, '\b');
    e.append(n, ' ');
    e.append(n, '\b');
    k_tputs(e.c_str());
}

// IAC SB LINEMODE MODE mode IAC SE.
void sendmode(struct mbx *m, int mode) {
    const unsigned char sb[] = {IAC, SB, TELOPT_LINEMODE, LM_MODE, static_cast<unsigned char>(mode), IAC, SE};
    for (unsigned char c : sb)
        usputc(m->user, c);
}

bool optset(const uint32_t w[2], int opt) {
    return (w[opt / 32] >> (opt % 32)) & 1u;
}

} // namespace

int mbx_getkey(struct mbx *m, const char *prompt) {
    // Marked enabled before the far end answers, so its DO ECHO / DO SGA
    // read as agreement and are not refused by the option filter.
    sendopt(m, WILL, TELOPT_ECHO);
    setopt(m, TELOPT_ECHO, true);
    sendopt(m, WILL, TELOPT_SGA);
    setopt(m, TELOPT_SGA, true);
    // Deliberate: a client in real linemode (the session told it to edit
    // lines locally) would still wait for Return, so it is told not to
    // edit while the key is read, and to edit again afterwards.
    bool linemode = optset(m->opt_defined, TELOPT_LINEMODE) && optset(m->tel_opts, TELOPT_LINEMODE);
    if (linemode)
        sendmode(m, 0);
    k_tputs(prompt);
    tflush();
    struct mbx_telnet t = {};
    int c;
    for (;;) {
        c = recvchar(m->user);
        if (c == -1)
            break;
        c = mbx_telnet_byte(m, &t, c);
        if (c >= 0)
            break;
    }
    erase(strlen(prompt));
    sendopt(m, WONT, TELOPT_ECHO);
    setopt(m, TELOPT_ECHO, false);
    sendopt(m, WONT, TELOPT_SGA);
    setopt(m, TELOPT_SGA, false);
    if (linemode)
        sendmode(m, LM_EDIT);
    tflush();
    return c;
}

int mbx_getanswer(struct mbx *m, const char *prompt, char *buf, int cap) {
    char saved[sizeof m->line];
    memcpy(saved, m->line, sizeof saved);
    k_tputs(prompt);
    tflush();
    int r = mbxrecvline(m);
    if (r >= 0 && cap > 0)
        snprintf(buf, static_cast<size_t>(cap), "%s", m->line);
    else if (cap > 0)
        buf[0] = '\0';
    memcpy(m->line, saved, sizeof saved);
    return r < 0 ? -1 : static_cast<int>(strlen(buf));
}

int mbx_askyn(struct mbx *m, const char *keyprompt, const char *lineprompt) {
    if (charmode_ok(m)) {
        int c = mbx_getkey(m, keyprompt);
        tprintf("\n");
        return c == -1 || c == 'n' || c == 'N' ? 0 : 1;
    }
    char ans[80];
    if (mbx_getanswer(m, lineprompt, ans, sizeof ans) == -1)
        return 0;
    return strchr(ans, 'n') != nullptr || strchr(ans, 'N') != nullptr ? 0 : 1;
}

void mbx_pagestart(struct mbx *m) {
    pagectl *p = page_of(m);
    p->left = m->morerows;
    p->prompted = false;
    p->age = ++Page_clock;
}

int mbx_pageline(struct mbx *m) {
    if (m->morerows <= 0)
        return 0;
    pagectl *p = page_of(m);
    if (--p->left > 0)
        return 0;
    int more; // lines granted, 0 to stop
    if (charmode_ok(m)) {
        int c = mbx_getkey(m, "--more--");
        if (c == -1 || c == 'q' || c == 'Q')
            more = 0;
        else if (c == '\r' || c == '\n')
            more = 1;
        else
            more = m->morerows;
    } else {
        char ans[80];
        if (mbx_getanswer(m, "More(N=no)? ", ans, sizeof ans) == -1 || strpbrk(ans, "Nn") != nullptr ||
            ans[0] == 'q' || ans[0] == 'Q')
            more = 0;
        else
            more = m->morerows;
    }
    if (more == 0)
        return -1;
    p->left = more;
    p->prompted = true;
    return 0;
}

int mbx_pageprompted(struct mbx *m) {
    pagectl *p = page_of(m);
    bool was = p->prompted;
    p->prompted = false;
    return was ? 1 : 0;
}

int mbx_sendfile(struct mbx *m, FILE *fp) {
    char buf[256];
    mbx_pagestart(m);
    while (fgets(buf, sizeof buf, fp) != nullptr) {
        if (k_tputs(buf) == -1)
            return -1;
        // A long line written in pieces counts once, at its end.
        size_t n = strlen(buf);
        if (n > 0 && buf[n - 1] == '\n' && mbx_pageline(m) == -1)
            return -1;
    }
    return 0;
}
