// The address pipeline: the rewrite file, local-or-remote classification
// (with the "%" hack), mail routes and the alias file.
//
// rewrite_address() -> rewrite_pass() per line -> wildmat() with captures
//   -> expand the replacement ($1..$9, $h, $$) -> "r" flag: once more
// validate_address() -> mailroute() for a foreign "@host" -> the local rules
// expandalias() -> the alias file, one alias line and its continuations
// Runs in the caller; mailroute() may wait in the resolver.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "dns/domain.h"
#include "inet/ip.h"
#include "kernel/alloc.h"
#include "kernel/files.h"
#include "kernel/settings.h"
#include "mail/mail.h"

int32 (*Smtp_route_remote)(const char *host);

int mail_islocalhost(const char *host) {
    if (host == nullptr || Hostname == nullptr)
        return 0;
    return strcasecmp(host, Hostname) == 0;
}

int32 mailroute(const char *host) {
    if (host == nullptr || *host == '\0' || mail_islocalhost(host))
        return Ip_addr != 0 ? Ip_addr : 0x7f000001;
    if (Smtp_route_remote != nullptr)
        return Smtp_route_remote(host);
    return resolve(host);
}

// Is addr a route to this system?
static bool route_is_local(int32 addr) {
    return addr == Ip_addr || addr == 0x7f000001;
}

// --- rewrite file ---

#define REWRITE_DEPTH 8 // "r" chains followed at most this deep

// Expand one replacement with the captures; false when the result is too
// long.
static bool expand(const char *repl, size_t rlen, char **caps, int ncaps, std::string &out) {
    out.clear();
    for (size_t i = 0; i < rlen; i++) {
        char c = repl[i];
        if (c == '$' && i + 1 < rlen) {
            char n = repl[i + 1];
            if (n >= '1' && n <= '9') {
                int k = n - '1';
                if (k < ncaps && caps[k] != nullptr)
                    out += caps[k];
                i++;
                continue;
            }
            if (n == 'h' || n == 'H') {
                out += Hostname != nullptr ? Hostname : "";
                i++;
                continue;
            }
            if (n == '$') {
                out += '$';
                i++;
                continue;
            }
        }
        out += c;
    }
    return out.size() <= MAIL_ADDRMAX;
}

static char *rewrite_depth(const char *addr, int depth) {
    if (Rewritefile == nullptr || addr == nullptr)
        return nullptr;
    FILE *fp = fopen(Rewritefile, "r");
    if (fp == nullptr)
        return nullptr;
    char line[MAIL_ADDRMAX + 1];
    char *result = nullptr;
    bool pieceend = true; // the previous piece ended its line
    while (fgets(line, sizeof line, fp) != nullptr) {
        size_t len = strlen(line);
        bool start = pieceend;
        pieceend = len > 0 && line[len - 1] == '\n';
        // Only the first piece of a long line holds pattern and replacement.
        if (!start || line[0] == '#')
            continue;
        char *cp = line;
        char *pat = cp;
        while (*cp != '\0' && !isspace(static_cast<unsigned char>(*cp)))
            cp++;
        if (cp == pat || *cp == '\0')
            continue;
        *cp++ = '\0';
        while (*cp == ' ' || *cp == '\t')
            cp++;
        char *repl = cp;
        while (*cp != '\0' && !isspace(static_cast<unsigned char>(*cp)))
            cp++;
        size_t rlen = static_cast<size_t>(cp - repl);
        if (rlen == 0)
            continue;
        const char *flags = cp;
        int ncaps = 0;
        for (const char *p = pat; *p != '\0'; p++) {
            if (*p == '\\' && p[1] != '\0')
                p++;
            else if (*p == '*' || *p == '+')
                ncaps++;
        }
        char **caps = static_cast<char **>(callocw(static_cast<size_t>(ncaps) + 1, sizeof(char *)));
        if (wildmat(addr, pat, caps) == 0) {
            k_free(caps);
            continue;
        }
        std::string out;
        // Deliberate: a result longer than an address can be refuses the
        // address, rather than cutting it into some other address.
        bool ok = expand(repl, rlen, caps, ncaps, out);
        for (int i = 0; i < ncaps; i++)
            k_free(caps[i]);
        k_free(caps);
        if (!ok)
            out = "refuse";
        result = k_strdup(out.c_str());
        if (ok && strpbrk(flags, "rR") != nullptr && depth < REWRITE_DEPTH) {
            char *again = rewrite_depth(result, depth + 1);
            if (again != nullptr) {
                k_free(result);
                result = again;
            }
        }
        break;
    }
    fclose(fp);
    return result;
}

char *rewrite_address(const char *addr, int) { return rewrite_depth(addr, 0); }

// --- classification ---

// Deliberate: a local address names a mail area, i.e. a file below the
// spool; one that could leave the spool or name an odd file (an empty or
// "." component, a leading dot, control characters) is invalid.
static bool safe_local(const char *addr) {
    if (*addr == '\0' || *addr == '.' || *addr == '/' || *addr == '\\')
        return false;
    char prev = 0;
    for (const char *p = addr; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x21 || c == 0x7f)
            return false;
        bool sep = c == '.' || c == '/' || c == '\\';
        bool psep = prev == '.' || prev == '/' || prev == '\\';
        if (sep && psep)
            return false;
        prev = static_cast<char>(c);
    }
    return !(prev == '.' || prev == '/' || prev == '\\');
}

int validate_address(char *addr) {
    if (addr == nullptr || *addr == '\0' || strlen(addr) > MAIL_ADDRMAX)
        return 0;
    char *cp = strrchr(addr, '@');
    if (cp != nullptr) {
        if (!mail_islocalhost(cp + 1)) {
            int32 r = mailroute(cp + 1);
            if (r == 0)
                return Smtpmode == QUEUE ? LOCAL : 0;
            if (!route_is_local(r))
                return DOMAIN;
        }
        *cp = '\0'; // this host's part goes
    }
    if (Smtpmode == QUEUE)
        return LOCAL;
    if ((cp = strrchr(addr, '%')) != nullptr) {
        *cp = '@';
        if (cp[1] == '\0')
            return 0;
        int32 r = mailroute(cp + 1);
        if (r == 0)
            return 0;
        if (!route_is_local(r))
            return DOMAIN;
        *cp = '\0';
    }
    if (*addr == '!')
        return 0;
    return safe_local(addr) ? LOCAL : 0;
}

// --- aliases ---

// Recipients of one alias line (the part after the name).
static void alias_words(struct list **head, const char *s) {
    std::string w;
    for (const char *p = s;; p++) {
        char c = *p;
        if (c == '#')
            c = '\0';
        if (c == '\0' || c == ' ' || c == '\t' || c == ',' || c == '\n' || c == '\r') {
            if (!w.empty())
                addlist(head, w.c_str(), strchr(w.c_str(), '@') != nullptr ? DOMAIN : LOCAL,
                        nullptr);
            w.clear();
            if (c == '\0')
                break;
            continue;
        }
        w += c;
    }
}

void expandalias(struct list **head, const char *addr, const char *orig) {
    FILE *fp = Alias != nullptr ? fopen(Alias, "r") : nullptr;
    bool found = false;
    if (fp != nullptr) {
        char *line = nullptr;
        size_t cap = 0;
        bool inalias = false;
        while (getline(&line, &cap, fp) != -1) {
            if (inalias) {
                if (line[0] == ' ' || line[0] == '\t') {
                    alias_words(head, line);
                    continue;
                }
                break;
            }
            if (line[0] == '#' || line[0] == '\n' || line[0] == '\r' || line[0] == ' ' ||
                line[0] == '\t' || line[0] == '\0')
                continue;
            size_t n = strcspn(line, " \t,\r\n");
            if (n == strlen(addr) && strncmp(line, addr, n) == 0) {
                found = inalias = true;
                alias_words(head, line + n);
            }
        }
        free(line);
        fclose(fp);
    }
    if (!found)
        addlist(head, addr, LOCAL, orig);
}
