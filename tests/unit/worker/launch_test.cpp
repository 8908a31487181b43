// The hand-over helpers: the encoders of the package updater's command line
// and the launch command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/paths.h"
#include "worker/worker.h"
#include "worker/worker_internal.h"

namespace {

// The buffer starts zeroed, so it is an empty string before the encoder appends to it. A non-zero
// result is reported with EXPECT, because ASSERT cannot be used in a function that returns a
// value.
std::string Type(uint32_t ulType, int iDefault)
{
    char szPara[UPDATE_PARA_SIZE] = {};
    EXPECT_EQ(UPDATE_EncodeType(ulType, iDefault, szPara), 0);
    return szPara;
}

TEST(EncodeType, KeywordOnlyForTheTabledSets)
{
    const struct {
        uint32_t ulType;
        const char *pszWord;
    } cases[] = {
        {0x001, "uImage "},      {0x002, "program "},      {0x004, "uboot "},        {0x008, "config "},
        {0x020, "activex "},     {0x100, "slaveuboot "},   {0x200, "slavekernel "}, {0x400, "slaveprogram "},
        {0x800, "tvconfig "},    {0x0A3, "all "},
    };
    // A set with a keyword gives the same word whatever the default argument is, so each row runs
    // with both values.
    for (const auto &c : cases) {
        EXPECT_EQ(Type(c.ulType, 0), c.pszWord) << std::hex << c.ulType;
        EXPECT_EQ(Type(c.ulType, 1), c.pszWord) << std::hex << c.ulType;
    }
    // Two keywords, the boot logo alone, nothing: "all " by default, else
    // no keyword at all.
    for (uint32_t ulType : {0x003u, 0x010u, 0x083u, 0x000u}) {
        // The bits 0x001 and 0x002 each have a word of their own, but 0x003 together has none: the
        // words are not joined, and the default argument alone decides between "all " and an empty
        // string.
        EXPECT_EQ(Type(ulType, 0), "all ") << std::hex << ulType;
        EXPECT_EQ(Type(ulType, 1), "") << std::hex << ulType;
    }
}

TEST(EncodeFlag, ForceThenRebootOrWait)
{
    const struct {
        uint16_t usForce, usReboot;
        const char *pszWant;
    } cases[] = {{0, 0, " -w"}, {0, 1, " -r"}, {1, 0, " -f -w"}, {1, 1, " -f -r"}};
    for (const auto &c : cases) {
        char szPara[UPDATE_PARA_SIZE] = "all ";
        ASSERT_EQ(UPDATE_EncodeFlag(c.usForce, c.usReboot, szPara), 0);
        // The keyword ends in a space and the flags begin with one, and both stay: "all " with 0,
        // 0 becomes "all  -w" with two spaces. The launch command has to cope with that text.
        EXPECT_EQ(std::string(szPara), std::string("all ") + c.pszWant);
    }
}

TEST(EncodeHandOver, KeywordThenFlagsThenPassedOnWords)
{
    // As the component driver (default "all", always "-w") and the hand-over
    // run (no default keyword, "-w" only for a run that waits) encode them.
    const struct {
        UPDATE_HANDOVER_S stWords;
        const char *pszWant;
    } cases[] = {
        {{0x0A3, 0, false, 0, false, nullptr}, "all -w "},
        {{0x001, 0, true, 0, false, nullptr}, "uImage -f -w "},
        {{0x003, 0, false, 1, false, nullptr}, "all -r "},
        {{0x0E3, 1, true, 0, true, "W;1 $(x) "}, "all -f -w -c W;1 $(x) "},  // the updater bit is not named
        {{0x003, 1, false, -1, false, "W "}, "W "},
        {{0x040, 1, false, -1, true, ""}, "-c "},
    };
    for (const auto &c : cases) {
        char szPara[UPDATE_PARA_SIZE] = {};
        ASSERT_EQ(UPDATE_EncodeHandOver(c.stWords, szPara), 0) << c.pszWant;
        EXPECT_STREQ(szPara, c.pszWant);
    }
    // What would not fit is refused, whichever part it is in.
    const std::string passOn(UPDATE_PARA_SIZE - 8, 'w');
    char szPara[UPDATE_PARA_SIZE] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_EncodeHandOver({0x0A3, 0, true, 0, true, passOn.c_str()}, szPara), -1);
    testing::internal::GetCapturedStdout();
}

TEST(AppendPara, RefusesWhatWouldNotFit)
{
    char szPara[UPDATE_PARA_SIZE] = {};
    // Two short of the buffer, which leaves room for one more character and the terminating null.
    // The "y" takes the last place, so the "z" is the first character that must be refused.
    const std::string fill(UPDATE_PARA_SIZE - 2, 'x');
    ASSERT_EQ(UPDATE_AppendPara(szPara, fill.c_str()), 0);
    ASSERT_EQ(UPDATE_AppendPara(szPara, "y"), 0);  // 511 characters
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_AppendPara(szPara, "z"), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(strlen(szPara), UPDATE_PARA_SIZE - 1u);  // unchanged, still terminated
}

TEST(LaunchCmd, EveryWordQuotedAsOneArgument)
{
    std::string cmd;
    // The two spaces after "all" must not give an empty argument. An apostrophe inside a word
    // closes the quotes, stands escaped, and opens them again, while backquotes, $( ) and the
    // semicolon need only the quotes to reach the updater as plain text.
    ASSERT_EQ(UPDATE_BuildLaunchCmd("/mnt/it's/", "all  -w it's `x` $(y);z ", &cmd), 0);
    // The package's updater runs from the name every updater knows.
    const std::string host = "/tmp/busybox";
    EXPECT_EQ(cmd, "chmod +x " + host + ";" + host +
                       " update -local '/mnt/it'\\''s/' 'all' '-w' 'it'\\''s' '`x`' '$(y);z' -loop");
}

TEST(LaunchCmd, LongerThan511IsRefusedNeverCut)
{
    const std::string host = "/tmp/busybox";
    const std::string prefix = "chmod +x " + host + ";" + host + " update -local '/tmp/' ";
    const std::string suffix = " -loop";
    // One word that makes the command exactly 511 characters, then 512.
    for (size_t ulExtra : {0u, 1u}) {
        // The 2 stands for the quotes around the word. Here the prefix has 57 characters and the
        // suffix 6, so the word gets 446 and the command 511; one more makes 512.
        std::string word(511 - prefix.size() - suffix.size() - 2 + ulExtra, 'w');
        std::string cmd;
        testing::internal::CaptureStdout();
        int iRet = UPDATE_BuildLaunchCmd("/tmp/", word.c_str(), &cmd);
        testing::internal::GetCapturedStdout();
        if (ulExtra == 0) {
            // ASSERT ends the test here on a refusal. With an empty command the size minus 6 below
            // would wrap around and substr would throw.
            ASSERT_EQ(iRet, 0);
            EXPECT_EQ(cmd.size(), 511u);
            EXPECT_EQ(cmd.substr(cmd.size() - 6), " -loop");
        } else {
            EXPECT_EQ(iRet, -1);
            EXPECT_EQ(cmd, "");
        }
    }
}

}  // namespace
