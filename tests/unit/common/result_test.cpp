#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/result.h"
#include "test_support.h"

namespace {

// The README's table of the status document's result codes lists exactly
// the named codes, in their order and with their meanings.
TEST(ResultCodes, ReadmeTableIsTheHeaders)
{
    std::string expected = "| Code | Meaning |\n|---|---|\n";
    for (const UPDATE_RESULT_NAME_S &stName : g_astResultNames) {
        expected += "| " + std::to_string(stName.iCode) + " | " + stName.pszMeaning + " |\n";
    }
    EXPECT_EQ(Between(UPDATE_TEST_README, "<!-- result codes -->", "<!-- end of result codes -->"), expected);
}

TEST(ResultCodes, RunResultIsAlwaysANamedCode)
{
    struct {
        int iValue;
        int iShown;
    } cases[] = {
        {0, 0},      {-1, -1},   {-2, -2},  {-4, -4}, {-6, -6}, {-7, -7},
        {255, -1},   {254, -2},  {252, -4}, {250, -6}, {249, -7},  // a package's updater's exit status
        {126, -1},   {127, -1},  {1, -1},   {-8, -1},  {248, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDATE_RunResult(c.iValue), c.iShown) << c.iValue;
    }
}

}  // namespace
