// Area sessions and delivery: entering an area (its per-message table),
// noticing new mail, marks, reading a message, writing the session's changes
// back, last-read marks, and appending new messages.
//
// initnotes() -> lockit() -> store_recover() -> SyncIndex() -> readnotes()
// scanmail() -> isnewmail() (a stat when nothing changed) -> readnotes()
// closenotes() -> lockit() -> scanmail() -> store_rewrite(decide_close)
// mbx_deliver() -> mbx_lockwait() -> append text -> append record
//
// All of it runs in the calling session's process; lock waits and the
// rewrite yield. Messages for the user go to the session's socket (m->user,
// none when -1).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/alloc.h"
#include "mailbox/mailbox.h"
#include "mailbox/storeint.h"
#include "socket/sockio.h"

static void say(struct mbx *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void say(struct mbx *m, const char *fmt, ...) {
    if (m->user < 0)
        return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    usputs(m->user, buf);
}

static bool forwarding(const struct mbx *m) {
    return m->state >= 4 && m->state <= 6;
}

// --- locks of a session ---

int lockit(struct mbx *m) {
    if (m->lockcnt > 0) {
        m->lockcnt++;
        return 0;
    }
    for (int fails = 0;;) {
        if (mlock(Mailspool, m->area) == 0) {
            m->lockcnt = 1;
            return 0;
        }
        if (++fails % 10 == 0) {
            // Deliberate: a session without a user to ask (internal users,
            // m->user -1) gives up like a forwarding session, so no wait is
            // endless.
            if (forwarding(m) || m->user < 0)
                break;
            usputs(m->user, "Mail file is busy. Retry? (y/n)");
            usflush(m->user);
            char ans[80];
            if (recvline(m->user, ans, sizeof(ans)) <= 0 || ans[0] == 'n' || ans[0] == 'N')
                break;
        }
        store_sleep(1000);
    }
    m->nmsgs = 0;
    m->mboxsize = 0;
    return 1;
}

void unlockit(struct mbx *m) {
    if (m->lockcnt <= 0)
        return;
    if (--m->lockcnt == 0)
        rmlock(Mailspool, m->area);
}

// --- reading the index ---

static void forget(struct mbx *m) {
    k_free(m->mbox);
    m->mbox = nullptr;
    m->current = m->nmsgs = m->newmsgs = 0;
    m->mboxsize = 0;
    m->change = 0;
    m->mboxdev = 0;
    m->mboxino = 0;
}

// readnotes() with the text's identity; -1 damaged record, -2 the index does
// not describe the text.
static int readnotes_at(struct mbx *m, int fd, const struct stat *ts) {
    std::string bytes;
    {
        struct stat is;
        size_t want = fstat(fd, &is) == 0 && is.st_size > 0 ? static_cast<size_t>(is.st_size) : 0;
        bytes.resize(want);
        ssize_t n = want > 0 ? pread(fd, bytes.data(), want, 0) : 0;
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    if (bytes.size() < INDEXHDR_LEN || get_le32(p) != INDEX_VERSION) {
        log(-1, "readnotes: index for %s is damaged (#%d)", m->area, 0);
        return -1;
    }
    int msgs = static_cast<int>(get_le32(p + 4));
    if (msgs < 0 || static_cast<size_t>(msgs) > bytes.size() / 24)
        return -2;
    bool same = m->mbox != nullptr && m->mboxino == ts->st_ino && m->mboxdev == ts->st_dev;
    struct let *old = m->mbox;
    int oldn = m->nmsgs;
    long oldcur = (old != nullptr && m->current >= 1 && m->current <= oldn) ? old[m->current].msgid : 0;
    auto *tab = static_cast<struct let *>(callocw(static_cast<size_t>(msgs) + 1, sizeof(struct let)));
    int keep = 0; // 1 by position, 2 by message id
    if (old != nullptr) {
        if (same && msgs >= oldn)
            keep = 1;
        else if (!same)
            // Deliberate: another process rewrote the area meanwhile, so
            // positions moved; marks follow their message id, and a kill can
            // never land on a different message.
            keep = 2;
    }
    std::unordered_map<long, char> byid;
    if (keep == 2)
        for (int i = 1; i <= oldn; i++)
            if (old[i].msgid != 0)
                byid[old[i].msgid] = old[i].status;
    size_t pos = INDEXHDR_LEN;
    long start = 0;
    int n, result = 0;
    m->newmsgs = 0;
    if (keep != 1)
        m->current = 0;
    for (n = 1; n <= msgs; n++) {
        long id, size;
        char st;
        uint32_t len = bytes.size() - pos >= 4 ? get_le32(p + pos) : 0xffffffffu;
        if (len > MAXINDEXREC || bytes.size() - pos - 4 < len ||
            store_skim_record(p + pos + 4, len, &id, &st, &size, nullptr) == -1) {
            log(-1, "readnotes: index for %s is damaged (#%d)", m->area, n);
            result = -1;
            break;
        }
        struct let *l = &tab[n];
        l->indexoffset = static_cast<long>(pos);
        l->start = start;
        l->size = size;
        l->msgid = id;
        if (keep == 1 && n <= oldn)
            l->status = old[n].status;
        else if (keep == 2) {
            auto it = byid.find(id);
            if (it != byid.end())
                l->status = it->second;
        }
        l->status |= st;
        if (m->areatype == AREA_PUBLIC && id <= m->lastread)
            l->status |= BM_READ;
        if (!(l->status & BM_READ)) {
            m->newmsgs++;
            if (m->current == 0)
                m->current = n;
        }
        if (keep == 2 && oldcur != 0 && id == oldcur)
            m->current = n;
        start += size;
        pos += 4 + len;
    }
    k_free(old);
    m->mbox = tab;
    m->nmsgs = n - 1;
    if (m->current == 0 || m->current > m->nmsgs)
        m->current = m->nmsgs > 0 ? 1 : 0;
    m->mboxsize = start;
    m->mboxdev = ts->st_dev;
    m->mboxino = ts->st_ino;
    if (m->areatype == AREA_OWN)
        m->mycnt = m->nmsgs;
    if (result == 0 && (pos != bytes.size() || start != ts->st_size))
        result = -2;
    return result;
}

int readnotes(struct mbx *m, int fd) {
    struct stat ts = {};
    if (stat(store_path(m->area, ".txt").c_str(), &ts) == -1)
        ts.st_size = 0;
    return readnotes_at(m, fd, &ts) == -1 ? -1 : 0;
}

// Read the area's index into the table; the caller holds the lock.
static int load(struct mbx *m) {
    std::string txt = store_path(m->area, ".txt"), idx = store_path(m->area, ".ind");
    store_recover(m->area);
    for (int attempt = 0; attempt < 2; attempt++) {
        struct stat ts;
        if (stat(txt.c_str(), &ts) == -1) {
            SyncIndex(m->area);
            forget(m);
            return 0;
        }
        if (SyncIndex(m->area) != 0)
            return -1;
        int fd = open(idx.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd == -1) {
            log(-1, "user %s: error %d opening %s", m->name, errno, idx.c_str());
            return -1;
        }
        int r = readnotes_at(m, fd, &ts);
        close(fd);
        if (r == 0)
            return 0;
        // Deliberate: an index that does not describe its text is rebuilt
        // from the text, not trusted.
        if (IndexFile(m->area, 0) != 0)
            return -1;
    }
    return -1;
}

int initnotes(struct mbx *m) {
    forget(m);
    if (lockit(m) != 0)
        return -1;
    int r = load(m);
    unlockit(m);
    return r;
}

long isnewmail(struct mbx *m) {
    struct stat ts;
    bool have = stat(store_path(m->area, ".txt").c_str(), &ts) == 0;
    // Nothing new costs one stat: same file, same size.
    if (have && m->mbox != nullptr && ts.st_ino == m->mboxino && ts.st_dev == m->mboxdev &&
        ts.st_size == m->mboxsize)
        return 0;
    if (!have && m->nmsgs == 0)
        return 0;
    if (lockit(m) != 0)
        return -1;
    SyncIndex(m->area);
    long r;
    if (stat(store_path(m->area, ".txt").c_str(), &ts) == -1)
        r = m->nmsgs > 0 ? -1 : 0;
    else if (m->nmsgs == 0 || m->mbox == nullptr)
        r = -1;
    else if (ts.st_ino != m->mboxino || ts.st_dev != m->mboxdev)
        r = ts.st_size > m->mboxsize ? ts.st_size - m->mboxsize : 0;
    else
        r = ts.st_size - m->mboxsize;
    unlockit(m);
    return r;
}

int scanmail(struct mbx *m) {
    if (lockit(m) != 0)
        return -1;
    struct stat ts;
    int r = 0;
    bool have = stat(store_path(m->area, ".txt").c_str(), &ts) == 0;
    bool changed = have ? (m->mbox == nullptr || ts.st_ino != m->mboxino || ts.st_dev != m->mboxdev ||
                           ts.st_size != m->mboxsize)
                        : m->nmsgs > 0;
    if (changed) {
        if (have && m->mbox != nullptr && ts.st_ino == m->mboxino && ts.st_size < m->mboxsize) {
            forget(m); // shrank in place: nothing to carry over
        }
        if (!have) {
            forget(m);
        } else if (load(m) != 0) {
            say(m, "Error updating mail file\n");
            r = -1;
        }
    }
    unlockit(m);
    return r;
}

int isnewprivmail(struct mbx *m) {
    return MsgsInMbx(m->name) - m->mycnt;
}

int mbx_mark(struct mbx *m, int n, int bits) {
    if (m->mbox == nullptr || n < 1 || n > m->nmsgs)
        return -1;
    if ((bits & BM_READ) && !(m->mbox[n].status & BM_READ))
        m->anyread = 1;
    m->mbox[n].status |= static_cast<char>(bits);
    m->change = 1;
    return 0;
}

int mbx_unmark(struct mbx *m, int n, int bits) {
    if (m->mbox == nullptr || n < 1 || n > m->nmsgs)
        return -1;
    m->mbox[n].status &= static_cast<char>(~bits);
    m->change = 1;
    return 0;
}

int mbx_getrecord(struct mbx *m, int n, struct mailindex *ind) {
    memset(ind, 0, sizeof(*ind));
    if (m->mbox == nullptr || n < 1 || n > m->nmsgs)
        return -1;
    int fd = open(store_path(m->area, ".ind").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    lseek(fd, m->mbox[n].indexoffset, SEEK_SET);
    int r = read_index(fd, ind);
    close(fd);
    if (r == 0 && ind->msgid != m->mbox[n].msgid) {
        free_index(ind);
        r = -1; // rewritten meanwhile; the caller rescans
    }
    return r;
}

FILE *mbx_msgopen(struct mbx *m, int n) {
    if (m->mbox == nullptr || n < 1 || n > m->nmsgs)
        return nullptr;
    FILE *fp = fopen(store_path(m->area, ".txt").c_str(), "re");
    if (fp == nullptr)
        return nullptr;
    struct stat ts;
    char env[5];
    // Text before the first envelope line (a hand edit) belongs to the first
    // message, which is therefore not checked.
    if (fstat(fileno(fp), &ts) == -1 || ts.st_ino != m->mboxino ||
        fseek(fp, m->mbox[n].start, SEEK_SET) == -1 ||
        (m->mbox[n].start > 0 && (fread(env, 1, 5, fp) != 5 || !store_envelope(env, 5)))) {
        fclose(fp);
        return nullptr;
    }
    fseek(fp, m->mbox[n].start, SEEK_SET);
    return fp;
}

// --- writing back ---

struct closectx {
    struct mbx *m;
};

static int decide_close(void *arg, int n, struct mailindex *ind, std::string *extra) {
    struct mbx *m = static_cast<closectx *>(arg)->m;
    const struct let *l = &m->mbox[n];
    if (l->status & BM_DELETE)
        return 0;
    if (l->status & BM_FORWARDED) {
        *extra += "X-Forwarded-To: ";
        *extra += m->name;
        *extra += "\n";
        auto *b = static_cast<struct fwdbbs *>(callocw(1, sizeof(struct fwdbbs)));
        snprintf(b->call, sizeof(b->call), "%.9s", m->name);
        struct fwdbbs **t = &ind->bbslist;
        while (*t != nullptr)
            t = &(*t)->next;
        *t = b;
    }
    if ((l->status & BM_READ) && !(ind->status & BM_READ) && m->areatype == AREA_OWN) {
        *extra += "Status: R\n";
        ind->status |= BM_READ;
    }
    ind->status = static_cast<char>((ind->status & ~BM_HOLD) | (l->status & BM_HOLD));
    return 1;
}

int closenotes(struct mbx *m) {
    if (m->nmsgs == 0 || m->mbox == nullptr) {
        forget(m);
        return 0;
    }
    if (lockit(m) != 0) {
        if (m->sid & SID_MAILBOX)
            resetlastread(m);
        if (m->change)
            say(m, "Error updating mail file\n");
        forget(m);
        return -1;
    }
    int result = 0;
    if (m->change) {
        scanmail(m);
        if (m->nmsgs > 0 && m->mbox != nullptr) {
            closectx cx{m};
            int kept, dropped, bad;
            int r = store_rewrite(m->area, m->nmsgs, decide_close, &cx, &kept, &dropped, &bad);
            if (r == 0) {
                if (m->areatype == AREA_OWN)
                    m->mycnt = kept;
            } else {
                // Deliberate: a change that could not be written is told to
                // the user and logged, never dropped silently.
                if (r == -2 || r == -3)
                    say(m, "\n\a\a Warning: Index not in sync! Run 'index %s' asap!\n", m->area);
                else
                    say(m, "Error updating mail file\n");
                log(-1, "user %s: error %d opening %s", m->name, errno,
                    store_path(m->area, ".txt").c_str());
                if (m->sid & SID_MAILBOX)
                    resetlastread(m);
                result = -1;
            }
        }
    }
    unlockit(m);
    forget(m);
    return result;
}

// --- last-read marks ---

static std::string usrpath(const struct mbx *m) {
    char buf[AREALEN + 1];
    snprintf(buf, sizeof(buf), "%s", m->area);
    dotformat(buf);
    return std::string(Mailspool) + "/" + buf + ".usr";
}

static std::string reader(const struct mbx *m) {
    std::string r = m->name;
    if (m->sid & SID_MAILBOX)
        r += '_';
    return r;
}

void getlastread(struct mbx *m) {
    m->lastread = m->newlastread = 0;
    if (m->privs & PRIV_NOTRACK)
        return;
    std::string path = usrpath(m), text;
    std::string me = reader(m);
    bool found = false;
    if (store_slurp(path, text) == 0) {
        size_t at = 0;
        while (at < text.size() && !found) {
            size_t nl = text.find('\n', at);
            std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            size_t sp = line.find(' ');
            if (sp != std::string::npos && strcasecmp(line.substr(0, sp).c_str(), me.c_str()) == 0) {
                m->lastread = m->newlastread = strtol(line.c_str() + sp + 1, nullptr, 10);
                found = true;
            }
            if (nl == std::string::npos)
                break;
            at = nl + 1;
        }
    }
    if (found)
        return;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd != -1) {
        std::string line = me + " 0\n";
        store_writeall(fd, line.data(), line.size());
        close(fd);
    }
    if (m->sid & SID_MAILBOX)
        return;
    // One description file per area, in path form beside the area's text
    // (the area command shows the same file).
    std::string doc;
    if (store_slurp(store_path(m->area, ".doc"), doc) == 0 && m->user >= 0) {
        usputs(m->user, doc.c_str());
        say(m, "\nType   AF %s   to see this info again.\n", m->area);
    }
}

void setlastread(struct mbx *m) {
    if (m->newlastread <= m->lastread || (m->privs & PRIV_NOTRACK))
        return;
    std::string path = usrpath(m), text, out;
    std::string tmp = path.substr(0, path.size() - 4) + ".tmp";
    std::string me = reader(m);
    if (store_slurp(path, text) == -1 && errno != ENOENT)
        return;
    bool done = false;
    size_t at = 0;
    char mine[128];
    snprintf(mine, sizeof(mine), "%s %lu\n", me.c_str(), static_cast<unsigned long>(m->newlastread));
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        size_t sp = line.find(' ');
        if (!done && sp != std::string::npos && strcasecmp(line.substr(0, sp).c_str(), me.c_str()) == 0) {
            out += mine;
            done = true;
        } else {
            out += line + "\n";
        }
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    if (!done)
        out += mine;
    // Deliberate: the new marks go to a temporary that is synced and renamed
    // over N.usr, so no reader's line is ever lost to a crash.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1)
        return;
    bool ok = store_writeall(fd, out.data(), out.size()) == 0 && fsync(fd) == 0;
    close(fd);
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) {
        store_syncdir(path);
        m->lastread = m->newlastread;
    } else {
        unlink(tmp.c_str());
    }
}

void resetlastread(struct mbx *m) {
    if (m->sid & SID_MAILBOX)
        m->lastread = m->newlastread = 0;
}

// --- delivery ---

static void mkparents(const std::string &path) {
    for (size_t i = 1; i < path.size(); i++)
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
}

// Append under the lock the caller holds.
static int append_locked(const char *area, const char *text, size_t len) {
    std::string txt = store_path(area, ".txt"), idx = store_path(area, ".ind");
    mkparents(txt);
    store_recover(area);
    struct stat is, ts;
    bool hadtxt = stat(txt.c_str(), &ts) == 0;
    bool indexok = hadtxt ? (stat(idx.c_str(), &is) == 0 && !store_older(is, ts)) : true;
    if (!hadtxt)
        unlink(idx.c_str()); // an index without its text describes nothing
    int fd = open(txt.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd == -1)
        return -1;
    off_t start = lseek(fd, 0, SEEK_END);
    int e = 0;
    if (store_writeall(fd, text, len) == -1 || fdatasync(fd) == -1) {
        e = errno;
        // Deliberate: a failed append is cut back to where it began, so no
        // half message stays behind to merge with the next one.
        if (ftruncate(fd, start) == -1) {
        }
        close(fd);
        errno = e;
        return -1;
    }
    close(fd);
    if (!indexok)
        return IndexFile(area, 0) == 0 ? 0 : 0; // the text holds it; the index follows it
    struct mailindex ind = {};
    store_index_message(area, text, len, &ind);
    int r = write_index(area, &ind);
    free_index(&ind);
    if (r == -1) {
        e = errno;
        fd = open(txt.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd != -1) {
            if (ftruncate(fd, start) == -1) {
            }
            fdatasync(fd);
            close(fd);
        }
        errno = e;
        return -1;
    }
    return 0;
}

int mbx_deliver(const char *area, const char *text, size_t len) {
    if (len == 0 || !store_envelope(text, len)) {
        errno = EINVAL;
        return -1;
    }
    // Deliberate: the wait for a busy area is bounded; the caller re-queues.
    if (mbx_lockwait(area, 30, 1000) == -1)
        return -1;
    int r = append_locked(area, text, len);
    int e = errno;
    if (r == 0 && isarea(area)) {
        std::string inf = store_path(area, ".inf");
        int fd = open(inf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd != -1)
            close(fd);
    }
    rmlock(Mailspool, area);
    errno = e;
    return r;
}

int copymail(const char *area, const char *file) {
    std::string text;
    if (store_slurp(file, text) == -1 || !store_envelope(text.data(), text.size())) {
        usprintf(Curproc != nullptr ? Curproc->output : -1, "\n*** Unable to open %s!!!\n", file);
        log(-1, "*** Unable to open %s!!!\n", file);
        return -1;
    }
    // Deliberate: retried every 10 s as before, but at most 30 times; and the
    // record is appended instead of rebuilding the whole index.
    if (mbx_lockwait(area, 30, 10000) == -1)
        return -1;
    int r = append_locked(area, text.data(), text.size());
    if (r == -1) {
        std::string txt = store_path(area, ".txt");
        usprintf(Curproc != nullptr ? Curproc->output : -1, "\n*** Unable to open %s!!!\n", txt.c_str());
        log(-1, "*** Unable to open %s!!!\n", txt.c_str());
    }
    rmlock(Mailspool, area);
    return r;
}
