// Output capture for unit tests: the caller's output becomes a local stream
// socket that the test drains itself.
#include <climits>
#include <filesystem>
#include <string>

#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockio.h"
#include "support/ktest.h"

static int Capture_sock = -1;
static int Capture_saved = -1;

void ktest_capture_begin(void) {
    ktest_init();
    if (Capture_sock != -1)
        return;
    Capture_sock = k_socket(AF_LOCAL_K, SOCK_STREAM_K, 0);
    // The test reads only after the fact; with flow control the writer would
    // block on a pipe that nobody drains until it returns.
    itop(Capture_sock)->cb.local->hiwat = INT_MAX;
    Capture_saved = Curproc->output;
    Curproc->output = Capture_sock;
}

std::string ktest_output(void) {
    std::string out;
    if (Capture_sock == -1)
        return out;
    usflush(Capture_sock);
    while (socklen(Capture_sock, 0) > 0) {
        struct mbuf *bp = nullptr;
        if (recv_mbuf(Capture_sock, &bp, 0, nullptr, nullptr) <= 0)
            break;
        for (; bp != nullptr; bp = free_mbuf(bp))
            out.append(bp->data, bp->cnt);
    }
    return out;
}

void ktest_capture_end(void) {
    if (Capture_sock == -1)
        return;
    ktest_output();
    Curproc->output = Capture_saved;
    close_s(Capture_sock);
    Capture_sock = -1;
}

std::string ktest_captured(const std::function<void()> &f) {
    ktest_capture_begin();
    f();
    std::string out = ktest_output();
    ktest_capture_end();
    return out;
}

std::string ktest_drain(int s) {
    std::string out;
    while (socklen(s, 0) > 0) {
        struct mbuf *bp = nullptr;
        if (recv_mbuf(s, &bp, 0, nullptr, nullptr) <= 0)
            break;
        for (; bp != nullptr; bp = free_mbuf(bp))
            out.append(bp->data, bp->cnt);
    }
    return out;
}

void ktest_feed(int s, const std::string &bytes) {
    send_mbuf(s, qdata(bytes.data(), static_cast<uint16_t>(bytes.size())), 0, nullptr, 0);
}

int ktest_close_sockets(void) {
    int left = 0;
    while (Usock != nullptr) {
        left++;
        Usock->refcnt = 1;
        close_s(Usock->number);
    }
    return left;
}

void ktest_rmtree(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Tests make unreadable entries on purpose; give them back first.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (!it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}
