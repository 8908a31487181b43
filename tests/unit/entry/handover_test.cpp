// The hand-over run (worker/handover.cpp), through the command line: its
// parameter text and what it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/paths.h"
#include "entry/entry.h"
#include "flash/flash.h"
#include "test_support.h"
#include "worker/worker.h"

namespace {

TEST(EncodePara, KeywordFlagsThenPassedOnWords)
{
    UPDATE_InitBoard(&g_pstUpdateBoard);
    const struct {
        std::vector<std::string> words;
        const char *pszPara;
    } cases[] = {
        {{"update", "-tftp", "10.0.0.1", "all", "-wait", "-force", "W;1", "$(x)"}, "all -f -w W;1 $(x) "},
        // A check-only request stays one: the package's updater that knows
        // the word must not write the flash.
        {{"update", "-tftp", "10.0.0.1", "all", "-c", "W"}, "all -c W "},
        {{"update", "-tftp", "10.0.0.1", "W", "-check", "all", "-w"}, "all -w -c W "},
    };
    for (const auto &c : cases) {
        Argv args(c.words);
        UPDATE_OPTION_S stOption{};
        char szPassOn[UPDATE_PASS_ON_SIZE] = {};
        ASSERT_EQ(UPDATE_ParseOption(args.argc(), args.argv(), &stOption, szPassOn), -1);
        char szPara[UPDATE_PARA_SIZE] = {};
        ASSERT_EQ(UPDATE_EncodePara(&stOption, szPassOn, szPara), 0);
        EXPECT_STREQ(szPara, c.pszPara);
    }
}

// The single-image mode has no word to be handed over with: such a request
// is refused before anything is fetched.
TEST(HandOver, SingleImageRequestIsRefusedBeforeTheFetch)
{
    UPDATE_InitBoard(&g_pstUpdateBoard);
    Argv args = {"update", "-tftp", "10.0.0.1", "all", "-d", "W"};
    UPDATE_OPTION_S stOption{};
    char szPassOn[UPDATE_PASS_ON_SIZE] = {};
    ASSERT_EQ(UPDATE_ParseOption(args.argc(), args.argv(), &stOption, szPassOn), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetFileAndLaunch(&stOption, szPassOn), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "single-image mode (-d) with words to pass on cannot be handed over: refused\n");
    EXPECT_EQ(ReadFile(UPDATE_PATH_RATE), "101");
    EXPECT_NE(access(UPDATE_PATH_PACKAGE, F_OK), 0);
    unlink(UPDATE_PATH_RATE);
}

}  // namespace
