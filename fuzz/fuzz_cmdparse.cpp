// Fuzz target: arbitrary command lines through the tokenizer, the escape
// rules and table lookup. Handlers only look at their words.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "console/cmdparse.h"
#include "kernel/kernel.h"

static int Sum;
static int touch(int argc, char *argv[], void *) {
    for (int i = 0; i < argc; i++)
        Sum += static_cast<int>(strlen(argv[i]));
    return 0;
}

static const struct cmds Table[] = {
    {"", touch, 0, 0, nullptr},
    {"alpha", touch, 0, 2, "alpha <x>"},
    {"beta", touch, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool init;
    if (!init) {
        init = true;
        init_time();
        mainproc("cmdintrp");
    }
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    cmdparse(Table, line.data(), nullptr);
    return 0;
}
