// The console command "mbox" (table Mbtab) with the mailbox settings, the
// aliases and the sysop password; the mailbox user lists (M, ML, MS, mbox
// status, mbox past, mbox mailstats); the mail-for beacon.
//
// The handlers run in the caller's process (console, start-up file, remote
// sysop); the lists read Mbox and Pu, which only change while their owner
// runs. The beacon runs from its timer, in a process "Mail-for" of its own.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "apps/finger.h"
#include "ax25/ax25.h"
#include "ax25/ax25addr.h"
#include "console/main.h"
#include "console/status.h"
#include "console/syscmd.h"
#include "iface/iface.h"
#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "kernel/settings.h"
#include "mailbox/mbxcmds.h"
#include "mailbox/mbxint.h"
#include "mailbox/store.h"
#include "netrom/netrom.h"
#include "socket/cmdarg.h"
#include "socket/socket.h"
#include "socket/sockio.h"

// --- settings ---
int Mbattend;
// Takes 0, 1 or 2; dombfbb refuses anything else, so code that tests it needs no other case as
// long as it is set there.
int Mfbb = 2;
int Mbheader;
int Mbifilter;
int MbMaxUsers;
int Mbnewmail = 1;
int Mbnobid;
int Mbnrid;
int MbRegister = 1;
int Mbsecure;
int Mbsendquery = 1;
int Mbshowalias;
int MbSmtptoo;
long Mbtdiscinit;
int Mbtrace;
// Null until set. The handlers below replace them with heap copies and free the old ones, so a
// reader has to test for null and must not keep the pointer across a settings change.
char *Mbfwdinfo, *Mbhaddress, *Mbqth, *Mbzip, *Mtmsg;
// Kept static so that other files can reach it only through mbx_sysop_password(); dombpassword is
// the one place that replaces it.
static char *Mbpasswd;

int MbSent, MbRead, MbRecvd, MbForwarded;
// Number of names on the watch list with unread mail, counted afresh by each mailfor_build().
int MbWatched;
int DiffUsers;
struct alias *AliasList;
struct pu *Pu;

// Longest alias command in characters, without the terminating NUL.
#define ALIAS_CMD_MAX 128
#define PASSWORD_MAX 64
// Longest name in either list; the arrays add one byte for the NUL. A longer name given to
// list_words is refused, not cut.
#define MAILFOR_NAME_MAX 8
#define MAILFOR_LIST_MAX 32 // names in the exclude or the watch list
// Upper bound for the whole beacon text, the leading "Mail for:" included.
#define MAILFOR_TEXT_MAX 255

// Hands out the stored buffer itself, null while no password is set. Setting a new password wipes
// and frees that buffer, so callers should use the result at once and not store it.
const char *mbx_sysop_password(void) {
    return Mbpasswd;
}

// Builds the NET/ROM style prompt identifier in a static buffer, which the next call overwrites.
// The NET/ROM call is preferred and the mailbox call stands in when there is none. Alias "ABC"
// with call N0CALL gives "ABC:N0CALL ", a blank alias gives "N0CALL "; the trailing blank is part
// of the result.
const char *mbx_nrid(void) {
    static char buf[AXBUF + ALEN + 3];
    char call[AXBUF];
    const char *nrcall = nr_mycall();
    if (nrcall != nullptr && nrcall[0] != 0)
        pax25(call, nrcall);
    else
        snprintf(call, sizeof call, "%s", mbx_bbscall());
    // Works on a copy because the alias is cut at its first blank and Nralias itself must keep its
    // padding. Without a blank, strcspn returns the full length and the cut just rewrites the NUL.
    char alias[ALEN + 1];
    snprintf(alias, sizeof alias, "%s", Nralias);
    size_t n = strcspn(alias, " ");
    alias[n] = '\0';
    if (alias[0] != '\0')
        snprintf(buf, sizeof buf, "%s:%s ", alias, call);
    else
        snprintf(buf, sizeof buf, "%s ", call);
    return buf;
}

// Frees the old value before copying the new one, so v must not point into *var. A null v clears
// the setting.
static void set_text(char **var, const char *v) {
    k_free(*var);
    *var = v != nullptr ? k_strdup(v) : nullptr;
}

// Shows or sets a text setting; more than one word is the usage error.
static int text_setting(char **var, int argc, char *argv[], const char *usage, bool upper) {
    // argc includes the command word, so 2 means one value. Text with blanks has to arrive as a
    // single quoted argument, as the usage strings show.
    if (argc > 2) {
        k_tputs(usage);
        return 1;
    }
    // Without a value the setting is shown; an unset one prints nothing at all, not even an empty
    // line.
    if (argc < 2) {
        if (*var != nullptr) {
            k_tputs(*var);
            k_tputs("\n");
        }
        return 0;
    }
    set_text(var, argv[1]);
    // Upper-casing is done on the stored copy, so argv keeps what was typed. The cast to unsigned
    // char matters: toupper is undefined for negative char values.
    if (upper)
        for (char *cp = *var; *cp != '\0'; cp++)
            *cp = static_cast<char>(toupper(static_cast<unsigned char>(*cp)));
    return 0;
}

static int dombattend(int argc, char *argv[], void *) {
    return setbool(&Mbattend, "Mailbox Attended flag", argc, argv);
}
// Checks its own range instead of using the plain integer helper, since a value outside 0..2 must
// leave Mfbb as it was.
static int dombfbb(int argc, char *argv[], void *) {
    static const char label[] = "Mailbox FBB Style Forwarding";
    if (argc < 2) {
        tprintf("%s: %u\n", label, static_cast<unsigned>(Mfbb));
        return 0;
    }
    long v = strtol(argv[1], nullptr, 10);
    // strtol turns plain text into 0, which would pass the range test, so the first character must
    // be a digit as well. "abc" and "+1" are refused, "3" is out of range, and "2x" is taken as 2.
    if (v < 0 || v > 2 || !isdigit(static_cast<unsigned char>(argv[1][0]))) {
        tprintf("%s must be %i..%i\n", label, 0, 2);
        return 1;
    }
    Mfbb = static_cast<int>(v);
    return 0;
}
static int dombfwdinfo(int argc, char *argv[], void *) {
    return text_setting(&Mbfwdinfo, argc, argv,
                        "Usage: mbox fwdinfo \"<your R:-line [info]>\"\n", false);
}
static int dombhaddress(int argc, char *argv[], void *) {
    return text_setting(&Mbhaddress, argc, argv,
                        "Usage: mbox haddress <your H-address (WITH call)>\n", true);
}
// ThirdParty may not stay on while the R: header is off. The test runs after each call, even one
// that just shows the flag, and turning the header back on does not restore ThirdParty.
static int dombheader(int argc, char *argv[], void *) {
    int r = setbool(&Mbheader, "R: header", argc, argv);
    if (!Mbheader)
        ThirdParty = 0;
    return r;
}
static int dombifilter(int argc, char *argv[], void *) {
    return setbool(&Mbifilter, "Mbox I-frame filter", argc, argv);
}
static int dombmaxusers(int argc, char *argv[], void *) {
    return setint(&MbMaxUsers, "Mbox max users", argc, argv);
}
static int dombnewmail(int argc, char *argv[], void *) {
    return setbool(&Mbnewmail, "show new area mail", argc, argv);
}
static int dombnobid(int argc, char *argv[], void *) {
    return setbool(&Mbnobid, "Accept Buls without BID", argc, argv);
}
static int dombnrid(int argc, char *argv[], void *) {
    return setbool(&Mbnrid, "Netrom id prompt", argc, argv);
}
static int dombregister(int argc, char *argv[], void *) {
    return setbool(&MbRegister, "registration", argc, argv);
}
static int dombsecure(int argc, char *argv[], void *) {
    return setbool(&Mbsecure, "Mailbox gateway secure flag", argc, argv);
}
static int dombsendquery(int argc, char *argv[], void *) {
    return setbool(&Mbsendquery, "query after send", argc, argv);
}
static int dombshowalias(int argc, char *argv[], void *) {
    return setbool(&Mbshowalias, "Show aliases in prompts", argc, argv);
}
static int dombsmtptoo(int argc, char *argv[], void *) {
    return setbool(&MbSmtptoo, "Bbs forwards SMTP headers", argc, argv);
}
static int dombtdisc(int argc, char *argv[], void *) {
    return setlong(&Mbtdiscinit, "Mbox redundancy timer (sec)", argc, argv);
}
static int dombtrace(int argc, char *argv[], void *) {
    return setbool(&Mbtrace, "Mailbox trace flag", argc, argv);
}
static int dombqth(int argc, char *argv[], void *) {
    return text_setting(&Mbqth, argc, argv,
                        "Usage: mbox qth <your qth> || \"<your qth, state>\"\n", false);
}
static int dombzip(int argc, char *argv[], void *) {
    return text_setting(&Mbzip, argc, argv, "Usage: mbox zipcode <your zip>\n", false);
}
// Does not go through text_setting because the message is stored with its own newline. That is why
// showing it adds none: "Hello" is kept as "Hello\n" and printed as it stands.
static int dombtmsg(int argc, char *argv[], void *) {
    if (argc > 2) {
        k_tputs("Usage: mbox tmsgs \"<your message>\"\n");
        return 1;
    }
    if (argc < 2) {
        if (Mtmsg != nullptr)
            k_tputs(Mtmsg);
        return 0;
    }
    std::string v = std::string(argv[1]) + "\n";
    set_text(&Mtmsg, v.c_str());
    return 0;
}

// There is no way to show the password: a call without exactly one value ends in the usage text.
// The permission test needs Mprunning to be set, which is what lets the start-up file through
// before that.
static int dombpassword(int argc, char *argv[], void *) {
    // Deliberate: only the operator at the console (or the start-up file)
    // sets it; a remote sysop or a mailbox sysop session cannot.
    if (!from_console() && Mprunning) {
        k_tputs("Permission denied.\n");
        return 1;
    }
    if (argc != 2) {
        k_tputs("Usage: mbox password \"<sysop password>\"\n");
        return 1;
    }
    // 64 characters are still accepted, 65 are not. The test comes before the old password is
    // touched, so a refused value changes nothing.
    if (strlen(argv[1]) > PASSWORD_MAX) {
        k_tputs("Too long\n");
        return 1;
    }
    // The old password is overwritten while the memory still belongs to this code; after k_free it
    // could no longer be wiped.
    if (Mbpasswd != nullptr) {
        memset(Mbpasswd, 0, strlen(Mbpasswd));
        k_free(Mbpasswd);
    }
    Mbpasswd = k_strdup(argv[1]);
    // Deliberate: the typed password is wiped from the command line.
    memset(argv[1], 0, strlen(argv[1]));
    return 0;
}

// --- interface flags ---

static int iface_flag(int32 flag, int argc, char *argv[]) {
    // One routine serves all the port flags. With no argument it lists the interfaces that have
    // the flag, with a name it shows On or Off, and with a name and a boolean it changes the flag.
    if (argc < 2) {
        for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next)
            if (ifp->flags & flag)
                tprintf("%s\n", ifp->name);
        return 0;
    }
    struct iface *ifp = if_lookup(argv[1]);
    if (ifp == nullptr) {
        k_tputs("Interface \"");
        k_tputs(argv[1]);
        k_tputs("\" unknown\n");
        return 1;
    }
    if (argc < 3) {
        k_tputs((ifp->flags & flag) ? "On\n" : "Off\n");
        return 0;
    }
    // Filled in by bool_lookup and read only when that succeeds; on a word it does not know, the
    // interface keeps its flags.
    int val;
    if (!bool_lookup(argv[2], &val)) {
        bool_usage();
        return 1;
    }
    if (val)
        ifp->flags |= flag;
    else
        ifp->flags &= ~flag;
    return 0;
}
// This and the following handlers differ only in the flag bit they pass on, so a new port flag
// needs one such line and an entry in Mbtab.
static int dombhideport(int argc, char *argv[], void *) { return iface_flag(IF_MBOXHIDE, argc, argv); }
static int dombmport(int argc, char *argv[], void *) { return iface_flag(IF_MBOXPORT, argc, argv); }
static int dombnoax25(int argc, char *argv[], void *) { return iface_flag(IF_MBOXNOAX25, argc, argv); }
static int dombbbsonly(int argc, char *argv[], void *) { return iface_flag(IF_MBOXBBSONLY, argc, argv); }
static int dombusersonly(int argc, char *argv[], void *) {
    return iface_flag(IF_MBOXUSERSONLY, argc, argv);
}
static int dombsysoponly(int argc, char *argv[], void *) {
    return iface_flag(IF_MBOXSYSOPONLY, argc, argv);
}

// --- aliases ---

static int dombxalias(int argc, char *argv[], void *) {
    if (argc < 2) {
        for (struct alias *a = AliasList; a != nullptr; a = a->next)
            tprintf("%s: %s\n", a->name, a->cmd);
        return 0;
    }
    // Names are stored in upper case and looked up in upper case, so strcmp is enough and "home"
    // and "HOME" are the same alias.
    std::string name = argv[1];
    for (char &c : name)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // pp points at the link, not at the entry: at the list head or at some entry's next field. The
    // same pointer can then be used to change the found entry, to unlink it, or, when it ends on
    // the null tail, to append a new one.
    struct alias **pp = &AliasList;
    while (*pp != nullptr && strcmp((*pp)->name, name.c_str()) != 0)
        pp = &(*pp)->next;
    if (argc < 3) {
        if (*pp != nullptr) {
            k_tputs((*pp)->cmd);
            k_tputs("\n");
        } else {
            k_tputs("not set!\n");
        }
        return 0;
    }
    // Tested before any change, so an overlong command leaves an existing alias as it was.
    if (strlen(argv[2]) > ALIAS_CMD_MAX) {
        k_tputs("Alias too long!\n");
        return 1;
    }
    // An empty command deletes the alias. Deleting one that does not exist is silently accepted.
    if (argv[2][0] == '\0') {
        if (*pp != nullptr) {
            struct alias *a = *pp;
            *pp = a->next;
            k_free(a->name);
            k_free(a->cmd);
            k_free(a);
        }
        return 0;
    }
    // An existing alias gets a new command in place, so it keeps its position in the list.
    if (*pp != nullptr) {
        k_free((*pp)->cmd);
        (*pp)->cmd = k_strdup(argv[2]);
        return 0;
    }
    // next is not assigned here; the list stays terminated because callocw returns zeroed memory.
    auto *a = static_cast<struct alias *>(callocw(1, sizeof(struct alias)));
    a->name = k_strdup(name.c_str());
    a->cmd = k_strdup(argv[2]);
    *pp = a; // appended: the list keeps the order they were made in
    return 0;
}

// --- user lists ---

static void desc_conn(struct mbx *m, char *buf, size_t size) {
    // The peer address is fetched into a raw buffer that is then read as the address type
    // belonging to m->family. If the session has no socket or the lookup fails, "have" is false
    // and each case falls back on the session name or on empty text.
    char peer[SOCKSIZE] = {};
    int len = sizeof peer;
    bool have = m->user != -1 && k_getpeername(m->user, peer, &len) == 0;
    switch (m->family) {
    case MBX_FAM_TCP: {
        auto *sin = reinterpret_cast<struct sockaddr_in_k *>(peer);
        snprintf(buf, size, "Telnet   (%s @ %s)", m->name, have ? inet_ntoa(sin->sin_addr) : "");
        break;
    }
    case MBX_FAM_AX25: {
        char call[AXBUF];
        auto *sax = reinterpret_cast<struct sockaddr_ax *>(peer);
        snprintf(buf, size, "Uplink   (%s)", have ? pax25(call, sax->ax25_addr) : m->name);
        break;
    }
    case MBX_FAM_NETROM: {
        auto *snr = reinterpret_cast<struct sockaddr_nr *>(peer);
        char node[AXBUF], user[AXBUF];
        // Stays "?" when the peer is unknown or its node has no entry in the routing table.
        const char *alias = "?";
        char abuf[ALEN + 1];
        if (have) {
            pax25(node, snr->nr_addr.node);
            pax25(user, snr->nr_addr.user);
            struct nrroute_tab *rt = find_nrroute(snr->nr_addr.node);
            if (rt != nullptr) {
                // The alias is copied before being cut at its first blank, so the routing table
                // entry is not altered.
                snprintf(abuf, sizeof abuf, "%s", rt->alias);
                abuf[strcspn(abuf, " ")] = '\0';
                alias = abuf;
            }
        } else {
            // Without a peer address the node stays empty and the session name takes the user's
            // place, which prints as "Circuit  (?: NAME)".
            node[0] = '\0';
            mbx_strlcpy(user, m->name, sizeof user);
        }
        // While forwarding or trying to, the session's name is shown in place of the user call
        // from the peer address.
        const bool fwd = m->state == MBX_TRYING || m->state == MBX_FORWARD;
        snprintf(buf, size, "Circuit  (%s%s%s %s)", alias, ":", node, fwd ? m->name : user);
        break;
    }
    case MBX_FAM_LOCAL:
        // Local sessions have no useful peer address: a TIP session is shown by its name, the
        // others by the host name if one is set.
        snprintf(buf, size, "Local    (%s)",
                 m->type == MBX_TYPE_TIP ? m->name : (Hostname != nullptr ? Hostname : ""));
        break;
    default:
        snprintf(buf, size, "Connect");
        break;
    }
}

// The other end of a gateway session: the first other socket its process owns.
static void desc_other(struct mbx *m, char *buf, size_t size) {
    // Stays empty when no matching socket turns up; the caller then prints the arrow with nothing
    // after it.
    buf[0] = '\0';
    // Walks all sockets and picks the first of a known type owned by the session's process. The
    // session's own socket, m->user, is passed over, as it is the user's side and already shown by
    // desc_conn.
    for (int s = getnextsocket(0); s != -1; s = getnextsocket(s)) {
        struct usock *up = itop(s);
        if (up == nullptr || up->owner != m->proc || s == m->user)
            continue;
        char peer[SOCKSIZE] = {};
        int len = sizeof peer;
        bool have = k_getpeername(s, peer, &len) == 0;
        char a[AXBUF], b[AXBUF];
        switch (up->type) {
        case TYPE_TCP:
            snprintf(buf, size, "Telnet   (%s)",
                     have ? psocket(peer) : "");
            return;
        case TYPE_AX25I:
            snprintf(buf, size, "Downlink (%s)",
                     have ? pax25(a, reinterpret_cast<struct sockaddr_ax *>(peer)->ax25_addr) : "");
            return;
        case TYPE_NETROML4: {
            const char *alias = "";
            char abuf[ALEN + 1] = {};
            if (have) {
                auto *snr = reinterpret_cast<struct sockaddr_nr *>(peer);
                pax25(b, snr->nr_addr.node);
                struct nrroute_tab *rt = find_nrroute(snr->nr_addr.node);
                if (rt != nullptr) {
                    snprintf(abuf, sizeof abuf, "%s", rt->alias);
                    abuf[strcspn(abuf, " ")] = '\0';
                    alias = abuf;
                }
            } else {
                b[0] = '\0';
            }
            // The colon is printed only together with an alias, so an unknown node appears as its
            // bare call.
            snprintf(buf, size, "Circuit  (%s%s%s)", alias, alias[0] ? ":" : "", b);
            return;
        }
        case TYPE_LOCAL_STREAM:
        case TYPE_LOCAL_DGRAM:
            snprintf(buf, size, "Local    (%s)", Hostname != nullptr ? Hostname : "");
            return;
        // Continues the socket loop, not just the switch: a socket of another type must not end
        // the search.
        default:
            continue;
        }
    }
}

// Sysop mode and attempts at it are reported as "Idle" to viewers without sysop rights, so
// ordinary users cannot see them. The texts carry their own newline, which list_sessions relies
// on.
static const char *state_text(int state, bool sysop) {
    switch (state) {
    case MBX_LOGIN: return "Logging in\n";
    case MBX_CMD: return "Idle\n";
    case MBX_SUBJ:
    case MBX_DATA: return "Sending message\n";
    case MBX_REVFWD: return "Reverse Forwarding\n";
    case MBX_TRYING: return "Attempting Forward\n";
    case MBX_FORWARD: return "Forwarding\n";
    case MBX_READMSG: return "Reading message\n";
    case MBX_UPLOAD: return "Uploading file\n";
    case MBX_DOWNLOAD: return "Downloading file\n";
    case MBX_CHAT: return "Chatting with sysop\n";
    case MBX_WHAT: return "Listing files\n";
    case MBX_SYSOPTRY: return sysop ? "Attempting Sysop mode\n" : "Idle\n";
    case MBX_SYSOP: return sysop ? "Sysop mode\n" : "Idle\n";
    default: return "Idle\n";
    }
}

static void list_sessions(bool sysop) {
    k_tputs("Users:\n");
    for (struct mbx *m = Mbox; m != nullptr; m = m->next) {
        char d[128];
        desc_conn(m, d, sizeof d);
        // Pads the first column to 36 characters so the arrows line up; longer descriptions are
        // not cut and push the rest to the right.
        tprintf("%-36s", d);
        // A gateway session is shown with its far end instead of a state text, which is why
        // state_text has no case for it.
        if (m->state != MBX_GATEWAY) {
            k_tputs("  -> ");
            k_tputs(state_text(m->state, sysop));
        } else {
            char o[128];
            desc_other(m, o, sizeof o);
            tprintf("<--> %s\n", o);
        }
    }
    k_tputs("\n");
}

// Prints the list from its head, two entries to a line. A max of zero or less means no limit.
static void list_past(int max) {
    k_tputs("Past users:\nUser       Logins  Time since last   User       Logins  Time since last\n");
    int n = 0;
    int32 now = secclock();
    for (struct pu *p = Pu; p != nullptr && (max <= 0 || n < max); p = p->next, n++) {
        uint32_t t = static_cast<uint32_t>(now - p->time);
        char since[32];
        // Days, hours, minutes and seconds: 93784 seconds are 1 day with 7384 left, giving
        // "1:02:03:04".
        snprintf(since, sizeof since, "%u:%02u:%02u:%02u", t / 86400, t % 86400 / 3600,
                 t % 3600 / 60, t % 60);
        tprintf("%-10s   %4d     %12s", p->name, p->number, since);
        k_tputs(n % 2 == 0 ? " : " : "\n");
    }
    // After an odd number of entries the last line is still open. With three entries the third is
    // followed by " : ", n ends at 3, and this newline closes the row.
    if (n % 2 == 1)
        k_tputs("\n");
    k_tputs("\n");
}

// Scans the defaults file from the top and shows the first record whose name matches, ignoring
// case.
static void user_data(const char *name) {
    // Has to come before UDefaults is tested and opened.
    mbx_udef_check();
    FILE *fp = UDefaults != nullptr ? fopen(UDefaults, "r") : nullptr;
    if (fp == nullptr) {
        k_tputs("Can't find user data\n");
        return;
    }
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, fp) != nullptr) {
        // A line that does not parse is skipped like one for another user, so one bad record does
        // not end the search.
        struct mbx_udef u;
        if (mbx_parse_udef(line, &u) != 0 || strcasecmp(u.name, name) != 0)
            continue;
        found = true;
        if (u.username[0] != '\0')
            tprintf("%s, ", u.username);
        time_t t = static_cast<time_t>(u.last);
        // ctime ends its text with a newline after 24 characters; the precision cuts it off. ctime
        // may also return null for a time it cannot convert, which leaves the date empty.
        char when[32];
        const char *ct = ctime(&t);
        snprintf(when, sizeof when, "%.24s", ct != nullptr ? ct : "");
        // With a user name the line reads "Ann, n0call, last connected via AX.25 on ..."; without
        // one both commas are dropped. Any connection letter other than A or N is shown as TELNET.
        tprintf("%s%s last connected via %s on %s", u.name, u.username[0] ? "," : "",
                u.conn == 'A' ? "AX.25" : u.conn == 'N' ? "NETROM" : "TELNET", when);
        k_tputs("\n");
        if (u.homebbs[0] != '\0')
            tprintf("Home BBS: %s     ", u.homebbs);
        // The home BBS text leaves its line open so the mail address can follow on it. If there is
        // no address, the line is closed here, but only when a home BBS was printed.
        if (u.email[0] != '\0')
            tprintf("Internet: %s\n", u.email);
        else if (u.homebbs[0] != '\0')
            k_tputs("\n");
        k_tputs("\n");
    }
    fclose(fp);
    if (!found)
        tprintf("%s never connected\n", name);
}

// Shared by the user command MS, the console's "mbox mailstats" and the finger user "mstat". The
// clock value itself is printed as the up time, in the same format as list_past.
static void mailstats(void) {
    uint32_t up = static_cast<uint32_t>(secclock());
    char upt[32];
    snprintf(upt, sizeof upt, "%u:%02u:%02u:%02u", up / 86400, up % 86400 / 3600, up % 3600 / 60,
             up % 60);
    unsigned long core = static_cast<unsigned long>(farcoreleft());
    tprintf("Core: %lu\nUp: %s\nLogins: %d\nUsers: %d\nCount: %d\n",
            static_cast<unsigned long>(core), upt, Totallogins, BbsUsers, DiffUsers);
    tprintf("Sent: %d\nRead: %d\nRcvd: %d\nFwd: %d\n\n", MbSent, MbRead, MbRecvd, MbForwarded);
}

int dombusers(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    char st = m != nullptr ? m->stype : ' ';
    // A call without a session comes from outside the mailbox and gets the sysop's view; its type
    // ' ' leads to the session list.
    const bool sysop = m == nullptr || (m->privs & MBX_PRIV_SYSOP);
    switch (st) {
    case 'L':
        // An argument made up of digits and plus signs is a count, anything else a user name: "10"
        // lists ten past users, "N0CALL" shows that user's record. A count of 0 lists everybody.
        if (argc < 2) {
            list_past(0);
        } else if (strspn(argv[1], "0123456789+") == strlen(argv[1])) {
            list_past(atoi(argv[1]));
        } else {
            user_data(argv[1]);
        }
        return 0;
    case 'S':
        mailstats();
        return 0;
    case 'C':
    case 'M':
        // Moving and copying mail is for sysops; for others MM and MC fall back to the plain
        // session list. Both cases imply that m is set, since a null m never yields these letters.
        if (sysop)
            return dombmovemail(argc, argv, p);
        break;
    default:
        break;
    }
    list_sessions(sysop);
    return 0;
}

// Always uses the sysop view, so sysop sessions are shown as such.
static int dombstatus(int, char *[], void *) {
    list_sessions(true);
    return 0;
}

static int dombpast(int argc, char *argv[], void *) {
    if (argc > 1 && strcasecmp(argv[1], "flush") == 0) {
        // The next pointer is saved before the entry is freed, and the loop leaves Pu null, so the
        // list can be filled again afterwards. The counters shown by mailstats are not changed.
        while (Pu != nullptr) {
            struct pu *n = Pu->next;
            k_free(Pu);
            Pu = n;
        }
        return 0;
    }
    // Text that is not a number becomes 0 and so lists everybody.
    list_past(argc > 1 ? atoi(argv[1]) : 0);
    return 0;
}

static int dombmailstats(int, char *[], void *) {
    mailstats();
    return 0;
}

// Without arguments the session names are listed. Otherwise every session with a given name is
// reset, not just the first, because one user may be logged in more than once.
static int dombreset(int argc, char *argv[], void *) {
    if (argc < 2) {
        for (struct mbx *m = Mbox; m != nullptr; m = m->next)
            tprintf("%s\n", m->name);
        return 0;
    }
    for (int i = 1; i < argc; i++) {
        for (struct mbx *m = Mbox; m != nullptr; m = m->next) {
            // A session without a socket has nothing to shut down and is passed over.
            if (strcasecmp(m->name, argv[i]) != 0 || m->user == -1)
                continue;
            tprintf("mbox user %s reset\n", m->name);
            // Acts on the socket alone; the struct mbx is neither unlinked nor freed here, so the
            // list walk can go on. Shutdown fails with ENOTCONN on a socket that has no
            // connection, and such a socket is closed instead.
            if (k_shutdown(m->user, 2) == -1 && errno == ENOTCONN)
                close_s(m->user);
        }
    }
    return 0;
}

// --- the mail-for beacon ---

static struct timer Mailfor_timer;
// The text of the latest build, empty if there was nobody to announce. mailfor_send transmits it
// and "mbox mailfor" shows it.
static std::string Mailfor_text;
// In both lists an empty string marks a free slot.
static char Mailfor_exclude[MAILFOR_LIST_MAX][MAILFOR_NAME_MAX + 1];
static char Mailfor_watch[MAILFOR_LIST_MAX][MAILFOR_NAME_MAX + 1];

// Checks all slots and steps over the empty ones, so it does not depend on the names being packed
// at the front.
static bool in_list(char (*list)[MAILFOR_NAME_MAX + 1], const char *name) {
    for (int i = 0; i < MAILFOR_LIST_MAX; i++)
        if (list[i][0] != '\0' && strcasecmp(list[i], name) == 0)
            return true;
    return false;
}

// Counts the unread messages of a private area from its index.
static int unread_of(const char *area) {
    // An area whose lock cannot be had counts as having no unread mail; it is left out of this
    // beacon instead of holding it up.
    if (mbx_lockwait(area, 1, 0) != 0)
        return 0;
    // The index is brought up to date under the lock, so the count read below reflects the mail
    // file. The lock is released before the index file is opened.
    SyncIndex(area);
    rmlock(Mailspool, area);
    std::string path = std::string(Mailspool) + "/" + area + ".ind";
    FILE *fp = fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return 0;
    unsigned char h[INDEXHDR_LEN];
    int n = 0;
    // The header is decoded byte by byte, low byte first, so it does not depend on the host's byte
    // order. Bytes 8 to 11 hold the count: 5, 1, 0, 0 gives 5 + 256 = 261. A short header or
    // another index version leaves the count at 0.
    if (fread(h, 1, sizeof h, fp) == sizeof h && (h[0] | h[1] << 8 | h[2] << 16) == INDEX_VERSION)
        n = h[8] | h[9] << 8 | h[10] << 16 | h[11] << 24;
    fclose(fp);
    return n;
}

// Rebuilds the beacon text and MbWatched from the spool directory; neither carries anything over
// from the previous run.
void mailfor_build(void) {
    std::string text = "Mail for:";
    bool any = false;
    MbWatched = 0;
    DIR *d = Mailspool != nullptr ? opendir(Mailspool) : nullptr;
    if (d != nullptr) {
        struct dirent *de;
        while ((de = readdir(d)) != nullptr) {
            size_t n = strlen(de->d_name);
            // A mail file needs at least one character before ".txt". "bob.txt" has length 7 and
            // yields the area "bob"; ".txt" alone is skipped.
            if (n < 5 || strcmp(de->d_name + n - 4, ".txt") != 0)
                continue;
            std::string area(de->d_name, n - 4);
            // Public areas are skipped: the beacon announces personal mail only.
            if (isarea(area.c_str()))
                continue;
            int unread = unread_of(area.c_str());
            if (unread <= 0)
                continue;
            // Counted before the exclude test and the length test, so a watched user counts even
            // when the name is not sent.
            if (in_list(Mailfor_watch, area.c_str()))
                MbWatched++;
            if (in_list(Mailfor_exclude, area.c_str()))
                continue;
            // The 1 is the separating blank: "Mail for:" has 9 characters, so adding "bob" makes
            // 13. The loop goes on after a name that does not fit, because a shorter one may still
            // fit and the watch count must be completed.
            if (text.size() + 1 + area.size() > MAILFOR_TEXT_MAX)
                continue;
            text += ' ';
            text += area;
            any = true;
        }
        closedir(d);
    }
    // The bare heading is never kept; an empty string tells mailfor_send that there is nothing to
    // transmit.
    Mailfor_text = any ? text : std::string();
}

// Builds the text anew each time, then sends it on the interfaces flagged with "mbox mport". With
// no unread mail nothing goes out, but MbWatched is still updated.
void mailfor_send(void) {
    mailfor_build();
    if (Mailfor_text.empty())
        return;
    char dest[ADDR_LEN];
    setcall(dest, "MAIL");
    for (struct iface *ifp = Ifaces; ifp != nullptr; ifp = ifp->next) {
        if (!(ifp->flags & IF_MBOXPORT))
            continue;
        // The source is the interface's own mailbox call if it has one, then the general mailbox
        // call, then the station call. An interface for which none is set is skipped.
        const char *src = ax_ifbbscall(ifp);
        if (src == nullptr)
            src = Bbscall[0] != 0 ? Bbscall : (Mycall[0] != 0 ? Mycall : nullptr);
        if (src == nullptr)
            continue;
        // A separate buffer is made for each interface, since ax_output is handed the buffer and
        // it is not used here again. The cast loses nothing, as the text is at most 255 characters
        // long.
        struct mbuf *bp = qdata(Mailfor_text.data(), static_cast<uint16>(Mailfor_text.size()));
        ax_output(ifp, dest, src, PID_NO_L3, bp);
    }
}

// The beacon may bring indexes up to date, which can wait: it runs in a
// process of its own, not in the timer process.
static void mailfor_proc(int, void *, void *) {
    mailfor_send();
    start_timer(&Mailfor_timer);
}

// Runs in the timer process, so it only starts the worker. The timer stays stopped until
// mailfor_proc has sent the beacon, which adds the duration of a run to the interval.
static void mailfor_tick(void *) {
    stop_timer(&Mailfor_timer);
    // If no process can be created nobody else would start the timer again, and the beacon would
    // end for good; this skips one round instead.
    if (newproc("Mail-for", 1024, mailfor_proc, 0, nullptr, nullptr, 0) == nullptr)
        start_timer(&Mailfor_timer);
}

// Serves both lists. The caller shifts argv by one, so argv[0] is the list word: "mailfor exclude
// bob ann" arrives here with argc 3 and the names start at 1. Without names the list is shown.
static int list_words(char (*list)[MAILFOR_NAME_MAX + 1], int argc, char *argv[]) {
    if (argc < 2) {
        for (int i = 0; i < MAILFOR_LIST_MAX; i++)
            if (list[i][0] != '\0')
                tprintf("%s ", list[i]);
        k_tputs("\n");
        return 0;
    }
    for (int a = 1; a < argc; a++) {
        // A name that is too long is reported and skipped; the names after it are still handled
        // and the result stays 0.
        if (strlen(argv[a]) > MAILFOR_NAME_MAX) {
            tprintf("Invalid: %s\n", argv[a]);
            continue;
        }
        // Repeated names are dropped silently, in any mix of upper and lower case, so they use up
        // no slots.
        if (in_list(list, argv[a]))
            continue;
        int i = 0;
        while (i < MAILFOR_LIST_MAX && list[i][0] != '\0')
            i++;
        if (i == MAILFOR_LIST_MAX) {
            // Deliberate: the lists are bounded.
            tprintf("Invalid: %s\n", argv[a]);
            continue;
        }
        snprintf(list[i], sizeof list[i], "%s", argv[a]);
        for (char *cp = list[i]; *cp != '\0'; cp++)
            *cp = static_cast<char>(tolower(static_cast<unsigned char>(*cp)));
    }
    return 0;
}

// Without an argument it shows the timer and the last text. Otherwise the first letter decides: n
// sends now, e and w go to the exclude and watch lists, and anything else is read as a new
// interval in seconds.
static int dombmailfor(int argc, char *argv[], void *) {
    if (argc < 2) {
        tprintf("Mail-for timer: %lu/%lu\n",
                static_cast<unsigned long>(read_timer(&Mailfor_timer) / 1000),
                static_cast<unsigned long>(dur_timer(&Mailfor_timer) / 1000));
        if (!Mailfor_text.empty()) {
            k_tputs(Mailfor_text.c_str());
            k_tputs("\n");
        }
        return 0;
    }
    const char c = static_cast<char>(tolower(static_cast<unsigned char>(argv[1][0])));
    if (c == 'n') {
        mailfor_send();
        return 0;
    }
    if (c == 'e')
        return list_words(Mailfor_exclude, argc - 1, argv + 1);
    if (c == 'w')
        return list_words(Mailfor_watch, argc - 1, argv + 1);
    // Text that is not a number gives 0, which turns the periodic beacon off just as an explicit 0
    // or a negative value does.
    long secs = strtol(argv[1], nullptr, 10);
    if (secs < 0)
        secs = 0;
    // The timer is stopped before its fields change. Its handler is set here, so the beacon cannot
    // run periodically until an interval has been given once.
    stop_timer(&Mailfor_timer);
    Mailfor_timer.func = mailfor_tick;
    Mailfor_timer.arg = nullptr;
    // The timer counts in milliseconds: 600 seconds are set as 600000, and the display above
    // divides by 1000 again.
    set_timer(&Mailfor_timer, static_cast<uint32>(secs * 1000));
    // A beacon goes out at once for any interval, 0 included; after that the timer is started only
    // for a positive one.
    mailfor_send();
    if (secs > 0)
        start_timer(&Mailfor_timer);
    return 0;
}

static int dombtimer_(int argc, char *argv[], void *p) { return dombtimer(argc, argv, p); }
static int dombkick_(int argc, char *argv[], void *p) { return dombkick(argc, argv, p); }

// The table for subcmd, closed by the entry with a null name; new commands must go before it.
static const struct cmds Mbtab[] = {
    {"alias", dombxalias, 0, 0, nullptr},
    {"attend", dombattend, 0, 0, nullptr},
    {"fbb", dombfbb, 0, 0, nullptr},
    {"fwdinfo", dombfwdinfo, 0, 0, nullptr},
    {"haddress", dombhaddress, 0, 0, nullptr},
    {"header", dombheader, 0, 0, nullptr},
    {"hideport", dombhideport, 0, 0, nullptr},
    {"ifilter", dombifilter, 0, 0, nullptr},
    {"kick", dombkick_, 0, 0, nullptr},
    {"maxusers", dombmaxusers, 0, 0, nullptr},
    {"mailfor", dombmailfor, 0, 0, nullptr},
    {"mport", dombmport, 0, 0, nullptr},
    {"newmail", dombnewmail, 0, 0, nullptr},
    {"nobid", dombnobid, 0, 0, nullptr},
    {"nrid", dombnrid, 0, 0, nullptr},
    {"past", dombpast, 0, 0, nullptr},
    {"password", dombpassword, 0, 0, nullptr},
    {"mailstats", dombmailstats, 0, 0, nullptr},
    {"qth", dombqth, 0, 0, nullptr},
    {"register", dombregister, 0, 0, nullptr},
    {"reset", dombreset, 0, 0, nullptr},
    {"secure", dombsecure, 0, 0, nullptr},
    {"sendquery", dombsendquery, 0, 0, nullptr},
    {"smtptoo", dombsmtptoo, 0, 0, nullptr},
    {"status", dombstatus, 0, 0, nullptr},
    {"showalias", dombshowalias, 0, 0, nullptr},
    {"timer", dombtimer_, 0, 0, nullptr},
    {"tdisc", dombtdisc, 0, 0, nullptr},
    {"tmsg", dombtmsg, 0, 0, nullptr},
    {"trace", dombtrace, 0, 0, nullptr},
    {"zipcode", dombzip, 0, 0, nullptr},
    {"noax25", dombnoax25, 0, 0, nullptr},
    {"bbsonly", dombbbsonly, 0, 0, nullptr},
    {"usersonly", dombusersonly, 0, 0, nullptr},
    {"sysoponly", dombsysoponly, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// A bare "mbox" shows the session list, the same as "mbox status".
int domailbox(int argc, char *argv[], void *p) {
    if (argc < 2)
        return dombstatus(argc, argv, p);
    return subcmd(Mbtab, argc, argv, p);
}

// --- the console's status line 2 ---

void mbx_status_users(char *buf, size_t size) {
    // Appends to the text already in buf, which must therefore be NUL-terminated on entry. With
    // size 0 there is not even room for that NUL, so buf is not read.
    if (size == 0)
        return;
    size_t len = strlen(buf);
    for (struct mbx *m = Mbox; m != nullptr; m = m->next) {
        char mark;
        // A session with the MBX_SID bit set is marked '*' whatever its state is; the state
        // decides the mark for the others.
        if (m->sid & MBX_SID)
            mark = '*';
        else
            switch (m->state) {
            case MBX_CMD: mark = ' '; break;
            case MBX_SUBJ:
            case MBX_DATA:
            case MBX_READMSG: mark = '#'; break;
            case MBX_GATEWAY: mark = '!'; break;
            case MBX_UPLOAD:
            case MBX_DOWNLOAD:
            case 16:
            case 17: mark = '='; break;
            case 11:
            case MBX_CHAT: mark = '^'; break;
            case MBX_SYSOPTRY:
            case MBX_SYSOP: mark = '@'; break;
            default: mark = '?'; break;
            }
        // Each entry takes a blank, the mark and the name, so N0CALL needs 8. With 10 characters
        // in buf it fits a size of 19, where the NUL lands on index 18, but not a size of 18. The
        // list ends at the first name that does not fit, so no name is cut.
        size_t need = 2 + strlen(m->name);
        if (len + need >= size)
            break;
        buf[len++] = ' ';
        buf[len++] = mark;
        memcpy(buf + len, m->name, strlen(m->name));
        len += strlen(m->name);
        buf[len] = '\0';
    }
}

// --- finger pseudo-users ---

static void fin_mstat(void) { mailstats(); }
static void fin_mpast(void) { list_past(0); }
// Finger users get the view without sysop rights, so sysop mode appears as idle.
static void fin_users(void) { list_sessions(false); }
static void fin_mailfor(void) {
    // With argc 1 dombmailfor takes its display path, which sends nothing and does not write to
    // argv; that makes the const_cast on a literal acceptable.
    char *argv[] = {const_cast<char *>("mailfor"), nullptr};
    dombmailfor(1, argv, nullptr);
}
// Every user of the defaults file as ML shows one.
static void fin_usersdat(void) {
    // This handle only supplies the names. user_data opens the file again for each of them and
    // searches from the top, so the two reads do not disturb each other's position.
    FILE *fp = UDefaults != nullptr ? fopen(UDefaults, "r") : nullptr;
    if (fp == nullptr) {
        k_tputs("Can't find user data\n");
        return;
    }
    char line[512];
    while (fgets(line, sizeof line, fp) != nullptr) {
        struct mbx_udef u;
        if (mbx_parse_udef(line, &u) == 0)
            user_data(u.name);
    }
    fclose(fp);
}

namespace {
// The constructor of the one static object registers the finger names during static
// initialisation, so no start-up code has to call it. finger_setfn must therefore work before main
// is entered.
struct mbx_finger {
    mbx_finger() {
        finger_setfn("mstat", fin_mstat);
        finger_setfn("mpast", fin_mpast);
        finger_setfn("users", fin_users);
        finger_setfn("usersdat", fin_usersdat);
        finger_setfn("mailfor", fin_mailfor);
    }
} Mbx_finger;
} // namespace
