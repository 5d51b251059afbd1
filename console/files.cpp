// File-name settings and the root directory.
//
// main() -> [-d] initroot() -> rootdircat() for every setting, and
// main() -> [-f] assign_filenames(), in command-line order. Both run in the
// main process during option parsing, before the kernel is up, so they print
// straight to the host's standard output and never wait.
//
// Every setting starts as a default in a static array. A value made here
// (by initroot or assign_filenames) is a heap string, and only such a value
// is freed when it is replaced: other modules may point a setting at memory
// of their own, and that is never handed to k_free.
#include "console/main.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "kernel/alloc.h"

#define NFILE(var, def)                                                                  \
    static char var##_default[] = def;                                                   \
    char *var = var##_default

NFILE(Startup, "./autoexec.lum");
NFILE(Userfile, "./ftpusers");
NFILE(Hostfile, "./net.rc");
NFILE(Spoolqdir, "./spool");
NFILE(Maillog, "./spool/mail.log");
NFILE(Mailspool, "./spool/mail");
NFILE(Mailqdir, "./spool/mqueue");
NFILE(LogsDir, "./logs");
NFILE(Mailqueue, "./spool/mqueue/*.wrk");
NFILE(Routeqdir, "./spool/rqueue");
NFILE(Alias, "./alias");
NFILE(Dfile, "./domain.txt");
NFILE(Fdir, "./finger");
NFILE(Fdbase, "./finger/dbase.dat");
NFILE(Pdbase, "./spool/names.dat");
NFILE(Rewritefile, "./spool/rewrite");
NFILE(Onexit, "./onexit.lum");
NFILE(Ftpmotd, "./spool/ftpmotd.txt");
NFILE(CmdsHelpdir, "./help");
NFILE(Helpdir, "./spool/help");
NFILE(Signature, "./spool/signatur");
NFILE(Historyfile, "./spool/history");
NFILE(Motdfile, "./spool/motd.txt");
NFILE(Arealist, "./spool/areas");
NFILE(UDefaults, "./spool/users.dat");
NFILE(UDefbak, "./spool/users.bak");
NFILE(Mregfile, "./spool/mreg.txt");
NFILE(Popusers, "./popusers");
NFILE(Forwardfile, "./spool/forward.bbs");
NFILE(Netromfile, "./netrom.sav");
NFILE(Expirefile, "./spool/expire.dat");
NFILE(rootdir, ".");

// The names are what a -f file uses; the order is the documented one.
const struct nfile Nfiles[] = {
    {"Startup", &Startup},         {"Userfile", &Userfile},
    {"Hostfile", &Hostfile},       {"Spoolqdir", &Spoolqdir},
    {"Maillog", &Maillog},         {"Mailspool", &Mailspool},
    {"Mailqdir", &Mailqdir},       {"LogsDir", &LogsDir},
    {"Mailqueue", &Mailqueue},     {"Routeqdir", &Routeqdir},
    {"Alias", &Alias},             {"Dfile", &Dfile},
    {"Fdir", &Fdir},               {"Fdbase", &Fdbase},
    {"Pdbase", &Pdbase},           {"Rewritefile", &Rewritefile},
    {"Onexit", &Onexit},           {"Ftpmotd", &Ftpmotd},
    {"CmdsHelpdir", &CmdsHelpdir}, {"Helpdir", &Helpdir},
    {"Signature", &Signature},     {"Historyfile", &Historyfile},
    {"Motdfile", &Motdfile},       {"Arealist", &Arealist},
    {"UDefaults", &UDefaults},     {"UDefbak", &UDefbak},
    {"Mregfile", &Mregfile},       {"Popusers", &Popusers},
    {"Forwardfile", &Forwardfile}, {"Netromfile", &Netromfile},
    {"Expirefile", &Expirefile},   {nullptr, nullptr},
};

#define NNFILES (sizeof(Nfiles) / sizeof(Nfiles[0]) - 1)

int Rootset;
int Filesassigned;

static char *Nfiles_owned[NNFILES]; // the heap value we last stored, per entry
static char *Rootdir_owned;

static void nfiles_set(size_t i, char *value)
{
    if (*Nfiles[i].value == Nfiles_owned[i])
        k_free(Nfiles_owned[i]);
    *Nfiles[i].value = value;
    Nfiles_owned[i] = value;
}

static void rootdir_set(const char *root)
{
    char *copy = k_strdup(root);
    if (rootdir == Rootdir_owned)
        k_free(Rootdir_owned);
    rootdir = Rootdir_owned = copy;
}

// Deliberate: always a fresh heap string (the caller frees it with k_free),
// also when the root is empty and the name comes back unchanged, so that
// every caller owns its result the same way.
char *rootdircat(const char *filename)
{
    if (filename == nullptr)
        filename = "";
    if (rootdir == nullptr || rootdir[0] == '\0')
        return k_strdup(filename);

    size_t n = strlen(rootdir) + 1 + strlen(filename) + 1;
    char *buf = static_cast<char *>(mallocw(n));
    snprintf(buf, n, "%s/%s", rootdir, filename);

    // In place: the write position never passes the read position. After
    // each "/" copied, further "/" and "./" steps add nothing to the path
    // and are dropped ("a/./b", "a//b" -> "a/b"; "a/.b", "a/../b" stay).
    const char *src = buf;
    char *dst = buf;
    while (*src != '\0') {
        *dst++ = *src++;
        if (dst[-1] != '/')
            continue;
        for (;;) {
            if (src[0] == '/')
                src++;
            else if (src[0] == '.' && src[1] == '/')
                src += 2;
            else
                break;
        }
    }
    *dst = '\0';
    return buf;
}

void initroot(const char *root)
{
    if (Filesassigned) {
        printf("-f option used, -d ignored !\n");
        fflush(stdout);
        return;
    }
    if (root == nullptr)
        return;
    size_t n = strlen(root);
    if (n > 0 && root[n - 1] == '/') {
        // Deliberate: the change of root is checked. Going on after a failed
        // chroot would run the station against the host's real tree with
        // every setting made absolute from "/"; and after a chroot the
        // working directory must be moved inside, or "." still names a
        // directory outside the new root.
        if (chroot(root) != 0 || chdir("/") != 0) {
            fprintf(stderr, "Cannot change the root directory to %s: %s\n", root,
                    strerror(errno));
            exit(1);
        }
        rootdir_set("/");
    } else {
        rootdir_set(root);
    }
    for (size_t i = 0; i < NNFILES; i++)
        nfiles_set(i, rootdircat(*Nfiles[i].value));
    Rootset = 1;
}

// Reads one line into buf (cap bytes), without its newline. The rest of a
// longer line is read and dropped. Returns false at end of file.
static bool files_readline(FILE *fp, char *buf, size_t cap)
{
    size_t n = 0;
    int c;
    bool any = false;
    while ((c = getc(fp)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (n + 1 < cap)
            buf[n++] = static_cast<char>(c);
    }
    buf[n] = '\0';
    return any;
}

void assign_filenames(const char *config)
{
    char *path = k_strdup(config);
    for (char *cp = path; *cp != '\0'; cp++)
        if (*cp == '\\')
            *cp = '/';

    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        printf("Cannot open %s\n", path);
        fflush(stdout);
        k_free(path);
        return;
    }
    // Deliberate: a line longer than 127 characters keeps its first 127 and
    // the rest is dropped, rather than being read as a line of its own that
    // could assign a setting nobody wrote on a line.
    char line[128];
    int lineno = 0;
    while (files_readline(fp, line, sizeof(line))) {
        lineno++;
        if (line[0] == '#')
            continue;
        line[strcspn(line, "\r")] = '\0';
        for (char *cp = line; *cp != '\0'; cp++)
            if (*cp == '\t')
                *cp = ' ';
        char *name = line + strspn(line, " ");
        if (*name == '\0')
            continue;
        char *eq = strchr(name, '=');
        if (eq == nullptr) {
            printf("Need '=', line %d of %s.\n", lineno, path);
            continue;
        }
        *eq = '\0';
        name[strcspn(name, " ")] = '\0';
        char *value = eq + 1;
        value += strspn(value, " ");
        value[strcspn(value, " ")] = '\0';
        if (*value == '\0')
            continue;
        for (size_t i = 0; i < NNFILES; i++) {
            if (strcmp(Nfiles[i].name, name) == 0) {
                nfiles_set(i, k_strdup(value));
                break;
            }
        }
    }
    fflush(stdout);
    fclose(fp);
    k_free(path);
    Filesassigned = 1;
}
