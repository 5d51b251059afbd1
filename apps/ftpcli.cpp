// The FTP client.
//
// doftp() -> newsession() -> connect -> ftpc_login() (greeting, USER, PASS,
// SYST) -> ftpc_loop(): a line from the session or the command file ->
// Ftpcmds, or sent as typed -> getsub()/putsub() for transfers: listen on
// a data socket, TYPE/PORT/XLZW/REST, the command, the preliminary reply,
// accept, copy, the final reply. Runs in the session's process; may wait.
#include "apps/ftpcli.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "apps/ftp.h"
#include "apps/ftpserv.h"
#include "console/main.h"
#include "console/session.h"
#include "iface/iface.h"
#include "kernel/alloc.h"
#include "kernel/files.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "kernel/settings.h"
#include "socket/cmdarg.h"
#include "socket/lzw.h"
#include "socket/socket.h"
#include "socket/sockio.h"

// TYPE that a new client session starts with: 0 ASCII, 1 image, 2 logical bytes. doftp() copies it
// into the session, so a later change by doftype() leaves running sessions as they are. A server
// that names itself UNIX in its SYST reply overrides it with image for that session.
int Ftp_type = 0;
int Ftp_logbsize = 8;
// Default for offering LZW on ASCII transfers. Each session works on its own copy, uselzw, which
// ftpc_setup() clears once a server declines; the "reclzw" command sets this default and copies it
// back into the session.
int Ftpclzw = 1;

#define FTPC_LINE 512
#define FTPC_MAXARGS 20
#define FTPC_ACCEPT_MS 120000 // how long a data listener waits for the server
#define FTPC_HASHSIZE 1000    // bytes per hash mark

static const char *const Typenames[] = {"Ascii", "Image", "Logical"};

// The session's cb is an untyped pointer that holds a struct ftpcli just while doftp() runs, so
// both the session type and the pointer are tested before the cast. The result is also -1 while no
// transfer has a data socket.
int ftp_datasock(const struct session *sp) {
    if (sp == nullptr || sp->type != FTP || sp->cb == nullptr)
        return -1;
    return static_cast<const struct ftpcli *>(sp->cb)->data;
}

// --- replies ---

int getresp(struct ftpcli *ftp, int mincode) {
    // Commands written with usprintf() may still be in the output buffer. Without this flush the
    // client could wait for a reply to a command the server has not received.
    usflush(ftp->control);
    char line[FTPC_LINE];
    for (;;) {
        if (recvline(ftp->control, line, sizeof line) == -1)
            return -1;
        line[strcspn(line, "\r\n")] = '\0';
        int rc = atoi(line);
        // Errors are shown at every verbose level, other replies from level 2 up.
        if (rc >= 400 || ftp->verbose > 1) {
            tprintf("%s\n", line);
            tflush();
        }
        // The text of these two replies is needed after the return: ftpc_login() looks for the
        // system name in a 215, and ftpc_setup() reads the LZW parameters from a 299. The copy
        // belongs to ftp and is freed when the next one replaces it, or at the end of doftp().
        if (rc == 215 || rc == 299) {
            k_free(ftp->line);
            ftp->line = k_strdup(line);
        }
        // A hyphen after the code marks a line with more to follow: "220-Welcome" is skipped and
        // "220 Ready" ends the reply. Text lines without a number inside such a reply give atoi()
        // 0, which is below mincode, and are skipped too.
        if (line[3] == '-' || rc < mincode)
            continue;
        return rc;
    }
}

// Sends a command line (a newline is added).
static void ftpc_send(struct ftpcli *ftp, const char *fmt, const char *arg) {
    usprintf(ftp->control, fmt, arg);
}

static void ftpc_type_text(int type, int logbsize) {
    if (type == 2)
        tprintf("Logical bytesize %u\n", static_cast<unsigned>(logbsize));
    else
        tprintf("%s\n", Typenames[type == 1 ? 1 : 0]);
}

// "a", "i", "l n": the type and byte size; -1 for an unknown word.
static int ftpc_parsetype(int argc, char *argv[], int *type, int *logbsize) {
    switch (tolower(static_cast<unsigned char>(argv[1][0]))) {
    case 'a':
        *type = 0;
        return 0;
    case 'i':
    case 'b':
        *type = 1;
        return 0;
    case 'l':
        *type = 2;
        if (argc > 2)
            *logbsize = atoi(argv[2]);
        return 0;
    default:
        tprintf("Invalid type %s\n", argv[1]);
        return -1;
    }
}

// --- data connections ---

// A listening data socket and the PORT line for it; -1 when none.
static int ftpc_listen(struct ftpcli *ftp, char *portline, size_t len) {
    int d = k_socket(AF_INET_K, SOCK_STREAM_K, 0);
    if (d == -1)
        return -1;
    // The address comes from our end of the control connection, which the server can evidently
    // reach, and the port from the data socket once it listens. The port goes out as two bytes,
    // high one first: port 1025 is sent as "4,1", since 4 * 256 + 1 = 1025.
    struct sockaddr_in_k local = {}, bound = {};
    int n = sizeof local;
    k_getsockname(ftp->control, reinterpret_cast<char *>(&local), &n);
    if (k_listen(d, 0) == -1) {
        close_s(d);
        return -1;
    }
    n = sizeof bound;
    k_getsockname(d, reinterpret_cast<char *>(&bound), &n);
    uint32_t a = local.sin_addr;
    snprintf(portline, len, "PORT %u,%u,%u,%u,%u,%u\n", (a >> 24) & 0xff, (a >> 16) & 0xff,
             (a >> 8) & 0xff, a & 0xff, (bound.sin_port >> 8) & 0xff, bound.sin_port & 0xff);
    return d;
}

// Closes the data socket, listening or connected, and marks the session idle. It can be called
// again without effect, which doftp() relies on in its cleanup. The field is cleared before the
// close, so that doabort() and ftp_datasock() see -1 rather than the number of a socket being
// closed.
static void ftpc_enddata(struct ftpcli *ftp) {
    if (ftp->data != -1) {
        int d = ftp->data;
        ftp->data = -1;
        close_s(d);
    }
    ftp->state = FTPC_IDLE;
}

// The part of a transfer both directions share, from TYPE to the
// preliminary reply. 0, or -1 (data socket closed).
static int ftpc_setup(struct ftpcli *ftp, int ttype, const char *portline, long rest,
                      const char *cmd, const char *remote) {
    int pending = 0; // replies still to read (batching)
    // Settles one command before the next is written. Without batching the reply is read here:
    // REST must get exactly 350, the others a code below 300. With batching the reply is just
    // counted in pending and read later, which saves a round trip per command.
    auto step = [&](int want) -> int {
        if (ftp->batch) {
            pending++;
            return 0;
        }
        int rc = getresp(ftp, 200);
        if (rc == -1 || rc >= 400 || (want == 350 ? rc != 350 : rc >= 300))
            return -1;
        return 0;
    };
    // The server keeps its type between transfers, so TYPE is sent just when it changes. With type
    // image, "dir" sends TYPE A, the next "get" sends TYPE I, and a second "get" sends neither.
    if (ttype != ftp->typesent) {
        if (ttype == 0)
            ftpc_send(ftp, "TYPE A\n", nullptr);
        else if (ttype == 1)
            ftpc_send(ftp, "TYPE I\n", nullptr);
        else
            usprintf(ftp->control, "TYPE L %d\n", ftp->logbsize);
        ftp->typesent = static_cast<char>(ttype);
        if (step(200) == -1)
            return -1;
    }
    usputs(ftp->control, portline);
    if (step(200) == -1)
        return -1;
    // Compression is offered for ASCII transfers alone. The replies still owed by batching are
    // read first, so that the next one should be the answer to XLZW.
    if (ftp->uselzw && ttype == 0) {
        usprintf(ftp->control, "XLZW %d %d\n", Lzwbits, Lzwmode);
        // Read at once: the answer decides how the data are read.
        for (; pending > 0; pending--)
            getresp(ftp, 200);
        int rc = getresp(ftp, 200);
        if (rc == -1)
            return -1;
        // Deliberate: only a 299 answer turns LZW on. A server may answer
        // PORT late, and its 200 must not be taken for an acceptance.
        if (rc != 299) {
            // Stays off for the following transfers as well, until "reclzw" is given, so that a
            // server without XLZW is not asked each time.
            ftp->uselzw = 0;
        } else {
            int code = 0, bits = 0, mode = 0;
            int bitsuse = Lzwbits, modeuse = Lzwmode;
            // The 299 reply should repeat our bits and mode as its second and third numbers. If
            // either differs, or the line does not hold three numbers, 9 bits and mode 0 are used
            // instead.
            if (ftp->line == nullptr || sscanf(ftp->line, "%d %d %d", &code, &bits, &mode) != 3 ||
                bits != Lzwbits || mode != Lzwmode) {
                bitsuse = 9;
                modeuse = 0;
            }
            lzwinit(ftp->data, bitsuse, modeuse);
        }
    }
    if (rest != 0) {
        usprintf(ftp->control, "REST %ld\n", rest);
        if (step(350) == -1)
            return -1;
    }
    if (remote != nullptr)
        usprintf(ftp->control, "%s %s\n", cmd, remote);
    else
        usprintf(ftp->control, "%s\n", cmd);
    // Deliberate: the replies still owed (batching) and the preliminary one
    // are taken in whatever order they come. A server may answer PORT only
    // once it has connected, after later replies; read strictly in order,
    // the final reply would be taken for the preliminary one and the
    // session would then wait for ever.
    bool prelim = false;
    // With TYPE and PORT batched, pending starts at 2. Replies 200, 150, 200 leave it at 1, then
    // set prelim, then bring it to 0, and the loop ends. Without batching pending is 0, so the
    // first reply has to be the 1xx one; a 226 here means there is nothing to accept.
    while (pending > 0 || !prelim) {
        int rc = getresp(ftp, 100);
        if (rc == -1 || rc >= 400)
            return -1;
        if (rc < 200)
            prelim = true;
        else if (pending > 0)
            pending--;
        else
            return -1; // finished without a data connection
    }
    return 0;
}

// Accept the server's data connection on the listening socket.
static int ftpc_accept(struct ftpcli *ftp) {
    // The alarm breaks off the wait after 120000 ms, two minutes, for a server that announced a
    // connection but never makes it. It is cancelled straight after the accept so that it cannot
    // strike during the copy.
    k_alarm(FTPC_ACCEPT_MS);
    int ns = k_accept(ftp->data, nullptr, nullptr);
    k_alarm(0);
    if (ns == -1)
        return -1;
    // k_accept() may hand back the listening socket itself or a new one. For a new one the
    // listener has to be closed here, because ftp->data is the sole record of it.
    if (ns != ftp->data) {
        close_s(ftp->data);
        ftp->data = ns;
    }
    return 0;
}

static void ftpc_report(struct ftpcli *ftp, const char *cmd, const char *remote, bool ok,
                        unsigned long bytes, int64_t start) {
    if (!ok) {
        tprintf("%s %s: Error/abort during data transfer\n", cmd, remote != nullptr ? remote : "");
        return;
    }
    if (ftp->verbose == 0)
        return;
    // The rate is worked out from milliseconds and the time shown in whole seconds: 50000 bytes in
    // 2500 ms print as 2 sec and 20000/sec. A transfer that took no measurable time gets rate 0
    // instead of a division by zero.
    int64_t ms = msclock64() - start;
    unsigned long rate = ms > 0 ? static_cast<unsigned long>(bytes * 1000ULL / static_cast<uint64_t>(ms)) : 0;
    tprintf("%s %s: %lu bytes in %lu sec (%lu/sec)\n", cmd, remote != nullptr ? remote : "", bytes,
            static_cast<unsigned long>(ms / 1000), rate);
}

// Called with the byte count before and after each piece, so that marks depend on boundaries
// crossed and not on the size of a piece. At verbose 3, going from 0 to 4096 prints four marks and
// from 999 to 1000 one. From verbose 4 the running total is rewritten on its line whenever a
// multiple of 8192 is passed. Nothing is shown when the data go to the screen, where it would mix
// with them.
static void ftpc_hash(struct ftpcli *ftp, unsigned long before, unsigned long after, bool screen) {
    if (!ftp->hash || screen)
        return;
    if (ftp->verbose == 3) {
        for (unsigned long m = before / FTPC_HASHSIZE; m < after / FTPC_HASHSIZE; m++)
            tputc('#');
        tflush();
    } else if (ftp->verbose >= 4 && before / 8192 != after / 8192) {
        tprintf("\r%lu", after);
        tflush();
    }
}

// Receives into fp (null: the screen). Core of getsub.
static int getsub_fp(struct ftpcli *ftp, const char *command, const char *remote, FILE *fp,
                     long startpoint) {
    // A listing is text whatever type the user chose, so it is fetched as ASCII without touching
    // ftp->type. RSME differs from RETR in the exchange of length and sum that follows the accept.
    const bool rsme = strcmp(command, "RSME") == 0;
    const bool listing = strcmp(command, "LIST") == 0 || strcmp(command, "NLST") == 0;
    const int ttype = listing ? 0 : ftp->type;
    char portline[64];
    ftp->data = ftpc_listen(ftp, portline, sizeof portline);
    if (ftp->data == -1) {
        tprintf("Can't create socket\n");
        return -1;
    }
    // Set before the first command goes out, so that doabort() already works while the replies or
    // the data connection are awaited. The abort flag of an earlier transfer is cleared at the
    // same point.
    ftp->state = FTPC_RECEIVING;
    ftp->abort = 0;
    sockmode(ftp->data, ttype == 0 ? SOCK_ASCII : SOCK_BINARY);
    // -1 is the mark left by "reget": continue from the present length of the local file. A file
    // of 700 bytes leads to REST 700 and writing from offset 700; an empty or new one gives 0, and
    // REST is not sent.
    if (startpoint == -1) {
        startpoint = fp != nullptr ? ftp_filelength(fp) : 0;
    }
    if (startpoint > 0 && fp != nullptr)
        fseek(fp, startpoint, SEEK_SET);
    if (ftpc_setup(ftp, ttype, portline, startpoint, command, remote) == -1) {
        ftpc_enddata(ftp);
        return -1;
    }
    if (ftpc_accept(ftp) == -1) {
        ftpc_enddata(ftp);
        getresp(ftp, 200); // the server's verdict on the failed connection
        return -1;
    }
    // For RSME the server waits for our length and byte sum on the control connection before it
    // sends the rest. The explicit flush is needed because the next read is on the data socket,
    // not in getresp(). Summing moves the file position, so it is put back at the end for the new
    // data.
    if (rsme && fp != nullptr) {
        long size = ftp_filelength(fp), got;
        uint32_t sum = ftp_bytesum(fp, size, &got);
        usprintf(ftp->control, "%ld %lu\n", got, static_cast<unsigned long>(sum));
        usflush(ftp->control);
        fseek(fp, 0, SEEK_END);
    }
    // Repeated because the accept may have replaced the listening socket by another one.
    sockmode(ftp->data, ttype == 0 ? SOCK_ASCII : SOCK_BINARY);
    const int64_t start = msclock64();
    unsigned long total = 0;
    bool ok = true;
    const struct usock *up = itop(ftp->data);
    // Text and compressed data go character by character through recvchar(). Plain binary data
    // take the block path below, up to FTP_BLOCK bytes at a time.
    if (ttype == 0 || (up != nullptr && up->zin != nullptr)) {
        int c;
        while (!ftp->abort && (c = recvchar(ftp->data)) != -1) {
            if (fp != nullptr) {
                if (putc(c, fp) == EOF) {
                    ok = false;
                    break;
                }
            } else {
                tputc(c);
            }
            ftpc_hash(ftp, total, total + 1, fp == nullptr);
            total++;
        }
    } else {
        char buf[FTP_BLOCK];
        int n;
        while (!ftp->abort && (n = k_recv(ftp->data, buf, sizeof buf, 0)) > 0) {
            if (fp != nullptr) {
                if (fwrite(buf, 1, static_cast<size_t>(n), fp) != static_cast<size_t>(n)) {
                    ok = false;
                    break;
                }
            } else {
                for (int i = 0; i < n; i++)
                    tputc(static_cast<unsigned char>(buf[i]));
            }
            ftpc_hash(ftp, total, total + static_cast<unsigned long>(n), fp == nullptr);
            total += static_cast<unsigned long>(n);
        }
    }
    // Data still in the stdio buffer are written out now, so that a full disk counts as a failed
    // transfer before the result is reported.
    if (fp != nullptr && fflush(fp) == EOF)
        ok = false;
    if (fp == nullptr)
        tflush();
    if (ftp->abort)
        ok = false;
    if (ftp->hash)
        tputc('\n');
    // The data socket is closed before the final reply is read. That reply must be taken even
    // after an abort or a write error, or the next command would mistake it for its own. A code of
    // 400 or more turns a copy that looked complete into a failure.
    ftpc_enddata(ftp);
    int rc = getresp(ftp, 200);
    if (rc == -1 || rc >= 400)
        ok = false;
    ftpc_report(ftp, command, remote, ok, total, start);
    return ok ? 0 : -1;
}

int getsub(struct ftpcli *ftp, const char *command, const char *remote, const char *local) {
    // An offset set by "restart" or "reget" serves one transfer: it is cleared here even when the
    // command is a listing or RSME, which do not use it.
    long startpoint = strcmp(command, "RETR") == 0 ? ftp->startpoint : 0;
    ftp->startpoint = 0;
    FILE *fp = nullptr;
    if (local != nullptr) {
        char *name = k_strdup(local);
        char *full = make_fname(ftp->curdirs->dir, name);
        // "a+" lets RSME read the existing bytes for the sum and append the rest, "r+" keeps the
        // part a restart continues from, and "w" begins afresh. The file is opened before anything
        // is sent, so a local error leaves the server undisturbed.
        const char *mode = strcmp(command, "RSME") == 0 ? "a+" : startpoint != 0 ? "r+" : "w";
        if (full != nullptr)
            fp = fopen(full, mode);
        if (fp == nullptr && full != nullptr && startpoint != 0 && errno == ENOENT)
            fp = fopen(full, "w"); // Deliberate: reget of a missing file starts it
        k_free(name);
        if (fp == nullptr) {
            tprintf("Can't write %s: %s\n", local, strerror(errno));
            return -1;
        }
    }
    ftp->fp = fp;
    int r = getsub_fp(ftp, command, remote, fp, startpoint);
    // Cleared before the fclose(), since doftp() closes ftp->fp in its cleanup if it is still set.
    ftp->fp = nullptr;
    if (fp != nullptr)
        fclose(fp);
    return r;
}

int putsub(struct ftpcli *ftp, const char *remote, const char *local, int rput) {
    char *name = k_strdup(local);
    char *full = make_fname(ftp->curdirs->dir, name);
    FILE *fp = full != nullptr ? fopen(full, "r") : nullptr;
    k_free(name);
    if (fp == nullptr) {
        tprintf("Can't read %s: %s\n", local, strerror(errno));
        return -1;
    }
    if (ftp->type == 0 && ftp_looksbinary(fp))
        tprintf("Warning: type is ASCII and %s appears to be binary\n", local);
    long startpoint = ftp->startpoint;
    ftp->startpoint = 0;
    // The mark -1 asks for the length of a local file being received, which has no meaning when
    // sending, so the file is sent from its start.
    if (startpoint == -1)
        startpoint = 0;
    char portline[64];
    ftp->data = ftpc_listen(ftp, portline, sizeof portline);
    if (ftp->data == -1) {
        fclose(fp);
        tprintf("Can't create socket\n");
        return -1;
    }
    ftp->fp = fp;
    ftp->state = FTPC_SENDING;
    ftp->abort = 0;
    sockmode(ftp->data, ftp->type == 0 ? SOCK_ASCII : SOCK_BINARY);
    if (startpoint > 0)
        fseek(fp, startpoint, SEEK_SET);
    bool ok = true;
    int setup = ftpc_setup(ftp, ftp->type, portline, startpoint, rput ? "RPUT" : "STOR", remote);
    // A final reply is still due if the setup got its preliminary one and just the accept failed.
    // If the setup itself failed, no further reply is read, as none may come and the session would
    // hang on it.
    if (setup == -1 || ftpc_accept(ftp) == -1) {
        ftpc_enddata(ftp);
        if (setup == 0)
            getresp(ftp, 200); // the server's verdict on the failed connection
        ftp->fp = nullptr;
        fclose(fp);
        return -1;
    }
    // In RPUT the server first sends, on the control connection, how many bytes it has and their
    // sum. For "600 51234" and a local file of 1000 bytes, the first 600 are summed here; if the
    // sums agree, the file is positioned at 600 and the remaining 400 are sent. An unreadable line
    // skips the copy and goes to the common ending with ok false.
    if (rput) {
        char line[FTPC_LINE];
        long offset = 0;
        unsigned long theirs = 0;
        if (recvline(ftp->control, line, sizeof line) == -1 ||
            sscanf(line, "%ld %lu", &offset, &theirs) != 2 || offset < 0) {
            ok = false;
        } else {
            long got;
            uint32_t ours = ftp_bytesum(fp, offset, &got);
            if (ftp->verbose > 2)
                tprintf("Remote checksum: %lu Local checksum: %lu Offset: %ld\n", theirs,
                        static_cast<unsigned long>(ours), offset);
            // A got smaller than offset means the server holds more bytes than the local file has,
            // so its copy cannot be the beginning of ours. The sums are compared as 32-bit values,
            // the width ftp_bytesum() returns.
            if (got != offset || ours != static_cast<uint32_t>(theirs)) {
                tprintf("Can't send %s: files are different\n", remote);
                k_shutdown(ftp->data, 2);
                ftpc_enddata(ftp);
                getresp(ftp, 200);
                ftp->fp = nullptr;
                fclose(fp);
                return -1;
            }
            fseek(fp, offset, SEEK_SET);
        }
    }
    sockmode(ftp->data, ftp->type == 0 ? SOCK_ASCII : SOCK_BINARY);
    const int64_t start = msclock64();
    unsigned long total = 0;
    const struct usock *up = itop(ftp->data);
    if (ok && (ftp->type == 0 || (up != nullptr && up->zout != nullptr))) {
        int c;
        while (!ftp->abort && (c = getc(fp)) != EOF) {
            if (usputc(ftp->data, c) == -1) {
                ok = false;
                break;
            }
            ftpc_hash(ftp, total, total + 1, false);
            total++;
        }
        // usputc() collects characters, so the last ones must be pushed out before the socket is
        // closed.
        if (usflush(ftp->data) == -1)
            ok = false;
    } else if (ok) {
        char buf[FTP_BLOCK];
        size_t n;
        while (!ftp->abort && (n = fread(buf, 1, sizeof buf, fp)) > 0) {
            if (k_send(ftp->data, buf, static_cast<int>(n), 0) == -1) {
                ok = false;
                break;
            }
            ftpc_hash(ftp, total, total + n, false);
            total += n;
        }
    }
    if (ftp->abort)
        ok = false;
    if (ftp->hash)
        tputc('\n');
    // Closing the data connection is what tells the server that the file has ended. Waiting for
    // the final reply before the close would leave both ends waiting for each other.
    ftpc_enddata(ftp);
    int rc = getresp(ftp, 200);
    if (rc == -1 || rc >= 400)
        ok = false;
    ftp->fp = nullptr;
    fclose(fp);
    ftpc_report(ftp, "STOR", remote, ok, total, start);
    return ok ? 0 : -1;
}

// --- client commands ---

typedef int (*ftpc_fn)(struct ftpcli *, int, char **);
// One client command. minargs counts the command word itself, so 2 means one argument is required,
// and usage is the hint printed when there are too few. A handler's result of -2 ends the session;
// ftpc_command() treats other results as "go on".
struct ftpc_cmd {
    const char *name;
    ftpc_fn fn;
    int minargs;
    const char *usage;
};

static int c_help(struct ftpcli *, int, char **);

static int c_ascii(struct ftpcli *ftp, int, char **) {
    ftp->type = 0;
    return 0;
}
static int c_binary(struct ftpcli *ftp, int, char **) {
    ftp->type = 1;
    return 0;
}
static int c_batch(struct ftpcli *ftp, int argc, char **argv) {
    return setbool(&ftp->batch, "Command batching", argc, argv);
}
static int c_cd(struct ftpcli *ftp, int, char **argv) {
    usprintf(ftp->control, "CWD %s\n", argv[1]);
    return getresp(ftp, 200) == -1 ? -1 : 0;
}
static int c_dir(struct ftpcli *ftp, int argc, char **argv) {
    return getsub(ftp, "LIST", argc > 1 ? argv[1] : nullptr, argc > 2 ? argv[2] : nullptr);
}
static int c_ls(struct ftpcli *ftp, int argc, char **argv) {
    return getsub(ftp, "NLST", argc > 1 ? argv[1] : nullptr, argc > 2 ? argv[2] : nullptr);
}
static int c_get(struct ftpcli *ftp, int argc, char **argv) {
    return getsub(ftp, "RETR", argv[1], argc > 2 ? argv[2] : argv[1]);
}
static int c_reget(struct ftpcli *ftp, int argc, char **argv) {
    // Picked up and cleared by getsub(), where it selects the mode that keeps the file's contents;
    // getsub_fp() then replaces it by the file's length.
    ftp->startpoint = -1;
    return getsub(ftp, "RETR", argv[1], argc > 2 ? argv[2] : argv[1]);
}
static int c_resume(struct ftpcli *ftp, int argc, char **argv) {
    return getsub(ftp, "RSME", argv[1], argc > 2 ? argv[2] : argv[1]);
}
static int c_view(struct ftpcli *ftp, int, char **argv) {
    return getsub(ftp, "RETR", argv[1], nullptr);
}
static int c_hash(struct ftpcli *ftp, int, char **) {
    ftp->hash = !ftp->hash;
    tprintf("Hash Printing %s\n", ftp->hash ? "On" : "Off");
    return 0;
}
static int c_lcd(struct ftpcli *ftp, int argc, char **argv) {
    if (argc > 1 && !dir_ok(argv[1], ftp->curdirs)) {
        tprintf("Invalid Drive/Directory - %s\n", argv[1]);
        return -1;
    }
    tprintf("Local Directory - %s\n", ftp->curdirs->dir);
    return 0;
}
static int c_ldir(struct ftpcli *ftp, int argc, char **argv) {
    char *path = make_dir_path(argc, argc > 1 ? argv[1] : nullptr, ftp->curdirs->dir);
    if (path == nullptr)
        return -1;
    FILE *fp = dir(path, 1);
    if (fp == nullptr)
        return -1;
    int c;
    while ((c = getc(fp)) != EOF)
        tputc(c);
    fclose(fp);
    return 0;
}
static int c_lmkdir(struct ftpcli *ftp, int, char **argv) {
    char *full = make_fname(ftp->curdirs->dir, argv[1]);
    if (full == nullptr || mkdir(full, 0777) == -1) {
        tprintf("Can't make %s: %s\n", argv[1], strerror(errno));
        return -1;
    }
    tprintf("Directory %s Created\n", argv[1]);
    return 0;
}
static int c_mkdir(struct ftpcli *ftp, int, char **argv) {
    usprintf(ftp->control, "XMKD %s\n", argv[1]);
    return getresp(ftp, 200) == -1 ? -1 : 0;
}
static int c_rmdir(struct ftpcli *ftp, int, char **argv) {
    usprintf(ftp->control, "XRMD %s\n", argv[1]);
    return getresp(ftp, 200) == -1 ? -1 : 0;
}

// Deliberate: mget writes only plain names (a base name) from a listing;
// a name with a directory part ("../x", "/etc/x") is skipped with a note,
// so a server cannot place files outside the local directory. Null when
// nothing of the name is usable.
static const char *ftpc_basename(const char *name) {
    const char *b = strrchr(name, '/');
    b = b != nullptr ? b + 1 : name;
    if (*b == '\0' || strcmp(b, ".") == 0 || strcmp(b, "..") == 0)
        return nullptr;
    return b;
}

static int c_mget(struct ftpcli *ftp, int argc, char **argv) {
    // doabort() sets the flag during a transfer and it stays set after getsub() returns, so both
    // loops stop and the remaining files are not fetched. The flag has to start at 0 here, or an
    // earlier abort would end the command at once.
    ftp->abort = 0;
    for (int i = 1; i < argc && !ftp->abort; i++) {
        FILE *list;
        // "@file" names a local file with one remote name per line. Other arguments are sent to
        // the server with NLST and its answer is collected in a temporary file, so both cases end
        // in the same reading loop.
        if (argv[i][0] == '@') {
            char *full = make_fname(ftp->curdirs->dir, argv[i] + 1);
            list = full != nullptr ? fopen(full, "r") : nullptr;
            if (list == nullptr) {
                tprintf("Can't open listfile: %s\n", strerror(errno));
                continue;
            }
        } else {
            list = tmpfile();
            if (list == nullptr) {
                tprintf("Can't open tempfile: %s\n", strerror(errno));
                return -1;
            }
            // Verbose is 0 during the NLST so that its ordinary replies and byte count do not
            // clutter the screen; errors still appear. getsub_fp() is called directly because the
            // list goes to an open stream, not to a named local file.
            int v = ftp->verbose;
            ftp->verbose = 0;
            int r = getsub_fp(ftp, "NLST", argv[i], list, 0);
            ftp->verbose = static_cast<uint16_t>(v);
            if (r == -1) {
                tprintf("Can't NLST %s\n", argv[i]);
                fclose(list);
                continue;
            }
            rewind(list);
        }
        char name[FTPC_LINE];
        while (!ftp->abort && fgets(name, sizeof name, list) != nullptr) {
            name[strcspn(name, "\r\n")] = '\0';
            if (name[0] == '\0')
                continue;
            const char *local = ftpc_basename(name);
            // "a.txt" equals its own base name and is fetched. "sub/a.txt" has the base name
            // "a.txt", which differs from the whole, and is skipped.
            if (local == nullptr || strcmp(local, name) != 0) {
                tprintf("mget: %s not written: only plain names are taken\n", name);
                continue;
            }
            getsub(ftp, "RETR", name, local);
        }
        fclose(list);
    }
    return 0;
}

static int c_mput(struct ftpcli *ftp, int argc, char **argv) {
    std::vector<std::string> names; // local paths, then their own names remotely
    for (int i = 1; i < argc; i++) {
        char *full = make_fname(ftp->curdirs->dir, argv[i]);
        if (full == nullptr) {
            tprintf("Can't list local files\n");
            return -1;
        }
        // The resolved path is copied and its directory part kept, because findfirst() reports
        // bare file names. All arguments are expanded before the first transfer, so one that
        // cannot be resolved ends the command with nothing sent. Directories are left out.
        std::string pattern(full);
        std::string dirpart;
        size_t slash = pattern.rfind('/');
        if (slash != std::string::npos)
            dirpart = pattern.substr(0, slash + 1);
        struct ffblk ff;
        for (int r = findfirst(pattern.c_str(), &ff, 0); r == 0; r = findnext(&ff))
            if (!(ff.ff_attrib & FA_DIREC))
                names.push_back(dirpart + ff.ff_name);
    }
    ftp->abort = 0;
    for (const std::string &n : names) {
        if (ftp->abort)
            break;
        // The remote name is what follows the last slash. Without a slash rfind() gives npos, and
        // npos + 1 wraps to 0, which takes the whole name.
        putsub(ftp, n.substr(n.rfind('/') + 1).c_str(), n.c_str(), 0);
    }
    return 0;
}

static int c_put(struct ftpcli *ftp, int argc, char **argv) {
    return putsub(ftp, argc > 2 ? argv[2] : argv[1], argv[1], 0);
}
static int c_rput(struct ftpcli *ftp, int argc, char **argv) {
    return putsub(ftp, argc > 2 ? argv[2] : argv[1], argv[1], 1);
}
static int c_quit(struct ftpcli *ftp, int, char **) {
    usputs(ftp->control, "QUIT\n");
    // The first call takes the answer to QUIT. The second normally finds the end of the
    // connection, so the server gets to close before this side does.
    getresp(ftp, 200);
    getresp(ftp, 200);
    return -2;
}
static int c_reclzw(struct ftpcli *ftp, int argc, char **argv) {
    int r = setbool(&Ftpclzw, "FTP client lzw", argc, argv);
    // Copied even if the command changed nothing, which turns LZW on again in a session where a
    // server's refusal had switched it off.
    ftp->uselzw = Ftpclzw;
    return r;
}
// This station's own server switch.
static int c_sendlzw(struct ftpcli *, int argc, char **argv) {
    return setbool(&Ftpslzw, "FTP server lzw", argc, argv);
}
static int c_rename(struct ftpcli *ftp, int, char **argv) {
    usprintf(ftp->control, "RNFR %s\n", argv[1]);
    // Renaming takes two commands: the server must answer RNFR with 350 before it is given the new
    // name, and 250 then confirms the change.
    if (getresp(ftp, 200) != 350)
        return -1;
    usprintf(ftp->control, "RNTO %s\n", argv[2]);
    return getresp(ftp, 200) == 250 ? 0 : -1;
}
static int c_restart(struct ftpcli *ftp, int, char **argv) {
    ftp->startpoint = atol(argv[1]);
    tprintf("restarting at %ld.  Next issue a get, put, or append.\n", ftp->startpoint);
    return 0;
}
static int c_type(struct ftpcli *ftp, int argc, char **argv) {
    if (argc < 2) {
        ftpc_type_text(ftp->type, ftp->logbsize);
        return 0;
    }
    int type = ftp->type, lb = ftp->logbsize;
    if (ftpc_parsetype(argc, argv, &type, &lb) == -1)
        return -1;
    ftp->type = static_cast<char>(type);
    ftp->logbsize = lb;
    return 0;
}
static int c_verbose(struct ftpcli *ftp, int argc, char **argv) {
    return setshort(&ftp->verbose, "Verbose", argc, argv);
}

// Commands may be abbreviated and the first entry that fits wins, so the order matters: "re" is
// "reget", "res" is "resume" and "rest" is "restart". A new entry placed early can change what a
// short form means, and can also capture words that were passed on to the server until then.
static const struct ftpc_cmd Ftpcmds[] = {
    {"?", c_help, 0, nullptr},
    {"ascii", c_ascii, 0, nullptr},
    {"batch", c_batch, 0, nullptr},
    {"binary", c_binary, 0, nullptr},
    {"cd", c_cd, 2, "cd <directory>"},
    {"dir", c_dir, 0, nullptr},
    {"list", c_dir, 0, nullptr},
    {"get", c_get, 2, "get <remotefile> <localfile>"},
    {"reget", c_reget, 2, "reget <remotefile> <localfile>"},
    {"resume", c_resume, 2, "resume <remotefile> <localfile>"},
    {"hash", c_hash, 0, nullptr},
    {"help", c_help, 0, nullptr},
    {"lcd", c_lcd, 1, nullptr},
    {"ldir", c_ldir, 1, nullptr},
    {"lmkdir", c_lmkdir, 2, "lmkdir <local Directory>"},
    {"ls", c_ls, 0, nullptr},
    {"mget", c_mget, 2, "mget <file> [<file> ...]"},
    {"mkdir", c_mkdir, 2, "mkdir <directory>"},
    {"mput", c_mput, 2, "mput <file> [<file> ...]"},
    {"nlst", c_ls, 0, nullptr},
    {"put", c_put, 2, "put <localfile> <remotefile>"},
    {"rput", c_rput, 2, "rput <localfile> <remotefile>"},
    {"quit", c_quit, 0, nullptr},
    {"reclzw", c_reclzw, 0, nullptr},
    {"sendlzw", c_sendlzw, 0, nullptr},
    {"rename", c_rename, 3, "rename <remotefrom> <remoteto>"},
    {"restart", c_restart, 2, "restart <fileoffset>"},
    {"rmdir", c_rmdir, 2, "rmdir <directory>"},
    {"type", c_type, 0, nullptr},
    {"verbose", c_verbose, 0, nullptr},
    {"view", c_view, 2, "view <remotefile>"},
    {nullptr, nullptr, 0, nullptr},
};

static int c_help(struct ftpcli *, int, char **) {
    tprintf("\nFTP commands:\n");
    int i;
    for (i = 0; Ftpcmds[i].name != nullptr; i++) {
        tprintf("%-10s", Ftpcmds[i].name);
        // Seven names fill a row. The 31 entries make four full rows and one of three, which the
        // test after the loop ends with a newline; a count divisible by seven would already have
        // had it.
        if (i % 7 == 6)
            tprintf("\n");
    }
    if (i % 7 != 0)
        tprintf("\n");
    return 0;
}

// Splits line in place into words; returns the count.
static int ftpc_split(char *line, char **argv) {
    int argc = 0;
    char *cp = line;
    while (argc < FTPC_MAXARGS) {
        cp += strspn(cp, " \t");
        if (*cp == '\0')
            break;
        argv[argc++] = cp;
        cp += strcspn(cp, " \t");
        if (*cp != '\0')
            *cp++ = '\0';
    }
    argv[argc] = nullptr;
    return argc;
}

// One command line: 0 go on, -2 end the session.
static int ftpc_command(struct ftpcli *ftp, char *line) {
    char raw[FTPC_LINE];
    // Kept because splitting cuts the line up, and a command the client does not know is sent to
    // the server as it was typed.
    snprintf(raw, sizeof raw, "%s", line);
    char *argv[FTPC_MAXARGS + 1];
    int argc = ftpc_split(line, argv);
    if (argc == 0)
        return 0;
    size_t len = strlen(argv[0]);
    for (const struct ftpc_cmd *c = Ftpcmds; c->name != nullptr; c++) {
        // Comparing over the length of the typed word is what allows abbreviations.
        if (strncasecmp(c->name, argv[0], len) != 0)
            continue;
        if (argc < c->minargs) {
            if (c->usage != nullptr)
                tprintf("Usage: %s\n", c->usage);
            return 0;
        }
        int r = c->fn(ftp, argc, argv);
        return r == -2 ? -2 : 0;
    }
    // Unknown to the client: the server may know it.
    usprintf(ftp->control, "%s\n", raw + strspn(raw, " \t"));
    // A failing reply to a command passed through leaves the session open; a lost control
    // connection ends it.
    return getresp(ftp, 200) == -1 ? -2 : 0;
}

// Reads a line of input from the command file or the session. -1 at the end.
static int ftpc_getline(struct ftpcli *ftp, const char *prompt, char *buf, unsigned len) {
    if (ftp->cmdfp != nullptr) {
        if (fgets(buf, static_cast<int>(len), ftp->cmdfp) == nullptr)
            return -1;
    } else {
        if (prompt != nullptr) {
            k_tputs(prompt);
            tflush();
        }
        if (recvline(Curproc->input, buf, len) == -1)
            return -1;
    }
    buf[strcspn(buf, "\r\n")] = '\0';
    return 0;
}

// The host file's user (and password) for host.
static bool ftpc_hostfile(const char *host, char *user, size_t ulen, char **pass) {
    if (Hostfile == nullptr)
        return false;
    FILE *fp = fopen(Hostfile, "r");
    if (fp == nullptr)
        return false;
    char line[FTPC_LINE];
    bool found = false;
    while (fgets(line, sizeof line, fp) != nullptr) {
        if (line[0] == '#')
            continue;
        char *argv[FTPC_MAXARGS + 1];
        line[strcspn(line, "\r\n")] = '\0';
        int argc = ftpc_split(line, argv);
        if (argc < 2 || strcmp(argv[0], host) != 0)
            continue;
        snprintf(user, ulen, "%s", strcmp(argv[1], "*") == 0 ? "anonymous" : argv[1]);
        if (argc > 2)
            *pass = k_strdup(argv[2]);
        found = true;
        break;
    }
    fclose(fp);
    return found;
}

// Overwrites the password before its memory goes back to the allocator. Clearing the pointer
// allows the repeated calls made by ftpc_login() and doftp().
static void ftpc_forget(struct ftpcli *ftp) {
    if (ftp->password != nullptr) {
        memset(ftp->password, 0, strlen(ftp->password));
        k_free(ftp->password);
        ftp->password = nullptr;
    }
}

// Greeting, USER, PASS, SYST. -1 when the connection is gone.
static int ftpc_login(struct ftpcli *ftp, const char *host) {
    int rc = getresp(ftp, 200);
    // A greeting of 400 or more means the server will not serve us, so it is treated like a lost
    // connection. A login refused later returns 0 instead: the user stays at the prompt and can
    // send USER and PASS by hand.
    if (rc == -1 || rc >= 400)
        return -1;
    char user[FTPC_LINE];
    if (!ftpc_hostfile(host, user, sizeof user, &ftp->password)) {
        const char *def = getenv("LOGNAME");
        if (def == nullptr)
            def = getenv("USER");
        char prompt[FTPC_LINE];
        if (def != nullptr)
            snprintf(prompt, sizeof prompt, "Enter user name (%s): ", def);
        else
            snprintf(prompt, sizeof prompt, "Enter user name: ");
        if (ftpc_getline(ftp, prompt, user, sizeof user) == -1)
            return -1;
        if (user[0] == '\0') {
            if (def == nullptr) {
                tprintf("No username sent\n");
                return 0;
            }
            snprintf(user, sizeof user, "%s", def);
        }
    }
    usprintf(ftp->control, "USER %s\n", user);
    rc = getresp(ftp, 200);
    if (rc == 331) {
        char pw[FTPC_LINE];
        if (ftp->password != nullptr) {
            snprintf(pw, sizeof pw, "%s", ftp->password);
        } else {
            struct session *sp = ftp->session;
            sp->ttystate.echo = 0;
            int r = ftpc_getline(ftp, "Password: ", pw, sizeof pw);
            // Echo is restored before the result is looked at, so that a failed read does not
            // leave the session without it.
            sp->ttystate.echo = 1;
            tprintf("\n");
            if (r == -1)
                return -1;
        }
        // Follows the copy into pw, since it frees the string that was copied. From here on pw is
        // what holds the password, and it is wiped once PASS has been written.
        ftpc_forget(ftp);
        if (pw[0] == '\0') {
            tprintf("Password must be provided.\nLogin failed.\n");
            return 0;
        }
        usprintf(ftp->control, "PASS %s\n", pw);
        memset(pw, 0, sizeof pw);
        rc = getresp(ftp, 200);
    }
    ftpc_forget(ftp);
    if (rc == 230) {
        tprintf("ftp> syst\n");
        usputs(ftp->control, "SYST\n");
        rc = getresp(ftp, 200);
    }
    if (rc == 215 && ftp->line != nullptr) {
        // In "215 UNIX Type: L8" the first blank precedes "UNIX", so image type becomes the
        // session's default. This replaces the type taken from Ftp_type.
        const char *sys = strchr(ftp->line, ' ');
        if (sys != nullptr && strncmp(sys + 1, "UNIX", 4) == 0) {
            ftp->type = 1;
            tprintf("Defaulting to binary mode transfers\n");
        }
    }
    return rc == -1 ? -1 : 0;
}

int doftp(int argc, char *argv[], void *) {
    if (!from_console())
        return 1;
    struct session *sp = newsession(argv[1], FTP, 0);
    if (sp == nullptr) {
        k_tputs("Too many sessions\n");
        return 1;
    }
    struct ftpcli ftp = {};
    struct cur_dirs dirs = {};
    ftp.control = ftp.data = -1;
    ftp.verbose = 4;
    ftp.type = static_cast<char>(Ftp_type);
    ftp.typesent = 0; // servers start in ASCII
    ftp.logbsize = Ftp_logbsize;
    ftp.uselzw = Ftpclzw;
    ftp.session = sp;
    ftp.curdirs = &dirs;
    init_dirs(&dirs);
    sp->curdirs = &dirs;
    // Lets doabort() and ftp_datasock() reach the transfer from outside this process. ftp and dirs
    // live on this function's stack, so both session pointers must be cleared again before it
    // returns.
    sp->cb = &ftp;

    struct sockaddr_in_k fsocket = {};
    fsocket.sin_family = AF_INET_K;
    fsocket.sin_port = FTP_PORT;
    tprintf("Resolving %s... ", argv[1]);
    tflush();
    int32 addr = If_hooks.resolve != nullptr ? If_hooks.resolve(argv[1]) : 0;
    // With a command file the session ends without waiting for a key, so it can run unattended.
    // This depends on the argument alone and holds for the error exits too.
    bool keyw = argc < 3;
    if (addr == 0) {
        tprintf("Unknown host %s\n", argv[1]);
        goto done;
    }
    fsocket.sin_addr = static_cast<uint32_t>(addr);
    if (argc > 2) {
        char *cf = make_fname(dirs.dir, argv[2]);
        ftp.cmdfp = cf != nullptr ? fopen(cf, "r") : nullptr;
        if (ftp.cmdfp == nullptr) {
            tprintf("Can't read %s: %s\n", argv[2], strerror(errno));
            goto done;
        }
    }
    if ((ftp.control = k_socket(AF_INET_K, SOCK_STREAM_K, 0)) == -1) {
        k_tputs("Can't create socket\n");
        goto done;
    }
    sp->s = ftp.control;
    sockmode(ftp.control, SOCK_ASCII);
    // Together with the flush in getresp(), this lets batched commands collect in the buffer and
    // leave together.
    k_setflush(ftp.control, -1);
    tprintf("Trying %s...\n", psocket(&fsocket));
    tprintf("Local Directory - %s\n", dirs.dir);
    tflush();
    if (k_connect(ftp.control, reinterpret_cast<char *>(&fsocket), SOCKSIZE) == -1)
        goto closed;
    tprintf("FTP session %u connected to %s\n", static_cast<unsigned>(sp->num), argv[1]);
    tflush();
    if (ftpc_login(&ftp, argv[1]) == 0) {
        char line[FTPC_LINE];
        while (ftpc_getline(&ftp, "ftp> ", line, sizeof line) == 0) {
            if (ftpc_command(&ftp, line) == -2)
                break;
            tflush();
        }
    }
closed: {
    const char *why = sockerr(ftp.control);
    tprintf("FTP session %u closed: %s\n", static_cast<unsigned>(sp->num),
            why != nullptr ? why : "EOF");
}
done:
    ftpc_forget(&ftp);
    k_free(ftp.line);
    if (ftp.fp != nullptr)
        fclose(ftp.fp);
    ftpc_enddata(&ftp);
    // The control socket is closed here just while the session still refers to it. sp->s is
    // cleared first, so the session does not keep the number of a closed socket.
    if (ftp.control != -1 && sp->s == ftp.control) {
        sp->s = -1;
        close_s(ftp.control);
    }
    if (ftp.cmdfp != nullptr)
        fclose(ftp.cmdfp);
    tflush();
    if (keyw)
        keywait(nullptr, 0);
    sp->cb = nullptr;
    sp->curdirs = nullptr;
    free_dirs(&dirs);
    // The session is freed just if it is still in use and still belongs to this process; after the
    // wait for a key that is not taken for granted.
    if (sp->type != FREE && sp->proc == Curproc)
        freesession(sp);
    return 0;
}

int doabort(int argc, char *argv[], void *p) {
    struct session *sp = argc > 1 ? sessptr(argv[1]) : sess_check(p);
    if (sp == nullptr || sp->type != FTP || sp->cb == nullptr) {
        k_tputs("Not an active FTP session\n");
        return 1;
    }
    auto *ftp = static_cast<struct ftpcli *>(sp->cb);
    // Between transfers, for instance at the prompt, there is nothing to stop. The state is tested
    // as well as the socket because both are reset together by ftpc_enddata().
    if (ftp->state == FTPC_IDLE || ftp->data == -1) {
        k_tputs("No active transfer\n");
        return 1;
    }
    // The shutdown is meant to end a wait on the data socket, as the copy loops look at the flag
    // just between characters or blocks. When sending, the output side alone is shut down; when
    // receiving, both are. The transfer's own process then closes the socket and reads the final
    // reply.
    k_shutdown(ftp->data, ftp->state == FTPC_SENDING ? 1 : 2);
    ftp->abort = 1;
    return 0;
}

int doftype(int argc, char *argv[], void *) {
    if (argc < 2) {
        k_tputs("Ftp initial TYPE is ");
        ftpc_type_text(Ftp_type, Ftp_logbsize);
        return 0;
    }
    // Parsed into copies and stored once the word is known to be valid, so a mistyped type leaves
    // the defaults unchanged.
    int type = Ftp_type, lb = Ftp_logbsize;
    if (ftpc_parsetype(argc, argv, &type, &lb) == -1)
        return 1;
    Ftp_type = type;
    Ftp_logbsize = lb;
    return 0;
}

int doftpclzw(int argc, char *argv[], void *) {
    return setbool(&Ftpclzw, "FTP client lzw", argc, argv);
}
