// The web status server: `start http [port] [setting value ...]` (default
// port 8080; the settings below, given again on a running port, change
// them) and `stop http [port]`.
//
// Every page is one request of plain HTML with inline CSS and no scripts;
// every page has a JSON twin under /api/ built from the same table, so the
// two never disagree. Pages refresh themselves every Http_refresh seconds.
//
// Other subsystems add their pages with http_addpage() from a static
// initialiser or their start-up; the table holds HTTP_MAXPAGES.
#ifndef KROV_APPS_HTTPD_H
#define KROV_APPS_HTTPD_H

#include "apps/httpjson.h"

#define HTTP_PORT 8080
#define HTTP_MAXPAGES 24

// One page: shown at /<name>, its JSON at /api/<name>. build fills the
// document from the station's tables; it runs in the server's process and
// must not wait.
struct http_page {
    const char *name;  // path word, [a-z0-9_]
    const char *title; // heading and menu entry
    void (*build)(web_doc &doc);
};
// Adds a page (name and title are kept, not copied). -1 when the table is
// full or the name taken.
int http_addpage(const struct http_page *page);

// Settings (the words after `start http`).
extern int Http_maxclients;  // connections served at once (32); beyond: 503
extern int Http_timeout;     // s to send a whole request (20)
extern int Http_refresh;     // s between page reloads (30); 0 none
extern int Http_admin;       // admin actions allowed (off)
extern int32_t Http_bind;    // the only local address served; 0 any

// Counters: requests answered, refused for the client cap, malformed.
extern unsigned long Http_requests, Http_busy, Http_bad;

int httpstart(int argc, char *argv[], void *p);
int http0(int argc, char *argv[], void *p);

#endif
