#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/util.h"

namespace {

// Runs the quoted word through a real shell and reads back what it got.
std::string ThroughShell(const std::string &text)
{
    std::string cmd = "printf '%s' " + UPDATE_ShellQuote(text);
    FILE *pipe = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, n);
    }
    pclose(pipe);
    return out;
}

TEST(ShellQuote, EveryTextStaysOneWord)
{
    const char *cases[] = {"", "plain", "two words", "it's", "'", "''", "a;rm -rf /", "$(id) `id` $HOME",
                           "back\\slash", "new\nline", "\"dq\"", "*?[", "-p"};
    for (const char *text : cases) {
        EXPECT_EQ(ThroughShell(text), text) << text;
    }
}

TEST(CopyField, BoundedAndTerminated)
{
    struct {
        const char *src;
        size_t size;
        const char *want;
    } cases[] = {
        {"abc", 8, "abc"}, {"abcdefgh", 8, "abcdefg"}, {"", 4, ""}, {nullptr, 4, ""}, {"abc", 1, ""},
    };
    for (const auto &c : cases) {
        char buf[16];
        memset(buf, 'X', sizeof(buf));
        size_t n = UPDATE_CopyField(buf, c.size, c.src);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(n, strlen(c.want));
        EXPECT_EQ(buf[c.size], 'X') << "wrote past the field";
    }
}

TEST(MaskUrlSecrets, UserInformationAndQueryValuesNeverShow)
{
    struct {
        const char *text;
        const char *shown;
    } cases[] = {
        {"https://cloud.example/fw/Program.bin", "https://cloud.example/fw/Program.bin"},
        {"https://user:secret@cloud.example/Program.bin", "https://******@cloud.example/Program.bin"},
        {"http://token@10.0.0.1:8080", "http://******@10.0.0.1:8080"},
        {"https://h/p?token=abc&v=2#top", "https://h/p?token=******&v=******#top"},
        {"https://h/p?bare&&x=", "https://h/p?******&&x=******"},
        // An "@" behind the host is part of the path, not a user.
        {"https://h/a@b", "https://h/a@b"},
        {"Start update process: update -skyfile 'https://u:p@h/x?sig=s' all ",
         "Start update process: update -skyfile 'https://******@h/x?sig=******' all "},
        {"two http://a:b@x and ftp://c@y\nend", "two http://******@x and ftp://******@y\nend"},
        {"no url at all: a@b ? c=d", "no url at all: a@b ? c=d"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDATE_MaskUrlSecrets(c.text), c.shown) << c.text;
    }
}

TEST(Format, NeverCuts)
{
    std::string longWord(5000, 'w');
    EXPECT_EQ(UPDATE_Format("cp %s %s", longWord.c_str(), "x").size(), 5000u + 5u);
}

TEST(SplitWords, RunsBetweenSeparators)
{
    using Words = std::vector<std::string>;
    const struct {
        const char *pszText;
        const char *pszSeparators;
        Words want;
    } cases[] = {
        {"", " \t", {}},
        {" \t  ", " \t", {}},
        {"/tmp/busybox flash_eraseall /dev/mtd4", " \t", {"/tmp/busybox", "flash_eraseall", "/dev/mtd4"}},
        {"\ta  \t b\t", " \t", {"a", "b"}},
        {"uImage  -f -w", " ", {"uImage", "-f", "-w"}},
        {"a\tb c", " ", {"a\tb", "c"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDATE_SplitWords(c.pszText, c.pszSeparators), c.want) << c.pszText;
    }
    EXPECT_EQ(UPDATE_SplitWords(nullptr, " "), Words{});
}

}  // namespace
