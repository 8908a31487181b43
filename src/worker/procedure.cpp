// The worker's update procedure and the console confirmation.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/cause.h"
#include "common/device.h"
#include "common/io.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/result.h"
#include "common/trust.h"
#include "common/util.h"
#include "fetch/fetch.h"
#include "flash/flash.h"
#include "nvram/nvram.h"
#include "package/package.h"
#include "progress/progress.h"
#include "worker/worker.h"
#include "worker/worker_internal.h"

namespace {

constexpr const char *UNKNOWN = "Unknown";

bool IsFullUpdate(const UPDATE_RUN_S &stRun, uint16_t usUpdateType)
{
    return (usUpdateType & UPDATE_COMP_ALL) == (stRun.pstBoard->ulSupportMask & UPDATE_COMP_ALL);
}

// The versions of a full update: the device's inner version before, the
// package's after, and the date.
void WriteRecord(const char *pszImageInner)
{
    char szPub[UPDATE_VERSION_LEN];
    char szNew[UPDATE_VERSION_LEN];
    char szInn[UPDATE_VERSION_LEN];
    char szDate[UPDATE_BUILD_DATE_LEN] = {};
    char szTime[UPDATE_BUILD_TIME_LEN] = {};
    UPDATE_CopyField(szPub, UNKNOWN);
    UPDATE_CopyField(szNew, UNKNOWN);
    UPDATE_CopyField(szInn, UNKNOWN);
    (void)UPDATE_GetVersionInfo(szPub, szNew, szInn, szDate, szTime);

    UniqueFile record(fopen(UPDATE_PATH_RECORD, "w+e"));
    if (!record) {
        UPDATE_PRINT("Open recent update log file %s failed\n", UPDATE_PATH_RECORD);
        return;
    }
    // One line each, whatever the version texts hold.
    fprintf(record.get(), "Previous Verion: %s\n", UPDATE_EscapeControl(szInn).c_str());
    fprintf(record.get(), "Upgraded Verion: %s\n", UPDATE_EscapeControl(pszImageInner).c_str());
    fflush(record.get());
    (void)UPDATE_ExecCmd(UPDATE_Format("date>>%s", UPDATE_PATH_RECORD).c_str());
}

int LoadUpdate(const UPDATE_OPTION_S *pstOption);

}  // namespace

int UPDATE_FetchPackage(const UPDATE_OPTION_S *pstOption, const UPDATE_FETCH_S &stFetch, const char *pszComponent,
                        const char *pszFailed, char *pszVersionInfo, char *pszCompatList)
{
    UPDATE_StatusSetState(UPDATE_RUN_FETCHING);
    UPDATE_StatusSetComponent(pszComponent, 0);
    UPDATE_StatusWatchFile(stFetch.pszLocal);
    const int iRet = pszVersionInfo != nullptr ? UPDATE_FetchVersion(*pstOption, stFetch, pszVersionInfo, pszCompatList)
                                               : UPDATE_Fetch(*pstOption, stFetch);
    if (iRet != 0) {
        if (pszFailed != nullptr) {
            UPDATE_LOG("%s", pszFailed);
        }
        return iRet;
    }
    UPDATE_StatusFetched(stFetch.pszLocal);
    if (!stFetch.bImage) {
        UPDATE_StatusSetState(UPDATE_RUN_CHECKING);
    }
    return 0;
}

int UPDATE_FetchPackage(const UPDATE_OPTION_S *pstOption, const char *pszFailed, char (&szBinFile)[UPDATE_PATH_SIZE],
                        char *pszVersionInfo, char *pszCompatList)
{
    char szRemote[UPDATE_PATH_SIZE] = {};
    UPDATE_GetPackagePath(pstOption, szRemote, szBinFile);
    return UPDATE_FetchPackage(pstOption, {szRemote, szBinFile}, UPDATE_STATUS_PACKAGE, pszFailed, pszVersionInfo,
                               pszCompatList);
}

// One exit: a failure is published with its code once, here.
int UPDATE_LoadUpdate(const UPDATE_OPTION_S *pstOption)
{
    const int iRet = LoadUpdate(pstOption);
    if (iRet != 0) {
        UPDATE_SetFailed(iRet);
    }
    return iRet;
}

namespace {

int LoadUpdate(const UPDATE_OPTION_S *pstOption)
{
    const uint16_t usUpdateType = pstOption->usUpdateType;
    const bool bCheckOnly = pstOption->usCheckOnly == 1;
    UPDATE_RUN_S stRun = {};
    stRun.pstBoard = UPDATE_SelectedBoard();
    UPDATE_LOG_FILE("UPDATE_LoadUpdate");
    if (UPDATE_FindTransport(pstOption->usTransType).bStopsDaemons) {
        UPDATE_KillDaemons(&stRun);
    }

    std::unique_ptr<char[]> compatList(new (std::nothrow) char[UPDATE_COMPAT_LIST_SIZE]());
    if (!compatList) {
        UPDATE_LOG("compare version failed.");
        return UPDATE_ERR_FAILED;
    }
    char szBinFile[UPDATE_PATH_SIZE] = {};
    char szVersionInfo[UPDATE_VERSION_INFO_SIZE] = {};
    int iRet = UPDATE_FetchPackage(pstOption, "compare version failed.", szBinFile, szVersionInfo, compatList.get());
    compatList.reset();
    if (iRet != 0) {
        return iRet;
    }
    // A check-only run judges the CRC here; a run that writes, in each pass.
    const UPDATE_ACCEPT_POLICY_S stPolicy = {pstOption->usForceFlag, bCheckOnly, true, nullptr};
    UPDATE_ACCEPTED_S stPackage = UPDATE_AcceptPackage(szBinFile, stPolicy, &stRun);
    // The versions are shown once both are known, also when the check
    // refuses the package.
    if (stRun.szLocalPub[0] != '\0' && stRun.szImagePub[0] != '\0') {
        UPDATE_StatusSetVersions(stRun.szLocalPub, stRun.szImagePub);
    }
    if (stPackage.iVerdict != 0) {
        return stPackage.iVerdict;
    }
    if ((usUpdateType & UPDATE_COMP_UBOOT) != 0 && (usUpdateType & UPDATE_COMP_UPDATER) == 0) {
        UPDATE_LOG_NOLF("warning: it will be a risk to update u-boot!");
        if (UPDATE_Confirm(&stRun) != 0) {
            UPDATE_LOG("\r\nuser quit updating u-boot.bin!");
            return UPDATE_ERR_FAILED;
        }
    }
    if (bCheckOnly) {
        // A check-only run must not change the device: the boot environment
        // steps are left to the run that writes.
        UPDATE_SetStatus(0, 0, 1);
        return 0;
    }

    g_iUpdateDeviceChanged = 1;
    if ((usUpdateType & UPDATE_COMP_UBOOT) != 0) {
        if (update_nvram_NeedUpdateEnvCrc(stRun) == 1) {
            iRet = update_nvram_UpdateEnvCrc(stRun);
            if (iRet != 0) {
                UPDATE_LOG("\nfailed to update back env iRet %d.\n", iRet);
                return UPDATE_ERR_FAILED;
            }
            UPDATE_LOG("\nsuccess to update envcrc bakenvcrc. ");
        } else {
            UPDATE_LOG("\nno need to update envcrc bakenvcrc. ");
        }
    }
    if (UPDATE_NeedSlaveUbootDown(stRun) == 1) {
        iRet = update_nvram_UpdateEnv(0);
        if (iRet != 0) {
            UPDATE_LOG("failed to update back env iRet %d.\n", iRet);
            return UPDATE_ERR_FAILED;
        }
    }

    UPDATE_KillDaemons(&stRun);
    UPDATE_DRIVER_CTX_S stCtx = {};
    stCtx.pstRun = &stRun;
    stCtx.pstOption = pstOption;
    stCtx.pszBinFile = szBinFile;
    stCtx.pstFileStruct = stPackage.table.get();
    stCtx.ulCrcNum = stPackage.stImage.ulCrcNum;
    iRet = update_comm_UpdateComponents(&stCtx);
    if (iRet != 0) {
        UPDATE_LOG("update failed! please try again!, ulRet=%d\n", iRet);
        return iRet;
    }
    UPDATE_StatusSetState(UPDATE_RUN_FINISHING);
    UPDATE_StatusSetComponent("", 0);
    UPDATE_SetRate(99);
    UPDATE_SetRate(100);
    if (IsFullUpdate(stRun, usUpdateType)) {
        WriteRecord(stPackage.stImage.szInner);
        (void)UPDATE_KeepFloor(stPackage.stImage.szFloor);
    }
    UPDATE_LOG("done!");
    return 0;
}

}  // namespace

int UPDATE_Confirm(UPDATE_RUN_S *pstRun)
{
    struct termios stSaved;
    const bool bTerminal = tcgetattr(STDIN_FILENO, &stSaved) == 0;
    struct termios stWork = stSaved;
    stWork.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    UPDATE_PRINT_NOLF("\r\nplease make sure the device will not be powered off or rebooted while updating!");
    UPDATE_PRINT_NOLF("\r\nplease confirm (y/n):");
    if (!bTerminal || tcsetattr(STDIN_FILENO, TCSAFLUSH, &stWork) != 0) {
        UPDATE_LOG_FILE("Set Attributes First Failed!");
    }
    cfmakeraw(&stWork);
    if (!bTerminal || tcsetattr(STDIN_FILENO, TCSAFLUSH, &stWork) != 0) {
        UPDATE_LOG_FILE("Set Attributes Second Failed!");
    }
    char *pszAnswer = pstRun->szAnswer;
    UPDATE_ReadLine(pszAnswer);
    if (bTerminal) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &stSaved);
    }
    pszAnswer[UPDATE_RUN_ANSWER_SIZE - 1] = '\0';
    return strcmp(pszAnswer, "yes") == 0 || strcmp(pszAnswer, "y") == 0 ? 0 : -1;
}

int UPDATE_ReadLine(char *pszBuf)
{
    constexpr char BACKSPACE = 8;
    constexpr char ESCAPE = 27;
    size_t ulLen = 0;
    bool bEscape = false;
    bool bSequence = false;
    for (;;) {
        char c = 0;
        // The line ends at a carriage return (the Enter key of a raw
        // terminal), a line feed (a line from a pipe) or the end of input.
        if (UPDATE_SafeRead(STDIN_FILENO, &c, 1) != 1 || c == '\r' || c == '\n') {
            break;
        }
        if (c == BACKSPACE) {
            if (ulLen > 0) {
                --ulLen;
                UPDATE_PRINT_NOLF("\b \b");
            }
        } else if (c == ESCAPE) {
            bEscape = true;
        } else if (c == '[') {
            bSequence = bEscape;
        } else if (c >= 'A' && c <= 'D' && bSequence) {
            bEscape = false;
            bSequence = false;
        } else if (c >= 32 && c <= 126) {
            // Characters beyond the 511th are dropped.
            if (ulLen < UPDATE_RUN_ANSWER_SIZE - 1) {
                pszBuf[ulLen++] = c;
                UPDATE_PRINT_NOLF("%c", c);
            }
        }
    }
    pszBuf[ulLen] = '\0';
    return 0;
}
