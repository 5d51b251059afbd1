// The APRS message database: one record file per message, numbered from one
// pool (see msgdb.h).
#include "aprs/msgdb.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <algorithm>

#include "aprs/aprs.h"

const char *Msgdb_dir = nullptr;
static long last_msg_idx = -1; // -1: not loaded yet

static const char *dbdir(void) { return Msgdb_dir != nullptr ? Msgdb_dir : "msgdb"; }

static std::string dbfile(char letter, const std::string &id) {
    return std::string(dbdir()) + "/msgdb." + letter + id + ".txt";
}

// Deliberate: the directory is made when missing; without it every message
// would be dropped silently on a fresh station.
static void dbmkdir(void) { mkdir(dbdir(), 0755); }

// The number of a record file name "msgdb.[UT]<digits>.txt", or -1.
static long file_number(const char *name) {
    if (strncmp(name, "msgdb.", 6) != 0 || (name[6] != 'U' && name[6] != 'T'))
        return -1;
    const char *p = name + 7;
    char *end;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return -1;
    long n = strtol(p, &end, 10);
    if (strcmp(end, ".txt") != 0 || n < 0 || n > APRS_POOL_MAX)
        return -1;
    return n;
}

static void write_idx(void) {
    dbmkdir();
    std::string path = std::string(dbdir()) + "/msgdb.idx";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1)
        return;
    unsigned char b = static_cast<unsigned char>(last_msg_idx % 256);
    if (write(fd, &b, 1) != 1)
        aprslog(-1, "msgdb - can't write the index");
    close(fd);
}

static void load_idx(void) {
    if (last_msg_idx >= 0)
        return;
    dbmkdir();
    std::string path = std::string(dbdir()) + "/msgdb.idx";
    int fd = open(path.c_str(), O_RDONLY);
    if (fd == -1) {
        last_msg_idx = 333;
        aprslog(-1, "no messages in the database yet");
    } else {
        unsigned char b = 0;
        last_msg_idx = read(fd, &b, 1) == 1 ? b : 333;
        close(fd);
    }
    // Deliberate: the index keeps only a byte, so after a restart numbers
    // would come round again and replace older records; the pool goes on
    // from the highest record present instead.
    long top = -1;
    if (DIR *d = opendir(dbdir())) {
        while (struct dirent *e = readdir(d))
            top = std::max(top, file_number(e->d_name));
        closedir(d);
    }
    if (top >= last_msg_idx)
        last_msg_idx = top + 1;
    if (last_msg_idx > APRS_POOL_MAX)
        last_msg_idx = 0;
    if (fd != -1)
        aprslog(-1, "loaded %ld as last index", last_msg_idx);
}

long msgdb_get_last_idx(void) {
    load_idx();
    return last_msg_idx;
}

static void bump(void) {
    if (++last_msg_idx > APRS_POOL_MAX)
        last_msg_idx = 0;
    write_idx();
}

long msgdb_take_id(void) {
    load_idx();
    long id = last_msg_idx;
    bump();
    return id;
}

void msgdb_reset(void) { last_msg_idx = -1; }

// Copies a callsign field: the letters, digits and "-" it starts with
// (after blanks), at most 9, upper-cased; "?" when there are none.
static void callfield(char *dst, const char *src) {
    size_t n = 0;
    while (src != nullptr && *src == ' ')
        src++;
    for (; src != nullptr && n < 9 && (isalnum(static_cast<unsigned char>(*src)) || *src == '-'); src++)
        dst[n++] = static_cast<char>(toupper(static_cast<unsigned char>(*src)));
    dst[n] = '\0';
    if (n == 0)
        strcpy(dst, "?");
}

// An id after "{" or "ack": 1 to 5 letters or digits (the safe characters
// of a file name), else empty.
static std::string take_id(const char *p) {
    std::string id;
    while (id.size() < 5 && isalnum(static_cast<unsigned char>(*p)))
        id += *p++;
    return id;
}

int msgdb_get_record(FILE *fp, MSGDBREC *rec) {
    memset(rec, 0, sizeof *rec);
    char line[512];
    if (fgets(line, sizeof line, fp) == nullptr)
        return -1;
    char *save = nullptr;
    const char *t = strtok_r(line, " \t\r\n", &save);
    const char *f = strtok_r(nullptr, " \t\r\n", &save);
    const char *to = strtok_r(nullptr, " \t\r\n", &save);
    const char *st = strtok_r(nullptr, " \t\r\n", &save);
    if (t == nullptr || f == nullptr || to == nullptr || st == nullptr)
        return -1;
    rec->time = atol(t);
    snprintf(rec->from, sizeof rec->from, "%s", f);
    snprintf(rec->to, sizeof rec->to, "%s", to);
    snprintf(rec->status, sizeof rec->status, "%s", st);
    std::string msg;
    while (const char *w = strtok_r(nullptr, " \t\r\n", &save)) {
        if (!msg.empty())
            msg += ' ';
        msg += w;
    }
    snprintf(rec->msg, sizeof rec->msg, "%s", msg.c_str());
    return 0;
}

static int read_record(const std::string &path, MSGDBREC *rec) {
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr)
        return -1;
    int r = msgdb_get_record(fp, rec);
    fclose(fp);
    return r;
}

// Writes a record file anew (through a temporary name, so a reader never
// sees half a record). 0 or -1.
static int write_record(const std::string &path, long t, const char *from, const char *to,
                        const std::string &status, const char *text) {
    std::string tmp = path + ".new";
    FILE *fp = fopen(tmp.c_str(), "w");
    if (fp == nullptr)
        return -1;
    fprintf(fp, "%ld %s %s %s %s\n", t, from, to, status.c_str(), text);
    if (fclose(fp) != 0 || rename(tmp.c_str(), path.c_str()) == -1) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

static bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int msgdb_save(const char *from, const char *to, const char *text) {
    if (from == nullptr || to == nullptr || text == nullptr)
        return -1;
    load_idx();
    const char *me = logon_callsign;
    if (me == nullptr || (strcasecmp(from, me) != 0 && strcasecmp(to, me) != 0)) {
        aprslog(-1, "msgdb_save - not from us or for us");
        return -1;
    }
    const bool ours = strcasecmp(from, me) == 0;
    char f[10], t[10];
    callfield(f, from);
    callfield(t, to);
    dbmkdir();
    if (strncmp(text, "ack", 3) == 0) {
        aprslog(-1, "got an ACK - update original record");
        std::string id = take_id(text + 3);
        if (id.empty())
            return -1;
        // An ack from the other station answers one of ours (U), ours
        // answers one of theirs (T).
        std::string path = dbfile(ours ? 'T' : 'U', id);
        MSGDBREC rec;
        if (read_record(path, &rec) != 0)
            return -1;
        // Deliberate: only the record between these two stations is marked.
        if (strcasecmp(rec.from, t) != 0 || strcasecmp(rec.to, f) != 0)
            return -1;
        aprslog(-1, "WRITEREC %ld %s %s A%s %s", static_cast<long>(time(nullptr)), rec.from, rec.to,
                id.c_str(), rec.msg);
        return write_record(path, static_cast<long>(time(nullptr)), rec.from, rec.to, "A" + id,
                            rec.msg);
    }
    // The text without its id, on one line of printable characters.
    std::string body;
    std::string id;
    for (const char *p = text; *p != '\0' && body.size() < sizeof(MSGDBREC::msg) - 1; p++) {
        if (*p == '{') {
            id = take_id(p + 1);
            break;
        }
        if (*p == '\r' || *p == '\n')
            break;
        body += isprint(static_cast<unsigned char>(*p)) ? *p : ' ';
    }
    if (id.empty())
        if (const char *b = strchr(text, '{'))
            id = take_id(b + 1);
    const char letter = ours ? 'U' : 'T';
    const long now = static_cast<long>(time(nullptr));
    std::string path;
    if (!id.empty()) {
        path = dbfile(letter, id);
        MSGDBREC old;
        if (exists(path)) {
            // A station repeats a message until it is acked: the same one
            // again is already stored.
            if (read_record(path, &old) == 0 && strcasecmp(old.from, f) == 0 &&
                strcasecmp(old.to, t) == 0 && body == old.msg)
                return 0;
            path.clear(); // another message with that id: it gets a number
        }
    }
    if (path.empty()) {
        // Deliberate: a record already there is never replaced; the pool
        // moves on to a free number (bounded: a full pool reuses one).
        for (int tries = 0; tries < 1000; tries++) {
            path = dbfile(letter, std::to_string(last_msg_idx));
            if (!exists(path))
                break;
            bump();
        }
    }
    std::string status = id.empty() ? std::string("-") : id;
    if (write_record(path, now, f, t, status, body.c_str()) != 0) {
        aprslog(-1, "msgdb_save - can't write %s", path.c_str());
        return -1;
    }
    bump();
    return 0;
}

MSGDBREC *msgdb_tailrecs(int count, int *n) {
    static MSGDBREC tab[MSGDB_TAIL];
    memset(tab, 0, sizeof tab);
    if (count > MSGDB_TAIL)
        count = MSGDB_TAIL;
    if (count < 0)
        count = 0;
    struct ent {
        struct timespec mt;
        long num;
        std::string name;
    };
    std::vector<ent> files;
    if (DIR *d = opendir(dbdir())) {
        while (struct dirent *e = readdir(d)) {
            long num = file_number(e->d_name);
            if (num < 0)
                continue;
            std::string path = std::string(dbdir()) + "/" + e->d_name;
            struct stat st;
            if (stat(path.c_str(), &st) != 0)
                continue;
            files.push_back({st.st_mtim, num, path});
        }
        closedir(d);
    }
    // Newest last; equal times by number, which the pool hands out in order.
    std::sort(files.begin(), files.end(), [](const ent &a, const ent &b) {
        if (a.mt.tv_sec != b.mt.tv_sec)
            return a.mt.tv_sec < b.mt.tv_sec;
        if (a.mt.tv_nsec != b.mt.tv_nsec)
            return a.mt.tv_nsec < b.mt.tv_nsec;
        return a.num < b.num;
    });
    size_t first = files.size() > static_cast<size_t>(count) ? files.size() - count : 0;
    int k = 0;
    for (size_t i = first; i < files.size(); i++, k++)
        if (read_record(files[i].name, &tab[k]) != 0)
            tab[k].time = 0;
    if (n != nullptr)
        *n = k;
    return tab;
}
