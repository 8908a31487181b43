// The component driver: passes, the hard link that keeps the package, and
// the per-component procedure. A writing pass runs the steps that are not
// image writes (language configuration, customization, boot environment)
// and leaves the images to the write table of the flash module.
//
// TV configuration (bit 0x800): a board that supports it gets a pass of its
// own, "TvConfig.bin", after the slave-chip passes, handed over as
// "tvconfig". The selected board does not support it, so its requests never
// carry the bit.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/cause.h"
#include "common/component.h"
#include "common/device.h"
#include "common/io.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/result.h"
#include "common/trust.h"
#include "common/util.h"
#include "custom/custom.h"
#include "flash/flash.h"
#include "nvram/nvram.h"
#include "package/package.h"
#include "progress/progress.h"
#include "worker/worker.h"
#include "worker/worker_internal.h"

namespace {

constexpr const char *LOGO_NAME = "bootlogo_non.gz";

bool Exists(const char *pszPath)
{
    struct stat stStat;
    return lstat(pszPath, &stStat) == 0;
}

// Copies "%s/%s"-style names into a field; a name that would not fit is
// refused rather than cut.
bool SetName(char *pszField, size_t ulSize, const std::string &name)
{
    if (name.size() >= ulSize) {
        UPDATE_LOG("name %s is longer than %u characters: refused", name.c_str(), static_cast<unsigned>(ulSize - 1));
        return false;
    }
    UPDATE_CopyField(pszField, ulSize, name.c_str());
    return true;
}

// The folder of a hand-over pass, where the package's updater finds the
// package and the pass links it: "/tmp" for a package that must first be
// copied into RAM (*pbRelocate), else the package's own folder. 0 or the
// failure.
int PassFolder(const char *pszBinFile, char (&szDir)[UPDATE_PATH_SIZE], bool *pbRelocate)
{
    *pbRelocate = UPDATE_NeedRelocate(pszBinFile) == 1;
    if (*pbRelocate) {
        UPDATE_CopyField(szDir, UPDATE_PATH_TMP);
        return 0;
    }
    return UPDATE_GetBinFileDir(pszBinFile, szDir, sizeof(szDir));
}

// Frees a fixed name for a link of the run's own: the claim moves what
// another user put there aside (a folder too), and the claimed file goes.
int FreeName(const char *pszPath)
{
    return UPDATE_ClaimPath(pszPath, UPDATE_CLAIM_FILE, 0600) == 0 ? UPDATE_RemoveName(pszPath) : -1;
}

int HandOver(UPDATE_DRIVER_CTX_S *pstCtx, UPDATE_LINK_S *pstLink, const UPDATE_FILE_ENTRY_S &stUpdater)
{
    const UPDATE_OPTION_S &stOption = *pstCtx->pstOption;
    int iRet = RelocateUpdate(&stUpdater, pstCtx->pszBinFile);
    if (iRet != 0) {
        return iRet;
    }
    pstCtx->ulUpdateType &= ~static_cast<uint32_t>(UPDATE_COMP_UPDATER);
    char szUpdatePara[UPDATE_PARA_SIZE] = {};
    // The pass's keyword ("all" for a set without one), and never a reboot:
    // this run ends the update.
    if (UPDATE_EncodeType(pstCtx->ulUpdateType, 0, szUpdatePara) != 0 ||
        UPDATE_EncodeFlag(stOption.usForceFlag, 0, szUpdatePara) != 0) {
        return -1;
    }
    UPDATE_LOG("after encode, szUpdatePara: %s", szUpdatePara);

    char szDir[UPDATE_PATH_SIZE] = {};
    bool bRelocate = false;
    if ((iRet = PassFolder(pstCtx->pszBinFile, szDir, &bRelocate)) != 0) {
        return iRet;
    }
    if (bRelocate) {
        UPDATE_LOG("update relocate %s -> %s", pstCtx->pszBinFile, UPDATE_PATH_PACKAGE);
        std::string cmd =
            UPDATE_Format("cp -f %s %s", UPDATE_ShellQuote(pstCtx->pszBinFile).c_str(), UPDATE_PATH_PACKAGE);
        // cp writes into a new file of root's, never through what another
        // user may have put at the name.
        iRet = UPDATE_ClaimPath(UPDATE_PATH_PACKAGE, UPDATE_CLAIM_FILE, 0600) == 0 ? UPDATE_ExecCmd(cmd.c_str()) : -1;
        if (iRet != 0) {
            UPDATE_LOG_FILE("relocate cmd %s failed.", cmd.c_str());
            return iRet;
        }
    }

    if (!SetName(pstLink->szLinkName, sizeof(pstLink->szLinkName), UPDATE_Format("%s/ln%s", szDir, pstCtx->pszName)) ||
        !SetName(pstLink->szBinName, sizeof(pstLink->szBinName), UPDATE_Format("%s/%s", szDir, UPDATE_PACKAGE_NAME))) {
        return -1;
    }
    // The second name is the package's: a link of an earlier pass of this
    // run is kept, anything else at the name freed first.
    struct stat stBin;
    struct stat stLinked;
    if (lstat(pstLink->szLinkName, &stLinked) != 0 || lstat(pstLink->szBinName, &stBin) != 0 ||
        stLinked.st_ino != stBin.st_ino || stLinked.st_dev != stBin.st_dev) {
        if (update_comm_CreateLink(pstLink) != 0) {
            return -1;
        }
        pstLink->bLinked = 1;
    }
    UPDATE_SetRate(20);
    return UPDATE_LaunchUpdate(szDir, szUpdatePara);
}

// "/tmp/busybox" carries the flash applets that the writer runs: the
// package's updater extracted there (root's own file), else a copy of the
// device's own RAM updater when only root can have put it there, else a copy
// of this one, each into the name claimed anew.
int EnsureAppletHost()
{
    const char *pszHost = UPDATE_PATH_PKG_UPDATER;
    std::string reason;
    if (access(pszHost, R_OK | X_OK) == 0 && UPDATE_CheckTrustedPath(pszHost, &reason) == 0) {
        return 0;
    }
    if (UPDATE_ClaimPath(pszHost, UPDATE_CLAIM_FILE, 0700) != 0) {
        return -1;
    }
    std::string cmd;
    if (access(UPDATE_PATH_TMP_UPDATE, R_OK | X_OK) == 0 && UPDATE_CheckTrustedPath(UPDATE_PATH_TMP_UPDATE, &reason) == 0) {
        cmd = UPDATE_Format("cp  -f %s %s", UPDATE_PATH_TMP_UPDATE, pszHost);
    } else {
        char szSelf[UPDATE_SELF_PATH_SIZE];
        if (UPDATE_ReadSelfPath(szSelf) != 0) {
            UPDATE_LOG("read update link failed, error: %s", strerror(errno));
            return -1;
        }
        cmd = UPDATE_Format("cp  -f %s %s", UPDATE_ShellQuote(szSelf).c_str(), pszHost);
    }
    int iRet = UPDATE_ExecCmd(cmd.c_str());
    if (iRet != 0) {
        UPDATE_LOG("exec cmd %s failed", cmd.c_str());
    }
    return iRet;
}

// The customization archive of the package, when the pass customizes.
const UPDATE_FILE_ENTRY_S *CustomEntry(const UPDATE_DRIVER_CTX_S &stCtx)
{
    const UPDATE_FILE_ENTRY_S &stCustom = stCtx.pstFileStruct[UPDATE_CustomFileIdx(*stCtx.pstRun->pstBoard)];
    return stCustom.ulFileLength == 0 || (stCtx.ulUpdateType & UPDATE_COMP_UBOOT) != 0 ? nullptr : &stCustom;
}

// The archive out of the package into its claimed name.
int UnpackCustom(const UPDATE_DRIVER_CTX_S &stCtx, const UPDATE_FILE_ENTRY_S &stCustom)
{
    if (UPDATE_ClaimPath(UPDATE_PATH_CUSTOM_ZIP, UPDATE_CLAIM_FILE, 0600) != 0 ||
        UPDATE_UnpackFile(stCtx.pszBinFile, stCustom.ulFileOffset, stCustom.ulFileLength, UPDATE_PATH_CUSTOM_ZIP) != 0) {
        UPDATE_LOG_FILE("update unpack custom file failed.");
        return -1;
    }
    return 0;
}

// The pre-flight of the pass's customization, before its first change: an
// archive past its bounds refuses the pass with its cause.
int CheckCustomization(const UPDATE_DRIVER_CTX_S &stCtx)
{
    const UPDATE_FILE_ENTRY_S *pstCustom = CustomEntry(stCtx);
    std::string cause;
    if (pstCustom == nullptr || UnpackCustom(stCtx, *pstCustom) != 0 ||
        UPDATE_CheckCustomBounds(UPDATE_PATH_CUSTOM_ZIP, &cause) == 0) {
        return 0;
    }
    UPDATE_LOG("%s", cause.c_str());
    UPDATE_LOG("the pass %s is refused before its first change: nothing written", stCtx.pszName);
    return UPDATE_Fail(UPDATE_CUSTOM_REFUSED, UPDATE_CAUSE_ARCHIVE_TOO_LARGE);
}

// The boot logo and the customization archive of the package.
int Customize(const UPDATE_DRIVER_CTX_S &stCtx)
{
    const UPDATE_BOARD_S &stBoard = *stCtx.pstRun->pstBoard;
    const UPDATE_FILE_ENTRY_S *pstCustom = CustomEntry(stCtx);
    UPDATE_LOG_FILE("customization length: %d.",
                    static_cast<int>(stCtx.pstFileStruct[UPDATE_CustomFileIdx(stBoard)].ulFileLength));
    if (pstCustom == nullptr) {
        return 0;
    }
    const UPDATE_FILE_ENTRY_S &stCustom = *pstCustom;
    const UPDATE_FILE_ENTRY_S &stLogo = stCtx.pstFileStruct[stBoard.stLogoNon.ulFileIdx];
    if (stLogo.ulFileLength == 0) {
        UPDATE_LOG_FILE("the package carries no %s: the boot logo is left as it is", LOGO_NAME);
    } else {
        UPDATE_StatusSetComponent(UPDATE_SubImageName(UPDATE_COMP_BOOTLOGO), stLogo.ulFileLength);
        const std::string logo = UPDATE_Format("%s/%s", UPDATE_PATH_TMP, LOGO_NAME);
        if (UPDATE_ClaimPath(logo.c_str(), UPDATE_CLAIM_FILE, 0600) != 0 ||
            UPDATE_UnpackFile(stCtx.pszBinFile, stLogo.ulFileOffset, stLogo.ulFileLength, logo.c_str()) != 0) {
            UPDATE_LOG_FILE("update unpack custom file failed.");
            return -1;
        }
        int iRet = UPDATE_ExecCmd(UPDATE_Format("flash_tool w %s", logo.c_str()).c_str());
        if (iRet != 0) {
            UPDATE_LOG_FILE("UPDATE_LoadLogoFile %s failed.", LOGO_NAME);
            return iRet;
        }
        UPDATE_StatusSetBytes(stLogo.ulFileLength);
    }
    UPDATE_StatusSetComponent(UPDATE_SubImageName(UPDATE_COMP_OEM), stCustom.ulFileLength);
    UPDATE_LOG_FILE("update custom file.");
    const char *pszArchive = UPDATE_PATH_CUSTOM_ZIP;
    if (UnpackCustom(stCtx, stCustom) != 0) {
        return -1;
    }
    UPDATE_LOG_FILE("update UPDATE_LoadCustom.");
    const int iCustom = UPDATE_LoadCustom(pszArchive);
    if (iCustom == UPDATE_CUSTOM_REFUSED) {
        return iCustom;
    }
    if (iCustom != 0) {
        UPDATE_LOG_FILE("load custom failed.");
    } else {
        UPDATE_StatusSetBytes(stCustom.ulFileLength);
    }
    return 0;
}

// iFailedOn: non-zero when the pre-flight left an image out; the pass then
// fails at its end.
int WriteComponents(UPDATE_DRIVER_CTX_S *pstCtx, int iFailedOn)
{
    UPDATE_LoadLanguageCfg();
    int iRet = EnsureAppletHost();
    if (iRet != 0) {
        return iRet;
    }
    if ((iRet = Customize(*pstCtx)) != 0) {
        return iRet;
    }
    if ((pstCtx->ulUpdateType & 0x03Fu) != 0) {
        UPDATE_KillJffs2Gc();
    }

    // A failed web (or configuration) write does not stop the pass: what
    // follows it is still written. The pass fails at its end, since a
    // failure is never reported as success.
    if ((iRet = UPDATE_WriteMainImages(pstCtx, &iFailedOn)) != 0) {
        return iRet;
    }
    // The slave boot loader is written (and its boot command set) whenever
    // the update crosses the slave chip's generation boundary upwards.
    if (UPDATE_NeedSlaveUbootUp(*pstCtx->pstRun) == 1) {
        pstCtx->ulUpdateType |= UPDATE_COMP_SLAVE_UBOOT;
        if ((iRet = update_nvram_UpdateEnv(1)) != 0) {
            return iRet;
        }
    }
    iRet = UPDATE_UpdateSlaveImages(pstCtx);
    if (iRet == 0 && iFailedOn != 0) {
        UPDATE_LOG("an image of the pass was not written (%d): the pass fails", iFailedOn);
        return -1;
    }
    return iRet;
}

// A run that hands over links the package under a second name for each
// pass. A link of an earlier run cut off before its end is removed: found
// in place, it would keep this run from making its own, and the package
// would be gone after the first pass. -1 when one cannot be removed.
int RemoveLeftoverLinks(const UPDATE_DRIVER_CTX_S &stCtx, const std::vector<UPDATE_PASS_S> &passes)
{
    const UPDATE_FILE_ENTRY_S &stUpdater = stCtx.pstFileStruct[UPDATE_UpdaterFileIdx(*stCtx.pstRun->pstBoard)];
    if ((stCtx.pstOption->usUpdateType & UPDATE_COMP_UPDATER) == 0 || stUpdater.ulFileLength == 0) {
        return 0;
    }
    char szDir[UPDATE_PATH_SIZE] = {};
    bool bRelocate = false;
    if (PassFolder(stCtx.pszBinFile, szDir, &bRelocate) != 0) {
        return 0;  // the pass reports it
    }
    for (const UPDATE_PASS_S &stPass : passes) {
        const std::string link = UPDATE_Format("%s/ln%s", szDir, stPass.pszName);
        if (!Exists(link.c_str())) {
            continue;
        }
        if (FreeName(link.c_str()) != 0) {
            UPDATE_LOG("cannot remove %s left by an earlier run", link.c_str());
            return -1;
        }
        UPDATE_LOG_FILE("removed %s left by an earlier run", link.c_str());
    }
    return 0;
}

}  // namespace

std::vector<UPDATE_PASS_S> UPDATE_CutPasses(uint32_t ulBits, uint32_t ulSupportMask)
{
    std::vector<UPDATE_PASS_S> passes;
    if ((ulBits & UPDATE_COMP_ALL) == (ulSupportMask & UPDATE_COMP_ALL)) {
        passes.push_back({UPDATE_COMP_ALL, UPDATE_SubImageName(UPDATE_COMP_ALL)});
        ulBits &= ~static_cast<uint32_t>(UPDATE_COMP_ALL);
    }
    // Every further bit has a pass of its own, the TV configuration's included.
    for (int i = 0; i <= UPDATE_COMPONENT_LAST_BIT; ++i) {
        const uint32_t ulBit = 1u << i;
        if ((ulBits & ulBit) != 0 && ulBit != UPDATE_COMP_UPDATER) {
            passes.push_back({ulBit, UPDATE_SubImageName(ulBit)});
        }
    }
    return passes;
}

int update_comm_UpdateComponents(UPDATE_DRIVER_CTX_S *pstCtx)
{
    const uint32_t ulBits = pstCtx->pstOption->usUpdateType & ~static_cast<uint32_t>(UPDATE_COMP_UPDATER);
    const std::vector<UPDATE_PASS_S> passes = UPDATE_CutPasses(ulBits, pstCtx->pstRun->pstBoard->ulSupportMask);
    // Before the first pass writes: nothing left by an earlier run decides
    // what a later pass finds.
    if (RemoveLeftoverLinks(*pstCtx, passes) != 0) {
        return -1;
    }
    for (size_t i = 0; i < passes.size(); ++i) {
        const UPDATE_PASS_S &stPass = passes[i];
        UPDATE_StatusSetPass(static_cast<unsigned int>(i + 1), static_cast<unsigned int>(passes.size()),
                             stPass.pszName);
        pstCtx->ulUpdateType = stPass.ulUpdateType;
        pstCtx->pszName = stPass.pszName;
        int iRet = update_comm_UpdateOne(pstCtx);
        if (iRet != 0) {
            UPDATE_LOG("update %s failed! ulRet=%d", stPass.pszName, iRet);
            return iRet;
        }
    }
    return 0;
}

int update_comm_UpdateOne(UPDATE_DRIVER_CTX_S *pstCtx)
{
    if (pstCtx->ulUpdateType == UPDATE_COMP_ALL) {
        pstCtx->ulUpdateType = pstCtx->pstRun->pstBoard->ulSupportMask & UPDATE_COMP_ALL;
    }
    if ((pstCtx->pstOption->usUpdateType & UPDATE_COMP_UPDATER) != 0) {
        pstCtx->ulUpdateType |= UPDATE_COMP_UPDATER;
    }
    UPDATE_LINK_S stLink = {};
    int iRet = UPDATE_UpdateComponent(pstCtx, &stLink);
    if (stLink.bLinked == 1) {
        if (rename(stLink.szLinkName, stLink.szBinName) != 0) {
            UPDATE_LOG_FILE("failed to rename %s to %s, error: %s", stLink.szLinkName, stLink.szBinName,
                            strerror(errno));
        } else if (Exists(stLink.szLinkName)) {
            // Both names were still the same file: the rename left the
            // second name behind, and it would keep the package in memory.
            (void)unlink(stLink.szLinkName);
        }
    }
    return iRet;
}

int update_comm_CreateLink(UPDATE_LINK_S *pstLink)
{
    // Whatever another user put at the name is swapped out in the same step.
    const int iErr = UPDATE_LinkAtName(pstLink->szBinName, pstLink->szLinkName);
    if (iErr != 0) {
        UPDATE_LOG("failed to create hard link %s for %s, error %s", pstLink->szLinkName, pstLink->szBinName,
                   strerror(iErr));
        return -1;
    }
    UPDATE_LOG_FILE("create hard link %s success", pstLink->szLinkName);
    return 0;
}

int UPDATE_UpdateComponent(UPDATE_DRIVER_CTX_S *pstCtx, UPDATE_LINK_S *pstLink)
{
    const UPDATE_OPTION_S &stOption = *pstCtx->pstOption;
    pstLink->bLinked = 0;
    UPDATE_StatusSetState(UPDATE_RUN_CHECKING);
    // The pass runs on the package the run accepted: the CRC of the accepted
    // head unless forced; the signature, where this updater holds keys,
    // always: a forced pass still runs only what its keys signed.
    const UPDATE_ACCEPT_POLICY_S stPolicy = {stOption.usForceFlag, stOption.usForceFlag != 1, false,
                                             &pstCtx->ulCrcNum};
    const int iCheck = UPDATE_AcceptPackage(pstCtx->pszBinFile, stPolicy, pstCtx->pstRun).iVerdict;
    if (iCheck != 0) {
        return iCheck;
    }
    const UPDATE_FILE_ENTRY_S &stUpdater = pstCtx->pstFileStruct[UPDATE_UpdaterFileIdx(*pstCtx->pstRun->pstBoard)];
    const bool bHandOver = (pstCtx->ulUpdateType & UPDATE_COMP_UPDATER) != 0 && stUpdater.ulFileLength != 0;
    // The pass that writes decides before its first erase or tool run
    // whether it can write everything it is to write.
    uint32_t ulLeftOut = 0;
    if (!bHandOver) {
        const uint32_t ulBits = pstCtx->ulUpdateType | (UPDATE_NeedSlaveUbootUp(*pstCtx->pstRun) == 1 ? static_cast<uint32_t>(UPDATE_COMP_SLAVE_UBOOT) : 0u);
        if (int iRet = UPDATE_CheckPass(pstCtx, ulBits, &ulLeftOut); iRet != 0) {
            return iRet;
        }
        if (int iRet = CheckCustomization(*pstCtx); iRet != 0) {
            return iRet;
        }
        pstCtx->ulUpdateType &= ~ulLeftOut;
    }
    UPDATE_StatusSetState(UPDATE_RUN_WRITING);
    // The pass starts with an empty folder of its own at the name: whatever
    // stood there (another user's tree of any depth) is swapped out whole.
    UPDATE_LOG_FILE("rm oem ");
    if (UPDATE_ClaimPath(UPDATE_PATH_OEM_DIR, UPDATE_CLAIM_FOLDER, 0700) != 0) {
        UPDATE_LOG_FILE("rm oem : %s failed.", UPDATE_PATH_OEM_DIR);
        return -1;
    }
    if (bHandOver) {
        return HandOver(pstCtx, pstLink, stUpdater);
    }
    return WriteComponents(pstCtx, ulLeftOut != 0 ? -1 : 0);
}
