// Small host helpers: the 16-bit one's-complement word sum behind the
// Internet checksum, file length, case conversion, decimal text, and the
// date helpers the timed commands use, and the hex dump line of traces and
// memory dumps. All run in the caller and never wait.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "kernel/files.h"

uint16 lcsum(const uint16 *wp, uint16 len) {
    // Bytes, not host words: the sum is over network byte order whatever
    // the host's own order is, and wp need not be aligned.
    auto *cp = reinterpret_cast<const unsigned char *>(wp);
    uint32 sum = 0;
    for (unsigned i = 0; i < len; i++, cp += 2)
        sum += static_cast<uint32>((cp[0] << 8) | cp[1]);
    // 65535 words of 0xffff still fit in 32 bits, so the carries are folded
    // once at the end (twice: the first fold may carry again).
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16>(sum);
}

unsigned long filelength(int fd) {
    struct stat st;
    if (fstat(fd, &st) == -1 || st.st_size < 0)
        return 0;
    return static_cast<unsigned long>(st.st_size);
}

char *strupr(char *s) {
    for (char *cp = s; cp != nullptr && *cp != '\0'; cp++)
        if (*cp >= 'a' && *cp <= 'z')
            *cp = static_cast<char>(*cp - 'a' + 'A');
    return s;
}

char *strlwr(char *s) {
    for (char *cp = s; cp != nullptr && *cp != '\0'; cp++)
        if (*cp >= 'A' && *cp <= 'Z')
            *cp = static_cast<char>(*cp - 'A' + 'a');
    return s;
}

char *itoa(int n, char *buf, int base) {
    if (base != 10)
        kprintf("WARNING: itoa() passed radix %d\n", base);
    snprintf(buf, 12, "%d", n); // "-2147483648" and its terminator
    return buf;
}

void getdate(struct date *dp) {
    time_t now = ::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    dp->da_year = 1900 + tm.tm_year;
    if (dp->da_year <= 1969)
        dp->da_year = 2000 + tm.tm_year;
    dp->da_day = tm.tm_mday;
    dp->da_mon = tm.tm_mon + 1;
}

long dostounix(const struct date *dp, const struct time *tp) {
    time_t now = ::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    int isdst = tm.tm_isdst; // of the present moment, not of the date converted
    tm = {};
    tm.tm_year = dp->da_year - 1900;
    tm.tm_mon = dp->da_mon - 1;
    tm.tm_mday = dp->da_day;
    tm.tm_hour = tp->ti_hour;
    tm.tm_min = tp->ti_min;
    tm.tm_sec = tp->ti_sec;
    tm.tm_isdst = isdst;
    return static_cast<long>(mktime(&tm));
}

void hexline(char *line, unsigned long offset, const uint8_t *data, int len) {
    int pos = snprintf(line, HEXLINE, "%04lx  ", offset & 0xffff);
    for (int i = 0; i < len; i++)
        pos += snprintf(line + pos, HEXLINE - static_cast<size_t>(pos), "%02x ", data[i]);
    while (pos < 54)
        line[pos++] = ' ';
    for (int i = 0; i < len; i++) {
        int c = data[i] & 0x7f;
        line[pos++] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
    }
    line[pos++] = '\n';
    line[pos] = '\0';
}
