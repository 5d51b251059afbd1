// Sending messages: the S command family, the BID history and the
// "bulletin" console command.
//
// dosend() -> mbx_to() (destination grammar) -> checks (BID, rewrite,
// third party, validate_address) -> subject -> mbx_data() (header) ->
// text (R: lines collected for a BBS) -> queuejob() -> smtp_kicksoon(5)
// msgidcheck() / storebid(): the history file, under its lock.
// Runs in the session's process; waits for input and in the disk calls.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/settings.h"
#include "mailbox/mbxsend.h"
#include "mailbox/store.h"
#include "socket/cmdarg.h"
#include "socket/sockio.h"

// MbSent and MbRecvd are defined with the other mailbox statistics.

// The mailbox's "haddress" names this BBS; until the mailbox settings are
// linked the host name stands.
__attribute__((weak)) char *Mbhaddress = nullptr;

// The first label of haddress (or the host name), at most len-1 chars.
static void own_name(char *buf, size_t len) {
    const char *h = Mbhaddress != nullptr && *Mbhaddress != '\0' ? Mbhaddress : Hostname;
    if (h == nullptr)
        h = "";
    size_t n = strcspn(h, ".");
    if (n >= len)
        n = len - 1;
    memcpy(buf, h, n);
    buf[n] = '\0';
}

int msgidcheck(const char *bid) {
    if (bid == nullptr || *bid == '\0')
        return 0;
    // This system's own BIDs: digits "_" name.
    const char *cp = bid;
    while (isdigit(static_cast<unsigned char>(*cp)))
        cp++;
    if (cp > bid && *cp == '_') {
        char me[64];
        own_name(me, sizeof me);
        if (*me != '\0' && strcasecmp(cp + 1, me) == 0)
            return 1;
    }
    FILE *fp = Historyfile != nullptr ? fopen(Historyfile, "r") : nullptr;
    if (fp == nullptr)
        return 0;
    char line[128];
    int found = 0;
    bool linestart = true;
    while (!found && fgets(line, sizeof line, fp) != nullptr) {
        bool start = linestart;
        linestart = strchr(line, '\n') != nullptr;
        if (!start)
            continue;
        line[strcspn(line, " \t\r\n")] = '\0';
        if (strcasecmp(line, bid) == 0)
            found = 1;
    }
    fclose(fp);
    return found;
}

int storebid(const char *bid) {
    if (bid == nullptr || *bid == '\0' || Historyfile == nullptr)
        return 0;
    // A BID is one word; anything else would break the file's lines.
    for (const char *p = bid; *p != '\0'; p++)
        if (isspace(static_cast<unsigned char>(*p)) || iscntrl(static_cast<unsigned char>(*p)))
            return 0;
    int i;
    for (i = 0; i < 30; i++) {
        if (mlock(Historyfile, "") == 0)
            break;
        if (Curproc != nullptr)
            k_pause(2000);
        else
            sleep(2);
    }
    if (i == 30)
        return 0;
    char buf[128];
    int n = snprintf(buf, sizeof buf, "%s %ld\n", bid, static_cast<long>(time(nullptr)));
    int fd = open(Historyfile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    bool ok = fd != -1 && write(fd, buf, static_cast<size_t>(n)) == n && fdatasync(fd) == 0;
    if (fd != -1)
        close(fd);
    rmlock(Historyfile, "");
    return ok ? 1 : 0;
}

// --- "bulletin": R: line handling ---

int Rfwdcheck, Rdate, Rreturn, Rholdold, Rhold = 2;

#define FWDNAMES 8
char *Fwdbbs[FWDNAMES]; // BBS names of the forward file, upper case
int Nfwdbbs;
int Checklock; // sessions receiving R: lines now

static void read_fwdnames(void) {
    for (int i = 0; i < Nfwdbbs; i++)
        k_free(Fwdbbs[i]);
    Nfwdbbs = 0;
    FILE *fp = Forwardfile != nullptr ? fopen(Forwardfile, "r") : nullptr;
    if (fp == nullptr) {
        tprintf("forward.bbs not found\n");
        return;
    }
    char line[80];
    bool newblock = true, linestart = true;
    while (fgets(line, sizeof line, fp) != nullptr) {
        bool start = linestart;
        linestart = strchr(line, '\n') != nullptr;
        if (!start || line[0] == '#' || line[0] == '\n' || line[0] == '\r')
            continue;
        if (line[0] == '-') {
            newblock = true;
            continue;
        }
        if (!newblock)
            continue;
        newblock = false;
        size_t n = strcspn(line, " \t\r\n");
        if (n == 0 || n > 9 || Nfwdbbs >= FWDNAMES)
            continue;
        line[n] = '\0';
        for (char *p = line; *p != '\0'; p++)
            *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        Fwdbbs[Nfwdbbs++] = k_strdup(line);
    }
    fclose(fp);
}

static int dorcheck(int argc, char *argv[], void *) {
    if (argc < 2) {
        setbool(&Rfwdcheck, "Use R: to check buls", argc, argv);
        if (Rfwdcheck) {
            tprintf("Checking for:");
            for (int i = 0; i < Nfwdbbs; i++)
                tprintf(" %s", Fwdbbs[i]);
            tprintf("\n");
        }
        return 0;
    }
    int r = setbool(&Rfwdcheck, "Use R: to check buls", argc, argv);
    if (Checklock) {
        tprintf("Bbs-list locked, forward.bbs not re-read\n");
        return r;
    }
    read_fwdnames();
    return r;
}

static int dordate(int argc, char *argv[], void *) {
    return setbool(&Rdate, "Use R: for orig. date", argc, argv);
}
static int dorholdold(int argc, char *argv[], void *) {
    return setint(&Rholdold, "Hold when older than (days)", argc, argv);
}
static int dorloophold(int argc, char *argv[], void *) {
    return setint(&Rhold, "Loop hold after", argc, argv);
}
static int dorreturn(int argc, char *argv[], void *) {
    return setbool(&Rreturn, "Use R: for ret. addr.", argc, argv);
}

static const struct cmds Rlinetab[] = {
    {"check", dorcheck, 0, 0, nullptr},
    {"date", dordate, 0, 0, nullptr},
    {"holdold", dorholdold, 0, 0, nullptr},
    {"loophold", dorloophold, 0, 0, nullptr},
    {"return", dorreturn, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int dobulletin(int argc, char *argv[], void *p) { return subcmd(Rlinetab, argc, argv, p); }
