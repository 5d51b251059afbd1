// The finger client: asks a finger server about a user (or, with an empty
// user part, about everyone) and shows the answer in a session of its own.
//
// Runs in the command's own process and waits in the resolver and the
// socket calls; the session is freed after the operator's key.
#include "apps/finger.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "console/session.h"
#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "socket/cmdarg.h"
#include "socket/socket.h"
#include "socket/sockio.h"

#define LOCALHOST 0x7f000001L

int dofinger(int argc, char *argv[], void *) {
    if (argc >= 2 && strcasecmp(argv[1], "-pseudo") == 0)
        return setbool(&Finger_pseudo, "Finger pseudo-users", argc - 1, argv + 1);
    if (!from_console())
        return 1;
    struct session *sp = newsession(argv[1], FINGER, 0);
    if (sp == nullptr) {
        k_tputs("Too many sessions\n");
        return 1;
    }
    sp->ttystate.echo = sp->ttystate.edit = 0;
    sp->flowmode = 1;

    for (int i = 1; i < argc; i++) {
        char *user = k_strdup(argv[i]);
        char *host = strrchr(user, '@');
        struct sockaddr_in_k sin {};
        sin.sin_family = AF_INET_K;
        sin.sin_port = FINGER_PORT;
        if (host != nullptr) {
            *host++ = '\0';
            tprintf("%s@%s -- ", user, host);
            tprintf("Resolving %s... ", host);
            tflush();
            int32 addr = inet_resolve(host);
            if (addr == 0) {
                tprintf("Host %s unknown\n", host);
                k_free(user);
                continue;
            }
            sin.sin_addr = static_cast<uint32_t>(addr);
        } else {
            tprintf("%s@localhost -- ", user);
            sin.sin_addr = LOCALHOST;
        }
        tprintf("trying %s", psocket(&sin));
        tflush();
        int s = k_socket(AF_INET_K, SOCK_STREAM_K, 0);
        if (s == -1) {
            k_tputs("Can't create socket\n");
            k_free(user);
            break;
        }
        sp->s = s;
        sockmode(s, SOCK_ASCII);
        if (k_connect(s, reinterpret_cast<const char *>(&sin), SOCKSIZE) == -1) {
            int err = errno;
            const char *why = sockerr(s);
            tprintf(" -- Connect failed: %s\n", why != nullptr ? why : strerror(err));
        } else {
            k_tputs("\n");
            usprintf(s, "%s\n", user);
            usflush(s);
            int c;
            while ((c = recvchar(s)) != -1) {
                tputc(c);
                if (socklen(s, 0) <= 0)
                    tflush();
            }
        }
        tflush();
        if (sp->type == FINGER && sp->proc == Curproc)
            sp->s = -1;
        close_s(s);
        k_free(user);
    }
    keywait(nullptr, 0);
    if (sp->type == FINGER && sp->proc == Curproc)
        freesession(sp);
    return 0;
}
