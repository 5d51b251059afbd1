// File names against the station's own current directory.
//
// make_fname() returns a static buffer, so a caller that needs two names
// copies the first before it resolves the second. The console's file
// commands built on these live in console/filecmd.cpp.
#include "kernel/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/alloc.h"


void undosify(char *s) {
    for (; s != nullptr && *s != '\0'; s++)
        if (*s == '\\')
            *s = '/';
}

// Deliberate: crunch takes the capacity of buf. Paths come from users and
// remote peers, and a two-argument form could only trust buf to be large
// enough.
int crunch(char *buf, const char *path, size_t size) {
    size_t len = strlen(buf);
    const char *cp = path;
    for (;;) {
        while (*cp == '/')
            cp++;
        if (*cp == '\0')
            return 0;
        size_t n = strcspn(cp, "/");
        if (n == 1 && cp[0] == '.') {
            // stays here
        } else if (n == 2 && cp[0] == '.' && cp[1] == '.') {
            char *slash = strrchr(buf, '/');
            if (slash != nullptr) {
                *slash = '\0';
                len = static_cast<size_t>(slash - buf);
            }
        } else {
            if (len + 1 + n >= size)
                return -1;
            buf[len++] = '/';
            memcpy(buf + len, cp, n);
            len += n;
            buf[len] = '\0';
        }
        cp += n;
    }
}

char *pathname(const char *cd, const char *path) {
    if (cd == nullptr || path == nullptr)
        return nullptr;
    while (*cd == ' ' || *cd == '\t')
        cd++;
    while (*path == ' ' || *path == '\t')
        path++;
    if (*path == '\0')
        return k_strdup(cd);
    // Each component gains at most one "/", so this always fits.
    size_t size = strlen(cd) + strlen(path) + 3;
    char *buf = static_cast<char *>(mallocw(size));
    char *work = k_strdup(path);
    undosify(work);
    buf[0] = '\0';
    // A path with a leading "/" is taken from the root, as make_fname and
    // dir_ok take it; the callers then check it against the user's
    // permitted directories.
    if (work[0] != '/') {
        char *cdw = k_strdup(cd);
        undosify(cdw);
        crunch(buf, cdw, size);
        k_free(cdw);
    }
    crunch(buf, work, size);
    k_free(work);
    if (buf[0] == '\0') {
        buf[0] = '/';
        buf[1] = '\0';
    }
    return buf;
}

char *firstpath(const char *paths) {
    if (paths == nullptr)
        return nullptr;
    const char *tab = strchr(paths, '\t');
    if (tab != nullptr) {
        paths = tab + 1;
        while (*paths == ' ')
            paths++;
    }
    size_t n = strcspn(paths, " ;\t");
    auto *cp = static_cast<char *>(mallocw(n + 1));
    memcpy(cp, paths, n);
    cp[n] = '\0';
    return cp;
}

char *make_fname(const char *curdir, char *fname) {
    static char result[FNAME_MAX + 1];
    if (curdir == nullptr || fname == nullptr)
        return nullptr;
    undosify(fname);
    if (fname[0] == '/') {
        if (strlen(fname) > FNAME_MAX) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        return fname;
    }
    size_t len = strlen(curdir);
    if (len > FNAME_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    memcpy(result, curdir, len + 1);
    undosify(result);
    if (len > 0 && result[len - 1] == '/')
        result[len - 1] = '\0'; // the root becomes "", as crunch expects
    if (crunch(result, fname, sizeof result) == -1) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return result;
}

char *make_dir_path(int count, char *arg, char *curdir) {
    // Own storage: make_fname may return its argument itself.
    static char path[FNAME_MAX + 2];
    undosify(curdir);
    if (count < 2 || arg == nullptr) {
        strcpy(path, "*");
    } else {
        undosify(arg);
        size_t len = strlen(arg);
        bool star = len > 0 && (arg[len - 1] == '/' || arg[len - 1] == ':');
        if (len + (star ? 1 : 0) > FNAME_MAX) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        memcpy(path, arg, len + 1);
        if (star)
            strcat(path, "*");
    }
    char *cp = make_fname(curdir, path);
    // Deliberate: ".." from the root resolves to "", which the listing
    // would take as "list the host working directory"; it means the root.
    if (cp != nullptr && cp[0] == '\0')
        return strcpy(path, "/");
    return cp;
}

int dir_ok(char *newpath, struct cur_dirs *dirs) {
    char cand[FNAME_MAX + 1];
    if (newpath == nullptr || dirs == nullptr) {
        errno = EINVAL;
        return 0;
    }
    undosify(newpath);
    cand[0] = '\0';
    // Deliberate: an absolute argument is tidied like a relative one, so
    // "cd /tmp/" or "cd /a/../b" keeps the directory free of a trailing "/"
    // and of "." and ".." components (the form every name is resolved from).
    if (newpath[0] != '/' && dirs->dir != nullptr) {
        size_t len = strlen(dirs->dir);
        if (len > FNAME_MAX) {
            errno = ENAMETOOLONG;
            return 0;
        }
        memcpy(cand, dirs->dir, len + 1);
        if (len > 0 && cand[len - 1] == '/')
            cand[len - 1] = '\0';
    }
    if (crunch(cand, newpath, sizeof cand) == -1) {
        errno = ENAMETOOLONG;
        return 0;
    }
    if (cand[0] != '/') {
        size_t len = strlen(cand);
        if (len + 1 > FNAME_MAX) {
            errno = ENAMETOOLONG;
            return 0;
        }
        memmove(cand + 1, cand, len + 1);
        cand[0] = '/';
    }
    struct stat st;
    if (stat(cand, &st) == -1)
        return 0;
    // Deliberate: only a directory is accepted. A plain file as current
    // directory would make every later name resolve to nothing.
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return 0;
    }
    k_free(dirs->dir);
    dirs->dir = k_strdup(cand);
    return 1;
}

char *init_dirs(struct cur_dirs *dirs) {
    char buf[1024];
    if (dirs == nullptr)
        return nullptr;
    dirs->dir = k_strdup(getcwd(buf, sizeof buf) != nullptr ? buf : "/");
    return dirs->dir;
}

void free_dirs(struct cur_dirs *dirs) {
    if (dirs == nullptr)
        return;
    k_free(dirs->dir);
    dirs->dir = nullptr;
}
