// Stream filter around the socket layer's LZW code, for tests that compare it
// with an outside model.
//
//   lzwfilter -c [-b bits] [-m compact|fast] [-f every]   stdin -> compressed
//   lzwfilter -d [-b bits] [-s seed] [-n maxchunk]         stdin -> expanded
//
// -c writes every input byte with usputc() to one end of a local socket pair
// (binary, no flush character) and calls usflush() after every `every` bytes
// (0: only at the end; a full output buffer still flushes by itself); the
// other end's raw bytes are the output. -d sends the input in chunks of
// 1..maxchunk bytes (random from seed; seed 0: one chunk) to a pair whose
// reading end expands, and a reader process returns each byte through
// rrecvchar(), so codes split across chunks are exercised.
//
// Exit status: 0 done, 1 usage or I/O error, 2 the expander refused the
// input (its log line is in the station log, if logging is on).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/lzw.h"
#include "socket/socket.h"
#include "socket/sockio.h"

namespace {

std::string read_all(FILE *fp) {
    std::string in;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        in.append(buf, n);
    return in;
}

// Let every other process run until none is ready. Bounded, in case one
// yields forever.
void settle() {
    for (long i = 0; i < 10000000 && Rdytab != nullptr; i++)
        pwait(nullptr);
}

// Everything queued for s, without waiting.
bool drain(int s, FILE *out) {
    while (socklen(s, 0) > 0) {
        struct mbuf *bp = nullptr;
        if (recv_mbuf(s, &bp, 0, nullptr, nullptr) <= 0)
            break;
        if (write_p(out, bp) == -1) {
            free_p(bp);
            return false;
        }
        free_p(bp);
    }
    return true;
}

int compress(const std::string &in, int bits, int mode, long every) {
    int sv[2];
    k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv);
    itop(sv[1])->cb.local->hiwat = INT_MAX; // the writer never waits for us
    k_setflush(sv[0], -1);
    lzwinit(sv[0], bits, mode);
    bool ok = true;
    for (size_t i = 0; i < in.size() && ok; i++) {
        usputc(sv[0], static_cast<unsigned char>(in[i]));
        if (every > 0 && (i + 1) % static_cast<size_t>(every) == 0) {
            usflush(sv[0]);
            ok = drain(sv[1], stdout);
        }
    }
    usflush(sv[0]);
    ok = ok && drain(sv[1], stdout);
    close_s(sv[0]);
    close_s(sv[1]);
    return ok && fflush(stdout) == 0 ? 0 : 1;
}

struct Reader {
    int s;
    std::string out;
    int err = 0;
    bool done = false;
};

void reader(int, void *p, void *) {
    auto *r = static_cast<Reader *>(p);
    int c;
    while ((c = rrecvchar(r->s)) != -1)
        r->out.push_back(static_cast<char>(c));
    r->err = errno;
    r->done = true;
}

int expand(const std::string &in, int bits, unsigned seed, size_t maxchunk) {
    int sv[2];
    k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv);
    itop(sv[1])->cb.local->hiwat = INT_MAX;
    lzwinit(sv[1], bits, 0);
    Reader r;
    r.s = sv[1];
    newproc("lzwreader", 2048, reader, 0, &r, nullptr, 0);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> len(1, maxchunk);
    for (size_t off = 0; off < in.size() && !r.done;) {
        size_t n = seed == 0 ? in.size() - off : std::min(len(rng), in.size() - off);
        n = std::min<size_t>(n, UINT16_MAX);
        send_mbuf(sv[0], qdata(in.data() + off, static_cast<uint16_t>(n)), 0, nullptr, 0);
        off += n;
        settle();
    }
    close_s(sv[0]);
    settle();
    int rc = 0;
    if (!r.done) {
        fprintf(stderr, "lzwfilter: reader did not finish\n");
        rc = 1;
    } else if (r.err == EPROTO) {
        rc = 2;
    }
    if (fwrite(r.out.data(), 1, r.out.size(), stdout) != r.out.size() || fflush(stdout) != 0)
        rc = 1;
    close_s(sv[1]);
    return rc;
}

int usage() {
    fprintf(stderr, "usage: lzwfilter -c|-d [-b bits] [-m compact|fast] [-f every] "
                    "[-s seed] [-n maxchunk]\n");
    return 1;
}

} // namespace

int main(int argc, char *argv[]) {
    char dir = 0;
    int bits = 9, mode = 0;
    long every = 0;
    unsigned seed = 0;
    size_t maxchunk = 64;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(a, "-c") == 0 || strcmp(a, "-d") == 0) {
            dir = a[1];
        } else if (v == nullptr) {
            return usage();
        } else if (strcmp(a, "-b") == 0) {
            bits = atoi(v), i++;
        } else if (strcmp(a, "-m") == 0) {
            mode = v[0] == 'f' ? 1 : 0, i++;
        } else if (strcmp(a, "-f") == 0) {
            every = atol(v), i++;
        } else if (strcmp(a, "-s") == 0) {
            seed = static_cast<unsigned>(strtoul(v, nullptr, 10)), i++;
        } else if (strcmp(a, "-n") == 0) {
            maxchunk = std::max<size_t>(1, strtoul(v, nullptr, 10)), i++;
        } else {
            return usage();
        }
    }
    if (dir == 0)
        return usage();
    init_time();
    mainproc("lzwfilter");
    newproc("killer", 1024, killer, 0, nullptr, nullptr, 0);
    settle();
    const std::string in = read_all(stdin);
    return dir == 'c' ? compress(in, bits, mode, every) : expand(in, bits, seed, maxchunk);
}
