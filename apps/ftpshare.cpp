// Shared FTP helpers (see apps/ftp.h).
#include "apps/ftp.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

// Turns PORT-style text into host-order values: "10,0,0,5,4,1" gives address 0x0A000005 and port
// 4*256+1 = 1025. The outputs are written only on success.
int ftp_parseport(const char *arg, uint32_t *addr, uint16_t *port) {
    if (arg == nullptr)
        return -1;
    unsigned v[6];
    const char *cp = arg;
    for (int i = 0; i < 6; i++) {
        while (*cp == ' ')
            cp++;
        // strtoul() would itself accept a sign or leading white space, so a digit is required
        // first.
        if (!isdigit(static_cast<unsigned char>(*cp)))
            return -1;
        char *end;
        unsigned long n = strtoul(cp, &end, 10);
        // The length test also rejects zero-padded fields such as "0010".
        if (n > 255 || end - cp > 3)
            return -1;
        v[i] = static_cast<unsigned>(n);
        cp = end;
        while (*cp == ' ')
            cp++;
        if (i < 5) {
            if (*cp != ',')
                return -1;
            cp++;
        }
    }
    if (*cp != '\0' && *cp != '\r' && *cp != '\n')
        return -1;
    *addr = (static_cast<uint32_t>(v[0]) << 24) | (v[1] << 16) | (v[2] << 8) | v[3];
    *port = static_cast<uint16_t>((v[4] << 8) | v[5]);
    return 0;
}

// Sums from the start of the file, modulo 2^32, and leaves the position after the last byte read.
// A *got below len means end of file or a read error came first.
uint32_t ftp_bytesum(FILE *fp, long len, long *got) {
    uint32_t sum = 0;
    long n = 0;
    rewind(fp);
    unsigned char buf[FTP_BLOCK];
    while (n < len) {
        size_t want = static_cast<size_t>(len - n < FTP_BLOCK ? len - n : FTP_BLOCK);
        size_t r = fread(buf, 1, want, fp);
        if (r == 0)
            break;
        for (size_t i = 0; i < r; i++)
            sum += buf[i];
        n += static_cast<long>(r);
    }
    if (got != nullptr)
        *got = n;
    return sum;
}

// Judges only the first FTP_SNIFF bytes; an empty file counts as text.
int ftp_looksbinary(FILE *fp) {
    unsigned char buf[FTP_SNIFF];
    rewind(fp);
    size_t r = fread(buf, 1, sizeof buf, fp);
    rewind(fp);
    for (size_t i = 0; i < r; i++)
        if (buf[i] & 0x80)
            return 1;
    return 0;
}

// The first match wins, so a word that begins a longer one must come after it in the table.
int ftp_cmdlookup(const char *const *table, const char *line) {
    if (line == nullptr)
        return -1;
    for (int i = 0; table[i] != nullptr; i++)
        if (strncasecmp(line, table[i], strlen(table[i])) == 0)
            return i;
    return -1;
}

// Returns 0 on failure too, so callers cannot tell that from an empty file. Output still in the
// stdio buffer is not counted.
long ftp_filelength(FILE *fp) {
    struct stat st;
    if (fp == nullptr || fstat(fileno(fp), &st) == -1)
        return 0;
    return static_cast<long>(st.st_size);
}
