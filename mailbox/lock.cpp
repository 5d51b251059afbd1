// Lock files of the areas and of the message-id sequence, and message ids.
//
// mlock() -> create dir/name.lck exclusively, flock() it, write our pid
// rmlock() -> unlink, then close (the flock goes with the descriptor)
// get_msgid() -> mlock(Mailqdir, "sequence") -> sequence.seq -> rmlock
//
// The file's existence is the lock, as every user of the spool expects. The
// holder also keeps an flock() on it for as long as it holds the lock, so
// that the system itself knows when a holder died: a lock file nobody has
// flocked whose pid names a dead process, or this very process (after a
// restart under the same pid), is stale and taken over. Descriptors are
// close-on-exec, so a restart does not inherit its old locks. Runs in the
// caller and never waits, except mbx_lockwait() and get_msgid().
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mailbox/storeint.h"

// Locks this program holds: path -> flocked descriptor.
static std::map<std::string, int> Held;

static std::string lockname(const char *dir, const char *name) {
    std::string p = dir;
    if (name != nullptr && *name != '\0') {
        char buf[256];
        snprintf(buf, sizeof(buf), "%s", name);
        dirformat(buf);
        p += '/';
        p += buf;
    }
    p += ".lck";
    return p;
}

static void mkparents(const std::string &path) {
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] == '/') {
            std::string d = path.substr(0, i);
            mkdir(d.c_str(), 0755);
        }
    }
}

// Pid written in a lock file; 0 when empty or unreadable.
static long lock_pid(int fd) {
    char buf[32];
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    return strtol(buf, nullptr, 10);
}

// Is the existing lock at path stale? With atstartup, a lock without a pid
// (written by some other program) counts as stale as well.
static bool take_stale(const std::string &path, bool atstartup) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd == -1)
        return errno == ENOENT; // gone meanwhile: try again
    if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        close(fd);
        return false; // a live holder
    }
    long pid = lock_pid(fd);
    bool stale;
    if (pid <= 0)
        stale = atstartup;
    else if (pid == static_cast<long>(getpid()))
        // Deliberate: our own pid with nobody holding the flock can only be
        // a leftover of an earlier run (a restart keeps the pid).
        stale = true;
    else
        stale = kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
    if (stale) {
        // Only the file we examined goes: a new lock made meanwhile by
        // someone else is a different file.
        struct stat a, b;
        if (fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
            a.st_dev == b.st_dev)
            unlink(path.c_str());
    }
    close(fd);
    return stale;
}

int mlock(const char *dir, const char *name) {
    std::string path = lockname(dir, name);
    if (Held.count(path) != 0)
        return -1;
    for (int attempt = 0; attempt < 3; attempt++) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd == -1 && errno == ENOENT) {
            mkparents(path);
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        }
        if (fd != -1) {
            // Deliberate: the lock file carries the holder's pid (and its
            // flock), where an empty file would do, so stale locks can be
            // told from held ones.
            flock(fd, LOCK_EX | LOCK_NB);
            char buf[16];
            int n = snprintf(buf, sizeof(buf), "%10u\n", static_cast<unsigned>(getpid()));
            store_writeall(fd, buf, static_cast<size_t>(n));
            Held[path] = fd;
            return 0;
        }
        if (errno != EEXIST || !take_stale(path, false))
            return -1;
    }
    return -1;
}

int rmlock(const char *dir, const char *name) {
    std::string path = lockname(dir, name);
    auto it = Held.find(path);
    int r = unlink(path.c_str());
    if (it != Held.end()) {
        close(it->second);
        Held.erase(it);
    }
    return r;
}

int mbx_lockwait(const char *area, int tries, int32_t interval_ms) {
    for (int i = 0; i < tries; i++) {
        if (mlock(Mailspool, area) == 0)
            return 0;
        if (i + 1 < tries)
            store_sleep(interval_ms);
    }
    errno = EBUSY;
    return -1;
}

bool store_listdir(const std::string &dir, std::vector<std::string> &subdirs,
                   std::vector<std::string> &files) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    struct dirent *de;
    while ((de = readdir(d)) != nullptr) {
        std::string name = de->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) == -1)
            continue;
        (S_ISDIR(st.st_mode) ? subdirs : files).push_back(name);
    }
    closedir(d);
    return true;
}

bool store_hasext(const std::string &name, const char *ext) {
    const size_t n = strlen(ext);
    return name.size() > n && name.compare(name.size() - n, n, ext) == 0;
}

static void remove_locks(const std::string &dir) {
    std::vector<std::string> subdirs, files;
    if (!store_listdir(dir, subdirs, files))
        return;
    for (auto &name : files) {
        std::string l = dir + "/" + name;
        if (store_hasext(name, ".lck") && Held.count(l) == 0)
            take_stale(l, true);
    }
    for (auto &s : subdirs)
        remove_locks(dir + "/" + s);
}

void RemoveMailLocks(void) {
    // Deliberate: the whole tree, not only the top level, and a lock that a
    // live process still holds is left alone.
    remove_locks(Mailspool);
}

void store_remove_lock(const char *path) {
    if (Held.count(path) == 0)
        take_stale(path, true);
}

// --- message ids ---

static long scan_max_id(const std::string &dir) {
    long best = 0;
    std::vector<std::string> subdirs, files;
    if (!store_listdir(dir, subdirs, files))
        return 0;
    for (auto &name : files) {
        if (!store_hasext(name, ".ind"))
            continue;
        std::string bytes;
        if (store_slurp(dir + "/" + name, bytes) == -1 || bytes.size() < INDEXHDR_LEN)
            continue;
        auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
        size_t pos = INDEXHDR_LEN;
        while (bytes.size() - pos >= 14) {
            uint32_t len = get_le32(p + pos);
            if (len > MAXINDEXREC || bytes.size() - pos - 4 < len || len < 4)
                break;
            long id = static_cast<long>(get_le32(p + pos + 4));
            if (id > best && id <= 999999999L)
                best = id;
            pos += 4 + len;
        }
    }
    for (auto &s : subdirs) {
        long b = scan_max_id(dir + "/" + s);
        if (b > best)
            best = b;
    }
    return best;
}

long get_msgid(void) {
    std::string seq = std::string(Mailqdir) + "/sequence.seq";
    int i;
    for (i = 0; i < 5; i++) {
        if (mlock(Mailqdir, "sequence") == 0)
            break;
        store_sleep(500);
    }
    if (i == 5) {
        log(-1, "can't lock sequence file %s: %s", seq.c_str(), strerror(errno == 0 ? EBUSY : errno));
        where_outta_here(0, 1);
    }
    long last = -1;
    std::string text;
    if (store_slurp(seq, text) == 0) {
        char *end = nullptr;
        long v = strtol(text.c_str(), &end, 10);
        if (end != text.c_str() && v >= 1 && v <= 999999999L)
            last = v;
    } else if (errno == ENOENT) {
        last = 0;
    }
    // Deliberate: a damaged or lost sequence file must not hand out ids
    // already in use; the highest id found in the spool is the floor.
    if (last <= 0) {
        long used = scan_max_id(Mailspool);
        if (used > last)
            last = used;
        if (last < 0)
            last = 0;
    }
    long id = last + 1;
    if (id > 999999999L)
        id = 1;
    // Deliberate: written to a temporary, synced and renamed, so a crash
    // never leaves an empty or half-written sequence file.
    std::string tmp = std::string(Mailqdir) + "/sequence.tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = false;
    if (fd != -1) {
        char buf[24];
        int n = snprintf(buf, sizeof(buf), "%ld", id);
        ok = store_writeall(fd, buf, static_cast<size_t>(n)) == 0 && fsync(fd) == 0;
        close(fd);
        ok = ok && rename(tmp.c_str(), seq.c_str()) == 0;
        if (ok)
            store_syncdir(seq);
        else
            unlink(tmp.c_str());
    }
    rmlock(Mailqdir, "sequence");
    if (!ok) {
        log(-1, "can't lock sequence file %s: %s", seq.c_str(), strerror(errno));
        where_outta_here(0, 1);
    }
    return id;
}
