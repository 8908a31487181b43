// The flash writer: picks the erase and write tools for an image from the
// board's flash type, the partition and the root file system, and runs them;
// and the writer of one profile mapping from the package.
#include <string>
#include <vector>

#include "common/cause.h"
#include "common/device.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/util.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"
#include "nvram/nvram.h"
#include "package/package.h"
#include "progress/progress.h"

namespace {

constexpr int WRITE_ATTEMPTS = 10;

struct WRITE_REQ_S {
    const char *pszHost;  // the executable that carries flashcp and flash_eraseall
    bool bSingle;         // single-image mode: no root probes, the device itself as NOR target
    const char *pszMtd;
    const char *pszFile;
    uint32_t ulFlashType;
    uint32_t ulFileOffset;
    uint32_t ulFileLength;
    uint32_t ulFlashOffset;
};

// What the kernel command line says about the root file system.
struct ROOT_FACTS_S {
    bool bYaffs2;
    bool bUbi;  // none of the named kinds
};

using Words = std::vector<std::string>;

std::string Num(uint32_t ulValue)
{
    return UPDATE_Format("%lu", static_cast<unsigned long>(ulValue));
}

std::string Line(const Words &words)
{
    std::string line;
    for (const std::string &word : words) {
        if (!line.empty()) {
            line += ' ';
        }
        line += word;
    }
    return line;
}

// The tool a command runs: the applet of the applet host, else the
// program's name.
std::string ToolName(const Words &command)
{
    const std::string &tool = command.size() > 1 && command[0] == UPDATE_PATH_PKG_UPDATER ? command[1] : command[0];
    return tool.substr(tool.rfind('/') + 1);
}

// Runs the command until it succeeds, at most ten times one second apart.
// pfnFailed reports one failed attempt. True on success.
template <typename FAILED>
bool RunWithRetries(const Words &command, const char *pszFinal, FAILED pfnFailed)
{
    for (int iTry = 0; iTry < WRITE_ATTEMPTS; ++iTry) {
        int iRet = UPDATE_ExecWords(command);
        if (iRet == 0) {
            return true;
        }
        pfnFailed(iTry, iRet);
        if (iTry == WRITE_ATTEMPTS - 1) {
            UPDATE_LOG("%s", pszFinal);
            return UPDATE_Fail(false, UPDATE_CAUSE_TOOL_FAILED, {ToolName(command).c_str(), UPDATE_Format("%d", iRet).c_str()});
        }
        UPDATE_Sleep(1);
    }
    return false;
}

void SetSyncMmap()
{
    UPDATE_NVRAM_ENV_S stEnv = {};
    UPDATE_CopyField(stEnv.szName, "sync_mmap");
    UPDATE_CopyField(stEnv.szValue, "1");
    (void)SetEnvToFlash(&stEnv);
}

// Writes the image with pfnWrite (erase and write: 0 or its failure) and
// reads it back. A page that lost its data after the write tool's own check
// shows here: the image is erased and written once more and read back
// again; a second difference fails, and so does a device that cannot be
// read back.
template <typename WRITE>
int WriteVerified(const FLASH_WRITTEN_S &stImage, WRITE pfnWrite)
{
    int iRet = pfnWrite();
    if (iRet != 0) {
        return iRet;
    }
    UPDATE_StatusPhase(UPDATE_PHASE_VERIFY, stImage.ulFileLength);
    iRet = UPDATE_CompareWritten(stImage);
    if (iRet != FLASH_DIFFERS) {
        return iRet == FLASH_SAME ? 0 : -1;
    }
    UPDATE_LOG("write %s once more", stImage.pszDevice);
    if ((iRet = pfnWrite()) != 0) {
        return iRet;
    }
    if (UPDATE_CompareWritten(stImage) != 0) {
        UPDATE_LOG("read back %s: the image did not stay in flash", stImage.pszDevice);
        return UPDATE_Fail(-1, UPDATE_CAUSE_READBACK_DIFFERS, {stImage.pszDevice});
    }
    return 0;
}

// What the writer does for one image, decided before anything runs: the
// writer follows it, and the pass's pre-flight checks it.
struct WRITE_PLAN_S {
    bool bClearRuntime = false;  // a configuration beside a UBI root: the runtime folder is cleared, nothing else
    Words erase;                 // the erase before the write (NAND), or the whole job of an erase-only row
    Words write;                 // the write, empty for an erase-only row
    const char *pszLabel = nullptr;  // console line before the write
    bool bChecked = false;           // good blocks checked before the write, the image read back after it
    FLASH_WRITTEN_S stImage = {};
};

WRITE_PLAN_S PlanWrite(const WRITE_REQ_S &stReq, const UPDATE_BOARD_S &stBoard, const ROOT_FACTS_S &stRoot)
{
    WRITE_PLAN_S stPlan;
    const bool bConfig = UPDATE_IsMapDev(stBoard.stConfig, stReq.pszMtd);
    const std::string fileOffset = Num(stReq.ulFileOffset);
    const std::string fileLength = Num(stReq.ulFileLength);
    if (stReq.ulFlashType == UPDATE_FLASH_NOR) {
        const char *pszTarget = stReq.bSingle ? stReq.pszMtd : UPDATE_PATH_WHOLE_CHIP;
        if (bConfig) {
            stPlan.erase = {stReq.pszHost, "flash_eraseall", stReq.pszMtd};
        } else {
            stPlan.write = {stReq.pszHost, "flashcp", "-g", fileOffset, "-l", fileLength,
                            "-o", Num(stReq.ulFlashOffset), stReq.pszFile, pszTarget};
            stPlan.bChecked = true;
        }
        stPlan.stImage = {pszTarget,          stReq.pszFile,         stReq.ulFileOffset,
                          stReq.ulFileLength, stReq.ulFlashOffset, FLASH_LAYOUT_AT_OFFSET};
        return stPlan;
    }
    if (bConfig && stRoot.bUbi) {
        stPlan.bClearRuntime = true;
        return stPlan;
    }
    stPlan.erase = {stReq.pszHost, "flash_eraseall", stReq.pszMtd};
    if (bConfig) {
        return stPlan;
    }
    const bool bUbootDev = UPDATE_IsMapDev(stBoard.stUboot, stReq.pszMtd);
    const bool bTvConfigDev = UPDATE_IsMapDev(stBoard.stTvConfig, stReq.pszMtd);
    const bool bProgramDev =
        UPDATE_IsMapDev(stBoard.stProgram, stReq.pszMtd) || UPDATE_IsMapDev(stBoard.stActiveX, stReq.pszMtd);
    // nandwrite lays the image from the start of the device into its good
    // blocks, where it can be read back; the boot loader's and the UBI
    // volume's tools place it their own way.
    stPlan.bChecked = true;
    FLASH_LAYOUT_E eLayout = FLASH_LAYOUT_PAGES;
    if (stRoot.bUbi && bUbootDev) {
        stPlan.write = {UPDATE_PATH_NANDWRITE_MBOOT, "-g", fileOffset, "-l", fileLength, "-m", stReq.pszFile};
        stPlan.pszLabel = "MTD_BOOTLOAD";
        stPlan.bChecked = false;
    } else if (stRoot.bUbi && bTvConfigDev) {
        stPlan.write = {UPDATE_PATH_UBIUPDATEVOL, UPDATE_PATH_UBI_VOLUME, "--skip", fileOffset, "-s", fileLength,
                        stReq.pszFile};
        stPlan.pszLabel = "MTD_BOOTLOAD";
        stPlan.bChecked = false;
    } else if (bProgramDev && (stReq.bSingle || stRoot.bYaffs2)) {
        stPlan.write = {UPDATE_PATH_NANDWRITE, "-o", stReq.pszMtd, "-g", fileOffset, "-l", fileLength, "-m", stReq.pszFile};
        stPlan.pszLabel = stReq.bSingle ? nullptr : "MTD_PROGRAM";
        eLayout = FLASH_LAYOUT_PAGES_OOB;
    } else {
        stPlan.write = {UPDATE_PATH_NANDWRITE, "-p", stReq.pszMtd, "-g", fileOffset, "-l", fileLength, "-m", stReq.pszFile};
    }
    stPlan.stImage = {stReq.pszMtd, stReq.pszFile, stReq.ulFileOffset, stReq.ulFileLength, 0, eLayout};
    return stPlan;
}

int WriteNor(const WRITE_PLAN_S &stPlan)
{
    const Words &command = stPlan.write.empty() ? stPlan.erase : stPlan.write;
    auto write = [&command, &stPlan]() {
        UPDATE_StatusPhase(UPDATE_PHASE_WRITE, stPlan.stImage.ulFileLength);
        UPDATE_LOG("%s", Line(command).c_str());
        bool bDone = RunWithRetries(command, "NOR flash write final failed.", [](int iTry, int iRet) {
            UPDATE_LOG("NOR flash write failed[%d] error [%d]", iTry, iRet);
        });
        return bDone ? 0 : -1;
    };
    if ((stPlan.bChecked ? WriteVerified(stPlan.stImage, write) : write()) != 0) {
        return -1;
    }
    UPDATE_LOG("Write flash over.");
    return 0;
}

int WriteNand(const WRITE_PLAN_S &stPlan, bool bSyncMmap)
{
    if (stPlan.bClearRuntime) {
        (void)UPDATE_ExecCmd("rm -rf /var/runtime/*");
        UPDATE_LOG("rm -rf /var/runtime/*.");
        return 0;
    }
    auto eraseDevice = [&stPlan]() {
        UPDATE_StatusPhase(UPDATE_PHASE_ERASE, stPlan.stImage.ulFileLength);
        UPDATE_LOG("%s", Line(stPlan.erase).c_str());
        int iRet = UPDATE_ExecWords(stPlan.erase);
        if (iRet != 0) {
            UPDATE_LOG_FILE("Erase flash failed, err=%d", iRet);
            UPDATE_LOG("Erase flash failed.");
            (void)UPDATE_Fail(0, UPDATE_CAUSE_TOOL_FAILED, {ToolName(stPlan.erase).c_str(), UPDATE_Format("%d", iRet).c_str()});
        }
        return iRet;
    };
    if (stPlan.write.empty()) {
        int iRet = eraseDevice();
        if (iRet == 0) {
            UPDATE_LOG("Write flash over.");  // a configuration partition is only erased
        }
        return iRet;
    }
    auto write = [&]() {
        int iRet = eraseDevice();
        if (iRet != 0) {
            return iRet;
        }
        // Blocks that failed their erase are bad now: the write fails only
        // when the good ones left cannot hold the image.
        if (stPlan.bChecked && UPDATE_CheckGoodBlocks(stPlan.stImage) != 0) {
            return -1;
        }
        if (stPlan.pszLabel != nullptr) {
            UPDATE_PRINT("%s", stPlan.pszLabel);
        }
        UPDATE_StatusPhase(UPDATE_PHASE_WRITE, stPlan.stImage.ulFileLength);
        UPDATE_LOG("%s", Line(stPlan.write).c_str());
        bool bDone = RunWithRetries(stPlan.write, "NAND flash write final failed.",
                                    [](int iTry, int) { UPDATE_LOG("NAND flash write failed[%d].", iTry); });
        return bDone ? 0 : -1;
    };
    int iRet = stPlan.bChecked ? WriteVerified(stPlan.stImage, write) : write();
    if (iRet != 0) {
        return iRet;
    }
    if (bSyncMmap) {
        SetSyncMmap();
    }
    UPDATE_LOG("Write flash over.");
    return 0;
}

ROOT_FACTS_S ReadRootFacts()
{
    const UPDATE_ROOT_FS_E eRoot = UPDATE_GetRootFs();
    return {eRoot == UPDATE_ROOT_FS_YAFFS2, eRoot == UPDATE_ROOT_FS_UBI};
}

// The root is read once per write. The pass's pre-flight (bCheck) plans its
// writes with the reading of the first one, taken early and kept for it, so
// the pre-flight starts no reading of its own.
ROOT_FACTS_S g_stKeptRoot = {false, false};
bool g_bRootKept = false;

ROOT_FACTS_S RootFacts(bool bSingle, bool bCheck = false)
{
    // The single-image mode takes every root as a named one and never asks.
    if (bSingle) {
        return {false, false};
    }
    if (!g_bRootKept) {
        g_stKeptRoot = ReadRootFacts();
    }
    g_bRootKept = bCheck;
    return g_stKeptRoot;
}

int Write(const WRITE_REQ_S &stReq)
{
    const UPDATE_BOARD_S *pstBoard = UPDATE_SelectedBoard();
    if (pstBoard == nullptr || stReq.pszMtd == nullptr || stReq.pszFile == nullptr) {
        return -1;
    }
    const ROOT_FACTS_S stRoot = RootFacts(stReq.bSingle);
    const WRITE_PLAN_S stPlan = PlanWrite(stReq, *pstBoard, stRoot);
    UPDATE_LOG("Begin write flash, mtd:%s", stReq.pszMtd);
    // From its erase on, the partition counts as incomplete until its image
    // has been read back whole.
    UPDATE_NoteWriteStart(stReq.pszMtd);
    const bool bSyncMmap = stRoot.bUbi && UPDATE_IsMapDev(pstBoard->stTvConfig, stReq.pszMtd);
    const int iRet = stReq.ulFlashType == UPDATE_FLASH_NOR ? WriteNor(stPlan) : WriteNand(stPlan, bSyncMmap);
    if (iRet == 0) {
        UPDATE_NoteWriteDone(stReq.pszMtd);
    }
    return iRet;
}

}  // namespace

int UPDATE_WriteFlash(const char *pszMtd, const char *pszFile, uint32_t ulPartSize, uint32_t ulFlashType,
                      uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset)
{
    (void)ulPartSize;
    // The applet host that the component driver claimed and filled.
    return Write({UPDATE_PATH_PKG_UPDATER, false, pszMtd, pszFile, ulFlashType, ulFileOffset, ulFileLength, ulFlashOffset});
}

int UPDATE_WriteFlashSingle(const char *pszMtd, const char *pszFile, uint32_t ulPartSize, uint32_t ulFlashType,
                            uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset)
{
    (void)ulPartSize;
    return Write({UPDATE_PATH_SYSTEM_BUSYBOX, true, pszMtd, pszFile, ulFlashType, ulFileOffset, ulFileLength, ulFlashOffset});
}

int UPDATE_WriteMapImage(const UPDATE_DRIVER_CTX_S *pstCtx, const UPDATE_MTD_MAP_S &stMap, int iPos,
                         uint32_t uiFlags)
{
    static const UPDATE_FILE_ENTRY_S stAbsent = {};
    const UPDATE_FILE_ENTRY_S &stEntry =
        stMap.ulFileIdx < UPDATE_MAX_FILE_COUNT ? pstCtx->pstFileStruct[stMap.ulFileIdx] : stAbsent;
    const unsigned uiTo =
        UPDATE_LOG_TO_FILE | ((uiFlags & UPDATE_IMAGE_READ_LINE_CONSOLE) != 0 ? UPDATE_LOG_TO_CONSOLE : 0u);
    UPDATE_LogWrite(uiTo, UPDATE_SOURCE_NAME, __LINE__,
                    "read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d", stEntry.szFileName,
                    static_cast<int>(stEntry.ulFileLength), static_cast<int>(stEntry.ulFileOffset),
                    static_cast<int>(stEntry.ulFlashOffset));
    if (stMap.pszDevName == nullptr) {
        UPDATE_LOG("this board has no device for file table entry %u", static_cast<unsigned>(stMap.ulFileIdx));
        return -1;
    }
    if (stEntry.ulFileLength == 0 && (uiFlags & UPDATE_IMAGE_ERASE_ONLY) == 0) {
        UPDATE_LOG("the package carries no image for %s (entry %u): nothing written", stMap.pszDevName,
                   static_cast<unsigned>(stMap.ulFileIdx));
        return 0;
    }
    const UPDATE_BOARD_S &stBoard = *pstCtx->pstRun->pstBoard;
    return UPDATE_WriteFlash(stMap.pszDevName, pstCtx->pszBinFile, stBoard.pstLayout->astPart[iPos].ulPartSize,
                             stBoard.ulFlashType, stEntry.ulFileOffset, stEntry.ulFileLength, stEntry.ulFlashOffset);
}

int UPDATE_CheckWriteFlash(const char *pszMtd, const char *pszFile, uint32_t ulFlashType, uint32_t ulFileOffset,
                           uint32_t ulFileLength, uint32_t ulFlashOffset, FLASH_FIT_S *pstFit)
{
    const WRITE_REQ_S stReq = {UPDATE_PATH_PKG_UPDATER, false,        pszMtd,       pszFile,
                               ulFlashType,             ulFileOffset, ulFileLength, ulFlashOffset};
    const WRITE_PLAN_S stPlan = PlanWrite(stReq, *UPDATE_SelectedBoard(), RootFacts(false, true));
    *pstFit = FLASH_FIT_S();
    for (const Words *pWords : {&stPlan.erase, &stPlan.write}) {
        if (!pWords->empty() && !UPDATE_WordsFit(*pWords, &pstFit->reason)) {
            pstFit->eVerdict = FLASH_FIT_COMMAND;
            return -1;
        }
    }
    if (ulFlashType != UPDATE_FLASH_NOR && stPlan.bChecked) {
        if (UPDATE_CountGoodBlocks(stPlan.stImage, pstFit) < 0) {
            pstFit->eVerdict = FLASH_FIT_UNREADABLE;
            return -1;
        }
        if (pstFit->ullGood < pstFit->ullNeeded) {
            pstFit->eVerdict = FLASH_FIT_TOO_BIG;
            return -1;
        }
    }
    return 0;
}
