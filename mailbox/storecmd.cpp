// The store's console commands (index, expire, oldbid) and the mail steps of
// start-up. Handlers print to the caller's output only.
#include <cstdlib>
#include <cstring>
#include <string>

#include "mailbox/mbxcmd.h"
#include "mailbox/storeint.h"
#include "socket/sockio.h"

int doindex(int argc, char *argv[], void *) {
    if (strcmp(argv[1], "*") == 0) {
        UpdateIndex(nullptr, 1);
        return 0;
    }
    int r = 0;
    for (int i = 1; i < argc; i++) {
        char area[256];
        snprintf(area, sizeof(area), "%s", argv[i]);
        dirformat(area);
        if (mlock(Mailspool, area) == -1) {
            tprintf("Can not lock '%s/%s.txt'!\n", Mailspool, area);
            r = 1;
            continue;
        }
        store_recover(area);
        if (IndexFile(area, 0) != 0) {
            tprintf("Error writing index file for %s\n", area);
            r = 1;
        }
        rmlock(Mailspool, area);
    }
    return r;
}

int doexpire(int argc, char *argv[], void *) {
    if (argc < 2) {
        tprintf("timer: %lu/%lu hrs\n", static_cast<unsigned long>(read_timer(&Expiretimer)) / 3600000UL,
                static_cast<unsigned long>(dur_timer(&Expiretimer)) / 3600000UL);
        return 0;
    }
    if (argv[1][0] == 'n') {
        mbx_expire_start();
        return 0;
    }
    mbx_expire_timer(static_cast<uint32_t>(atol(argv[1])));
    return 0;
}

int dooldbid(int argc, char *argv[], void *) {
    if (argc < 2) {
        tprintf("timer: %lu/%lu hrs; age: %d days\n",
                static_cast<unsigned long>(read_timer(&Oldbidtimer)) / 3600000UL,
                static_cast<unsigned long>(dur_timer(&Oldbidtimer)) / 3600000UL, Oldbid_age);
        return 0;
    }
    if (argv[1][0] != 'n') {
        mbx_oldbid_timer(static_cast<uint32_t>(atol(argv[1])));
        if (argc > 2)
            Oldbid_age = atoi(argv[2]);
    }
    mbx_oldbid_start();
    return 0;
}

void mbx_startup(int rebuild, int no_check, int rmlocks) {
    // Deliberate: stale locks go before the index check, so that an area a
    // crash left locked is checked too (the check skips locked areas).
    if (rmlocks) {
        RemoveMailLocks();
        std::string hl = std::string(Historyfile) + ".lck";
        store_remove_lock(hl.c_str());
    }
    // Deliberate: what an interrupted rewrite left behind is resolved even
    // when the index check is turned off.
    Walk_keeplocks = !rmlocks;
    store_walk(no_check ? 0 : (rebuild ? 2 : 1));
    Walk_keeplocks = 0;
}
