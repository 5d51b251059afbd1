// The station's HTTP/1.1 request reader and reply writer, shared by the web
// status server (httpd.cpp) and the later APRS status page and message
// centre.
//
// A request is read whole under hard caps before anything acts on it: the
// request line and headers at most HTTP_MAXHEAD bytes, a body at most
// HTTP_MAXBODY, all within a timeout. Connections are not kept alive: every
// reply carries "Connection: close", so one process serves one request.
#ifndef KROV_APPS_HTTP_H
#define KROV_APPS_HTTP_H

#include <cstdint>
#include <string>

#define HTTP_MAXHEAD 4096  // bytes of request line and headers
#define HTTP_MAXBODY 4096  // bytes of a request body (forms only)
#define HTTP_MAXLINE 1024  // bytes of one header line, the request line included

struct http_req {
    char method[8] = {};   // "GET", "HEAD", "POST"
    std::string path;      // percent-decoded, without the query
    std::string query;     // raw, after '?'
    std::string cookie;    // the Cookie header, raw
    std::string ctype;     // Content-Type, raw
    std::string origin;    // Origin header, raw; empty when none
    std::string body;      // raw
    long clen = 0;         // Content-Length, 0 without one
};

// Reads one request from socket s (the caller's, binary mode) within
// timeout_ms. 0 when req is complete; an HTTP status the caller should
// answer with when it is malformed or too large (400, 408, 413, 414, 431,
// 501, 505); -1 when the caller closed before sending anything.
int http_read(int s, struct http_req &req, int32_t timeout_ms);

// Sends a whole reply: status line, Content-Type, Content-Length, the
// station's fixed headers (no caching, no sniffing, no framing, no scripts),
// extra (each header ending in "\r\n", may be empty) and, unless head_only,
// the body. 0, or -1 when the connection failed.
int http_reply(int s, int status, const char *ctype, const std::string &body,
               const std::string &extra = {}, bool head_only = false);
// The reason phrase of status ("Not Found"), "Error" for one not known.
const char *http_reason(int status);

// Percent-decoding of a URL path or form value ('+' is a blank only when
// form is set); NUL and bytes after a bad escape are refused: false.
bool http_unescape(const std::string &in, std::string &out, bool form);
// The value of name in an application/x-www-form-urlencoded text (a body
// or query), decoded; false when it is absent or badly escaped.
bool http_form(const std::string &text, const char *name, std::string &out);
// The value of cookie name in a Cookie header; false when absent.
bool http_cookie(const std::string &header, const char *name, std::string &out);

#endif
