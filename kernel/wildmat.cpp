// The wildcard matcher used by directory searches, the FTP server and the
// mailbox file commands.
//
// wildmat() -> do_match() walks pattern and text together; a "*" or "+"
// calls star(), which tries the rest of the pattern at each later position
// (do_match() again) and takes the first that matches. Captures are stored
// only on the way back from a successful match, so a failed attempt never
// leaves strings behind. Recursion depth is bounded by the number of
// wildcards in the pattern.
#include "kernel/files.h"

#include <cctype>
#include <cstring>

#include "kernel/alloc.h"

static int do_match(const char *s, const char *p, char **argv, int slot);
static int star(const char *s, const char *p, char **argv, int slot, int nodot);

static int lower(char c) {
    return tolower(static_cast<unsigned char>(c));
}

static char *capture(const char *s, size_t n) {
    auto *cp = static_cast<char *>(mallocw(n + 1));
    memcpy(cp, s, n);
    cp[n] = '\0';
    return cp;
}

// One bracketed class at p (just after "["), against the character c.
// *endp is set after the closing "]"; a class with no "]" runs to the end
// of the pattern.
static int class_match(const char *p, char c, const char **endp) {
    bool reverse = (*p == '^' || *p == '!');
    if (reverse)
        p++;
    bool matched = false;
    // 256 is no character: a "-" first in the class has no lower bound and
    // so matches nothing. A "-" just before the "]" is an ordinary member.
    int last = 256;
    for (; *p != '\0' && *p != ']'; p++) {
        int sc = static_cast<signed char>(*p);
        if (*p == '-' && p[1] != '\0' && p[1] != ']') {
            int hi = static_cast<signed char>(*++p);
            int cc = static_cast<signed char>(c);
            if (cc >= last && cc <= hi)
                matched = true;
            last = hi;
        } else {
            if (*p == c)
                matched = true;
            last = sc;
        }
    }
    *endp = (*p == ']') ? p + 1 : p;
    return matched != reverse;
}

static int do_match(const char *s, const char *p, char **argv, int slot) {
    for (; *p != '\0'; s++, p++) {
        switch (*p) {
        case '?':
            if (*s == '\0')
                return 0;
            break;
        case '*':
        case '+':
            return star(s, p + 1, argv, slot, *p == '+');
        case '[': {
            const char *end;
            if (*s == '\0' || !class_match(p + 1, *s, &end))
                return 0;
            p = end - 1; // the loop steps over the "]"
            break;
        }
        case '\\':
            // A lone "\" at the end stands for itself.
            if (p[1] != '\0')
                p++;
            [[fallthrough]];
        default:
            if (*s == '\0' || lower(*s) != lower(*p))
                return 0;
            break;
        }
    }
    return *s == '\0' || *s == '/';
}

// A "*" (nodot 0) or "+" (nodot 1) at text s, with the rest of the pattern
// at p; its capture goes to argv[slot].
static int star(const char *s, const char *p, char **argv, int slot, int nodot) {
    if (*p == '\0') {
        if (nodot && strchr(s, '.') != nullptr)
            return 0;
        if (argv != nullptr)
            argv[slot] = capture(s, strlen(s));
        return 1;
    }
    for (const char *t = s; *t != '\0'; t++) {
        if (do_match(t, p, argv, slot + 1)) {
            if (argv != nullptr)
                argv[slot] = capture(s, static_cast<size_t>(t - s));
            return 1;
        }
        if (nodot && *t == '.')
            return 0; // the run would have to take the dot
    }
    return 0;
}

int wildmat(const char *s, const char *p, char **argv) {
    if (s == nullptr || p == nullptr)
        return 0;
    return do_match(s, p, argv, 0);
}
