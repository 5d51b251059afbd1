// The look command and its chat.
#include "apps/look.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "console/session.h"
#include "kernel/kernel.h"
#include "socket/cmdarg.h"
#include "socket/socket.h"
#include "socket/sockio.h"

#define CHAT_STACK 1024
#define LOOK_LINE 256

struct look_hooks Look_hooks;

namespace {
struct look {
    int s;                  // the watched socket
    void *mbx;              // its mailbox session, or null
    struct proc *mbxproc;   // the mailbox process while it is suspended
    struct proc *chat;      // "CHAT Server" while it runs, or null
    bool chatting;          // from /c until the chat is ended
};
} // namespace

// True when s is one of the console's own sockets: any session's keyboard
// or screen socket, or this process's.
static bool look_console_sock(int s) {
    if (s == Curproc->input || s == Curproc->output)
        return true;
    for (unsigned i = 0; i < Nsessions; i++) {
        const struct session *sp = &Sessions[i];
        if (sp->type != FREE && (sp->input == s || sp->output == s))
            return true;
    }
    return false;
}

static void look_watch(int s, struct proc *who) {
    if (struct usock *up = itop(s); up != nullptr)
        up->look = who;
}

// Process "CHAT Server": the user's keys to the console while the mailbox
// sleeps. When the user goes it wakes the look process, which is not the
// socket's watcher during a chat and would not hear of it otherwise.
static void chat_server(int s, void *p1, void *p2) {
    auto *lk = static_cast<struct look *>(p1);
    auto *looker = static_cast<struct proc *>(p2);
    int c;
    while ((c = recvchar(s)) != -1) {
        tputc(c);
        if (socklen(s, 0) <= 0)
            tflush();
    }
    tflush();
    lk->chat = nullptr;
    alert(looker, ENOTCONN);
}

static void chat_start(struct look *lk) {
    usputs(lk->s, "*** SYSOP Initiated CHAT.\n");
    usflush(lk->s);
    look_watch(lk->s, nullptr);
    if (Look_hooks.idle != nullptr)
        Look_hooks.idle(lk->mbx, 0);
    lk->mbxproc = Look_hooks.proc != nullptr ? Look_hooks.proc(lk->mbx) : nullptr;
    if (lk->mbxproc != nullptr)
        suspend(lk->mbxproc);
    lk->chatting = true;
    lk->chat = newproc("CHAT Server", CHAT_STACK, chat_server, lk->s, lk, Curproc, 0);
}

static void chat_end(struct look *lk) {
    if (!lk->chatting)
        return;
    lk->chatting = false;
    if (lk->chat != nullptr)
        killproc(lk->chat);
    lk->chat = nullptr;
    struct usock *up = itop(lk->s);
    if (up != nullptr) {
        up->look = Curproc;
        usputs(lk->s, "*** BACK in mailbox\n");
        usflush(lk->s);
    }
    if (lk->mbxproc != nullptr)
        resume(lk->mbxproc);
    lk->mbxproc = nullptr;
    if (Look_hooks.idle != nullptr && up != nullptr)
        Look_hooks.idle(lk->mbx, 1);
}

int dolook(int, char *argv[], void *) {
    if (!from_console())
        return 1;
    struct look lk {};
    char label[64];
    lk.s = Look_hooks.find != nullptr
               ? Look_hooks.find(argv[1], label, sizeof label, &lk.mbx)
               : -1;
    if (lk.s == -1) {
        lk.mbx = nullptr;
        lk.s = atoi(argv[1]);
        snprintf(label, sizeof label, "socket %d", lk.s);
    }
    struct usock *up = itop(lk.s);
    if (up == nullptr) {
        k_tputs("User socket error!\n");
        return 1;
    }
    if (up->look != nullptr) {
        tprintf("Already looking at %s\n", label);
        return 1;
    }
    if (look_console_sock(lk.s)) {
        k_tputs("Can not look at myself!\n");
        return 1;
    }
    struct session *sp = newsession(label, LOOK, SPLIT);
    if (sp == nullptr) {
        k_tputs("Too many sessions\n");
        return 1;
    }
    look_watch(lk.s, Curproc);
    tprintf("%s session %d looking at %s\n", Sestypes[sp->type], sp->num, label);
    tflush();

    char line[LOOK_LINE];
    while (recvline(Curproc->input, line, sizeof line) != -1) {
        if (itop(lk.s) == nullptr)
            break;
        char c1 = line[0] == '/' ? static_cast<char>(line[1] | 0x20) : '\0';
        if (c1 == '?' || c1 == 'h') {
            k_tputs("<Cmds>: /c-chat /m-msg /q-quit\n");
        } else if (c1 == 'b' || c1 == 'q') {
            if (!lk.chatting)
                break;
            chat_end(&lk);
        } else if (c1 == 'm' && !lk.chatting) {
            const char *text = line + 2;
            while (*text == ' ')
                text++;
            usprintf(lk.s, "<sysop>: %s", text);
            usflush(lk.s);
        } else if (c1 == 'c' && !lk.chatting) {
            if (lk.mbx != nullptr)
                chat_start(&lk);
        } else if (lk.chatting) {
            usprintf(lk.s, "<sysop>: %s", line);
            usflush(lk.s);
        }
        tflush();
    }

    const char *why = itop(lk.s) != nullptr ? sockerr(lk.s) : nullptr;
    tprintf("%s session %u closed: %s\n", Sestypes[sp->type], static_cast<unsigned>(sp->num),
            why != nullptr ? why : "EOF");
    tflush();
    chat_end(&lk);
    if (struct usock *w = itop(lk.s); w != nullptr && w->look == Curproc)
        w->look = nullptr;
    keywait(nullptr, 0);
    if (sp->type == LOOK && sp->proc == Curproc)
        freesession(sp);
    return 0;
}
