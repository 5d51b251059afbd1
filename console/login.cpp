// Login check against the user file, shared by every login (FTP, mailbox,
// telnet, tip), and the area-name normaliser dirformat().
//
// userlogin() -> [operator override from the environment] -> login_readline()
// over Userfile -> the entry (own line, else defname, else "univperm") ->
// password -> permission value -> path list through dirformat(). Runs in the
// caller's process and never waits; the file is opened and closed per call,
// so edits to it apply to the next login. Buffers live on the heap because
// process stacks are small and the caller chooses the line size.
#include "console/main.h"

#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kernel/alloc.h"

char *dirformat(char *s)
{
    if (s == nullptr || s[0] == '\0')
        return s;
    for (char *cp = s + 1; *cp != '\0'; cp++)
        if (*cp == '.' || *cp == '\\')
            *cp = '/';
    return s;
}

// Equality of two secrets without returning at the first difference, so
// the time taken does not tell how much of a guess was right.
static bool login_secreteq(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    size_t n = la > lb ? la : lb;
    unsigned diff = (la != lb);
    for (size_t i = 0; i < n; i++) {
        unsigned char ca = i < la ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char cb = i < lb ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(ca ^ cb);
    }
    return diff == 0;
}

// Deliberate: a password field beginning with "$" is a crypt(3) hash, so
// the user file need not hold passwords in the clear; any other field is
// a plain password as before.
static bool login_password_ok(const char *field, const char *pass)
{
    if (field[0] != '$')
        return login_secreteq(field, pass);
    struct crypt_data *cd = static_cast<struct crypt_data *>(callocw(1, sizeof(*cd)));
    const char *hash = crypt_r(pass, field, cd);
    // libxcrypt marks a failure with a result beginning with "*".
    bool ok = hash != nullptr && hash[0] != '*' && login_secreteq(hash, field);
    k_free(cd);
    return ok;
}

// Hexadecimal after "0x" (either case), else decimal.
static long login_number(const char *s)
{
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        return strtol(s + 2, nullptr, 16);
    return strtol(s, nullptr, 10);
}

// Reads one line as fgets(buf, cap) would see it: usable only when it fits
// with its newline in cap - 1 bytes. Returns 1 for such a line (newline
// removed), 0 for a line to skip, -1 at end of file.
// Deliberate: a line too long for the buffer is skipped whole. Reading it in
// pieces would make its tail look like a line of its own, and the tail of a
// long comment or path list could then read as a user entry.
static int login_readline(FILE *fp, char *buf, size_t cap)
{
    size_t n = 0;
    bool any = false, toolong = false;
    int c;
    while ((c = getc(fp)) != EOF) {
        any = true;
        if (c == '\n') {
            if (n > 0 && buf[n - 1] == '\r') // a file written with CR LF
                n--;
            buf[n] = '\0';
            return toolong ? 0 : 1;
        }
        if (n + 2 < cap)
            buf[n++] = static_cast<char>(c);
        else
            toolong = true;
    }
    // The last line counts only when it ends with a newline.
    return any ? 0 : -1;
}

static long login_fail(int *pwdignore)
{
    *pwdignore = 0;
    return -1;
}

long userlogin(const char *name, const char *pass, char *path, int len, int *pwdignore,
               const char *defname)
{
    if (name == nullptr)
        name = "";
    if (pass == nullptr)
        pass = "";
    const int skipcheck = *pwdignore;

    // Deliberate: the operator override needs the operator's password. A
    // login that skips the password check (AX.25 and NET/ROM callers, whose
    // callsign anyone can send) goes through the user file like any other.
    const char *op = getenv("LUMSYSOP");
    const char *oppass = getenv("LUMPASSWD");
    if (op != nullptr && oppass != nullptr && strcmp(op, name) == 0 && !skipcheck &&
        login_secreteq(oppass, pass)) {
        *pwdignore = 0;
        const char *oppath = getenv("LUMPATH");
        if (oppath != nullptr) {
            // Deliberate: refused rather than cut; a cut permission list
            // could name a different directory.
            if (len <= 0 || strlen(oppath) >= static_cast<size_t>(len))
                return -1;
            memcpy(path, oppath, strlen(oppath) + 1);
        }
        const char *privs = getenv("LUMPRIVS");
        return privs != nullptr ? login_number(privs) : 0x407F;
    }

    if (len < 2 || Userfile == nullptr)
        return login_fail(pwdignore);
    FILE *fp = fopen(Userfile, "r");
    if (fp == nullptr)
        return login_fail(pwdignore);

    const size_t cap = static_cast<size_t>(len);
    char *line = static_cast<char *>(mallocw(cap));
    char *entry = nullptr, *univ = nullptr, *def = nullptr; // heap copies of the rest
    int r;
    while ((r = login_readline(fp, line, cap)) >= 0) {
        if (r == 0)
            continue;
        char *user = line + strspn(line, " \t");
        if (*user == '#' || *user == '\0')
            continue;
        char *rest = user + strcspn(user, " \t");
        if (*rest != '\0')
            *rest++ = '\0';
        if (strcasecmp(user, name) == 0) {
            entry = k_strdup(rest);
            break;
        }
        if (univ == nullptr && strcasecmp(user, "univperm") == 0)
            univ = k_strdup(rest);
        if (def == nullptr && defname != nullptr && strcasecmp(user, defname) == 0)
            def = k_strdup(rest);
    }
    fclose(fp);
    k_free(line);
    if (entry == nullptr) {
        entry = def != nullptr ? def : univ;
        if (entry == def)
            def = nullptr;
        else
            univ = nullptr;
    }
    k_free(def);
    k_free(univ);
    if (entry == nullptr)
        return login_fail(pwdignore);

    long perm = -1;
    int anypass = 0;
    char *pw = entry + strspn(entry, " \t");
    char *plist = pw + strcspn(pw, " \t");
    char *permword;
    if (*plist == '\0')
        goto fail; // no path list after the password
    *plist++ = '\0';
    plist += strspn(plist, " \t");
    if (*plist == '\0' || strlen(plist) >= cap)
        goto fail;
    anypass = strcmp(pw, "*") == 0;
    if (!anypass && !skipcheck && !login_password_ok(pw, pass))
        goto fail;
    permword = plist + strcspn(plist, " \t");
    permword += strspn(permword, " \t");
    if (*permword == '\0')
        goto fail;
    perm = login_number(permword);

    {
        size_t i = 0;
        for (; plist[i] != '\0'; i++)
            path[i] = plist[i] == '\t' ? ' ' : plist[i] == '=' ? '\t' : plist[i];
        path[i] = '\0';
    }
    dirformat(path);
    k_free(entry);
    *pwdignore = anypass;
    return perm;

fail:
    k_free(entry);
    return login_fail(pwdignore);
}
