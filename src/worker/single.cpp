// Single-image (debug) mode: one raw image fetched from a server and written
// at the start of its partition.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "common/component.h"
#include "common/device.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/trust.h"
#include "common/util.h"
#include "fetch/fetch.h"
#include "flash/flash.h"
#include "progress/progress.h"
#include "worker/worker.h"
#include "worker/worker_internal.h"

namespace {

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
    const UPDATE_TRANSPORT_S &stTransport = UPDATE_FindTransport(pstOption->usTransType);
    if (!stTransport.bNeedsAddress) {
        UPDATE_LOG("single-image mode fetches its image by tftp or ftp only (transfer type %u): nothing written",
                   pstOption->usTransType);
        return -1;
    }
    const char *pszName = UPDATE_FindComponent(pstImage->ulComponent)->pszSingleImage;
    char szLocal[UPDATE_PATH_SIZE];
    UPDATE_CopyField(szLocal, UPDATE_Format("%s/%s", UPDATE_PATH_TMP, pszName).c_str());
    std::string remote = pszName;
    if (pstOption->usPathSet == 1) {
        remote = UPDATE_Format("%s/%s", pstOption->szPath, pszName);
    }
    if (remote.size() >= UPDATE_PATH_SIZE) {
        UPDATE_LOG("remote image name of %u characters is too long: refused", static_cast<unsigned>(remote.size()));
        return -1;
    }

    UPDATE_SetRate(5);
    UPDATE_RUN_S stRun = {};
    stRun.pstBoard = UPDATE_SelectedBoard();
    if (stTransport.bStopsDaemons) {
        UPDATE_KillDaemons(&stRun);
    }
    UPDATE_SetRate(10);

    // The status names the image as the package would. The image must fit
    // its partition, and "/tmp".
    const UPDATE_BOARD_S &stBoard = *stRun.pstBoard;
    const uint32_t ulPartSize = stBoard.pstLayout->astPart[pstImage->iPos].ulPartSize;
    const char *pszComponent = UPDATE_SubImageName(pstImage->ulComponent);
    UPDATE_FETCH_S stFetch = {remote.c_str(), szLocal, ulPartSize, true};
    int iRet = UPDATE_FetchPackage(pstOption, stFetch, pszComponent, nullptr);
    if (iRet != 0) {
        return iRet;
    }
    UPDATE_SetRate(40);

    // Written only while it is still the claimed file of root's alone.
    std::string reason;
    if (UPDATE_CheckTrustedPath(szLocal, &reason) != 0) {
        UPDATE_LOG("image file %s refused: %s", szLocal, reason.c_str());
        return -1;
    }
    int iSize = UPDATE_GetFileSize(szLocal);
    if (iSize <= 0) {
        UPDATE_LOG("image file %s is %s: nothing written", szLocal, iSize == 0 ? "empty" : "unreadable");
        return -1;
    }
    UPDATE_StatusSetState(UPDATE_RUN_WRITING);
    UPDATE_StatusSetComponent(pszComponent, static_cast<uint64_t>(iSize));
    iRet = UPDATE_WriteFlashSingle((stBoard.*pstImage->pMap).pszDevName, szLocal, ulPartSize, stBoard.ulFlashType, 0,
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
