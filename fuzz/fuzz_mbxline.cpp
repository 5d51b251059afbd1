// Fuzz target: bytes from a mailbox caller. They arrive on a telnet
// session's socket (first byte odd) or an AX.25 one, are read line by line
// by the line reader with its telnet option handling (answers go back on
// the socket and are thrown away), and each line goes through the type
// letter step and the system identifier parser; the same bytes are also
// parsed as a user defaults line. Nothing may overflow the 127-character
// line or be left behind.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kernel/alloc.h"
#include "mailbox/mbxcmds.h"
#include "mailbox/mbxint.h"
#include "socket/cmdarg.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "support/ktest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ktest_init();
    int sv[2];
    if (k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv) == -1)
        return 0;
    itop(sv[0])->cb.local->hiwat = INT_MAX;
    itop(sv[1])->cb.local->hiwat = INT_MAX;
    auto *x = static_cast<struct mbx_ext *>(callocw(1, sizeof(struct mbx_ext)));
    x->m.user = sv[0];
    x->m.type = size > 0 && (data[0] & 1) ? MBX_TYPE_TELNET : 4;
    x->m.escape = MBX_ESCAPE;
    if (size > 0)
        k_send(sv[1], reinterpret_cast<const char *>(data), static_cast<int>(size), 0);
    k_shutdown(sv[1], 1);
    for (int lines = 0; lines < 4096; lines++) {
        int r = mbxrecvline(&x->m);
        if (r == -1)
            break;
        if (strlen(x->m.line) > MBXLINE)
            __builtin_trap();
        char *rest = mbx_typeletter(&x->m);
        char *argv[NARG + 1] = {};
        int argc = 0;
        for (char *w = strtok(rest, " "); w != nullptr && argc < NARG; w = strtok(nullptr, " "))
            argv[argc++] = w;
        if (argc > 0 && strcmp(argv[0], "[") == 0)
            dosid(argc, argv, &x->m);
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    struct mbx_udef u;
    mbx_parse_udef(text.c_str(), &u);
    k_free(x);
    close_s(sv[0]);
    return 0;
}
