// Entry of the board scenarios into the flash writer and the nvram requests,
// which have no command of their own in the updater. It acts only inside the
// simulated board (its kernel module is loaded). Prints what the call printed,
// then "result=N", then "seconds=S", the time the call took (for the
// benchmarks: the process start is not part of it).
//
//   board_call [--log FILE] write|single DEV FILE FLASH_TYPE FILE_OFFSET FILE_LENGTH FLASH_OFFSET
//   board_call [--log FILE] get NAME | set NAME VALUE | setflash NAME VALUE | unlock
//   board_call [--log FILE] envcrc IMAGE_PUB_VERSION | updateenv LAYOUT
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/util.h"
#include "flash/flash.h"
#include "nvram/nvram.h"
#include "package/package.h"

namespace {

constexpr int BAD_CALL = 2;

uint32_t Num(const std::string &text)
{
    return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 0));
}

// The call's result, or BAD_CALL's negative for words that name no call.
bool RunCall(const std::vector<std::string> &words, int *piRet)
{
    const std::string &verb = words[0];
    if ((verb == "write" || verb == "single") && words.size() == 7) {
        auto pfnWrite = verb == "write" ? UPDATE_WriteFlash : UPDATE_WriteFlashSingle;
        *piRet = pfnWrite(words[1].c_str(), words[2].c_str(), 0, Num(words[3]), Num(words[4]), Num(words[5]),
                          Num(words[6]));
        return true;
    }
    if (verb == "envcrc" && words.size() == 2) {
        UPDATE_CopyField(g_szImagePubVersion, words[1].c_str());
        *piRet = update_nvram_UpdateEnvCrc();
        return true;
    }
    if (verb == "updateenv" && words.size() == 2) {
        *piRet = update_nvram_UpdateEnv(static_cast<uint8_t>(Num(words[1])));
        return true;
    }
    UPDATE_NVRAM_ENV_S stEnv = {};
    if (words.size() >= 2) {
        UPDATE_CopyField(stEnv.szName, words[1].c_str());
    }
    if (words.size() == 3) {
        UPDATE_CopyField(stEnv.szValue, words[2].c_str());
    }
    if (verb == "get" && words.size() == 2) {
        *piRet = update_nvram_GetEnv(&stEnv);
        printf("value=%s\n", stEnv.szValue);
        return true;
    }
    if (verb == "set" && words.size() == 3) {
        *piRet = update_nvram_SetEnv(&stEnv);
        return true;
    }
    if (verb == "setflash" && words.size() == 3) {
        *piRet = SetEnvToFlash(&stEnv);
        return true;
    }
    if (verb == "unlock" && words.size() == 1) {
        UPDATE_UnlockFlash();
        *piRet = 0;
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (access("/proc/boardsim", F_OK) != 0) {
        fprintf(stderr, "board_call: runs only inside the simulated board\n");
        return BAD_CALL;
    }
    int iFirst = 1;
    const char *pszLog = nullptr;
    if (argc > 2 && strcmp(argv[1], "--log") == 0) {
        pszLog = argv[2];
        iFirst = 3;
    }
    std::vector<std::string> words(argv + iFirst, argv + argc);
    if (words.empty() || UPDATE_InitBoard(&g_pstUpdateBoard) != 0) {
        fprintf(stderr, "board_call: no call\n");
        return BAD_CALL;
    }
    if (pszLog != nullptr && UPDATE_LogOpen(pszLog) != 0) {
        fprintf(stderr, "board_call: cannot open %s\n", pszLog);
        return BAD_CALL;
    }
    int iRet = 0;
    const auto start = std::chrono::steady_clock::now();
    bool bKnown = RunCall(words, &iRet);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    UPDATE_LogClose();
    if (!bKnown) {
        fprintf(stderr, "board_call: unknown call\n");
        return BAD_CALL;
    }
    printf("result=%d\nseconds=%.6f\n", iRet, took.count());
    fflush(stdout);
    return 0;
}
