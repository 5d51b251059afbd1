// Forward file parser (see fwdfile.h). One pass over the lines: a block is
// name line -> connect line -> script lines -> area lines, and a "-" line
// starts the next one.
#include "mail/fwdfile.h"

#include <cctype>
#include <cstring>
#include <strings.h>

static bool wordch(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

static void parse_name(const std::string &line, fwdblock &b) {
    size_t i = 0;
    bool first = true;
    while (i < line.size()) {
        while (i < line.size() && !wordch(line[i]))
            i++;
        size_t st = i;
        while (i < line.size() && wordch(line[i]))
            i++;
        if (st == i)
            break;
        std::string w = line.substr(st, i - st);
        if (first) {
            b.name = w;
            first = false;
        } else if (w[0] == 'P' || w[0] == 'p') {
            b.poll = true;
        } else if (w.size() == 4 && isdigit(static_cast<unsigned char>(w[0])) &&
                   isdigit(static_cast<unsigned char>(w[1])) && isdigit(static_cast<unsigned char>(w[2])) &&
                   isdigit(static_cast<unsigned char>(w[3]))) {
            fwdwindow win{(w[0] - '0') * 10 + (w[1] - '0'), (w[2] - '0') * 10 + (w[3] - '0')};
            b.windows.push_back(win);
        }
        // Any other word has no meaning and is left alone.
    }
}

static bool is_script(char c) {
    return c != '\0' && strchr("#!&+*@.", c) != nullptr;
}

static void first_words(const std::string &line, std::string &w1, std::string &w2) {
    size_t i = 0;
    auto blank = [&](size_t k) { return line[k] == ' ' || line[k] == '\t'; };
    while (i < line.size() && blank(i))
        i++;
    size_t st = i;
    while (i < line.size() && !blank(i))
        i++;
    w1 = line.substr(st, i - st);
    while (i < line.size() && blank(i))
        i++;
    st = i;
    while (i < line.size() && !blank(i))
        i++;
    w2 = line.substr(st, i - st);
}

std::vector<fwdblock> fwd_parse(const std::string &text) {
    std::vector<fwdblock> out;
    fwdblock cur;
    int stage = 0; // 0 name line next, 1 connect line, 2 script lines, 3 area lines
    auto finish = [&]() {
        if (stage >= 2 && !cur.name.empty())
            out.push_back(std::move(cur));
        cur = fwdblock();
        stage = 0;
    };
    size_t at = 0;
    int lineno = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        lineno++;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        // Deliberate: an over-long line is cut and its rest dropped, rather
        // than read on as if it were the next line.
        if (line.size() > FWDLINE)
            line.resize(FWDLINE);
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '-') {
            finish();
            continue;
        }
        switch (stage) {
        case 0:
            parse_name(line, cur);
            cur.lineno = lineno;
            stage = 1;
            break;
        case 1:
            cur.connect = line;
            stage = 2;
            break;
        case 2:
            if (is_script(line[0])) {
                cur.script.push_back({line[0], line.substr(1)});
                break;
            }
            stage = 3;
            [[fallthrough]];
        case 3: {
            fwdarea a;
            first_words(line, a.name, a.opt_dest);
            if (!a.name.empty())
                cur.areas.push_back(a);
            break;
        }
        }
    }
    finish();
    return out;
}

bool fwd_applies(const fwdblock &b, int hour) {
    if (b.windows.empty())
        return true;
    for (const fwdwindow &w : b.windows) {
        if (w.first <= w.last) {
            if (hour >= w.first && hour <= w.last)
                return true;
        } else if (hour >= w.first || hour <= w.last) {
            // Deliberate: "2206" means 22:00 to 06:59 across midnight instead
            // of never.
            return true;
        }
    }
    return false;
}

bool fwd_skip(const fwdblock &b) {
    return strncasecmp(b.connect.c_str(), "skip", 4) == 0;
}

const fwdblock *fwd_find(const std::vector<fwdblock> &blocks, const char *name, int hour) {
    for (const fwdblock &b : blocks)
        if (strcasecmp(b.name.c_str(), name) == 0 && fwd_applies(b, hour))
            return &b;
    return nullptr;
}

std::string fwd_masked(const std::string &text, const std::string &lastwait) {
    std::string w = lastwait;
    for (char &c : w)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Deliberate: what we type at a password prompt stays out of traces and
    // logs.
    if (w.find("pass") != std::string::npos)
        return std::string(text.size() > 0 ? 8 : 0, '*');
    return text;
}
