// Fuzz target: the mail address pipeline on arbitrary input: a rewrite file
// and an alias file taken from the input, then an address through
// rewrite_address(), validate_address() and the alias expansion, and the
// mailbox's destination grammar on the same words.
//
// Input: [rewrite file] NUL [alias file] NUL [address]; missing parts are
// empty. Nothing may read or write past any buffer, and every result must
// stay within the address limit.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/alloc.h"
#include "kernel/settings.h"
#include "mail/mail.h"
#include "mail/mailint.h"
#include "mailbox/mailbox.h"
#include "mailbox/mbxsend.h"

static int32 no_route(const char *host) { return strcmp(host, "far.test") == 0 ? 0x0a000001 : 0; }

static void put(const char *path, const std::string &s) {
    FILE *fp = fopen(path, "w");
    if (fp == nullptr)
        return;
    fwrite(s.data(), 1, s.size(), fp);
    fclose(fp);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/krov-fuzz-mail-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return 0;
        dir = tmpl;
        Rewritefile = strdup((dir + "/rewrite").c_str());
        Alias = strdup((dir + "/alias").c_str());
        Mailspool = strdup((dir + "/mail").c_str());
        Hostname = strdup("krovstn");
        Smtp_route_remote = no_route;
    }
    std::string in(reinterpret_cast<const char *>(data), size);
    std::string parts[3];
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        size_t nul = i < 2 ? in.find('\0', at) : std::string::npos;
        parts[i] = in.substr(at, nul == std::string::npos ? std::string::npos : nul - at);
        if (nul == std::string::npos)
            break;
        at = nul + 1;
    }
    put(Rewritefile, parts[0]);
    put(Alias, parts[1]);
    std::string addr = parts[2].substr(0, parts[2].find('\0'));

    char *r = rewrite_address(addr.c_str(), 0);
    if (r != nullptr && strlen(r) > MAIL_ADDRMAX && strcmp(r, "refuse") != 0)
        abort();
    k_free(r);
    char buf[MAIL_ADDRMAX + 1];
    snprintf(buf, sizeof buf, "%s", addr.c_str());
    int t = validate_address(buf);
    if (t == LOCAL && (strstr(buf, "..") != nullptr || buf[0] == '.' || buf[0] == '/'))
        abort(); // a local name must stay inside the spool
    struct list *l = nullptr;
    (void)mail_pipeline(addr.c_str(), &l, nullptr);
    del_list(l);

    // The same text as S command words.
    std::vector<std::string> words;
    std::string w;
    for (char c : addr) {
        if (c == ' ') {
            if (!w.empty())
                words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty())
        words.push_back(w);
    std::vector<char *> argv;
    static char s0[] = "s";
    argv.push_back(s0);
    for (auto &x : words)
        argv.push_back(x.data());
    struct mbx m = {};
    (void)mbx_to(static_cast<int>(argv.size()), argv.data(), &m);
    k_free(m.to);
    k_free(m.tofrom);
    k_free(m.tomsgid);
    return 0;
}
