// The forward file: which neighbouring BBSes we forward to, when, how we
// reach them and which areas go there. Pure parsing; forward.cpp reads the
// file (setting `Forwardfile`) and runs what it says.
//
// Layout, one block per BBS, blocks ended by a line beginning with "-",
// lines beginning with "#" and empty lines ignored everywhere:
//   NAME [P] [hhhh]...     name, poll flag, time windows (first..last hour)
//   connect line           tcp|telnet host [port] [noiac]
//                          ax25|connect iface call [digis...]
//                          netrom node
//                          skip (we never call; the block serves callers)
//   script lines           # ! &n +text *[n] @[n] .text
//   area lines             area [destination override]
#ifndef KROV_MAIL_FWDFILE_H
#define KROV_MAIL_FWDFILE_H

#include <string>
#include <vector>

#define FWDLINE 127 // longest line kept; the rest of a longer line is dropped

struct fwdscript {
    char op;          // one of "#!&+*@."
    std::string text; // the rest of the line, end of line removed
};

struct fwdarea {
    std::string name;     // mail area
    std::string opt_dest; // destination override, or empty
};

struct fwdwindow {
    int first, last; // hours, inclusive; first > last wraps past midnight
};

struct fwdblock {
    std::string name; // BBS name as written; compared case-insensitively
    bool poll = false;
    std::vector<fwdwindow> windows; // none: always
    std::string connect;            // the connect line
    std::vector<fwdscript> script;
    std::vector<fwdarea> areas;
    int lineno = 0; // first line of the block, for messages
};

// Parse the whole text of a forward file. Blocks without a connect line are
// dropped. Never fails: unknown words are ignored.
std::vector<fwdblock> fwd_parse(const std::string &text);
// The block applies at this local hour (0..23).
bool fwd_applies(const fwdblock &b, int hour);
// The block's connect line says "skip": we never call this BBS.
bool fwd_skip(const fwdblock &b);
// The first applicable block of BBS name (case-insensitive), or null.
const fwdblock *fwd_find(const std::vector<fwdblock> &blocks, const char *name, int hour);
// A script "." line as traces and logs may show it: a line sent in answer
// to a password prompt (the wait text before it held "pass") is masked.
std::string fwd_masked(const std::string &text, const std::string &lastwait);

#endif
