// The slave boot command: splitting the list and its commands, and the
// rebuild for another memory layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvram/slave_cmd.h"

namespace {

std::vector<std::string> Split(std::string text, int *piCount = nullptr)
{
    char *apcList[UPDATE_SLAVE_CMD_LIST_LEN] = {};
    const int iCount = update_nvram_SplitCmd(&text[0], apcList);
    if (piCount != nullptr) {
        *piCount = iCount;
    }
    std::vector<std::string> commands;
    for (int i = 0; i < iCount && i < UPDATE_SLAVE_CMD_LIST_LEN; ++i) {
        commands.emplace_back(apcList[i]);
    }
    return commands;
}

TEST(SlaveCmdSplit, Table)
{
    using List = std::vector<std::string>;
    const std::vector<std::pair<std::string, List>> cases = {
        {"a;b;c", {"a", "b", "c"}},
        {"sf probe 0;bootm 0x1 0x2", {"sf probe 0", "bootm 0x1 0x2"}},
        // Not split inside single quotes, nor after a backslash; both stay.
        {"echo 'a;b';c", {"echo 'a;b'", "c"}},
        {"'a;b';c", {"'a;b'", "c"}},
        {"echo a\\;b;c", {"echo a\\;b", "c"}},
        // An escaped quote does not open a quoted part.
        {"echo \\'a;b", {"echo \\'a", "b"}},
        {"echo 'it\\'s;x';y", {"echo 'it\\'s;x'", "y"}},
        // A ";" that begins a command belongs to it.
        {";a;b", {";a", "b"}},
        {"a;;b", {"a", ";b"}},
        {"a;b;", {"a", "b"}},
        {"", {}},
        {";", {";"}},
    };
    for (const auto &stCase : cases) {
        EXPECT_EQ(Split(stCase.first), stCase.second) << stCase.first;
    }
}

TEST(SlaveCmdSplit, LongTextsAndLongLists)
{
    int iCount = -1;
    EXPECT_TRUE(Split(std::string(1023, 'a'), &iCount).size() == 1 && iCount == 1);
    EXPECT_TRUE(Split(std::string(1024, 'a'), &iCount).empty() && iCount == 0);
    EXPECT_EQ(update_nvram_SplitCmd(nullptr, nullptr), 0);

    // More commands than the list holds: all are counted, only the list's
    // room is stored.
    std::string many;
    for (int i = 0; i < 40; ++i) {
        many += std::to_string(i % 10) + ";";
    }
    const std::vector<std::string> commands = Split(many, &iCount);
    EXPECT_EQ(iCount, 40);
    ASSERT_EQ(commands.size(), static_cast<size_t>(UPDATE_SLAVE_CMD_LIST_LEN));
    EXPECT_EQ(commands.back(), "2");
}

TEST(SlaveCmdParseLine, Table)
{
    using Words = std::vector<std::string>;
    const std::vector<std::pair<std::string, Words>> cases = {
        {"bootm 0x1 0x2", {"bootm", "0x1", "0x2"}},
        {" \tbootm\t\t0x1  0x2 \t", {"bootm", "0x1", "0x2"}},
        {"", {}},
        {" \t ", {}},
        {"'a b'", {"'a", "b'"}},
    };
    for (const auto &stCase : cases) {
        std::string line = stCase.first;
        char *apcWords[UPDATE_SLAVE_CMD_LIST_LEN];
        memset(apcWords, 0xA5, sizeof(apcWords));
        const int iCount = update_nvram_ParseLine(&line[0], apcWords);
        ASSERT_EQ(iCount, static_cast<int>(stCase.second.size())) << stCase.first;
        EXPECT_EQ(Words(apcWords, apcWords + iCount), stCase.second);
        EXPECT_EQ(apcWords[iCount], nullptr);
    }
}

std::string Words(int iCount, const char *pszTail = "")
{
    std::string line;
    for (int i = 0; i < iCount; ++i) {
        line += (i > 0 ? " w" : "w") + std::to_string(i);
    }
    return line + pszTail;
}

TEST(SlaveCmdParseLine, ThirtyTwoWordsAtMost)
{
    struct CASE_S {
        std::string line;
        int iCount;
        bool bMessage;
    };
    const std::vector<CASE_S> cases = {
        {Words(32), 32, false},
        {Words(32, " "), 32, true},  // a blank after the 32nd word is enough
        {Words(33), 32, true},
        {Words(40), 32, true},
        {Words(31, " "), 31, false},
    };
    for (const CASE_S &stCase : cases) {
        std::string line = stCase.line;
        char *apcWords[UPDATE_SLAVE_CMD_LIST_LEN] = {};
        testing::internal::CaptureStdout();
        EXPECT_EQ(update_nvram_ParseLine(&line[0], apcWords), stCase.iCount) << stCase.line;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  stCase.bMessage ? "** Too many args (max. 32), parsed 32 **\n" : "")
            << stCase.line;
        EXPECT_STREQ(apcWords[stCase.iCount - 1], ("w" + std::to_string(stCase.iCount - 1)).c_str());
        EXPECT_EQ(apcWords[stCase.iCount], nullptr);
    }
}

TEST(SlaveCmdParseBootm, WordCountsAndAddresses)
{
    struct CASE_S {
        const char *pszCmd;
        int iRet;
        uint32_t aulAddr[3];
    };
    const std::vector<CASE_S> cases = {
        {"bootm 0x61000000 0x62000000", 0, {0x61000000, 0x62000000, 0}},
        {"bootm 61000000 0X62000000 0x63000000", 0, {0x61000000, 0x62000000, 0x63000000}},
        {"go 1 2", 0, {1, 2, 0}},  // the first word is not examined
        {"bootm 0x61000000", -1, {}},
        {"bootm 1 2 3 4", -1, {}},
    };
    for (const CASE_S &stCase : cases) {
        std::string cmd = stCase.pszCmd;
        uint32_t aulAddr[3] = {7, 7, 7};
        testing::internal::CaptureStdout();
        EXPECT_EQ(update_nvram_ParseBootm(&cmd[0], &aulAddr[0], &aulAddr[1], &aulAddr[2]), stCase.iRet);
        const std::string out = testing::internal::GetCapturedStdout();
        if (stCase.iRet == 0) {
            const std::string first = std::string(stCase.pszCmd).substr(0, std::string(stCase.pszCmd).find(' '));
            const int iWords = stCase.aulAddr[2] != 0 ? 4 : 3;
            EXPECT_EQ(out, "OK, SlaveCmd Env (" + first + ") argc " + std::to_string(iWords) + " OK\n");
            EXPECT_EQ(std::vector<uint32_t>(aulAddr, aulAddr + 3),
                      std::vector<uint32_t>(stCase.aulAddr, stCase.aulAddr + 3));
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

struct PROC_S {
    int iRet;
    int bChanged;
    std::string newValue;
};

PROC_S Proc(std::string value, uint8_t ucSlaveType)
{
    char szNew[UPDATE_SLAVE_CMD_LEN];
    memset(szNew, 'X', sizeof(szNew));
    szNew[sizeof(szNew) - 1] = '\0';
    PROC_S stResult = {};
    testing::internal::CaptureStdout();
    stResult.iRet = update_nvram_ProcSlaveBootCmd(&value[0], szNew, &stResult.bChanged, ucSlaveType);
    testing::internal::GetCapturedStdout();
    stResult.newValue = stResult.bChanged ? szNew : "";
    return stResult;
}

// Two blanks after a new address whose old one had the same width, as the
// lists of both layouts have.
TEST(SlaveCmdRebuild, NewAddressesKeepTheRestOfEachCommand)
{
    const std::string probe = "sf probe 0;";
    struct CASE_S {
        std::string value;
        uint8_t ucLayout;
        std::string newValue;  // empty: unchanged
    };
    const std::vector<CASE_S> cases = {
        // Three addresses in bootm with four commands: two in the new one.
        {probe + "sf read 0x91000000 0x0 0x1;sf read 0x92000000 0x1 0x2;bootm 0x91000000 0x92000000 0x93000000", 0,
         probe + "sf read 0x61000000  0x0 0x1;sf read 0x62000000  0x1 0x2;bootm 0x61000000 0x62000000"},
        // Only the second address matching counts as correct.
        {probe + "sf read 0x1 0x0 0x1;sf read 0x92000000 0x1 0x2;bootm 0x1 0x92000000", 1, ""},
        {probe + "sf read 0x1 0x0 0x1;sf read 0x2 0x1 0x2;sf read 0x3 0 1;bootm 0x1 0x2 0x93000000", 1, ""},
        // Old addresses narrower and wider than the new ones: the address
        // word is replaced and the offset and length survive.
        {probe + "sf read 0x0 0x100000 0x300000;sf read 0x123456789a 0x400000 0x400000;bootm 0 0", 1,
         probe + "sf read 0x91000000  0x100000 0x300000;sf read 0x92000000  0x400000 0x400000;"
                 "bootm 0x91000000 0x92000000"},
        // Blanks and tabs around the words: kept after the address.
        {probe + "sf  read\t0x61000000\t0x100000  0x300000;sf read 0x62000000;bootm 0x61000000 0x62000000", 1,
         probe + "sf read 0x91000000 \t0x100000  0x300000;sf read 0x92000000 ;bootm 0x91000000 0x92000000"},
    };
    for (const CASE_S &stCase : cases) {
        const PROC_S stResult = Proc(stCase.value, stCase.ucLayout);
        EXPECT_EQ(stResult.iRet, 0) << stCase.value;
        EXPECT_EQ(stResult.bChanged, stCase.newValue.empty() ? 0 : 1) << stCase.value;
        EXPECT_EQ(stResult.newValue, stCase.newValue);
    }
}

// The rebuild adds one blank per "sf read" here: a value that grows past the
// 1023 characters of the field is refused, one that just fits is made.
TEST(SlaveCmdRebuild, NewValueMustFitTheField)
{
    const std::string tail = ";sf read 0x61000000 0x0 0x1;sf read 0x62000000 0x1 0x2;bootm 0x61000000 0x62000000";
    for (size_t ulLen : {1021u, 1022u, 1023u}) {
        const std::string value = "echo " + std::string(ulLen - 5 - tail.size(), 'x') + tail;
        ASSERT_EQ(value.size(), ulLen);
        const PROC_S stResult = Proc(value, 1);
        if (ulLen == 1021) {
            EXPECT_EQ(stResult.iRet, 0);
            EXPECT_EQ(stResult.newValue.size(), 1023u);
        } else {
            EXPECT_EQ(stResult.iRet, -1) << ulLen;
            EXPECT_EQ(stResult.bChanged, 0);
        }
    }
}

TEST(SlaveCmdRebuild, MakeRefusesWhatDoesNotFit)
{
    char szOut[25];
    EXPECT_EQ(update_nvram_MakeSfReadCmd("sf read 0x61000000 0x1 0x2", 0x91000000, 1, szOut, sizeof(szOut)), -1);
    EXPECT_EQ(update_nvram_MakeSfReadCmd("sf read 0x61000000 0x1", 0x91000000, 1, szOut, sizeof(szOut)), 24);
    EXPECT_STREQ(szOut, "sf read 0x91000000  0x1;");
    EXPECT_EQ(update_nvram_MakeSfReadCmd("sf probe 0", 0, 0, szOut, sizeof(szOut)), 11);
    EXPECT_STREQ(szOut, "sf probe 0;");
    EXPECT_EQ(update_nvram_MakeBootmCmd(5, 1, 2, 3, szOut, 16), -1);
    EXPECT_EQ(update_nvram_MakeBootmCmd(5, 1, 2, 3, szOut, 18), 17);
    EXPECT_STREQ(szOut, "bootm 0x1 0x2 0x3");
}

}  // namespace
