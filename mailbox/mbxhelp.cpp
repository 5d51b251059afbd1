// The commands that serve the caller's account and the session: menu and
// help files, info, expert mode and options, registration, the alias list,
// the comment, sysop mode ("@") and the linked-to identity change ("***").
//
// dombhelp() -> help file through the pager
// dosysop() -> privilege -> challenge (5 positions of the sysop password)
//   -> console commands through cmdparse(Topcmds) until one returns -2
// dostars() -> checks -> the old identity's defaults and last-read mark
//   -> userlogin() for the new name -> loguser() -> its own area
//
// All run in the session's process on its struct mbx; the challenge and
// sysop mode wait for the caller's lines.
#include "mailbox/mbxhelp.h"

#include <sys/random.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ax25/ax25addr.h"
#include "console/cmdparse.h"
#include "console/main.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/settings.h"
#include "mailbox/mailbox.h"
#include "mailbox/mbxcmds.h"
#include "mailbox/mbxpage.h"
#include "mailbox/session.h"
#include "mailbox/store.h"
#include "socket/cmdarg.h"
#include "socket/log.h"
#include "socket/sockio.h"
#include "trace/trace.h"

namespace {

const char Mbx_version[] = "2.0 (Linux)";

// Sends a file with paging; false when it cannot be opened.
bool sendhelp(struct mbx *m, const std::string &path) {
    FILE *fp = fopen(path.c_str(), "re");
    if (fp == nullptr)
        return false;
    mbx_sendfile(m, fp);
    fclose(fp);
    return true;
}

const char *helpdir(void) {
    return Helpdir != nullptr ? Helpdir : "./spool/help";
}

const char *or_unknown(const char *s) {
    return s != nullptr && s[0] != '\0' ? s : "Unknown";
}

// A registration answer as stored: the user defaults file separates its
// fields by blanks, so a value ends at its first blank.
void cut_blank(char *s) {
    if (s != nullptr)
        s[strcspn(s, " \t")] = '\0';
}

// Text with no secret in it for the log.
// Deliberate: a sysop command that may carry one (passwords, keys, the
// lock, remote, ftp) is logged by its first word only.
std::string loggable(const char *line) {
    std::string l = line;
    std::string low = l;
    for (auto &c : low)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t sp = low.find_first_not_of(" \t");
    std::string first = sp == std::string::npos ? "" : low.substr(sp, low.find_first_of(" \t", sp) - sp);
    if (low.find("pass") != std::string::npos || low.find("key") != std::string::npos ||
        low.find("secret") != std::string::npos || first.rfind("lo", 0) == 0 || first.rfind("rem", 0) == 0 ||
        first.rfind("ftp", 0) == 0)
        return first + " (arguments not logged)";
    if (l.size() > 100)
        l.resize(100);
    return l;
}

// Equality of n characters without an early return, so the time taken does
// not tell which position was wrong.
bool sameprefix(const char *a, const char *b, size_t n) {
    unsigned diff = 0;
    for (size_t i = 0; i < n; i++)
        diff |= static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return diff == 0;
}

} // namespace

int mbx_challenge_positions(int len, int pos[5]) {
    if (len <= 0)
        return -1;
    for (int i = 0; i < 5; i++) {
        // Rejection sampling over the host's random source: no bias, no
        // seed a caller could guess.
        uint32_t limit = UINT32_MAX - UINT32_MAX % static_cast<uint32_t>(len), r;
        do {
            if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
                return -1;
        } while (r >= limit);
        pos[i] = static_cast<int>(r % static_cast<uint32_t>(len));
    }
    return 0;
}

int mbx_challenge_ok(const char *password, const int pos[5], const char *answer) {
    size_t plen = strlen(password), alen = strlen(answer);
    if (alen < 5)
        return 0;
    char want[5];
    for (int i = 0; i < 5; i++) {
        if (pos[i] < 0 || static_cast<size_t>(pos[i]) >= plen)
            return 0;
        want[i] = password[pos[i]];
    }
    return sameprefix(want, answer, 5) ? 1 : 0;
}

void mbx_sysop_checkpw(void) {
    const char *pw = mbx_sysop_password();
    // The log only: the console's start-up output stays as it was.
    if (pw == nullptr || pw[0] == '\0')
        log(-1, "MBOX warning: no sysop password set (mbox password); sysop mode is refused to AX.25 "
                "and NET/ROM callers");
}

// --- help, info ---

int dombhelp(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    char first = static_cast<char>(tolower(static_cast<unsigned char>(argv[0][0])));
    if (first == '?') {
        if (Mbshowalias && AliasList != nullptr) {
            k_tputs("Aliases:");
            for (struct alias *a = AliasList; a != nullptr; a = a->next) {
                k_tputs(" ");
                k_tputs(a->name);
            }
            k_tputs("\n");
        }
        k_tputs("Mail   : Area Kill List Read Send Verbose\n"
                "Gateway: Connect Escape Nodes NRroute Ports PIng Telnet\n"
                "File   : Download Upload What Zap\n"
                "General: ?-Help Bye Finger Help Info IHeard\n"
                "         IProute Jheard Mbox Operator Xpert\n\n");
        return 0;
    }
    if (first == 'i') {
        tprintf("KROV version %s\n", Mbx_version);
        sendhelp(m, std::string(helpdir()) + "/info.hlp");
        return 0;
    }
    std::string name = "help";
    if (argc > 1) {
        const char *word = argv[1];
        bool found = false;
        for (struct alias *a = AliasList; a != nullptr; a = a->next)
            if (strcasecmp(a->name, word) == 0) {
                name = word;
                found = true;
                break;
            }
        if (!found) {
            // Only names from the command table reach the file system.
            const struct cmds *c = cmd_lookup(Mbcmds, word);
            if (c != nullptr && c->name != nullptr && c->name[0] != '\0')
                name = c->name;
        }
        // Deliberate: a help file name never leaves the help directory.
        if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name[0] == '.')
            name = "help";
        for (auto &c : name)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    if (!sendhelp(m, std::string(helpdir()) + "/" + name + ".hlp"))
        tprintf("No help available.\n");
    return 0;
}

// --- expert mode and options ---

int dombexpert(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    switch (m->stype) {
    case 'A':
        m->sid ^= MBX_SID_AREA;
        break;
    case 'N':
        m->sid ^= MBX_SID_NRID;
        break;
    case 'M':
        if (argc < 2) {
            tprintf("-more- after %d lines\n", m->morerows);
        } else {
            long rows = strtol(argv[1], nullptr, 10);
            m->morerows = rows < 0 ? 0 : rows > 1000 ? 1000 : static_cast<int>(rows);
        }
        break;
    case 'P':
        tprintf("LINEMODE is now %sabled\n", (m->sid & MBX_SID_LINEMODE) ? "dis" : "en");
        m->sid ^= MBX_SID_LINEMODE;
        break;
    case 'R': {
        if (argc > 1 && strcasecmp(argv[1], "on") == 0)
            m->sid |= MBX_SID_REPLYTO;
        else if (argc > 1 && strcasecmp(argv[1], "off") == 0)
            m->sid &= ~MBX_SID_REPLYTO;
        bool on = (m->sid & MBX_SID_REPLYTO) != 0;
        char line[200];
        snprintf(line, sizeof line, "'Reply-to: %.100s' header is %sadded when sending mail.\n",
                 on && m->IPemail != nullptr ? m->IPemail : "", on ? "" : "not ");
        k_tputs(line);
        if (on && (m->IPemail == nullptr || m->IPemail[0] == '\0'))
            tprintf("Please 'register' to set your email reply-to address!\n");
        break;
    }
    default:
        m->sid ^= MBX_SID_EXPERT;
        break;
    }
    return 0;
}

// --- registration ---

int doregister(int, char *[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (Mregfile != nullptr)
        sendhelp(m, Mregfile);
    char buf[200];
    snprintf(buf, sizeof buf, "Your current settings are:\nName = %.60s\n", or_unknown(m->username));
    k_tputs(buf);
    snprintf(buf, sizeof buf, "AX.25 Homebbs Address  = %.60s\n", or_unknown(m->homebbs));
    k_tputs(buf);
    snprintf(buf, sizeof buf, "Internet Email Address = %.100s\n\n", or_unknown(m->IPemail));
    k_tputs(buf);
    if (mbxpromptingread("First name.(CR=cancel)\n", m, &m->username) <= 0)
        return 0;
    // Deliberate: values end at their first blank, the user defaults
    // file's field separator, so an answer cannot add fields to the line.
    cut_blank(m->username);
    if (mbxpromptingread("AX.25 homebbs.(CR=cancel all)\n", m, &m->homebbs) <= 0)
        return 0;
    cut_blank(m->homebbs);
    for (char *c = m->homebbs; c != nullptr && *c != '\0'; c++)
        *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    mbxpromptingread("Internet Email.(CR=ignore)\n", m, &m->IPemail);
    cut_blank(m->IPemail);
    log(m->user, "User %s - %.40s (AX.25 - %.40s) (Internet - %.80s) has registered.", m->name,
        or_unknown(m->username), or_unknown(m->homebbs), or_unknown(m->IPemail));
    updatedefaults(m);
    return 0;
}

// --- aliases, comment ---

int dombalias(int, char *[], void *) {
    for (struct alias *a = AliasList; a != nullptr; a = a->next) {
        k_tputs(a->name);
        k_tputs(": ");
        k_tputs(a->cmd != nullptr ? a->cmd : "");
        k_tputs("\n");
    }
    return 0;
}

int dombsemicolon(int, char *[], void *) {
    return 0;
}

// --- sysop mode ---

// Runs console commands for the sysop until one returns -2 or the
// connection ends.
static void sysopmode(struct mbx *m) {
    log(m->user, "MBOX: %s is now SYSOP", m->name);
    m->state = MBX_SYSOP;
    tprintf("\n\aType 'exit' to return\n");
    for (;;) {
        tprintf("%lu Krov> ", static_cast<unsigned long>(availmem()));
        tflush();
        if (mbxrecvline(m) < 0)
            break;
        log(m->user, "MBOX sysop: %s", loggable(m->line).c_str());
        // Deliberate: the keyboard lock holds here too; a locked console
        // is not opened from the mailbox.
        if (Kblocked) {
            tprintf("Keyboard remains locked\n");
            continue;
        }
        if (!(m->privs & MBX_PRIV_SYSOP))
            break;
        char line[sizeof m->line];
        memcpy(line, m->line, sizeof line);
        if (cmdparse(Topcmds, line, nullptr) == -2)
            break;
    }
    tflush();
    removetrace();
}

int dosysop(int, char *[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    log(m->user, "MBOX: %s attempting SYSOP", m->name);
    if (!(m->privs & MBX_PRIV_SYSOP)) {
        tprintf("Permission denied.\n");
        return 0;
    }
    const char *pw = mbx_sysop_password();
    if (pw == nullptr || pw[0] == '\0') {
        // Deliberate: anyone can send a callsign over the air, so without a
        // password radio callers do not get the console.
        if (m->family == MBX_FAM_AX25 || m->family == MBX_FAM_NETROM) {
            log(m->user, "MBOX: %s refused SYSOP: no sysop password set", m->name);
            tprintf("Permission denied.\n");
            return 0;
        }
        sysopmode(m);
        return 0;
    }
    m->state = MBX_SYSOPTRY;
    int pos[5];
    int len = static_cast<int>(strnlen(pw, 64));
    if (mbx_challenge_positions(len, pos) != 0) {
        tprintf("Permission denied.\n");
        return 0;
    }
    tprintf("%d %d %d %d %d \n", pos[0], pos[1], pos[2], pos[3], pos[4]);
    tflush();
    bool ok = false, ended = false;
    int lines = 0;
    // Deliberate: at most MBX_CHALLENGE_LINES answers, each followed by a
    // pause and a failed challenge by another, so guessing over a link is
    // slow and bounded; the positions come from the host's random source
    // and the answers never reach the log.
    while (lines < MBX_CHALLENGE_LINES) {
        int r = mbxrecvline(m);
        if (r < 0) {
            ended = true;
            break;
        }
        if (m->line[0] == '\0')
            break;
        lines++;
        if (mbx_challenge_ok(pw, pos, m->line))
            ok = true;
        // Every answer waits alike, so the timing does not tell a right
        // one from a wrong one.
        k_pause(MBX_CHALLENGE_DELAY);
    }
    memset(m->line, 0, sizeof m->line);
    if (!ok) {
        log(m->user, "MBOX: %s failed SYSOP challenge", m->name);
        if (!ended)
            k_pause(MBX_CHALLENGE_DELAY);
        return 0;
    }
    sysopmode(m);
    return 0;
}

// --- linked-to ---

int mbx_linkcall(const char *word, char *name, size_t cap) {
    if (word == nullptr || cap == 0)
        return -1;
    char call[7];
    if (strlen(word) > 9 || setcall(call, word) != 0)
        return -1;
    size_t n = strcspn(word, "-");
    if (n >= cap || n == 0)
        return -1;
    bool digit = false;
    for (size_t i = 0; i < n; i++) {
        if (!isalnum(static_cast<unsigned char>(word[i])))
            return -1;
        digit |= isdigit(static_cast<unsigned char>(word[i])) != 0;
    }
    if (!digit)
        return -1;
    for (size_t i = 0; i < n; i++)
        name[i] = static_cast<char>(tolower(static_cast<unsigned char>(word[i])));
    name[n] = '\0';
    return 0;
}

int dostars(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    bool form = argc >= 4 && strcasecmp(argv[1], "linked") == 0 && strcasecmp(argv[2], "to") == 0;
    if (!form)
        return (m->sid & MBX_SID) && argc > 1 ? -2 : -1;
    if (m->privs & MBX_PRIV_NOLINKED) {
        tprintf("Permission denied.\n");
        log(m->user, "MBOX LINKED: %s permission denied", m->name);
        return 0;
    }
    // Deliberate: only a node hands over a connection; over TCP or a local
    // session anyone could claim any callsign, and the new name must be a
    // callsign.
    char newname[MBXNAME + 1];
    if (m->family == MBX_FAM_TCP || m->family == MBX_FAM_LOCAL || mbx_linkcall(argv[3], newname, sizeof newname) != 0) {
        tprintf("Permission denied.\n");
        log(m->user, "MBOX LINKED: %s refused (%.20s)", m->name, argv[3]);
        return 0;
    }
    log(m->user, "MBOX LINKED: %s changed to %s", m->name, newname);
    updatedefaults(m);
    setlastread(m);
    long oldprivs = m->privs;
    snprintf(m->name, sizeof m->name, "%s", newname);
    int pwdignore = 1;
    char path[MBX_PATHLEN];
    path[0] = '\0';
    long privs = userlogin(m->name, "", path, sizeof path, &pwdignore, "linkperm");
    if (privs == -1) {
        privs = 0;
        path[0] = '\0';
    }
    if (m->path != nullptr)
        snprintf(m->path, MBX_PATHLEN, "%s", path);
    m->privs = privs;
    if (m->privs & MBX_PRIV_EXCLUDED)
        return dobye(argc, argv, p);
    // The callsign rule: mbx_linkcall() accepted only names with a digit
    // that parse as a callsign, so the gateway bits stay as given.
    setcall(m->call, m->name);
    const char *pw = mbx_sysop_password();
    if (pw == nullptr || pw[0] == '\0')
        m->privs &= ~MBX_PRIV_SYSOP;
    m->privs |= oldprivs & (MBX_PRIV_NOSEND | MBX_PRIV_NOREAD | MBX_PRIV_NO3RDPARTY | MBX_PRIV_NOPORTS);
    loguser(m);
    char hello[80];
    snprintf(hello, sizeof hello, "Oh, hello %.40s.\n",
             m->username != nullptr && m->username[0] != '\0' ? m->username : m->name);
    k_tputs(hello);
    changearea(m, m->name);
    return 0;
}
