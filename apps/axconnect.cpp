// "connect" and "split": an interactive AX.25 session from the console.
//
// doconnect() checks the interface, the call and the digipeater path, stores
// the path as an Auto route (so that the link's frames take it, ax_lookup in
// axsend), creates an AX.25 session and an AX25 I socket, and hands over to
// tel_connect(), which connects and runs the session's receive loop. Runs in
// the command's own process and waits there until the session ends.
#include <cctype>
#include <cstring>

#include "apps/axconnect.h"
#include "apps/telnet.h"
#include "ax25/ax25.h"
#include "ax25/ax25addr.h"
#include "console/session.h"
#include "iface/iface.h"
#include "socket/cmdarg.h"
#include "socket/socket.h"
#include "socket/sockio.h"

namespace {

// A word that abbreviates "via" (the empty word too) is only decoration.
bool ax_isvia(const char *word) {
    size_t n = strlen(word);
    return n <= 3 && strncasecmp(word, "via", n) == 0;
}

} // namespace

int ax_digis(int nwords, char *words[], char digis[MAXDIGIS][ADDR_LEN]) {
    int ndigis = 0;
    for (int i = 0; i < nwords; i++) {
        const char *w = words[i];
        if (ax_isvia(w))
            continue;
        size_t wlen = strlen(w);
        size_t start = 0;
        while (start <= wlen) {
            size_t end = start;
            while (end < wlen && w[end] != ',')
                end++;
            if (end == start) {
                // An empty piece: a comma at the edge of a word just touches
                // a blank; one between two commas is a missing call.
                if (start != 0 && end != wlen) {
                    k_tputs("Too many digipeaters, or badly formed command.\n");
                    return -1;
                }
            } else {
                char call[32];
                size_t n = end - start < sizeof call - 1 ? end - start : sizeof call - 1;
                memcpy(call, w + start, n);
                call[n] = '\0';
                if (ndigis == MAXDIGIS) {
                    k_tputs("Too many digipeaters, or badly formed command.\n");
                    return -1;
                }
                if (end - start >= sizeof call || setcall(digis[ndigis], call) == -1) {
                    tprintf("Bad digipeater %s\n", call);
                    return -1;
                }
                ndigis++;
            }
            start = end + 1;
        }
    }
    return ndigis;
}

int doconnect(int argc, char *argv[], void *) {
    if (!from_console() || argc < 3)
        return 1;
    const bool split = tolower(static_cast<unsigned char>(argv[0][0])) == 's';
    struct iface *ifp = if_lookup(argv[1]);
    if (ifp == nullptr || ifp->type != CLASS_AX25) {
        tprintf("Iface %s not defined or not an AX25 type interface\n", argv[1]);
        return 1;
    }
    char target[ADDR_LEN];
    if (setcall(target, argv[2]) == -1) {
        tprintf("Bad callsign %s\n", argv[2]);
        return 1;
    }
    char digis[MAXDIGIS][ADDR_LEN];
    int ndigis = ax_digis(argc - 3, argv + 3, digis);
    if (ndigis == -1)
        return 1;
    if (ax_add(target, AX_AUTO, digis, ndigis, ifp) == nullptr) {
        k_tputs("AX25 route add failed\n");
        return 1;
    }
    struct session *sp = newsession(argv[2], AX25TNC, split ? SPLIT : 0);
    if (sp == nullptr) {
        k_tputs("Too many sessions\n");
        return 1;
    }
    int s = k_socket(AF_AX25_K, SOCK_STREAM_K, 0);
    if (s == -1) {
        k_tputs("Can't create socket\n");
        keywait(nullptr, 0);
        freesession(sp);
        return 1;
    }
    sp->s = s;
    struct sockaddr_ax fsocket = {};
    fsocket.sax_family = AF_AX25_K;
    memcpy(fsocket.ax25_addr, target, ADDR_LEN);
    snprintf(fsocket.iface, sizeof fsocket.iface, "%s", ifp->name);
    return tel_connect(sp, reinterpret_cast<const char *>(&fsocket), SOCKSIZE);
}
