// Timed commands: the `at` command, its job list and the "AT handler".
//
// doat() -> at_schedule() -> at_nexttime() -> at_start() (timer)
//   ... timer process: atcmd() -> [not due yet: at_start() again]
//   -> newproc("AT handler") -> atproc() -> cmdparse(Topcmds, command)
//   [-> cmdparse(Topcmds, "at <recur> <requoted command>") for a recurring job].
//
// A job holds its due time as host wall-clock seconds. Its timer runs for at
// most AT_SLICE ms at a time, and atcmd() runs the job only when the host
// clock has reached that time: the tick clock is monotonic and the wall clock
// is not (host suspend, clock steps), so a long delay counted in ticks alone
// would drift from the clock time the operator asked for.
//
// Times are calendar arithmetic on local broken-down time with the host's
// zone rules (mktime with tm_isdst = -1), so "every day at 23:59" stays at
// 23:59 on both sides of a daylight-saving change.
//
// Data: Head_loe and every job on it belong to this module; a job that has
// fallen due is taken off the list by atcmd() and from then on belongs to
// its AT handler, so `at k` can no longer reach it. All of it runs in
// process context (the timer process or a command's caller); the tick never
// touches it.
#include "console/at.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console/cmdparse.h"
#include "console/main.h"
#include "kernel/alloc.h"
#include "socket/sockio.h"

#define AT_SECOND 5 // every absolute time falls on this second of its minute
#define AT_MAXID 65535

struct at_list *Head_loe;
struct proc *Aproc;
int64_t (*At_clock)(void);
const char AtErrmsg[] = "Usage:\nat yymmddhhmm <cmd>\nat dhhmm <cmd>\nat hhmm <cmd>\n"
                        "at mm <cmd>\nat now+hhmm <cmd>\nat k <id num> <id num> ...\n";

static int id = 1; // the next job number
// Set while a recurring job schedules its next run: the number it keeps.
static unsigned Keep_id;

static int at_show(void);
static int at_kill(int argc, char *argv[]);
static int at_schedule(const char *when_text, const char *command);
static void at_start(struct at_list *ap);
static int64_t at_left(const struct at_list *ap);
static void at_free(struct at_list *ap);

static int64_t at_nowms(void) {
    if (At_clock != nullptr)
        return At_clock();
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int doat(int argc, char *argv[], void *) {
    if (argc < 2)
        return at_show();
    if (argv[1][0] == 'k')
        return at_kill(argc, argv);
    // Deliberate: the command must be one word; further words are refused
    // rather than silently dropped from what will run unattended later.
    if (argc != 3 || argv[2][0] == '\0') {
        k_tputs(AtErrmsg);
        return 1;
    }
    return at_schedule(argv[1], argv[2]);
}

// ---- time specifications ----

static int at_digits(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9')
            return 0;
    return 1;
}

static int at_two(const char *s) {
    return (s[0] - '0') * 10 + (s[1] - '0');
}

static int at_mdays(int year, int mon) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return mon == 2 && leap ? 29 : days[mon - 1];
}

static int at_sametime(const struct tm *a, const struct tm *b) {
    return a->tm_year == b->tm_year && a->tm_mon == b->tm_mon && a->tm_mday == b->tm_mday &&
           a->tm_hour == b->tm_hour && a->tm_min == b->tm_min && a->tm_sec == b->tm_sec;
}

// The host time at which the local clock first shows the date (mday may run
// past the month's end) at hour:min:AT_SECOND; -1 if the host cannot say.
// A time inside the hour skipped in spring comes out an hour later.
static time_t at_mklocal(int year, int mon, int mday, int hour, int min) {
    struct tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = AT_SECOND;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1))
        return -1;
    // Deliberate: when the clock goes back, this time occurs twice and
    // mktime may pick either; the first keeps a daily job to one run that day.
    time_t first = t - 3600;
    struct tm e;
    if (localtime_r(&first, &e) != nullptr && at_sametime(&e, &tm))
        t = first;
    return t;
}

int at_nexttime(const char *when_text, time_t now, time_t *when) {
    size_t len = strlen(when_text);
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr)
        return -1;
    time_t t = -1;
    switch (len) {
    case 10: { // yymmddhhmm
        // Deliberate: every position must be a digit, and the day must exist
        // in its month (no "0231" rolling over into March).
        if (!at_digits(when_text, len))
            return -1;
        int yy = at_two(when_text), mon = at_two(when_text + 2), mday = at_two(when_text + 4);
        int hour = at_two(when_text + 6), min = at_two(when_text + 8);
        int year = 1900 + yy < 1970 ? 2000 + yy : 1900 + yy;
        if (mon < 1 || mon > 12 || mday < 1 || mday > at_mdays(year, mon) || hour > 23 ||
            min > 59)
            return -1;
        t = at_mklocal(year, mon, mday, hour, min);
        if (t == -1 || t <= now)
            return -1;
        break;
    }
    case 8: // now+hhmm: elapsed time, no clock reading involved
        if (strncmp(when_text, "now+", 4) != 0 || !at_digits(when_text + 4, 4))
            return -1;
        t = now + at_two(when_text + 4) * 3600 + at_two(when_text + 6) * 60;
        break;
    case 5:   // dhhmm
    case 4: { // hhmm
        if (!at_digits(when_text, len))
            return -1;
        const char *hm = len == 5 ? when_text + 1 : when_text;
        int wday = len == 5 ? (when_text[0] - '0') % 7 : -1;
        int hour = at_two(hm), min = at_two(hm + 2);
        if (hour > 23 || min > 59)
            return -1;
        // Deliberate: step by calendar days, not by 86400 s, so the clock
        // time holds across a daylight-saving change; 8 days always reach
        // the weekday.
        for (int k = 0; k <= 8; k++) {
            t = at_mklocal(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday + k, hour, min);
            if (t == -1)
                return -1;
            struct tm r;
            if (t > now && localtime_r(&t, &r) != nullptr && (wday < 0 || r.tm_wday == wday))
                break;
            t = -1;
        }
        if (t == -1)
            return -1;
        break;
    }
    case 2: { // mm
        if (!at_digits(when_text, len))
            return -1;
        int min = at_two(when_text);
        if (min > 59)
            return -1;
        // The present hour lies wholly in the present daylight-saving state,
        // so its tm_isdst pins the minute down even in the hour that occurs
        // twice; the next showing of that minute is then one hour on.
        struct tm h = tm;
        h.tm_min = min;
        h.tm_sec = AT_SECOND;
        t = mktime(&h);
        if (t == static_cast<time_t>(-1))
            return -1;
        if (t <= now)
            t += 3600;
        break;
    }
    default:
        return -1;
    }
    *when = t;
    return 0;
}

// ---- quoting and the recurrence mark ----

char *requote(const char *s, const char *prepend, const char *append) {
    size_t n = strlen(prepend) + strlen(append) + 3;
    for (const char *cp = s; *cp != '\0'; cp++)
        n += strchr("\\\"\n\r", *cp) != nullptr ? 2 : 1;
    char *out = static_cast<char *>(mallocw(n));
    char *op = out;
    op = stpcpy(op, prepend);
    *op++ = '"';
    // Deliberate: backslashes are escaped as well as quotes, so cmdparse
    // gives back exactly s and a recurring command runs the same every time;
    // line ends are escaped because cmdparse cuts a line at the first one.
    for (const char *cp = s; *cp != '\0'; cp++) {
        switch (*cp) {
        case '\\':
        case '"':
            *op++ = '\\';
            *op++ = *cp;
            break;
        case '\n':
            op = stpcpy(op, "\\n");
            break;
        case '\r':
            op = stpcpy(op, "\\r");
            break;
        default:
            *op++ = *cp;
            break;
        }
    }
    *op++ = '"';
    stpcpy(op, append);
    return out;
}

static size_t at_pluses(const char *s) {
    size_t len = strlen(s), k = 0;
    while (k < len && s[len - 1 - k] == '+')
        k++;
    return k;
}

// A final "+" marks a recurring job, and "++" stands for a literal "+": an
// odd run of final pluses recurs, and the command run has half of them.
static int at_recurs(const char *command) {
    return at_pluses(command) % 2 == 1;
}

static void at_unplus(char *command) {
    size_t k = at_pluses(command);
    command[strlen(command) - k + k / 2] = '\0';
}

// ---- jobs ----

static int at_inuse(unsigned n) {
    for (struct at_list *ap = Head_loe; ap != nullptr; ap = ap->next)
        if (ap->id == n)
            return 1;
    return 0;
}

static unsigned at_newid(void) {
    // Deliberate: a recurring job keeps its number from run to run, so that
    // `at k` can still reach it (a new number each run left no way to
    // cancel it); only if that number was taken meanwhile does it get one.
    if (Keep_id != 0 && !at_inuse(Keep_id))
        return Keep_id;
    // Deliberate: after a wrap, numbers of jobs still pending are skipped, so
    // `at k` and the run never confuse two jobs. AT_MAXJOBS < AT_MAXID keeps
    // this loop short.
    for (;;) {
        unsigned n = static_cast<unsigned>(id);
        id = id >= AT_MAXID ? 1 : id + 1;
        if (!at_inuse(n))
            return n;
    }
}

static int at_count(void) {
    int n = 0;
    for (struct at_list *ap = Head_loe; ap != nullptr; ap = ap->next)
        n++;
    return n;
}

// Milliseconds until ap is due by the host clock (0 or less: due).
static int64_t at_left(const struct at_list *ap) {
    return static_cast<int64_t>(ap->when) * 1000 - at_nowms();
}

// (Re)start ap's timer for what is left, at most one slice.
// Deliberate: the timer is a reminder to read the host clock, not the whole
// delay, and a job already due ("now+0000") still gets one tick, since a
// timer of duration 0 would never start and the job would never run.
static void at_start(struct at_list *ap) {
    int64_t ms = std::clamp<int64_t>(at_left(ap), 1, AT_SLICE);
    set_timer(ap->at_timer, static_cast<uint32>(ms));
    start_timer(ap->at_timer);
}

static void at_free(struct at_list *ap) {
    stop_timer(ap->at_timer);
    k_free(ap->at_timer->arg);
    k_free(ap->at_timer);
    k_free(ap);
}

static int at_schedule(const char *when_text, const char *command) {
    time_t now = static_cast<time_t>(at_nowms() / 1000);
    time_t when;
    if (at_nexttime(when_text, now, &when) == -1) {
        k_tputs(AtErrmsg);
        return 1;
    }
    if (when - now > AT_MAXAHEAD) {
        tprintf("Time too far in future.\n");
        return 1;
    }
    // Deliberate: each job holds memory and a timer; a runaway script must
    // not be able to pile them up without end.
    if (at_count() >= AT_MAXJOBS) {
        tprintf("Too many jobs pending (at most %d).\n", AT_MAXJOBS);
        return 1;
    }
    int recurring = at_recurs(command);
    // Deliberate: runs of a recurring job must lie at least a minute apart;
    // "now+0000" with a "+" would run on every tick for ever. The other
    // forms recur hourly or daily.
    if (recurring && strlen(when_text) == 8 && when - now < 60) {
        k_tputs(AtErrmsg);
        return 1;
    }
    auto *ap = static_cast<struct at_list *>(callocw(1, sizeof(struct at_list)));
    ap->id = at_newid();
    ap->when = when;
    if (recurring) // at_nexttime accepted it, so it has at most 10 characters
        snprintf(ap->recur, sizeof(ap->recur), "%s", when_text);
    size_t n = strlen(command) + sizeof("|65535+");
    char *arg = static_cast<char *>(mallocw(n));
    snprintf(arg, n, "%s|%u%s", command, ap->id, recurring ? "+" : "");
    ap->at_timer = static_cast<struct timer *>(callocw(1, sizeof(struct timer)));
    ap->at_timer->func = atcmd;
    ap->at_timer->arg = arg;
    at_start(ap);
    ap->next = Head_loe;
    Head_loe = ap;
    return 0;
}

// Runs in the timer process, so it must not wait.
void atcmd(void *command) {
    struct at_list **app = &Head_loe;
    while (*app != nullptr && (*app)->at_timer->arg != command)
        app = &(*app)->next;
    struct at_list *ap = *app;
    if (ap == nullptr) // cancelling stops the timer first, so this is a stray call
        return;
    if (at_left(ap) > 0) {
        at_start(ap);
        return;
    }
    // Deliberate: the job leaves the list now, not when its handler first
    // runs, so an `at k` in between cannot free what the handler will use.
    *app = ap->next;
    ap->next = nullptr;
    // The handler inherits the timer process's sockets: the command session's.
    Aproc = newproc("AT handler", 1024, atproc, 0, command, ap, 0);
    if (Aproc == nullptr) {
        log(-1, "AT command not run, no memory: %s", static_cast<char *>(command));
        at_free(ap);
    }
}

void atproc(int, void *text, void *job) {
    char *command = static_cast<char *>(text);
    auto *ap = static_cast<struct at_list *>(job);

    log(-1, "AT command: %s", command);
    size_t len = strlen(command);
    int recurring = len > 0 && command[len - 1] == '+';
    char *bar = strrchr(command, '|');
    if (bar != nullptr)
        *bar = '\0';
    char *next = nullptr;
    if (recurring) {
        // The command as typed, final "+" included, so that it recurs again.
        char head[sizeof(ap->recur) + 4];
        snprintf(head, sizeof(head), "at %s ", ap->recur);
        next = requote(command, head, "");
    }
    at_unplus(command);
    const unsigned id_run = ap->id;
    k_free(ap->at_timer);
    k_free(ap);

    cmdparse(Topcmds, command, nullptr);
    if (next != nullptr) {
        Keep_id = id_run;
        cmdparse(Topcmds, next, nullptr);
        Keep_id = 0;
    }
    k_free(next);
    k_free(command);
}

// ---- listing and cancelling ----

static int at_show(void) {
    struct row {
        time_t when;
        unsigned id;
        std::string command;
    };
    // Deliberate: listed from the jobs' wall-clock due times (their timers
    // only run in slices), copied first since printing may wait and jobs
    // may fall due meanwhile.
    std::vector<row> rows;
    for (struct at_list *ap = Head_loe; ap != nullptr; ap = ap->next) {
        const char *arg = static_cast<const char *>(ap->at_timer->arg);
        const char *bar = strrchr(arg, '|');
        rows.push_back({ap->when, ap->id,
                        std::string(arg, bar != nullptr ? static_cast<size_t>(bar - arg)
                                                        : strlen(arg))});
    }
    // Due order; among equal times the newer job first, as the list holds them.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const row &a, const row &b) { return a.when < b.when; });
    tprintf("List of events:\n");
    for (const row &r : rows) {
        char text[32];
        if (ctime_r(&r.when, text) == nullptr)
            snprintf(text, sizeof(text), "%lld", static_cast<long long>(r.when));
        if (tprintf("At: %.24s - ID: %5u - Command: %s\n", text, r.id, r.command.c_str()) == -1)
            break;
    }
    return 0;
}

static int at_kill(int argc, char *argv[]) {
    for (int i = 2; i < argc; i++) {
        const char *s = argv[i];
        size_t len = strlen(s);
        // Deliberate: only digits make an id; "12x" is refused, not read as 12.
        unsigned n = len >= 1 && len <= 5 && at_digits(s, len)
                         ? static_cast<unsigned>(strtoul(s, nullptr, 10))
                         : 0;
        if (n == 0 || n > AT_MAXID) {
            tprintf("Invalid ID #.\n");
            return 1;
        }
        struct at_list **app = &Head_loe;
        while (*app != nullptr && (*app)->id != n)
            app = &(*app)->next;
        if (*app == nullptr) {
            tprintf("  ID %u not found.\n", n);
            continue;
        }
        struct at_list *ap = *app;
        *app = ap->next;
        at_free(ap);
        tprintf("at id: %u--Killed.\n", n);
    }
    return 0;
}

void at_reset(unsigned first) {
    while (Head_loe != nullptr) {
        struct at_list *ap = Head_loe;
        Head_loe = ap->next;
        at_free(ap);
    }
    id = first >= 1 && first <= AT_MAXID ? static_cast<int>(first) : 1;
}
