// Session commands: session, close/disconnect, reset, kick, record, upload,
// and the "upload" process.
//
// cmdparse() -> do...() in the command interpreter (stack 0). A session is
// named by its slot number or, without one, by the handler's user pointer:
// Lastcurr at the console, null from command files. Every session pointer
// is checked against the table (sess_check) before use. Network actions go
// through the socket layer (k_shutdown, sockkick), which refuses kinds whose
// protocol is not linked in; those refusals are not reported, as the
// connection is then simply not there to act on.
//
// Output goes to the caller's output socket; printing may wait, so the
// listing formats each session completely before it prints it.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "console/cmdparse.h"
#include "console/main.h"
#include "console/session.h"
#include "console/sessmgr.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "socket/socket.h"
#include "socket/sockio.h"

static void sess_upload(int, void *p1, void *);

static void addf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void addf(std::string &out, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char small[256];
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(small, sizeof small, fmt, args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
    } else if (n > 0) {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(big.data(), big.size(), fmt, again);
        out.append(big.data(), static_cast<size_t>(n));
    }
    va_end(again);
    va_end(args);
}

// A queue length for the listing: the socket layer's -1 (no socket, no
// connection, a kind without queues) counts as nothing waiting.
static int qlen(int s, int rtx) {
    if (s == -1)
        return 0;
    int n = socklen(s, rtx);
    return n > 0 ? n : 0;
}

static const char *statename(int s) {
    const char *st = s != -1 ? sockstate(s) : nullptr;
    return st != nullptr ? st : "Limbo!";
}

static const char *peername(int s) {
    struct usock *up = itop(s);
    if (up == nullptr || up->peername == nullptr)
        return nullptr;
    return psocket(up->peername);
}

static void sess_entry(std::string &out, const struct session *sp) {
    int s = sp->s;
    addf(out, "%c%-3u", sp == Lastcurr ? '*' : ' ', static_cast<unsigned>(sp->num));
    addf(out, "%-4d%c  %-8s%6d%6d %-13s", s, 'M', Sestypes[sp->type],
         qlen(sp->output, 0) + qlen(s, 0), qlen(s, 1), statename(s));
    if (sp->name != nullptr)
        addf(out, "%s ", sp->name);
    const char *peer = peername(s);
    if (peer != nullptr)
        addf(out, "(%s)", peer);
    out += "\n";
    if (sp->type == FTP && ftp_datasock != nullptr) {
        int d = ftp_datasock(sp);
        if (d != -1) {
            addf(out, "    %-4d   %-8s%6d%6d %-13s%s", d, Sestypes[sp->type], qlen(d, 0),
                 qlen(d, 1), statename(d), sp->name != nullptr ? sp->name : "");
            if ((peer = peername(d)) != nullptr)
                addf(out, " (%s)", peer);
            out += "\n";
        }
    }
    if (sp->record != nullptr)
        addf(out, "    Record: %s\n", sp->rfile);
    if (sp->upload != nullptr)
        addf(out, "    Upload: %s\n", sp->ufile);
}

static int sess_list(void) {
    if (tprintf(" #  S#  Sw Type     Rcv-Q Snd-Q State        Remote socket\n") == -1)
        return 0;
    for (unsigned i = 0; Sessions != nullptr && i < Nsessions; i++) {
        const struct session *sp = &Sessions[i];
        if (sp->type == FREE || sp->type == COMMAND || sp->type == TRACESESSION)
            continue;
        std::string entry;
        sess_entry(entry, sp);
        if (k_tputs(entry.c_str()) == -1)
            break; // the listener went away
    }
    return 0;
}

int dosession(int argc, char *argv[], void *) {
    if (argc < 2)
        return sess_list();
    struct session *sp = sessptr(argv[1]);
    if (sp == nullptr) {
        tprintf("Session %s not active\n", argv[1]);
        return 1;
    }
    if (argc == 2)
        return go(0, nullptr, sp);
    if (strcasecmp(argv[2], "flow") == 0)
        return setbool(&sp->flowmode, "Set flowmode on/off", argc - 2, argv + 2);
    if (strcasecmp(argv[2], "split") == 0) {
        int r = setbool(&sp->split, "Set split on/off", argc - 2, argv + 2);
        if (argc > 3)
            sm_splitscreen(sp);
        sp->row = Numrows - StatusLines - 1 - (sp->split ? 2 : 0);
        return r;
    }
    tprintf("usage:session # [flow [on/off]] | [split [on/off]]\n");
    return 1;
}

// k_shutdown() closes the kinds without a connection at once, or when they
// drain, using up the session's reference: the session forgets those.
static void sess_shutdown(struct session *sp, int how) {
    struct usock *up = itop(sp->s);
    if (up == nullptr)
        return;
    const int type = up->type;
    if (k_shutdown(sp->s, how) == -1)
        return;
    switch (type) {
    case TYPE_LOCAL_STREAM:
    case TYPE_LOCAL_DGRAM:
    case TYPE_UDP:
    case TYPE_RAW:
    case TYPE_FILE:
        sp->s = -1;
        break;
    default:
        break; // the protocol closes the connection; the socket stays ours
    }
}

// The session a close/reset/kick names: argv[1], else the user pointer.
static struct session *target(int argc, char *argv[], void *p) {
    return argc > 1 ? sessptr(argv[1]) : sess_check(p);
}

int doclose(int argc, char *argv[], void *p) {
    struct session *sp = target(argc, argv, p);
    if (sp == nullptr) {
        tprintf("Invalid session\n");
        return -1;
    }
    // A pager or a watcher has no connection to close: it ends on the alert.
    if (sp->type == MORE || sp->type == LOOK)
        alert(sp->proc, ECONNRESET);
    else if (sp->s != -1)
        sess_shutdown(sp, 1);
    return 0;
}

int doreset(int argc, char *argv[], void *p) {
    struct session *sp = target(argc, argv, p);
    if (sp == nullptr) {
        tprintf("Invalid session\n");
        return -1;
    }
    // Deliberate: the command and trace sessions run in the command
    // interpreter itself; an alert there would only fail its next read.
    if (sp->type != COMMAND && sp->type != TRACESESSION) {
        alert(sp->proc, ECONNRESET);
        alert(sp->proc1, ECONNRESET);
    }
    if (sp->s != -1)
        sess_shutdown(sp, 2);
    if (sp->type == FTP && ftp_datasock != nullptr) {
        int d = ftp_datasock(sp);
        if (d != -1)
            k_shutdown(d, 2);
    }
    return 0;
}

int dokick(int argc, char *argv[], void *p) {
    struct session *sp = target(argc, argv, p);
    if (sp == nullptr) {
        tprintf("Invalid session\n");
        return -1;
    }
    if (sp->s != -1)
        sockkick(sp->s);
    if (sp->type == FTP && ftp_datasock != nullptr) {
        int d = ftp_datasock(sp);
        if (d != -1)
            sockkick(d);
    }
    return 0;
}

static void record_stop(struct session *sp) {
    if (sp->record != nullptr)
        fclose(sp->record);
    sp->record = nullptr;
    k_free(sp->rfile);
    sp->rfile = nullptr;
}

int dorecord(int argc, char *argv[], void *p) {
    struct session *sp = sess_check(p);
    if (sp == nullptr) {
        tprintf("No current session\n");
        return 1;
    }
    int r = 0;
    if (argc > 1) {
        record_stop(sp);
        if (strcmp(argv[1], "off") != 0) {
            // What the client wrote before the command is not recorded
            // (the pump records only what it takes from now on).
            usflush(sp->output); // may wait: check the session again
            if (sess_check(sp) != sp) {
                tprintf("No current session\n");
                return 1;
            }
            // TODO: relative to the command session's directory once the
            // file-name helpers exist; the process's directory until then.
            FILE *fp = fopen(argv[1], "a+");
            if (fp == nullptr) {
                tprintf("Can't open %s: %s\n", argv[1], strerror(errno));
                r = 1;
            } else {
                sp->record = fp;
                sp->rfile = k_strdup(argv[1]);
            }
        }
    }
    if (sp->record != nullptr)
        tprintf("Recording into %s\n", sp->rfile);
    else
        tprintf("Recording off\n");
    return r;
}

// The upload process is proc2: proc1 belongs to the client (telnet's output
// process), and both die with the session.
static void upload_stop(struct session *sp) {
    struct proc *pp = sp->proc2;
    sp->proc2 = nullptr;
    killproc(pp); // it never runs again, so the file is ours to close
    if (sp->upload != nullptr)
        fclose(sp->upload);
    sp->upload = nullptr;
    k_free(sp->ufile);
    sp->ufile = nullptr;
}

int doupload(int argc, char *argv[], void *p) {
    struct session *sp = sess_check(p);
    if (sp == nullptr) {
        tprintf("No current session\n");
        return 1;
    }
    if (argc < 2) {
        if (sp->upload != nullptr)
            tprintf("Uploading %s\n", sp->ufile);
        else
            tprintf("Uploading off\n");
        return 0;
    }
    // Deliberate: "stop" never names a file to upload, even with no upload
    // to stop, and a new upload first stops the one running, so two
    // processes never interleave lines or share one file.
    if (strcmp(argv[1], "stop") == 0) {
        if (sp->upload != nullptr)
            upload_stop(sp);
        return 0;
    }
    if (sp->upload != nullptr)
        upload_stop(sp);
    FILE *fp = fopen(argv[1], "r");
    if (fp == nullptr) {
        tprintf("Can't read %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    sp->upload = fp;
    sp->ufile = k_strdup(argv[1]);
    sp->proc2 = newproc("upload", 1024, sess_upload, 0, sp, nullptr, 0);
    if (sp->proc2 == nullptr) {
        upload_stop(sp);
        return 1;
    }
    return 0;
}

// Runs as "upload": the file into the session's network socket, a line at a
// time. Killed (never resumed) when the upload is stopped or the session is
// freed, so whoever kills it closes the file; it keeps nothing on the heap.
static void sess_upload(int, void *p1, void *) {
    auto *sp = static_cast<struct session *>(p1);
    const int s = sp->s;
    // Lines go out as they are read, not one per flush.
    int oldflush = k_setflush(s, -1);
    char line[8192]; // lines up to 8191 characters; longer ones go in pieces
    while (sp->upload != nullptr && fgets(line, sizeof line, sp->upload) != nullptr)
        if (usputs(s, line) == -1)
            break;
    usflush(s);
    if (itop(s) != nullptr)
        k_setflush(s, oldflush);
    if (sp->upload != nullptr)
        fclose(sp->upload);
    sp->upload = nullptr;
    k_free(sp->ufile);
    sp->ufile = nullptr;
    sp->proc2 = nullptr;
}
