// Entry of the board scenarios into the package fetch (call_main.h). It
// writes /tmp/Program.bin and the log stream "/var/log/update.log", opened as
// an update run opens it. "version" prints the head and the list read, as
// text, after the result.
//
//   fetch_call load|version TYPE ADDR USER PASSWORD REMOTE URL
//   fetch_call download URL
#include "call_main.h"
#include "common/paths.h"
#include "common/util.h"
#include "fetch/fetch.h"
#include "package/package.h"

namespace {

using Words = std::vector<std::string>;

int Load(const Words &words, std::string *)
{
    return UPDATE_LoadBinFile(static_cast<uint16_t>(BOARD_Number(words[0])), words[1].c_str(), words[2].c_str(),
                              words[3].c_str(), words[4].c_str(), words[5].c_str());
}

int Version(const Words &words, std::string *pAfter)
{
    char szHead[UPDATE_VERSION_INFO_SIZE + 1] = {};
    char szList[UPDATE_COMPAT_LIST_SIZE + 1] = {};
    int iRet = UPDATE_GetVersion(static_cast<uint16_t>(BOARD_Number(words[0])), words[1].c_str(), words[2].c_str(),
                                 words[3].c_str(), words[4].c_str(), words[5].c_str(), szHead, szList);
    *pAfter = "head=" + UPDATE_EscapeControl(szHead) + "\nlist=" + UPDATE_EscapeControl(szList) + "\n";
    return iRet;
}

int Download(const Words &words, std::string *)
{
    return UPDATE_DownloadFile(words[0].c_str());
}

}  // namespace

const BOARD_PROGRAM_S g_stBoardProgram = {
    "fetch_call", true, UPDATE_PATH_LOG, nullptr,
    {{"load", 6, Load}, {"version", 6, Version}, {"download", 1, Download}}};
