// The domain file: sequential search (dfile_search, any process; waits only
// where dns_may_wait() allows) and the background rewrite (process "domain
// update", dfile_update) that merges answers received from servers.
//
// Readers count themselves in Dfile_reading; the writer builds the new file
// beside the old one, then sets Dfile_writing, waits for the readers to
// finish and moves the new file into place with one rename.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dns/domain.h"
#include "dns/domint.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "socket/socket.h"
#include "socket/sockio.h"

int Dfile_reading, Dfile_writing;
int32 Dfile_wait_absolute;
struct proc *Dfile_updater;

#define DFILE_LINE 512 // characters of one logical line (continuations joined)

static void dns_log(const char *msg) {
    if (Dns_env.log != nullptr)
        Dns_env.log(msg);
}

const char *dfile_name(void) {
    return Dns_env.dfile != nullptr && *Dns_env.dfile != nullptr ? *Dns_env.dfile : "./domain.txt";
}

// Reads one physical line into line (without the newline); a longer line is
// cut and the rest skipped. false at the end of the file.
static bool read_line(FILE *fp, std::string &line) {
    char buf[DFILE_LINE + 2];
    line.clear();
    if (fgets(buf, sizeof buf, fp) == nullptr)
        return false;
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') {
        buf[--n] = '\0';
    } else {
        int c;
        while ((c = getc(fp)) != EOF && c != '\n') {
        }
    }
    if (n > 0 && buf[n - 1] == '\r')
        buf[--n] = '\0';
    line = buf;
    return true;
}

struct rr *get_rr(FILE *fp, const struct rr *prev) {
    std::string line;
    if (!read_line(fp, line))
        return nullptr;
    // A "(" outside a comment continues the record up to ")".
    std::string body = line.substr(0, line.find_first_of("#;"));
    if (body.find('(') != std::string::npos && body.find(')') == std::string::npos) {
        std::string more;
        while (read_line(fp, more)) {
            std::string mb = more.substr(0, more.find_first_of("#;"));
            body += ' ';
            body += mb;
            if (body.size() > DFILE_LINE)
                body.resize(DFILE_LINE);
            if (mb.find(')') != std::string::npos)
                break;
        }
        line = body;
    }
    if (line.find('(') != std::string::npos) {
        for (auto &c : line)
            if (c == '(' || c == ')')
                c = ' ';
    }
    return rr_parse(line.c_str(), prev);
}

// Keeps what the next line needs of the record just read (its name and the
// origin) in *prev, freeing the old one.
static void keep_prev(struct rr **prev, struct rr *rrp) {
    free_rr(*prev);
    *prev = rr_new();
    (*prev)->name = k_strdup(rrp->name != nullptr ? rrp->name : ((*prev)->name));
    (*prev)->suffix = k_strdup(rrp->suffix);
}

struct rr *dfile_search(struct rr *rrlp) {
    const bool may_wait = dns_may_wait();
    if (may_wait) {
        while (Dfile_writing)
            pwait(&Dfile_reading);
    } else if (Dfile_writing) {
        return nullptr; // being replaced; a non-waiting caller goes without
    }
    FILE *fp = fopen(dfile_name(), "r");
    if (fp == nullptr)
        return nullptr;
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) {
        fclose(fp);
        tprintf("dfile_search: can't get file status\n");
        return nullptr;
    }
    Dfile_reading++;
    const long age = static_cast<long>(Dcache_time - st.st_mtime);
    const bool single = rrlp != nullptr && rrlp->next == nullptr && rrlp->type != TYPE_ANY;
    struct rr *result = nullptr;
    int found = 0;
    struct rr *prev = nullptr;
    while (struct rr *rrp = get_rr(fp, prev)) {
        keep_prev(&prev, rrp);
        if (rrp->comment == nullptr && rrp->rdlength != 0 && compare_rr_list(rrlp, rrp) == 0) {
            if (rrp->ttl > 0 && age > 0)
                rrp->ttl = rrp->ttl > age ? static_cast<int32>(rrp->ttl - age) : 0;
            rr_append(&result, rrp);
            // Deliberate: one search returns a bounded number of records, so
            // a huge file cannot make one lookup take all memory.
            if (++found >= DFILE_MAXREC)
                break;
        } else {
            free_rr(rrp);
            if (single && found > 0)
                break;
        }
        if (may_wait && !(Dns_env.exiting != nullptr && *Dns_env.exiting))
            pwait(nullptr);
    }
    free_rr(prev);
    fclose(fp);
    if (--Dfile_reading == 0)
        k_psignal(&Dfile_writing, 0);
    return result;
}

// The temporary file's name: the domain file's with its last three
// characters replaced by "tmp".
static std::string tmp_name(const char *dfile) {
    std::string n = dfile;
    std::string t = n.size() >= 3 ? n.substr(0, n.size() - 3) + "tmp" : n + ".tmp";
    // Deliberate: a domain file whose name already ends in "tmp" would be
    // its own temporary file; the new file must be a distinct one.
    if (t == n)
        t = n + ".new";
    return t;
}

// Writes the new file from the cache and the old file. 0, or -1 with the
// old file left alone (the new one removed).
int dfile_rewrite(void) {
    const char *dfile = dfile_name();
    std::string newname = tmp_name(dfile);
    FILE *nf = fopen(newname.c_str(), "w");
    if (nf == nullptr) {
        tprintf("dfile_update: can't create %s!\n", newname.c_str());
        return -1;
    }
    struct stat nst;
    if (fstat(fileno(nf), &nst) != 0) {
        tprintf("dfile_update: can't get new_file status!\n");
        fclose(nf);
        unlink(newname.c_str());
        return -1;
    }
    dcache_age();
    char buf[2048];
    struct rr *written = nullptr; // copies, to leave the old versions out
    for (struct rr *rrp = Dcache; rrp != nullptr; rrp = rrp->next) {
        if (rrp->source < RR_QUESTION || rrp->source > RR_ADDITIONAL || rrp->comment != nullptr ||
            rrp->type == 0 || rrp->rdlength == 0)
            continue;
        fputs(rr_format(buf, sizeof buf, rrp), nf);
        rrp->source = RR_FILE;
        struct rr *c = rr_copy(rrp);
        c->source = RR_ANSWER;
        c->next = written;
        written = c;
    }
    bool ok = true;
    FILE *of = fopen(dfile, "r");
    if (of != nullptr) {
        struct stat ost;
        if (fstat(fileno(of), &ost) != 0) {
            tprintf("dfile_update: can't get old_file status!\n");
            ok = false;
        } else {
            const long age = static_cast<long>(nst.st_mtime - ost.st_mtime);
            struct rr *prev = nullptr;
            while (struct rr *rrp = get_rr(of, prev)) {
                keep_prev(&prev, rrp);
                if (rrp->comment != nullptr) {
                    fprintf(nf, "%s\n", rrp->comment);
                } else if (compare_rr_list(written, rrp) != 0) {
                    if (rrp->ttl > 0 && age > 0)
                        rrp->ttl = rrp->ttl > age ? static_cast<int32>(rrp->ttl - age) : 0;
                    if (!(Dfile_clean && rrp->ttl == 0))
                        fputs(rr_format(buf, sizeof buf, rrp), nf);
                }
                free_rr(rrp);
            }
            free_rr(prev);
        }
        fclose(of);
    }
    free_rrlist(written);
    // Deliberate: the new file reaches the disk before it replaces the old
    // one, and one rename replaces it, so a crash leaves either the old or
    // the new file whole, never a half-written or missing one.
    if (fflush(nf) != 0 || fsync(fileno(nf)) != 0)
        ok = false;
    if (fclose(nf) != 0)
        ok = false;
    if (!ok) {
        unlink(newname.c_str());
        return -1;
    }
    Dfile_writing = 1;
    while (Dfile_reading > 0)
        pwait(&Dfile_writing);
    int r = rename(newname.c_str(), dfile);
    Dfile_writing = 0;
    k_psignal(&Dfile_reading, 0);
    if (r != 0) {
        unlink(newname.c_str());
        return -1;
    }
    return 0;
}

static bool exiting(void) {
    return Dns_env.exiting != nullptr && *Dns_env.exiting;
}

// Process "domain update".
static void dfile_update(int, void *, void *) {
    dns_log("update Domain.txt initiated");
    if (Curproc->input != -1) {
        close_s(Curproc->input);
        Curproc->input = -1;
    }
    if (Curproc->output != -1) {
        close_s(Curproc->output);
        Curproc->output = -1;
    }
    while (Dfile_wait_absolute != 0 && !exiting()) {
        while (Dfile_wait_absolute != 0 && secclock() < Dfile_wait_absolute && !exiting()) {
            int32 left = Dfile_wait_absolute - secclock();
            k_pause(left * 1000L); // an alert only makes us look again
        }
        if (exiting())
            break;
        Dfile_wait_absolute = 0;
        dns_log("update Domain.txt");
        dfile_rewrite();
    }
    dns_log("update Domain.txt finished");
    Dfile_updater = nullptr;
}

void dfile_kick(void) {
    Dfile_wait_absolute = secclock() + Dfile_wait_relative;
    if (Dfile_upd && Dfile_updater == nullptr)
        Dfile_updater = newproc("domain update", 512, dfile_update, 0, nullptr, nullptr, 0);
}
