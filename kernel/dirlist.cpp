// Directory search with file attributes, and directory listings.
//
// findfirst() splits the pattern into a directory and a last-component
// pattern, opens the directory and calls findnext(), which reads entries
// until one matches (wildmat) and passes the attribute rules (entry_ok).
// getdir() -> wildcardize() -> nextname() for every entry -> a list sorted by
// fncmp() -> the names-only or long form. All of it runs in the caller and
// never waits.
//
// The private state of a search lives in ffblk.youdontseethis as five longs
// (directory, pattern, DIR*, dirent*, mask); a long holds a pointer on every
// host this builds for (checked below).
#include "kernel/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/alloc.h"

static_assert(sizeof(long) >= sizeof(void *), "search state keeps pointers in longs");

enum { FF_DIR, FF_PAT, FF_STREAM, FF_ENTRY, FF_MASK };

static char *ff_dir(const struct ffblk *ff) {
    return reinterpret_cast<char *>(ff->youdontseethis[FF_DIR]);
}
static char *ff_pat(const struct ffblk *ff) {
    return reinterpret_cast<char *>(ff->youdontseethis[FF_PAT]);
}
static DIR *ff_stream(const struct ffblk *ff) {
    return reinterpret_cast<DIR *>(ff->youdontseethis[FF_STREAM]);
}
static void ff_set(struct ffblk *ff, int slot, const void *v) {
    ff->youdontseethis[slot] = reinterpret_cast<long>(v);
}

// dir and name joined with "/" unless one side is empty or dir is "/".
// Static result; null when it would not fit.
static char *__ff_cat(const char *dir, const char *name) {
    static char buf[1024];
    const char *sep = (*dir == '\0' || *name == '\0' || strcmp(dir, "/") == 0) ? "" : "/";
    int n = snprintf(buf, sizeof buf, "%s%s%s", dir, sep, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return buf;
}

// Whether the entry `name` at host path `full` passes the mask; when it
// does, describe it in ff.
static int entry_ok(struct ffblk *ff, const char *full, const char *name, int mask) {
    if (name[0] == '.' && !(mask & FA_HIDDEN))
        return 0;
    struct stat st;
    if (stat(full, &st) == -1)
        return 0;
    bool isdir = S_ISDIR(st.st_mode), isreg = S_ISREG(st.st_mode);
    if (isdir && !(mask & FA_DIREC))
        return 0;
    if (!isdir && !isreg && !(mask & (FA_HIDDEN | FA_SYSTEM)))
        return 0;
    // The permission classes that apply to the effective user: "other"
    // always, "owner" and "group" when the user is the owner or in the group.
    bool owner = st.st_uid == geteuid(), group = st.st_gid == getegid();
    mode_t bits = st.st_mode & S_IRWXO;
    mode_t wbits = st.st_mode & S_IWOTH;
    if (owner) {
        bits |= st.st_mode & S_IRWXU;
        wbits |= st.st_mode & S_IWUSR;
    }
    if (group) {
        bits |= st.st_mode & S_IRWXG;
        wbits |= st.st_mode & S_IWGRP;
    }
    if (!(mask & FA_SYSTEM) && bits == 0)
        return 0;
    int attr = isdir ? FA_DIREC : (isreg && bits != 0) ? 0 : (FA_HIDDEN | FA_SYSTEM);
    if (name[0] == '.')
        attr |= FA_HIDDEN;
    if (wbits == 0)
        attr |= FA_RDONLY;
    localtime_r(&st.st_mtime, &ff->ff_ftime);
    ff->ff_fsize = static_cast<long>(st.st_size);
    ff->ff_attrib = attr;
    snprintf(ff->ff_name, sizeof ff->ff_name, "%s", name);
    return 1;
}

static bool has_wild(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (s[i] == '*' || s[i] == '?' || s[i] == '[')
            return true;
    return false;
}

int findfirst(const char *pat, struct ffblk *ff, int attr) {
    memset(ff, 0, sizeof *ff);
    ff->youdontseethis[FF_MASK] = attr;
    if (pat == nullptr)
        return -1;
    char *dir = k_strdup(pat[0] == '/' ? "/" : "");
    char last[sizeof ff->ff_name] = "";
    const char *cp = pat;
    for (;;) {
        while (*cp == '/')
            cp++;
        if (*cp == '\0')
            break;
        size_t n = strcspn(cp, "/");
        const char *next = cp + n;
        if (n == 1 && *cp == '.') {
            cp = next;
            continue;
        }
        if (has_wild(cp, n)) {
            while (*next == '/')
                next++;
            if (*next != '\0') {
                k_free(dir); // wildcards only in the last component
                return -1;
            }
            DIR *dp = opendir(*dir != '\0' ? dir : ".");
            if (dp == nullptr) {
                k_free(dir);
                return -1;
            }
            auto *pattern = static_cast<char *>(mallocw(n + 1));
            memcpy(pattern, cp, n);
            pattern[n] = '\0';
            ff_set(ff, FF_DIR, dir);
            ff_set(ff, FF_PAT, pattern);
            ff_set(ff, FF_STREAM, dp);
            return findnext(ff);
        }
        if (n >= sizeof last) {
            k_free(dir);
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(last, cp, n);
        last[n] = '\0';
        char *joined = __ff_cat(dir, last);
        k_free(dir);
        if (joined == nullptr)
            return -1;
        dir = k_strdup(joined);
        cp = next;
    }
    // No wildcard: the whole path names one entry. Nothing stays open, so
    // the following findnext() just reports the end.
    int ok = entry_ok(ff, *dir != '\0' ? dir : ".", last, attr);
    k_free(dir);
    return ok ? 0 : -1;
}

int findnext(struct ffblk *ff) {
    DIR *dp = ff_stream(ff);
    if (dp == nullptr) {
        findlast(ff);
        return -1;
    }
    const char *dir = ff_dir(ff), *pattern = ff_pat(ff);
    int mask = static_cast<int>(ff->youdontseethis[FF_MASK]);
    struct dirent *de;
    while ((de = readdir(dp)) != nullptr) {
        if (!wildmat(de->d_name, pattern, nullptr))
            continue;
        const char *full = __ff_cat(dir, de->d_name);
        if (full != nullptr && entry_ok(ff, full, de->d_name, mask)) {
            ff_set(ff, FF_ENTRY, de);
            return 0;
        }
    }
    findlast(ff);
    return -1;
}

void findlast(struct ffblk *ff) {
    if (ff == nullptr)
        return;
    if (ff_stream(ff) != nullptr)
        closedir(ff_stream(ff));
    k_free(ff_dir(ff));
    k_free(ff_pat(ff));
    for (int i = FF_DIR; i <= FF_ENTRY; i++)
        ff->youdontseethis[i] = 0;
}

int nextname(int command, const char *name, struct ffblk *ff) {
    int r = (command == 0) ? findfirst(name, ff, FA_HIDDEN | FA_SYSTEM | FA_DIREC) : findnext(ff);
    return r == 0;
}

void filedir(const char *name, int times, char *ret_str) {
    static struct ffblk sbuf;
    int r;
    if (times == 0) {
        findlast(&sbuf); // an earlier search left open
        r = findfirst(name, &sbuf, FA_HIDDEN | FA_SYSTEM | FA_DIREC);
    } else {
        r = findnext(&sbuf);
    }
    if (r == 0)
        memcpy(ret_str, sbuf.ff_name, sizeof sbuf.ff_name);
    else
        ret_str[0] = '\0';
}

// --- listings ---

void commas(char *s) {
    size_t len = strlen(s);
    if (len <= 3)
        return;
    size_t ncommas = (len - 1) / 3;
    // From the right: the terminator, then digits in threes with a comma
    // before each group that is not the first.
    char *src = s + len, *dst = s + len + ncommas;
    *dst = '\0';
    for (size_t i = 0; src > s; i++) {
        if (i > 0 && i % 3 == 0)
            *--dst = ',';
        *--dst = *--src;
    }
}

char *wildcardize(const char *path) {
    static char buf[1024];
    static struct ffblk sbuf;
    if (path == nullptr || *path == '\0')
        return strcpy(buf, "*");
    size_t len = strlen(path);
    // Deliberate: only a path without wildcards is taken into a directory.
    // A pattern that happens to match one directory would otherwise get
    // "/*" after a wildcard component, which finds nothing at all.
    if (len <= 1021 && !has_wild(path, len) &&
        findfirst(path, &sbuf, FA_HIDDEN | FA_SYSTEM | FA_DIREC) == 0) {
        bool isdir = (sbuf.ff_attrib & FA_DIREC) != 0;
        findlast(&sbuf);
        if (isdir) {
            // The root "/" (or a path typed with a trailing "/") needs no
            // second separator.
            snprintf(buf, sizeof buf, "%s%s", path, path[len - 1] == '/' ? "*" : "/*");
            return buf;
        }
    }
    if (len >= sizeof buf)
        return const_cast<char *>(path);
    return strcpy(buf, path);
}

struct dirent_item {
    struct dirent_item *next;
    char name[256];
    int attrib;
    long size;
    struct tm t;
};

// Negative when a sorts before b: names are ordered by the part before the
// first "."; on equal parts (and for equal names) a comes first.
static int fncmp(const char *a, const char *b) {
    for (;; a++, b++) {
        if (*a == '.')
            return -1;
        if (*b == '.')
            return 1;
        int ca = static_cast<signed char>(*a), cb = static_cast<signed char>(*b);
        if (ca != cb)
            return ca - cb;
        if (ca == '\0')
            return -1;
    }
}

static void write_entry(FILE *file, const struct dirent_item *e, int n, int full) {
    bool isdir = (e->attrib & FA_DIREC) != 0;
    if (!full) {
        fprintf(file, "%s%s\n", e->name, isdir ? "/" : "");
        return;
    }
    int len = fprintf(file, "%s%s", e->name, isdir ? "/" : "");
    for (; len < 13; len++)
        fputc(' ', file);
    if (isdir) {
        fputs("           ", file);
    } else {
        char size[32];
        snprintf(size, sizeof size, "%ld", e->size);
        commas(size);
        fprintf(file, "%10s ", size);
    }
    fprintf(file, "%2d:%02d %2d/%02d/%02d%s", e->t.tm_hour, e->t.tm_min, e->t.tm_mon + 1,
            e->t.tm_mday, e->t.tm_year % 100, (n % 2) ? "   " : "\n");
}

// The closing line of a long listing for the file system holding path.
static void write_totals(FILE *file, const char *path, int count) {
    char fsq[1024 + 2];
    const char *slash = strrchr(path, '/');
    // Deliberate: a pattern without any "/" lists the host working
    // directory, so that is the file system asked about ("*/." would name
    // nothing).
    if (slash == nullptr)
        strcpy(fsq, ".");
    else
        snprintf(fsq, sizeof fsq, "%.*s.", static_cast<int>(slash - path + 1), path);
    char num[16];
    if (count == 0)
        strcpy(num, "No");
    else
        snprintf(num, sizeof num, "%d", count);
    const char *plural = (count == 1) ? "" : "s";
    struct statvfs vfs;
    if (statvfs(fsq, &vfs) == -1) {
        fprintf(file, "%s file%s.\n", num, plural);
        return;
    }
    unsigned long long bsize = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    char avail[40], total[40];
    snprintf(avail, sizeof avail, "%llu", bsize * static_cast<unsigned long long>(vfs.f_bavail));
    snprintf(total, sizeof total, "%llu", bsize * static_cast<unsigned long long>(vfs.f_blocks));
    commas(avail);
    commas(total);
    fprintf(file, "%s file%s. %s bytes free. Disk size %s bytes.\n", num, plural, avail, total);
}

int getdir(const char *path, int full, FILE *file) {
    // wildcardize's buffer is reused by the next listing: keep a copy.
    char *pattern = k_strdup(wildcardize(path));
    struct dirent_item *list = nullptr;
    int count = 0;
    struct ffblk ff;
    for (int cmd = 0; nextname(cmd, pattern, &ff); cmd = 1) {
        if (strcmp(ff.ff_name, ".") == 0 || strcmp(ff.ff_name, "..") == 0)
            continue;
        auto *e = static_cast<struct dirent_item *>(callocw(1, sizeof(struct dirent_item)));
        memcpy(e->name, ff.ff_name, sizeof e->name);
        e->attrib = ff.ff_attrib;
        e->size = ff.ff_fsize;
        e->t = ff.ff_ftime;
        struct dirent_item **pp = &list;
        while (*pp != nullptr && fncmp(e->name, (*pp)->name) >= 0)
            pp = &(*pp)->next;
        e->next = *pp;
        *pp = e;
        count++;
    }
    int n = 0;
    while (list != nullptr) {
        struct dirent_item *e = list;
        list = e->next;
        write_entry(file, e, ++n, full);
        k_free(e);
    }
    if (full) {
        if (count % 2)
            fputc('\n', file);
        write_totals(file, pattern, count);
    }
    k_free(pattern);
    return 0;
}

FILE *dir(const char *path, int full) {
    FILE *fp = tmpfile();
    if (fp == nullptr)
        return nullptr;
    getdir(path, full, fp);
    rewind(fp);
    return fp;
}
