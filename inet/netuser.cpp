// Address utilities: aton(), inet_ntoa(), inet_ntobos(), htol(), pinet(),
// and inet_resolve(), the one way this layer turns a name into an address.
// Called from any process; only inet_resolve() (through the resolver) and
// inet_ntoa() outside the network process may wait.
#include "inet/netuser.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/alloc.h"

struct inet_resolver Inet_resolver;

int32 aton(const char *s) {
    if (s == nullptr)
        return 0;
    uint32 n = 0;
    for (int i = 24; i >= 0; i -= 8) {
        while (*s != '\0' && !isdigit(static_cast<unsigned char>(*s)))
            s++;
        if (*s == '\0')
            break;
        // Octets are taken modulo 256; the count is capped so that a long
        // run of digits cannot overflow.
        unsigned v = 0;
        for (; isdigit(static_cast<unsigned char>(*s)); s++)
            v = (v * 10 + static_cast<unsigned>(*s - '0')) & 0xffff;
        n |= (v & 0xff) << i;
        if (*s == '.')
            s++;
        else
            break;
    }
    return static_cast<int32>(n);
}

static char *dotted(char *buf, size_t size, int32 a) {
    uint32 u = static_cast<uint32>(a);
    snprintf(buf, size, "%u.%u.%u.%u", (u >> 24) & 0xff, (u >> 16) & 0xff, (u >> 8) & 0xff,
             u & 0xff);
    return buf;
}

// True in the process that runs all protocol input.
static bool in_network_process(void) {
    return Curproc != nullptr && Curproc->name != nullptr && strcmp(Curproc->name, "network") == 0;
}

char *inet_ntoa(int32 a) {
    static char buf[25];
    const struct inet_resolver &r = Inet_resolver;
    if (r.translate != nullptr && *r.translate) {
        int shorten = r.verbose == nullptr || !*r.verbose;
        // Deliberate: the network process never waits for a name server;
        // it names addresses from the cache and the domain file only.
        if (in_network_process() || r.resolve_a == nullptr) {
            if (r.cached_a != nullptr && r.cached_a(a, shorten, buf, sizeof buf) == 0)
                return buf;
        } else if (char *name = r.resolve_a(a, shorten); name != nullptr) {
            snprintf(buf, sizeof buf, "%s", name);
            k_free(name);
            return buf;
        }
    }
    return dotted(buf, sizeof buf, a);
}

char *inet_ntobos(int32 a) {
    static char buf[5];
    uint32 u = static_cast<uint32>(a);
    buf[0] = static_cast<char>(u >> 24);
    buf[1] = static_cast<char>(u >> 16);
    buf[2] = static_cast<char>(u >> 8);
    buf[3] = static_cast<char>(u);
    buf[4] = '\0';
    return buf;
}

long htol(const char *s) {
    if (s == nullptr)
        return 0;
    unsigned long ret = 0;
    for (; *s != '\0'; s++) {
        int c = tolower(static_cast<unsigned char>(*s));
        if (c == 'x')
            continue;
        if (!isxdigit(c))
            break;
        ret = (ret << 4) | static_cast<unsigned>(isdigit(c) ? c - '0' : c - 'a' + 10);
    }
    return static_cast<long>(static_cast<uint32>(ret));
}

static const struct {
    uint16 port;
    const char *name;
} Services[] = {
    {7, "echo"},     {9, "discard"},  {20, "ftpd"},    {21, "ftp"},    {23, "telnet"},
    {25, "smtp"},    {37, "time"},    {53, "domain"},  {69, "tftpd"},  {79, "finger"},
    {80, "http"},    {87, "ttylink"}, {109, "pop2"},   {110, "pop3"},  {113, "ident"},
    {119, "nntp"},   {520, "rip"},    {1234, "remote"}, {3600, "convers"},
};

const char *inet_service(uint16 port) {
    for (const auto &s : Services)
        if (s.port == port)
            return s.name;
    return nullptr;
}

char *pinet(struct socket *s) {
    static char buf[64];
    if (s == nullptr) {
        buf[0] = '\0';
        return buf;
    }
    char port[8];
    const char *service = inet_service(s->port);
    if (service == nullptr) {
        snprintf(port, sizeof port, "%u", s->port);
        service = port;
    }
    snprintf(buf, sizeof buf, "%s:%s", inet_ntoa(s->address), service);
    return buf;
}

int32 inet_resolve(const char *name) {
    if (name == nullptr || *name == '\0')
        return 0;
    if (Inet_resolver.resolve != nullptr)
        return Inet_resolver.resolve(name);
    // Without a resolver only addresses are understood.
    if (strspn(name, "0123456789.[]") != strlen(name))
        return 0;
    return aton(name);
}
