// The mail queue: job files in Mailqdir (and router jobs in Routeqdir), the
// address lists they carry, and the mail log.
//
// queuejob() -> mailjob_create(): lock, exclusive .txt, copy + fsync,
// .wrk under a temporary name + fsync, link() into place, dir fsync, unlock.
// Runs in the caller; the copy yields every 64 KB.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/settings.h"
#include "mail/mail.h"
#include "mailbox/store.h"
#include "socket/log.h"

// --- address lists ---

struct list *addlist(struct list **head, const char *val, int type, const char *aux) {
    auto *lp = static_cast<struct list *>(callocw(1, sizeof(struct list)));
    // A null val becomes an empty string, because the job writers below append lp->val without a
    // test of their own.
    lp->val = k_strdup(val != nullptr ? val : "");
    lp->aux = k_strdup(aux);
    lp->type = static_cast<char>(type);
    // The walk moves a pointer to the link itself, so an empty list needs no special case, and
    // entries keep the order in which they were added.
    while (*head != nullptr)
        head = &(*head)->next;
    *head = lp;
    return lp;
}

// Frees the whole chain from lp on, strings included; next is saved first because the node is gone
// after k_free().
void del_list(struct list *lp) {
    while (lp != nullptr) {
        struct list *n = lp->next;
        k_free(lp->val);
        k_free(lp->aux);
        k_free(lp);
        lp = n;
    }
}

// --- dates ---

static const char *const Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Local time with a trailing newline, as in "Mon, 05 Jan 2026 09:03:07 UTC". The result lives in a
// static buffer, so the next call overwrites it.
const char *ptime(const time_t *t) {
    static char buf[64];
    struct tm tm;
    localtime_r(t, &tm);
    snprintf(buf, sizeof buf, "%s, %.2d %s %04d %02d:%02d:%02d %.3s\n", Days[tm.tm_wday],
             tm.tm_mday, Months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
             tm.tm_zone != nullptr ? tm.tm_zone : "");
    return buf;
}

// Unlike ptime() this puts the year last and adds no newline, so smtplog() can continue the line.
// It has its own static buffer, valid until the next call.
const char *mail_ctime(time_t t) {
    static char buf[32];
    struct tm tm;
    localtime_r(&t, &tm);
    snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d %04d", Days[tm.tm_wday],
             Months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             tm.tm_year + 1900);
    return buf;
}

// --- mail log ---

void smtplog(const char *fmt, ...) {
    // Without a configured log name, logging is simply off.
    if (Maillog == nullptr)
        return;
    // An entry longer than 1023 characters is cut by vsnprintf(), not refused.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // One write per entry, so entries of concurrent writers never mix.
    std::string line = mail_ctime(time(nullptr));
    line += ' ';
    line += text;
    line += '\n';
    // The log is opened afresh for each entry, so it can be renamed or removed between entries and
    // is then created again. Failures are ignored: logging must not stop mail.
    int fd = open(Maillog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1)
        return;
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

// --- file helpers ---

static int writeall(int fd, const char *p, size_t n) {
    // write() may take only part of the data, so the loop advances by what was taken. An
    // interrupted call is repeated; a result of 0 counts as failure, or the loop might never end.
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// A new or renamed file survives a crash only once its directory entry is on disk too, which
// fsync() on the file alone does not ensure. Errors are not reported.
static void syncdir(const char *dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd != -1) {
        fsync(fd);
        close(fd);
    }
}

static void mkdirs(const char *dir) {
    std::string d = dir;
    // Creates each level in turn: "/a/b" gives "/a", then "/a/b". Starting at 1 keeps a leading
    // slash from yielding an empty path. mkdir() results are ignored, since existing levels fail
    // as a matter of course; a directory that is really missing shows up when the job is created.
    for (size_t i = 1; i <= d.size(); i++)
        if (i == d.size() || d[i] == '/')
            mkdir(d.substr(0, i).c_str(), 0755);
}

// Copy data from its position to the end into fd, then fsync.
static int copyfile(FILE *data, int fd) {
    char buf[8192];
    size_t n, since = 0;
    while ((n = fread(buf, 1, sizeof buf, data)) > 0) {
        if (writeall(fd, buf, n) == -1)
            return -1;
        since += n;
        // With full 8192-byte reads this is reached on every eighth one. Outside a process there
        // is nothing to yield, hence the Curproc test.
        if (since >= 65536) {
            since = 0;
            if (Curproc != nullptr)
                pwait(nullptr);
        }
    }
    // fread() returns 0 both at the end and on an error; only this test keeps a truncated text
    // from being taken as complete.
    if (ferror(data))
        return -1;
    return fsync(fd);
}

// Write text as dir/id+ext exclusively through a temporary, so the name
// appears only once the whole file is on disk.
static int commit_file(const char *dir, const char *id, const char *ext, const std::string &text) {
    std::string tmp = std::string(dir) + "/" + id + ext + ".tmp";
    std::string final = std::string(dir) + "/" + id + ext;
    // The temporary name is fixed for each id, so the caller must hold the job's lock. O_TRUNC
    // lets a leftover from an interrupted run be reused.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1)
        return -1;
    if (writeall(fd, text.data(), text.size()) == -1 || fsync(fd) == -1) {
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    close(fd);
    // link() refuses an existing name: a job is never overwritten.
    int r = link(tmp.c_str(), final.c_str());
    // The temporary name goes whether or not link() worked; after success the data stays reachable
    // under the final name.
    unlink(tmp.c_str());
    if (r == -1)
        return -1;
    syncdir(dir);
    return 0;
}

// Create a job in dir with control text made by ctl(id); returns 0 or 1.
template <typename F>
static int make_job(const char *dir, FILE *data, F ctl, std::string *idout) {
    if (dir == nullptr || data == nullptr)
        return 1;
    mkdirs(dir);
    // A locked or already used id costs one attempt and a new id is drawn; after ten such misses
    // the caller gets 1.
    for (int attempt = 0; attempt < 10; attempt++) {
        char id[16];
        snprintf(id, sizeof id, "%ld", get_msgid());
        if (mlock(dir, id) == -1)
            continue;
        std::string txt = std::string(dir) + "/" + id + ".txt";
        std::string wrk = std::string(dir) + "/" + id + ".wrk";
        // Deliberate: the text is created exclusively and an id whose
        // control file exists is skipped, so a job is never overwritten.
        struct stat st;
        if (stat(wrk.c_str(), &st) == 0) {
            rmlock(dir, id);
            continue;
        }
        int fd = open(txt.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd == -1) {
            rmlock(dir, id);
            if (errno == EEXIST)
                continue;
            return 1;
        }
        // The position is remembered so that the caller can queue the same data again, for
        // instance for another host. It is restored after a failed copy too; a stream that cannot
        // tell its position is left where it ended.
        long at = ftell(data);
        int r = copyfile(data, fd);
        close(fd);
        if (at >= 0)
            fseek(data, at, SEEK_SET);
        // Deliberate: the control file is committed last, after the text is
        // synced; a job is complete on disk before anyone is told "queued".
        if (r == -1 || commit_file(dir, id, ".wrk", ctl(id)) == -1) {
            // The text goes as well, so that a failed job leaves no orphan behind. The lock is
            // released last, while nobody else can have used the id.
            unlink(txt.c_str());
            rmlock(dir, id);
            return 1;
        }
        rmlock(dir, id);
        if (idout != nullptr)
            *idout = id;
        return 0;
    }
    return 1;
}

// The control file is positional: host, sender, then one recipient per line, which is what
// mailjob_read() expects. A null from still writes its empty line, or the first recipient would be
// read as the sender.
int queuejob(FILE *data, const char *host, struct list *to, const char *from) {
    if (host == nullptr)
        host = Hostname;
    std::string id;
    int r = make_job(
        Mailqdir, data,
        [&](const char *) {
            std::string s = std::string(host) + "\n" + (from != nullptr ? from : "") + "\n";
            for (struct list *lp = to; lp != nullptr; lp = lp->next)
                s += std::string(lp->val) + "\n";
            return s;
        },
        &id);
    // Logged only once the job is committed, with one entry per recipient.
    if (r == 0)
        for (struct list *lp = to; lp != nullptr; lp = lp->next)
            smtplog("queue job %s To: %s From: %s", id.c_str(), lp->val, from != nullptr ? from : "");
    return r;
}

// Takes the same steps as queuejob(), but in Routeqdir and with tagged "From: " and "To: " lines
// in place of fixed positions. It logs one entry for the whole job.
int router_queue(FILE *data, const char *from, struct list *to) {
    std::string id;
    int r = make_job(
        Routeqdir, data,
        [&](const char *) {
            std::string s = std::string("From: ") + (from != nullptr ? from : "") + "\n";
            for (struct list *lp = to; lp != nullptr; lp = lp->next)
                s += std::string("To: ") + lp->val + "\n";
            return s;
        },
        &id);
    if (r == 0)
        smtplog("rqueue job %s From: %s", id.c_str(), from != nullptr ? from : "");
    return r;
}

// --- reading and changing jobs ---

static bool good_id(const char *id) {
    // Digits only, so an id can hold neither a slash nor a dot when it becomes part of a path, and
    // short enough for the id field with its terminator. The null pointer is only an operand of
    // sizeof and is not followed.
    size_t n = strlen(id);
    if (n == 0 || n >= sizeof(((struct mailjob *)nullptr)->id))
        return false;
    for (size_t i = 0; i < n; i++)
        if (id[i] < '0' || id[i] > '9')
            return false;
    return true;
}

// The same lock that make_job() holds while it creates a job. Reading, rewriting and removing do
// not take it themselves, so a caller that changes a job must hold it around the whole sequence.
int mailjob_lock(const char *id) { return mlock(Mailqdir, id); }
void mailjob_unlock(const char *id) { rmlock(Mailqdir, id); }

int mailjob_read(const char *id, struct mailjob *job) {
    // Old contents are overwritten, not freed, so a job that was filled before must go through
    // mailjob_free() first.
    memset(job, 0, sizeof *job);
    if (!good_id(id))
        return -1;
    snprintf(job->id, sizeof job->id, "%s", id);
    std::string path = std::string(Mailqdir) + "/" + id + ".wrk";
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr)
        return -1;
    char line[MAIL_ADDRMAX + 2];
    int n = 0;
    while (fgets(line, sizeof line, fp) != nullptr) {
        size_t len = strlen(line);
        bool whole = len > 0 && line[len - 1] == '\n';
        line[strcspn(line, "\r\n")] = '\0';
        if (!whole) {
            // A line longer than any address: skip the rest of it.
            int c;
            while ((c = getc(fp)) != EOF && c != '\n')
                ;
        }
        // The first two lines count even when empty, since their position gives their meaning;
        // empty lines after them are dropped.
        if (n == 0)
            job->host = k_strdup(line);
        else if (n == 1)
            job->from = k_strdup(line);
        else if (line[0] != '\0')
            addlist(&job->to, line, NOMAIL, nullptr);
        n++;
    }
    fclose(fp);
    // Without both a host and a sender line the file is no usable job, and what was read so far is
    // released.
    if (n < 2) {
        mailjob_free(job);
        return -1;
    }
    return 0;
}

// Frees what the job owns, not the struct itself, and clears the pointers so that none is left
// dangling.
void mailjob_free(struct mailjob *job) {
    k_free(job->host);
    k_free(job->from);
    del_list(job->to);
    job->host = job->from = nullptr;
    job->to = nullptr;
}

void mailjob_remove(const char *id) {
    std::string base = std::string(Mailqdir) + "/" + id;
    // The control file goes first: mailq_list() finds jobs by it, so a crash in between leaves an
    // unlisted text and not a listed job without its text.
    unlink((base + ".wrk").c_str());
    unlink((base + ".txt").c_str());
    syncdir(Mailqdir);
}

// to holds the recipients that remain and is separate from job->to; an empty list means the job is
// finished and removes it. The text file is not touched.
int mailjob_rewrite(const struct mailjob *job, struct list *to) {
    if (to == nullptr) {
        mailjob_remove(job->id);
        return 0;
    }
    std::string s = std::string(job->host != nullptr ? job->host : "") + "\n" +
                    (job->from != nullptr ? job->from : "") + "\n";
    for (struct list *lp = to; lp != nullptr; lp = lp->next)
        s += std::string(lp->val) + "\n";
    std::string tmp = std::string(Mailqdir) + "/" + job->id + ".wrk.tmp";
    std::string wrk = std::string(Mailqdir) + "/" + job->id + ".wrk";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1)
        return -1;
    if (writeall(fd, s.data(), s.size()) == -1 || fsync(fd) == -1) {
        close(fd);
        unlink(tmp.c_str());
        return -1;
    }
    close(fd);
    // rename() replaces the old control file in one step, where the link() in commit_file() would
    // refuse the existing name. On failure the old file remains valid.
    if (rename(tmp.c_str(), wrk.c_str()) == -1) {
        unlink(tmp.c_str());
        return -1;
    }
    syncdir(Mailqdir);
    return 0;
}

int mailq_list(char **ids, int max) {
    std::vector<long> found;
    DIR *d = opendir(Mailqdir);
    if (d == nullptr)
        return 0;
    struct dirent *de;
    while ((de = readdir(d)) != nullptr) {
        size_t n = strlen(de->d_name);
        // Names of four characters or fewer are dropped first, so the pointer arithmetic stays
        // inside the name. Temporaries such as "42.wrk.tmp" fail the suffix test.
        if (n <= 4 || strcmp(de->d_name + n - 4, ".wrk") != 0)
            continue;
        std::string id(de->d_name, n - 4);
        if (!good_id(id.c_str()))
            continue;
        found.push_back(strtol(id.c_str(), nullptr, 10));
    }
    closedir(d);
    // Sorted as numbers, so 99 comes before 100, and before the cut at max, so the lowest ids are
    // the ones returned.
    std::sort(found.begin(), found.end());
    int cnt = 0;
    for (long v : found) {
        if (cnt >= max)
            break;
        char buf[24];
        snprintf(buf, sizeof buf, "%ld", v);
        // Each entry is a copy of its own, which the caller has to free.
        ids[cnt++] = k_strdup(buf);
    }
    return cnt;
}
