// The write table: every image that a writing pass puts into flash, one row
// each, in the order written. The main chip's rows are written by the pass
// itself; the slave chip's rows, after the boot environment step, form the
// slave step. One function writes one row.
//
// TV configuration (bit 0x800): its image goes to the profile's stTvConfig
// device with the size of the "tvconfig" partition, between the program and
// the web image. The selected board does not support it, so its requests
// never carry the bit.
#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "common/cause.h"
#include "common/component.h"
#include "common/device.h"
#include "common/log.h"
#include "common/process.h"
#include "common/result.h"
#include "common/util.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"
#include "package/package.h"
#include "progress/progress.h"

namespace {

// The configuration partition is remounted read-only before it is erased,
// so that nothing writes into it meanwhile.
void RemountConfigReadOnly()
{
    UPDATE_LOG("remount config mtd as read-only");
    const UPDATE_ROOT_FS_E eRoot = UPDATE_GetRootFs();
    if (eRoot == UPDATE_ROOT_FS_UBI) {
        UPDATE_LOG("remount nothing");
        return;
    }
    // Beside a jffs2 or squashfs root the configuration is remounted as jffs2.
    const char *pszType = eRoot == UPDATE_ROOT_FS_YAFFS2 ? "yaffs2" : "jffs2";
    (void)UPDATE_ExecCmd(UPDATE_Format("mount -o remount,ro -t %s /dev/mtdblock3 /var/runtime", pszType).c_str());
}

constexpr uint32_t ENDS = UPDATE_IMAGE_ENDS_UPDATE;
constexpr uint32_t CONSOLE = UPDATE_IMAGE_READ_LINE_CONSOLE;
constexpr uint32_t SLAVE = UPDATE_IMAGE_SLAVE_CHIP | UPDATE_IMAGE_NEEDS_PARTITION | UPDATE_IMAGE_FAILED_LOG_ONLY |
                           UPDATE_IMAGE_ENDS_UPDATE;

const UPDATE_IMAGE_WRITE_S g_astImageWrites[] = {
    // Main chip.
    {UPDATE_COMP_UIMAGE, UPDATE_COMP_UIMAGE, &UPDATE_BOARD_S::stKernel, UPDATE_POS_KERNEL, nullptr,
     "update uImage......", "update uImage failed.", 60, ENDS | CONSOLE},
    {UPDATE_COMP_PROGRAM, UPDATE_COMP_PROGRAM, &UPDATE_BOARD_S::stProgram, UPDATE_POS_PROGRAM, nullptr,
     "update program......", "update program failed.", 65, ENDS},
    {UPDATE_COMP_TVCONFIG, UPDATE_COMP_TVCONFIG, &UPDATE_BOARD_S::stTvConfig, UPDATE_POS_TVCONFIG, nullptr,
     "update tvconfig......", "update tvconfig failed.", 70, ENDS},
    {UPDATE_COMP_ACTIVEX, UPDATE_COMP_ACTIVEX, &UPDATE_BOARD_S::stActiveX, UPDATE_POS_ACTIVEX, nullptr,
     "update web oem activex & logo......", nullptr, 80, 0},
    {UPDATE_COMP_UBOOT, UPDATE_COMP_UBOOT, &UPDATE_BOARD_S::stUboot, UPDATE_POS_UBOOT, nullptr,
     "loading u-boot.bin....", "update uboot failed.", 85, ENDS},
    // Only erased (or cleared at run time): it needs no image from the package.
    {UPDATE_COMP_CONFIG, UPDATE_COMP_CONFIG, &UPDATE_BOARD_S::stConfig, UPDATE_POS_CONFIG, RemountConfigReadOnly,
     "loading config....", nullptr, 0, UPDATE_IMAGE_ERASE_ONLY},
    // Slave chip: the slave kernel and program follow the main ones, the
    // slave boot loader follows the main boot loader; written only where the
    // layout has the partition.
    {UPDATE_COMP_SLAVE_KERNEL, UPDATE_COMP_UIMAGE | UPDATE_COMP_SLAVE_KERNEL, &UPDATE_BOARD_S::stSlaveKernel,
     UPDATE_POS_SLAVE_KERNEL, nullptr, "update slave uImage......", "update slave uImage failed.", 90, SLAVE},
    {UPDATE_COMP_SLAVE_PROGRAM, UPDATE_COMP_PROGRAM | UPDATE_COMP_SLAVE_PROGRAM, &UPDATE_BOARD_S::stSlaveProgram,
     UPDATE_POS_SLAVE_PROGRAM, nullptr, "update slave program......", "update slave program failed.", 95, SLAVE},
    {UPDATE_COMP_SLAVE_UBOOT, UPDATE_COMP_UBOOT | UPDATE_COMP_SLAVE_UBOOT, &UPDATE_BOARD_S::stSlaveUboot,
     UPDATE_POS_SLAVE_UBOOT, nullptr, "loading slave u-boot.bin....", "update uboot failed.", 0, SLAVE},
};

// Walks the rows of one chip in order: a failing row that ends the update
// ends the walk with its result; every other row is followed by its progress
// value, written or not. The first failing row that does not end the update
// leaves its result in *piFailedOn (when given): the update goes on after it
// and fails at its end.
int WriteChip(UPDATE_DRIVER_CTX_S *pstCtx, bool bSlaveChip, int *piFailedOn)
{
    for (const UPDATE_IMAGE_WRITE_S &stRow : UPDATE_ImageWriteRows()) {
        if (((stRow.uiFlags & UPDATE_IMAGE_SLAVE_CHIP) != 0) != bSlaveChip) {
            continue;
        }
        int iRet = UPDATE_WriteImageRow(pstCtx, stRow);
        if (iRet != 0 && (stRow.uiFlags & UPDATE_IMAGE_ENDS_UPDATE) != 0) {
            return iRet;
        }
        if (iRet != 0 && piFailedOn != nullptr && *piFailedOn == 0) {
            *piFailedOn = iRet;
        }
        if (stRow.uiRateAfter != 0) {
            UPDATE_SetRate(stRow.uiRateAfter);
        }
    }
    return 0;
}

// True when the pass bits write the row: asked for, and where the row needs
// a partition, the layout has it.
bool RowWritten(const UPDATE_BOARD_S &stBoard, const UPDATE_IMAGE_WRITE_S &stRow, uint32_t ulBits)
{
    return (ulBits & stRow.ulPassBits) != 0 && ((stRow.uiFlags & UPDATE_IMAGE_NEEDS_PARTITION) == 0 ||
                                                stBoard.pstLayout->astPart[stRow.iPos].ulPartSize != 0);
}

// The pre-flight of one row: an empty string when it can be written, else
// the cause.
std::string CheckRow(const UPDATE_DRIVER_CTX_S &stCtx, const UPDATE_IMAGE_WRITE_S &stRow, long long llPackage)
{
    const UPDATE_BOARD_S &stBoard = *stCtx.pstRun->pstBoard;
    const UPDATE_MTD_MAP_S &stMap = stBoard.*stRow.pMap;
    if (stMap.pszDevName == nullptr || stMap.ulFileIdx >= UPDATE_MAX_FILE_COUNT) {
        return std::string();  // the writer reports it
    }
    const UPDATE_FILE_ENTRY_S &stEntry = stCtx.pstFileStruct[stMap.ulFileIdx];
    const bool bEraseOnly = (stRow.uiFlags & UPDATE_IMAGE_ERASE_ONLY) != 0;
    if (stEntry.ulFileLength == 0 && !bEraseOnly) {
        return std::string();  // nothing written
    }
    const char *pszImage = UPDATE_SubImageName(stRow.ulComponent);
    const char *pszPart = stBoard.pstLayout->astPart[stRow.iPos].szPartName;
    const unsigned long long ullEnd =
        static_cast<unsigned long long>(stEntry.ulFileOffset) + stEntry.ulFileLength;
    if (!bEraseOnly && ullEnd > static_cast<unsigned long long>(llPackage)) {
        (void)UPDATE_Fail(0, UPDATE_CAUSE_IMAGE_OUTSIDE, {pszImage, pszPart});
        return UPDATE_Format("%s image (%u bytes at %u) lies outside the package (%lld bytes): partition %s (%s) "
                             "is not written",
                             pszImage, static_cast<unsigned>(stEntry.ulFileLength),
                             static_cast<unsigned>(stEntry.ulFileOffset), llPackage, pszPart, stMap.pszDevName);
    }
    FLASH_FIT_S stFit;
    if (UPDATE_CheckWriteFlash(stMap.pszDevName, stCtx.pszBinFile, stBoard.ulFlashType, stEntry.ulFileOffset,
                               stEntry.ulFileLength, stEntry.ulFlashOffset, &stFit) == 0) {
        return std::string();
    }
    if (stFit.eVerdict == FLASH_FIT_TOO_BIG) {
        (void)UPDATE_Fail(0, UPDATE_CAUSE_IMAGE_TOO_BIG,
                          {pszImage, pszPart, UPDATE_Format("%u", static_cast<unsigned>(stEntry.ulFileLength)).c_str(),
                           UPDATE_Format("%llu", static_cast<unsigned long long>(stFit.ullUsable)).c_str()});
    } else {
        (void)UPDATE_Fail(0, UPDATE_CAUSE_PASS_REFUSED, {pszImage, pszPart});
    }
    switch (stFit.eVerdict) {
    case FLASH_FIT_TOO_BIG:
        return UPDATE_Format("%s image (%u bytes) does not fit partition %s (%s): %llu bytes usable in its %llu good "
                             "blocks, the image needs %llu",
                             pszImage, static_cast<unsigned>(stEntry.ulFileLength), pszPart, stMap.pszDevName,
                             static_cast<unsigned long long>(stFit.ullUsable),
                             static_cast<unsigned long long>(stFit.ullGood),
                             static_cast<unsigned long long>(stFit.ullNeeded));
    case FLASH_FIT_COMMAND:
        return UPDATE_Format("%s image for partition %s (%s) cannot be written: a command line of its write breaks "
                             "the command runner's limits: %s",
                             pszImage, pszPart, stMap.pszDevName, stFit.reason.c_str());
    default:
        return UPDATE_Format("%s image for partition %s (%s): the good blocks of %s cannot be counted", pszImage,
                             pszPart, stMap.pszDevName, stMap.pszDevName);
    }
}

}  // namespace

UPDATE_ROWS_S<UPDATE_IMAGE_WRITE_S> UPDATE_ImageWriteRows()
{
    return UPDATE_Rows(g_astImageWrites);
}

const UPDATE_IMAGE_WRITE_S *UPDATE_FindImageWrite(uint32_t ulComponent)
{
    for (const UPDATE_IMAGE_WRITE_S &stRow : UPDATE_ImageWriteRows()) {
        if (stRow.ulComponent == ulComponent) {
            return &stRow;
        }
    }
    return nullptr;
}

int UPDATE_WriteImageRow(UPDATE_DRIVER_CTX_S *pstCtx, const UPDATE_IMAGE_WRITE_S &stRow)
{
    const UPDATE_BOARD_S &stBoard = *pstCtx->pstRun->pstBoard;
    if (!RowWritten(stBoard, stRow, pstCtx->ulUpdateType)) {
        return 0;
    }
    const UPDATE_MTD_MAP_S &stMap = stBoard.*stRow.pMap;
    const uint64_t ullLength =
        stMap.ulFileIdx < UPDATE_MAX_FILE_COUNT ? pstCtx->pstFileStruct[stMap.ulFileIdx].ulFileLength : 0;
    UPDATE_StatusSetComponent(UPDATE_SubImageName(stRow.ulComponent), ullLength);
    UPDATE_StatusWatchProgram();
    if (stRow.pfnBefore != nullptr) {
        stRow.pfnBefore();
    }
    UPDATE_LOG("%s", stRow.pszHeadline);
    int iRet = UPDATE_WriteMapImage(pstCtx, stMap, stRow.iPos,
                                    stRow.uiFlags & (UPDATE_IMAGE_READ_LINE_CONSOLE | UPDATE_IMAGE_ERASE_ONLY));
    if (iRet == 0) {
        UPDATE_StatusSetBytes(ullLength);
    }
    if (iRet != 0) {
        (void)UPDATE_Fail(0, UPDATE_CAUSE_WRITE_FAILED,
                          {UPDATE_SubImageName(stRow.ulComponent), stBoard.pstLayout->astPart[stRow.iPos].szPartName});
    }
    if (iRet != 0 && stRow.pszFailed != nullptr) {
        const unsigned uiTo = UPDATE_LOG_TO_FILE |
                              ((stRow.uiFlags & UPDATE_IMAGE_FAILED_LOG_ONLY) != 0 ? 0u : UPDATE_LOG_TO_CONSOLE);
        UPDATE_LogWrite(uiTo, UPDATE_SOURCE_NAME, __LINE__, "%s", stRow.pszFailed);
    }
    return iRet;
}

int UPDATE_WriteMainImages(UPDATE_DRIVER_CTX_S *pstCtx, int *piFailedOn)
{
    return WriteChip(pstCtx, false, piFailedOn);
}

int UPDATE_UpdateSlaveImages(UPDATE_DRIVER_CTX_S *pstCtx)
{
    return WriteChip(pstCtx, true, nullptr);
}

int UPDATE_CheckPass(const UPDATE_DRIVER_CTX_S *pstCtx, uint32_t ulBits, uint32_t *pulLeftOut)
{
    struct stat stInfo;
    const long long llPackage = stat(pstCtx->pszBinFile, &stInfo) == 0 ? static_cast<long long>(stInfo.st_size) : 0;
    *pulLeftOut = 0;
    uint64_t ullImages = 0;
    for (const UPDATE_IMAGE_WRITE_S &stRow : UPDATE_ImageWriteRows()) {
        if (!RowWritten(*pstCtx->pstRun->pstBoard, stRow, ulBits)) {
            continue;
        }
        const std::string cause = CheckRow(*pstCtx, stRow, llPackage);
        if (cause.empty()) {
            const uint32_t ulIdx = (pstCtx->pstRun->pstBoard->*stRow.pMap).ulFileIdx;
            ullImages += ulIdx < UPDATE_MAX_FILE_COUNT ? pstCtx->pstFileStruct[ulIdx].ulFileLength : 0;
            continue;
        }
        UPDATE_LOG("%s", cause.c_str());
        if ((stRow.uiFlags & UPDATE_IMAGE_ENDS_UPDATE) != 0) {
            UPDATE_LOG("the pass %s is refused before its first erase: nothing written", pstCtx->pszName);
            return UPDATE_ERR_PASS_REFUSED;
        }
        // An image whose failed write does not stop the pass does not
        // refuse it either: it is left out, and the pass fails at its end
        // with this cause (named by the row's check), as when its write had
        // failed.
        *pulLeftOut |= stRow.ulComponent;
    }
    // Each image is erased, written and read back.
    UPDATE_StatusPlan(3 * ullImages);
    return 0;
}
