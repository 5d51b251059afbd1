// Command interpreter: words, escapes, table lookup, redirection, dispatch.
//
// cmdparse() -> cmd_tokenize() (stringparse() for quoted words) -> keyboard
// lock -> cmd_lookup() -> "> file" redirection -> argument check -> the
// handler, called directly or started by cmd_spawn() in its own process.
// Lookup, dispatch, subcmd() and the set* functions live below the protocols
// in socket/cmdarg.cpp.
//
// Everything here runs in the calling process and waits only inside a
// handler or inside the stream output calls (send_mbuf flow control). No
// data is shared with the tick.
//
// Text that comes from the command line (words, file names) is printed with
// k_tputs rather than through a format, because one formatted write is
// limited to 255 characters and a longer result restarts the station.
#include "console/cmdparse.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "console/main.h"
#include "console/session.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "socket/socket.h"
#include "socket/sockio.h"



enum { CMD_WORDS = 0, CMD_COMMENT = 1, CMD_REJECT = -1 };

static char *stringparse(char *s);
static int cmd_tokenize(char *line, char *argv[], int *argcp);
static int cmd_lockexempt(const struct proc *pp);

int Cmdfile_depth;
const struct cmds *Topcmds;



int cmdparse(const struct cmds cmds[], char *line, void *p) {
    char *argv[NARG + 1];
    int argc = 0;

    switch (cmd_tokenize(line, argv, &argc)) {
    case CMD_COMMENT:
        return 0;
    case CMD_REJECT:
        return -1;
    }

    int console = from_console();

    if (console && Kblocked && !cmd_lockexempt(Curproc)) {
        // Deliberate: a missing password never matches, instead of being
        // dereferenced; the lock command refuses to lock without one.
        if (Kbpasswd != nullptr && strcmp(argv[0], Kbpasswd) == 0) {
            Kblocked = 0;
            Command->ttystate.echo = 1;
        } else {
            k_tputs("\nKeyboard remains locked\n");
        }
        return 0;
    }

    const struct cmds *cmdp = cmd_lookup(cmds, argv[0]);
    if (cmdp == nullptr) {
        const struct cmds *end = cmds;
        while (end->name != nullptr)
            end++;
        if (end->argc_errmsg != nullptr) {
            k_tputs(end->argc_errmsg);
            k_tputs("\n");
        }
        return -1;
    }

    // Redirection is a console convenience only: in command files and remote
    // sessions ">" and its file name reach the handler as ordinary words.
    int fsock = -1;
    int saved_output = -1;
    int saved_flowmode = 0;
    struct proc *self = Curproc;
    if (console && argc > 2 &&
        (strcmp(argv[argc - 2], ">") == 0 || strcmp(argv[argc - 2], ">>") == 0)) {
        const char *mode = argv[argc - 2][1] == '\0' ? "w" : "a+";
        fsock = sockfopen(argv[argc - 1], mode);
        if (fsock == -1) {
            int err = errno;
            tprintf("Error %d opening ", err);
            k_tputs(argv[argc - 1]);
            k_tputs("\n");
            return -1;
        }
        saved_output = self->output;
        self->output = fsock;
        // A file must not stop at "--More--" waiting for a key.
        saved_flowmode = Command->flowmode;
        Command->flowmode = 0;
        argc -= 2;
        argv[argc] = nullptr;
    }

    int result = cmd_dispatch(cmdp, argc, argv, p);

    if (fsock != -1) {
        // A command started in its own process holds its own reference to
        // the file socket, so the file stays open until that process ends.
        self->output = saved_output;
        close_s(fsock);
        Command->flowmode = saved_flowmode;
    }
    return result;
}









// ---- helpers ----

// Rewrites the quoted word starting at s (just after its opening quote) in
// place, resolving backslash escapes. Returns where the next word may begin
// (just after the closing quote, or the end of the line), or null when the
// line ends in the middle of an escape.
static char *stringparse(char *s) {
    char *w = s;
    char *r = s;
    while (*r != '\0' && *r != '"') {
        if (*r != '\\') {
            *w++ = *r++;
            continue;
        }
        r++;
        char c = *r++;
        unsigned v;
        switch (c) {
        case '\0':
            return nullptr;
        case 'n': *w++ = '\n'; break;
        case 't': *w++ = '\t'; break;
        case 'v': *w++ = '\v'; break;
        case 'b': *w++ = '\b'; break;
        case 'r': *w++ = '\r'; break;
        case 'f': *w++ = '\f'; break;
        case 'a': *w++ = '\a'; break;
        case 'x':
            if (!isxdigit((unsigned char)*r)) {
                *w++ = 'x'; // no digits: an ordinary escaped letter
                break;
            }
            // Masking each step keeps the low 8 bits of any digit run
            // without overflow.
            for (v = 0; isxdigit((unsigned char)*r); r++) {
                int d = isdigit((unsigned char)*r) ? *r - '0' : tolower((unsigned char)*r) - 'a' + 10;
                v = (v * 16 + (unsigned)d) & 0xff;
            }
            *w++ = (char)v;
            break;
        case '0': case '1': case '2': case '3':
        case '4': case '5': case '6': case '7':
            for (v = (unsigned)(c - '0'); *r >= '0' && *r <= '7'; r++)
                v = (v * 8 + (unsigned)(*r - '0')) & 0xff;
            *w++ = (char)v;
            break;
        default: // \\ \? \' \" and any other character stand for themselves
            *w++ = c;
            break;
        }
    }
    char *next = *r == '"' ? r + 1 : r;
    *w = '\0'; // may overwrite the closing quote; next is already past it
    return next;
}

// Splits line in place into at most NARG words; argv gets a null after the
// last. An empty line gives one empty word.
static int cmd_tokenize(char *line, char *argv[], int *argcp) {
    line[strcspn(line, "\r\n")] = '\0';

    int argc = 0;
    char *cp = line;
    while (argc < NARG) {
        while (*cp == ' ' || *cp == '\t')
            cp++;
        if (*cp == '\0')
            break;
        if (argc == 0 && *cp == '#')
            return CMD_COMMENT;
        if (*cp == '"') {
            argv[argc++] = cp + 1;
            cp = stringparse(cp + 1);
            if (cp == nullptr)
                return CMD_REJECT;
        } else {
            argv[argc++] = cp;
            while (*cp != '\0' && *cp != ' ' && *cp != '\t')
                cp++;
            if (*cp != '\0')
                *cp++ = '\0';
        }
    }
    if (argc == 0)
        argv[argc++] = cp; // the line's terminator: an empty word
    argv[argc] = nullptr;
    *argcp = argc;
    return CMD_WORDS;
}





// Processes that legitimately read console-fed input while the keyboard is
// locked: forwarding and timed commands must keep working.
static int cmd_lockexempt(const struct proc *pp) {
    return pp->name != nullptr &&
           (strcmp(pp->name, "Mbox forwarding") == 0 || strcmp(pp->name, "AT handler") == 0);
}

int donotavail(int, char *argv[], void *) {
    tprintf("%s: command not available in this build\n", argv[0]);
    return 1;
}
