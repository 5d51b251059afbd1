// The lzw command: the compression defaults, and compressing a session's
// network socket by session name (which is why it lives with the console).
#include <cctype>

#include "console/session.h"
#include "console/syscmd.h"
#include "socket/cmdarg.h"
#include "socket/lzw.h"
#include "socket/sockio.h"

int dolzw(int argc, char *argv[], void *) {
    if (argc < 2) {
        tprintf("Usage: lzw <mode|bits|trace> <value>\n");
        return -1;
    }
    switch (tolower(static_cast<unsigned char>(argv[1][0]))) {
    case 'm':
        if (argc < 3)
            tprintf("LZW mode: %s\n", Lzwmode ? "fast" : "compact");
        else
            Lzwmode = tolower(static_cast<unsigned char>(argv[2][0])) == 'f' ? 1 : 0;
        return 0;
    case 'b':
        return setintrc(&Lzwbits, "LZW bits", argc - 1, argv + 1, Lzw_minbits, Lzw_maxbits);
    case 't':
        return setbool(&Lzwtrace, "Trace LZW compression ratios", argc - 1, argv + 1);
    case '=':
        if (argc == 3) {
            struct session *sp = sessptr(argv[2]);
            if (sp != nullptr)
                lzwinit(sp->s, Lzwbits, Lzwmode);
        }
        return 0;
    default:
        tprintf("Usage: lzw <mode|bits|trace> <value>\n");
        return -1;
    }
}
