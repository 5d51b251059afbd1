// Fuzz target: the FTP server's text parsers on arbitrary input: the PORT
// argument, command-word matching and permcheck() over a permission list
// and a file name both taken from the input (the list is what a users file
// line becomes, the name what a client asks for).
//
// Input: [op][list bytes] NUL [file bytes]; without a NUL the whole input is
// the list and also the PORT text. Nothing may read past either string.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "apps/ftp.h"
#include "apps/ftpserv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const int op = data[0] % 6;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string list = rest, file = "/pub/a";
    size_t nul = rest.find('\0');
    if (nul != std::string::npos) {
        list = rest.substr(0, nul);
        file = rest.substr(nul + 1);
        file = file.substr(0, file.find('\0'));
    }
    uint32_t addr;
    uint16_t port;
    (void)ftp_parseport(list.c_str(), &addr, &port);
    (void)ftp_cmdlookup(Ftpscmds, list.c_str());
    // File names the server checks are absolute; keep lstat() away from
    // the host's real tree by rooting them in a directory that is not there.
    std::string abs = "/nonexistent-krov-fuzz/" + file;
    (void)permcheck(list.c_str(), op, abs.c_str());
    return 0;
}
