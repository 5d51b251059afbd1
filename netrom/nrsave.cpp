// The saved node table: nr_save() writes every binding as a text line,
// nr_load() adds them back (netrom save / netrom load). Runs in the caller;
// file I/O only, no waiting on other processes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "iface/iface.h"
#include "netrom/netrom.h"
#include "netrom/nrint.h"

namespace {

// "ALIAS:CALL" or "CALL" back to a blank-padded alias and an address.
// Deliberate: the alias keeps its case, so that "##temp" stays a temporary
// record and a saved table loads back as it was.
bool parse_node(const char *text, char alias[ALEN + 1], char call[ADDR_LEN]) {
    const char *colon = strchr(text, ':');
    const char *ctext = text;
    size_t alen = 0;
    if (colon != nullptr) {
        alen = static_cast<size_t>(colon - text);
        ctext = colon + 1;
    }
    if (alen > ALEN)
        return false;
    for (size_t i = 0; i < ALEN; i++)
        alias[i] = i < alen ? text[i] : ' ';
    alias[ALEN] = '\0';
    if (nr_aliasck(alias) != 0)
        return false;
    return setcall(call, ctext) == 0;
}

} // namespace

int nr_save(const char *path) {
    FILE *fp = fopen(path, "w");
    if (fp == nullptr)
        return -1;
    fprintf(fp, "time = %ld\n", static_cast<long>(time(nullptr)));
    // Oldest first, chains and bindings alike: loading puts each line at
    // the head, so a loaded table lists and saves in the same order again.
    for (auto *chain : Nrroute_tab) {
        const struct nrroute_tab *rtail = chain;
        while (rtail != nullptr && rtail->next != nullptr)
            rtail = rtail->next;
        for (const struct nrroute_tab *rp = rtail; rp != nullptr; rp = rp->prev) {
            const struct nr_bind *btail = rp->routes;
            while (btail != nullptr && btail->next != nullptr)
                btail = btail->next;
            for (const struct nr_bind *b = btail; b != nullptr; b = b->prev) {
                char node[NR_NODETEXT], nbr[AXBUF];
                nr_nodetext(node, rp, 0);
                const char *type = (b->flags & NRB_PERMANENT) ? "P" : (b->flags & NRB_RECORDED) ? "R" : "X";
                fprintf(fp, "%-16s  ", node);
                fprintf(fp, "%1s %3d  %3d  %-8s  %s\n", type, static_cast<int>(b->quality),
                        static_cast<int>(b->obsocnt),
                        b->via != nullptr && b->via->iface != nullptr ? b->via->iface->name : "",
                        b->via != nullptr ? pax25(nbr, b->via->call) : "");
            }
        }
    }
    return fclose(fp) == 0 ? 0 : -1;
}

int nr_load(const char *path) {
    FILE *fp = fopen(path, "r");
    if (fp == nullptr)
        return 0;
    char line[256];
    if (fgets(line, sizeof line, fp) == nullptr || strncmp(line, "time = ", 7) != 0 ||
        atol(line + 7) >= static_cast<long>(time(nullptr))) {
        fclose(fp);
        return -1;
    }
    while (fgets(line, sizeof line, fp) != nullptr) {
        char node[64], type[8], ifname[64], nbrtext[64];
        int quality, obso;
        if (sscanf(line, "%63s %7s %d %d %63s %63s", node, type, &quality, &obso, ifname, nbrtext) != 6)
            continue;
        char alias[ALEN + 1], call[ADDR_LEN], nbr[ADDR_LEN];
        if (!parse_node(node, alias, call) || setcall(nbr, nbrtext) != 0)
            continue;
        struct iface *ifp = if_lookup(ifname);
        if (ifp == nullptr || !(ifp->flags & IF_NETROM))
            continue;
        if (quality >= 256 || quality < static_cast<int>(Nr_autofloor))
            continue;
        nr_routeadd(alias, call, ifp, static_cast<unsigned>(quality), nbr, type[0] == 'P',
                    type[0] == 'R');
    }
    fclose(fp);
    return 0;
}
