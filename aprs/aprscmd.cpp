// The `aprs` console command tree: identity, flags, callsign lists, the
// station table size, the log, the modes, and the status display.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/stat.h>

#include "aprs/aprs.h"
#include "aprs/aprsgate.h"
#include "console/session.h"
#include "dns/domain.h"
#include "kernel/files.h"
#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/settings.h"
#include "socket/cmdarg.h"
#include "socket/sockio.h"

// Carries out the "aprs" subcommands, mostly by storing settings that the rest of the APRS code
// reads later. doaprs() hands the words to subcmd(), which picks a handler from Acmds; most
// handlers answer a wrong word count with usage and the current value, returning 0 for a bare
// query and 1 otherwise. String settings are heap copies owned by their variables and changed
// through replace(), which frees the old string first, so the new value must not point into it;
// null clears the setting. Logon, hsize, log, listen and server kick act at once instead of only
// storing a value.
static void replace(char **var, const char *val) {
    k_free(*var);
    *var = val != nullptr ? k_strdup(val) : nullptr;
}

// For display only: printing a null string with %s is undefined, so an unset value shows as
// notdef.
static const char *cur(const char *s) { return s != nullptr ? s : notdef; }

// One command can change several flags: "+debug -poe" sets debug to 1 and poe to 0 and leaves the
// others alone. Words without a sign and unknown names are skipped silently, and the result is
// still 0.
static int doaprsflags(int argc, char *argv[], void *) {
    struct flagname {
        const char *name;
        int *var;
    };
    static const flagname names[] = {{"debug", &aprs_debug},       {"badpackets", &aprs_badpackets},
                                     {"monitor", &monitor_aprsnet}, {"poe", &aprs_poe},
                                     {"dtiheard", &dtiheard},       {"bconlyifhrd", &bconlyifhrd},
                                     {"digi", &aprsdigi}};
    if (argc < 2) {
        tprintf("%cdebug %cbadpackets %cmonitor %cpoe %cdtiheard %cbconlyifhrd %cdigi\n",
                aprs_debug ? '+' : '-', aprs_badpackets ? '+' : '-', monitor_aprsnet ? '+' : '-',
                aprs_poe ? '+' : '-', dtiheard ? '+' : '-', bconlyifhrd ? '+' : '-', aprsdigi ? '+' : '-');
        return 0;
    }
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] != '+' && a[0] != '-')
            continue;
        for (const flagname &f : names)
            if (strcasecmp(a + 1, f.name) == 0)
                *f.var = a[0] == '+';
    }
    return 0;
}

// Returns the address of the list variable, not the list, so that the caller can put a new array
// in its place. Null means the name is unknown.
static char ***list_named(const char *name) {
    struct ln {
        const char *name;
        char ***list;
    };
    static const ln lists[] = {{"fwdtorf", &fwdtorf},   {"bantorf", &bantorf}, {"ignorerf", &ignorerf},
                               {"postorf", &postorf},   {"stattorf", &stattorf}, {"wxtorf", &wxtorf},
                               {"ip45845", &ip45845}};
    for (const ln &l : lists)
        if (strcasecmp(name, l.name) == 0)
            return l.list;
    return nullptr;
}

// Frees the strings before the array that holds them. The walk relies on the null entry at the end
// of the list.
static void free_list(char **list) {
    if (list == nullptr)
        return;
    for (char **p = list; *p != nullptr; p++)
        k_free(*p);
    k_free(list);
}

static int doaprscalls(int argc, char *argv[], void *) {
    char ***lp = argc >= 2 ? list_named(argv[1]) : nullptr;
    if (lp == nullptr) {
        tprintf("Usage: aprs calls [fwdtorf|bantorf|ignorerf|postorf|stattorf|wxtorf] *[callsign &| pattern list]\n");
        tprintf("       aprs calls ip45845 *[list of ip addresses allowed msg'ng]\n");
        return 1;
    }
    // With just a list name the entries are shown; an unset list prints an empty line. Further
    // words replace the whole list, they are not added to it.
    if (argc == 2) {
        if (*lp != nullptr)
            for (char **p = *lp; *p != nullptr; p++)
                tprintf("%s ", *p);
        tprintf("\n");
        return 0;
    }
    // Deliberate: a list has a ceiling; words past it are not kept.
    int n = argc - 2;
    if (n > APRS_LIST_MAX)
        n = APRS_LIST_MAX;
    // The extra zeroed slot is the terminator that the readers and free_list() stop at. With 70
    // words given, 64 are kept in an array of 65 slots.
    char **list = static_cast<char **>(callocw(static_cast<size_t>(n) + 1, sizeof(char *)));
    // Upper case is applied to the heap copies, leaving the command's own words unchanged.
    // callsign_in_list() expects its entries in this form.
    for (int i = 0; i < n; i++) {
        list[i] = k_strdup(argv[i + 2]);
        for (char *c = list[i]; *c != '\0'; c++)
            *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    }
    // The new array is complete before the old one is freed, so the variable is never set to a
    // half-filled list.
    free_list(*lp);
    *lp = list;
    return 0;
}

static int doaprscontact(int argc, char *argv[], void *) {
    // The test for an empty word is needed because strchr() also finds the terminating NUL of
    // "tmh". Only the first letter of the word counts, so "mail" selects "m".
    if (argc != 3 || strchr("tmh", argv[1][0]) == nullptr || argv[1][0] == '\0') {
        tprintf("use: aprs contact [t|m|h] [contact information]\n");
        tprintf("currently: %c %s\n", aprs_contact_type, cur(aprs_contact));
        return argc == 1 ? 0 : 1;
    }
    aprs_contact_type = argv[1][0];
    replace(&aprs_contact, argv[2]);
    return 0;
}

static int doaprshsize(int argc, char *argv[], void *) {
    if (argc != 2) {
        tprintf("use: aprs hsize [max entries in aprs heard table]\n");
        tprintf("currently: %d\n", maxaprshrd);
        return argc == 1 ? 0 : 1;
    }
    long n = atol(argv[1]);
    // The cap is applied while the value is still a long, so a huge number cannot be cut to a
    // wrong int. 200000 becomes 100000; a word that is no number reads as 0 and drops the table.
    if (init_aprshrd(n <= 0 ? 0 : static_cast<int>(n > APRS_HSIZE_MAX ? APRS_HSIZE_MAX : n)) < 0) {
        tprintf("not enough memory for APRS heard list\n");
        return 1;
    }
    return 0;
}

static int doaprsiface(int argc, char *argv[], void *) {
    if (argc != 2) {
        tprintf("use: aprs interface [port]\n");
        tprintf("currently: %s\n", cur(aprs_port));
        return argc == 1 ? 0 : 1;
    }
    replace(&aprs_port, argv[1]);
    return 0;
}

static int doaprsinternal(int argc, char *argv[], void *) {
    if (argc != 2) {
        tprintf("*** For LUM systems that have 2 commercial IP addresses ***\n");
        tprintf("*** or other unusual IP configurations. Ask me for help ***\n");
        tprintf("use: aprs internal [IP Address of LUM system]\n");
        tprintf("currently: %s\n", inet_ntoa(static_cast<int32>(internal_hostid)));
        return argc == 1 ? 0 : 1;
    }
    int32 a = resolve(argv[1]);
    // A failed lookup does not keep the earlier address: the setting goes back to 0, which stands
    // for the default IP address.
    if (a == 0) {
        tprintf("internal hostid not resolvable\n");
        internal_hostid = 0;
        return 1;
    }
    internal_hostid = static_cast<uint32_t>(a);
    return 0;
}

// A port of 0 marks a free entry in both tables, so they start out empty through static zero
// initialisation.
ANETSRV anetsrv[APRS_NSERVERS];
APRSCLIENT aprsclients[APRS_NCLIENTS];
ANETSRV *nxtsrv = nullptr;
int current_server = 0;
int Asocket = -1, Hsocket = -1;
int (*Aprs_listen_hook)(int on) = nullptr;
void (*Aprs_kick_hook)(void) = nullptr;
char *bc_strs[4];
long bc_timers[2];
// Both version prefixes are on until "aprs bc ver" or "aprs bc rfver" turns them off.
char bc_version[2] = {1, 1};
char *wx_callsign, *wx_filename;
char *wx_strs[4];
long wx_timers;

static int doaprslisten(int argc, char *argv[], void *) {
    if (argc != 2) {
        tprintf("use: aprs listen [on|off]\n");
        tprintf("currently: O%s\n", Asocket != -1 ? "n" : "ff");
        return argc == 1 ? 0 : 1;
    }
    // Any word other than "on" is taken as off.
    const int on = strcasecmp(argv[1], "on") == 0;
    if (Aprs_listen_hook == nullptr) {
        if (on)
            tprintf("APRS server not available\n");
        // Without a hook, asking for "on" fails with 1, while "off" is already true and returns 0.
        return on;
    }
    return Aprs_listen_hook(on);
}

// "aprs server" and "aprs client" share this: a table of entries whose
// first part is an ANETSRV.
static int server_or_client(int argc, char *argv[], bool client) {
    const char *what = client ? "client" : "server";
    const int n = client ? APRS_NCLIENTS : APRS_NSERVERS;
    // Returns a reference, so the loops below change the table itself. For clients it is the
    // ANETSRV inside the larger record, and the client's user name has to be handled separately.
    auto entry = [client](int i) -> ANETSRV & { return client ? aprsclients[i].srv : anetsrv[i]; };
    const char *sub = argc >= 2 ? argv[1] : "";
    // The third word differs by table: for a server it is the port, for a client the keepalive
    // seconds, since the client port is fixed. The first free entry is taken.
    if (argc >= 4 && strcasecmp(sub, "add") == 0) {
        for (int i = 0; i < n; i++) {
            ANETSRV &e = entry(i);
            if (e.port != 0)
                continue;
            // Clears counters and times left from an earlier use of the slot before it is filled.
            e = ANETSRV{};
            e.server = k_strdup(argv[2]);
            if (client) {
                e.port = 14825;
                e.talive = atoi(argv[3]);
            } else {
                e.port = atoi(argv[3]);
                // A port of 0 or less would mark the slot free while it still held a name. The
                // name is therefore freed first and the entry cleared after, or the pointer would
                // be lost.
                if (e.port <= 0) {
                    k_free(e.server);
                    e = ANETSRV{};
                    break;
                }
            }
            e.info_port = 14501;
            // The status port is 14501 unless a word is given. A word that is not a positive
            // number stores 0 instead of the default.
            if (argc >= 5)
                e.info_port = atoi(argv[4]) <= 0 ? 0 : atoi(argv[4]);
            e.last_packets_in = -1;
            return 0;
        }
        tprintf("no more room for new entries.\n");
        return 1;
    }
    if (argc >= 3 && strcasecmp(sub, "delete") == 0) {
        for (int i = 0; i < n; i++) {
            ANETSRV &e = entry(i);
            // The name must match exactly as it was added, upper and lower case included, and the
            // port is not compared. Only the first match goes, so a host entered twice needs two
            // deletes.
            if (e.port != 0 && e.server != nullptr && strcmp(e.server, argv[2]) == 0) {
                k_free(e.server);
                e = ANETSRV{};
                if (client) {
                    // The user name lies outside the ANETSRV part, so clearing the entry above
                    // does not release it.
                    k_free(aprsclients[i].user);
                    aprsclients[i].user = nullptr;
                }
                return 0;
            }
        }
        tprintf("could not find entry to delete.\n");
        return 1;
    }
    if (strcasecmp(sub, "list") == 0) {
        tprintf("\nCurrent %s list\n", what);
        for (int i = 0; i < n; i++)
            if (entry(i).port != 0)
                tprintf("%-20.20s %5d\n", entry(i).server, entry(i).port);
        return 0;
    }
    // Only servers can be kicked. The result is 0 even when no hook is set and nothing happens.
    if (!client && strcasecmp(sub, "kick") == 0) {
        if (Aprs_kick_hook != nullptr)
            Aprs_kick_hook();
        return 0;
    }
    tprintf("usage: aprs %s [add|delete|list|kick] *[parameters]\n", what);
    return 1;
}

static int doaprsserver(int argc, char *argv[], void *) { return server_or_client(argc, argv, false); }
static int doaprsclient(int argc, char *argv[], void *) { return server_or_client(argc, argv, true); }

// Timers are kept in milliseconds: "10" gives 600000. A word that is no number gives 0, which
// turns the report off at its next start. A timer already running is not touched here.
static void set_minutes(long *var, const char *val) { *var = atol(val) * 60000L; }

static int doaprsbc(int argc, char *argv[], void *) {
    if (argc != 3) {
        tprintf("Usage: aprs bc [ver|rfver] [on|off]\n");
        tprintf("       aprs bc [stat|pos|rfstat|rfpos] [data]\n");
        tprintf("       aprs bc [timer|rftimer] [minutes]\n");
        return argc == 1 ? 0 : 1;
    }
    // The order is the index into bc_strs: Internet status and position, then radio status and
    // position. Changing it would send a text as the wrong kind of report.
    static const char *const strs[4] = {"stat", "pos", "rfstat", "rfpos"};
    for (int i = 0; i < 4; i++)
        if (strcasecmp(argv[1], strs[i]) == 0)
            replace(&bc_strs[i], argv[2]);
    // These names differ from the four above, so one command changes one setting. An unknown name
    // changes nothing and still returns 0.
    if (strcasecmp(argv[1], "timer") == 0)
        set_minutes(&bc_timers[0], argv[2]);
    else if (strcasecmp(argv[1], "rftimer") == 0)
        set_minutes(&bc_timers[1], argv[2]);
    else if (strcasecmp(argv[1], "ver") == 0)
        bc_version[0] = strcasecmp(argv[2], "on") == 0;
    else if (strcasecmp(argv[1], "rfver") == 0)
        bc_version[1] = strcasecmp(argv[2], "on") == 0;
    return 0;
}

static int doaprswx(int argc, char *argv[], void *) {
    if (argc != 3) {
        tprintf("Usage: aprs wx call [callsign]\n");
        tprintf("       aprs wx [stat|pos] [data]\n");
        tprintf("       aprs wx [timer] [minutes]\n");
        tprintf("       aprs wx data [filename]\n\n");
        tprintf("NOTE : Wx to RF not implemented (yet) !!!\n");
        return argc == 1 ? 0 : 1;
    }
    static const char *const strs[4] = {"stat", "pos", "rfstat", "rfpos"};
    for (int i = 0; i < 4; i++)
        if (strcasecmp(argv[1], strs[i]) == 0)
            replace(&wx_strs[i], argv[2]);
    if (strcasecmp(argv[1], "call") == 0) {
        // The copy is made first and then changed to upper case in place, so the source callsign
        // of the weather lines is upper case however it was typed.
        replace(&wx_callsign, argv[2]);
        for (char *c = wx_callsign; *c != '\0'; c++)
            *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    } else if (strcasecmp(argv[1], "data") == 0) {
        // Only the name is stored. The file is opened when a weather report is built, so a wrong
        // name is not noticed here.
        replace(&wx_filename, argv[2]);
    } else if (strcasecmp(argv[1], "timer") == 0) {
        set_minutes(&wx_timers, argv[2]);
    }
    return 0;
}

static int doaprslocator(int argc, char *argv[], void *) {
    if (argc != 2) {
        tprintf("use: aprs locator [url]\n");
        tprintf("currently: %s\n", cur(locator));
        return argc == 1 ? 0 : 1;
    }
    replace(&locator, argv[1]);
    return 0;
}

static int doaprslog(int argc, char *argv[], void *) {
    if (argc != 2) {
        tprintf("use: aprs log [path or filename | off]\n");
        if (aprsLogfp != nullptr)
            tprintf("currently: %s\n", aprslogname);
        else
            tprintf("currently: off\n");
        return argc == 1 ? 0 : 1;
    }
    // aprsLogfp tells whether the log is on, and aprslogname holds a name only while it is. Both
    // are changed together here and when the log is opened.
    if (strcasecmp(argv[1], "off") == 0) {
        if (aprsLogfp == nullptr) {
            tprintf("already off\n");
            return 1;
        }
        fclose(aprsLogfp);
        aprsLogfp = nullptr;
        replace(&aprslogname, nullptr);
        return 0;
    }
    // Opening a second file over the first would lose the open stream, so the log has to be turned
    // off before the name can change.
    if (aprsLogfp != nullptr) {
        tprintf("already on, turn it off first\n");
        return 1;
    }
    // Relative names are taken from the command session's directory.
    const char *name = argv[1];
    // The session, its directory record and the directory are tested in turn, as any of them may
    // be missing. The name is then used as typed, relative to the program's working directory.
    if (name[0] != '/' && Command != nullptr && Command->curdirs != nullptr && Command->curdirs->dir != nullptr) {
        char *full = make_fname(Command->curdirs->dir, argv[1]);
        if (full != nullptr)
            name = full;
    }
    // Append mode keeps what an existing log holds. The settings change only after the open
    // succeeds, so a failure leaves the log off.
    FILE *fp = fopen(name, "a");
    if (fp == nullptr) {
        tprintf("can't open %s\n", argv[1]);
        return 1;
    }
    aprsLogfp = fp;
    replace(&aprslogname, name);
    return 0;
}

static int doaprslogon(int argc, char *argv[], void *) {
    if (argc != 2) {
        tprintf("use: aprs logon [callsign]\n");
        tprintf("currently: %s\n", cur(logon_callsign));
        return argc == 1 ? 0 : 1;
    }
    char addr[ADDR_LEN];
    // The address is built in a local buffer first. A callsign that setcall() refuses leaves the
    // earlier identity whole, in all of its forms.
    if (setcall(addr, argv[1]) < 0) {
        tprintf("APRS setcall failed [%s]\n", argv[1]);
        return 1;
    }
    // The upper-case text, the lower-case text and the AX.25 address must name the same station,
    // so they are changed together.
    replace(&logon_callsign, argv[1]);
    replace(&lwrlogoncall, argv[1]);
    for (char *c = logon_callsign; *c != '\0'; c++)
        *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    for (char *c = lwrlogoncall; *c != '\0'; c++)
        *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    memcpy(Aprscall, addr, ADDR_LEN);
    char dir[FNAME_MAX + 1];
    getaprsdir(dir, nullptr);
    mkdir(dir, 0755); // it may be there already
    return 0;
}

// The positions follow the MMODE_ and MICE_ values in aprs.h, because setmode() stores the index
// of the matching name as the mode.
static const char *const Mmode_names[3] = {"passthru", "local", "block"};
static const char *const Mice_names[3] = {"ignore", "passthru", "convert"};

// The variable must already hold 0 to 2, since it indexes names when the current mode is shown. An
// unknown word changes nothing, prints the usage and returns 1.
static int setmode(int *var, const char *const names[3], const char *what, int argc, char *argv[]) {
    if (argc == 2)
        for (int i = 0; i < 3; i++)
            if (strcasecmp(argv[1], names[i]) == 0) {
                *var = i;
                return 0;
            }
    tprintf("use: aprs %s [%s|%s|%s]\n", what, names[0], names[1], names[2]);
    tprintf("currently: %s\n", names[*var]);
    return argc == 1 ? 0 : 1;
}

static int doaprsemail(int argc, char *argv[], void *) {
    return setmode(&emailmode, Mmode_names, "email", argc, argv);
}
static int doaprsmice(int argc, char *argv[], void *) {
    return setmode(&micemode, Mice_names, "mice", argc, argv);
}

static int doaprsstatus(int, char *[], void *) {
    const long up = static_cast<long>(time(nullptr) - StartTime);
    tprintf("Ver: %s, Uptime: %s, Call: %s, Interface: %s\n", APRS_SOFTWARE, tformat(static_cast<int32>(up)),
            cur(logon_callsign), cur(aprs_port));
    const time_t now = time(nullptr);
    // The field last is read in two ways: as a start time while flags is set, otherwise as a
    // length in seconds. A connection made 90 seconds ago shows 90 seconds; a closed one shows the
    // stored length as it is.
    auto conn = [now](const ANETSRV &e) {
        return tformat(static_cast<int32>(e.flags ? now - e.last : e.last));
    };
    // The heading is printed only when at least one entry is in use; the client table below does
    // the same.
    bool any = false;
    for (const ANETSRV &e : anetsrv)
        any = any || e.port != 0;
    if (any) {
        tprintf("\nServer connection:\n     Server            Port  Connected   Pkts In   Bytes     Pkts Out  Bytes\n");
        for (const ANETSRV &e : anetsrv)
            if (e.port != 0)
                tprintf("%c %-20.20s %-5d %s  %-9ld %-9ld %-9ld %ld\n", e.flags ? '*' : ' ', e.server, e.port,
                        conn(e), e.in_packets, e.in_bytes, e.out_packets, e.out_bytes);
    }
    any = false;
    for (const APRSCLIENT &c : aprsclients)
        any = any || c.srv.port != 0;
    if (any) {
        tprintf("\nClient connections:\n    User       Server       Port  Connected   Pkts  Bytes In   Pkts  Bytes Out\n");
        for (const APRSCLIENT &c : aprsclients)
            if (c.srv.port != 0)
                tprintf("%c %-10.10s%-16.16s%-6d%s  %-6ld%-11ld%-6ld%ld\n", c.srv.flags ? '*' : ' ',
                        c.user != nullptr ? c.user : "", c.srv.server, c.srv.port, conn(c.srv),
                        c.srv.in_packets, c.srv.in_bytes, c.srv.out_packets, c.srv.out_bytes);
    }
    display_aprshrd();
    return 0;
}

// The APRS-IS passcode: derived from the logon callsign unless set; -1
// logs in receive-only.
static int doaprspasscode(int argc, char *argv[], void *) {
    if (argc != 2) {
        tprintf("use: aprs passcode [number|-1|auto]\n");
        // Deliberate: only whether one is set shows; the number is a
        // credential and stays off the screen and out of logs.
        tprintf("currently: %s\n", Aprs_passcode == APRS_PASS_AUTO ? "auto" : Aprs_passcode == -1 ? "-1 (receive only)" : "set");
        return argc == 1 ? 0 : 1;
    }
    if (strcasecmp(argv[1], "auto") == 0) {
        Aprs_passcode = APRS_PASS_AUTO;
        return 0;
    }
    char *end = nullptr;
    const long v = strtol(argv[1], &end, 10);
    // The whole word must be a number: "12a" stops at the "a" and is refused, as is a word with no
    // digits. A number too large for a long comes back as the largest long and fails the upper
    // bound.
    if (end == argv[1] || *end != '\0' || v < -1 || v > 32767) {
        tprintf("passcode must be 0 to 32767, -1 or auto\n");
        return 1;
    }
    Aprs_passcode = v;
    return 0;
}

// Frames per minute the gateway may put on the radio: in total and per
// recipient (0: no limit).
static int doaprstxlimit(int argc, char *argv[], void *) {
    if (argc != 3) {
        tprintf("use: aprs txlimit [total per minute] [per recipient per minute]\n");
        tprintf("currently: %d %d\n", Aprs_rf_total_rate, Aprs_rf_dest_rate);
        return argc == 1 ? 0 : 1;
    }
    const int t = atoi(argv[1]), d = atoi(argv[2]);
    // Both numbers are checked before either is stored, so a refused command leaves the old pair
    // in force.
    if (t < 0 || d < 0) {
        tprintf("limits must not be negative\n");
        return 1;
    }
    Aprs_rf_total_rate = t;
    Aprs_rf_dest_rate = d;
    // Called last, so that it runs with both new limits in place.
    aprs_rf_rate_reset();
    return 0;
}

// In the order that settles abbreviations ("c" calls, "l" listen, "s" server).
static const struct cmds Acmds[] = {
    {"bc", doaprsbc, 0, 0, nullptr},
    {"flags", doaprsflags, 0, 0, nullptr},
    {"calls", doaprscalls, 0, 0, nullptr},
    {"client", doaprsclient, 0, 0, nullptr},
    {"contact", doaprscontact, 0, 0, nullptr},
    {"hsize", doaprshsize, 0, 0, nullptr},
    {"interface", doaprsiface, 0, 0, nullptr},
    {"internal", doaprsinternal, 0, 0, nullptr},
    {"listen", doaprslisten, 0, 0, nullptr},
    {"locator", doaprslocator, 0, 0, nullptr},
    {"log", doaprslog, 0, 0, nullptr},
    {"logon", doaprslogon, 0, 0, nullptr},
    {"server", doaprsserver, 0, 0, nullptr},
    {"email", doaprsemail, 0, 0, nullptr},
    {"mice", doaprsmice, 0, 0, nullptr},
    {"status", doaprsstatus, 0, 0, nullptr},
    {"wx", doaprswx, 0, 0, nullptr},
    {"passcode", doaprspasscode, 0, 0, nullptr},
    {"txlimit", doaprstxlimit, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// The handlers get the subcommand name as argv[0], which is why one that takes a single value
// tests for argc 2.
int doaprs(int argc, char *argv[], void *p) { return subcmd(Acmds, argc, argv, p); }
