// APRS decoding, station table, duplicate table, ingest lines, digipeater
// and the aprs commands.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "aprs/aprs.h"
#include "kernel/alloc.h"
#include "kernel/mbuf.h"
#include "support/ktest.h"

namespace {

// Gives the binary form of a callsign as a string of exactly ADDR_LEN bytes. The length is passed
// to the constructor because encoded address bytes need not be text and may hold a zero. A text
// setcall refuses is recorded as a failure, but the test goes on.
std::string addr(const char *text) {
    char a[ADDR_LEN];
    EXPECT_EQ(setcall(a, text), 0) << text;
    return std::string(a, ADDR_LEN);
}

// Builds a frame header as if it had come off the air. The first used entries of digis count as
// already passed: {"N0DIG", "WIDE2-1"} with used 1 means N0DIG has repeated the frame and WIDE2-1
// is next, which the ingest test expects as "N0DIG*,WIDE2-1". The list must fit the digis array of
// struct ax25.
struct ax25 header(const char *src, const char *dest, std::initializer_list<const char *> digis = {},
                   int used = 0) {
    struct ax25 h{};
    memcpy(h.source, addr(src).data(), ADDR_LEN);
    memcpy(h.dest, addr(dest).data(), ADDR_LEN);
    for (const char *d : digis)
        memcpy(h.digis[h.ndigis++], addr(d).data(), ADDR_LEN);
    h.nextdigi = used;
    h.cmdrsp = AX_COMMAND;
    return h;
}

// Feeds the station table directly, without an interface and without an information field to
// check, so a test chooses the data type by itself.
void upd(const struct ax25 &h, int dti) { update_aprshrd(&h, nullptr, dti); }

// Puts the AX.25 control byte 0x03 (UI) and the protocol byte 0xf0 (no layer 3) in front of the
// information, since the decoders under test take the frame from its control byte on.
std::string ui(const std::string &info) { return std::string("\x03\xf0", 2) + info; }

// Runs one Mic-E conversion under the given mode and folds the return value and the output text
// into one string: "0" when the frame is not taken, otherwise "1:" and the text. The global
// micemode is put back afterwards, so the call leaves no trace in the test around it.
std::string mice(const char *dest, const std::string &info, int mode = MICE_CONVERT) {
    const int saved = micemode;
    micemode = mode;
    std::string f = ui(info);
    // Starts empty so that a mode which recognises the frame but writes nothing shows as a bare
    // "1:".
    char out[MICE_OUT] = "";
    const int r = aprs_mice(addr(dest).data(), reinterpret_cast<const uint8_t *>(f.data()), f.size(), out);
    micemode = saved;
    return r ? std::string("1:") + out : "0";
}

// Puts the APRS globals into a known state before each test, because the code under test keeps its
// tables, flags and calls in globals that outlive a test.
class Aprs : public ::testing::Test {
protected:
    void SetUp() override {
        // Size 0 means no station table at all. A test that looks at the table or at lastrec has
        // to call init_aprshrd with a size first.
        init_aprshrd(0);
        aprs_dup_clear();
        dtiheard = 1;
        aprs_poe = 1;
        micemode = MICE_PASSTHRU;
        aprsdigi = 0;
        // The global owns its string, so the old one is released before the new one is stored.
        // Aprscall below holds the same call in binary form, and the two have to be set together.
        k_free(logon_callsign);
        logon_callsign = k_strdup("N0GW");
        setcall(Aprscall, "N0GW");
    }
    void TearDown() override {
        init_aprshrd(0);
        k_free(logon_callsign);
        logon_callsign = nullptr;
        memset(Aprscall, 0, ADDR_LEN);
        micemode = MICE_PASSTHRU;
        aprsdigi = 0;
    }
    // Turns a header and an information text into the line for the Internet side. An empty result
    // means the frame is not passed on, and optout may be left null when the caller has no
    // interest in it.
    std::string line(const struct ax25 &h, const std::string &info, int *optout = nullptr) {
        const std::string f = ui(info);
        return aprs_rfline(&h, nullptr, reinterpret_cast<const uint8_t *>(f.data()), f.size(), optout);
    }
};

// The destination carries the latitude, with letters from P standing for digits from 0: S32U6T
// reads 3 3 2 5 6 4, so 33 degrees 25.64 minutes. Whether a place holds a letter or a digit says
// more. The first three choose the message (S32 is M3, 332 is M7, PPP is M0), the fourth north or
// south, the fifth adds 100 degrees of longitude, and the sixth gives west or east.
TEST_F(Aprs, MicEConversionTable) {
    // "`" then longitude 71 25.21 (d+28, m+28, h+28), speed/course, symbol, table.
    const std::string lon71 = std::string("`") + char(71 + 28) + char(25 + 28) + char(21 + 28);
    // Every value is sent with 28 added. Here they are 1, 1 and 34: the first gives 1 * 10 knots,
    // the second splits into 0 more knots and 1 hundred degrees, and the third adds 34, so the
    // text reads 134/010.
    const std::string spd = std::string() + char(1 + 28) + char(0 + 28 + 1) + char(34 + 28); // 10 kn, 134
    struct Case {
        const char *dest;
        std::string info;
        const char *want;
    } cases[] = {
        {"S32U6T", lon71 + spd + ">/]", "1:=3325.64N/07125.21W>134/010/Mic-E/M3/Returning"},
        {"S32U6T", lon71 + spd + ">/x", "1:!3325.64N/07125.21W>134/010/Mic-E/M3/Returning"},
        {"332U65", lon71 + spd + ">/", "1:!3325.65N/07125.21E>134/010/Mic-E/M7/Emergency"},
        {"PPPU65", lon71 + spd + ">/", "1:!0005.65N/07125.21E>134/010/Mic-E/M0/Off Duty"},
        {"S32565", lon71 + spd + ">\\", "1:!3325.65S\\07125.21E>134/010/Mic-E/M3/Returning"},
        // Longitude offset (+100): 112 degrees comes as 12+28.
        {"S32UV5", std::string("`") + char(12 + 28) + char(65 + 28) + char(0 + 28) + spd + ">/",
         "1:!3325.65N/11205.00E>134/010/Mic-E/M3/Returning"},
        // 180..189 less 80 gives 100..109 degrees; minutes >= 60 less 60.
        {"S32UV5", std::string("`") + char(85 + 28) + char(65 + 28) + char(0 + 28) + spd + ">/",
         "1:!3325.65N/10505.00E>134/010/Mic-E/M3/Returning"},
        // 190..199 less 190: 0..9 degrees.
        {"S32UV5", std::string("`") + char(92 + 28) + char(65 + 28) + char(0 + 28) + spd + ">/",
         "1:!3325.65N/00205.00E>134/010/Mic-E/M3/Returning"},
        // Course 400 or more (radios add 4 to DC): 400 less.
        {"S32U65", lon71 + char(1 + 28) + char(41 + 28) + char(34 + 28) + ">/",
         "1:!3325.65N/07125.21E>134/014/Mic-E/M3/Returning"},
        // Speed 800 or more: 800 less.
        {"S32U65", lon71 + char(81 + 28) + char(0 + 28) + char(5 + 28) + ">/",
         "1:!3325.65N/07125.21E>005/010/Mic-E/M3/Returning"},
        // Rejected: custom message letters, a "Z" digit, a ':' digit,
        // latitude minutes 60, short information, longitude minutes 70,
        // hundredths 100, a byte below 28, a control symbol, not Mic-E.
        {"A32U65", lon71 + spd + ">/", "0"},
        {"Z32U65", lon71 + spd + ">/", "0"},
        {"S3:U65", lon71 + spd + ">/", "0"},
        {"S36U05", lon71 + spd + ">/", "0"},
        {"S32U65", lon71 + spd + ">", "0"},
        {"S32U65", std::string("`") + char(71 + 28) + char(70 + 28) + char(21 + 28) + spd + ">/", "0"},
        {"S32U65", std::string("`") + char(71 + 28) + char(25 + 28) + char(100 + 28) + spd + ">/", "0"},
        {"S32U65", std::string("`") + char(20) + char(25 + 28) + char(21 + 28) + spd + ">/", "0"},
        {"S32U65", std::string("`") + char(5 + 28) + char(25 + 28) + char(21 + 28) + spd + ">/", "0"},
        {"S32U65", std::string("`") + char(71 + 28) + char(5 + 28) + char(21 + 28) + spd + ">/", "0"},
        {"S32U65", lon71 + spd + "\n/", "0"},
        {"S32U65", "!" + lon71.substr(1) + spd + ">/", "0"},
        {"APRS", lon71 + spd + ">/", "0"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mice(c.dest, c.info), c.want) << c.dest << " " << c.info;
    // Passthru recognises without converting.
    EXPECT_EQ(mice("S32U6T", lon71 + spd + ">/]", MICE_PASSTHRU), "1:");
}

// An entry matches when the call begins with it, so N0K takes N0KRV but not the shorter N0, and
// case makes no difference. A star stands for a character that has to be there: W*1 takes WA1XY,
// where A faces the star, but neither WB2, which lacks the 1, nor W, which ends too soon.
TEST_F(Aprs, CallsignListsMatchPrefixesAndStars) {
    // These are arrays and not literals because the list is made of plain char pointers. The list
    // ends at its null entry, so that entry must stay last.
    char a[] = "N0K", b[] = "W*1", c[] = "KB2ABC";
    char *list[] = {a, b, c, nullptr};
    struct {
        const char *call;
        int want;
    } cases[] = {{"N0KRV", 1}, {"N0K", 1}, {"N0", 0}, {"WA1XY", 1}, {"W", 0}, {"WB2", 0},
                 {"KB2ABC-9", 1}, {"n0krv", 1}, {"", 0}};
    for (auto &t : cases)
        EXPECT_EQ(callsign_in_list(list, t.call), t.want) << t.call;
    char s[] = "W*";
    char *l2[] = {s, nullptr};
    EXPECT_EQ(callsign_in_list(l2, "W"), 0); // a star facing the end does not match
    // A list that was never set up matches nothing.
    EXPECT_EQ(callsign_in_list(nullptr, "W"), 0);
}

// The line is source, destination, path, gate mark, information and a newline, with a star after
// the digipeater that was passed. The rows with an empty result show the reasons to drop a frame:
// a destination that is not APRS, data that does not fit its type, an opt-out word in the path, or
// our own call as the source.
TEST_F(Aprs, IngestLines) {
    // A table is needed here because the opt-out flag is read back from the station entry after
    // the loop.
    init_aprshrd(10);
    struct Case {
        struct ax25 h;
        std::string info;
        std::string want;
        int optout;
    } cases[] = {
        {header("N1ABC-9", "APRS", {"N0DIG", "WIDE2-1"}, 1), "!4903.50N/07201.75W-hi",
         "N1ABC-9>APRS,N0DIG*,WIDE2-1,N0GW,I:!4903.50N/07201.75W-hi\n", 0},
        // The information field ends at CR, LF or NUL.
        {header("N1ABC", "BEACON"), ">status\r\nN9BAD>APRS:!fake", "N1ABC>BEACON,N0GW,I:>status\n", 0},
        {header("N1ABC", "ID"), std::string(">a\0b", 4), "N1ABC>ID,N0GW,I:>a\n", 0},
        // Our own tocall is an APRS destination.
        {header("N2PEER", "DOD116"), ">peer", "N2PEER>DOD116,N0GW,I:>peer\n", 0},
        // Not APRS, bad type, bad data for the type.
        {header("N1ABC", "CQ"), ">x", "", 0},
        {header("N1ABC", "APRS"), "Xjunk", "", 0},
        {header("N1ABC", "APRS"), "Tnope", "", 0},
        {header("N1ABC", "APRS"), "@x", "", 0},
        // Opted out, and our own frame.
        {header("N1ABC", "APRS", {"RFONLY"}), ">x", "", 1},
        {header("N1ABC", "APRS", {"WIDE1-1", "NOGATE"}), ">x", "", 1},
        {header("N0GW", "APRS"), ">mine", "", 0},
    };
    for (Case &c : cases) {
        // Preset to a value the call does not give, so the rows that expect 0 also prove that it
        // is written.
        int optout = -1;
        EXPECT_EQ(line(c.h, c.info, &optout), c.want) << c.info;
        EXPECT_EQ(optout, c.optout) << c.info;
    }
    // The opted-out station is in the table with its flag set.
    ASSERT_NE(lastrec, nullptr);
    // Our own frame is the last row, after the opted-out ones, so this also relies on that frame
    // leaving lastrec where it was.
    EXPECT_EQ(lastrec->flags & 1, 1);

    // Without the gate mark.
    aprs_poe = 0;
    // With the mark off, nothing stands between the destination and the colon. The destination
    // begins with APZ, so this also shows that the check on destinations does not take the word
    // APRS alone.
    EXPECT_EQ(line(header("N1ABC", "APZ001"), ">x"), "N1ABC>APZ001:>x\n");
    // A long field is cut so the line stays within bounds.
    EXPECT_EQ(line(header("N1ABC", "APZ001"), ">" + std::string(400, 'y')).size(), size_t(APRS_LINE));
}

// One Mic-E frame under the three modes. Convert rewrites both the destination, to DOD116, and the
// information; passthru keeps both byte for byte; ignore gives no line at all.
TEST_F(Aprs, MicEIngestByMode) {
    // The same nine information bytes as in the first row of the conversion table, so the
    // converted text must come out the same.
    const std::string info = std::string("`") + char(71 + 28) + char(25 + 28) + char(21 + 28) + char(1 + 28) +
                             char(1 + 28) + char(34 + 28) + ">/]";
    aprs_poe = 0;
    micemode = MICE_CONVERT;
    EXPECT_EQ(line(header("N1MIC-7", "S32U6T", {"WIDE1-1"}), info),
              "N1MIC-7>DOD116,WIDE1-1:=3325.64N/07125.21W>134/010/Mic-E/M3/Returning\n");
    micemode = MICE_PASSTHRU;
    EXPECT_EQ(line(header("N1MIC-7", "S32U6T"), info), "N1MIC-7>S32U6T:" + info + "\n");
    micemode = MICE_IGNORE;
    EXPECT_EQ(line(header("N1MIC-7", "S32U6T"), info), "");
    // Ignore is meant for Mic-E alone. With an ordinary type byte and destination the same bytes
    // still pass, even though the rest is no readable position.
    EXPECT_EQ(line(header("N1MIC-7", "APRS"), "!" + info.substr(1)), "N1MIC-7>APRS:!" + info.substr(1) + "\n");
}

// With dtiheard on, an entry is keyed by callsign and kind of data; with it off, by callsign
// alone. The calls follow a table of three slots as it fills: N1A with '!' in slot 0, N1A with ':'
// in slot 1, N1B-5 in slot 2.
TEST_F(Aprs, StationTableKeysEvictsAndLists) {
    init_aprshrd(3);
    upd(header("N1A", "APRS"), '!');
    upd(header("N1A", "APRS"), ':');
    EXPECT_EQ(get_topcnt(), 2); // positions and messages: two entries
    upd(header("N1A", "APRS"), '!');
    // Two and not three, because the ':' frame was counted in its own entry. Hearing '!' again
    // also makes slot 1 the oldest, which decides what is replaced below.
    EXPECT_EQ(aprshrd[0].packets, 2);
    upd(header("N1B-5", "APRS", {"N0DIG", "WIDE2"}, 1), '>');
    EXPECT_EQ(get_topcnt(), 3);
    // Full: the least recently heard (N1A ':') is overwritten in place.
    upd(header("N1C", "APRS"), '=');
    EXPECT_EQ(get_topcnt(), 3);
    char buf[AXBUF];
    // N1C sits in slot 1, where N1A with ':' was. Entries keep their slots, so an index stays good
    // until its station is replaced.
    EXPECT_STREQ(pax25(buf, aprshrd[1].callsign), "N1C");
    const std::string t = aprshrd_text();
    EXPECT_NE(t.find("\nAPRS traffic heard:\nCallsign      DTI     Since     Pkts  Other Info (I=Interface, P=Path)\n"),
              std::string::npos);
    EXPECT_NE(t.find("n1a            !    "), std::string::npos) << t;
    // The listing shows calls in lower case, and the star marks the digipeater the frame had
    // already passed.
    EXPECT_NE(t.find("P n0dig* wide2\n"), std::string::npos) << t;
    // The table is made anew after the switch, since entries stored under the old key would
    // otherwise be mixed with the new ones.
    dtiheard = 0;
    init_aprshrd(5);
    EXPECT_EQ(aprshrd_text(), "\nNo APRS traffic heard so far\n\n");
    upd(header("N1A", "APRS"), '!');
    upd(header("N1A", "APRS"), ':');
    EXPECT_EQ(get_topcnt(), 1);
    EXPECT_NE(aprshrd_text().find("n1a           n/a   "), std::string::npos);
    // Size 0 is reported differently from a table that is merely empty, in the text listing as
    // well as on the web page.
    init_aprshrd(0);
    EXPECT_EQ(aprshrd_text(), "\nAPRS heard table not configured\n\n");
    std::string web;
    build_14501_aprshrd(web);
    EXPECT_EQ(web, "<h4>APRS heard table not configured</h4>");
}

// A result of 1 means the same source and text were seen within the window, given in seconds; 0
// means new, and the packet is remembered. One changed letter, hello to hellp, is enough to count
// as new.
TEST_F(Aprs, DuplicatesExpireAndSurviveAFullTable) {
    EXPECT_EQ(aprs_dup("N1A", "hello", 30), 0);
    EXPECT_EQ(aprs_dup("N1A", "hello", 30), 1);
    EXPECT_EQ(aprs_dup("N1A", "hellp", 30), 0);
    EXPECT_EQ(aprs_dup("N1A", "x", 0), 0); // window 0: never a duplicate
    EXPECT_EQ(aprs_dup("N1A", "x", 0), 0);
    // 25 distinct packets: the table is full, yet the newest are still caught.
    for (int i = 0; i < 25; i++)
        EXPECT_EQ(aprs_dup("N1B", std::to_string(i).c_str(), 30), 0);
    // Only the last five of the 25 are asked for again. Older ones may have been pushed out, and
    // the rule tested is that a full table still takes in new packets.
    for (int i = 20; i < 25; i++)
        EXPECT_EQ(aprs_dup("N1B", std::to_string(i).c_str(), 30), 1) << i;
    // The checksum of a known string (RFC 1662 FCS of "123456789" is 0x906e).
    EXPECT_EQ(static_cast<uint16_t>(~aprs_fcs("123456789", 9)), 0x906e);
}

// aprs_digi rewrites the digipeater address in place and returns whether to repeat. WIDE3-3
// becomes WIDE3-2 with nomark 1, since hops are left and the entry must stay usable for the next
// station. WIDE3-1 becomes WIDE3 with nomark 0, as its last hop is spent. WIDE3 with no hops,
// WIDE8-2 and WIDEX-1 are left alone.
TEST_F(Aprs, DigipeaterWideN) {
    const std::string f = ui(">status");
    // The test keeps this buffer: aprs_digi only reads the payload, so one buffer serves every row
    // and is released at the end.
    struct mbuf *bp = qdata(f.data(), static_cast<uint16_t>(f.size()));
    struct Case {
        const char *digi;
        int repeat, nomark;
        const char *after;
    } cases[] = {
        {"WIDE3-3", 1, 1, "WIDE3-2"}, {"WIDE3-1", 1, 0, "WIDE3"}, {"WIDE", 1, 0, "WIDE"},
        {"WIDE3", 0, 0, "WIDE3"},     {"WIDE8-2", 0, 0, "WIDE8-2"}, {"RELAY", 0, 0, "RELAY"},
        {"WIDEX-1", 0, 0, "WIDEX-1"},
    };
    aprsdigi = 1;
    for (const Case &c : cases) {
        // Every row has the same source and payload, so without this the duplicate check would
        // refuse the rows after the first one repeated.
        aprs_dup_clear();
        struct ax25 h = header("N1A", "APRS", {c.digi});
        int nomark = -1;
        EXPECT_EQ(aprs_digi(&h, h.digis[0], &nomark, bp), c.repeat) << c.digi;
        EXPECT_EQ(nomark, c.nomark) << c.digi;
        char buf[AXBUF];
        EXPECT_STREQ(pax25(buf, h.digis[0]), c.after);
    }
    // Once within the window; a different payload is repeated; flag off: never.
    aprs_dup_clear();
    struct ax25 h = header("N1A", "APRS", {"WIDE2-2"});
    int nomark;
    EXPECT_EQ(aprs_digi(&h, h.digis[0], &nomark, bp), 1);
    // The header is built again because the call above changed its digipeater. It now looks like
    // the same packet heard back with one hop less, and it is refused, so the path is no part of
    // what makes a duplicate.
    h = header("N1A", "APRS", {"WIDE2-1"});
    EXPECT_EQ(aprs_digi(&h, h.digis[0], &nomark, bp), 0);
    const std::string f2 = ui(">other");
    struct mbuf *bp2 = qdata(f2.data(), static_cast<uint16_t>(f2.size()));
    EXPECT_EQ(aprs_digi(&h, h.digis[0], &nomark, bp2), 1);
    aprsdigi = 0;
    h = header("N1A", "APRS", {"WIDE2-2"});
    EXPECT_EQ(aprs_digi(&h, h.digis[0], &nomark, bp2), 0);
    free_p(bp);
    free_p(bp2);
}

// Adds the command interpreter with captured output to the clean APRS state. TearDown undoes the
// steps in reverse, ending the capture before the APRS globals are released.
class AprsCmd : public Aprs {
protected:
    void SetUp() override {
        Aprs::SetUp();
        ktest_init();
        ktest_settle();
        ktest_capture_begin();
    }
    void TearDown() override {
        ktest_capture_end();
        Aprs::TearDown();
    }
};

// The rows are one session and their order matters: a row that sets something answers with an
// empty text, and a later row reads the value back. Flag names and modes are taken in either case,
// and the calls in the list come back in upper case.
TEST_F(AprsCmd, CommandsAndTheirTexts) {
    struct {
        const char *cmd, *want;
    } cases[] = {
        {"aprs flags", "-debug -badpackets -monitor +poe +dtiheard +bconlyifhrd -digi\n"},
        {"aprs flags +DIGI -poe +debug", ""},
        {"aprs flags", "+debug -badpackets -monitor -poe +dtiheard +bconlyifhrd +digi\n"},
        {"aprs flags -digi +poe -debug", ""},
        {"aprs calls", "Usage: aprs calls [fwdtorf|bantorf|ignorerf|postorf|stattorf|wxtorf] *[callsign &| pattern list]\n"
                       "       aprs calls ip45845 *[list of ip addresses allowed msg'ng]\n"},
        {"aprs calls fwdtorf n0k* w1aw", ""},
        {"aprs calls fwdtorf", "N0K* W1AW \n"},
        {"aprs hsize", "use: aprs hsize [max entries in aprs heard table]\ncurrently: 0\n"},
        {"aprs hsize 50", ""},
        {"aprs hsize", "use: aprs hsize [max entries in aprs heard table]\ncurrently: 50\n"},
        {"aprs mice", "use: aprs mice [ignore|passthru|convert]\ncurrently: passthru\n"},
        {"aprs mice CONVERT", ""},
        {"aprs mice", "use: aprs mice [ignore|passthru|convert]\ncurrently: convert\n"},
        {"aprs mice passthru", ""},
        {"aprs email", "use: aprs email [passthru|local|block]\ncurrently: local\n"},
        {"aprs interface", "use: aprs interface [port]\ncurrently: not defined\n"},
        {"aprs contact", "use: aprs contact [t|m|h] [contact information]\ncurrently: t not defined\n"},
        {"aprs contact m sysop@example.org", ""},
        {"aprs contact", "use: aprs contact [t|m|h] [contact information]\ncurrently: m sysop@example.org\n"},
        {"aprs logon n0krv-10", ""},
        {"aprs logon", "use: aprs logon [callsign]\ncurrently: N0KRV-10\n"},
        {"aprs logon toolongcall", "APRS setcall failed [toolongcall]\n"},
        {"aprs log", "use: aprs log [path or filename | off]\ncurrently: off\n"},
        {"aprs log off", "already off\n"},
        {"aprs listen", "use: aprs listen [on|off]\ncurrently: Off\n"},
        {"aprs locator", "use: aprs locator [url]\ncurrently: not defined\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(ktest_command(c.cmd), c.want) << c.cmd;
    // Logon keeps a lower-case copy of the call as well, and the refused toolongcall has changed
    // neither form.
    EXPECT_EQ(lwrlogoncall, std::string("n0krv-10"));
    const std::string st = ktest_command("aprs status");
    // The uptime differs from run to run, so the text is checked in two pieces around it. The
    // second piece says that no traffic was heard, and not that the table is missing, because
    // hsize 50 is still in force.
    EXPECT_EQ(st.rfind("Ver: LUMaprs 1.16+, Uptime: ", 0), 0u) << st;
    EXPECT_NE(st.find(", Call: N0KRV-10, Interface: not defined\n\nNo APRS traffic heard so far\n\n"),
              std::string::npos) << st;
    ktest_command("aprs hsize 0");
    ktest_command("aprs calls fwdtorf");
}

} // namespace

namespace {

// Unlike the Aprs fixture, this one resets no APRS globals. What a command sets here stays set
// until the test undoes it.
class AprsTables : public ::testing::Test {
protected:
    void SetUp() override {
        ktest_init();
        ktest_settle();
        ktest_capture_begin();
    }
    void TearDown() override { ktest_capture_end(); }
};

// The server table holds four entries. After second.example is deleted, rotate.aprs.net with a, b
// and c fills it, so d is refused. Clients are added and listed apart from the servers.
TEST_F(AprsTables, ServersClientsBeaconsAndWeather) {
    struct {
        const char *cmd, *want;
    } cases[] = {
        {"aprs server add rotate.aprs.net 14580", ""},
        {"aprs server add second.example 10152 0", ""},
        {"aprs server list", "\nCurrent server list\nrotate.aprs.net      14580\nsecond.example       10152\n"},
        {"aprs server delete nothere", "could not find entry to delete.\n"},
        {"aprs server delete second.example", ""},
        {"aprs server add a 1", ""},
        {"aprs server add b 2", ""},
        {"aprs server add c 3", ""},
        {"aprs server add d 4", "no more room for new entries.\n"},
        {"aprs server frob", "usage: aprs server [add|delete|list|kick] *[parameters]\n"},
        {"aprs client add 192.0.2.7 300", ""},
        {"aprs client list", "\nCurrent client list\n192.0.2.7            14825\n"},
        {"aprs bc", "Usage: aprs bc [ver|rfver] [on|off]\n       aprs bc [stat|pos|rfstat|rfpos] [data]\n"
                    "       aprs bc [timer|rftimer] [minutes]\n"},
        {"aprs bc POS 4903.50N/07201.75W-", ""},
        {"aprs bc rftimer 30", ""},
        {"aprs bc ver off", ""},
        {"aprs wx call n0wx", ""},
        {"aprs wx timer 10", ""},
        {"aprs wx", "Usage: aprs wx call [callsign]\n       aprs wx [stat|pos] [data]\n"
                    "       aprs wx [timer] [minutes]\n       aprs wx data [filename]\n\n"
                    "NOTE : Wx to RF not implemented (yet) !!!\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(ktest_command(c.cmd), c.want) << c.cmd;
    // Index 1 differs by array: in bc_strs it is the position text, in bc_timers the RF timer.
    // Timers are given in minutes and kept in milliseconds, so 30 becomes 1800000.
    EXPECT_STREQ(bc_strs[1], "4903.50N/07201.75W-");
    EXPECT_EQ(bc_timers[1], 30 * 60000L);
    EXPECT_EQ(bc_version[0], 0);
    EXPECT_STREQ(wx_callsign, "N0WX");
    EXPECT_EQ(wx_timers, 600000L);
    EXPECT_EQ(anetsrv[1].info_port, 14501);
    const std::string st = ktest_command("aprs status");
    // The expected text stops after the port because the columns behind it depend on the state of
    // the connection.
    EXPECT_NE(st.find("\nServer connection:\n     Server            Port  Connected   Pkts In   Bytes     Pkts Out  Bytes\n"
                      "  rotate.aprs.net      14580 "), std::string::npos) << st;
    EXPECT_NE(st.find("\nClient connections:\n    User       Server       Port  Connected   Pkts  Bytes In   Pkts  Bytes Out\n"
                      "            192.0.2.7       14825 "), std::string::npos) << st;
    // Deletes the entries that were really added, so the tables are empty for later tests. There
    // is no d here, as it was refused.
    for (const char *c : {"aprs server delete rotate.aprs.net", "aprs server delete a", "aprs server delete b",
                          "aprs server delete c", "aprs client delete 192.0.2.7"})
        EXPECT_EQ(ktest_command(c), "") << c;
}

} // namespace

namespace {

// Uses the real clock and no fixture, so it clears the duplicate table itself.
TEST(AprsDup, ReArmsAfterItsWindow) {
    aprs_dup_clear();
    EXPECT_EQ(aprs_dup("N1Z", "payload", 1), 0);
    EXPECT_EQ(aprs_dup("N1Z", "payload", 1), 1);
    // time() counts whole seconds, so waiting for the next tick could end after a moment. Two
    // ticks take more than one second: a start at 100.9 ends at 102.0, which is 1.1 seconds and
    // past the window.
    const time_t t0 = time(nullptr);
    while (time(nullptr) < t0 + 2)
        usleep(50000);
    EXPECT_EQ(aprs_dup("N1Z", "payload", 1), 0);
    // The packet accepted after the wait opened a new window, so its repeat is caught again.
    EXPECT_EQ(aprs_dup("N1Z", "payload", 1), 1);
}

TEST_F(AprsTables, LogEntriesAndOnOff) {
    // An array, because mkdtemp writes the chosen name over the X characters.
    char tmpl[] = "/tmp/krov-aprslog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/aprs.log";
    EXPECT_EQ(ktest_command("aprs log " + path), "");
    EXPECT_EQ(ktest_command("aprs log " + path), "already on, turn it off first\n");
    EXPECT_EQ(ktest_command("aprs log"), "use: aprs log [path or filename | off]\ncurrently: " + path + "\n");
    // Makes N0GW our own call, so the frame below counts as sent by us and is dropped with a log
    // entry.
    EXPECT_EQ(ktest_command("aprs logon N0GW"), "");
    aprs_debug = 1;
    struct ax25 h = header("N0GW", "APRS");
    const std::string f = ui(">mine");
    EXPECT_EQ(aprs_rfline(&h, nullptr, reinterpret_cast<const uint8_t *>(f.data()), f.size(), nullptr), "");
    aprs_debug = 0;
    // Logging is turned off before the file is opened for reading, so the entry does not have to
    // be read from a log still in use.
    EXPECT_EQ(ktest_command("aprs log off"), "");
    FILE *fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char buf[256] = "";
    ASSERT_NE(fgets(buf, sizeof buf, fp), nullptr);
    fclose(fp);
    // ctime text without its newline, then the message.
    EXPECT_TRUE(std::string(buf).find(" - dropping a packet originated by us\n") == 24) << buf;
    // The fixture does not reset the call, so what logon set is released here and both forms are
    // cleared together.
    k_free(logon_callsign);
    logon_callsign = nullptr;
    memset(Aprscall, 0, ADDR_LEN);
    ktest_rmtree(tmpl);
}

} // namespace
