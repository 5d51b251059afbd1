// Mailbox file commands: D, DU, DM (download), U (upload), W (what), Z
// (zap), all inside the account's permitted directories.
//
// Every name goes through mbx_filecheck() first; files are then opened
// without following a final symbolic link and only regular files are
// sent, so a link placed in a permitted tree cannot lead out of it.
// Everything runs in the session's process and may wait on its socket.
#include "mailbox/mbxfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "apps/ftpserv.h"
#include "kernel/alloc.h"
#include "kernel/files.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "kernel/settings.h"
#include "mailbox/mailbox.h"
#include "mailbox/mbxcmds.h"
#include "mailbox/session.h"
#include "socket/log.h"
#include "socket/socket.h"
#include "socket/sockio.h"

// ---- path checks ----

char *mbx_firstdir(const char *perms) {
    const char *first = perms != nullptr ? perms + strspn(perms, " ") : "";
    size_t n = strcspn(first, ";\t ");
    auto *dir = static_cast<char *>(mallocw(n + 2));
    if (n == 0)
        strcpy(dir, "/");
    else
        snprintf(dir, n + 1, "%s", first);
    return dir;
}

char *mbx_filecheck(const char *perms, const char *name, int op) {
    if (perms == nullptr || name == nullptr)
        return nullptr;
    while (*name == ' ' || *name == '\t')
        name++;
    if (*name == '\0')
        return nullptr;
    // Deliberate: control characters in a name are refused outright; they
    // can only hide what a name really is in the listings and the log.
    for (const char *cp = name; *cp != '\0'; cp++)
        if (iscntrl(static_cast<unsigned char>(*cp)))
            return nullptr;
    // Deliberate: the name is resolved first ("." and ".." folded, relative
    // to the account's first directory), and only the result is checked, so
    // ".." cannot climb out of a permitted prefix; permcheck also refuses a
    // path through a symbolic link below the prefix.
    char *base = mbx_firstdir(perms);
    char *full = pathname(base, name);
    k_free(base);
    if (full == nullptr)
        return nullptr;
    if (!permcheck(perms, op, full)) {
        k_free(full);
        return nullptr;
    }
    return full;
}

// ---- uuencode ----

static char uu_enc(unsigned v) {
    return static_cast<char>((v & 0x3f) + 32);
}

long mbx_uuencode(FILE *fp, unsigned mode, const char *name, int (*put)(const char *, void *),
                  void *arg) {
    char line[80];
    snprintf(line, sizeof line, "begin %03o ", mode & 0777);
    if (put(line, arg) == -1 || put(name, arg) == -1 || put("\n", arg) == -1)
        return -1;
    unsigned char in[45];
    long total = 0;
    size_t n;
    while ((n = fread(in, 1, sizeof in, fp)) > 0) {
        size_t o = 0;
        line[o++] = static_cast<char>(32 + n);
        for (size_t i = 0; i < n; i += 3) {
            unsigned b0 = in[i], b1 = i + 1 < n ? in[i + 1] : 0, b2 = i + 2 < n ? in[i + 2] : 0;
            line[o++] = uu_enc(b0 >> 2);
            line[o++] = uu_enc(((b0 << 4) | (b1 >> 4)) & 0x3f);
            line[o++] = uu_enc(((b1 << 2) | (b2 >> 6)) & 0x3f);
            line[o++] = uu_enc(b2 & 0x3f);
        }
        line[o++] = '\n';
        line[o] = '\0';
        if (put(line, arg) == -1)
            return -1;
        total += static_cast<long>(n);
    }
    snprintf(line, sizeof line, " \nend\nsize %lu\n", static_cast<unsigned long>(total));
    if (put(line, arg) == -1)
        return -1;
    return total;
}

// ---- the commands ----

static int put_tputs(const char *text, void *) {
    return k_tputs(text) == -1 ? -1 : 0;
}

// Deliberate: a final symbolic link is not followed and only regular files
// are opened, whatever the permission list allows.
static FILE *mbx_fopen(const char *name, int flags, const char *mode) {
    int fd = open(name, flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd == -1)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return nullptr;
    }
    FILE *fp = fdopen(fd, mode);
    if (fp == nullptr)
        close(fd);
    return fp;
}

static void denied(void) {
    k_tputs("Permission denied.\n");
}

int dodownload(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -1;
    char *file;
    if (m->stype == 'M') {
        file = k_strdup(Motdfile != nullptr ? Motdfile : "");
    } else {
        if (argc < 2) {
            k_tputs("Usage: D[U] <filename>\n");
            return 0;
        }
        file = mbx_filecheck(m->path, argv[1], RETR_CMD);
        if (file == nullptr) {
            denied();
            return 0;
        }
    }
    m->state = 10;
    k_alarm(0);
    FILE *fp = mbx_fopen(file, O_RDONLY, "r");
    if (fp == nullptr) {
        tprintf("Can't open \"%s\": %s\n", file, strerror(errno));
        k_free(file);
        return 0;
    }
    if (m->stype == 'U') {
        struct stat st;
        unsigned mode = fstat(fileno(fp), &st) == 0 ? static_cast<unsigned>(st.st_mode & 0777) : 0755;
        mbx_uuencode(fp, mode, file, put_tputs, nullptr);
    } else {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf - 1, fp)) > 0) {
            buf[n] = '\0';
            // Text: a NUL inside would cut the line short, so send it raw.
            if (memchr(buf, '\0', n) != nullptr) {
                if (tflush() == -1 ||
                    send_mbuf(m->user, qdata(buf, static_cast<uint16_t>(n)), 0, nullptr, 0) == -1)
                    break;
            } else if (k_tputs(buf) == -1) {
                break;
            }
        }
    }
    fclose(fp);
    k_free(file);
    tflush();
    return 0;
}

int dombupload(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -1;
    if (argc < 2) {
        k_tputs("Usage: U <filename>\n");
        return 0;
    }
    char *file = mbx_filecheck(m->path, argv[1], STOR_CMD);
    if (file == nullptr) {
        denied();
        return 0;
    }
    FILE *fp = mbx_fopen(file, O_WRONLY | O_CREAT | O_TRUNC, "w");
    if (fp == nullptr) {
        tprintf("Can't create \"%s\": %s\n", file, strerror(errno));
        k_free(file);
        return 0;
    }
    log(m->user, "MBOX upload: %s", file);
    m->state = 9;
    tprintf("Send file,  %s", "End with /EX or ^Z in first column (^A aborts):\n");
    tflush();
    bool keep = false;
    for (;;) {
        int n = mbxrecvline(m);
        if (n == -1)
            break; // connection lost (or idle): the partial file goes
        if (n == -2)
            continue; // the escape character means nothing here
        if (m->line[0] == 0x01) {
            k_tputs("Msg aborted\n");
            break;
        }
        if (m->line[0] == 0x1a || strcasecmp(m->line, "/ex") == 0) {
            keep = true;
            break;
        }
        if (fputs(m->line, fp) == EOF || fputc('\n', fp) == EOF) {
            tprintf("Write error: %s\n", strerror(errno));
            break;
        }
    }
    if (fclose(fp) != 0 && keep) {
        tprintf("Write error: %s\n", strerror(errno));
        keep = false;
    }
    if (!keep)
        unlink(file);
    k_free(file);
    return 0;
}

int dowhat(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -1;
    char *dirname = mbx_filecheck(m->path, argc > 1 ? argv[1] : ".", RETR_CMD);
    if (dirname == nullptr) {
        denied();
        return 0;
    }
    m->state = 13;
    k_alarm(0);
    FILE *fp = dir(dirname, 1);
    if (fp == nullptr) {
        tprintf("Can't read directory: \"%s\": %s\n", dirname, strerror(errno));
        k_free(dirname);
        return 0;
    }
    char buf[256];
    while (fgets(buf, sizeof buf, fp) != nullptr)
        if (k_tputs(buf) == -1)
            break;
    fclose(fp);
    k_free(dirname);
    return 0;
}

int dozap(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -1;
    if (argc < 2) {
        k_tputs("Usage: Z <filename>\n");
        return 0;
    }
    char *file = mbx_filecheck(m->path, argv[1], DELE_CMD);
    if (file == nullptr) {
        denied();
        return 0;
    }
    // Deliberate: only a regular file is removed, never a directory or a
    // link (unlink would take the link, but the check above already refuses
    // a final link; this covers one made in between).
    struct stat st;
    if (lstat(file, &st) == 0 && !S_ISREG(st.st_mode)) {
        tprintf("Zap failed: %s\n", strerror(EPERM));
    } else if (unlink(file) == -1) {
        tprintf("Zap failed: %s\n", strerror(errno));
    } else {
        log(m->user, "MBOX Zap: %s", file);
    }
    k_free(file);
    return 0;
}
