// Runs a fuzz target over files named on the command line (or every file in
// the named directories), so the seed corpora are exercised by the normal
// test build without libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int run_file(const std::string &path) {
    FILE *fp = fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return 1;
    std::vector<uint8_t> buf;
    int c;
    while ((c = getc(fp)) != EOF)
        buf.push_back(static_cast<uint8_t>(c));
    fclose(fp);
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
    return 0;
}

int main(int argc, char *argv[]) {
    int n = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0)
            return 1;
        if (S_ISDIR(st.st_mode)) {
            DIR *d = opendir(argv[i]);
            while (struct dirent *e = d ? readdir(d) : nullptr)
                if (e->d_name[0] != '.' && run_file(std::string(argv[i]) + "/" + e->d_name) == 0)
                    n++;
            if (d)
                closedir(d);
        } else if (run_file(argv[i]) == 0) {
            n++;
        }
    }
    printf("%d inputs replayed\n", n);
    return 0;
}
