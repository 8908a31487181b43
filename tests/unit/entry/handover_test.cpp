// The parameter text of the hand-over run.
#include <gtest/gtest.h>

#include "entry/entry.h"
#include "flash/flash.h"
#include "test_support.h"
#include "worker/worker.h"

namespace {

TEST(EncodePara, KeywordFlagsThenPassedOnWords)
{
    UPDATE_InitBoard(&g_pstUpdateBoard);
    Argv args = {"update", "-tftp", "10.0.0.1", "all", "-wait", "-force", "W;1", "$(x)"};
    UPDATE_OPTION_S stOption{};
    char szPassOn[UPDATE_PASS_ON_SIZE] = {};
    ASSERT_EQ(UPDATE_ParseOption(args.argc(), args.argv(), &stOption, szPassOn), -1);
    char szPara[UPDATE_PARA_SIZE] = {};
    ASSERT_EQ(UPDATE_EncodePara(&stOption, szPassOn, szPara), 0);
    EXPECT_STREQ(szPara, "all -f -w W;1 $(x) ");
}

}  // namespace
