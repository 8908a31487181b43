#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/cause.h"
#include "test_support.h"

namespace {

// The README's table of causes is the header's, row by row; every {NAME} of
// a sentence is one of its row's parameters.
TEST(Causes, ReadmeTableIsTheHeaders)
{
    std::string expected = "| Key | Parameters | English |\n|---|---|---|\n";
    for (const UPDATE_CAUSE_ROW_S &stRow : g_astCauseRows) {
        if (stRow.pszKey[0] == '\0') {
            continue;
        }
        std::string params;
        std::istringstream names(stRow.pszParams);
        for (std::string name; names >> name;) {
            params += (params.empty() ? "`" : ", `") + name + "`";
            EXPECT_NE(std::string(stRow.pszText).find("{" + name + "}"), std::string::npos) << stRow.pszKey;
        }
        expected += std::string("| `") + stRow.pszKey + "` | " + params + " | " + stRow.pszText + " |\n";
    }
    EXPECT_EQ(Between(UPDATE_TEST_README, "<!-- causes -->", "<!-- end of causes -->"), expected);
}

// A cause's parameters are named in the row's order and fill its sentence;
// the first cause of a run stays, until it is cleared.
TEST(Causes, FirstCauseWithItsSentence)
{
    UPDATE_ClearCause();
    EXPECT_EQ(UPDATE_Fail(-1, UPDATE_CAUSE_FETCH_FAILED, {"TFTP", "127.0.0.1", "3"}), -1);
    EXPECT_EQ(UPDATE_Fail(-1, UPDATE_CAUSE_TOOL_FAILED, {"tftp", "1"}), -1);
    const UPDATE_CAUSE_S stCause = UPDATE_FirstCause();
    EXPECT_EQ(stCause.key, "fetch_failed");
    ASSERT_EQ(stCause.params.size(), 3u);
    EXPECT_EQ(stCause.params[1].first, "server");
    EXPECT_EQ(stCause.params[1].second, "127.0.0.1");
    EXPECT_EQ(stCause.text, "TFTP from 127.0.0.1: no answer after 3 tries");
    UPDATE_ClearCause();
    EXPECT_TRUE(UPDATE_FirstCause().key.empty());
    // A value with braces of its own is taken as it is.
    EXPECT_EQ(UPDATE_MakeCause(UPDATE_CAUSE_FAILED, {"odd {line} text"}).text, "odd {line} text");
}

}  // namespace
