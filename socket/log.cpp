// System log: one line per significant event in a file per day.
//
// log() -> logfile_name_at() -> fopen(append) -> one line -> fclose. The file
// is LogsDir/ddMmmyy (for example logs/05Jan05) and each line is
// "hh:mm:ss  - message", or "hh:mm:ss  peer - message" when the socket has
// a peer. Callable from any process, and before the kernel is up when s is
// -1; it never waits. The file is opened and closed per line so that the
// operator may move or delete a log while the station runs.
#include "socket/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kernel/alloc.h"
#include "kernel/settings.h"
#include "socket/socket.h"
#include "socket/sockio.h"

static const char Log_days[] = "SunMonTueWedThuFriSat";
static const char Log_months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

static char *Logname;     // result of logfile_name(), grown as needed
static size_t Logname_cap; // bytes

// The 24-character time text, "Thu Jan 23 21:58:04 2005", made from our
// own tables so that a changed locale cannot rename the log files.
static void log_timetext(const struct tm *tm, char *buf, size_t cap)
{
    int wday = (tm->tm_wday >= 0 && tm->tm_wday < 7) ? tm->tm_wday : 0;
    int mon = (tm->tm_mon >= 0 && tm->tm_mon < 12) ? tm->tm_mon : 0;
    snprintf(buf, cap, "%.3s %.3s %2d %02d:%02d:%02d %d", &Log_days[3 * wday],
             &Log_months[3 * mon], tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec,
             tm->tm_year + 1900);
}

static const char *logfile_name_at(const char *timetext)
{
    // Day with a blank first digit made "0", month, last two digits of year.
    char day[16];
    size_t tl = strlen(timetext);
    snprintf(day, sizeof(day), "%c%c%.3s%s", timetext[8] == ' ' ? '0' : timetext[8],
             timetext[9], timetext + 4, tl >= 2 ? timetext + tl - 2 : "00");
    const char *dir = LogsDir != nullptr ? LogsDir : "";
    size_t need = strlen(dir) + 1 + strlen(day) + 1;
    if (need > Logname_cap) {
        k_free(Logname);
        Logname = static_cast<char *>(mallocw(need));
        Logname_cap = need;
    }
    snprintf(Logname, Logname_cap, "%s/%s", dir, day);
    return Logname;
}

const char *logfile_name(void)
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char timetext[64];
    log_timetext(&tm, timetext, sizeof(timetext));
    return logfile_name_at(timetext);
}

// Deliberate: control characters are written as escapes. Messages carry
// callsigns, user names and commands from the radio and the network; a raw
// newline in one of them would let the sender add log lines of their own.
static void log_escaped(FILE *fp, const char *s)
{
    for (; *s != '\0'; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '\n')
            fputs("\\n", fp);
        else if (c == '\r')
            fputs("\\r", fp);
        else if (c == '\t')
            fputs("\\t", fp);
        else if (c < 0x20 || c == 0x7f)
            fprintf(fp, "\\x%02x", c);
        else
            putc(c, fp);
    }
}

void log(int s, const char *fmt, ...)
{
    if (!Uselog)
        return;

    // Deliberate: the message has no length limit; it is formatted into a
    // buffer of the size it needs instead of being cut at a fixed size.
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return;
    }
    char *msg = static_cast<char *>(mallocw(static_cast<size_t>(n) + 1));
    vsnprintf(msg, static_cast<size_t>(n) + 1, fmt, ap2);
    va_end(ap2);

    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char timetext[64];
    log_timetext(&tm, timetext, sizeof(timetext));

    FILE *fp = fopen(logfile_name_at(timetext), "a");
    if (fp == nullptr) {
        k_free(msg);
        return;
    }
    fprintf(fp, "%9.9s", timetext + 11); // "hh:mm:ss "
    if (s >= 0) {
        // Room beyond the largest address and zero-filled, so that a name
        // cut by k_getpeername (file sockets) still ends inside the buffer
        // when psocket reads it as text.
        char peer[4 * SOCKSIZE] = {};
        int len = sizeof(peer) - 1;
        if (k_getpeername(s, peer, &len) != -1) {
            const char *name = psocket(peer);
            if (name != nullptr) {
                putc(' ', fp);
                log_escaped(fp, name);
            }
        }
    }
    fputs(" - ", fp);
    log_escaped(fp, msg);
    putc('\n', fp);
    fclose(fp);
    k_free(msg);
}
