// Expiry: old messages leave the areas listed in the expiry control file,
// and old BIDs leave the forwarding history file. Both run from timers the
// console commands set, or at once on request.
//
// expiry timer -> exp_tick() (timer process) -> process "Expiry":
//   wait while FBB proposals are out -> each control-file line -> expire()
//   -> store_rewrite(decide_expire)
// old-BID timer or command -> process "Oldbid" -> mbx_oldbid_run()
//
// Each run is a process of its own, since both wait for locks; at most one
// expiry run exists at a time (Eproc).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "mailbox/storeint.h"

int Eproc;
int FBBSendingCnt;
int Oldbid_age = 30;

struct timer Expiretimer, Oldbidtimer;

#define DEFAULT_DAYS 21

void mbx_fbb_done(void) {
    k_psignal(&FBBSendingCnt, 0);
}

struct expctx {
    time_t now;
    long maxage; // seconds
};

static int decide_expire(void *arg, int, struct mailindex *ind, std::string *) {
    auto *cx = static_cast<expctx *>(arg);
    // Deliberate: a message without a usable Date: is aged by its arrival
    // time, and one with neither is kept, so a bad header never makes a
    // message expire at once.
    time_t t = ind->date != 0 ? ind->date : ind->mydate;
    if (t == 0)
        return 1;
    return cx->now - t >= cx->maxage ? 0 : 1;
}

int expire(const char *name, int days) {
    char area[256];
    snprintf(area, sizeof(area), "%s", name);
    dirformat(area);
    if (days <= 0)
        days = DEFAULT_DAYS;
    if (mlock(Mailspool, area) == -1)
        return -1; // busy: the next run tries again
    std::string txt = store_path(area, ".txt");
    store_recover(area);
    struct stat ts;
    if (stat(txt.c_str(), &ts) == -1) {
        SyncIndex(area);
        rmlock(Mailspool, area);
        return 0;
    }
    SyncIndex(area); // a missing or stale index first
    expctx cx{time(nullptr), static_cast<long>(days) * 86400L};
    int kept, dropped, bad, r = -2;
    // Deliberate: an index that does not describe the text is rebuilt and
    // the expiry tried again, rather than trusted or given up on.
    for (int attempt = 0; attempt < 2 && r == -2; attempt++) {
        if (attempt > 0 && IndexFile(area, 0) != 0)
            break;
        r = store_rewrite(area, -1, decide_expire, &cx, &kept, &dropped, &bad);
    }
    if (r == -3)
        log(-1, "expire: format error in msg %d of %s.txt", bad, area);
    else if (r == -2)
        log(-1, "expire: err %d reading index for msg %d of %s", errno, 0, area);
    else if (r == -1)
        log(-1, "expire: err %d writing msg %d to %s", errno, kept + dropped, area);
    rmlock(Mailspool, area);
    if (r != 0)
        return -1;
    if (dropped > 0)
        log(-1, "Expired: %d in %s", dropped, area);
    return dropped;
}

void mbx_expire_run(void) {
    if (Curproc != nullptr)
        while (FBBSendingCnt > 0) {
            k_alarm(1000);
            pwait(&FBBSendingCnt);
            k_alarm(0);
        }
    FILE *fp = fopen(Expirefile, "re");
    if (fp == nullptr)
        return;
    char line[256];
    while (fgets(line, sizeof(line), fp) != nullptr) {
        if (strchr(line, '\n') == nullptr && !feof(fp)) {
            int c;
            while ((c = getc(fp)) != EOF && c != '\n') {
            }
        }
        if (line[0] == '!' || line[0] == '#')
            continue;
        char *save = nullptr;
        char *a = strtok_r(line, " \t\r\n", &save);
        if (a == nullptr)
            continue;
        char *d = strtok_r(nullptr, " \t\r\n", &save);
        int days = d != nullptr ? atoi(d) : 0;
        std::string area = a;
        expire(area.c_str(), days);
        store_yield();
    }
    fclose(fp);
}

static void expiry_proc(int, void *, void *) {
    Eproc = 1;
    mbx_expire_run();
    Eproc = 0;
}

int mbx_expire_start(void) {
    if (Eproc)
        return -1;
    Eproc = 1; // set at once, so a second tick cannot start another
    return newproc("Expiry", 1536, expiry_proc, 0, nullptr, nullptr, 0) == nullptr ? -1 : 0;
}

static void expire_tick(void *) {
    start_timer(&Expiretimer);
    mbx_expire_start();
}

void mbx_expire_timer(uint32_t hours) {
    stop_timer(&Expiretimer);
    Expiretimer.func = expire_tick;
    Expiretimer.arg = nullptr;
    set_timer(&Expiretimer, hours * 3600000U);
    start_timer(&Expiretimer);
}

// --- old BIDs ---

int mbx_oldbid_run(void) {
    std::string hist = Historyfile, nhist = hist + ".new";
    int i;
    for (i = 0; i < 30; i++) {
        if (mlock(Historyfile, "") == 0)
            break;
        store_sleep(2000);
    }
    if (i == 30)
        return -1;
    FILE *in = fopen(hist.c_str(), "re");
    if (in == nullptr) {
        log(-1, "expire: err %d opening %s", errno, hist.c_str());
        rmlock(Historyfile, "");
        return -1;
    }
    FILE *out = fopen(nhist.c_str(), "we");
    if (out == nullptr) {
        log(-1, "expire: err %d opening %s", errno, nhist.c_str());
        fclose(in);
        rmlock(Historyfile, "");
        return -1;
    }
    time_t now = time(nullptr);
    long maxage = static_cast<long>(Oldbid_age) * 86400L;
    int dropped = 0, werr = 0;
    char line[256];
    while (fgets(line, sizeof(line), in) != nullptr) {
        if (strchr(line, '\n') == nullptr && !feof(in)) {
            int c;
            while ((c = getc(in)) != EOF && c != '\n') {
            }
        }
        char *save = nullptr;
        char *bid = strtok_r(line, " \t\r\n", &save);
        if (bid == nullptr)
            continue;
        char *t = strtok_r(nullptr, " \t\r\n", &save);
        long when = t != nullptr ? atol(t) : 0;
        if (when == 0)
            when = now;
        else if (now - when >= maxage) {
            dropped++;
            continue;
        }
        if (fprintf(out, "%s %ld\n", bid, when) < 0)
            werr = errno;
    }
    fclose(in);
    // Deliberate: synced before it replaces the history, so a crash cannot
    // leave a history file that forgot every BID.
    if (fflush(out) != 0 || fsync(fileno(out)) != 0)
        werr = errno;
    if (fclose(out) != 0 && werr == 0)
        werr = errno;
    int r = dropped;
    if (werr != 0) {
        log(-1, "expire: err %d writing %s", werr, nhist.c_str());
        unlink(nhist.c_str());
        r = -1;
    } else if (rename(nhist.c_str(), hist.c_str()) == -1) {
        log(-1, "expire: err %d renaming %s to %s", errno, nhist.c_str(), hist.c_str());
        r = -1;
    } else {
        store_syncdir(hist);
    }
    rmlock(Historyfile, "");
    if (dropped > 0 && r >= 0)
        log(-1, "Oldbids: %d expired", dropped);
    return r;
}

static int Oldbidrunning;

static void oldbid_proc(int, void *, void *) {
    stop_timer(&Oldbidtimer);
    mbx_oldbid_run();
    if (dur_timer(&Oldbidtimer) != 0)
        start_timer(&Oldbidtimer);
    Oldbidrunning = 0;
}

int mbx_oldbid_start(void) {
    if (Oldbidrunning)
        return -1;
    Oldbidrunning = 1;
    // Deliberate: its own process rather than the timer process, since it
    // may wait up to a minute for the history lock.
    return newproc("Oldbid", 1536, oldbid_proc, 0, nullptr, nullptr, 0) == nullptr ? -1 : 0;
}

static void oldbid_tick(void *) {
    mbx_oldbid_start();
}

void mbx_oldbid_timer(uint32_t hours) {
    stop_timer(&Oldbidtimer);
    Oldbidtimer.func = oldbid_tick;
    Oldbidtimer.arg = nullptr;
    set_timer(&Oldbidtimer, hours * 3600000U);
}
