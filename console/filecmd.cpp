// The console's file commands: cd, dir, delete, rename, copy, mkdir, rmdir.
//
// A command handler -> make_fname(command session's directory, argument)
// -> host call -> tprintf of the outcome. `cd` goes through dir_ok(), `dir`
// through make_dir_path() and the listing code in kernel/dirlist.cpp.
// Handlers run in the caller's process; only `copy` waits (a yield every 256
// bytes) and `dir` typed at the console runs in a process "dir" of its own.
#include "console/filecmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/session.h"
#include "kernel/alloc.h"
#include "kernel/files.h"
#include "socket/cmdarg.h"
#include "socket/sockio.h"

static void dir_proc(int argc, void *argv, void *p);

// The console's file commands always work in the command session's
// directory. Without one (unit tests, a station without a console) they use
// the host working directory as it was at first use.
static struct cur_dirs *cmd_dirs(void) {
    static struct cur_dirs fallback;
    if (Command != nullptr && Command->curdirs != nullptr && Command->curdirs->dir != nullptr)
        return Command->curdirs;
    if (fallback.dir == nullptr)
        init_dirs(&fallback);
    return &fallback;
}

static int too_long(const char *typed) {
    tprintf("Name too long: %s\n", typed);
    return 1;
}

int docd(int argc, char *argv[], void *) {
    struct cur_dirs *dirs = cmd_dirs();
    if (argc > 1) {
        errno = 0;
        if (!dir_ok(argv[1], dirs)) {
            if (errno == ENAMETOOLONG)
                return too_long(argv[1]);
            tprintf("Invalid Drive/Directory - %s\n", argv[1]);
            return 1;
        }
    }
    tprintf("Local Directory - %s\n", dirs->dir);
    return 0;
}

static void dir_proc(int argc, void *argv, void *p) {
    dircmd(argc, static_cast<char **>(argv), p);
}

int dodir(int argc, char *argv[], void *p) {
    if (!from_console())
        return dircmd(argc, argv, p);
    // Typed at the console: list in a process of its own, so the prompt
    // comes back while the listing is shown.
    auto **copy = static_cast<char **>(mallocw(static_cast<size_t>(argc + 1) * sizeof(char *)));
    for (int i = 0; i < argc; i++)
        copy[i] = k_strdup(argv[i]);
    copy[argc] = nullptr;
    if (newproc("dir", 1024, dir_proc, argc, copy, p, 1) == nullptr) {
        for (int i = 0; i < argc; i++)
            k_free(copy[i]);
        k_free(copy);
        return 1;
    }
    return 0;
}

int (*Show_file)(const char *path, const char *title);

int dircmd(int argc, char *argv[], void *) {
    char *path = make_dir_path(argc, argc > 1 ? argv[1] : nullptr, cmd_dirs()->dir);
    if (path == nullptr)
        return too_long(argc > 1 ? argv[1] : "");
    // The listing goes into a named temporary file that the pager of `more`
    // shows; the pager runs in this process, so the file is still there.
    char tmp[] = "/tmp/krovdirXXXXXX";
    int fd = mkstemp(tmp);
    FILE *fp = fd == -1 ? nullptr : fdopen(fd, "w");
    if (fp == nullptr) {
        tprintf("Can't list %s: %s\n", path, strerror(errno));
        if (fd != -1) {
            close(fd);
            unlink(tmp);
        }
        return 1;
    }
    std::string title = path; // path is a static result; the pager may wait
    getdir(path, 1, fp);
    fclose(fp);
    int r = 0;
    if (Show_file != nullptr) {
        r = Show_file(tmp, title.c_str());
    } else if ((fp = fopen(tmp, "r")) != nullptr) {
        char line[512];
        while (fgets(line, sizeof line, fp) != nullptr)
            if (k_tputs(line) == -1)
                break;
        fclose(fp);
    }
    unlink(tmp);
    return r;
}

int dodelete(int argc, char *argv[], void *) {
    const char *cd = cmd_dirs()->dir;
    for (int i = 1; i < argc; i++) {
        char *name = make_fname(cd, argv[i]);
        if (name == nullptr) {
            too_long(argv[i]);
            continue;
        }
        if (unlink(name) == -1)
            tprintf("Can't delete %s: %s\n", name, strerror(errno));
    }
    return 0;
}

int dorename(int, char *argv[], void *) {
    const char *cd = cmd_dirs()->dir;
    char from[FNAME_MAX + 1];
    char *cp = make_fname(cd, argv[1]);
    if (cp == nullptr)
        return too_long(argv[1]);
    snprintf(from, sizeof from, "%s", cp);
    char *to = make_fname(cd, argv[2]);
    if (to == nullptr)
        return too_long(argv[2]);
    if (rename(from, to) == -1)
        tprintf("Can't rename: %s\n", strerror(errno));
    return 0;
}

int docopy(int, char *argv[], void *) {
    const char *cd = cmd_dirs()->dir;
    char from[FNAME_MAX + 1], to[FNAME_MAX + 1];
    char *cp = make_fname(cd, argv[1]);
    if (cp == nullptr)
        return too_long(argv[1]);
    snprintf(from, sizeof from, "%s", cp);
    cp = make_fname(cd, argv[2]);
    if (cp == nullptr)
        return too_long(argv[2]);
    snprintf(to, sizeof to, "%s", cp);

    FILE *in = fopen(from, "rb");
    if (in == nullptr) {
        tprintf("Can't open %s: %s\n", from, strerror(errno));
        return 1;
    }
    // Deliberate: opening the destination for writing truncates it, so a
    // copy of a file onto itself (same name, another path to it, a symbolic
    // or hard link) would destroy the source: compare device and inode first.
    struct stat sst, dst;
    if (fstat(fileno(in), &sst) == 0 && stat(to, &dst) == 0 && sst.st_dev == dst.st_dev &&
        sst.st_ino == dst.st_ino) {
        tprintf("Can't copy %s onto itself\n", from);
        fclose(in);
        return 1;
    }
    FILE *out = fopen(to, "wb");
    if (out == nullptr) {
        tprintf("Can't open %s: %s\n", to, strerror(errno));
        fclose(in);
        return 1;
    }
    char buf[256];
    bool failed = false;
    for (;;) {
        size_t n = fread(buf, 1, sizeof buf, in);
        if (n > 0 && fwrite(buf, 1, n, out) != n) {
            failed = true;
            break;
        }
        if (n < sizeof buf) {
            failed = ferror(in) != 0;
            break;
        }
        pwait(nullptr); // a long copy must not hold the processor
    }
    fclose(in);
    // What was written stays; a full disk may only show at the final flush.
    if (fclose(out) != 0)
        failed = true;
    if (failed)
        tprintf("Copy failed!\n");
    return 0;
}

int domkd(int, char *argv[], void *) {
    char *name = make_fname(cmd_dirs()->dir, argv[1]);
    if (name == nullptr)
        return too_long(argv[1]);
    if (mkdir(name, 0755) == -1)
        tprintf("Can't make %s: %s\n", name, strerror(errno));
    return 0;
}

int dormd(int, char *argv[], void *) {
    char *name = make_fname(cmd_dirs()->dir, argv[1]);
    if (name == nullptr)
        return too_long(argv[1]);
    if (rmdir(name) == -1)
        tprintf("Can't remove %s: %s\n", name, strerror(errno));
    return 0;
}
