// The "domain" command family: dodomain() -> subcmd(Dcmds) -> one handler
// per sub-command; "domain cache" -> subcmd(Dcachecmds). Handlers run in
// the caller's process and print to its output; "domain query" runs in a
// process of its own, since it may wait for name servers. It sits with the
// console because "domain query" opens a session and "domain look" pages.
#include "console/domcmd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/cmdparse.h"
#include "console/main.h"
#include "console/session.h"
#include "console/syscmd.h"
#include "dns/domain.h"
#include "dns/domint.h"
#include "inet/netuser.h"
#include "inet/tcp.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "socket/sockio.h"

// Fits the resolver's one-string log hook to log(). The message goes in as an argument to "%s", so
// a percent sign inside it is printed and not taken as a conversion.
static void dns_syslog(const char *msg) {
    log(-1, "%s", msg);
}

void dns_init(void) {
    // The resolver gets the addresses of these variables, not their values, so it sees a later
    // change of Dfile or of the running flag. The hooks are filled in before dns_resolver_init()
    // runs.
    Dns_env.dfile = &Dfile;
    Dns_env.running = &Mprunning;
    Dns_env.exiting = &main_exit;
    Dns_env.log = dns_syslog;
    dns_resolver_init();
}

static int doadds(int argc, char *argv[], void *) {
    int32 address = inet_resolve(argv[1]);
    if (address == 0) {
        tprintf("Resolver %s unknown\n", argv[1]);
        return 1;
    }
    // The argument is in seconds and the stored timeout in milliseconds: "5" gives 5000. Zero, a
    // negative number or text that atoi() reads as 0 falls back to three times Tcp_irtt.
    int32 timeout = argc > 2 ? atoi(argv[2]) * 1000 : 3 * Tcp_irtt;
    if (timeout <= 0)
        timeout = 3 * Tcp_irtt;
    return add_nameserver(address, timeout);
}

static int dodropsv(int, char *argv[], void *) {
    int32 address = inet_resolve(argv[1]);
    // An unknown host and an address that is not in the list give the same message;
    // drop_nameserver() is not called with address 0.
    if (address == 0 || drop_nameserver(address) != 0) {
        tprintf("Not found\n");
        return 1;
    }
    return 0;
}

static int dolist(int, char *[], void *) {
    tprintf("Server address          srtt    mdev    timeout  queries responses timeouts\n");
    for (struct dserver *dp = Dservers; dp != nullptr; dp = dp->next) {
        char name[16];
        uint32 u = static_cast<uint32>(dp->address);
        snprintf(name, sizeof name, "%u.%u.%u.%u", u >> 24, (u >> 16) & 0xff, (u >> 8) & 0xff,
                 u & 0xff);
        tprintf("%-20s%8lu%8lu%10lu%10lu%10lu%10lu\n", name,
                static_cast<unsigned long>(dp->srtt), static_cast<unsigned long>(dp->mdev),
                static_cast<unsigned long>(dp->timeout), static_cast<unsigned long>(dp->queries),
                static_cast<unsigned long>(dp->responses),
                static_cast<unsigned long>(dp->timeouts));
    }
    return 0;
}

static int dodns(int argc, char *argv[], void *) {
    if (argc < 2) {
        tprintf("%s\n", Dsocket != -1 ? "on" : "off");
        return 0;
    }
    if (strcasecmp(argv[1], "on") == 0)
        return dns_server_start() == 0 ? 0 : 1;
    // Only "on" starts the server; any other word ends up here.
    dns_server_stop();
    return 0;
}

static int dolook(int, char *argv[], void *) {
    // A writable array, since the argument vector holds plain char pointers and a string literal
    // is const.
    char more[] = "more";
    char *args[] = {more, Dfile, argv[1], nullptr};
    return domore(3, args, nullptr);
}

static int domaxcli(int argc, char *argv[], void *) {
    // Like the other one-line handlers, this hands the variable itself to the helper, so nothing
    // runs after a change. A setting that needs a limit or a follow-up step needs a body like
    // docsize().
    return setint(&dns_maxcli, "max. simultaneous DNS processes", argc, argv);
}
static int domaxwait(int argc, char *argv[], void *) {
    return setint(&Dserver_maxwait, "Server response timeout limit (sec)", argc, argv);
}
static int doretry(int argc, char *argv[], void *) {
    return setint(&Dserver_retries, "server retries", argc, argv);
}
static int dosubnet(int argc, char *argv[], void *) {
    return setbool(&Dsubnet_translate, "Translate subnet and broadcast addresses", argc, argv);
}
static int dotrace(int argc, char *argv[], void *) {
    return setbool(&Dtrace, "server trace", argc, argv);
}
static int dotranslate(int argc, char *argv[], void *) {
    return setbool(&DTranslate, "Translate IP address to host names", argc, argv);
}
static int dottl(int argc, char *argv[], void *) {
    return setint(&Dns_ttl, "ttl of nameserver answers (seconds)", argc, argv);
}
static int doupdate(int argc, char *argv[], void *) {
    return setbool(&Dfile_upd, "update domain file", argc, argv);
}
static int doverbose(int argc, char *argv[], void *) {
    return setbool(&DVerbose, "Verbose translation of host names", argc, argv);
}

static int dosuffix(int argc, char *argv[], void *) {
    if (argc < 2) {
        if (Dsuffix == nullptr)
            tprintf("No domain suffix defined.\n");
        else
            tprintf("%s\n", Dsuffix);
        return 0;
    }
    // Tested before the check for a final dot, which "none" would fail.
    if (strcasecmp(argv[1], "none") == 0) {
        k_free(Dsuffix);
        Dsuffix = nullptr;
        Dsuffixl = 0;
        return 0;
    }
    size_t l = strlen(argv[1]);
    // The length test comes first, so an empty argument never indexes before the string.
    // "example.org." passes with length 12; "example.org" is refused and the old suffix stays.
    if (l == 0 || argv[1][l - 1] != '.') {
        tprintf(" %s is not a valid suffix.\n", argv[1]);
        return 1;
    }
    // Dsuffix must be null or a heap string, because it is freed here and under "none". Dsuffixl
    // counts the final dot and has to change together with the string.
    k_free(Dsuffix);
    Dsuffix = k_strdup(argv[1]);
    Dsuffixl = static_cast<int>(l);
    return 0;
}

static int doquery(int, char *argv[], void *) {
    struct rr *result;
    const char *name = argv[1];
    if (strspn(name, "0123456789.[]") == strlen(name)) {
        result = inverse_a(aton(name));
    } else {
        char *full = domainsuffix(name);
        struct rr *q = rr_new();
        q->source = RR_QUERY;
        q->name = full;
        q->type = TYPE_ANY;
        q->ttl = 0;
        result = dns_query(q);
        free_rr(q);
    }
    // At the console the records get a session of their own and pause
    // after every screenful; elsewhere they go straight to the caller.
    struct session *sp = nullptr;
    // Comparing the outputs keeps a query whose output is not the command session's from being
    // paged. If newsession() fails, sp stays null and the records are printed without pauses.
    if (from_console() && Curproc->output == Command->output) {
        sp = newsession(argv[1], DQUERY, 0);
        if (sp != nullptr)
            sp->ttystate.echo = sp->ttystate.edit = 0;
    }
    // Leaves a line for the prompt: 25 rows with 2 status lines give 22. The floor of 1 covers a
    // very small screen.
    int page = Numrows - StatusLines - 1;
    if (page < 1)
        page = 1;
    int row = page;
    char buf[2048];
    for (struct rr *r = result; r != nullptr; r = r->next) {
        if (k_tputs(rr_format(buf, sizeof buf, r)) == -1)
            break;
        // row counts down records, not screen lines. With a page of 22, the first 21 records
        // continue here and the 22nd brings up the prompt.
        if (sp == nullptr || --row > 0)
            continue;
        int c = keywait("--more--", 0);
        if (c == -1 || c == 'q' || c == 'Q')
            break;
        // Enter shows one more record before the next prompt; other keys show a full page.
        row = (c == '\r' || c == '\n') ? 1 : page;
    }
    free_rrlist(result);
    if (sp != nullptr) {
        // Holds the session open until a key is pressed, so the last records can be read before
        // freesession(). The record list is already released by then.
        keywait(nullptr, 0);
        freesession(sp);
    }
    return 0;
}

// ---- domain cache ----

static int docclean(int argc, char *argv[], void *) {
    return setbool(&Dfile_clean, "discard expired records", argc, argv);
}
static int docdump(int, char *[], void *) {
    // Prints nothing, despite the command's name; "list" is the one that shows the records.
    dcache_drop();
    return 0;
}
static int doclist(int, char *[], void *) {
    dcache_age();
    for (struct rr *r = Dcache; r != nullptr; r = r->next)
        put_rr(Curproc->output, r);
    return 0;
}
static int docsize(int argc, char *argv[], void *) {
    // setint() works on a copy, so Dcache_size never holds a value above the cap, even briefly.
    // Zero or a negative number leaves the size as it was.
    int n = Dcache_size;
    int r = setint(&n, "memory cache size", argc, argv);
    // Deliberate: the size is capped, so the cache cannot be set to hold
    // more records than memory should give a name cache.
    if (argc > 1 && n > 0) {
        Dcache_size = n > DCACHE_MAX ? DCACHE_MAX : n;
        // Must follow the assignment, so that trimming works with the new size.
        dcache_trim();
    }
    return r;
}
static int docwait(int argc, char *argv[], void *) {
    return setint(&Dfile_wait_relative, "time before file update (seconds)", argc, argv);
}

// The row with a null name ends the table; subcmd() is given no count, so new entries go above it.
static const struct cmds Dcachecmds[] = {
    {"clean", docclean, 0, 0, nullptr},
    {"dump", docdump, 0, 0, nullptr},
    {"list", doclist, 0, 0, nullptr},
    {"size", docsize, 0, 0, nullptr},
    {"wait", docwait, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

static int docache(int argc, char *argv[], void *p) {
    // Each subcmd() level moves argv on by one word: for "domain cache size 100" this handler sees
    // "cache" as argv[0], and docsize() finds "100" in argv[1].
    return subcmd(Dcachecmds, argc, argv, p);
}

// The fourth field is the smallest argc, counting the sub-command's own name. Handlers with 2 read
// argv[1] unchecked, so lowering it would let them reach a missing argument; handlers with 0 must
// cope without one. Only "query" has a non-zero third field, which gives it its own process.
static const struct cmds Dcmds[] = {
    {"addserver", doadds, 0, 2, "add <hostid>"},
    {"cache", docache, 0, 2, nullptr},
    {"dns", dodns, 0, 0, nullptr},
    {"dropserver", dodropsv, 0, 2, "drop <hostid>"},
    {"list", dolist, 0, 0, nullptr},
    {"look", dolook, 0, 2, "look <search text>"},
    {"maxclients", domaxcli, 0, 0, nullptr},
    {"maxwait", domaxwait, 0, 0, nullptr},
    {"query", doquery, 512, 2, "query <hostid>"},
    {"retries", doretry, 0, 0, nullptr},
    {"subnet", dosubnet, 0, 0, nullptr},
    {"suffix", dosuffix, 0, 0, nullptr},
    {"trace", dotrace, 0, 0, nullptr},
    {"translate", dotranslate, 0, 0, nullptr},
    {"ttl", dottl, 0, 0, nullptr},
    {"update", doupdate, 0, 0, nullptr},
    {"verbose", doverbose, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int dodomain(int argc, char *argv[], void *p) {
    return subcmd(Dcmds, argc, argv, p);
}
