// The program entry: everything else lives in the library so tests link it.
#include "console/main.h"

int main(int argc, char *argv[]) {
    return krov_main(argc, argv);
}
