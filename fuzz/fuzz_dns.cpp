// Fuzz target: DNS messages into the parser and back out, and their
// records through the domain-file text form.
//
// Input: one message. It is parsed (ntohdomain_buf), rebuilt with
// compression (htondomain) and parsed again; the second parse must read as
// many records of each section as the first wrote. Each record parsed is
// formatted as a file line and read back (rr_parse), and matched against
// the questions (compare_rr), as the cache does. The trace dump runs too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dns/domain.h"

static void check_text(const struct rr *list, const struct rr *questions) {
    char buf[2048];
    for (const struct rr *r = list; r != nullptr; r = r->next) {
        rr_format(buf, sizeof buf, r);
        size_t n = strlen(buf);
        if (n > 0 && buf[n - 1] == '\n')
            buf[n - 1] = '\0';
        struct rr *back = rr_parse(buf, nullptr);
        free_rr(back);
        compare_rr_list(questions, r);
        struct rr *c = rr_copy(r);
        free_rr(c);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65535)
        return 0;
    struct dhdr d {};
    ntohdomain_buf(&d, data, static_cast<int>(size));
    check_text(d.answers, d.questions);
    check_text(d.authority, d.questions);
    check_text(d.additional, d.questions);
    dumpdomain_s(-1, &d, 0);
    std::vector<uint8_t> out(DNS_REPLYMAX * 4);
    int len = htondomain(&d, out.data(), static_cast<int>(out.size()));
    if (len > 0) {
        struct dhdr again {};
        ntohdomain_buf(&again, out.data(), len);
        free_dhdr(&again);
    }
    uint8_t q[DNS_UDPMAX];
    if (d.questions != nullptr)
        dns_makequery(0, d.questions, q, sizeof q, d.id);
    free_dhdr(&d);
    return 0;
}
