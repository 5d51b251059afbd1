// Escaping for the web status pages and the JSON API, and the small table
// model both are rendered from, so a page and its endpoint always show the
// same numbers.
//
// Everything that reaches a page or a JSON document from outside the
// station (callsigns, interface names, comments) goes through html_esc()
// or json_esc(); the renderers below do that for every cell.
#ifndef KROV_APPS_HTTPJSON_H
#define KROV_APPS_HTTPJSON_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Appends text to out with & < > " ' as entities and control characters
// (except tab and newline) as U+FFFD, so no byte can open markup.
void html_esc(std::string &out, const char *text);
// Appends text to out as the inside of a JSON string: quote, backslash,
// control characters and < > & (so a document is also safe inside markup)
// as \u escapes; bytes that are not valid UTF-8 become U+FFFD.
void json_esc(std::string &out, const char *text);

// One value of a table: text or an integer.
struct web_cell {
    bool num;
    int64_t n;
    std::string s;
};
inline web_cell wc(const char *s) { return {false, 0, s != nullptr ? s : ""}; }
inline web_cell wc(const std::string &s) { return {false, 0, s}; }
inline web_cell wn(int64_t n) { return {true, n, {}}; }

// key: the JSON member name (stable, documented); label: the column head.
struct web_col {
    const char *key;
    const char *label;
};

struct web_table {
    web_table(const char *k, const char *t, std::vector<web_col> c)
        : key(k), title(t), cols(std::move(c)) {}
    const char *key;   // JSON member holding the rows
    const char *title; // heading on the page
    std::vector<web_col> cols;
    std::vector<std::vector<web_cell>> rows;
    bool truncated = false; // more rows than a page holds
};

// A page: named values first, then tables.
struct web_doc {
    std::vector<std::pair<const char *, web_cell>> fields; // key, value (label = key)
    std::vector<web_table> tables;
};

// {"field": value, ..., "table": [{"col": value, ...}, ...], ...}
void web_json(std::string &out, const web_doc &d);
// The body of a page: a definition list of the fields and one HTML table
// per table, each of at most max_rows rows (pages stay small on a slow
// link; the JSON has them all).
void web_html(std::string &out, const web_doc &d, size_t max_rows = 150);

#endif
