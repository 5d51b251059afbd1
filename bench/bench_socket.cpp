// Socket layer costs: bulk data through a local stream pair.
//
// A writer process sends fixed-size chunks with send_mbuf() on one end of a
// k_socketpair(); the main process takes them with recv_mbuf() on the other.
// Every chunk crosses the high-water mark, so each one costs a flow-control
// wait and a wake-up on both sides: this is the path behind every session's
// output and the pipes between servers. The path is proved once (bytes and
// order) before the clock starts, and the run fails if a byte is lost or an
// mbuf leaks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"

namespace {

void kernel_init() {
    // Another benchmark file may have made the main process already.
    if (Curproc != nullptr)
        return;
    init_time();
    mainproc("cmdintrp");
    newproc("killer", 1024, killer, 0, nullptr, nullptr, 0);
}

struct Writer {
    int s = -1;
    uint16_t chunk = 0;
    const char *src = nullptr;
    bool stop = false;
    bool done = false;
    long long sent = 0; // bytes accepted by send_mbuf
};

void writer(int, void *arg, void *) {
    auto *w = static_cast<Writer *>(arg);
    while (!w->stop) {
        int r = send_mbuf(w->s, qdata(w->src, w->chunk), 0, nullptr, 0);
        if (r != w->chunk)
            break;
        w->sent += r;
    }
    w->done = true;
}

// Bytes of one recv_mbuf() on s, appended to out when it is not null.
long long take(int s, std::vector<char> *out) {
    struct mbuf *bp = nullptr;
    int r = recv_mbuf(s, &bp, 0, nullptr, nullptr);
    if (r <= 0)
        return -1;
    for (; bp != nullptr; bp = free_mbuf(bp))
        if (out != nullptr)
            out->insert(out->end(), bp->data, bp->data + bp->cnt);
    return r;
}

void BM_LocalStreamPair(benchmark::State &state) {
    kernel_init();
    const long mbufs = Mbuf_outstanding;
    const auto chunk = static_cast<uint16_t>(state.range(0));
    std::vector<char> src(chunk);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = static_cast<char>(i * 7 + 1);

    int sv[2];
    if (k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv) == -1) {
        state.SkipWithError("no socket pair");
        return;
    }
    Writer w;
    w.s = sv[0];
    w.chunk = chunk;
    w.src = src.data();
    newproc("writer", 1024, writer, 0, &w, nullptr, 0);

    // Prove the path: the first chunks arrive whole and in order.
    std::vector<char> got;
    long long received = 0;
    for (int i = 0; i < 4 && got.size() < 2 * src.size(); i++)
        received += take(sv[1], &got);
    bool ok = got.size() >= 2 * src.size() && memcmp(got.data(), src.data(), src.size()) == 0 &&
              memcmp(got.data() + src.size(), src.data(), src.size()) == 0;
    if (!ok)
        state.SkipWithError("local stream pair corrupted the data");

    long long timed = 0;
    for (auto _ : state) {
        if (!ok)
            break;
        long long n = take(sv[1], nullptr);
        if (n <= 0) {
            state.SkipWithError("recv_mbuf failed");
            break;
        }
        timed += n;
    }
    received += timed;

    // Let the writer finish (it may be waiting for room), then count.
    w.stop = true;
    for (int i = 0; i < 1000 && !w.done; i++) {
        if (socklen(sv[1], 0) > 0)
            received += take(sv[1], nullptr);
        else
            pwait(nullptr);
    }
    while (socklen(sv[1], 0) > 0)
        received += take(sv[1], nullptr);
    close_s(sv[0]);
    close_s(sv[1]);
    for (int i = 0; i < 10 && Rdytab != nullptr; i++)
        pwait(nullptr);
    if (ok && (!w.done || received != w.sent))
        state.SkipWithError("bytes lost between writer and reader");
    if (Mbuf_outstanding != mbufs)
        state.SkipWithError("mbufs leaked");
    state.SetBytesProcessed(timed);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalStreamPair)->Arg(8192)->Arg(1024);

} // namespace

namespace {

// Socket-number lookup, behind every socket call, with 10 and 1,000
// sockets open: flat when the lookup is hashed. Each iteration asks for one
// of the open numbers in turn.
void BM_itop(benchmark::State &state) {
    kernel_init();
    const int n = static_cast<int>(state.range(0));
    std::vector<int> socks;
    for (int i = 0; i < n; i++) {
        int s = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
        if (s == -1) {
            state.SkipWithError("no socket");
            break;
        }
        socks.push_back(s);
    }
    size_t i = 0;
    for (auto _ : state) {
        if (socks.empty())
            break;
        benchmark::DoNotOptimize(itop(socks[i]));
        i = i + 1 == socks.size() ? 0 : i + 1;
    }
    for (int s : socks)
        close_s(s);
}
BENCHMARK(BM_itop)->Arg(10)->Arg(1000);

} // namespace
