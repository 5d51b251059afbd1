// Command lines for unit tests, apart from the capture so that only the
// tests that run commands link the whole command table.
#include <string>
#include <vector>

#include "console/cmdparse.h"
#include "start/cmdtab.h"
#include "support/ktest.h"

std::string ktest_command(const std::string &line) {
    // cmdparse() splits the line in place.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    cmdparse(Cmds, buf.data(), nullptr);
    return ktest_output();
}
