// HTML and JSON escaping and the table renderers of the web status pages.
#include "apps/httpjson.h"

#include <cstdio>
#include <cstring>

// Appends to out and leaves what is already there; a null text adds nothing. Bytes of 0x80 and
// above are copied unchanged, so multi-byte characters pass through whole.
void html_esc(std::string &out, const char *text) {
    if (text == nullptr)
        return;
    // Read as unsigned: where char is signed, a byte such as 0xC3 would be negative and fall under
    // the 0x20 test below.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            if (*p < 0x20 && *p != '\t' && *p != '\n')
                out += "\xEF\xBF\xBD";
            else
                out += static_cast<char>(*p);
        }
    }
}

// Length of the valid UTF-8 sequence at p (1..4), or 0 when it is not one.
static int utf8_len(const unsigned char *p) {
    unsigned c = p[0];
    int n;
    // Smallest code point that needs n bytes; anything lower is an overlong form.
    unsigned min;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        min = 0x80;
        c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        min = 0x800;
        c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        min = 0x10000;
        c &= 0x07;
    } else {
        return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC. A
    // terminating zero fails the test, so a sequence cut short at the end of the string is never
    // read past it.
    for (int i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values beyond Unicode and the
    // UTF-16 surrogates.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return n;
}

void json_esc(std::string &out, const char *text) {
    if (text == nullptr)
        return;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != 0) {
        unsigned c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            p++;
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            p++;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            p++;
        } else {
            int n = utf8_len(p);
            // Skip one byte only, so that decoding resumes at the next possible start: E2 82 41
            // gives two replacements and then the letter A.
            if (n == 0) {
                out += "\\ufffd";
                p++;
            } else {
                out.append(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
                p += n;
            }
        }
    }
}

static void json_cell(std::string &out, const web_cell &c) {
    if (c.num) {
        out += std::to_string(c.n);
    } else {
        out += '"';
        json_esc(out, c.s.c_str());
        out += '"';
    }
}

void web_json(std::string &out, const web_doc &d) {
    out += '{';
    // Shared by both loops, so the first table gets a comma only when a field came before it.
    bool first = true;
    for (const auto &[key, val] : d.fields) {
        if (!first)
            out += ',';
        first = false;
        out += '"';
        json_esc(out, key);
        out += "\":";
        json_cell(out, val);
    }
    for (const web_table &t : d.tables) {
        if (!first)
            out += ',';
        first = false;
        out += '"';
        json_esc(out, t.key);
        out += "\":[";
        for (size_t r = 0; r < t.rows.size(); r++) {
            if (r > 0)
                out += ',';
            out += '{';
            // Stops at the shorter of the two: a short row leaves out its last members, and cells
            // beyond the columns are dropped.
            for (size_t i = 0; i < t.cols.size() && i < t.rows[r].size(); i++) {
                if (i > 0)
                    out += ',';
                out += '"';
                json_esc(out, t.cols[i].key);
                out += "\":";
                json_cell(out, t.rows[r][i]);
            }
            out += '}';
        }
        out += ']';
        // The flag is a sibling of the array, named after its key, and is present only when set:
        // rows cut short under "users" add "users_truncated":true.
        if (t.truncated) {
            out += ",\"";
            json_esc(out, t.key);
            out += "_truncated\":true";
        }
    }
    out += "}\n";
}

void web_html(std::string &out, const web_doc &d, size_t max_rows) {
    if (!d.fields.empty()) {
        out += "<dl>";
        for (const auto &[key, val] : d.fields) {
            out += "<dt>";
            html_esc(out, key);
            out += "</dt><dd>";
            if (val.num)
                out += std::to_string(val.n);
            else
                html_esc(out, val.s.c_str());
            out += "</dd>";
        }
        out += "</dl>\n";
    }
    for (const web_table &t : d.tables) {
        out += "<h2>";
        html_esc(out, t.title);
        out += "</h2>\n";
        // An empty table gets neither a header row nor the note about missing rows.
        if (t.rows.empty()) {
            out += "<p class=\"none\">None.</p>\n";
            continue;
        }
        out += "<table id=\"";
        html_esc(out, t.key);
        out += "\"><tr>";
        for (const web_col &c : t.cols) {
            out += "<th>";
            html_esc(out, c.label);
            out += "</th>";
        }
        out += "</tr>\n";
        size_t shown = 0;
        for (const auto &row : t.rows) {
            // Compares before counting: with max_rows 150 the 151st row ends the loop, and with 0
            // no row is shown.
            if (shown++ == max_rows)
                break;
            out += "<tr>";
            for (const web_cell &c : row) {
                if (c.num) {
                    out += "<td class=\"n\">";
                    out += std::to_string(c.n);
                } else {
                    out += "<td>";
                    html_esc(out, c.s.c_str());
                }
                out += "</td>";
            }
            out += "</tr>\n";
        }
        out += "</table>\n";
        // Either the table was already cut when it was filled or the loop above stopped early. The
        // number printed is the rows held in t, which web_json writes in full.
        if (t.truncated || t.rows.size() > max_rows)
            out += "<p class=\"none\">(more rows not shown; the JSON has " +
                   std::to_string(t.rows.size()) + ")</p>\n";
    }
}
