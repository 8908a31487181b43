// Single-image (debug) mode: one raw image fetched from a server and written
// at the start of its partition.
#include <sys/stat.h>

#include <climits>
#include <string>

#include "common/log.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/util.h"
#include "flash/flash.h"
#include "progress/progress.h"

namespace {

constexpr int FETCH_ATTEMPTS = 3;
constexpr const char *MASK = "******";

struct SINGLE_IMAGE_S {
    uint32_t ulBit;
    const char *pszRemote;  // file asked from the server
    const char *pszLocal;   // where it lands
    UPDATE_MTD_MAP_S UPDATE_BOARD_S::*pMap;
    int iPos;
};

// Tested in this order: the first bit of the request that is listed wins.
const SINGLE_IMAGE_S g_astImages[] = {
    {UPDATE_COMP_UIMAGE, "uImage", "/tmp/uImage", &UPDATE_BOARD_S::stKernel, UPDATE_POS_KERNEL},
    {UPDATE_COMP_PROGRAM, "program.img", "/tmp/program.img", &UPDATE_BOARD_S::stProgram, UPDATE_POS_PROGRAM},
    {UPDATE_COMP_ACTIVEX, "activex.img", "/tmp/activex.img", &UPDATE_BOARD_S::stActiveX, UPDATE_POS_ACTIVEX},
    {UPDATE_COMP_UBOOT, "u-boot.bin", "/tmp/u-boot.bin", &UPDATE_BOARD_S::stUboot, UPDATE_POS_UBOOT},
    {UPDATE_COMP_SLAVE_UBOOT, "u-boot_slave.bin", "/tmp/u-boot_slave.bin", &UPDATE_BOARD_S::stSlaveUboot,
     UPDATE_POS_SLAVE_UBOOT},
    {UPDATE_COMP_SLAVE_KERNEL, "uImage_slave", "/tmp/uImage_slave", &UPDATE_BOARD_S::stSlaveKernel,
     UPDATE_POS_SLAVE_KERNEL},
    {UPDATE_COMP_SLAVE_PROGRAM, "program_slave.img", "/tmp/program_slave.img", &UPDATE_BOARD_S::stSlaveProgram,
     UPDATE_POS_SLAVE_PROGRAM},
};

const SINGLE_IMAGE_S *SelectImage(uint16_t usUpdateType)
{
    for (const SINGLE_IMAGE_S &stImage : g_astImages) {
        if ((usUpdateType & stImage.ulBit) != 0) {
            return &stImage;
        }
    }
    return nullptr;
}

// The fetch command, and the same with the password masked for the log.
// Every value of the request is one quoted word.
void BuildFetchCmd(const UPDATE_OPTION_S &stOption, const std::string &remote, const char *pszLocal,
                   std::string *pCmd, std::string *pShown)
{
    const std::string addr = UPDATE_ShellQuote(stOption.szRemoteAddr);
    if (stOption.usTransType == UPDATE_TRANS_TFTP) {
        *pCmd = UPDATE_Format("tftp -g -r %s -l %s %s -b 8192", UPDATE_ShellQuote(remote).c_str(), pszLocal,
                              addr.c_str());
        *pShown = *pCmd;
        return;
    }
    const char *pszFmt = "ftpget -u %s -p %s %s %s %s";
    const std::string user = UPDATE_ShellQuote(stOption.szUserName);
    const std::string file = UPDATE_ShellQuote(remote);
    *pCmd = UPDATE_Format(pszFmt, user.c_str(), UPDATE_ShellQuote(stOption.szPassword).c_str(), addr.c_str(),
                          pszLocal, file.c_str());
    *pShown = UPDATE_Format(pszFmt, user.c_str(), MASK, addr.c_str(), pszLocal, file.c_str());
}

}  // namespace

int UPDATE_LoadImage(const UPDATE_OPTION_S *pstOption)
{
    const SINGLE_IMAGE_S *pstImage = SelectImage(pstOption->usUpdateType);
    if (pstImage == nullptr) {
        UPDATE_LOG("not support this type, please check you param!");
        return -1;
    }
    // The image comes only from a TFTP or FTP server: without one there is
    // no image file, and nothing may be erased.
    if (pstOption->usTransType != UPDATE_TRANS_TFTP && pstOption->usTransType != UPDATE_TRANS_FTP) {
        UPDATE_LOG("single-image mode fetches its image by tftp or ftp only (transfer type %u): nothing written",
                   pstOption->usTransType);
        return -1;
    }
    std::string remote = pstImage->pszRemote;
    if (pstOption->usPathSet == 1) {
        remote = UPDATE_Format("%s/%s", pstOption->szPath, pstImage->pszRemote);
    }
    if (remote.size() >= UPDATE_PATH_SIZE) {
        UPDATE_LOG("remote image name of %u characters is too long: refused", static_cast<unsigned>(remote.size()));
        return -1;
    }
    std::string cmd;
    std::string shown;
    BuildFetchCmd(*pstOption, remote, pstImage->pszLocal, &cmd, &shown);

    UPDATE_SetRate(5);
    if (g_iUpdateDaemonsKilled == 0) {
        UPDATE_KillDaemons();
    }
    UPDATE_SetRate(10);

    UPDATE_StatusSetState(UPDATE_RUN_FETCHING);
    UPDATE_StatusSetComponent(pstImage->pszRemote, 0);
    UPDATE_StatusWatchFile(pstImage->pszLocal);
    UPDATE_LOG_FILE("loadinging....");
    UPDATE_LOG_FILE("loading cmd: %s", UPDATE_EscapeControl(shown.c_str()).c_str());
    UPDATE_PRINT("\n");
    bool bLoaded = false;
    for (int iTry = 0; iTry < FETCH_ATTEMPTS && !bLoaded; ++iTry) {
        if (UPDATE_ExecCmd(cmd.c_str()) == 0) {
            UPDATE_LOG_FILE("loading done!");
            bLoaded = true;
        } else {
            UPDATE_Sleep(1);
        }
    }
    if (!bLoaded) {
        UPDATE_LOG("load image file failed! please try again!");
        return -1;
    }
    UPDATE_StatusFetched(pstImage->pszLocal);
    UPDATE_SetRate(40);

    int iSize = UPDATE_GetFileSize(pstImage->pszLocal);
    if (iSize <= 0) {
        UPDATE_LOG("image file %s is %s: nothing written", pstImage->pszLocal, iSize == 0 ? "empty" : "unreadable");
        return -1;
    }
    const UPDATE_BOARD_S &stBoard = *g_pstUpdateBoard;
    UPDATE_StatusSetState(UPDATE_RUN_WRITING);
    UPDATE_StatusSetComponent(pstImage->pszRemote, static_cast<uint64_t>(iSize));
    int iRet = UPDATE_WriteFlashSingle((stBoard.*pstImage->pMap).pszDevName, pstImage->pszLocal,
                                       stBoard.pstLayout->astPart[pstImage->iPos].ulPartSize, stBoard.ulFlashType, 0,
                                       static_cast<uint32_t>(iSize), 0);
    if (iRet != 0) {
        UPDATE_LOG("update uImage failed.");
        return iRet;
    }
    UPDATE_StatusSetBytes(static_cast<uint64_t>(iSize));
    UPDATE_StatusSetState(UPDATE_RUN_FINISHING);
    return 0;
}

int UPDATE_GetFileSize(const char *pszPath)
{
    struct stat stStat = {};
    if (pszPath == nullptr || stat(pszPath, &stStat) != 0 || stStat.st_size > INT_MAX) {
        return -1;
    }
    return static_cast<int>(stStat.st_size);
}
