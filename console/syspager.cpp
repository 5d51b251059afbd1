// Showing files: help, more, tail and taillog.
//
// At the console, dohelp()/domore() -> more_spawn() -> process "more" ->
// more_proc(): a More session of its own (echo and editing off, so every
// key arrives at once) -> more_show() pages with keywait() -> keywait() ->
// freesession(); the prompt returns at once. Anywhere else (command files,
// remote sysop sessions, redirected output) more_show() writes the whole
// file straight to the caller. dotail()/dotaillog() -> tail_show() print
// the last lines of a file in the caller.
//
// Files named by the operator are taken relative to the command session's
// current directory; help files and the log are settings, relative to where
// the station was started.
#include "console/syscmd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "console/cmdparse.h"
#include "console/filecmd.h"
#include "console/main.h"
#include "console/session.h"
#include "kernel/alloc.h"
#include "kernel/files.h"
#include "kernel/kernel.h"
#include "socket/sockio.h"

#define MORE_STACK 512     // 16-bit words, like a command with its own stack
#define MORE_LINE 128      // bytes read per displayed line, terminator included
#define TAIL_BYTES 2000    // bytes from the end of the file that tail looks at

static int pager_console(void);
static int more_spawn(char *path, const char *title, const char *search);
static void more_proc(int argc, void *argv, void *p);
static int more_show(const char *path, const char *shown, const char *search,
                     struct session *sp);
static int tail_show(const char *path, const char *shown);

// ---- help ----

int dohelp(int argc, char *argv[], void *) {
    const char *topic = "help";
    if (argc > 1 && argv[1][0] != '\0' && strcmp(argv[1], "?") != 0) {
        // Case matters here, unlike command lookup: help files are named
        // after the commands exactly.
        size_t len = strlen(argv[1]);
        const struct cmds *cmdp = Topcmds;
        while (cmdp->name != nullptr && strncmp(cmdp->name, argv[1], len) != 0)
            cmdp++;
        if (cmdp->name == nullptr) {
            k_tputs("Unknown command; type \"?\" for list\n");
            return 0;
        }
        topic = cmdp->name;
    }
    size_t dl = strlen(CmdsHelpdir), tl = strlen(topic);
    char *path = static_cast<char *>(mallocw(dl + tl + 2));
    memcpy(path, CmdsHelpdir, dl);
    path[dl] = '/';
    memcpy(path + dl + 1, topic, tl + 1);
    if (pager_console())
        return more_spawn(path, path, nullptr);
    int r = more_show(path, path, nullptr, nullptr);
    k_free(path);
    return r;
}

// ---- more ----

// The pager for other commands' files (`dir`): like `more`, but in the
// caller's process, returning once the file has been shown.
static int more_file(const char *path, const char *title) {
    if (!pager_console())
        return more_show(path, title, nullptr, nullptr);
    struct session *sp = newsession(title, MORE, 0);
    if (sp == nullptr) {
        k_tputs("Too many sessions\n");
        return 1;
    }
    sp->ttystate.echo = sp->ttystate.edit = 0;
    int r = more_show(path, title, nullptr, sp);
    keywait(nullptr, 0);
    freesession(sp);
    return r;
}

static const bool Show_file_set = (Show_file = more_file, true);

int domore(int argc, char *argv[], void *) {
    char *path = syscmd_fname(argv[1]);
    const char *search = argc > 2 ? argv[2] : nullptr;
    if (pager_console())
        return more_spawn(path, argv[1], search);
    int r = more_show(path, argv[1], search, nullptr);
    k_free(path);
    return r;
}

// True when the caller is the operator at the console with the output on
// the screen: output redirected to a file gets the file itself, unpaged.
static int pager_console(void) {
    return from_console() && Curproc->output == Command->output;
}

// Starts the process "more" on heap copies: path (taken over), the session
// name (also the name errors show) and the search string. 0, or 1 when no process could be made.
static int more_spawn(char *path, const char *title, const char *search) {
    int n = search != nullptr ? 3 : 2;
    char **args = static_cast<char **>(mallocw(static_cast<size_t>(n) * sizeof(char *)));
    args[0] = path;
    args[1] = k_strdup(title);
    if (search != nullptr)
        args[2] = k_strdup(search);
    // The kernel frees the strings and the array when the process ends.
    if (newproc("more", MORE_STACK, more_proc, n, args, nullptr, 1) == nullptr) {
        for (int i = 0; i < n; i++)
            k_free(args[i]);
        k_free(args);
        return 1;
    }
    return 0;
}

// Process "more": args are the path, the session name and maybe the search
// string.
static void more_proc(int argc, void *argv, void *) {
    char **args = static_cast<char **>(argv);
    struct session *sp = newsession(args[1], MORE, 0);
    if (sp == nullptr) {
        k_tputs("Too many sessions\n");
        return;
    }
    sp->ttystate.echo = sp->ttystate.edit = 0;
    more_show(args[0], args[1], argc > 2 ? args[2] : nullptr, sp);
    // The operator reads the end (or the error) before the screen goes.
    keywait(nullptr, 0);
    freesession(sp);
}

// Writes the file to the caller's output, only the lines containing search
// when it is given. With a session, stops after each screenful at
// "--more--": q, Q or the end of input stop; CR or LF shows one more line;
// tab clears the screen and shows a page; any other key shows the next page.
// 0, or 1 when the file cannot be read (reported with the name `shown`).
static int more_show(const char *path, const char *shown, const char *search,
                     struct session *sp) {
    FILE *fp = syscmd_fopen(path);
    if (fp == nullptr) {
        syscmd_cantread(shown, errno);
        return 1;
    }
    int page = Numrows - StatusLines - 1;
    if (page < 1)
        page = 1;
    int row = page;
    char buf[MORE_LINE];
    while (fgets(buf, sizeof buf, fp) != nullptr) {
        if (search != nullptr && strstr(buf, search) == nullptr)
            continue;
        if (k_tputs(buf) == -1)
            break; // the reader is gone
        if (sp == nullptr || --row > 0)
            continue;
        int c = keywait("--more--", 0);
        if (c == -1 || c == 'q' || c == 'Q')
            break;
        if (c == '\r' || c == '\n') {
            row = 1;
        } else {
            if (c == '\t')
                syscmd_clrscr();
            row = page;
        }
    }
    fclose(fp);
    return 0;
}

// ---- tail ----

int dotail(int, char *argv[], void *) {
    char *path = syscmd_fname(argv[1]);
    int r = tail_show(path, argv[1]);
    k_free(path);
    return r;
}

int dotaillog(int, char *[], void *) {
    const char *name = logfile_name();
    return tail_show(name, name);
}

// Prints the end of the file: of its last TAIL_BYTES bytes, the part after
// the line feed that is the (rows - 6)th from the end (the file's final line
// feed counts), or all of them; then a line feed. 0, or -1 when the file
// cannot be read (reported with the name `shown`).
static int tail_show(const char *path, const char *shown) {
    FILE *fp = syscmd_fopen(path);
    if (fp == nullptr) {
        syscmd_cantread(shown, errno);
        return -1;
    }
    std::vector<char> buf(TAIL_BYTES);
    size_t n = 0;
    int err = 0;
    if (fseek(fp, 0, SEEK_END) != 0) {
        err = errno;
    } else {
        long size = ftell(fp);
        long from = size > TAIL_BYTES ? size - TAIL_BYTES : 0;
        if (size < 0 || fseek(fp, from, SEEK_SET) != 0) {
            err = errno;
        } else {
            n = fread(buf.data(), 1, buf.size(), fp);
            if (ferror(fp))
                err = errno != 0 ? errno : EIO;
        }
    }
    fclose(fp);
    if (err != 0) {
        syscmd_cantread(shown, err);
        return -1;
    }
    int want = Numrows - StatusLines - 6;
    if (want < 1)
        want = 1; // a tiny screen still shows the last line
    size_t start = 0;
    int count = 0;
    for (size_t i = n; i-- > 0;) {
        if (buf[i] == '\n' && ++count == want) {
            start = i + 1;
            break;
        }
    }
    // Byte by byte: a file may hold NULs, which k_tputs would stop at.
    for (size_t i = start; i < n; i++)
        if (tputc(static_cast<unsigned char>(buf[i])) == -1)
            return 0;
    tputc('\n');
    return 0;
}
