// Options scanner: k_getopt() hands out one option letter per call and keeps
// its place in two pieces of state, k_optind (the word) and a private
// position inside that word, so grouped letters ("-ab") come out one by one.
//
// Runs in the calling process and never waits. The state is global, so a
// caller finishes its whole scan before it waits; otherwise another process
// scanning meanwhile would move k_optind under it.
#include "kernel/getopt.h"

#include <cstdio>
#include <cstring>

int k_optind = 1;
int k_opterr = 1;
char *k_optarg = nullptr;
int k_optopt = 0;

static int Optpos = 1;                 // position inside the current word
static const char *Optword = nullptr;  // the word Optpos belongs to

static void getopt_err(const char *prog, const char *msg, int c)
{
    if (k_opterr)
        fprintf(stderr, "%s%s%c\n", prog != nullptr ? prog : "", msg, c);
}

int k_getopt(int argc, char *const argv[], const char *opts)
{
    // Deliberate: the position inside a word is only trusted while we are in
    // the very word it was taken from. A caller that stops in the middle of
    // "-abc" and rescans (k_optind = 1) or hands us another list would
    // otherwise have us index past the end of a shorter word.
    if (Optpos != 1 && (k_optind < 1 || k_optind >= argc || argv[k_optind] != Optword))
        Optpos = 1;

    if (Optpos == 1) {
        if (k_optind < 1 || k_optind >= argc || argv[k_optind] == nullptr)
            return -1;
        const char *w = argv[k_optind];
        if (w[0] != '-' || w[1] == '\0')
            return -1;
        if (strcmp(w, "--") == 0) {
            k_optind++;
            return -1;
        }
        Optword = w;
    }
    const char *word = argv[k_optind];
    int c = (unsigned char)word[Optpos];
    k_optopt = c;
    const char *cp = (c == ':') ? nullptr : strchr(opts, c);

    if (cp == nullptr) {
        k_optarg = nullptr;
        getopt_err(argv[0], ": illegal option -- ", c);
        if (word[++Optpos] == '\0') {
            k_optind++;
            Optpos = 1;
        }
        return '?';
    }
    if (cp[1] == ':') {
        if (word[Optpos + 1] != '\0') {
            k_optarg = const_cast<char *>(&word[Optpos + 1]);
            k_optind++;
        } else if (++k_optind >= argc) {
            getopt_err(argv[0], ": option requires an argument -- ", c);
            k_optarg = nullptr;
            Optpos = 1;
            return '?';
        } else {
            k_optarg = argv[k_optind++];
        }
        Optpos = 1;
    } else {
        k_optarg = nullptr;
        if (word[++Optpos] == '\0') {
            Optpos = 1;
            k_optind++;
        }
    }
    return c;
}
