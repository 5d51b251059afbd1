// The `aprs` console command tree: identity, flags, callsign lists, the
// station table size, the log, the modes, and the status display.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "aprs/aprs.h"
#include "dns/domain.h"
#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/settings.h"
#include "socket/cmdarg.h"
#include "socket/sockio.h"

static void replace(char **var, const char *val) {
    k_free(*var);
    *var = val != nullptr ? k_strdup(val) : nullptr;
}

static const char *cur(const char *s) { return s != nullptr ? s : notdef; }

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
    char **list = static_cast<char **>(callocw(static_cast<size_t>(n) + 1, sizeof(char *)));
    for (int i = 0; i < n; i++) {
        list[i] = k_strdup(argv[i + 2]);
        for (char *c = list[i]; *c != '\0'; c++)
            *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    }
    free_list(*lp);
    *lp = list;
    return 0;
}

static int doaprscontact(int argc, char *argv[], void *) {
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
    if (a == 0) {
        tprintf("internal hostid not resolvable\n");
        internal_hostid = 0;
        return 1;
    }
    internal_hostid = static_cast<uint32_t>(a);
    return 0;
}

static int doaprslisten(int argc, char *[], void *) {
    // The Internet side of the gateway is not part of this build yet.
    tprintf("use: aprs listen [on|off]\n");
    tprintf("currently: O%s\n", "ff");
    return argc == 1 ? 0 : 1;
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
    if (aprsLogfp != nullptr) {
        tprintf("already on, turn it off first\n");
        return 1;
    }
    FILE *fp = fopen(argv[1], "a");
    if (fp == nullptr) {
        tprintf("can't open %s\n", argv[1]);
        return 1;
    }
    aprsLogfp = fp;
    replace(&aprslogname, argv[1]);
    return 0;
}

static int doaprslogon(int argc, char *argv[], void *) {
    if (argc != 2) {
        tprintf("use: aprs logon [callsign]\n");
        tprintf("currently: %s\n", cur(logon_callsign));
        return argc == 1 ? 0 : 1;
    }
    char addr[ADDR_LEN];
    if (setcall(addr, argv[1]) < 0) {
        tprintf("APRS setcall failed [%s]\n", argv[1]);
        return 1;
    }
    replace(&logon_callsign, argv[1]);
    replace(&lwrlogoncall, argv[1]);
    for (char *c = logon_callsign; *c != '\0'; c++)
        *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    for (char *c = lwrlogoncall; *c != '\0'; c++)
        *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    memcpy(Aprscall, addr, ADDR_LEN);
    return 0;
}

static const char *const Mmode_names[3] = {"passthru", "local", "block"};
static const char *const Mice_names[3] = {"ignore", "passthru", "convert"};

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
    display_aprshrd();
    return 0;
}

static const struct cmds Acmds[] = {
    {"calls", doaprscalls, 0, 0, nullptr},
    {"contact", doaprscontact, 0, 0, nullptr},
    {"email", doaprsemail, 0, 0, nullptr},
    {"flags", doaprsflags, 0, 0, nullptr},
    {"hsize", doaprshsize, 0, 0, nullptr},
    {"interface", doaprsiface, 0, 0, nullptr},
    {"internal", doaprsinternal, 0, 0, nullptr},
    {"listen", doaprslisten, 0, 0, nullptr},
    {"locator", doaprslocator, 0, 0, nullptr},
    {"log", doaprslog, 0, 0, nullptr},
    {"logon", doaprslogon, 0, 0, nullptr},
    {"mice", doaprsmice, 0, 0, nullptr},
    {"status", doaprsstatus, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int doaprs(int argc, char *argv[], void *p) { return subcmd(Acmds, argc, argv, p); }
