// The gating decision both ways, third-party form, passcode, line bound,
// acks, RF rate limits, recipients and beacon texts.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "aprs/aprs.h"
#include "aprs/aprsgate.h"
#include "kernel/alloc.h"

namespace {

// Answers the questions the gate asks about the rest of the system, from fields a test can set.
// The defaults let mail through: not a duplicate, rate not exceeded, and the two N1RF calls heard
// on the radio.
struct fake_env final : aprs_gate_env {
    std::string client, mbx;
    std::set<std::string> heard{"N1RF", "N1RF-9"};
    bool dup = false, rate = true;
    // Returns the client's slot, or -1 if there is none. The 3 is arbitrary but comes back as n in
    // the action for that client, which a later test checks.
    int client_for(const std::string &u) const override { return strcasecmp(u.c_str(), client.c_str()) == 0 ? 3 : -1; }
    bool mbx_user(const std::string &u) const override { return strcasecmp(u.c_str(), mbx.c_str()) == 0; }
    bool email_dup(const std::string &, const std::string &) const override { return dup; }
    // An exact match including the SSID, which is why N1RF and N1RF-9 are both in the set.
    bool heard_on_rf(const std::string &c) const override { return heard.count(c) != 0; }
    bool email_rate_ok(const std::string &) const override { return rate; }
    bool email_addr_ok(const std::string &a) const override {
        return a.find('@') != std::string::npos && a.find_first_of("<>;|") == std::string::npos;
    }
};

// Builds a call list of the kind the gate reads. The one extra slot stays null and ends the list,
// and the strings are allocated one by one because drop frees them one by one.
char **list(std::initializer_list<const char *> calls) {
    char **l = static_cast<char **>(callocw(calls.size() + 1, sizeof(char *)));
    size_t i = 0;
    for (const char *c : calls)
        l[i++] = k_strdup(c);
    return l;
}
// Takes the pointer by reference so that the caller's variable becomes null and cannot lead to
// freed memory. A null list is accepted.
void drop(char **&l) {
    if (l != nullptr)
        for (char **p = l; *p != nullptr; p++)
            k_free(*p);
    k_free(l);
    l = nullptr;
}

// Gives each list a call of its own, so that a row in the rule table can be traced to a single
// list.
class Gate : public ::testing::Test {
protected:
    void SetUp() override {
        k_free(logon_callsign);
        logon_callsign = k_strdup("N0GW");
        // N3BAN is in both fwdtorf and bantorf to show that the ban wins, and N2*X brings in a
        // pattern.
        fwdtorf = list({"N1FWD", "N2*X", "N3BAN"});
        bantorf = list({"N3BAN"});
        postorf = list({"N4POS"});
        stattorf = list({"N5STA"});
        wxtorf = list({"N6WX"});
        ignorerf = list({"N7IGN"});
        emailmode = MMODE_LOCAL;
        aprs_badpackets = 0;
        aprs_debug = 0;
        micemode = MICE_PASSTHRU;
    }
    void TearDown() override {
        // The loop runs over the addresses of the globals, so drop clears the globals themselves
        // and not copies.
        for (char ***l : {&fwdtorf, &bantorf, &postorf, &stattorf, &wxtorf, &ignorerf})
            drop(*l);
        k_free(logon_callsign);
        logon_callsign = nullptr;
    }
    // The test framework makes a new fixture object for each test, so changes to env do not carry
    // over.
    fake_env env;
};

// Kinds of the side actions, logs left out.
std::string kinds(const aprs_gate_result &r) {
    // Indexed by the action kind, so the order must follow the AACT_ values.
    static const char *const names[] = {"client", "mbx", "local", "db", "rf", "is", "email", "msglog", "log"};
    std::string s;
    for (const aprs_action &a : r.acts)
        if (a.kind != AACT_LOG)
            s += std::string(s.empty() ? "" : " ") + names[a.kind];
    return s;
}

// The side actions without the log entries.
std::vector<aprs_action> acts(const aprs_gate_result &r) {
    // Keeps the order of the actions, so acts(r)[i] is the entry named by word i of kinds(r).
    std::vector<aprs_action> v;
    for (const aprs_action &a : r.acts)
        if (a.kind != AACT_LOG)
            v.push_back(a);
    return v;
}

// In each row rf is 1 for a line heard on the radio and 0 for one from the Internet. gated says
// whether it crosses to the other side, and acts names the side effects in order. The two are
// independent: a radio message to a mailbox user is delivered and acked here and still goes
// upstream, while the same message from the Internet is delivered and acked but not sent out on
// RF.
TEST_F(Gate, EveryRuleBothWays) {
    struct gcase {
        const char *name;
        int rf;
        const char *line;
        bool gated;
        const char *acts;
    } cases[] = {
        // From the radio.
        {"position upstream", 1, "N1RF>APRS,WIDE2-1,N0GW,I:!4903.50N/07201.75W-", true, ""},
        {"mic-e passthru", 1, "N1RF>S32U6T:`c51l{>/]", true, ""},
        {"TCPIP in the path is a loop", 1, "N1RF>APRS,TCPIP*:>hi", false, ""},
        {"TCPXX in the path", 1, "N1RF>APRS,TCPXX*:>hi", false, ""},
        {"NOGATE from a client", 1, "N1RF>APRS,NOGATE:>hi", false, ""},
        {"RFONLY from a client", 1, "N1RF>APRS,RFONLY:>hi", false, ""},
        {"generic query stays local", 1, "N1RF>APRS:?APRS?", false, ""},
        {"ignored source", 1, "N7IGN-3>APRS:>hi", false, ""},
        {"aprs source", 1, "aprsfoo>APRS:>hi", false, ""},
        {"path with a blank", 1, "N1RF>APRS,WI DE:>hi", false, ""},
        {"truncated", 1, "N1RF>APRS", false, ""},
        {"bad dti", 1, "N1RF>APRS:Xhello", false, ""},
        {"bad telemetry", 1, "N1RF>APRS:Tfoo", false, ""},
        {"long source", 1, "N1RFABCDEFG>APRS:>hi", false, ""},
        {"not alphanumeric", 1, "#N1RF>APRS:>hi", false, ""},
        {"message to another station", 1, "N1RF>APRS::N9ZZZ    :hello{12", true, ""},
        {"long addressee", 1, "N1RF>APRS::N9ZZZABCDEF:x", false, ""},
        {"message for us", 1, "N1RF>APRS::N0GW     :hello{12", false, "db rf db local msglog"},
        {"query for us", 1, "N1RF>APRS::N0GW     :?APRST", false, "db local msglog rf db"},
        {"email", 1, "N1RF>APRS::EMAIL    :a@b.example hi{7", false, "email"},
        {"email from unheard source", 1, "N1XX>APRS::EMAIL    :a@b.example hi{7", false, ""},
        {"email to a bad address", 1, "N1RF>APRS::EMAIL    :<a@b.example>;x hi", false, ""},
        {"message to a mailbox user", 1, "N1RF>APRS::N8MBX    :hi{3", true, "mbx msglog rf"},
        {"message to a client user", 1, "N1RF>APRS::N9CLI    :hi", false, "client"},
        // From the Internet.
        {"message in fwdtorf", 0, "N9ZZZ>APRS,TCPIP*,qAC,T2X::N1FWD    :hi{1", true, ""},
        {"pattern in fwdtorf", 0, "N9ZZZ>APRS,TCPIP*::N2AX     :hi", true, ""},
        {"message not in fwdtorf", 0, "N9ZZZ>APRS,TCPIP*::N1OTH    :hi", false, ""},
        {"fwdtorf and bantorf", 0, "N9ZZZ>APRS,TCPIP*::N3BAN    :hi", false, ""},
        {"TCPXX never to RF", 0, "N9ZZZ>APRS,TCPXX*::N1FWD    :hi", false, ""},
        {"qAX never to RF", 0, "N9ZZZ>APRS,TCPIP*,qAX,T2X::N1FWD    :hi", false, ""},
        {"NOGATE never to RF", 0, "N9ZZZ>APRS,NOGATE::N1FWD    :hi", false, ""},
        {"RFONLY never to RF", 0, "N9ZZZ>APRS,RFONLY::N1FWD    :hi", false, ""},
        {"position in postorf", 0, "N4POS>APRS,TCPIP*:=4903.50N/07201.75W-", true, ""},
        {"status in postorf", 0, "N4POS>APRS,TCPIP*:>status", true, ""},
        {"position not in postorf", 0, "N1FWD>APRS,TCPIP*:=4903.50N/07201.75W-", false, ""},
        {"status in stattorf", 0, "N5STA>APRS,TCPIP*:>status", true, ""},
        {"position in stattorf only", 0, "N5STA>APRS,TCPIP*:!4903.50N/07201.75W-", false, ""},
        {"weather in wxtorf", 0, "N6WX>APRS,TCPIP*:_10090556c220s004g005t077", true, ""},
        {"weather not in wxtorf", 0, "N4POS>APRS,TCPIP*:_10090556c220s004g005t077", false, ""},
        {"third party not gated again", 0, "N9ZZZ>APRS,TCPIP*:}N1X>APRS:>hi", false, ""},
        {"message for us from the Internet", 0, "N9ZZZ>APRS,TCPIP*::N0GW     :hey{ab", false,
         "db is db local msglog"},
        {"email from the Internet", 0, "N9ZZZ>APRS,TCPIP*::EMAIL    :a@b.example hi", false, ""},
        {"mailbox user from the Internet", 0, "N9ZZZ>APRS,TCPIP*::N8MBX    :hi{4", false, "mbx msglog is"},
        {"client user from the Internet", 0, "N9ZZZ>APRS,TCPIP*::n9cli    :hi", false, "client"},
        {"server comment", 0, "# aprsc 2.1.14", false, ""},
        {"ignorerf is for RF only", 0, "N7IGN>APRS::N1FWD    :hi", true, ""},
    };
    // The mailbox name is in lower case and the client in upper case, while the rows write them
    // the other way round, so matching must ignore case.
    env.mbx = "n8mbx";
    env.client = "N9CLI";
    for (const gcase &c : cases) {
        const aprs_gate_result r = aprs_gate(c.line, c.rf, env);
        EXPECT_EQ(r.gated, c.gated) << c.name;
        EXPECT_EQ(kinds(r), c.acts) << c.name;
        // message_handler's return: from RF 0 sends upstream; from the
        // Internet 1 sends to RF.
    }
}

// Looks inside the actions for who sends what to whom. An ack goes back the way the message came:
// over RF for N1RF, over the Internet for N9ZZZ.
TEST_F(Gate, RepliesAndAcks) {
    aprs_gate_result r = aprs_gate("N1RF>APRS,WIDE1-1::N0GW     :?aprst{9", 1, env);
    // An assertion that stops the test, because the lines below index into the list. The words in
    // order are the incoming record, the ack and its record, the local delivery, the message log,
    // then the reply to the query and its record.
    ASSERT_EQ(kinds(r), "db rf db local msglog rf db");
    EXPECT_EQ(acts(r)[1], (aprs_action{AACT_MSG_RF, "N0GW", "N1RF", "ack9", "", -1}));
    // The answer to ?APRST is the header of the query itself, up to but without the colon. The
    // query word is accepted in lower case.
    EXPECT_EQ(acts(r)[5].text, "PATH= N1RF>APRS,WIDE1-1");
    EXPECT_EQ(acts(r)[5].to, "N1RF");
    EXPECT_EQ(acts(r)[3].text, "?aprst{9");

    // The mailbox user acks as itself, upper case, on the path it came by.
    env.mbx = "n8mbx";
    r = aprs_gate("N9ZZZ>APRS,TCPIP*::n8mbx    :hi there{77", 0, env);
    ASSERT_EQ(kinds(r), "mbx msglog is");
    EXPECT_EQ(acts(r)[0].text, "hi there{77");
    // The message was addressed to n8mbx, yet the ack is sent as N8MBX.
    EXPECT_EQ(acts(r)[2], (aprs_action{AACT_MSG_IS, "N8MBX", "N9ZZZ", "ack77", "", -1}));

    // The client gets the whole line.
    env.client = "N9CLI";
    r = aprs_gate("N9ZZZ>APRS,TCPIP*::N9CLI    :x", 0, env);
    // The client receives the line with its header and an added newline, and not just the message
    // text as the mailbox does.
    EXPECT_EQ(acts(r)[0].text, "N9ZZZ>APRS,TCPIP*::N9CLI    :x\n");
    EXPECT_EQ(acts(r)[0].n, 3);

    // The text after the brace is the message number, cut to five characters. It also ends at a
    // closing brace, so {MM}AA gives ackMM, and at a line end. Without a brace, or with nothing
    // after it, there is nothing to ack.
    EXPECT_EQ(needmsgack("hello{12345678"), "ack12345");
    EXPECT_EQ(needmsgack("hello{MM}AA"), "ackMM");
    EXPECT_EQ(needmsgack("hello{12\n"), "ack12");
    EXPECT_EQ(needmsgack("hello"), "");
    EXPECT_EQ(needmsgack("hello{"), "");
}

// In local mode the gate only hands the mail over and passes the ack text along with it, instead
// of sending the ack itself.
TEST_F(Gate, EmailModesAndRefusals) {
    const char *line = "N1RF-9>APRS::EMAIL    :op@example.org see you{5";
    aprs_gate_result r = aprs_gate(line, 1, env);
    ASSERT_EQ(kinds(r), "email");
    EXPECT_EQ(acts(r)[0].from, "N1RF-9");
    EXPECT_EQ(acts(r)[0].text, "op@example.org see you{5");
    EXPECT_EQ(acts(r)[0].ack, "ack5");
    // The length of the header before the colon: 6 for N1RF-9, 1 for the separator and 4 for APRS,
    // so 11.
    EXPECT_EQ(acts(r)[0].n, static_cast<int>(strlen("N1RF-9>APRS")));

    env.dup = true; // a repeat is only acked, as from EMAIL
    r = aprs_gate(line, 1, env);
    ASSERT_EQ(kinds(r), "rf");
    EXPECT_EQ(acts(r)[0], (aprs_action{AACT_MSG_RF, "EMAIL", "N1RF-9", "ack5", "", -1}));
    env.dup = false;

    // Over the rate the mail is refused without even an ack, unlike a repeat, which is acked.
    env.rate = false;
    EXPECT_EQ(kinds(aprs_gate(line, 1, env)), "");
    env.rate = true;

    // Block neither handles the mail nor passes it upstream. Passthru below treats it like a
    // message to any other station: it goes upstream and nothing is done here.
    emailmode = MMODE_BLOCK;
    r = aprs_gate(line, 1, env);
    EXPECT_FALSE(r.gated);
    EXPECT_EQ(kinds(r), "");
    emailmode = MMODE_PASSTHRU;
    r = aprs_gate(line, 1, env);
    EXPECT_TRUE(r.gated);
    EXPECT_EQ(kinds(r), "");
}

// Uses r.acts directly, since kinds and acts leave out the log entries this test is about.
TEST_F(Gate, BadLinesLoggedWithReason) {
    aprs_badpackets = 1;
    const aprs_gate_result r = aprs_gate("N1RF>AP RS:>x", 1, env);
    ASSERT_EQ(r.acts.size(), 1u);
    EXPECT_EQ(r.acts[0].text, "Bad data (Source Path Header) from RF - N1RF>AP RS:>x");
    // The reason is also given in the result itself, and for lines from the Internet too.
    EXPECT_STREQ(aprs_gate("N1RF>APRS", 0, env).reason, "Truncated Packet");
}

// The line is rewritten in place. Source and destination stay, the Internet path is dropped as a
// whole and replaced by TCPIP and our call with a star, and a closing brace goes in front. A line
// that had no path ends up in the same form.
TEST_F(Gate, ThirdPartyForm) {
    std::string l = "N9ZZZ>APRS,TCPIP*,qAC,T2X::N1FWD    :hi{1";
    ASSERT_EQ(convert_3rd_party(l), 0);
    EXPECT_EQ(l, "}N9ZZZ>APRS,TCPIP,N0GW*::N1FWD    :hi{1");
    l = "N9ZZZ>APRS:>x";
    ASSERT_EQ(convert_3rd_party(l), 0);
    EXPECT_EQ(l, "}N9ZZZ>APRS,TCPIP,N0GW*:>x");
    l = "no separator";
    // Without a header there is nothing to rewrite, so the call fails and must leave the text as
    // it was.
    EXPECT_EQ(convert_3rd_party(l), -1);
    EXPECT_EQ(l, "no separator");

    // The recipient is the key for the RF rate limit per destination. For a message it is the
    // addressee without its padding, with or without a third-party header. Other good data counts
    // under DOD116, and data that does not fit its type gives an empty name.
    EXPECT_EQ(aprs_rf_recipient("}N9ZZZ>APRS,TCPIP,N0GW*::N1FWD    :hi{1"), "N1FWD");
    EXPECT_EQ(aprs_rf_recipient("}N4POS>APRS,TCPIP,N0GW*:=4903.50N/07201.75W-"), "DOD116");
    EXPECT_EQ(aprs_rf_recipient("}N9>APRS,TCPIP,N0GW*:Tfoo"), "");
    EXPECT_EQ(aprs_rf_recipient(":N1RF-9   :ack3"), "N1RF-9");
    EXPECT_EQ(aprs_rf_recipient("=4903.50N/07201.75W-"), "DOD116");
}

TEST_F(Gate, PasscodeAndLogon) {
    // Values from the APRS-IS hash (xastir's callpass agrees).
    EXPECT_EQ(aprs_passcode("N0CALL"), 13023);
    // The SSID and the case are no part of the hash, so this must equal the value for N0CALL.
    EXPECT_EQ(aprs_passcode("n0call-9"), 13023);
    // In automatic mode the logon line works the code out from the logon call. Any other setting
    // is sent as it stands, as the -1 below shows.
    Aprs_passcode = APRS_PASS_AUTO;
    EXPECT_EQ(aprs_logon_line(), "user N0GW pass " + std::to_string(aprs_passcode("N0GW")) + " vers LUMaprs 1.16+\n");
    Aprs_passcode = -1;
    EXPECT_EQ(aprs_logon_line(), "user N0GW pass -1 vers LUMaprs 1.16+\n");
    // The fixture does not reset the passcode setting, so it is put back by hand.
    Aprs_passcode = APRS_PASS_AUTO;
}

// feed returns true when a line is complete. The caller then takes the text and clears it before
// going on. The carriage return is left out, and an empty line is not reported.
TEST_F(Gate, LinesBoundedAt512) {
    aprs_linebuf lb;
    std::vector<std::string> got;
    auto feed = [&](const std::string &s) {
        for (char c : s)
            if (lb.feed(static_cast<unsigned char>(c))) {
                got.push_back(lb.line);
                lb.line.clear();
            }
    };
    feed("a>b:>x\r\n");
    feed(std::string(512, 'y') + "\n");
    // One character over the limit drops the whole line and not just its tail. It is counted once
    // in dropped, and the next line must come through intact.
    feed(std::string(513, 'z') + "\r\n");
    feed("c>d:>after\n\n");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "a>b:>x");
    EXPECT_EQ(got[1], std::string(512, 'y'));
    EXPECT_EQ(got[2], "c>d:>after");
    EXPECT_EQ(lb.dropped, 1u);
}

// Both rates are per minute and the clock is passed in as milliseconds, so no waiting is needed.
// At the start A and B take two each and C takes one, which uses up the total of 5, so D is
// refused although it has sent nothing.
TEST_F(Gate, RfRateLimits) {
    const int t = Aprs_rf_total_rate, d = Aprs_rf_dest_rate;
    Aprs_rf_total_rate = 5;
    Aprs_rf_dest_rate = 2;
    aprs_rf_rate_reset();
    int64_t now = 1000000;
    EXPECT_TRUE(aprs_rf_rate_ok("A", now));
    EXPECT_TRUE(aprs_rf_rate_ok("A", now));
    // A refusal uses up none of the total; otherwise only four messages would pass and C would be
    // refused below.
    EXPECT_FALSE(aprs_rf_rate_ok("A", now)); // per recipient
    EXPECT_TRUE(aprs_rf_rate_ok("B", now));
    EXPECT_TRUE(aprs_rf_rate_ok("B", now));
    EXPECT_TRUE(aprs_rf_rate_ok("C", now));
    EXPECT_FALSE(aprs_rf_rate_ok("D", now)); // in total
    now += 30000; // half a minute: one more for A, 2.5 in total
    EXPECT_TRUE(aprs_rf_rate_ok("A", now));
    // Half a minute gives A back 2 / 2 = 1 message, which the line above used. The total regained
    // 2.5, and 1.5 of it is left, enough for D.
    EXPECT_FALSE(aprs_rf_rate_ok("A", now));
    EXPECT_TRUE(aprs_rf_rate_ok("D", now));
    // Thousands of recipients keep the table bounded and still limit.
    Aprs_rf_total_rate = 0;
    for (int i = 0; i < 5000; i++)
        aprs_rf_rate_ok(std::to_string(i).c_str(), now);
    // With a total rate of 0 there is no overall limit, so a recipient not seen before still
    // passes after the 5000 calls.
    EXPECT_TRUE(aprs_rf_rate_ok("E", now));
    Aprs_rf_total_rate = t;
    Aprs_rf_dest_rate = d;
    aprs_rf_rate_reset();
}

// In bc_strs, 0 is the status and 1 the position for the Internet. In bc_version, 0 belongs to the
// Internet and 1 to RF, so the program name appears only in the Internet status here.
TEST_F(Gate, BeaconTexts) {
    bc_strs[0] = k_strdup("on the air");
    bc_strs[1] = k_strdup("4903.50N/07201.75W&igate");
    bc_version[0] = 1;
    bc_version[1] = 0;
    EXPECT_EQ(aprs_inet_pos(), "N0GW>DOD116:=4903.50N/07201.75W&igate\n");
    EXPECT_EQ(aprs_inet_stat(), "N0GW>DOD116:>LUMaprs 1.16+ on the air\n");
    EXPECT_EQ(aprs_rf_pos(), "=4903.50N/07201.75W&igate"); // falls back to the Internet text
    EXPECT_EQ(aprs_rf_stat(), ">on the air");
    k_free(bc_strs[1]);
    bc_strs[1] = k_strdup(std::string(63, 'p').c_str());
    // A position text of 63 characters gives no beacon at all instead of a shortened one, on both
    // sides. The 62 characters tried below are still accepted.
    EXPECT_EQ(aprs_inet_pos(), "");
    EXPECT_EQ(aprs_rf_pos(), "");
    k_free(bc_strs[1]);
    bc_strs[1] = k_strdup(std::string(62, 'p').c_str());
    EXPECT_NE(aprs_inet_pos(), "");
    // Taken by reference so that each slot itself becomes null after its string is freed.
    for (char *&s : bc_strs) {
        k_free(s);
        s = nullptr;
    }
    bc_version[1] = 1;

    wx_callsign = k_strdup("N0WX");
    wx_strs[1] = k_strdup("4903.50N/07201.75W_");
    // Only the position text is set, so one line comes out and no empty status. It is sent under
    // the weather call, with our own call in the path as the gate.
    const std::vector<std::string> wx = aprs_wx_lines();
    ASSERT_EQ(wx.size(), 1u);
    EXPECT_EQ(wx[0], "N0WX>DOD116,N0GW,I:!4903.50N/07201.75W_\n");
    k_free(wx_callsign);
    k_free(wx_strs[1]);
    // Cleared after freeing, because later code may read these globals and must find them unset.
    wx_callsign = wx_strs[1] = nullptr;
}

} // namespace
