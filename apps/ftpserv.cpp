// The FTP server.
//
// start_tcp() -> ftpserv_proc(): greeting, then the command loop
// (recvline under k_alarm) -> ftp_cmdlookup(Ftpscmds) -> one handler per
// word. Transfers: ftps_dataconn() (active: bind port 20 and connect;
// passive: accept on the PASV listener) -> ftps_send() / ftps_recv() ->
// close the data socket. Runs in the connection's process; may wait.
#include "apps/ftpserv.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apps/ftp.h"
#include "console/main.h"
#include "kernel/alloc.h"
#include "kernel/files.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "kernel/settings.h"
#include "socket/cmdarg.h"
#include "socket/log.h"
#include "socket/lzw.h"
#include "socket/socket.h"
#include "socket/sockio.h"

// Serves one FTP client per process. A session struct on ftpserv_proc()'s stack carries the login,
// current directory, transfer settings, open file and sockets, and the handlers work by reading
// and changing it. A successful PASS must set the current directory before file commands are let
// through; those build a full name with pathname() and put it to permcheck() before touching the
// disk. PORT or PASV decides how the next data connection is made, while REST and XLZW leave
// settings that ftps_enddata() clears when a transfer ends. Console commands at the end start and
// stop the listener and change the settings.
int Ftpmax = 0;
// Counts sessions that got past the Ftpmax test in ftpserv_proc(). A refused connection returns
// before the increment, so it must not reach the decrement either.
int FtpUsers = 0;
// Seconds a session may sit idle between commands; zero or less sets no timer. It is read again
// before each command line, so a change also reaches sessions already running.
int Ftptdiscinit = 0;
// Looked at only when XLZW arrives, so switching it off does not undo compression a client has
// already agreed for its next transfer.
int Ftpslzw = 1;

#define FTPS_STACK 2048
#define FTPS_LINE 512
#define FTPS_PATHLEN 512   // permission list buffer
#define FTPS_MAXFAIL 3     // failed logins before the connection closes
#define FTPS_FAILDELAY 2000 // ms after each failed login
#define FTPS_ACCEPT_MS 60000 // how long a PASV listener waits for its connection
#define FTPS_ACCEPT_TRIES 4  // strangers refused before the PASV transfer fails

// The position of a word here is its command code, so the order must stay the same as in the enum
// below. The blank in "MKD " and "RMD " counts towards the length that ftps_command() skips, and
// is trimmed again before the word is used in replies. The null ends the loop in ftps_help().
const char *const Ftpscmds[] = {
    "USER", "ACCT", "PASS", "TYPE", "LIST", "CWD",  "DELE", "HELP", "QUIT", "RETR", "STOR",
    "PORT", "NLST", "PWD",  "XPWD", "MKD ", "XMKD", "XRMD", "RMD ", "STRU", "MODE", "RSME",
    "RPUT", "NOOP", "SYST", "PASV", "SIZE", "APPE", "XLZW", "CDUP", "REST", nullptr,
};
// Each value indexes Ftpscmds. A new command needs its word and its code inserted at the same
// place in both, or every later word runs the wrong handler.
enum {
    USER_C, ACCT_C, PASS_C, TYPE_C, LIST_C, CWD_C, DELE_C, HELP_C, QUIT_C, RETR_C, STOR_C,
    PORT_C, NLST_C, PWD_C, XPWD_C, MKD_C, XMKD_C, XRMD_C, RMD_C, STRU_C, MODE_C, RSME_C,
    RPUT_C, NOOP_C, SYST_C, PASV_C, SIZE_C, APPE_C, XLZW_C, CDUP_C, REST_C,
};

// --- permissions ---

// Whether name (absolute) begins with prefix as a directory: the next
// character is the end or "/", or the prefix itself ends with "/".
static bool perm_prefix(const char *name, const char *prefix, size_t len) {
    // An empty prefix grants nothing, and ruling it out here also keeps prefix[len - 1] below
    // inside the string.
    if (len == 0 || strncmp(name, prefix, len) != 0)
        return false;
    // An equal comparison means name has at least len characters, so name[len] is at worst the
    // terminator. With the prefix "/pub", "/pub/a" passes because the next character is "/", while
    // "/public" fails because it is "l".
    char next = name[len];
    return next == '\0' || next == '/' || prefix[len - 1] == '/';
}

// Deliberate: no component of file below the permitted prefix may be a
// symbolic link, so a link inside a permitted tree cannot lead out of it.
static bool perm_nolinks(const char *file, size_t from) {
    size_t n = strlen(file);
    // The name is cut short in a copy, because lstat() needs a terminated string for each leading
    // part and file itself is const.
    char *buf = static_cast<char *>(mallocw(n + 1));
    memcpy(buf, file, n + 1);
    bool ok = true;
    // Running to i == n includes the whole name as the last part tested. For "/pub/a/b" with from
    // 4, the parts tested are "/pub", "/pub/a" and "/pub/a/b"; with the prefix written "/pub/",
    // from is 5 and the first part is "/pub/a".
    for (size_t i = from; i <= n && ok; i++) {
        if (i < n && file[i] != '/')
            continue;
        // A slash at position 0 would leave an empty string to test.
        if (i == 0)
            continue;
        buf[i] = '\0';
        struct stat st;
        // A part that does not exist makes lstat() fail and counts as no link, so names about to
        // be created by STOR or MKD can pass.
        if (lstat(buf, &st) == 0 && S_ISLNK(st.st_mode))
            ok = false;
        // Puts the "/" or the final terminator back, so that the next round sees the longer part.
        buf[i] = file[i];
    }
    k_free(buf);
    return ok;
}

// Returns nonzero when op is allowed on file. The list holds entries separated by spaces, each
// made of prefixes joined by ";", a tab and a number of permission bits. The first entry with a
// matching prefix decides alone, even when it refuses, so narrow entries must stand before wide
// ones. With "/pub;/tmp<tab>3 /<tab>1", the file "/tmp/x" gets 3 and the "/" entry is not reached.
// The comparison is purely textual, which is why callers pass names built by pathname(). A null
// list or name, or no match, refuses.
int permcheck(const char *path, int op, const char *file) {
    if (file == nullptr || path == nullptr)
        return 0;
    const char *cp = path;
    while (*cp != '\0') {
        while (*cp == ' ')
            cp++;
        const char *end = cp + strcspn(cp, " ");
        // The search stops at the entry's end, so an entry without a tab cannot borrow the tab of
        // the next one; it is simply skipped.
        const char *tab = static_cast<const char *>(memchr(cp, '\t', static_cast<size_t>(end - cp)));
        if (tab != nullptr) {
            // Try each ";"-separated prefix of this entry.
            const char *pp = cp;
            size_t matched = 0;
            bool match = false;
            while (pp < tab && !match) {
                const char *semi = static_cast<const char *>(memchr(pp, ';', static_cast<size_t>(tab - pp)));
                const char *pend = semi != nullptr ? semi : tab;
                size_t len = static_cast<size_t>(pend - pp);
                if (perm_prefix(file, pp, len)) {
                    match = true;
                    matched = len;
                }
                // Steps over the ";". After the last prefix this lands one past the tab, which
                // ends the loop.
                pp = pend + 1;
            }
            if (match) {
                const char *num = tab + 1;
                // strtol() stops at the space that ends the entry. A leading "0x" selects
                // hexadecimal, so "0x10" and "16" give the same bits.
                long perm = (num[0] == '0' && (num[1] == 'x' || num[1] == 'X'))
                                ? strtol(num + 2, nullptr, 16)
                                : strtol(num, nullptr, 10);
                // A link refuses the request outright; later entries are not tried.
                if (!perm_nolinks(file, matched))
                    return 0;
                switch (op) {
                case RETR_CMD:
                    return (perm & FTP_READ_PERM) != 0;
                case DELE_CMD:
                // Removing and appending both change what is already there, so the create bit
                // alone is not enough for them.
                case RMD_CMD:
                case APPE_CMD:
                    return (perm & FTP_WRITE_PERM) != 0;
                case STOR_CMD:
                case MKD_CMD:
                    if (perm & FTP_WRITE_PERM)
                        return 1;
                    // With only the create bit, a file that access() reports as writable is
                    // refused, so an existing upload cannot be overwritten; a name that does not
                    // exist yet makes access() fail and is allowed.
                    return (perm & FTP_CREATE_PERM) != 0 && access(file, W_OK) != 0;
                default:
                    return 0;
                }
            }
        }
        cp = end;
    }
    return 0;
}

// --- small helpers ---

// Deliberate: files are opened without following a final symbolic link,
// and only regular files are transferred (no devices, FIFOs or
// directories), whatever the permission list allows.
static FILE *ftps_open(const char *name, const char *mode) {
    // The flags mirror what fopen() would use for these modes; open() is called directly because
    // the link check has to happen as part of the open. An unlisted mode falls through to the "a+"
    // flags.
    int flags;
    if (strcmp(mode, "r") == 0)
        flags = O_RDONLY;
    else if (strcmp(mode, "w") == 0)
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (strcmp(mode, "r+") == 0)
        flags = O_RDWR;
    else
        flags = O_RDWR | O_CREAT | O_APPEND; // "a+"
    int fd = open(name, flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd == -1)
        return nullptr;
    struct stat st;
    // The test is made on the open descriptor, not on the name, so the object examined is the one
    // that will be read or written even if the name changes meanwhile.
    if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
        close(fd);
        // Set after close(), which could otherwise replace it; callers put strerror(errno) into
        // their reply.
        errno = EISDIR;
        return nullptr;
    }
    FILE *fp = fdopen(fd, mode);
    // Until fdopen() succeeds the descriptor belongs to this function; afterwards fclose() on the
    // stream closes it.
    if (fp == nullptr)
        close(fd);
    return fp;
}

// Each line of file as "code- line".
static void sendmsgfile(int s, int code, const char *file) {
    FILE *fp = fopen(file, "r");
    if (fp == nullptr)
        return;
    // A line longer than 511 characters comes back from fgets() in pieces, and each piece goes out
    // with its own code.
    char line[FTPS_LINE];
    while (fgets(line, sizeof line, fp) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        usprintf(s, "%d- %s\n", code, line);
    }
    fclose(fp);
}

// name must bring its own leading "/", as dir and name are joined as they are. The text goes out
// as continuation lines, so the caller still has to send the final reply with the same code.
static void ftps_dirmsg(struct ftpserv *ftp, int code, const char *dir, const char *name) {
    if (ftp->nomsg)
        return;
    size_t n = strlen(dir) + strlen(name) + 1;
    char *f = static_cast<char *>(mallocw(n));
    snprintf(f, n, "%s%s", dir, name);
    sendmsgfile(ftp->control, code, f);
    k_free(f);
}

// Clearing cd is what ends the login, since ftps_command() tests that pointer. The failure count
// is left alone, so sending USER again does not give a client fresh password attempts.
static void ftps_logout(struct ftpserv *ftp) {
    k_free(ftp->username);
    ftp->username = nullptr;
    k_free(ftp->path);
    ftp->path = nullptr;
    k_free(ftp->cd);
    ftp->cd = nullptr;
}

// May be called when no listener is open; the -1 written here makes a second call do nothing.
static void ftps_closepasv(struct ftpserv *ftp) {
    if (ftp->pasv != -1) {
        close_s(ftp->pasv);
        ftp->pasv = -1;
    }
}

// --- data connections ---

// Opens the data connection for a transfer and sends the 150 reply.
// 0, or -1 after replying 425.
static int ftps_dataconn(struct ftpserv *ftp, const char *cmd, const char *file, const char *size) {
    if (ftp->pasv != -1) {
        // Deliberate: only the control connection's peer may use the
        // passive port; anyone else who connects first is refused.
        int ns = -1;
        // Each try gets its own 60 seconds, so four tries can hold the session for at most about
        // 240 seconds. A failed accept, including one ended by the alarm, leaves the loop at once.
        for (int i = 0; i < FTPS_ACCEPT_TRIES; i++) {
            struct sockaddr_in_k from = {};
            int len = sizeof from;
            k_alarm(FTPS_ACCEPT_MS);
            ns = k_accept(ftp->pasv, reinterpret_cast<char *>(&from), &len);
            k_alarm(0);
            if (ns == -1)
                break;
            if (from.sin_addr == ftp->peer)
                break;
            log(ftp->control, "FTP PASV connection from a stranger refused");
            k_shutdown(ns, 2);
            close_s(ns);
            ns = -1;
        }
        // The listener serves one transfer only, whether or not the accept worked; the client has
        // to send PASV again for the next one.
        ftps_closepasv(ftp);
        if (ns == -1) {
            usputs(ftp->control, "425 Data connection reset\n");
            return -1;
        }
        ftp->data = ns;
        usprintf(ftp->control, "150 Opening data connection for %s %s %s\n", cmd, file, size);
        usflush(ftp->control);
    } else {
        struct sockaddr_in_k local = {};
        int len = sizeof local;
        // Takes the address the client reached us on, so the data connection leaves from the same
        // address as the control connection. Only the port is then replaced.
        k_getsockname(ftp->control, reinterpret_cast<char *>(&local), &len);
        local.sin_family = AF_INET_K;
        local.sin_port = FTPDATA_PORT;
        int s = k_socket(AF_INET_K, SOCK_STREAM_K, 0);
        if (s == -1) {
            usputs(ftp->control, "425 Data connection reset\n");
            return -1;
        }
        k_bind(s, reinterpret_cast<char *>(&local), SOCKSIZE);
        usprintf(ftp->control, "150 Opening data connection for %s %s %s\n", cmd, file, size);
        // The reply must leave the buffer before the connect begins to wait. If the connect then
        // fails, the client sees 425 after the 150.
        usflush(ftp->control);
        k_alarm(FTPS_ACCEPT_MS); // a client that never answers does not hold us
        int r = k_connect(s, reinterpret_cast<char *>(&ftp->port), SOCKSIZE);
        k_alarm(0);
        if (r == -1) {
            close_s(s);
            usputs(ftp->control, "425 Data connection reset\n");
            return -1;
        }
        ftp->data = s;
    }
    // The data socket starts with its mode set from the TYPE in force at this moment, and
    // compression is added on top of it before the first byte moves.
    sockmode(ftp->data, ftp->type == FTP_ASCII_TYPE ? SOCK_ASCII : SOCK_BINARY);
    if (ftp->uselzw)
        lzwinit(ftp->data, ftp->lzwbits, ftp->lzwmode);
    return 0;
}

// Ends a transfer at whatever stage it stopped. Every handle is reset after closing, so calling it
// again does no harm: ftps_file() does so after ftps_send() or ftps_recv(), and ftpserv_proc()
// once more at the end. Clearing uselzw and startpoint makes XLZW and REST count for one transfer
// only.
static void ftps_enddata(struct ftpserv *ftp) {
    if (ftp->fp != nullptr) {
        fclose(ftp->fp);
        ftp->fp = nullptr;
    }
    if (ftp->data != -1) {
        close_s(ftp->data);
        ftp->data = -1;
    }
    ftp->uselzw = 0;
    ftp->startpoint = 0;
}

// Copies ftp->fp from its position to the data socket. 0 or -1.
static int ftps_copyout(struct ftpserv *ftp) {
    const int d = ftp->data;
    struct usock *up = itop(d);
    if (up == nullptr)
        return -1;
    // Line-end conversion and compression work on the buffered character path, so these transfers
    // go through usputc(). Plain binary data skips that path and is sent in blocks.
    if (ftp->type == FTP_ASCII_TYPE || up->zout != nullptr) {
        int c;
        while ((c = getc(ftp->fp)) != EOF)
            if (usputc(d, c) == -1)
                return -1;
        // The last characters may still sit in the output buffer, so the copy counts as done only
        // when the flush succeeds.
        return usflush(d) == -1 ? -1 : 0;
    }
    char buf[FTP_BLOCK];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, ftp->fp)) > 0)
        if (k_send(d, buf, static_cast<int>(n), 0) == -1)
            return -1;
    // fread() returns 0 both at the end of the file and on a read error; ferror() tells them
    // apart.
    return ferror(ftp->fp) ? -1 : 0;
}

// Copies the data connection to ftp->fp until the client closes it.
// 0, -1 for a connection fault, -2 for a write error (errno kept).
static int ftps_copyin(struct ftpserv *ftp) {
    const int d = ftp->data;
    struct usock *up = itop(d);
    if (up == nullptr)
        return -1;
    // The same split as in ftps_copyout(): converted or compressed input is taken character by
    // character, the rest in blocks.
    if (ftp->type == FTP_ASCII_TYPE || up->zin != nullptr) {
        int c;
        while ((c = recvchar(d)) != -1)
            if (putc(c, ftp->fp) == EOF)
                return -2;
    } else {
        char buf[FTP_BLOCK];
        int n;
        while ((n = k_recv(d, buf, sizeof buf, 0)) > 0)
            if (fwrite(buf, 1, static_cast<size_t>(n), ftp->fp) != static_cast<size_t>(n))
                return -2;
    }
    // stdio may hold back the last data, so a full disk can show up only here. Flushing now lets
    // ftps_recv() report it before the file is closed.
    return fflush(ftp->fp) == EOF ? -2 : 0;
}

// RETR, RSME and the listings: ftp->fp is open for reading.
static void ftps_send(struct ftpserv *ftp, const char *cmd, const char *file, bool rsme) {
    char size[40];
    snprintf(size, sizeof size, "(%lu bytes)", static_cast<unsigned long>(ftp_filelength(ftp->fp)));
    if (ftps_dataconn(ftp, cmd, file, size) == -1) {
        ftps_enddata(ftp);
        return;
    }
    long start = ftp->startpoint;
    // For RSME the client sends one more line on the control connection once the data connection
    // is up: the offset, optionally followed by a checksum of the bytes it already holds.
    if (rsme) {
        char line[FTPS_LINE];
        if (recvline(ftp->control, line, sizeof line) == -1) {
            ftps_enddata(ftp);
            return;
        }
        char *end;
        start = strtol(line, &end, 10);
        while (*end == ' ')
            end++;
        if (start < 0)
            start = 0;
        // The checksum is compared only when a digit follows the offset. If the client claims 5000
        // bytes and the file has only 3000, got differs from start and the transfer is refused.
        if (isdigit(static_cast<unsigned char>(*end))) {
            uint32_t theirs = static_cast<uint32_t>(strtoul(end, nullptr, 10));
            long got;
            uint32_t ours = ftp_bytesum(ftp->fp, start, &got);
            if (ours != theirs || got != start) {
                usputs(ftp->control, "425 Bad checksum\n");
                ftps_enddata(ftp);
                return;
            }
        }
    }
    // Seeks from the beginning of the file, because summing has moved the position. An offset of 0
    // needs no seek.
    if (start > 0 && fseek(ftp->fp, start, SEEK_SET) == -1) {
        usputs(ftp->control, "425 Data connection reset\n");
        ftps_enddata(ftp);
        return;
    }
    if (ftps_copyout(ftp) == -1) {
        usputs(ftp->control, "425 Data connection reset\n");
        k_shutdown(ftp->data, 2);
    } else {
        usputs(ftp->control, "226 File sent OK\n");
    }
    ftps_enddata(ftp);
}

// STOR, APPE, RPUT: ftp->fp is open for writing.
static void ftps_recv(struct ftpserv *ftp, const char *cmd, const char *file, bool rput) {
    if (ftps_dataconn(ftp, cmd, file, "") == -1) {
        ftps_enddata(ftp);
        return;
    }
    if (rput) {
        // Tells the client how much of the file is already here and its checksum, before any data
        // is read, so the client can work out where to continue.
        long size = ftp_filelength(ftp->fp), got;
        uint32_t sum = ftp_bytesum(ftp->fp, size, &got);
        usprintf(ftp->control, "%ld %lu\n", got, static_cast<unsigned long>(sum));
        usflush(ftp->control);
        // Besides setting the position, this satisfies stdio's rule that a stream open for update
        // needs a seek between reading and writing.
        fseek(ftp->fp, got, SEEK_SET);
    } else if (ftp->startpoint > 0) {
        fseek(ftp->fp, ftp->startpoint, SEEK_SET);
    }
    int r = ftps_copyin(ftp);
    if (r == -2) {
        // The error text is fetched before k_shutdown(), while errno still belongs to the failed
        // write.
        usprintf(ftp->control, "552 Write error: %s\n", strerror(errno));
        k_shutdown(ftp->data, 2);
    } else {
        usputs(ftp->control, "226 File received OK\n");
    }
    ftps_enddata(ftp);
}

// --- commands ---

static void ftps_pass(struct ftpserv *ftp, char *arg) {
    if (ftp->username == nullptr) {
        usputs(ftp->control, "503 Login with USER first.\n");
        return;
    }
    // A "-" in front of the password asks for no directory messages. It is removed before the
    // password is checked, and the choice is made anew at each PASS.
    ftp->nomsg = 0;
    if (arg[0] == '-') {
        ftp->nomsg = 1;
        arg++;
    }
    char *path = static_cast<char *>(callocw(1, FTPS_PATHLEN));
    int anony = 0;
    if (userlogin(ftp->username, arg, path, FTPS_PATHLEN, &anony, "ftpperm") == -1) {
        k_free(path);
        usputs(ftp->control, "550 Permission denied\n");
        // Sent before the pause, so the client learns of the failure at once and only its next
        // attempt is delayed.
        usflush(ftp->control);
        log(ftp->control, "FTP login failed for %s", ftp->username);
        // Deliberate: a pause after every failure and the connection closed
        // after the third, so passwords cannot be guessed at line speed.
        ftp->failures++;
        k_pause(FTPS_FAILDELAY);
        return;
    }
    ftp->failures = 0;
    // The session takes over the list here and ftps_logout() frees it.
    ftp->path = path;
    // The first directory of the list, up to its ";" or permission tab.
    const char *first = path + strspn(path, " ");
    // For "/pub;/tmp<tab>3" flen is 4 and the session starts in "/pub". The two extra bytes leave
    // room for "/" when flen is 0.
    size_t flen = strcspn(first, ";\t ");
    ftp->cd = static_cast<char *>(mallocw(flen + 2));
    if (flen == 0)
        strcpy(ftp->cd, "/");
    else
        snprintf(ftp->cd, flen + 1, "%s", first);
    ftps_dirmsg(ftp, 230, ftp->cd, "/message.ftp");
    if (anony) {
        usputs(ftp->control, "230 Logged in as anonymous, restrictions apply\n");
        log(ftp->control, "%s logged in, ID %s", ftp->username, arg);
    } else {
        usprintf(ftp->control, "230 %s logged in\n", ftp->username);
        log(ftp->control, "%s logged in", ftp->username);
    }
}

static void ftps_type(struct ftpserv *ftp, char *arg) {
    switch (toupper(static_cast<unsigned char>(arg[0]))) {
    case 'A':
        ftp->type = FTP_ASCII_TYPE;
        usprintf(ftp->control, "200 Type %s OK\n", "A");
        return;
    case 'I':
    case 'B':
        ftp->type = FTP_IMAGE_TYPE;
        usprintf(ftp->control, "200 Type %s OK\n", "I");
        return;
    case 'L': {
        const char *cp = arg + 1;
        while (*cp == ' ')
            cp++;
        // Both "L8" and "L 8" are accepted. A bare "L" gives 0 and is refused, leaving the old
        // type in force.
        if (atoi(cp) != 8) {
            usputs(ftp->control, "501 Only logical bytesize 8 supported\n");
            return;
        }
        ftp->type = FTP_LOGICAL_TYPE;
        ftp->logbsize = 8;
        usprintf(ftp->control, "200 Type %s OK\n", "L");
        return;
    }
    default:
        usprintf(ftp->control, "501 Unknown type \"%s\"\n", arg);
        return;
    }
}

static void ftps_list(struct ftpserv *ftp, char *arg, bool full, const char *cmd) {
    // Options some clients put before the path ("-a", "-l") name nothing here.
    while (arg[0] == '-') {
        arg += strcspn(arg, " ");
        arg += strspn(arg, " ");
    }
    char *file = pathname(ftp->cd, arg);
    if (!permcheck(ftp->path, RETR_CMD, file)) {
        usputs(ftp->control, "550 Permission denied\n");
        k_free(file);
        return;
    }
    struct stat st;
    // A pattern or a name that exists may be listed; a missing directory not.
    if (strpbrk(file, "*?[") == nullptr && stat(file, &st) == -1) {
        usprintf(ftp->control, "553 Can't read directory \"%s\": %s\n", file, strerror(errno));
        k_free(file);
        return;
    }
    // dir() hands back the listing as a stream, so it can travel through ftps_send() like any
    // file; ftps_enddata() closes it there.
    ftp->fp = dir(file, full ? 1 : 0);
    if (ftp->fp == nullptr) {
        usprintf(ftp->control, "553 Can't read directory \"%s\": %s\n", file, strerror(errno));
        k_free(file);
        return;
    }
    // A REST sent earlier must not cut off the beginning of a listing.
    ftp->startpoint = 0;
    ftps_send(ftp, cmd, file, false);
    k_free(file);
}

// Changing directory needs read permission on the target. The old directory is replaced only after
// all checks have passed, so a failed CWD leaves the session where it was.
static void ftps_cwd(struct ftpserv *ftp, const char *arg, const char *cmd) {
    char *file = pathname(ftp->cd, arg);
    if (!permcheck(ftp->path, RETR_CMD, file)) {
        usputs(ftp->control, "550 Permission denied\n");
        k_free(file);
        return;
    }
    struct stat st;
    if (stat(file, &st) == -1) {
        usprintf(ftp->control, "553 Can't read directory \"%s\": %s\n", file, strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        usprintf(ftp->control, "550 Not a directory: %s\n", file);
    } else {
        k_free(ftp->cd);
        ftp->cd = file;
        // ftp->cd owns the string now; clearing file keeps the k_free() below from releasing it.
        file = nullptr;
        ftps_dirmsg(ftp, 250, ftp->cd, "/desc.ftp");
        usprintf(ftp->control, "250 %s command successful\n", cmd);
    }
    k_free(file);
}

static void ftps_help(struct ftpserv *ftp) {
    usputs(ftp->control, "214-The following commands are recognized.\n");
    int i;
    // Eight words to a row. The 31 commands make three full rows and one of seven, which the test
    // after the loop ends with a newline.
    for (i = 0; Ftpscmds[i] != nullptr; i++) {
        usprintf(ftp->control, "   %s", Ftpscmds[i]);
        if (i % 8 == 7)
            usputs(ftp->control, "\n");
    }
    if (i % 8 != 0)
        usputs(ftp->control, "\n");
    usprintf(ftp->control, "214 Report problems to sysop@%s\n", Hostname != nullptr ? Hostname : "");
}

static void ftps_port(struct ftpserv *ftp, const char *arg) {
    uint32_t addr;
    uint16_t port;
    // Deliberate: the data connection may go only to the client itself, and
    // not to a privileged port there, so the server cannot be made to open
    // connections to third parties on a client's behalf.
    if (ftp_parseport(arg, &addr, &port) == -1 || addr != ftp->peer || port < 1024) {
        usputs(ftp->control, "501 Bad port syntax\n");
        return;
    }
    // Whichever of PORT and PASV came last wins, since ftps_dataconn() goes passive whenever a
    // listener is open. A refused PORT returns earlier and changes nothing.
    ftps_closepasv(ftp);
    ftp->port.sin_family = AF_INET_K;
    ftp->port.sin_addr = addr;
    ftp->port.sin_port = port;
    usputs(ftp->control, "200 Port command okay\n");
}

static void ftps_pasv(struct ftpserv *ftp) {
    ftps_closepasv(ftp);
    struct sockaddr_in_k local = {}, bound = {};
    int len = sizeof local;
    k_getsockname(ftp->control, reinterpret_cast<char *>(&local), &len);
    int s = k_socket(AF_INET_K, SOCK_STREAM_K, 0);
    if (s == -1 || k_listen(s, 1) == -1) {
        if (s != -1)
            close_s(s);
        usputs(ftp->control, "425 Data connection reset\n");
        return;
    }
    len = sizeof bound;
    // The listener was not bound to a port here, so the number to announce is asked for after
    // k_listen(). The address comes from the control connection instead, as that is the one the
    // client is known to reach.
    k_getsockname(s, reinterpret_cast<char *>(&bound), &len);
    ftp->pasv = s;
    uint32_t a = local.sin_addr;
    // The port goes out as high and low byte: 5001 is sent as 19,137, because 19 * 256 + 137 =
    // 5001.
    usprintf(ftp->control, "227 Entering Passive Mode. %u,%u,%u,%u,%u,%u\n", (a >> 24) & 0xff,
             (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, (bound.sin_port >> 8) & 0xff,
             bound.sin_port & 0xff);
}

// RETR/RSME, STOR, APPE/RPUT.
static void ftps_file(struct ftpserv *ftp, int c, const char *arg, const char *cmd) {
    char *file = pathname(ftp->cd, arg);
    // Remembered from an earlier REST. It changes both the permission asked for and the open mode
    // of uploads below.
    const bool rest = ftp->startpoint > 0;
    switch (c) {
    case RETR_C:
    case RSME_C:
        if (!permcheck(ftp->path, RETR_CMD, file)) {
            usputs(ftp->control, "550 Permission denied\n");
            break;
        }
        if ((ftp->fp = ftps_open(file, "r")) == nullptr) {
            usprintf(ftp->control, "550 Can't read file \"%s\": %s\n", file, strerror(errno));
            break;
        }
        log(ftp->control, "%s %s", cmd, file);
        if (ftp->type == FTP_ASCII_TYPE && ftp_looksbinary(ftp->fp))
            usprintf(ftp->control, "150-Warning: type is ASCII and %s appears to be binary\n",
                     file);
        ftps_send(ftp, cmd, file, c == RSME_C);
        break;
    case STOR_C:
        // A restarted STOR alters a file that is already there, so it needs the write permission
        // of an append; the create bit is not enough.
        if (!permcheck(ftp->path, rest ? APPE_CMD : STOR_CMD, file)) {
            usputs(ftp->control, "550 Permission denied\n");
            break;
        }
        // "r+" keeps the bytes before the restart point, where "w" would empty the file. It also
        // does not create, so restarting a missing file fails with 553.
        if ((ftp->fp = ftps_open(file, rest ? "r+" : "w")) == nullptr) {
            usprintf(ftp->control, "553 Can't create \"%s\": %s\n", file, strerror(errno));
            break;
        }
        log(ftp->control, "%s %s", cmd, file);
        ftps_recv(ftp, cmd, file, false);
        break;
    default: // APPE, RPUT
        if (!permcheck(ftp->path, APPE_CMD, file)) {
            usputs(ftp->control, "550 Permission denied\n");
            break;
        }
        // "a+" sends every write to the end of the file whatever the position, so a restart, which
        // must write at its own offset, needs "r+".
        if ((ftp->fp = ftps_open(file, rest ? "r+" : "a+")) == nullptr) {
            usprintf(ftp->control, "553 Can't create \"%s\": %s\n", file, strerror(errno));
            break;
        }
        log(ftp->control, "%s %s", cmd, file);
        ftps_recv(ftp, cmd, file, c == RPUT_C);
        break;
    }
    // Covers the refusals above as well: a REST or XLZW meant for this transfer is dropped with it
    // and does not touch the next one.
    ftps_enddata(ftp);
    k_free(file);
}

// One command line. 0 to go on, -1 to end the session.
static int ftps_command(struct ftpserv *ftp, char *line) {
    int c = ftp_cmdlookup(Ftpscmds, line);
    if (c == -1) {
        usputs(ftp->control, "500 Unknown command\n");
        return 0;
    }
    // arg points into the caller's line buffer, which the next command overwrites; whatever must
    // last, such as the user name, is copied.
    char *arg = line + strlen(Ftpscmds[c]);
    while (*arg == ' ' || *arg == '\t')
        arg++;
    char cmd[5];
    snprintf(cmd, sizeof cmd, "%.4s", Ftpscmds[c]);
    cmd[strcspn(cmd, " ")] = '\0';
    // cd is non-null only after a successful PASS, which makes it the login flag. The handlers for
    // the remaining commands use cd and path without testing them, so only commands that need
    // neither may be exempted here.
    if (ftp->cd == nullptr && c != USER_C && c != PASS_C && c != HELP_C && c != QUIT_C) {
        usputs(ftp->control, "530 Please log in with USER and PASS\n");
        return 0;
    }
    const int s = ftp->control;
    switch (c) {
    case USER_C: {
        ftps_logout(ftp);
        ftp->username = k_strdup(arg);
        char *path = static_cast<char *>(callocw(1, FTPS_PATHLEN));
        int anony = 0;
        // Called only to learn whether the name is an anonymous one, for the extra prompt. The
        // result and the list are thrown away, and as cd stays null nobody is logged in yet.
        userlogin(ftp->username, "", path, FTPS_PATHLEN, &anony, "ftpperm");
        k_free(path);
        if (anony)
            usputs(s, "331- Anonymous login OK. Please give e-mail address as password!\n");
        usputs(s, "331 Enter PASS command\n");
        break;
    }
    case ACCT_C:
        usputs(s, "502 Command not yet implemented\n");
        break;
    case PASS_C:
        ftps_pass(ftp, arg);
        // The third failure ends the session, after ftps_pass() has already replied and paused.
        if (ftp->failures >= FTPS_MAXFAIL)
            return -1;
        break;
    case TYPE_C:
        ftps_type(ftp, arg);
        break;
    case LIST_C:
    case NLST_C:
        ftps_list(ftp, arg, c == LIST_C, cmd);
        break;
    case CWD_C:
        ftps_cwd(ftp, arg, cmd);
        break;
    case CDUP_C:
        // Goes through the same checks as CWD, so a client cannot climb out of its permitted tree.
        ftps_cwd(ftp, "..", cmd);
        break;
    case DELE_C: {
        char *file = pathname(ftp->cd, arg);
        struct stat st;
        if (!permcheck(ftp->path, DELE_CMD, file))
            usputs(s, "550 Permission denied\n");
        else if (lstat(file, &st) == 0 && S_ISDIR(st.st_mode))
            usprintf(s, "550 Delete failed: %s\n", strerror(EISDIR));
        else if (unlink(file) == -1)
            usprintf(s, "550 Delete failed: %s\n", strerror(errno));
        else {
            log(s, "DELE %s", file);
            usprintf(s, "250 %s command successful\n", cmd);
        }
        k_free(file);
        break;
    }
    case HELP_C:
        ftps_help(ftp);
        break;
    case QUIT_C:
        usputs(s, "221 Goodbye!\n");
        return -1;
    case RETR_C:
    case RSME_C:
    case STOR_C:
    case APPE_C:
    case RPUT_C:
        ftps_file(ftp, c, arg, cmd);
        break;
    case PORT_C:
        ftps_port(ftp, arg);
        break;
    case PWD_C:
    case XPWD_C:
        usprintf(s, "257 \"%s\" is current directory\n", ftp->cd);
        break;
    case MKD_C:
    case XMKD_C: {
        char *file = pathname(ftp->cd, arg);
        if (!permcheck(ftp->path, MKD_CMD, file))
            usputs(s, "550 Permission denied\n");
        else if (mkdir(file, 0777) == -1)
            usprintf(s, "553 Can't create \"%s\": %s\n", file, strerror(errno));
        else {
            log(s, "MKD %s", file);
            usputs(s, "200 MKD ok\n");
        }
        k_free(file);
        break;
    }
    case RMD_C:
    case XRMD_C: {
        char *file = pathname(ftp->cd, arg);
        if (!permcheck(ftp->path, RMD_CMD, file))
            usputs(s, "550 Permission denied\n");
        else if (rmdir(file) == -1)
            usprintf(s, "550 Delete failed: %s\n", strerror(errno));
        else {
            log(s, "RMD %s", file);
            usprintf(s, "250 %s command successful\n", cmd);
        }
        k_free(file);
        break;
    }
    case STRU_C:
        usputs(s, toupper(static_cast<unsigned char>(arg[0])) == 'F'
                      ? "200 Ok\n"
                      : "500 Unsupported command or option\n");
        break;
    case MODE_C:
        usputs(s, toupper(static_cast<unsigned char>(arg[0])) == 'S'
                      ? "200 Ok\n"
                      : "500 Unsupported command or option\n");
        break;
    case NOOP_C:
        usputs(s, "200 Ok\n");
        break;
    case SYST_C:
        usprintf(s, "215 %s Type: L8 Version: %s\n", "UNIX", "KROV2.0");
        break;
    case PASV_C:
        ftps_pasv(ftp);
        break;
    case SIZE_C: {
        char *file = pathname(ftp->cd, arg);
        struct stat st;
        if (!permcheck(ftp->path, RETR_CMD, file)) {
            usputs(s, "550 Permission denied\n");
        } else if (stat(file, &st) == -1) {
            usprintf(s, "550 %s: No such file\n", file);
        } else {
            // Opened the way RETR would open it, so a size is given only for a regular file that
            // this process can read.
            FILE *fp = ftps_open(file, "r");
            if (fp == nullptr) {
                usprintf(s, "550 %s: not a plain file\n", file);
            } else {
                usprintf(s, "213 %lu\n", static_cast<unsigned long>(ftp_filelength(fp)));
                fclose(fp);
            }
        }
        k_free(file);
        break;
    }
    case XLZW_C: {
        char *end;
        long bits = strtol(arg, &end, 10);
        // Parsing goes on where the first number ended. A missing mode reads as 0, which is
        // accepted as a valid mode.
        long mode = strtol(end, &end, 10);
        if (Ftpslzw && bits >= Lzw_minbits && bits <= Lzw_maxbits && (mode == 0 || mode == 1)) {
            ftp->uselzw = 1;
            ftp->lzwbits = static_cast<int>(bits);
            ftp->lzwmode = static_cast<int>(mode);
            usprintf(s, "299 %d %d LZW OK\n", ftp->lzwbits, ftp->lzwmode);
        } else {
            ftp->uselzw = 0;
            usputs(s, "500 Unknown command\n");
        }
        break;
    }
    case REST_C: {
        char *end;
        long n = strtol(arg, &end, 10);
        // end == arg means that strtol() found no digits at all.
        if (n < 0 || end == arg) {
            // Deliberate: a negative or missing offset would seek before the
            // file's start; it restarts nothing.
            n = 0;
        }
        // Only stored here; the next transfer seeks to it, and ftps_list() resets it.
        ftp->startpoint = n;
        usprintf(s, "350 Restart at %s; send STOR or RETR or APPE next\n", arg);
        break;
    }
    default:
        usputs(s, "500 Unknown command\n");
        break;
    }
    return 0;
}

void ftpserv_proc(int s, void *, void *) {
    // Hands the socket to this process, which from here on closes it on each way out.
    sockowner(s, Curproc);
    sockmode(s, SOCK_ASCII);
    struct ftpserv ftp = {};
    ftp.control = s;
    ftp.data = -1;
    ftp.pasv = -1;
    ftp.type = FTP_ASCII_TYPE;
    ftp.logbsize = 8;
    struct sockaddr_in_k peer = {};
    int len = sizeof peer;
    k_getpeername(s, reinterpret_cast<char *>(&peer), &len);
    ftp.peer = peer.sin_addr;
    // Until a PORT command names something else, active transfers go to FTPDATA_PORT on the
    // client's own address.
    ftp.port.sin_family = AF_INET_K;
    ftp.port.sin_addr = peer.sin_addr;
    ftp.port.sin_port = FTPDATA_PORT;

    // A limit of 0 means no limit. With Ftpmax 2, the third simultaneous client gets the 421
    // reply.
    if (Ftpmax != 0 && FtpUsers >= Ftpmax) {
        log(s, "denied FTP access (ftpmax)");
        usprintf(s, "421 Too many users (%d), try again later\n", Ftpmax);
        usflush(s);
        close_s(s);
        return;
    }
    log(s, "open FTP");
    FtpUsers++;
    usprintf(s, "220- %s, KROV FTP version %s\n", Hostname != nullptr ? Hostname : "", Version);
    if (Ftpmotd != nullptr)
        sendmsgfile(s, 220, Ftpmotd);
    time_t now = time(nullptr);
    const char *when = ctime(&now);
    // ctime() ends its text with a newline, so the format has none and the fallback supplies one.
    // The missing "-" after 220 marks this as the last greeting line.
    usprintf(s, "220  Ready on %s", when != nullptr ? when : "\n");

    char *line = static_cast<char *>(mallocw(FTPS_LINE + 1));
    for (;;) {
        // Replies are buffered; without this flush the client would wait for an answer while we
        // wait for its next command.
        usflush(s);
        if (Ftptdiscinit > 0)
            k_alarm(static_cast<int32>(Ftptdiscinit) * 1000);
        int n = recvline(s, line, FTPS_LINE);
        // The timer covers only the wait for a command. Left running, it could strike in the
        // middle of a long transfer.
        k_alarm(0);
        // A closed connection and an expired timer both end up here and share the cleanup below
        // with QUIT.
        if (n == -1)
            break;
        line[strcspn(line, "\r\n")] = '\0';
        if (ftps_command(&ftp, line) == -1)
            break;
    }
    usflush(s);
    k_free(line);
    log(s, "close FTP");
    // Releases whatever the last command left open, before the control socket goes and the session
    // is taken off the count.
    ftps_enddata(&ftp);
    ftps_closepasv(&ftp);
    ftps_logout(&ftp);
    close_s(s);
    FtpUsers--;
}

// --- commands ---

static int ftp_portarg(int argc, char *argv[]) {
    return argc > 1 ? atoip(argv[1]) : FTP_PORT;
}

int ftpstart(int argc, char *argv[], void *) {
    if (start_tcp(static_cast<uint16_t>(ftp_portarg(argc, argv)), "FTP Server", ftpserv_proc,
                  FTPS_STACK) == -1) {
        tprintf("ftp: can't start: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

// Stops the listener on the port; it needs the same port argument that ftpstart() was given.
int ftp0(int argc, char *argv[], void *) {
    if (stop_tcp(static_cast<uint16_t>(ftp_portarg(argc, argv))) == -1) {
        tprintf("ftp: can't stop: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

// The limit is compared only when a client connects, so lowering it closes no running session.
int doftpmax(int argc, char *argv[], void *) {
    return setint(&Ftpmax, "Max. concurrent FTP servers", argc, argv);
}

int doftptdisc(int argc, char *argv[], void *) {
    return setint(&Ftptdiscinit, "Ftp redundancy timer (sec)", argc, argv);
}

int doftpslzw(int argc, char *argv[], void *) {
    return setbool(&Ftpslzw, "FTP server lzw", argc, argv);
}
