// Escaping of outside text for pages and JSON, and the decoding of forms,
// paths and cookies the web server acts on.
#include <gtest/gtest.h>

#include <string>

#include "apps/http.h"
#include "apps/httpjson.h"

TEST(HttpEscape, HtmlLeavesNoMarkup) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"N0KRV-1", "N0KRV-1"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a&b \"q\" 'x'", "a&amp;b &quot;q&quot; &#39;x&#39;"},
        {"tab\there\nnl", "tab\there\nnl"},
        {"bell\x07", "bell\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto &c : cases) {
        std::string out;
        html_esc(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(HttpEscape, JsonIsValidAndMarkupFree) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"plain", "plain"},
        {"q\"b\\", "q\\\"b\\\\"},
        {"<script>&", "\\u003cscript\\u003e\\u0026"},
        {"nl\nnul\x01" "del\x7f", "nl\\u000anul\\u0001del\\u007f"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},              // valid UTF-8 kept
        {"bad\xC3", "bad\\ufffd"},                   // cut sequence
        {"over\xC0\xAF", "over\\ufffd\\ufffd"},      // overlong
        {"sur\xED\xA0\x80", "sur\\ufffd\\ufffd\\ufffd"}, // UTF-16 surrogate
        {"hi\xFF", "hi\\ufffd"},
    };
    for (const auto &c : cases) {
        std::string out;
        json_esc(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(HttpEscape, TablesRenderEscapedBothWays) {
    web_doc d;
    d.fields.push_back({"call", wc("<b>")});
    d.fields.push_back({"n", wn(-5)});
    web_table t("rows", "Rows", {{"name", "Name"}, {"count", "Count"}});
    t.rows.push_back({wc("x\"<y"), wn(42)});
    d.tables.push_back(t);
    std::string j, h;
    web_json(j, d);
    web_html(h, d);
    EXPECT_EQ(j, "{\"call\":\"\\u003cb\\u003e\",\"n\":-5,\"rows\":[{\"name\":\"x\\\"\\u003cy\","
                 "\"count\":42}]}\n");
    EXPECT_EQ(h.find("<b>"), std::string::npos);
    EXPECT_NE(h.find("x&quot;&lt;y"), std::string::npos);
    EXPECT_NE(h.find("<td class=\"n\">42</td>"), std::string::npos);
}

TEST(HttpForm, FieldsDecodeAndBadEscapesFail) {
    std::string v;
    struct {
        const char *text, *name;
        bool ok;
        const char *value;
    } cases[] = {
        {"user=op&pass=a%20b+c", "pass", true, "a b c"},
        {"user=op&pass=x", "user", true, "op"},
        {"xuser=1&user=2", "user", true, "2"},
        {"user=op", "pass", false, ""},
        {"pass=%zz", "pass", false, ""},
        {"pass=%4", "pass", false, ""},
        {"pass=%00x", "pass", false, ""},
        {"pass=", "pass", true, ""},
    };
    for (const auto &c : cases) {
        v.clear();
        EXPECT_EQ(http_form(c.text, c.name, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    EXPECT_FALSE(http_unescape(std::string("/a\0b", 4), v, false));
    EXPECT_TRUE(http_unescape("/a+b%2F", v, false));
    EXPECT_EQ(v, "/a+b/");
}

TEST(HttpForm, Cookies) {
    std::string v;
    EXPECT_TRUE(http_cookie("a=1; krovsid=abc; b=2", "krovsid", v));
    EXPECT_EQ(v, "abc");
    EXPECT_FALSE(http_cookie("xkrovsid=abc", "krovsid", v));
    EXPECT_FALSE(http_cookie("", "krovsid", v));
}

TEST(HttpEscape, PagesCutLongTables) {
    web_doc d;
    web_table t("rows", "Rows", {{"n", "N"}});
    for (int i = 0; i < 10; i++)
        t.rows.push_back({wn(i)});
    d.tables.push_back(t);
    std::string h, j;
    web_html(h, d, 4);
    web_json(j, d);
    EXPECT_NE(h.find(">3</td>"), std::string::npos);
    EXPECT_EQ(h.find(">4</td>"), std::string::npos);
    EXPECT_NE(h.find("the JSON has 10"), std::string::npos);
    EXPECT_NE(j.find("{\"n\":9}"), std::string::npos);
}
