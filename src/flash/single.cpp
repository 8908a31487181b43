// Single-image (debug) mode: one raw image fetched from a server and written
// at the start of its partition.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>

#include "common/cause.h"
#include "common/component.h"
#include "common/device.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/trust.h"
#include "common/util.h"
#include "fetch/fetch.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"
#include "progress/progress.h"

namespace {

constexpr int FETCH_ATTEMPTS = 3;

// Tested in this order: the first bit of the request that is listed wins.
// The file asked from the server is the component's single-image name; it
// lands under the same name in "/tmp" and goes to the mapping and partition
// of the component's row in the write table.
const uint32_t g_aulImageOrder[] = {
    UPDATE_COMP_UIMAGE,       UPDATE_COMP_PROGRAM,       UPDATE_COMP_ACTIVEX,      UPDATE_COMP_UBOOT,
    UPDATE_COMP_SLAVE_UBOOT, UPDATE_COMP_SLAVE_KERNEL, UPDATE_COMP_SLAVE_PROGRAM,
};

const UPDATE_IMAGE_WRITE_S *SelectImage(uint16_t usUpdateType)
{
    for (uint32_t ulBit : g_aulImageOrder) {
        if ((usUpdateType & ulBit) != 0) {
            return UPDATE_FindImageWrite(ulBit);
        }
    }
    return nullptr;
}

// The TFTP command (every value of the request one quoted word), or for
// FTP, which goes through libcurl so that the password stands on no command
// line, none; and what the log shows of the fetch.
void BuildFetchCmd(const UPDATE_OPTION_S &stOption, const std::string &remote, const char *pszLocal,
                   std::string *pCmd, std::string *pShown)
{
    if (stOption.usTransType == UPDATE_TRANS_TFTP) {
        *pCmd = UPDATE_Format("tftp -g -r %s -l %s %s -b 8192", UPDATE_ShellQuote(remote).c_str(), pszLocal,
                              UPDATE_ShellQuote(stOption.szRemoteAddr).c_str());
        *pShown = *pCmd;
        return;
    }
    pCmd->clear();
    *pShown = UPDATE_FtpShown(stOption.szRemoteAddr, stOption.szUserName, remote.c_str());
}

}  // namespace

int UPDATE_LoadImage(const UPDATE_OPTION_S *pstOption)
{
    const UPDATE_IMAGE_WRITE_S *pstImage = SelectImage(pstOption->usUpdateType);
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
    const char *pszName = UPDATE_FindComponent(pstImage->ulComponent)->pszSingleImage;
    const std::string local = UPDATE_Format("%s/%s", UPDATE_PATH_TMP, pszName);
    std::string remote = pszName;
    if (pstOption->usPathSet == 1) {
        remote = UPDATE_Format("%s/%s", pstOption->szPath, pszName);
    }
    if (remote.size() >= UPDATE_PATH_SIZE) {
        UPDATE_LOG("remote image name of %u characters is too long: refused", static_cast<unsigned>(remote.size()));
        return -1;
    }
    std::string cmd;
    std::string shown;
    BuildFetchCmd(*pstOption, remote, local.c_str(), &cmd, &shown);

    UPDATE_SetRate(5);
    UPDATE_RUN_S stRun = {};
    stRun.pstBoard = UPDATE_SelectedBoard();
    UPDATE_KillDaemons(&stRun);
    UPDATE_SetRate(10);

    // The status names the image as the package would.
    const char *pszComponent = UPDATE_SubImageName(pstImage->ulComponent);
    UPDATE_StatusSetState(UPDATE_RUN_FETCHING);
    UPDATE_StatusSetComponent(pszComponent, 0);
    UPDATE_StatusWatchFile(local.c_str());
    UPDATE_LOG_FILE("loadinging....");
    UPDATE_LOG_FILE("loading cmd: %s", UPDATE_EscapeControl(shown.c_str()).c_str());
    UPDATE_PRINT("\n");
    // The image must fit its partition, and "/tmp".
    const UPDATE_FLASH_PART_S &stPart = stRun.pstBoard->pstLayout->astPart[pstImage->iPos];
    const uint64_t ullBound = std::min<uint64_t>(stPart.ulPartSize, UPDATE_FetchBound(local.c_str()));
    bool bLoaded = false;
    int iFetch = -1;
    for (int iTry = 0; iTry < FETCH_ATTEMPTS && !bLoaded; ++iTry) {
        // The client writes into a name claimed for the image: root's alone
        // in the sticky "/tmp", so nobody can rewrite what is fetched.
        if (UPDATE_ClaimPath(local.c_str(), UPDATE_CLAIM_FILE, 0600) != 0) {
            UPDATE_LOG("load image file failed! please try again!");
            return -1;
        }
        iFetch = cmd.empty() ? UPDATE_FtpGet(pstOption->szRemoteAddr, pstOption->szUserName,
                                                       pstOption->szPassword, remote.c_str(), local.c_str(), ullBound)
                                       : UPDATE_ExecCmdBounded(cmd.c_str(), ullBound);
        if (iFetch == 0) {
            UPDATE_LOG_FILE("loading done!");
            bLoaded = true;
            continue;
        }
        struct stat stFile = {};
        if (iFetch == UPDATE_FETCH_TOO_LARGE ||
            (lstat(local.c_str(), &stFile) == 0 && static_cast<uint64_t>(stFile.st_size) >= ullBound)) {
            (void)UPDATE_RemoveName(local.c_str());
            UPDATE_LogFetchTooLarge(ullBound);
            return UPDATE_FETCH_TOO_LARGE;
        }
        UPDATE_Sleep(1);
    }
    if (!bLoaded) {
        UPDATE_LOG("load image file failed! please try again!");
        return iFetch == UPDATE_FETCH_STALLED ? UPDATE_Fail(iFetch, UPDATE_CAUSE_STALLED, {UPDATE_FETCH_STALL_SECONDS})
                                              : -1;
    }
    UPDATE_StatusFetched(local.c_str());
    UPDATE_SetRate(40);

    // Written only while it is still the claimed file of root's alone.
    std::string reason;
    if (UPDATE_CheckTrustedPath(local.c_str(), &reason) != 0) {
        UPDATE_LOG("image file %s refused: %s", local.c_str(), reason.c_str());
        return -1;
    }
    int iSize = UPDATE_GetFileSize(local.c_str());
    if (iSize <= 0) {
        UPDATE_LOG("image file %s is %s: nothing written", local.c_str(), iSize == 0 ? "empty" : "unreadable");
        return -1;
    }
    const UPDATE_BOARD_S &stBoard = *stRun.pstBoard;
    UPDATE_StatusSetState(UPDATE_RUN_WRITING);
    UPDATE_StatusSetComponent(pszComponent, static_cast<uint64_t>(iSize));
    int iRet = UPDATE_WriteFlashSingle((stBoard.*pstImage->pMap).pszDevName, local.c_str(),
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
