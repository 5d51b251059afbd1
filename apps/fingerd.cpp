// The finger server: one request line per connection, answered from the
// finger directory, the finger database, the mailbox, or a pseudo-user's
// status listing, then the connection is closed.
//
// start_tcp() runs fingerd() in a process "FINGER Server" for each caller.
// While it answers, the process's output is the connection, so the
// listings print with tprintf as they do at the console.
#include "apps/finger.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "ax25/ax25.h"
#include "ax25/ax25cmd.h"
#include "console/main.h"
#include "iface/asy.h"
#include "inet/iproute.h"
#include "inet/tcp.h"
#include "kernel/alloc.h"
#include "kernel/files.h"
#include "kernel/mbuf.h"
#include "kernel/settings.h"
#include "netrom/netrom.h"
#include "socket/cmdarg.h"
#include "socket/log.h"
#include "socket/socket.h"
#include "socket/sockio.h"

#define FINGER_STACK 1536
#define FINGER_PER_LINE 8 // pseudo-user names per line of "help"
#define FINGER_WAIT_MS 60000 // for the request line

int Finger_pseudo = 1;
struct finger_hooks Finger_hooks;

// A console command run as a listing: argv as typed.
template <size_t N> static void fin_cmd(cmdfunc f, const char *const (&words)[N]) {
    char *argv[N];
    for (size_t i = 0; i < N; i++)
        argv[i] = const_cast<char *>(words[i]);
    f(static_cast<int>(N), argv, nullptr);
}

static void fin_help(void);

static void fin_iheard(void) { fin_cmd(doipheard, {"heard"}); }
static void fin_info(void) { fin_cmd(doinfo, {"info"}); }
static void fin_ax25(void) { fin_cmd(doax25, {"ax25", "status"}); }
static void fin_aheard(void) { fin_cmd(doaxheard, {"heard"}); }
static void fin_netrom(void) { fin_cmd(donetrom, {"netrom", "status"}); }
static void fin_socket(void) { fin_cmd(dosock, {"socket"}); }
static void fin_tcpview(void) { fin_cmd(dotcp, {"tcp", "view"}); }
static void fin_asystat(void) { fin_cmd(doasystat, {"asystat"}); }

// Copies the text file path to the caller's output; -1 when it is not a
// readable regular file.
static int fin_copyfile(const char *path) {
    struct stat st;
    if (stat(path, &st) == -1 || !S_ISREG(st.st_mode))
        return -1;
    FILE *fp = fopen(path, "r");
    if (fp == nullptr)
        return -1;
    char line[256];
    while (fgets(line, sizeof line, fp) != nullptr)
        if (k_tputs(line) == -1)
            break;
    fclose(fp);
    return 0;
}

static void fin_mbxinfo(void) {
    const char *dir = Helpdir != nullptr ? Helpdir : ".";
    size_t n = strlen(dir) + sizeof "/info.hlp";
    char *path = static_cast<char *>(mallocw(n));
    snprintf(path, n, "%s/info.hlp", dir);
    if (fin_copyfile(path) == -1)
        k_tputs("No info available\n");
    k_free(path);
}

struct finger_info Finfo[] = {
    {"help", fin_help},       {"iheard", fin_iheard}, {"mbxinfo", fin_mbxinfo},
    {"mstat", nullptr},       {"mpast", nullptr},     {"users", nullptr},
    {"usersdat", nullptr},    {"info", fin_info},     {"ax25", fin_ax25},
    {"aheard", fin_aheard},   {"mailfor", nullptr},   {"netrom", fin_netrom},
    {"socket", fin_socket},   {"tcpview", fin_tcpview}, {"asystat", fin_asystat},
    {"aprsstat", nullptr},    {nullptr, nullptr},
};

static void fin_help(void) {
    k_tputs("Available finger pseudo-users:\n");
    int i = 0;
    for (; Finfo[i].name != nullptr; i++)
        tprintf("%s%s", Finfo[i].name,
                (i + 1) % FINGER_PER_LINE == 0 || Finfo[i + 1].name == nullptr ? "\n" : " ");
}

int finger_setfn(const char *name, void (*fn)(void)) {
    for (struct finger_info *f = Finfo; f->name != nullptr; f++) {
        if (strcasecmp(f->name, name) == 0) {
            f->fn = fn;
            return 0;
        }
    }
    return -1;
}

char *finger_request(char *line) {
    size_t n = strlen(line);
    while (n > 0 && isspace(static_cast<unsigned char>(line[n - 1])))
        line[--n] = '\0';
    while (isspace(static_cast<unsigned char>(*line)))
        line++;
    // Deliberate: "/W" (RFC 1288's "long form" flag, sent by `finger -l`)
    // is dropped rather than taken as part of the name.
    if ((line[0] == '/') && (line[1] == 'W' || line[1] == 'w') &&
        (line[2] == '\0' || isspace(static_cast<unsigned char>(line[2])))) {
        line += 2;
        while (isspace(static_cast<unsigned char>(*line)))
            line++;
    }
    return line;
}

int finger_name_ok(const char *name) {
    if (name[0] == '/' || name[0] == '\\')
        return 0;
    int depth = 0;
    const char *p = name;
    while (*p != '\0') {
        const char *end = p;
        while (*end != '\0' && *end != '/' && *end != '\\')
            end++;
        size_t len = static_cast<size_t>(end - p);
        if (len == 2 && p[0] == '.' && p[1] == '.') {
            if (--depth < 0)
                return 0;
        } else if (len > 0 && !(len == 1 && p[0] == '.')) {
            depth++;
        }
        p = *end != '\0' ? end + 1 : end;
    }
    return 1;
}

// The empty request: who has a finger file, then who is on the mailbox.
static void fin_list(void) {
    bool any = false;
    if (Fdir != nullptr) {
        if (FILE *fp = dir(Fdir, 0); fp != nullptr) {
            char line[300];
            while (fgets(line, sizeof line, fp) != nullptr) {
                if (!any)
                    k_tputs("Known users on this system:\n");
                any = true;
                if (k_tputs(line) == -1)
                    break;
            }
            fclose(fp);
        }
    }
    if (!any)
        k_tputs("No finger information available\n");
    for (const struct finger_info *f = Finfo; f->name != nullptr; f++)
        if (strcmp(f->name, "users") == 0 && f->fn != nullptr)
            f->fn();
}

// The first line of the finger database whose first word is name (case
// ignored); 0 when one was sent.
static int fin_dbase(const char *name) {
    if (Fdbase == nullptr)
        return -1;
    FILE *fp = fopen(Fdbase, "r");
    if (fp == nullptr)
        return -1;
    size_t n = strlen(name);
    char line[512];
    int r = -1;
    while (fgets(line, sizeof line, fp) != nullptr) {
        if (strncasecmp(line, name, n) != 0)
            continue;
        // Deliberate: the whole first word must match, so "n0kr" is not
        // answered with the line of "n0krv".
        unsigned char next = static_cast<unsigned char>(line[n]);
        if (!isalnum(next) && next != '-') {
            k_tputs(line);
            if (strchr(line, '\n') == nullptr)
                k_tputs("\n");
            r = 0;
            break;
        }
    }
    fclose(fp);
    return r;
}

static void fin_user(const char *name) {
    if (Finger_hooks.userinfo != nullptr)
        Finger_hooks.userinfo(name);
    if (!finger_name_ok(name)) {
        tprintf("Invalid user name %s\n", name);
        return;
    }
    const char *fdir = Fdir != nullptr ? Fdir : ".";
    size_t n = strlen(fdir) + strlen(name) + 2;
    char *path = static_cast<char *>(mallocw(n));
    snprintf(path, n, "%s/%s", fdir, name);
    int r = fin_copyfile(path);
    k_free(path);
    if (r == 0)
        return;
    if (fin_dbase(name) == -1)
        tprintf("No user info for %s\n", name);
}

static void fin_answer(char *line) {
    char *name = finger_request(line);
    if (*name == '\0') {
        fin_list();
        return;
    }
    if (Finger_pseudo) {
        for (const struct finger_info *f = Finfo; f->name != nullptr; f++) {
            if (strcasecmp(f->name, name) == 0) {
                if (f->fn != nullptr)
                    f->fn();
                else
                    tprintf("No %s information available\n", f->name);
                return;
            }
        }
    }
    fin_user(name);
}

// Process "FINGER Server": one connection.
static void fingerd(int s, void *, void *) {
    sockmode(s, SOCK_ASCII);
    sockowner(s, Curproc);
    char line[FINGER_LINE + 2];
    // Deliberate: a caller that never sends its request is dropped after a
    // minute; otherwise every such connection would hold a process and its
    // stack for as long as the caller likes.
    k_alarm(FINGER_WAIT_MS);
    int n = recvline(s, line, sizeof line);
    k_alarm(0);
    // A request cut short by the caller's close or the alarm is still
    // answered; nothing at all is not.
    if (n == -1 && line[0] == '\0') {
        close_s(s);
        return;
    }
    line[FINGER_LINE] = '\0';
    line[strcspn(line, "\r\n")] = '\0';
    log(s, "open Finger: %.20s", line);
    int oldout = Curproc->output;
    Curproc->output = s;
    fin_answer(line);
    usflush(s);
    Curproc->output = oldout;
    log(s, "close Finger");
    close_s(s);
}

static int fin_port(int argc, char *argv[]) {
    return argc > 1 ? atoip(argv[1]) : FINGER_PORT;
}

int finstart(int argc, char *argv[], void *) {
    if (start_tcp(static_cast<uint16_t>(fin_port(argc, argv)), "FINGER Server", fingerd,
                  FINGER_STACK) == -1) {
        tprintf("finger: can't start: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

int fin0(int argc, char *argv[], void *) {
    if (stop_tcp(static_cast<uint16_t>(fin_port(argc, argv))) == -1) {
        tprintf("finger: can't stop: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
