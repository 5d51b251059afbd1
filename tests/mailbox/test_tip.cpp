// The byte rules of the tip line and the HF terminal: the tip side's line
// editor, the telnet echo negotiation with the mailbox, the idle count, the
// HF controller's command blocks and the "+++" escape.
#include <gtest/gtest.h>

#include <string>

#include "mailbox/tip.h"

namespace {

struct Edited {
    std::string echo, out;
};

Edited edit(const std::string &in, bool lineecho) {
    struct tip_edit ed = {};
    Edited r;
    for (unsigned char c : in)
        tip_editbyte(&ed, c, lineecho, &r.echo, &r.out);
    return r;
}

TEST(TipEdit, LineSideEchoAndEditing) {
    struct Case {
        std::string in, echo, out;
    } cases[] = {
        {"ab\r", "ab\r\n", "ab\n"},
        {"ab\r\n", "ab\r\n", "ab\n"},          // CR LF is one line end
        {"ab\n\n", "ab\r\n\r\n", "ab\n\n"},    // two LFs are two lines
        {"abc\b\x7f" "d\r", "abc\b \b\b \bd\r\n", "ad\n"},
        {"\bx\r", "x\r\n", "x\n"},             // nothing to erase
        {"ab\x12" "c\r", "ab^R\r\nabc\r\n", "abc\n"},
        {"ab\x15" "cd\r", "ab^U\r\ncd\r\n", "cd\n"},
        {"\xe9\r", "i\r\n", "\xe9\n"},         // echo with the eighth bit cleared
    };
    for (const auto &c : cases) {
        Edited r = edit(c.in, true);
        EXPECT_EQ(r.echo, c.echo) << c.in;
        EXPECT_EQ(r.out, c.out) << c.in;
    }
}

TEST(TipEdit, LongLineAndMailboxEcho) {
    Edited r = edit(std::string(130, 'x') + "\r", true);
    EXPECT_EQ(r.out, std::string(127, 'x') + "xxx\n"); // handed over at 127
    // While the mailbox echoes (password) nothing is echoed and bytes go over
    // one by one, the line end as "\n".
    r = edit("se\bcret\r\n", false);
    EXPECT_EQ(r.echo, "");
    EXPECT_EQ(r.out, "se\bcret\n");
}

TEST(TipTelnet, EchoNegotiationAndData) {
    int state = 0, cmd = 0, echo = TIP_ECHO_LINE;
    std::string line, reply;
    auto feed = [&](const std::string &s) {
        line.clear();
        reply.clear();
        for (unsigned char c : s)
            tip_tnbyte(&state, &cmd, c, &echo, &line, &reply);
    };
    feed("Password: \xff\xfb\x01");
    EXPECT_EQ(line, "Password: ");
    EXPECT_EQ(reply, "\xff\xfd\x01");
    EXPECT_EQ(echo, TIP_ECHO_MBX);
    feed("\xff\xfc\x01\nok\n");
    EXPECT_EQ(reply, "\xff\xfe\x01");
    EXPECT_EQ(echo, TIP_ECHO_LINE);
    EXPECT_EQ(line, "\r\nok\r\n");
    feed(std::string("\xff\xfb\x03\xff\xfd\x18\xff\xfe\x05\xff\xfc\x05\xff\xff\xff\xf1z", 17));
    EXPECT_EQ(reply, std::string("\xff\xfe\x03\xff\xfc\x18\xff\xfc\x05", 9));
    EXPECT_EQ(line, "\xffz");
    // A command split over two blocks.
    feed("\xff");
    feed("\xfb\x01");
    EXPECT_EQ(echo, TIP_ECHO_MBX);
}

TEST(TipIdle, WarningThenHangup) {
    struct tipcb tip = {};
    tip.default_timeout = 3;
    tip_idlereset(&tip);
    EXPECT_EQ(tip_idletick(&tip), TIP_IDLE_NONE);
    EXPECT_EQ(tip_idletick(&tip), TIP_IDLE_NONE);
    EXPECT_EQ(tip_idletick(&tip), TIP_IDLE_WARN);
    for (int i = 1; i < TIP_WARNSECS; i++)
        ASSERT_EQ(tip_idletick(&tip), TIP_IDLE_NONE) << i;
    EXPECT_EQ(tip_idletick(&tip), TIP_IDLE_HANGUP);
    // Input in between starts the count (and the warning) afresh.
    tip_idlereset(&tip);
    EXPECT_EQ(tip_idletick(&tip), TIP_IDLE_NONE);
    EXPECT_EQ(tip_idletick(&tip), TIP_IDLE_NONE);
    EXPECT_EQ(tip_idletick(&tip), TIP_IDLE_WARN);
    tip.default_timeout = 0;
    tip_idlereset(&tip);
    for (int i = 0; i < 500; i++)
        ASSERT_EQ(tip_idletick(&tip), TIP_IDLE_NONE);
}

TEST(Hfdd, CommandBlocks) {
    EXPECT_EQ(Hf_init[0], std::string("\x80\xec\x80\x08\x80\x66\x80\x09\x80\x2e", 10));
    EXPECT_EQ(Hf_init[1], std::string("\x80\x80", 2));
    EXPECT_EQ(Hf_init[2], std::string("\x80\x60\x80\x0a", 4));
    EXPECT_EQ(Hf_init[3], std::string("\x80\x62\x80\x14", 4));
    EXPECT_EQ(hf_callcmd(HF_MYCALL, "N0K-1"),
              std::string("\x80\x13\x80N\x80" "0\x80K\x80-\x80" "1\x80\x00", 14));
    EXPECT_EQ(hf_callcmd(HF_CONNECT, "AB1C"), std::string("\x80\x10\x80" "A\x80" "B\x80" "1\x80" "C\x80\x00", 12));
}

TEST(Hfdd, PlusEscape) {
    struct Case {
        std::string typed, modem;
        bool brk;
    } cases[] = {
        {"+++\r", "", true},
        {"+++\n", "", true},
        {"hi\r", "hi\r", false},
        {"a\n", "a\r", false},                // newline goes as a carriage return
        {"++\r", "++\r", false},              // two are text
        {"++++\r", "++++\r", false},          // so are four
        {"1+2\r", "1+2\r", false},            // pluses inside text reach the far end
        {"+a++b+\r+++\r", "+a++b+\r", true},  // earlier pluses do not count
        {"++x+++\r", "++x", true},
    };
    for (const auto &c : cases) {
        int plus = 0;
        std::string modem;
        bool brk = false;
        for (unsigned char ch : c.typed)
            if (hf_typed(&plus, ch, &modem)) {
                brk = true;
                break;
            }
        EXPECT_EQ(modem, c.modem) << c.typed;
        EXPECT_EQ(brk, c.brk) << c.typed;
    }
}

} // namespace
