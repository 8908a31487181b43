// Entry of the board scenarios into the flash writer and the nvram requests.
// It acts only inside the simulated board (its kernel module is loaded) and
// when a scenario names a call in UPDATE_BOARD_CALL; everywhere else it is
// skipped. The board tests (tests/board/test_flash_*.py, test_nvram*.py) run
// it and read the "result=" line it prints.
//
//   write|single DEV FILE FLASH_TYPE FILE_OFFSET FILE_LENGTH FLASH_OFFSET
//   get NAME | set NAME VALUE | setflash NAME VALUE | unlock
//
// UPDATE_BOARD_LOG, when set, is opened as the log stream first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/util.h"
#include "flash/flash.h"
#include "nvram/nvram.h"

namespace {

uint32_t Num(const std::string &text)
{
    return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 0));
}

int RunCall(const std::vector<std::string> &words)
{
    const std::string &verb = words[0];
    if ((verb == "write" || verb == "single") && words.size() == 7) {
        auto pfnWrite = verb == "write" ? UPDATE_WriteFlash : UPDATE_WriteFlashSingle;
        return pfnWrite(words[1].c_str(), words[2].c_str(), 0, Num(words[3]), Num(words[4]), Num(words[5]),
                        Num(words[6]));
    }
    UPDATE_NVRAM_ENV_S stEnv = {};
    if (words.size() >= 2) {
        UPDATE_CopyField(stEnv.szName, words[1].c_str());
    }
    if (words.size() == 3) {
        UPDATE_CopyField(stEnv.szValue, words[2].c_str());
    }
    if (verb == "get" && words.size() == 2) {
        int iRet = update_nvram_GetEnv(&stEnv);
        printf("value=%s\n", stEnv.szValue);
        return iRet;
    }
    if (verb == "set" && words.size() == 3) {
        return update_nvram_SetEnv(&stEnv);
    }
    if (verb == "setflash" && words.size() == 3) {
        return SetEnvToFlash(&stEnv);
    }
    if (verb == "unlock" && words.size() == 1) {
        UPDATE_UnlockFlash();
        return 0;
    }
    ADD_FAILURE() << "unknown call";
    return -100;
}

TEST(FlashBoardDriver, Call)
{
    const char *pszCall = getenv("UPDATE_BOARD_CALL");
    if (pszCall == nullptr || access("/proc/boardsim", F_OK) != 0) {
        GTEST_SKIP() << "runs only inside the simulated board";
    }
    std::vector<std::string> words;
    std::istringstream in(pszCall);
    for (std::string word; std::getline(in, word, '\x1f');) {
        words.push_back(word);
    }
    ASSERT_FALSE(words.empty());
    ASSERT_EQ(UPDATE_InitBoard(&g_pstUpdateBoard), 0);
    if (const char *pszLog = getenv("UPDATE_BOARD_LOG"); pszLog != nullptr) {
        ASSERT_EQ(UPDATE_LogOpen(pszLog), 0);
    }
    int iRet = RunCall(words);
    UPDATE_LogClose();
    printf("result=%d\n", iRet);
    fflush(stdout);
}

}  // namespace
