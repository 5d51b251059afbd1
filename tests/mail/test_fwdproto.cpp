// Offer lines (address cutting, BID rules, plain and FBB forms), FBB
// proposal parsing, the "F>" checksum and "FS" answers.
#include <gtest/gtest.h>

#include <string>

#include "mail/fwdproto.h"

TEST(FwdProto, Crc16AndTime) {
    // fwd_crc16 returns its register before the closing inversion, so the test inverts it. The
    // cast drops the high bits that ~ sets once the value has been promoted to int.
    EXPECT_EQ(static_cast<uint16_t>(~fwd_crc16("123456789")), 0x906E); // the X.25 check value
    // 1766635920 is midnight UTC on 25 December 2025 plus 15120 s, and 15120 s is 4 h 12 min,
    // hence 251225/0412z.
    EXPECT_EQ(mbxtime(1766635920), "251225/0412z");
}

TEST(FwdProto, OfferLines) {
    struct {
        const char *name;
        int sid;
        bool pub;
        const char *opt, *to, *from, *mid;
        char type, status;
        // 0 means the message is offered and line must match exactly; -1 means it is passed over,
        // and line is then not compared.
        int rc;
        const char *line;
    } cases[] = {
        {"plain personal, own id, no BID without sid m", 0x0001, false, "", "bob@n0abc.#ne.usa", "alice@n0krv.ampr.org",
         "1234567@n0krv.ampr.org", 'P', 0, 0, "SP bob @ n0abc < alice \n"},
        {"bulletin to a BBS gets the own BID", 0x0001 | 0x0004, true, "", "all@ww", "alice@n0krv.ampr.org",
         "1234567@n0krv.ampr.org", 'B', 0, 0, "SB all @ ww < alice $34567_n0krv\n"},
        {"received BID passes on", 0x0001, false, "", "bob@n0abc", "x@y", "4711_N1XYZ@n1xyz.bbs", 'P', 0, 0,
         "SP bob @ n0abc < x $4711_N1XYZ\n"},
        {"destination override, hierarchical kept", 0x0105, true, "ALLUK@GBR.EU", "all", "alice", "9@n0krv.ampr.org",
         'B', 0, 0, "SB ALLUK @ GBR.EU < alice $9_n0krv\n"},
        {"long user replaced by the area", 0x0101, true, "", "everybody@ww", "alice", "9@n0krv.ampr.org", 'B', 0, 0,
         "SB genera @ genera < alice $9_n0krv\n"},
        {"user%host@relay, bang sender", 0x0001, false, "", "bob%n0abc@relay", "gw!hop!carolineX@x",
         "", 'P', 0, 0, "SP bob @ n0abc < caroli \n"},
        {"bang destination", 0, false, "", "a!b!cd", "z", "", 'P', 0, 0, "SP cd @ b < z \n"},
        {"no host", 0, false, "", "bob", "z", "", 'P', 0, 0, "SP bob < z \n"},
        {"came from this BBS", 0x0001, true, "", "all@ww", "bob@N0ABC.#NE", "1@n0abc.bbs", 'B', 0, -1, ""},
        {"held", 0x0001, true, "", "all@ww", "bob", "1@x", 'B', 8, -1, ""},
        {"read private", 0x0001, false, "", "bob", "z", "", 'P', 2, -1, ""},
        {"read public is fine", 0x0001, true, "", "all", "z", "1@n0krv.ampr.org", 'B', 2, 0, "SB all < z $1_n0krv\n"},
        {"FBB compressed", 0x0845, true, "", "all@ww", "alice", "4711_N1XYZ@n1xyz.bbs", 'B', 0, 0,
         "FA B alice ww all 4711_N1XYZ 1500\n"},
        {"FBB plain, BBS defaults to the peer", 0x0805, false, "", "bob", "alice", "12@n0krv.ampr.org", 'P', 0, 0,
         "FB P alice n0abc bob 12_n0krv 1500\n"},
        {"FBB without BID is not offered", 0x0805, false, "", "bob", "alice", "", 'P', 0, -1, ""},
    };
    for (auto &c : cases) {
        // The second field is the area. It shows only in the long user row, where "everybody" does
        // not fit and "general", cut to six characters, gives "genera" on both sides of the "@".
        fwdctx ctx{"n0abc", "general", c.pub, c.sid, c.opt, "n0krv.ampr.org", ""};
        // The size is 1500 for the whole table, so the FBB lines end in 1500 while the plain S
        // lines carry no size.
        fwdmsg m{c.to, c.from, c.mid, c.type, c.status, 1500};
        fwdoffer o;
        EXPECT_EQ(fwd_makeoffer(ctx, m, o), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(o.line, c.line) << c.name;
        }
    }
    // A foreign message id gets a CRC BID, cut to 12 after "$".
    fwdctx ctx{"n0abc", "general", true, 0x0001, "", "n0krv.ampr.org", ""};
    fwdmsg m{"all", "somebody@far.net", "abc@far.net", 'B', 0, 10};
    fwdoffer o;
    ASSERT_EQ(fwd_makeoffer(ctx, m, o), 0);
    EXPECT_TRUE(o.madebid);
    // 13 is the "$" plus twelve characters.
    EXPECT_LE(o.bid.size(), 13u);
    // The second argument carries the CRC on from the id into the destination, so the BID depends
    // on both.
    uint16_t crc = fwd_crc16("all", fwd_crc16("$abc@far.net"));
    // The parts are "$", the inverted CRC in decimal (at most five digits) and the first six
    // letters of the sender. That is at most 12 characters, so the cut to 13 does not bite here.
    EXPECT_EQ(o.bid, ("$" + std::to_string(static_cast<uint16_t>(~crc)) + "somebo").substr(0, 13));
}

TEST(FwdProto, FbbProposals) {
    fbbpacket p;
    // The fields are command, type, sender, BBS, addressee, BID and size; the parser joins
    // addressee and BBS, so WW and ALL come out as ALL@WW.
    ASSERT_EQ(fbb_parse_proposal("FA B N1XYZ WW ALL 4711_N1XYZ 1234", p), 0);
    EXPECT_EQ(p.type, 'B');
    EXPECT_EQ(p.to, "ALL@WW");
    EXPECT_EQ(p.from, "N1XYZ");
    EXPECT_EQ(std::string(p.bid), "4711_N1XYZ");
    EXPECT_EQ(p.size, 1234);
    EXPECT_EQ(std::string(p.fbbcmd), "FA");
    // In order: no size, a doubled blank, an unsupported command, a type of two letters, a BID of
    // 13 characters, and two sizes with something after the digits.
    const char *bad[] = {"FA B N1XYZ WW ALL 4711_N1XYZ", "FA B  N1XYZ WW ALL 4711 12", "FC B A B C D 1",
                         "FA BB A B C D 1", "FA B A B C 1234567890123 1", "FA B A B C D 1x", "FA B A B C D 1,"};
    for (const char *b : bad)
        EXPECT_EQ(fbb_parse_proposal(b, p), -1) << b;
    // The checksum counts each line with a CR; "F> hh" must bring it to 0.
    unsigned sum = fbb_linesum("FB P A B C 1_X 5") + fbb_linesum("FA B N1XYZ WW ALL 4711_N1XYZ 1234");
    char ok[16], wrong[16];
    // With a low byte of 0x34 the line is "F> CC", since 0x34 + 0xCC = 0x100. The outer mask turns
    // 256 into 00 when the sum is already 0.
    snprintf(ok, sizeof(ok), "F> %02X", (256 - (sum & 0xff)) & 0xff);
    snprintf(wrong, sizeof(wrong), "F> %02X", (257 - (sum & 0xff)) & 0xff);
    unsigned got = 0;
    EXPECT_EQ(fbb_checkf(ok, sum, &got), 0);
    EXPECT_EQ(fbb_checkf(wrong, sum, &got), -1);
    // A bare "F>" carries no checksum and is accepted whatever the sum is.
    EXPECT_EQ(fbb_checkf("F>", sum, &got), 0);
    // Answers.
    fbbpacket props[3];
    char badc = 0;
    EXPECT_EQ(fbb_parse_fs("FS +-=", props, 3, &badc), 0);
    EXPECT_EQ(props[0].k_accept, 2);
    EXPECT_EQ(props[1].k_accept, 1);
    EXPECT_EQ(props[2].k_accept, 3);
    // Too few or too many answers for the three proposals give -2, as an unknown answer character
    // does; -1 is kept for a line that is not an FS line.
    EXPECT_EQ(fbb_parse_fs("FS ++", props, 3, &badc), -2);
    EXPECT_EQ(fbb_parse_fs("FS ++++", props, 3, &badc), -2);
    EXPECT_EQ(fbb_parse_fs("FS +x-", props, 3, &badc), -2);
    EXPECT_EQ(badc, 'x');
    EXPECT_EQ(fbb_parse_fs("F> 00", props, 3, &badc), -1);
}
