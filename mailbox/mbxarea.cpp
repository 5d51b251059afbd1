// The area command (A, AF, AN) and changearea(), the common area switch of
// the login, the area command and the linked-to command; listnewmail().
// Everything runs in the session's process; reading the area waits only for
// its lock (mailbox/store.h).
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "console/main.h"
#include "kernel/settings.h"
#include "mailbox/mbxcmds.h"
#include "mailbox/mbxint.h"
#include "mailbox/store.h"
#include "socket/sockio.h"

#define AREAS_PER_LINE 6

static std::string spool_file(const char *area, const char *ext) {
    char buf[AREALEN + 1];
    snprintf(buf, sizeof buf, "%s", area);
    dirformat(buf);
    return std::string(Mailspool != nullptr ? Mailspool : ".") + "/" + buf + ext;
}

static bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A guest (a name anyone may give) does not own a mailbox that exists.
bool mbx_owns(const struct mbx *m, const char *area) {
    if (strcasecmp(area, m->name) != 0)
        return false;
    return !mbx_guest(m) || !exists(spool_file(area, ".txt"));
}

void changearea(struct mbx *m, const char *name) {
    if (m->area[0] != '\0') {
        setlastread(m);
        closenotes(m);
    }
    snprintf(m->area, sizeof m->area, "%s", name);
    dotformat(m->area);
    m->areatype = AREA_OTHER;
    if (isarea(m->area))
        m->areatype = AREA_PUBLIC;
    else if (mbx_owns(m, m->area))
        m->areatype = AREA_OWN;
    // Deliberate: the marks of the area left behind are not carried into
    // one whose marks are not fetched (they would mark its messages read).
    m->lastread = m->newlastread = 0;
    if ((m->sid & MBX_SID) ||
        (m->areatype == AREA_PUBLIC && strcasecmp(m->area, "help") != 0) ||
        strncasecmp(m->area, "sys", 3) == 0 || (m->privs & (MBX_PRIV_SYSOP | MBX_PRIV_NOTRACK)))
        getlastread(m);
    initnotes(m);
}

static void area_result(struct mbx *m) {
    if (m->areatype == AREA_OWN)
        k_tputs("You have ");
    else
        tprintf("%s: ", m->area);
    if (m->nmsgs > 0)
        tprintf("%d message%s -  %d new.\n", m->nmsgs, m->nmsgs == 1 ? " " : "s ", m->newmsgs);
    else
        k_tputs("0 messages.\n");
}

// The first word of each line of the public-area list, comments skipped
// when asked.
template <typename F> static void each_area(bool skipcomments, F f) {
    if (Arealist == nullptr)
        return;
    FILE *fp = fopen(Arealist, "r");
    if (fp == nullptr)
        return;
    char line[256];
    while (fgets(line, sizeof line, fp) != nullptr) {
        bool whole = strchr(line, '\n') != nullptr;
        if (!(skipcomments && line[0] == '#')) {
            size_t n = strcspn(line, " \t\r\n");
            if (n > 0) {
                std::string w(line, n);
                if (!f(w))
                    break;
            }
        }
        if (!whole) {
            int c;
            while ((c = getc(fp)) != EOF && c != '\n')
                ;
        }
    }
    fclose(fp);
}

int listnewmail(struct mbx *m) {
    int count = 0;
    each_area(false, [&](const std::string &w) {
        struct stat st;
        if (stat(spool_file(w.c_str(), ".inf").c_str(), &st) == 0 && st.st_mtime > m->last) {
            if (count == 0)
                tprintf("New mail in: %s  ", w.c_str());
            else
                tprintf("%s  ", w.c_str());
            count++;
            if (count == 6 || (count > 6 && (count - 6) % 7 == 0))
                k_tputs("\n");
        }
        return true;
    });
    if (count > 0)
        k_tputs("\n");
    return count;
}

static bool bad_area_name(const char *name) {
    size_t n = strlen(name);
    // Deliberate: a leading dot (a hidden file, or the parent of the spool
    // once converted) is refused like the other unusable names.
    return n == 0 || n > AREALEN || strpbrk(name, "?*<>[],;:+=\"") != nullptr ||
           name[n - 1] == '.' || name[0] == '.';
}

static void area_list(struct mbx *m, bool full) {
    tprintf("Current message area is: %s\n\n", m->area);
    tprintf("Available areas are:\n\n%-10s", m->name);
    k_tputs(full ? "  Your private mail area\n" : "\n");
    if (full) {
        if (Arealist != nullptr) {
            FILE *fp = fopen(Arealist, "r");
            if (fp != nullptr) {
                mbx_pagestart(m);
                mbx_sendfile(m, fp);
                fclose(fp);
            }
        }
        return;
    }
    int n = 0;
    each_area(true, [&](const std::string &w) {
        tprintf("%-10s", w.c_str());
        if (++n % AREAS_PER_LINE == 0)
            k_tputs("\n");
        return true;
    });
    k_tputs("\nType AF to get description of areas.\nAF <name> tells more about that area.\n\n");
}

int doarea(int argc, char *argv[], void *p) {
    auto *m = static_cast<struct mbx *>(p);
    if (m == nullptr)
        return -1;
    // A type letter the area command does not use belongs to the command
    // that shares the first letter.
    if (m->stype == 'L')
        return dombalias(argc, argv, p);
    if (m->stype == 'P')
        return dombaprs(argc, argv, p);
    if (m->stype == 'N') {
        if (listnewmail(m) == 0)
            k_tputs("No new bulletins since last login\n");
        return 0;
    }
    const bool af = m->stype == 'F';
    if (argc < 2) {
        area_list(m, af);
        return 0;
    }
    char name[AREALEN + 1];
    snprintf(name, sizeof name, "%s", argv[1]);
    if (strlen(argv[1]) > AREALEN) {
        tprintf("No such message area: %s\n", argv[1]);
        return 0;
    }
    dotformat(name);
    if (af && isarea(name)) {
        std::string doc = spool_file(name, ".doc");
        FILE *fp = fopen(doc.c_str(), "r");
        if (fp == nullptr) {
            k_tputs("No additional info found.\n");
        } else {
            mbx_pagestart(m);
            mbx_sendfile(m, fp);
            fclose(fp);
        }
        return 0;
    }
    const bool allowed =
        mbx_owns(m, name) || isarea(name) ||
        ((m->privs & MBX_PRIV_SYSOP) && !bad_area_name(name) && strcasecmp(name, m->name) != 0);
    if (!allowed || bad_area_name(name)) {
        tprintf("No such message area: %s\n", name);
        return 0;
    }
    changearea(m, name);
    area_result(m);
    return 0;
}
