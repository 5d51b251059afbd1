// APRS message centers: sending a message, `aprsc` at the console and in
// the mailbox, and the web message center on port 45845.
#include "aprs/msgdb.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <sys/random.h>

#include "apps/http.h"
#include "aprs/aprs.h"
#include "aprs/aprsgate.h"
#include "aprs/aprssrv.h"
#include "console/session.h"
#include "inet/netuser.h"
#include "kernel/alloc.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "mailbox/mailbox.h"
#include "mailbox/session.h"
#include "socket/log.h"
#include "socket/socket.h"
#include "socket/sockio.h"

// Lets people exchange APRS messages from a terminal and from a browser. Both ways end in
// send45845msg, which sends by RF or the Internet and then stores the message, so the web page can
// list it. The terminal loop keeps its state in local variables, while the web side keeps its
// settings in file-wide variables that every request shares. serv45845 therefore sets the caller's
// rights and builds the whole page in one go, before the first point where another process can
// run. Incoming messages reach the database and the running console center through two hooks set
// during static initialisation.
struct proc *CurConsoleAPRSC = nullptr;

// A null pointer gives an empty string.
static std::string upper(const char *s) {
    std::string u = s != nullptr ? s : "";
    for (char &c : u)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return u;
}

// Accepts 0x20 to 0x7e except the three reserved characters. Empty text passes, so callers test
// for that themselves. Call it before a message id is appended, because the "{" of the id would be
// refused.
int aprs_msgtext_ok(const char *text) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++)
        if (*p < 0x20 || *p > 0x7e || *p == '|' || *p == '~' || *p == '{')
            return 0;
    return 1;
}

// By RF the result is that of dolocmsg. The Internet way needs an open gateway connection; Hsocket
// at -1 means there is none, and the message is then not queued for later.
int aprs_sendmsg(int rf, const char *from, const char *to, const char *text) {
    if (rf)
        return dolocmsg(from, to, text);
    if (Hsocket == -1 || dointmsg(from, to, text) == -1) {
        tprintf("unable to send message\n");
        return -1;
    }
    return 0;
}

// Stored only after the send succeeded, so a message that failed does not appear in the list as
// sent.
int send45845msg(int rf, const char *from, const char *to, const char *text) {
    if (aprs_sendmsg(rf, from, to, text) == -1)
        return -1;
    msgdb_save(from, to, text);
    return 0;
}

// The gateway stores what it receives and acknowledges, and shows
// messages for the station on the console's message center while it runs.
static void msgdb_hook(const char *from, const char *to, const char *text) { msgdb_save(from, to, text); }
static int msgcenter_hook(const char *from, const char *text) {
    // Returning 0 tells the gateway that nobody was shown the message; 1 means it was written to
    // the console.
    if (CurConsoleAPRSC == nullptr || CurConsoleAPRSC->output == -1)
        return 0;
    usprintf(CurConsoleAPRSC->output, "%s: %s\n", from, text);
    usflush(CurConsoleAPRSC->output);
    return 1;
}
static const bool Msg_hooks = (Aprs_msgdb_hook = msgdb_hook, Aprs_msgcenter_hook = msgcenter_hook, true);

// A callsign as the message centers take it: at most 9 characters that
// make a valid AX.25 address. The upper-case text, or "" when invalid.
static std::string valid_call(const char *text, char *addr) {
    while (*text == ' ' || *text == '\t')
        text++;
    // Nine characters are enough for a full call such as "VE3ABC-10". Longer text is cut here
    // rather than refused, so a caller who minds must compare the result with its input.
    std::string c = upper(std::string(text, strnlen(text, 9)).c_str());
    // Ends the call at the first blank: "n0call hi" becomes "N0CALL".
    size_t end = c.find_first_of(" \t\r\n");
    if (end != std::string::npos)
        c.resize(end);
    if (c.empty())
        return {};
    for (char ch : c)
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '-')
            return {};
    // Fills the caller's addr as well, which the terminal loop then uses to look up where the
    // station was heard. addr is meaningful only when the result is not empty.
    if (setcall(addr, c.c_str()) < 0)
        return {};
    return c;
}

// --- aprsc ---

static int aprsc_loop(const std::string &mycall, bool from_mbox) {
    if (Hsocket == -1)
        tprintf("The Internet System is OFFLINE - Only RF messaging is available.\n");
    tprintf("Welcome to the %s Message Center. Use '/h' for help.\n", APRS_SOFTWARE);
    tprintf("Don't forget to set the msg recipient - use '/r callsign'.\n");
    tprintf("Messages will go out RF - use '/f' to toggle to APRS IS.\n");
    std::string recipient;
    // These start values must agree with the welcome text above, which says that messages go out
    // by RF.
    bool rf = true, ids = true;
    char buf[256];
    for (;;) {
        // Output is buffered, so it is flushed before waiting for input; otherwise the user would
        // not see the answer to the last command.
        tflush();
        // End of input gives -1, as opposed to 0 after "/q", so that dombaprs can tell a lost
        // connection from a normal exit.
        int n = recvline(Curproc->input, buf, sizeof buf);
        if (n <= 0)
            return -1;
        // The rest of a line too long for the buffer is not another line.
        if (buf[n - 1] != '\n') {
            int ch;
            while ((ch = recvchar(Curproc->input)) != -1 && ch != '\n')
                ;
        }
        buf[strcspn(buf, "\r\n")] = '\0';
        if (buf[0] == '/') {
            // A lone "/" makes c a NUL, which matches no command and ends at "Huh ?". The
            // following tests look at buf[2] only once the letter has matched.
            const char c = static_cast<char>(tolower(static_cast<unsigned char>(buf[1])));
            if (c == 'q' && buf[2] == '\0') {
                tprintf("73!\n");
                return 0;
            }
            // The blank is required, so "/r" alone is not a command. An invalid call leaves the
            // former recipient in place.
            if (c == 'r' && buf[2] == ' ') {
                char addr[ADDR_LEN];
                std::string call = valid_call(buf + 3, addr);
                if (call.empty()) {
                    tprintf("Invalid callsign, try it again.\n");
                    continue;
                }
                // The heard list matters for RF only. With bconlyifhrd off, an unheard station is
                // accepted and the answer merely says so.
                const char *heard = rf ? iface_hrd_on(addr) : nullptr;
                if (rf && heard == nullptr && bconlyifhrd) {
                    tprintf("callsign not heard, try again.\n");
                    // Forget the former recipient too, or the next line typed would go to a
                    // station the user meant to leave.
                    recipient.clear();
                    continue;
                }
                recipient = call;
                tprintf("Recipient is now %s", recipient.c_str());
                if (rf) {
                    if (heard != nullptr)
                        tprintf(" - last heard on port %s", heard);
                    else
                        tprintf(" - not heard on any port");
                }
                tprintf(".\n");
            } else if (c == 'p' && buf[2] == '\0') {
                // The ping is a fixed query that goes out without a message id, whatever the id
                // setting is.
                if (recipient.empty())
                    tprintf("You didn't set the msg recipient - use '/r callsign'.\n");
                else
                    send45845msg(rf, mycall.c_str(), recipient.c_str(), "?APRST");
            } else if (c == 'm' && buf[2] == '\0') {
                ids = true;
                tprintf("Msg ids are now on.\n");
            } else if (c == 'n' && buf[2] == '\0') {
                ids = false;
                tprintf("Msg ids are now off.\n");
            } else if (c == 'f' && buf[2] == '\0') {
                // The recipient was checked for one route only. Clearing it forces a new "/r",
                // which applies the heard test when the route is now RF.
                recipient.clear();
                rf = !rf;
                tprintf(rf ? "Msgs will now go out the RF port.\n" : "Msgs will now go out to the APRS IS.\n");
            } else if (c == 'h' && buf[2] == '\0') {
                tprintf("/m - attach msg id to msgs - expect acks.\n");
                tprintf("/n - do not use msg ids - no acks.\n");
                tprintf("/p - send an APRS ping to current recipient.\n");
                tprintf("/q - quit and return to PBBS prompt.\n");
                tprintf("/r callsign - set new msg recipient.\n");
                tprintf("\n/f - toggle msg routing - RF or APRS IS.\n");
            } else {
                tprintf("Huh ?\n");
            }
            continue;
        }
        if (buf[0] == '\0') {
            tprintf("Huh ?\n");
            continue;
        }
        if (recipient.empty()) {
            tprintf("You didn't set the msg recipient - use '/r callsign'.\n");
            continue;
        }
        std::string text = buf;
        // The cut is made before the id is added, so the limit applies to the typed text and "{12"
        // comes on top of it.
        if (text.size() > APRS_MSG_MAX) {
            text.resize(APRS_MSG_MAX);
            tprintf("* warning - msg cutoff at 67 (max) characters\n");
        }
        // Deliberate: the characters APRS messages may not carry are
        // refused ("{" would start a false id, "|" and "~" are reserved).
        if (!aprs_msgtext_ok(text.c_str())) {
            tprintf("* msg not sent - it may not contain control characters or | ~ {\n");
            continue;
        }
        // Text starting with "?" is a query and gets no id. The text cannot be empty here, since
        // empty lines were turned away above.
        if (ids && text[0] != '?') {
            // Taken only after all checks, so refused text uses up no id; a send that fails
            // afterwards does.
            long id = msgdb_take_id();
            tprintf("* sending with msgid %ld *\n", id);
            text += "{" + std::to_string(id);
        }
        send45845msg(rf, mycall.c_str(), recipient.c_str(), text.c_str());
    }
    (void)from_mbox;
}

// One command serves two callers that pass different things in p, so p must be identified before
// it is cast. The console branch returns 0 or 1; the mailbox branch returns 0, or -2 when the
// user's input ended.
int dombaprs(int argc, char *argv[], void *p) {
    (void)argc;
    (void)argv;
    // The console passes its session (or nothing), the mailbox its session
    // record.
    const bool console = p == nullptr || sess_check(p) != nullptr;
    if (console) {
        // There is a single pointer for incoming messages, so a second console center would take
        // them away from the first.
        if (CurConsoleAPRSC != nullptr) {
            tprintf("The APRS message center is already active.\n");
            return 1;
        }
        if (logon_callsign == nullptr) {
            tprintf("APRS logon callsign not defined.\n");
            return 1;
        }
        struct session *sp = newsession("Local APRS message center", AXUI, 0);
        if (sp == nullptr) {
            tprintf("Too many sessions\n");
            return 1;
        }
        // Set only after the session exists; from here on msgcenter_hook writes to this process's
        // output.
        CurConsoleAPRSC = Curproc;
        aprsc_loop(logon_callsign, false);
        tflush();
        // Cleared before the session is freed, so that the hook cannot write to a session that is
        // gone.
        CurConsoleAPRSC = nullptr;
        // Frees the session only if it belongs to this process.
        if (sp->proc == Curproc)
            freesession(sp);
        return 0;
    }
    struct mbx *m = static_cast<struct mbx *>(p);
    if (m->state == MBX_SYSOP) {
        tprintf("Sorry, can only be used from PBBS or PRUX console.\n");
        return 0;
    }
    // The center demands the same privilege as the mailbox's telnet.
    if ((m->privs & MBX_PRIV_TELNET) == 0) {
        tprintf("Permission denied.\n");
        return 0;
    }
    std::string call = upper(m->name);
    // Mailbox users send under their own name, so the gateway's own call is turned away here.
    // strcasecmp is needed because logon_callsign may be in any case.
    if (logon_callsign != nullptr && strcasecmp(call.c_str(), logon_callsign) == 0) {
        tprintf("System callsign detected. Please use the PRUX console.\n");
        return 0;
    }
    log(m->user, "%s using APRS msg center", call.c_str());
    return aprsc_loop(call, true) == -1 ? -2 : 0;
}

// --- the web message center ---

// The center's settings, shared by every request until the system stops.
static int refresh_i = 60, maxlines_i = 7, usemsgid_i = 1, userf_i = 0;
// Valid for one request: build_response resets msgmode_i and err_level_i, and serv45845 sets the
// other two. Values left from an earlier request must not be relied on.
static int msgmode_i, allow_msgmode_i, do_the_refresh_i, err_level_i;
// Used in pairs: err_level_i picks the page colour and err_level_i + 1 the table colour. The level
// must therefore be 0 (normal), 2 (sent) or 4 (refused or failed); 5 would read past the end.
static const char *const bgcolors[6] = {"#00EEDD", "#00DDDD", "#EEEE00", "#DDDD00", "#FF1100", "#EE0000"};
// The last correspondent found while listing messages, offered as recipient in the send form. It
// holds nine characters and the NUL.
static char lcall[10];
// Deliberate: links and the refresh target are relative, not built from
// the Host header the client sends.
static const char glob_url_ca[] = "";

// Form tokens: a page with a form that changes something carries one; the
// request it makes must bring it back (once) within the token's life.
#define WEB_TOKENS 16
// In seconds, so half an hour.
#define WEB_TOKEN_LIFE 1800
// tok holds 32 hex digits and a NUL. An empty tok marks a slot that is unused or already spent.
struct webtoken {
    char tok[33];
    time_t made;
};
static webtoken Tokens[WEB_TOKENS];
static int Next_token;

// Slots are reused in a ring, so the 17th form shown makes the first one's token invalid, even
// within its life.
static std::string token_new(void) {
    unsigned char b[16];
    if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b))
        for (unsigned char &c : b)
            c = static_cast<unsigned char>(rand());
    webtoken &t = Tokens[Next_token];
    Next_token = (Next_token + 1) % WEB_TOKENS;
    // Each byte becomes two digits, and the NUL written after them is overwritten by the next
    // pair; the last one stays at index 32 and ends the string.
    for (int i = 0; i < 16; i++)
        snprintf(t.tok + 2 * i, 3, "%02x", b[i]);
    t.made = time(nullptr);
    return t.tok;
}

// Succeeds at most once per token, as a match empties the slot. Unknown, spent and expired tokens
// all give false.
static bool token_take(const std::string &tok) {
    // The comparison below reads 32 characters without further checks, so the length has to be
    // right first.
    if (tok.size() != 32)
        return false;
    const time_t now = time(nullptr);
    for (webtoken &t : Tokens) {
        if (t.tok[0] == '\0' || now - t.made > WEB_TOKEN_LIFE)
            continue;
        // Collects the differences of all 32 characters instead of stopping at the first, so the
        // time taken does not show how much of a guess was right. The result is zero only if all
        // are equal.
        unsigned diff = 0;
        for (int i = 0; i < 32; i++)
            diff |= static_cast<unsigned>(t.tok[i] ^ tok[static_cast<size_t>(i)]);
        if (diff == 0) {
            t.tok[0] = '\0';
            return true;
        }
    }
    return false;
}

// Deliberate: an address is allowed only when it equals an entry of
// ip45845; entries are not prefixes ("192.0.2.1" would let in 192.0.2.10).
static bool ip_allowed(const std::string &ip) {
    // Without a list nobody may send or change options; the page itself is still served.
    if (ip45845 == nullptr || ip.empty())
        return false;
    for (char **e = ip45845; *e != nullptr; e++)
        if (ip == *e)
            return true;
    return false;
}

static const char Style[] = "<style type=\"text/css\"> BODY { font-family: Arial, Helvetica; font-size: 14px; } TABLE { font-size:12px; } </style>";

static std::string ctime_text(long t) {
    time_t tt = static_cast<time_t>(t);
    char buf[32];
    if (ctime_r(&tt, buf) == nullptr)
        return "?";
    buf[strcspn(buf, "\n")] = '\0';
    return buf;
}

// Appends the message page to b. The variant depends on msgmode_i: a monitoring page with buttons,
// or one with the send form. As a side effect the listing updates lcall, so it has to come before
// the form that shows it.
static void build_msg_center_form(std::string &b, const std::string &note) {
    char tmp[512];
    b += "<HTML><HEAD>";
    b += Style;
    if (msgmode_i)
        snprintf(tmp, sizeof tmp, "<TITLE>BRELIK-%s Messaging Center - waiting for user to send message</TITLE>",
                 APRS_SOFTWARE);
    else
        snprintf(tmp, sizeof tmp, "<TITLE>BRELIK-%s Messaging Center - refresh %d seconds</TITLE>",
                 APRS_SOFTWARE, refresh_i);
    b += tmp;
    b += "</HEAD>\r\n";
    snprintf(tmp, sizeof tmp, "<BODY bgcolor=\"%s\"><center>\r\n", bgcolors[err_level_i]);
    b += tmp;
    snprintf(tmp, sizeof tmp, "<table bgcolor=\"%s\" border=1 cellpadding=10><tr><td>", bgcolors[err_level_i + 1]);
    b += tmp;
    snprintf(tmp, sizeof tmp, "<center><strong>BRELIK-%s Message Center</strong><br>", APRS_SOFTWARE);
    b += tmp;
    // The text from ctime is 24 characters long without its newline.
    b += "<font size=2><i>last refreshed on " + ctime_text(static_cast<long>(time(nullptr))).substr(0, 24) +
         "</i></font></center>";
    b += "</td></tr></table><br>";
    if (!note.empty())
        b += "<p><b>" + aprs_html(note) + "</b></p>";
    snprintf(tmp, sizeof tmp, "<table bgcolor=\"%s\" border=1 cellpadding=5>", bgcolors[err_level_i + 1]);
    b += tmp;
    b += "<tr align=\"center\"><td>Time</td><td>From</td><td>To</td><td>Status</td><td width=50%>Message Text</td></tr>";
    int n = 0;
    MSGDBREC *recs = msgdb_tailrecs(maxlines_i, &n);
    for (int i = 0; i < n; i++) {
        // A record with time 0 holds no message and is skipped. The text fields come from other
        // stations, so each goes through aprs_html before it enters the page.
        const MSGDBREC &r = recs[i];
        if (r.time == 0)
            continue;
        b += "<tr><td>" + aprs_html(ctime_text(r.time)) + "</td>";
        b += "<td>" + aprs_html(r.from) + "</td>";
        b += "<td>" + aprs_html(r.to) + "</td>";
        b += "<td>" + aprs_html(r.status) + "</td>";
        b += "<td>" + aprs_html(r.msg) + "</td></tr>";
        const bool ours = logon_callsign != nullptr && strcasecmp(r.from, logon_callsign) == 0;
        // Overwritten by each row, so the last one listed wins. If we wrote to X it becomes X; if
        // Y wrote to us it becomes Y.
        snprintf(lcall, sizeof lcall, "%s", ours ? r.to : r.from);
    }
    b += "</table><br>";
    const std::string action = std::string("<FORM action=\"") + glob_url_ca + "/msg.cmd\" method=\"GET\">";
    // This form changes something, so it carries a token. The second form below only switches
    // views and has none.
    if (msgmode_i) {
        b += action;
        b += "<INPUT type=\"hidden\" name=\"Tok\" value=\"" + token_new() + "\">";
        b += "<table><tr><td><INPUT type=\"TEXT\" name=\"Msg.To\"";
        b += " value=\"" + aprs_html(lcall) + "\">";
        b += "</td><td><INPUT type=\"TEXT\" name=\"Msg.Data\" size=63 maxlength=63></td></tr></table>";
        b += "<br><INPUT type=\"submit\" name=\"Cmd.Send\" value=\"Send the Message\"></form>";
    }
    b += action;
    if (msgmode_i) {
        b += "<INPUT type=\"submit\" name=\"Cmd.Cancel\" value=\"Cancel and Return to Monitoring\">&nbsp;";
    } else {
        // Greys out the buttons for addresses without rights. This is display only; build_response
        // makes its own check when a request arrives.
        const char *dis = allow_msgmode_i ? "" : " disabled";
        b += std::string("<INPUT type=\"submit\" name=\"Cmd.ReadyToSend\" value=\"Send a Message\"") + dis + ">&nbsp;";
        b += std::string("<INPUT type=\"submit\" name=\"Cmd.ChangeOptions\" value=\"Change Options\"") + dis + ">&nbsp;";
    }
    b += "<INPUT type=\"submit\" name=\"Cmd.Refresh\" value=\"Refresh now !\"></form>";
    b += "</center></BODY>\r\n";
    b += "</HTML>\r\n";
}

// Shows the present settings as the defaults of the fields. All fields are named "Opt.", which is
// how query_cmd recognises the answer.
static void build_options_form(std::string &b) {
    char tmp[512];
    b += "<HTML><HEAD>";
    b += Style;
    b += "<TITLE>Change Options</TITLE></HEAD>";
    snprintf(tmp, sizeof tmp, "<BODY bgcolor=\"%s\"><CENTER><br><br>", bgcolors[err_level_i]);
    b += tmp;
    b += std::string("<FORM action=\"") + glob_url_ca + "/msg.cmd\" method=\"GET\">";
    b += "<INPUT type=\"hidden\" name=\"Tok\" value=\"" + token_new() + "\">";
    b += "<h4>** Some Options You Can Change **</h4>\r\n";
    snprintf(tmp, sizeof tmp, "Refresh Interval (seconds) : <INPUT type=\"TEXT\" name=\"Opt.Refresh\" value=\"%d\" size=4>",
             refresh_i);
    b += tmp;
    snprintf(tmp, sizeof tmp, "<br><br>Maximum Lines Displayed : <INPUT type=\"TEXT\" name=\"Opt.MaxLines\" value=\"%d\" size=4>",
             maxlines_i);
    b += tmp;
    snprintf(tmp, sizeof tmp, "<br><br>Use Message IDs : <INPUT type=\"RADIO\" name=\"Opt.MsgIds\" value=\"no\" %s>no&nbsp;",
             usemsgid_i ? " " : "CHECKED");
    b += tmp;
    snprintf(tmp, sizeof tmp, "<INPUT type=\"RADIO\" name=\"Opt.MsgIds\" value=\"yes\" %s>yes", usemsgid_i ? "CHECKED" : " ");
    b += tmp;
    snprintf(tmp, sizeof tmp, "<br><br>Destination : <INPUT type=\"RADIO\" name=\"Opt.Destiny\" value=\"rf\" %s>RF&nbsp;",
             userf_i ? "CHECKED" : " ");
    b += tmp;
    snprintf(tmp, sizeof tmp, "<INPUT type=\"RADIO\" name=\"Opt.Destiny\" value=\"internet\" %s>Internet",
             userf_i ? " " : "CHECKED");
    b += tmp;
    // The button has no name, so the query holds no "Cmd." field; the "Opt." fields identify it
    // instead.
    b += "<br><br><INPUT type=\"submit\" value=\"Save Changes\">";
    b += "</FORM></CENTER></BODY></HTML>\r\n";
}

// The command of a query: the name after "Cmd." (up to "=" or "&"), or
// "SetOptions" when any "Opt." field is there.
static std::string query_cmd(const std::string &q) {
    std::string cmd;
    size_t pos = 0;
    while (pos < q.size()) {
        size_t end = q.find('&', pos);
        if (end == std::string::npos)
            end = q.size();
        std::string f = q.substr(pos, end - pos);
        // Returns at once, so an "Opt." field wins even over a "Cmd." field that came before it.
        if (f.compare(0, 4, "Opt.") == 0)
            return "SetOptions";
        // The first command counts. In "Cmd.Send=x" the "=" is at 8, and 8 - 4 leaves the four
        // characters "Send".
        if (f.compare(0, 4, "Cmd.") == 0 && cmd.empty())
            cmd = f.substr(4, f.find('=') == std::string::npos ? std::string::npos : f.find('=') - 4);
        pos = end + 1;
    }
    // The longest command known, "ChangeOptions", has 13 characters, so a name cut to 19 cannot
    // turn into a valid one.
    if (cmd.size() > 19)
        cmd.resize(19);
    return cmd;
}

// A missing field and an empty one both give an empty string, so callers cannot tell them apart.
static std::string field(const std::string &q, const char *name, size_t max) {
    std::string v;
    if (!http_form(q, name, v))
        return {};
    if (v.size() > max)
        v.resize(max);
    return v;
}

// The answer to one request: the page, whether it refreshes.
static std::string build_response(int s, const struct http_req &req, bool &refresh) {
    refresh = true;
    // Reset the state left by the previous request, which may have come from another visitor.
    msgmode_i = 0;
    err_level_i = 0;
    bool options = false;
    std::string note;
    if (aprs_debug)
        aprslog(s, "checking url [%.40s]", req.path.c_str());
    // Any other path, or a query that is empty, simply shows the message page.
    if (req.path == "/msg.cmd" && !req.query.empty()) {
        const std::string &q = req.query;
        // The limits are wider than what is accepted, so that a recipient of more than nine
        // characters is still seen as too long below rather than silently shortened.
        const std::string to = field(q, "Msg.To", 19), data = field(q, "Msg.Data", 69);
        const std::string cmd = query_cmd(q);
        if (aprs_debug) {
            aprslog(s, "TO [%s] DATA [%s] CMD [%s]", to.c_str(), data.c_str(), cmd.c_str());
            aprslog(s, "REFRESH [%s] MAXLINES [%s]", field(q, "Opt.Refresh", 4).c_str(),
                    field(q, "Opt.MaxLines", 4).c_str());
            aprslog(s, "DESTINY [%s] MSGIDS [%s]", field(q, "Opt.Destiny", 9).c_str(),
                    field(q, "Opt.MsgIds", 4).c_str());
        }
        const bool changes = cmd == "SetOptions" || cmd == "Send";
        // Deliberate: a request that changes something must bring back the
        // token of the page that made it, so another site cannot make a
        // visitor's browser send messages.
        if (changes && allow_msgmode_i && !token_take(field(q, "Tok", 40))) {
            err_level_i = 4;
            note = "Refused: the form has expired, please try again.";
        } else if (!allow_msgmode_i) {
            // Without rights the command is logged and ignored, and the visitor gets the normal
            // page.
            if (cmd == "SetOptions" || cmd == "ReadyToSend" || cmd == "Send" || cmd == "ChangeOptions")
                aprslog(s, "command %s refused, address not allowed", cmd.c_str());
        } else if (cmd == "SetOptions") {
            // An absent refresh value keeps the current one, unlike the other options, which fall
            // back to a default.
            const std::string r = field(q, "Opt.Refresh", 4), ml = field(q, "Opt.MaxLines", 4);
            if (!r.empty()) {
                refresh_i = atoi(r.c_str());
                // Deliberate: a refresh of a few seconds or none would keep
                // the browser asking without pause.
                if (refresh_i < 10)
                    refresh_i = 10;
            }
            // atoi gives 0 for empty or non-numeric text, which the range test then turns into 7.
            maxlines_i = atoi(ml.c_str());
            if (maxlines_i < 1 || maxlines_i > 7)
                maxlines_i = 7;
            // Without the field the route becomes the Internet; without "Opt.MsgIds" in the next
            // line, ids are turned on.
            userf_i = field(q, "Opt.Destiny", 9) == "rf";
            usemsgid_i = field(q, "Opt.MsgIds", 4) != "no";
        } else if (cmd == "ReadyToSend") {
            // A refresh would reload the page while the user is typing and lose the text.
            refresh = false;
            msgmode_i = 1;
        } else if (cmd == "Send") {
            std::string text = data;
            if (aprs_debug)
                aprslog(s, "URL DECODE [%s]", text.c_str());
            char addr[ADDR_LEN];
            std::string call = valid_call(to.c_str(), addr);
            // valid_call cuts at nine characters and at blanks. Requiring its result to equal the
            // input refuses whatever it had to alter: "N0CALL X" yields "N0CALL" and is rejected.
            if (to.size() > 9 || call.empty() || call != upper(to.c_str())) {
                err_level_i = 4;
                note = "Not sent: the recipient is not a valid callsign.";
            } else if (text.empty() || !aprs_msgtext_ok(text.c_str())) {
                // Deliberate: control characters and "|", "~", "{" never
                // go out in a message.
                err_level_i = 4;
                note = "Not sent: the text is empty or has characters messages may not carry.";
            } else {
                // As in the terminal loop, the text is cut first and the id added afterwards, and
                // queries get none.
                if (text.size() > APRS_MSG_MAX)
                    text.resize(APRS_MSG_MAX);
                if (usemsgid_i && text[0] != '?')
                    text += "{" + std::to_string(msgdb_take_id());
                if (send45845msg(userf_i, logon_callsign != nullptr ? logon_callsign : notdef,
                                 call.c_str(), text.c_str()) == -1) {
                    err_level_i = 4;
                    note = "Not sent: the message could not be sent.";
                } else {
                    err_level_i = 2;
                    note = "Message sent to " + call + ".";
                }
            }
        } else if (cmd == "ChangeOptions") {
            // No refresh here either, so that half-filled options are not lost.
            refresh = false;
            options = true;
        }
    }
    std::string body;
    if (options)
        build_options_form(body);
    else
        build_msg_center_form(body, note);
    if (aprs_debug)
        aprslog(s, "length %d", static_cast<int>(body.size()));
    return body;
}

// Handles one connection from accept to close. Once aprs_web_enter has succeeded, every way out
// must call aprs_web_leave exactly once before closing the socket.
void serv45845(int s, void *, void *) {
    sockowner(s, Curproc);
    // The reply brings its own CR LF pairs and a byte count, so the socket must not alter line
    // ends.
    sockmode(s, SOCK_BINARY);
    aprslog(s, "connected");
    // On refusal nothing was entered, so the socket is closed without aprs_web_leave.
    if (!aprs_web_enter(s)) {
        close_s(s);
        return;
    }
    struct sockaddr_in_k sin {};
    int len = sizeof sin;
    if (k_getpeername(s, reinterpret_cast<char *>(&sin), &len) == -1 || sin.sin_family != AF_INET_K) {
        aprslog(s, "disconnect, unable to get client information");
        aprs_web_leave();
        close_s(s);
        return;
    }
    const std::string ip = inet_ntoa(static_cast<int32>(sin.sin_addr));
    struct http_req req;
    // The timeout is kept in seconds and passed in milliseconds. A positive result is the HTTP
    // status to report, 0 means a complete request, and a negative one closes the connection
    // without an answer.
    int r = http_read(s, req, static_cast<int32_t>(Aprs_web_timeout) * 1000);
    if (r > 0) {
        http_reply(s, r, "text/plain", std::to_string(r) + " " + http_reason(r) + "\n");
    } else if (r == 0) {
        if (aprs_debug)
            aprslog(s, "URL [%.100s]", req.path.c_str());
        // Parsed and answered without yielding: the settings are shared.
        allow_msgmode_i = ip_allowed(ip);
        bool refresh = true;
        std::string body = build_response(s, req, refresh);
        do_the_refresh_i = refresh;
        std::string head = "HTTP/1.1 200 OK\r\nServer: BRELIK-" APRS_SOFTWARE "\r\nCache-Control: no-cache\r\n";
        if (do_the_refresh_i)
            head += "Refresh: " + std::to_string(refresh_i) + "; URL='" + glob_url_ca + "/'\r\n";
        // The length is that of the body even for HEAD, which gets the same headers but no body.
        head += "Content-type: text/html\r\nContent-length: " + std::to_string(body.size()) + "\r\n";
        // Deliberate: one request per connection, said so.
        head += "Connection: close\r\n\r\n";
        if (aprs_debug)
            aprslog(s, "body len %d total len %d", static_cast<int>(body.size()),
                    static_cast<int>(body.size() + head.size()));
        std::string all = head;
        if (strcmp(req.method, "HEAD") != 0)
            all += body;
        // Set once before the loop, so the time limit covers the whole reply and not each piece.
        k_alarm(static_cast<int32_t>(Aprs_web_timeout) * 1000);
        // Sends in pieces of at most 251 bytes; a reply of 600 goes out as 251, 251 and 98.
        for (size_t off = 0; off < all.size(); off += 251) {
            size_t n = std::min<size_t>(251, all.size() - off);
            if (send_mbuf(s, qdata(all.data() + off, static_cast<uint16_t>(n)), 0, nullptr, 0) == -1)
                break;
            // Lets other processes run between pieces. The shared settings may change from here
            // on, which does no harm because the whole reply is already in all.
            pwait(nullptr);
        }
        // Reached after a full send and after a failed one, so no alarm stays pending for the
        // calls below.
        k_alarm(0);
    }
    aprslog(s, "disconnected");
    aprs_web_leave();
    close_s(s);
}
