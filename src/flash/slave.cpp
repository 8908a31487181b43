// Slave-chip images, the writer of one profile mapping that they share with
// the component driver, and the slave chip's generation boundary.
#include <cstring>

#include "common/log.h"
#include "flash/flash.h"
#include "package/package.h"
#include "progress/progress.h"

namespace {

// Characters 1-2 of a public version name the product line, 3-4 its value.
constexpr const char *SLAVE_LINE = "31";
constexpr const char *SLAVE_BOUNDARY = "19";

struct SLAVE_WRITE_S {
    uint32_t ulBits;                        // pass bits that ask for this image
    UPDATE_MTD_MAP_S UPDATE_BOARD_S::*pMap;  // the image's mapping
    int iPos;                               // its layout position
    const char *pszHeadline;
    const char *pszFailed;
};

const SLAVE_WRITE_S g_astSlaveWrites[] = {
    {UPDATE_COMP_UIMAGE | UPDATE_COMP_SLAVE_KERNEL, &UPDATE_BOARD_S::stSlaveKernel, UPDATE_POS_SLAVE_KERNEL,
     "update slave uImage......", "update slave uImage failed."},
    {UPDATE_COMP_PROGRAM | UPDATE_COMP_SLAVE_PROGRAM, &UPDATE_BOARD_S::stSlaveProgram, UPDATE_POS_SLAVE_PROGRAM,
     "update slave program......", "update slave program failed."},
    {UPDATE_COMP_UBOOT | UPDATE_COMP_SLAVE_UBOOT, &UPDATE_BOARD_S::stSlaveUboot, UPDATE_POS_SLAVE_UBOOT,
     "loading slave u-boot.bin....", "update uboot failed."},
};

// Characters 3-4 of a version sort before the boundary.
bool BelowBoundary(const char *pszVersion)
{
    return strlen(pszVersion) < 3 || strncmp(pszVersion + 3, SLAVE_BOUNDARY, 2) < 0;
}

bool OfSlaveLine()
{
    return strlen(g_szLocalPubVersion) >= 1 && strncmp(g_szLocalPubVersion + 1, SLAVE_LINE, 2) == 0;
}

int NeedSlaveUboot(bool bUp)
{
    if (!OfSlaveLine()) {
        return 0;
    }
    const bool bDeviceBelow = BelowBoundary(g_szLocalPubVersion);
    const bool bImageBelow = BelowBoundary(g_szImagePubVersion);
    if (bUp ? (bDeviceBelow && !bImageBelow) : (!bDeviceBelow && bImageBelow)) {
        UPDATE_LOG("\nneed to update slave uboot");
        return 1;
    }
    return 0;
}

}  // namespace

int UPDATE_WriteMapImage(const UPDATE_DRIVER_CTX_S *pstCtx, const UPDATE_MTD_MAP_S &stMap, int iPos, bool bConsole)
{
    static const UPDATE_FILE_ENTRY_S stAbsent = {};
    const UPDATE_FILE_ENTRY_S &stEntry =
        stMap.ulFileIdx < UPDATE_MAX_FILE_COUNT ? pstCtx->pstFileStruct[stMap.ulFileIdx] : stAbsent;
    const unsigned uiFlags = UPDATE_LOG_TO_FILE | (bConsole ? UPDATE_LOG_TO_CONSOLE : 0u);
    UPDATE_LogWrite(uiFlags, UPDATE_SOURCE_NAME, __LINE__,
                    "read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d", stEntry.szFileName,
                    static_cast<int>(stEntry.ulFileLength), static_cast<int>(stEntry.ulFileOffset),
                    static_cast<int>(stEntry.ulFlashOffset));
    if (stMap.pszDevName == nullptr) {
        UPDATE_LOG("this board has no device for file table entry %u", static_cast<unsigned>(stMap.ulFileIdx));
        return -1;
    }
    if (stEntry.ulFileLength == 0) {
        UPDATE_LOG("the package carries no image for %s (entry %u): nothing written", stMap.pszDevName,
                   static_cast<unsigned>(stMap.ulFileIdx));
        return 0;
    }
    const UPDATE_BOARD_S &stBoard = *g_pstUpdateBoard;
    return UPDATE_WriteFlash(stMap.pszDevName, pstCtx->pszBinFile, stBoard.pstLayout->astPart[iPos].ulPartSize,
                             stBoard.ulFlashType, stEntry.ulFileOffset, stEntry.ulFileLength, stEntry.ulFlashOffset);
}

int UPDATE_UpdateSlaveImages(const UPDATE_DRIVER_CTX_S *pstCtx)
{
    const UPDATE_BOARD_S &stBoard = *g_pstUpdateBoard;
    static const unsigned int auiRateAfter[] = {90, 95, 0};
    for (size_t i = 0; i < sizeof(g_astSlaveWrites) / sizeof(g_astSlaveWrites[0]); ++i) {
        const SLAVE_WRITE_S &stWrite = g_astSlaveWrites[i];
        if ((pstCtx->ulUpdateType & stWrite.ulBits) != 0 && stBoard.pstLayout->astPart[stWrite.iPos].ulPartSize != 0) {
            UPDATE_LOG("%s", stWrite.pszHeadline);
            int iRet = UPDATE_WriteMapImage(pstCtx, stBoard.*stWrite.pMap, stWrite.iPos, false);
            if (iRet != 0) {
                UPDATE_LOG_FILE("%s", stWrite.pszFailed);
                return iRet;
            }
        }
        if (auiRateAfter[i] != 0) {
            UPDATE_SetRate(auiRateAfter[i]);
        }
    }
    return 0;
}

int UPDATE_NeedSlaveUbootUp()
{
    return NeedSlaveUboot(true);
}

int UPDATE_NeedSlaveUbootDown()
{
    return NeedSlaveUboot(false);
}
