// The bounded HTTP request reader and the reply writer.
#include "apps/http.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "socket/socket.h"
#include "socket/sockio.h"

// One header line without its CR LF into line; false at end of input. Sets
// *toolong when it did not fit (the rest of it is still read, up to total).
static bool http_line(int s, std::string &line, size_t &total, bool &toolong, bool &over) {
    // Reads single characters, so nothing past the newline is taken and a body stays in the socket
    // for http_read(). total runs on over all lines of the request, line ends included. toolong is
    // only set here, so the caller has to clear it between lines.
    line.clear();
    for (;;) {
        int c = recvchar(s);
        if (c == -1)
            return false;
        // Counted before the comparison: byte 4096 is still taken, byte 4097 stops the request.
        // over lets the caller tell this from the end of input.
        if (++total > HTTP_MAXHEAD) {
            over = true;
            return false;
        }
        if (c == '\n') {
            // A bare LF ends a line too; at most one CR before it is dropped.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        if (line.size() < HTTP_MAXLINE)
            line += static_cast<char>(c);
        else
            toolong = true;
    }
}

// Text of blanks only gives an empty string. For " a b " the ends are 1 and 3, so 3 characters, "a
// b", are kept.
static std::string http_trim(const std::string &v) {
    size_t a = v.find_first_not_of(" \t");
    if (a == std::string::npos)
        return {};
    size_t b = v.find_last_not_of(" \t");
    return v.substr(a, b - a + 1);
}

// Decodes in one pass, so "%2541" becomes "%41" and is not decoded again. On false, out may hold
// the part decoded so far and is not a result.
bool http_unescape(const std::string &in, std::string &out, bool form) {
    out.clear();
    for (size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        if (c == '%') {
            // Both characters must be hex digits, as strtol alone would also take a sign or a
            // blank. An escape cut off by the end, such as "%4", is refused here too.
            if (i + 2 >= in.size() || !isxdigit(static_cast<unsigned char>(in[i + 1])) ||
                !isxdigit(static_cast<unsigned char>(in[i + 2])))
                return false;
            char hex[3] = {in[i + 1], in[i + 2], 0};
            c = static_cast<char>(strtol(hex, nullptr, 16));
            i += 2;
            if (c == '\0')
                return false;
        } else if (c == '+' && form) {
            c = ' ';
        } else if (c == '\0') {
            return false; // a raw NUL would cut the text short for C callers
        }
        out += c;
    }
    return true;
}

// Splits at '&' before decoding, so "%26" inside a value does not end it. The first field with the
// name decides, even when its escapes are bad. In "a=1&b=2", b is the field from 4 to 7 and its
// value the one character at 6.
bool http_form(const std::string &text, const char *name, std::string &out) {
    size_t nlen = strlen(name);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('&', pos);
        if (end == std::string::npos)
            end = text.size();
        // The length test keeps the index of '=' inside the field. "b=" is a match with an empty
        // value, unlike an absent b.
        if (end - pos > nlen && text.compare(pos, nlen, name) == 0 && text[pos + nlen] == '=')
            return http_unescape(text.substr(pos + nlen + 1, end - pos - nlen - 1), out, true);
        pos = end + 1;
    }
    return false;
}

bool http_cookie(const std::string &header, const char *name, std::string &out) {
    size_t nlen = strlen(name);
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos)
            end = header.size();
        std::string part = http_trim(header.substr(pos, end - pos));
        // The name must be followed directly by '=', so a longer cookie name that begins the same
        // way does not match. The first match wins.
        if (part.size() > nlen && part.compare(0, nlen, name) == 0 && part[nlen] == '=') {
            out = part.substr(nlen + 1);
            return true;
        }
        pos = end + 1;
    }
    return false;
}

// Returns 0 or the status to answer with. The line is cut at its first two blanks; a further blank
// lands in the version and fails there, so "GET /a b HTTP/1.1" gives 400.
static int http_parse_start(const std::string &line, struct http_req &req) {
    size_t sp1 = line.find(' ');
    // method holds 7 characters and the NUL. This test must come before the memcpy below, which
    // relies on it.
    if (sp1 == std::string::npos || sp1 == 0 || sp1 >= sizeof req.method)
        return 400;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos)
        return 400;
    memcpy(req.method, line.data(), sp1);
    req.method[sp1] = '\0';
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return version.compare(0, 5, "HTTP/") == 0 ? 505 : 400;
    if (strcmp(req.method, "GET") != 0 && strcmp(req.method, "HEAD") != 0 &&
        strcmp(req.method, "POST") != 0)
        return 501;
    if (target.empty() || target[0] != '/')
        return 400;
    // The query is cut off before the path is decoded, so an escaped "%3F" remains part of the
    // path.
    size_t q = target.find('?');
    if (q != std::string::npos) {
        req.query = target.substr(q + 1);
        target.resize(q);
    }
    if (!http_unescape(target, req.path, false))
        return 400;
    return 0;
}

// One alarm covers the whole request, body included, and each return below switches it off. status
// keeps the first error found; later ones do not replace it.
int http_read(int s, struct http_req &req, int32_t timeout_ms) {
    size_t total = 0;
    bool toolong = false, over = false;
    std::string line;
    int status = 0;
    k_alarm(timeout_ms);
    // A blank line or two before the request line is allowed (RFC 9112).
    int blank = 0;
    // Two blank lines are passed over. A third ends the loop as well and goes to
    // http_parse_start() as an empty line, which gives 400.
    do {
        if (!http_line(s, line, total, toolong, over)) {
            k_alarm(0);
            if (over)
                return 431;
            if (total == 0)
                return -1;
            return errno == EALARM ? 408 : 400;
        }
    } while (line.empty() && ++blank < 3);
    if (toolong)
        status = 414;
    else
        status = http_parse_start(line, req);
    // Headers: read all of them even after an error, so the reply is not
    // answered into a half-read request (a reset would lose it).
    bool have_clen = false;
    for (;;) {
        toolong = false;
        if (!http_line(s, line, total, toolong, over)) {
            k_alarm(0);
            if (over)
                return 431;
            return errno == EALARM ? 408 : 400;
        }
        if (line.empty())
            break;
        if (toolong) {
            if (status == 0)
                status = 431;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            if (status == 0)
                status = 400;
            continue;
        }
        std::string name = line.substr(0, colon);
        std::string value = http_trim(line.substr(colon + 1));
        if (strcasecmp(name.c_str(), "Content-Length") == 0) {
            char *end;
            errno = 0;
            long n = strtol(value.c_str(), &end, 10);
            // Refuses an empty value, trailing text ("12, 12" stops at the comma), negative
            // numbers and overflow. A repeated header is accepted only with the same number, so
            // the body length is never ambiguous.
            if (value.empty() || *end != '\0' || n < 0 || errno != 0 ||
                (have_clen && n != req.clen)) {
                if (status == 0)
                    status = 400;
            } else {
                req.clen = n;
                have_clen = true;
            }
        } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
            // Only forms are accepted, and they come with a length.
            if (status == 0)
                status = 501;
        } else if (strcasecmp(name.c_str(), "Cookie") == 0) {
            // Several Cookie headers are joined in the form of a single one, which http_cookie()
            // can split again.
            if (!req.cookie.empty())
                req.cookie += "; ";
            req.cookie += value;
        } else if (strcasecmp(name.c_str(), "Content-Type") == 0) {
            req.ctype = value;
        } else if (strcasecmp(name.c_str(), "Origin") == 0) {
            req.origin = value;
        }
    }
    if (status != 0) {
        k_alarm(0);
        return status;
    }
    // Checked before any byte of the body is read, so the cap also bounds what body can grow to.
    if (req.clen > HTTP_MAXBODY) {
        k_alarm(0);
        return 413;
    }
    while (static_cast<long>(req.body.size()) < req.clen) {
        int c = recvchar(s);
        if (c == -1) {
            k_alarm(0);
            return errno == EALARM ? 408 : 400;
        }
        req.body += static_cast<char>(c);
    }
    k_alarm(0);
    return 0;
}

const char *http_reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

// Content-Length is that of the full body even with head_only, as HTTP wants for HEAD. extra goes
// in ahead of the blank line, so it must consist of complete header lines.
int http_reply(int s, int status, const char *ctype, const std::string &body,
               const std::string &extra, bool head_only) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + http_reason(status) + "\r\n";
    h += "Content-Type: ";
    h += ctype;
    h += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    h += "Connection: close\r\n"
         "Cache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "X-Frame-Options: DENY\r\n"
         "Referrer-Policy: no-referrer\r\n"
         "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
         "form-action 'self'; frame-ancestors 'none'\r\n";
    h += extra;
    h += "\r\n";
    if (!head_only)
        h += body;
    // One send per reply: the socket layer segments it by the window.
    size_t off = 0;
    // Pieces of at most 8192 bytes keep the length within the uint16_t that qdata() is given:
    // 20000 bytes go out as 8192, 8192 and 3616.
    while (off < h.size()) {
        size_t n = h.size() - off;
        if (n > 8192)
            n = 8192;
        // send_mbuf rather than k_send: a local socket pair has no peer name.
        if (send_mbuf(s, qdata(h.data() + off, static_cast<uint16_t>(n)), 0, nullptr, 0) == -1)
            return -1;
        off += n;
    }
    return 0;
}
