// Entry of the board scenarios into the flash writer and the nvram requests,
// which have no command of their own in the updater (call_main.h).
//
//   board_call [--log FILE] write|single DEV FILE FLASH_TYPE FILE_OFFSET FILE_LENGTH FLASH_OFFSET
//     (after the result: seconds=S, the time the write took)
//   board_call [--log FILE] get NAME | set NAME VALUE | setflash NAME VALUE | unlock
//   board_call [--log FILE] envcrc IMAGE_PUB_VERSION | updateenv LAYOUT
//   board_call [--log FILE] crc PACKAGE
//     (after the result: crc=C and seconds=S, the time the update's CRC pass
//     over the package's data area took)
#include <fcntl.h>

#include <chrono>
#include <cstdio>

#include "call_main.h"
#include "common/io.h"
#include "common/util.h"
#include "flash/flash.h"
#include "nvram/nvram.h"
#include "package/package.h"

namespace {

using Words = std::vector<std::string>;

// A writer's call; after the result, "seconds=S": the time it took, for the
// benchmarks (the program's own start is not part of it).
template <typename WRITER>
int TimedWrite(WRITER pfnWrite, const Words &words, std::string *pAfter)
{
    const auto start = std::chrono::steady_clock::now();
    const int iRet = pfnWrite(words[0].c_str(), words[1].c_str(), 0, BOARD_Number(words[2]), BOARD_Number(words[3]),
                              BOARD_Number(words[4]), BOARD_Number(words[5]));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    *pAfter = "seconds=" + std::to_string(took.count()) + "\n";
    return iRet;
}

int Write(const Words &words, std::string *pAfter)
{
    return TimedWrite(UPDATE_WriteFlash, words, pAfter);
}

int WriteSingle(const Words &words, std::string *pAfter)
{
    return TimedWrite(UPDATE_WriteFlashSingle, words, pAfter);
}

int Crc(const Words &words, std::string *pAfter)
{
    UniqueFd fd(open(words[0].c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    uint32_t ulCrc = 0;
    const auto start = std::chrono::steady_clock::now();
    const int iRet = UPDATE_CountCrc(fd.get(), &ulCrc);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    *pAfter = "crc=" + std::to_string(ulCrc) + "\nseconds=" + std::to_string(took.count()) + "\n";
    return iRet;
}

int EnvCrc(const Words &words, std::string *)
{
    UPDATE_RUN_S stRun = {};
    UPDATE_CopyField(stRun.szImagePub, words[0].c_str());
    return update_nvram_UpdateEnvCrc(stRun);
}

int UpdateEnv(const Words &words, std::string *)
{
    return update_nvram_UpdateEnv(static_cast<uint8_t>(BOARD_Number(words[0])));
}

// The request record of NAME [VALUE].
UPDATE_NVRAM_ENV_S Request(const Words &words)
{
    UPDATE_NVRAM_ENV_S stEnv = {};
    UPDATE_CopyField(stEnv.szName, words[0].c_str());
    if (words.size() > 1) {
        UPDATE_CopyField(stEnv.szValue, words[1].c_str());
    }
    return stEnv;
}

int Get(const Words &words, std::string *)
{
    UPDATE_NVRAM_ENV_S stEnv = Request(words);
    int iRet = update_nvram_GetEnv(&stEnv);
    printf("value=%s\n", stEnv.szValue);
    return iRet;
}

int Set(const Words &words, std::string *)
{
    UPDATE_NVRAM_ENV_S stEnv = Request(words);
    return update_nvram_SetEnv(&stEnv);
}

int SetFlash(const Words &words, std::string *)
{
    UPDATE_NVRAM_ENV_S stEnv = Request(words);
    return SetEnvToFlash(&stEnv);
}

int Unlock(const Words &, std::string *)
{
    UPDATE_UnlockFlash();
    return 0;
}

// The calls act on the board profile, as in an update run.
int SelectBoard()
{
    return UPDATE_SelectedBoard() != nullptr ? 0 : -1;
}

}  // namespace

const BOARD_PROGRAM_S g_stBoardProgram = {
    "board_call", false, nullptr, SelectBoard,
    {{"write", 6, Write}, {"single", 6, WriteSingle}, {"crc", 1, Crc}, {"envcrc", 1, EnvCrc}, {"updateenv", 1, UpdateEnv},
     {"get", 1, Get}, {"set", 2, Set}, {"setflash", 2, SetFlash}, {"unlock", 0, Unlock}}};
