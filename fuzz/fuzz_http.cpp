// Fuzz target: arbitrary bytes as an HTTP request through the bounded
// reader (over a local socket pair, closed behind the data), then the form,
// cookie and escaping routines on what it parsed.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/http.h"
#include "apps/httpjson.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool init;
    if (!init) {
        init = true;
        init_time();
        mainproc("httpfuzz");
    }
    if (size > 3 * HTTP_MAXHEAD)
        return 0;
    int sv[2];
    if (k_socketpair(AF_LOCAL_K, SOCK_STREAM_K, 0, sv) == -1)
        return 0;
    // The whole input is queued before the reader runs: nothing else runs
    // here to drain a full pair.
    for (int e : sv) {
        itop(e)->cb.local->hiwat = INT_MAX;
        k_setflush(e, -1);
    }
    if (size > 0 && send_mbuf(sv[0], qdata(data, static_cast<uint16_t>(size)), 0, nullptr, 0) == -1) {
        fprintf(stderr, "send: %d\n", errno);
        abort();
    }
    close_s(sv[0]);
    struct http_req req;
    int r = http_read(sv[1], req, 5000);
    close_s(sv[1]);
    if (r != 0 && r != -1 && (r < 400 || r > 505)) {
        fprintf(stderr, "http_read: %d\n", r);
        abort();
    }
    if (r != 0)
        return 0;
    if (req.body.size() > HTTP_MAXBODY || req.path.empty() || req.path[0] != '/' ||
        req.path.find('\0') != std::string::npos)
        abort();
    std::string v, out;
    http_form(req.body, "user", v);
    http_form(req.query, "q", v);
    http_cookie(req.cookie, "krovsid", v);
    json_esc(out, req.path.c_str());
    for (char c : out)
        if (c == '<' || c == '>' || c == '&' || static_cast<unsigned char>(c) < 0x20)
            abort();
    out.clear();
    html_esc(out, req.path.c_str());
    if (out.find('<') != std::string::npos || out.find('"') != std::string::npos)
        abort();
    return 0;
}
