// The queue run: process "smtp_fwd", one at a time.
//
// smtptick() -> newproc("smtp_fwd") -> smtp_fwd()
//   -> per job (ascending id): lock; skip when bound elsewhere
//   -> local_job(): every recipient through the pipeline; remote results
//      queued per host, local ones delivered; recipients whose area was
//      busy (or whose write failed) stay in the job, rewritten after each
//      delivery so a crash repeats as little as possible
//   -> Smtp_fwd_remote(target) (the SMTP client), when set
//   -> timer restarted; a retry is armed while local jobs wait
// Runs in its own process; waits in the store and the disk calls.
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/settings.h"
#include "mail/mailint.h"
#include "mailbox/mbxcmds.h"
#include "mailbox/mbxsend.h"
#include "socket/log.h"
#include "socket/sockio.h"

void (*Smtp_fwd_remote)(const char *target);
struct timer Smtpcli_t;

static int Smtp_running;    // a queue run is active
static int Smtp_again;      // a tick arrived during the run
static struct timer Retry_t; // local jobs wait for a busy area

#define SMTP_FWD_STACK 2048
#define LOCAL_RETRY_MS 30000 // a busy area is tried again after this
#define MAXJOBS 4096         // jobs looked at per run; the rest next time

static void tick_fire(void *) { smtptick(nullptr); }

uint32_t Smtp_period; // seconds between queue runs ("smtp timer"), 0 none

void smtp_kicksoon(int secs) {
    if (Smtpcli_t.state == TIMER_RUN && read_timer(&Smtpcli_t) <= secs * 1000)
        return;
    // A one-shot within secs; the run restores the configured period.
    Smtpcli_t.func = tick_fire;
    set_timer(&Smtpcli_t, static_cast<uint32>(secs) * 1000);
    start_timer(&Smtpcli_t);
}

static void restart_timer(void) {
    Smtpcli_t.func = tick_fire;
    stop_timer(&Smtpcli_t);
    set_timer(&Smtpcli_t, Smtp_period * 1000);
    if (Smtp_period > 0)
        start_timer(&Smtpcli_t);
}

void smtp_settimer(uint32_t secs) {
    Smtp_period = secs;
    restart_timer();
}

void smtptick(void *target) {
    if (Smtp_running) {
        Smtp_again = 1;
        return;
    }
    char *t = target != nullptr ? k_strdup(static_cast<const char *>(target)) : nullptr;
    Smtp_running = 1;
    if (newproc("smtp_fwd", SMTP_FWD_STACK, smtp_fwd, 0, t, nullptr, 0) == nullptr) {
        Smtp_running = 0;
        k_free(t);
        restart_timer();
    }
}

// The BID of a bulletin ("<bid@x.bbs>" in its first Message-Id line), or "".
static std::string job_bid(FILE *data) {
    rewind(data);
    char line[512];
    std::string bid;
    while (fgets(line, sizeof line, data) != nullptr && line[0] != '\n') {
        if (strncasecmp(line, "Message-Id:", 11) != 0)
            continue;
        const char *lt = strchr(line, '<');
        const char *gt = lt != nullptr ? strchr(lt, '>') : nullptr;
        if (gt == nullptr)
            break;
        std::string id(lt + 1, static_cast<size_t>(gt - lt - 1));
        size_t at = id.find('@');
        if (at != std::string::npos && id.size() >= 4 &&
            strcasecmp(id.c_str() + id.size() - 4, ".bbs") == 0)
            bid = id.substr(0, at < BIDMAX ? at : BIDMAX);
        break;
    }
    rewind(data);
    return bid;
}

// Deliver one job bound for this host. Returns 1 when recipients remain.
// Deliberate: jobs for this host are delivered here rather than sent to our
// own SMTP server over TCP; recipients still owed are written back into the
// job (synced) after each delivery, so a crash repeats as little as
// possible and a busy area only delays its own recipient.
static int local_job(struct mailjob *job) {
    std::string txt = std::string(Mailqdir) + "/" + job->id + ".txt";
    FILE *data = fopen(txt.c_str(), "r");
    if (data == nullptr) {
        log(-1, "smtp: job %s has no text; removed", job->id);
        mailjob_remove(job->id);
        return 0;
    }
    struct list *pending = nullptr, *bad = nullptr;
    std::string bid = job_bid(data);
    bool delivered = false;
    long rcvid = 0;
    bool first = true;
    int left = 0;
    for (struct list *r = job->to; r != nullptr; r = r->next)
        left++;
    for (struct list *r = job->to; r != nullptr; r = r->next, left--) {
        struct list *dest = nullptr;
        int pr = mail_pipeline(r->val, &dest, nullptr);
        if (pr != PIPE_OK) {
            char buf[MAIL_ADDRMAX + 40];
            snprintf(buf, sizeof buf, "<<< 550 <%s> address unknown", r->val);
            addlist(&bad, buf, NOMAIL, nullptr);
            smtplog("smtp job %s To: %s: address unknown", job->id, r->val);
            del_list(dest);
        } else {
            // Remote results: one job per host, as mailit does.
            struct list *locals = nullptr;
            for (struct list *d = dest; d != nullptr; d = d->next)
                if (d->type == LOCAL)
                    addlist(&locals, d->val, LOCAL, d->aux);
            for (struct list *d = dest; d != nullptr; d = d->next)
                if (d->type != DOMAIN)
                    d->type = NOMAIL;
            bool remote_ok = true;
            if (dest != nullptr) {
                struct list *only_remote = nullptr;
                for (struct list *d = dest; d != nullptr; d = d->next)
                    if (d->type == DOMAIN)
                        addlist(&only_remote, d->val, DOMAIN, d->aux);
                if (only_remote != nullptr)
                    remote_ok = mailit(data, job->from, only_remote, 0) == 0;
                del_list(only_remote);
            }
            if (!remote_ok)
                addlist(&pending, r->val, NOMAIL, nullptr);
            for (struct list *l = locals; l != nullptr && remote_ok; l = l->next) {
                int d = mail_deliver_local(data, job->from, l->val, first, &rcvid);
                first = false;
                if (d != DLV_OK)
                    addlist(&pending, l->val, NOMAIL, nullptr);
                else
                    delivered = true;
            }
            del_list(locals);
            del_list(dest);
        }
        // What is still owed: the pending ones and those not yet tried.
        if (left > 1) {
            struct list *owed = nullptr;
            for (struct list *p = pending; p != nullptr; p = p->next)
                addlist(&owed, p->val, NOMAIL, nullptr);
            for (struct list *n = r->next; n != nullptr; n = n->next)
                addlist(&owed, n->val, NOMAIL, nullptr);
            mailjob_rewrite(job, owed);
            del_list(owed);
        }
    }
    if (bad != nullptr && job->from != nullptr && *job->from != '\0') {
        struct list *tr = nullptr;
        addlist(&tr, "While delivering locally:", NOMAIL, nullptr);
        for (struct list *b = bad; b != nullptr; b = b->next)
            addlist(&tr, b->val, NOMAIL, nullptr);
        mdaemon(data, job->from, tr, 1);
        del_list(tr);
    }
    // A bulletin's BID is known from its first delivery on.
    if (delivered && !bid.empty() && !msgidcheck(bid.c_str()))
        storebid(bid.c_str());
    fclose(data);
    int remain = pending != nullptr;
    mailjob_rewrite(job, pending);
    del_list(pending);
    del_list(bad);
    return remain;
}

static void retry_fire(void *) { smtptick(nullptr); }

void smtp_fwd(int, void *arg, void *) {
    char *target = static_cast<char *>(arg);
    int32 taddr = target != nullptr ? mailroute(target) : 0;
    if (Smtptrace >= 6)
        tprintf("smtp daemon entered, target = %s\n", target != nullptr ? target : "all");
    int waiting = 0;
    do {
        Smtp_again = 0;
        std::vector<char *> ids(MAXJOBS);
        int n = mailq_list(ids.data(), MAXJOBS);
        for (int i = 0; i < n; i++) {
            const char *id = ids[i];
            if (mailjob_lock(id) == 0) {
                struct mailjob job;
                if (mailjob_read(id, &job) == 0) {
                    bool local = mail_islocalhost(job.host);
                    // A kick for one host only serves that host's jobs.
                    if (local && (target == nullptr || taddr == mailroute(job.host)))
                        waiting += local_job(&job);
                    mailjob_free(&job);
                }
                mailjob_unlock(id);
            }
            k_free(ids[i]);
            pwait(nullptr);
        }
    } while (Smtp_again && waiting == 0);
    if (Smtp_fwd_remote != nullptr)
        Smtp_fwd_remote(target);
    if (waiting > 0) {
        Retry_t.func = retry_fire;
        set_timer(&Retry_t, LOCAL_RETRY_MS);
        start_timer(&Retry_t);
    }
    restart_timer();
    k_free(target);
    Smtp_running = 0;
}
