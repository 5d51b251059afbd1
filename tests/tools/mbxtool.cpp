// Drives the message store directly, outside the station, for the crash
// loops, the concurrency checks and the benchmark.
//
//   mbxtool <root> gen <area> <first-id> <count> [<body-bytes>]
//       append messages straight to the text (as a hand edit would) and
//       rebuild the index
//   mbxtool <root> deliver <area> <first-id> <count>
//       deliver one message at a time through the store
//   mbxtool <root> kill <area> <mod> <rem>
//       one session: kill every message whose id % mod == rem, then leave
//   mbxtool <root> rebuild <area>      rebuild the index (lock held)
//   mbxtool <root> check               the start-up check of every area
//   mbxtool <root> bench <area> <count>
//       timings of the session paths on an area of count messages
//
// <root> holds mail/ (the spool), mqueue/ and the areas file. Dates in the
// generated messages are the current time minus (id % 40) days, so an
// expiry test knows which ids are old. Exit status 0, or 1 on failure.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "console/main.h"
#include "mailbox/mailbox.h"
#include "mailbox/store.h"

static std::string message(long id, size_t body) {
    time_t t = time(nullptr) - (id % 40) * 86400L;
    char env[64], date[64];
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(env, sizeof(env), "%a %b %e %H:%M:%S %Y", &tm);
    strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S %Z", &tm);
    char head[1024];
    snprintf(head, sizeof(head),
             "From n0abc@host %s\nReceived: from host by n0krv (KROV2.0) with SMTP\n"
             "\tid AA%ld ; %s\nDate: %s\nFrom: n0abc@host\nTo: bob@n0krv\n"
             "Subject: message %ld\nMessage-Id: <%ld@host>\n\n",
             env, id, date, date, id, id);
    std::string m = head;
    std::string line = "The quick brown fox jumps over the lazy dog; From here on a body line.\n";
    while (m.size() < body)
        m += line;
    m += ">From the body.\n\n";
    return m;
}

static double now_ms(void) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

static void session(struct mbx *m, const char *area) {
    memset(m, 0, sizeof(*m));
    m->user = -1;
    snprintf(m->name, sizeof(m->name), "bob");
    snprintf(m->area, sizeof(m->area), "%s", area);
    m->areatype = AREA_OWN;
}

static int gen(const char *area, long first, long count, size_t body) {
    std::string path = std::string(Mailspool) + "/" + area + ".txt";
    FILE *fp = fopen(path.c_str(), "a");
    if (fp == nullptr)
        return 1;
    for (long id = first; id < first + count; id++) {
        std::string m = message(id, body);
        fwrite(m.data(), 1, m.size(), fp);
    }
    fclose(fp);
    if (mlock(Mailspool, area) != 0)
        return 1;
    int r = IndexFile(area, 0);
    rmlock(Mailspool, area);
    return r == 0 ? 0 : 1;
}

static int bench(const char *area, long count) {
    std::string dir = Mailspool;
    double t0 = now_ms();
    if (gen(area, 1, count, 1900) != 0)
        return 1;
    printf("generate %ld messages: %.0f ms\n", count, now_ms() - t0);
    // An area that exists is on disk already; none of the figures below
    // should pay for writing out the generated text.
    sync();
    struct stat st;
    stat((dir + "/" + area + ".txt").c_str(), &st);
    printf("text size: %.1f MB\n", st.st_size / 1e6);
    struct mbx m;
    session(&m, area);
    t0 = now_ms();
    if (initnotes(&m) != 0)
        return 1;
    double enter = now_ms() - t0;
    printf("enter area: %.1f ms (%d messages)\n", enter, m.nmsgs);
    t0 = now_ms();
    long bytes = 0;
    for (int n = 1; n <= m.nmsgs; n++) {
        struct mailindex ind = {};
        if (mbx_getrecord(&m, n, &ind) != 0)
            return 1;
        bytes += ind.subject != nullptr ? static_cast<long>(strlen(ind.subject)) : 0;
        free_index(&ind);
    }
    printf("list all records: %.1f ms\n", now_ms() - t0);
    t0 = now_ms();
    FILE *fp = mbx_msgopen(&m, m.nmsgs);
    if (fp == nullptr)
        return 1;
    std::string text(static_cast<size_t>(m.mbox[m.nmsgs].size), '\0');
    size_t got = fread(text.data(), 1, text.size(), fp);
    fclose(fp);
    struct mailindex last = {};
    mbx_getrecord(&m, m.nmsgs, &last);
    free_index(&last);
    printf("read last message: %.3f ms (%zu bytes)\n", now_ms() - t0, got);
    t0 = now_ms();
    for (int i = 0; i < 1000; i++)
        if (isnewmail(&m) != 0)
            return 1;
    printf("check for new mail, nothing new: %.4f ms each\n", (now_ms() - t0) / 1000);
    closenotes(&m);
    double worst = 0;
    t0 = now_ms();
    for (long id = count + 1; id <= count + 100; id++) {
        std::string msg = message(id, 1900);
        double s = now_ms();
        if (mbx_deliver(area, msg.data(), msg.size()) != 0)
            return 1;
        double d = now_ms() - s;
        worst = d > worst ? d : worst;
    }
    printf("100 deliveries: %.3f ms each, worst %.3f ms\n", (now_ms() - t0) / 100, worst);
    // A session notices the new mail.
    session(&m, area);
    initnotes(&m);
    mbx_mark(&m, m.nmsgs / 2, BM_DELETE);
    // cp of the same files, as the yardstick for the rewrite.
    std::string cp = "cp " + dir + "/" + area + ".txt " + dir + "/" + area + ".ind " + dir + "/../cpcopy/";
    mkdir((dir + "/../cpcopy").c_str(), 0755);
    sync();
    t0 = now_ms();
    if (system(cp.c_str()) != 0)
        return 1;
    sync();
    double cpms = now_ms() - t0;
    t0 = now_ms();
    if (closenotes(&m) != 0)
        return 1;
    sync();
    double rw = now_ms() - t0;
    // A rewrite also frees the old text; cp alone does not.
    sync();
    t0 = now_ms();
    if (system(("rm -rf " + dir + "/../cpcopy").c_str()) != 0)
        return 1;
    sync();
    double rmms = now_ms() - t0;
    printf("kill one and leave (rewrite): %.0f ms; cp of the area: %.0f ms (ratio %.2f); "
           "cp plus removing a copy: %.0f ms (ratio %.2f)\n",
           rw, cpms, rw / cpms, cpms + rmms, rw / (cpms + rmms));
    return 0;
}

int main(int argc, char *argv[]) {
    if (argc < 3) {
        fprintf(stderr, "usage: mbxtool <root> gen|deliver|kill|rebuild|check|bench ...\n");
        return 1;
    }
    std::string root = argv[1];
    Mailspool = strdup((root + "/mail").c_str());
    Mailqdir = strdup((root + "/mqueue").c_str());
    Arealist = strdup((root + "/areas").c_str());
    Uselog = 0;
    mkdir(Mailspool, 0755);
    mkdir(Mailqdir, 0755);
    std::string cmd = argv[2];
    const char *area = argc > 3 ? argv[3] : "";
    if (cmd == "gen" && argc >= 6)
        return gen(area, atol(argv[4]), atol(argv[5]), argc > 6 ? static_cast<size_t>(atol(argv[6])) : 0);
    if (cmd == "deliver" && argc >= 6) {
        for (long id = atol(argv[4]), n = 0; n < atol(argv[5]); n++, id++) {
            std::string m = message(id, 0);
            if (mbx_deliver(area, m.data(), m.size()) != 0)
                return 1;
        }
        return 0;
    }
    if (cmd == "kill" && argc >= 6) {
        long mod = atol(argv[4]), rem = atol(argv[5]);
        struct mbx m;
        session(&m, area);
        if (initnotes(&m) != 0)
            return 1;
        for (int n = 1; n <= m.nmsgs; n++)
            if (m.mbox[n].msgid % mod == rem)
                mbx_mark(&m, n, BM_DELETE);
        return closenotes(&m) == 0 ? 0 : 1;
    }
    if (cmd == "rebuild" && argc >= 4) {
        if (mlock(Mailspool, area) != 0)
            return 1;
        int r = IndexFile(area, 0);
        rmlock(Mailspool, area);
        return r == 0 ? 0 : 1;
    }
    if (cmd == "check") {
        RemoveMailLocks();
        return UpdateIndex(nullptr, 0) == 0 ? 0 : 1;
    }
    if (cmd == "bench" && argc >= 5)
        return bench(area, atol(argv[4]));
    fprintf(stderr, "mbxtool: bad command\n");
    return 1;
}
