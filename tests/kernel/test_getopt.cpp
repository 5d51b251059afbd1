// k_getopt: grouped letters, arguments in the same or the next word, the
// end-of-options rules, error reports, and rescanning a second word list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/getopt.h"

namespace {

struct Step {
    int ret;
    const char *arg; // expected k_optarg, null for none
};

struct Case {
    const char *name;
    std::vector<std::string> words; // words[0] is the program name
    const char *opts;
    std::vector<Step> steps; // ends with the -1 step
    int optind_after;
    const char *stderr_text;
};

// Runs one scan; the words live in storage owned by the caller.
std::vector<Step> scan(std::vector<std::string> &words, const char *opts)
{
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<Step> got;
    for (int i = 0; i < 20; i++) {
        int c = k_getopt(static_cast<int>(words.size()), argv.data(), opts);
        got.push_back({c, c == -1 ? nullptr : k_optarg});
        if (c == -1)
            break;
    }
    return got;
}

class GetoptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        k_optind = 1;
        k_opterr = 1;
    }
};

TEST_F(GetoptTest, ScansWordLists)
{
    const Case cases[] = {
        {"grouped then argument in next word", {"p", "-ab", "x"}, "ab:", {{'a', nullptr}, {'b', "x"}, {-1, nullptr}}, 3, ""},
        {"argument in same word", {"p", "-bvalue", "-a"}, "ab:", {{'b', "value"}, {'a', nullptr}, {-1, nullptr}}, 3, ""},
        {"argument after grouped letter", {"p", "-abv"}, "ab:", {{'a', nullptr}, {'b', "v"}, {-1, nullptr}}, 2, ""},
        {"double dash ends and is stepped over", {"p", "--", "-a"}, "a", {{-1, nullptr}}, 2, ""},
        {"single dash is not an option", {"p", "-", "-a"}, "a", {{-1, nullptr}}, 1, ""},
        {"first plain word ends the options", {"p", "-a", "file", "-b"}, "ab", {{'a', nullptr}, {-1, nullptr}}, 2, ""},
        {"argument word may begin with dash", {"p", "-b", "-a"}, "ab:", {{'b', "-a"}, {-1, nullptr}}, 3, ""},
        {"no words at all", {"p"}, "a", {{-1, nullptr}}, 1, ""},
        {"unknown letter reported, scan goes on", {"p", "-za"}, "a", {{'?', nullptr}, {'a', nullptr}, {-1, nullptr}}, 2, "p: illegal option -- z\n"},
        {"colon is never an option", {"p", "-:"}, "a:", {{'?', nullptr}, {-1, nullptr}}, 2, "p: illegal option -- :\n"},
        {"missing argument", {"p", "-a", "-b"}, "ab:", {{'a', nullptr}, {'?', nullptr}, {-1, nullptr}}, 3, "p: option requires an argument -- b\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        k_optind = 1;
        std::vector<std::string> words = tc.words;
        testing::internal::CaptureStderr();
        std::vector<Step> got = scan(words, tc.opts);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(got.size(), tc.steps.size());
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].ret, tc.steps[i].ret);
            if (tc.steps[i].arg == nullptr)
                EXPECT_EQ(got[i].arg, nullptr);
            else
                EXPECT_STREQ(got[i].arg, tc.steps[i].arg);
        }
        EXPECT_EQ(k_optind, tc.optind_after);
        EXPECT_EQ(err, tc.stderr_text);
    }
}

TEST_F(GetoptTest, OptoptNamesTheLetterAndOpterrSilences)
{
    std::vector<std::string> words = {"p", "-q"};
    k_opterr = 0;
    testing::internal::CaptureStderr();
    std::vector<Step> got = scan(words, "a");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].ret, '?');
    EXPECT_EQ(k_optopt, 'q');
}

// A caller that stops inside a grouped word and then scans a shorter list
// must start at the first letter of the new word, not at the old position.
TEST_F(GetoptTest, RescanAfterStoppingInsideAWord)
{
    std::vector<std::string> first = {"p", "-abc"};
    std::vector<char *> argv1 = {first[0].data(), first[1].data(), nullptr};
    ASSERT_EQ(k_getopt(2, argv1.data(), "abc"), 'a');
    ASSERT_EQ(k_getopt(2, argv1.data(), "abc"), 'b');

    k_optind = 1;
    std::vector<std::string> second = {"p", "-c"};
    EXPECT_EQ(scan(second, "abc").front().ret, 'c');
    EXPECT_EQ(k_optind, 2);

}

} // namespace
