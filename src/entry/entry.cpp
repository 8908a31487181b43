// The `update` command: applet dispatch, the choice of the run, and the
// update run with relocation, single-instance check, watch and reboot.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/cause.h"
#include "common/component.h"
#include "common/device.h"
#include "common/io.h"
#include "common/log.h"
#include "common/options.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/result.h"
#include "common/run_lock.h"
#include "common/trust.h"
#include "common/util.h"
#include "entry/entry.h"
#include "fetch/fetch.h"
#include "flash/flash.h"
#include "nvram/nvram.h"
#include "package/package.h"
#include "progress/progress.h"
#include "worker/worker.h"

namespace {

using AppletMain = int (*)(int, char *[]);

struct APPLET_S {
    const char *pszName;
    AppletMain pfnMain;
};

const APPLET_S g_astApplets[] = {
    {"update", UPDATE_Main},
    {"flashcp", UPDATE_FlashcpMain},
    {"flash_eraseall", UPDATE_FlashEraseallMain},
};

// A failed run that has erased or written part of a partition the device
// boots from does not reboot into it: the device stays up, so that the update
// can be run again. True after the log names the partitions in that case;
// the others left incomplete are named in any case.
bool LeftIncomplete()
{
    std::string names;
    const int iBoot = UPDATE_GetIncomplete(&names);
    if (iBoot > 0) {
        UPDATE_LOG("Update failed. Left incomplete: %s. No reboot: the update can be run again.", names.c_str());
        return true;
    }
    if (!names.empty()) {
        UPDATE_LOG("Left incomplete: %s", names.c_str());
    }
    return false;
}

// The command of a failed single-image run: the device's own reboot script
// first, but only when nobody but root can have put it there.
std::string RebootCmd()
{
    std::string reason;
    if (UPDATE_CheckTrustedPath(UPDATE_PATH_REBOOT_SCRIPT, &reason) == 0) {
        return UPDATE_Format("sleep 3;%s;sleep 1;reboot;sleep 2;echo r > %s", UPDATE_PATH_REBOOT_SCRIPT,
                             UPDATE_PATH_RESET_HOOK);
    }
    if (access(UPDATE_PATH_REBOOT_SCRIPT, F_OK) == 0 || errno != ENOENT) {
        UPDATE_LOG("%s not run: %s", UPDATE_PATH_REBOOT_SCRIPT, reason.c_str());
    }
    return UPDATE_Format("sleep 3;sleep 1;reboot;sleep 2;echo r > %s", UPDATE_PATH_RESET_HOOK);
}

// The secrets given on the command line: the FTP password and the
// credentials and query of a -skyfile URL. They are wiped from the argument
// vector once parsed (every user can read a process's command line), so the
// relocated copy gets them through a pipe that it inherits: the environment
// names only the pipe's descriptor, and a process's environment is readable
// by its owner (root) alone. The pipe holds the password, a NUL and the URL.
std::string g_secret;
std::string g_secretUrl;

// The URL without what may be secret: the user and password before the host
// and everything from the query on.
std::string ShownUrl(const std::string &url)
{
    const size_t ulScheme = url.find("://");
    const size_t ulHost = ulScheme == std::string::npos ? 0 : ulScheme + 3;
    std::string shown = url.substr(0, url.find_first_of("?#", ulHost));
    const size_t ulAuthorityEnd = std::min(shown.find('/', ulHost), shown.size());
    const size_t ulAt = shown.rfind('@', ulAuthorityEnd);
    if (ulAt != std::string::npos && ulAt >= ulHost) {
        shown.erase(ulHost, ulAt + 1 - ulHost);
    }
    return shown;
}

void WipeSecret(int argc, char *argv[], const UPDATE_OPTION_S *pstOption)
{
    if (ShownUrl(pstOption->szUrl) != pstOption->szUrl) {
        g_secretUrl = pstOption->szUrl;
    }
    for (int i = 1; i < argc; ++i) {
        if (UPDATE_OptionTakes(argv[i - 1], offsetof(UPDATE_OPTION_S, szPassword))) {
            if (argv[i][0] != '\0') {
                g_secret = pstOption->szPassword;
            }
            memset(argv[i], 0, strlen(argv[i]));
        } else if (UPDATE_OptionTakes(argv[i - 1], offsetof(UPDATE_OPTION_S, szUrl))) {
            // The masked form where it fits in place (the log then shows that
            // there were credentials), else the URL without them.
            std::string shown = UPDATE_MaskUrlSecrets(argv[i]);
            if (shown.size() > strlen(argv[i])) {
                shown = ShownUrl(argv[i]);
            }
            const size_t ulLen = strlen(argv[i]);
            memset(argv[i], 0, ulLen);
            memcpy(argv[i], shown.data(), std::min(shown.size(), ulLen));
        }
    }
}

void TakeSecret(UPDATE_OPTION_S *pstOption)
{
    const char *pszFd = getenv(UPDATE_ENV_SECRET_FD);
    if (pszFd == nullptr) {
        return;
    }
    UniqueFd fd(atoi(pszFd));
    (void)unsetenv(UPDATE_ENV_SECRET_FD);
    struct stat stInfo;
    char szSecret[sizeof(pstOption->szPassword) + sizeof(pstOption->szUrl)] = {};
    if (fd.get() <= STDERR_FILENO || fstat(fd.get(), &stInfo) != 0 || !S_ISFIFO(stInfo.st_mode) ||
        UPDATE_FullRead(fd.get(), szSecret, sizeof(szSecret) - 1) < 0) {
        (void)fd.release();  // not the relocation's pipe: left alone
        return;
    }
    if (szSecret[0] != '\0') {
        UPDATE_CopyField(pstOption->szPassword, szSecret);
    }
    const char *pszUrl = szSecret + strlen(szSecret) + 1;
    if (*pszUrl != '\0') {
        UPDATE_CopyField(pstOption->szUrl, pszUrl);
    }
    memset(szSecret, 0, sizeof(szSecret));
}

// The read end of a pipe that holds the password, inherited by the
// relocated copy (the write end is closed at once; the password is far
// shorter than a pipe's buffer).
UniqueFd PassSecret()
{
    if (g_secret.empty() && g_secretUrl.empty()) {
        return UniqueFd();
    }
    const std::string secrets = g_secret + std::string(1, '\0') + g_secretUrl;
    int aiFd[2];
    if (pipe2(aiFd, O_CLOEXEC) != 0) {
        return UniqueFd();
    }
    UniqueFd readEnd(aiFd[0]);
    UniqueFd writeEnd(aiFd[1]);
    if (UPDATE_FullWrite(writeEnd.get(), secrets.data(), secrets.size()) != static_cast<ssize_t>(secrets.size()) ||
        fcntl(readEnd.get(), F_SETFD, 0) != 0 ||
        setenv(UPDATE_ENV_SECRET_FD, UPDATE_Format("%d", readEnd.get()).c_str(), 1) != 0) {
        return UniqueFd();
    }
    return readEnd;
}

// Built for the machine that builds it, the updater runs an update (its own
// or a package's updater's) only on a board, the simulated one or a device:
// on a workstation the run would stop its processes, signal its process 1
// and reboot it. The refusal comes before anything is relocated,
// signalled, claimed or erased; the applets and the info runs are not
// refused.
#ifdef UPDATE_HOST_BUILD
constexpr bool HOST_BUILD = true;
#else
constexpr bool HOST_BUILD = false;
#endif

bool RefusedOffBoard()
{
    if (!HOST_BUILD || UPDATE_IsBoard()) {
        return false;
    }
    UPDATE_PRINT("update refused: this machine is not a board (no MTD device in %s, no %s); "
                 "an update runs only on a device or the simulated board",
                 UPDATE_PATH_MTD_LIST, UPDATE_PATH_BOARD_TYPE);
    return true;
}

// Set once the run is the only updater: the names it claims in "/tmp" are
// its to remove at its end, never those of an updater already running.
bool g_bOwnsRunNames = false;

// The reboot sequence: a SIGTERM to process 1 after each delay, then the
// reset hook.
constexpr unsigned int g_auiRebootDelays[] = {6, 2, 1};
constexpr int REBOOT_DELAY_S = 6 + 2 + 1;

// What the run does once its status has ended.
enum RUN_ENDING_E {
    RUN_STAYS_UP,
    RUN_REBOOTS,            // the reboot sequence
    RUN_REBOOTS_BY_SCRIPT,  // the single-image mode's reboot command
};

// Which of the run's files its end removes.
enum RUN_CLEAN_E {
    CLEAN_NONE,
    CLEAN_TMP,  // the package and the instance count's output
    CLEAN_ALL,  // those and the progress file
};

// How a run ends, as its steps found it.
struct RUN_END_S {
    int iResult = 0;
    RUN_ENDING_E eEnding = RUN_STAYS_UP;
    RUN_CLEAN_E eClean = CLEAN_NONE;
    bool bPublish = false;  // a failure that nothing published yet is published (101)
    bool bUnlock = false;   // the flash is unlocked
    const UPDATE_OPTION_S *pstReport = nullptr;  // the request of the success report; null: none
    UPDATE_WorkerPtr worker;                     // the worker thread, joined first
};

// The one end of every run: the worker is joined, the failure published,
// the run's files removed, the status ended, the result reported, the
// device rebooted, the log closed. Nothing the worker may still use is torn
// down while it runs: after a stall it still does, and the process leaves
// without the clean-up of its exit (the libraries' and the statics').
int EndRun(const RUN_END_S &stEnd)
{
    const bool bWorkerGone = !stEnd.worker || UPDATE_EndWorker(*stEnd.worker);
    const int iRet = stEnd.iResult;
    if (iRet != 0 && stEnd.bPublish && UPDATE_GetProgress().iErrCode == 0) {
        UPDATE_SetFailed(iRet);
    }
    if (stEnd.eClean == CLEAN_ALL) {
        UPDATE_CleanUp();
    } else if (stEnd.eClean == CLEAN_TMP) {
        UPDATE_RemoveTmpFiles();
    }
    if (stEnd.bUnlock) {
        UPDATE_UnlockFlash();
    }
    // The document's last word says when the device goes down.
    UPDATE_StatusEnd(iRet, stEnd.eEnding == RUN_REBOOTS ? REBOOT_DELAY_S
                           : stEnd.eEnding == RUN_REBOOTS_BY_SCRIPT ? 0
                                                                    : -1);
    if (iRet == 0 && stEnd.pstReport != nullptr) {
        UPDATE_ReportResult(stEnd.pstReport);
        if (stEnd.eEnding == RUN_REBOOTS) {
            UPDATE_LOG_NOLF("Update success. System reboot now...");
        }
    }
    if (stEnd.eEnding == RUN_REBOOTS) {
        UPDATE_Reboot();
    } else if (stEnd.eEnding == RUN_REBOOTS_BY_SCRIPT) {
        UPDATE_ExecCmd(RebootCmd().c_str());
    }
    if (g_bOwnsRunNames) {
        UPDATE_RemoveRunFiles();
    }
    UPDATE_LogClose();
    if (!bWorkerGone) {
        (void)fflush(nullptr);
        _exit(iRet);
    }
    return iRet;
}

// The single-image mode on the main thread.
RUN_END_S RunSingleImage(const UPDATE_OPTION_S *pstOption)
{
    RUN_END_S stEnd;
    stEnd.bPublish = true;
    stEnd.pstReport = pstOption;
    if (UPDATE_TrustedKeyCount() != 0) {
        // A raw image carries no signature: an updater that installs only
        // signed packages fetches none.
        const char *pszRefusal = "single-image mode (-d) refused: this updater installs only packages signed by its "
                                 "trusted keys, and a raw image carries no signature";
        UPDATE_LOG("%s", pszRefusal);
        stEnd.iResult = UPDATE_Fail(UPDATE_ERR_FAILED, UPDATE_CAUSE_FAILED, {pszRefusal});
        return stEnd;
    }
    stEnd.iResult = UPDATE_LoadImage(pstOption);
    if (stEnd.iResult != 0) {
        UPDATE_LOG("load or update failed!");
        stEnd.eEnding = LeftIncomplete() || g_iUpdateDeviceChanged == 0 ? RUN_STAYS_UP : RUN_REBOOTS_BY_SCRIPT;
        stEnd.eClean = CLEAN_ALL;
        return stEnd;
    }
    stEnd.bUnlock = true;
    stEnd.eEnding = pstOption->usReboot == 1 && pstOption->usCheckOnly == 0 ? RUN_REBOOTS : RUN_STAYS_UP;
    return stEnd;
}

// The worker's procedure, watched from the main thread.
RUN_END_S RunWorker(const UPDATE_RequestPtr &request)
{
    UPDATE_OPTION_S *pstOption = request.get();
    RUN_END_S stEnd;
    stEnd.bPublish = true;
    stEnd.pstReport = pstOption;
    stEnd.eEnding = RUN_REBOOTS;
    if (UPDATE_StartWorker(UPDATE_LoadUpdate, request, &stEnd.worker) != 0) {
        UPDATE_LOG("load or update failed!");
        stEnd.iResult = UPDATE_ERR_FAILED;
        return stEnd;
    }
    const bool bCheckOnly = pstOption->usCheckOnly == 1;
    const int iRet = UPDATE_Watch(*stEnd.worker);
    stEnd.iResult = iRet;
    // The package goes when its CRC or signature was refused, and after a
    // run that wrote everything (the progress file stays with its 100).
    stEnd.eClean = (iRet == 0 && !bCheckOnly) || iRet == UPDATE_ERR_CRC ? CLEAN_TMP : CLEAN_NONE;
    if (iRet != 0) {
        if (!bCheckOnly && LeftIncomplete()) {
            pstOption->usReboot = 0;
        } else if (!bCheckOnly && g_iUpdateDeviceChanged != 0) {
            UPDATE_LOG("Update failed. System reboot soon...");
            pstOption->usReboot = 1;
        } else {
            // A check-only run, or one that failed before it stopped the
            // device's programs or changed anything: nothing to restart.
            UPDATE_LOG("load or update failed!err:%d", iRet);
            pstOption->usReboot = 0;
            stEnd.eClean = CLEAN_ALL;
        }
    }
    stEnd.bUnlock = true;
    stEnd.eEnding = pstOption->usReboot == 1 && !bCheckOnly ? RUN_REBOOTS : RUN_STAYS_UP;
    return stEnd;
}

int RunUpdate(int argc, char *argv[], const UPDATE_RequestPtr &request)
{
    UPDATE_OPTION_S *pstOption = request.get();
    // One updater at a time, whatever its name: a second one changes
    // nothing, not even the relocated copy.
    const int iLock = UPDATE_TakeRunLock();
    if (iLock != UPDATE_RUN_LOCK_HELD) {
        if (iLock == UPDATE_RUN_LOCK_BUSY) {
            UPDATE_PRINT("Update is running, please wait.");
        }
        return UPDATE_ERR_FAILED;
    }
    if (UPDATE_RunInMemory(argv) != 0) {
        // Nothing is stopped nor written yet: the run ends as it is, with
        // its cause where "/tmp" still takes it.
        (void)UPDATE_LogOpen(UPDATE_PATH_LOG);
        UPDATE_StatusBegin(false);
        const std::string cause =
            UPDATE_Format("the updater cannot be copied into %s to run from memory", UPDATE_PATH_MEM_UPDATE);
        UPDATE_LOG("%s: nothing was changed, no reboot", cause.c_str());
        RUN_END_S stEnd;
        stEnd.iResult = UPDATE_Fail(UPDATE_ERR_FAILED, UPDATE_CAUSE_FAILED, {cause.c_str()});
        stEnd.bPublish = true;
        return EndRun(stEnd);
    }
    if (FUNC_CountPid(argv[0]) > 1) {
        // Its own relocated copy goes; the running updater's files stay.
        UPDATE_PRINT("Update is running, please wait.");
        (void)UPDATE_RemoveName(UPDATE_PATH_MEM_UPDATE);
        return UPDATE_ERR_FAILED;
    }
    g_bOwnsRunNames = true;
#ifndef UPDATE_EARLIER_KIND
    // The run's first updater, once it knows it is the only one, says at
    // once that a new run began: a reader never takes an earlier run's value
    // for this one's. A package's updater goes on with the run.
    if (char szSelf[UPDATE_SELF_PATH_SIZE]; UPDATE_ReadSelfPath(szSelf) == 0 &&
                                            strcmp(szSelf, UPDATE_PATH_MEM_UPDATE) == 0) {
        UPDATE_PublishStart();
    }
#endif
    if (UPDATE_LogOpen(UPDATE_PATH_LOG) != 0) {
        UPDATE_PRINT("Open log file %s failed\n", UPDATE_PATH_LOG);
    }
    UPDATE_LogStart(argc, argv, pstOption);
    UPDATE_LogTrustedKeys();

    RUN_END_S stChecked;
    stChecked.iResult = UPDATE_CheckRemoteAddr(pstOption);
    if (stChecked.iResult != 0) {
        return EndRun(stChecked);
    }
    UPDATE_StatusBegin(pstOption->usReboot == 1 && pstOption->usCheckOnly == 0);
    return EndRun(pstOption->usDebug == 1 ? RunSingleImage(pstOption) : RunWorker(request));
}

// The hand-over run, once the address is checked.
int HandOverRun(const UPDATE_OPTION_S *pstOption, const char *pszPassOn)
{
    // One updater at a time, the hand-over run included: it extracts into
    // the name a running update's flash applets run from.
    const int iLock = UPDATE_TakeRunLock();
    if (iLock != UPDATE_RUN_LOCK_HELD) {
        if (iLock == UPDATE_RUN_LOCK_BUSY) {
            UPDATE_PRINT("Update is running, please wait.");
        }
        return UPDATE_ERR_FAILED;
    }
    const int iRet = UPDATE_CheckRemoteAddr(pstOption);
    return iRet != 0 ? iRet : UPDATE_GetFileAndLaunch(pstOption, pszPassOn);
}

}  // namespace

int UPDATE_Main(int argc, char *argv[])
{
    char szPassOn[UPDATE_PASS_ON_SIZE] = {};
    UPDATE_ResetProgress();
    UPDATE_ResetDownloadStat();

    const UPDATE_BOARD_S *pstBoard = nullptr;
    if (UPDATE_InitBoard(&pstBoard) != 0) {
        return -1;
    }
    UPDATE_SetFetchBound(UPDATE_LargestPackage(*pstBoard));
    if (argc <= 1) {
        UPDATE_PrintUsage();
        return -1;
    }
    if (argv[1][0] != '-') {
        for (const APPLET_S &stApplet : g_astApplets) {
            if (strcmp(argv[1], stApplet.pszName) == 0) {
                return stApplet.pfnMain(argc - 1, argv + 1);
            }
        }
    }

    UPDATE_RequestPtr request(new (std::nothrow) UPDATE_OPTION_S());
    if (!request) {
        UPDATE_Reboot();
        return -1;
    }
    UPDATE_OPTION_S *pstOption = request.get();

    const int iParsed = UPDATE_ParseOption(argc, argv, pstOption, szPassOn);
    TakeSecret(pstOption);
    WipeSecret(argc, argv, pstOption);
    if (iParsed != UPDATE_PARSE_RUN) {
        if (RefusedOffBoard()) {
            return UPDATE_ERR_FAILED;
        }
        // The hand-over run logs as every run does (what its tools write to
        // standard error included). A line without words to pass on ends
        // there at the check of its (missing) address.
        (void)UPDATE_LogOpen(UPDATE_PATH_LOG);
        RUN_END_S stEnd;
        stEnd.iResult = HandOverRun(pstOption, szPassOn);
        return EndRun(stEnd);
    }
    if (pstOption->usFixEnv == 1) {
        return update_nvram_UpdateEnv(static_cast<uint8_t>(pstOption->usFixArg & 0xFF));
    }
    if (pstOption->usUpdateType == 0) {
        switch (pstOption->usInfoType) {
        case UPDATE_INFO_INNER_VERSION:
            UPDATE_ShowVersion(0);
            break;
        case UPDATE_INFO_VERSION:
            UPDATE_ShowVersion(20);
            break;
        case UPDATE_INFO_HELP:
            UPDATE_PrintUsage();
            break;
        default:
            break;
        }
        fflush(stdout);
        return 0;
    }
    if (RefusedOffBoard()) {
        return UPDATE_ERR_FAILED;
    }
    return RunUpdate(argc, argv, request);
}

int UPDATE_RunInMemory(char *argv[])
{
    char szLink[UPDATE_SELF_PATH_SIZE];
    if (UPDATE_ReadSelfPath(szLink) != 0) {
        UPDATE_LOG("read update link failed, error: %s", strerror(errno));
        return -1;
    }
    // Already in RAM: the relocated copy, or a package's updater, which
    // every updater (of this kind or an earlier one) starts from
    // "/tmp/busybox".
    if (strcmp(szLink, UPDATE_PATH_MEM_UPDATE) == 0 || strcmp(szLink, UPDATE_PATH_PKG_UPDATER) == 0) {
        return 0;
    }

    // The copy goes into a name claimed for the run: a file of root's in the
    // sticky "/tmp", which nobody else can replace between the copy and its
    // start.
    const char *pszTarget = UPDATE_PATH_MEM_UPDATE;
    if (UPDATE_ClaimPath(pszTarget, UPDATE_CLAIM_FILE, 0700) != 0) {
        return -1;
    }
    std::string cmd = UPDATE_Format("cp  -f %s %s", UPDATE_ShellQuote(szLink).c_str(), pszTarget);
    int iRet = UPDATE_ExecCmd(cmd.c_str());
    if (iRet != 0) {
        UPDATE_LOG_FILE("failed to exec cmd %s, iRet %d", cmd.c_str(), iRet);
        (void)UPDATE_RemoveName(pszTarget);
        return iRet;
    }
    UniqueFd secret = PassSecret();
    UPDATE_KeepRunLockOverExec();
    (void)UPDATE_ExecClean(pszTarget, argv);
    (void)unsetenv(UPDATE_ENV_SECRET_FD);
    UPDATE_LOG_FILE("failed to start progress %s ", pszTarget);
    (void)UPDATE_RemoveName(pszTarget);
    return -1;
}

namespace {

// A process that may be an updater: started by root (its real user: a
// setuid program started by another user is not), from a file of root's.
bool IsUpdater(const std::string &pid)
{
    UniqueFile status(fopen(("/proc/" + pid + "/status").c_str(), "re"));
    char szLine[128];
    unsigned int uiReal = 1;
    while (status && fgets(szLine, sizeof(szLine), status.get()) != nullptr &&
           sscanf(szLine, "Uid: %u", &uiReal) != 1) {
    }
    struct stat stExe;
    return status && uiReal == geteuid() && stat(("/proc/" + pid + "/exe").c_str(), &stExe) == 0 &&
           S_ISREG(stExe.st_mode) && stExe.st_uid == geteuid();
}

}  // namespace

int FUNC_CountPid(const char *pszName)
{
    if (pszName == nullptr) {
        return -1;
    }
    // "--" ends the options: a name beginning with "-" is still the name.
    // The list goes into a name claimed for it: the shell's redirection
    // writes into root's own file, never through what was planted there.
    const char *pszResult = UPDATE_PATH_PS_RESULT;
    if (UPDATE_ClaimPath(pszResult, UPDATE_CLAIM_FILE, 0600) != 0) {
        return -1;
    }
    std::string cmd = UPDATE_Format("pidof -- %s > %s", UPDATE_ShellQuote(pszName).c_str(), pszResult);
    UPDATE_ExecCmd(cmd.c_str());

    char szLine[500] = {};
    int iRead = UPDATE_ReadCmdLine(UPDATE_Format("cat %s", pszResult).c_str(), szLine, sizeof(szLine));
    if (iRead == -1) {
        UPDATE_LOG_FILE_NOLF("FUNC_CountPid(),open pipeline err");
        return -1;
    }
    if (iRead != 0) {
        UPDATE_LOG_FILE_NOLF("fgets psResult file failed");
        return -1;
    }
    szLine[strcspn(szLine, "\n")] = '\0';
    // Only root's updaters count: a process of another user that carries
    // the name (a setuid program it started so included) cannot be one, and
    // must not keep one from running.
    // (An updater of the earlier kind counts them all: tests/CMakeLists.txt.)
    int iCount = 0;
    for (const std::string &pid : UPDATE_SplitWords(szLine, " ")) {
        const bool bCounts = IsUpdater(pid);
#ifdef UPDATE_EARLIER_KIND
        (void)bCounts;
        ++iCount;
#else
        iCount += bCounts ? 1 : 0;
#endif
    }
    UPDATE_LOG_FILE("Runing %s count is: %d", pszName, iCount);
    (void)UPDATE_RemoveName(pszResult);
    return iCount;
}

void UPDATE_LogStart(int argc, char *argv[], const UPDATE_OPTION_S *pstOption)
{
    char szLine[512] = {};
    size_t ulLen = 0;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
        bool bSecret = i > 0 && UPDATE_OptionTakes(argv[i - 1], offsetof(UPDATE_OPTION_S, szPassword));
        // Control characters are written escaped: no word can start a line
        // of its own in the log.
        const std::string word = bSecret ? UPDATE_PASSWORD_MASK : UPDATE_EscapeControl(argv[i]);
        ulLen += UPDATE_CopyField(szLine + ulLen, sizeof(szLine) - ulLen, word.c_str());
        ulLen += UPDATE_CopyField(szLine + ulLen, sizeof(szLine) - ulLen, " ");
    }
    UPDATE_LOG("Start update process: %s", szLine);
    UPDATE_LOG_FILE("TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, password:%s",
                    pstOption->usTransType, pstOption->usUpdateType, pstOption->usForceFlag,
                    UPDATE_EscapeControl(pstOption->szRemoteAddr).c_str(),
                    UPDATE_EscapeControl(pstOption->szUserName).c_str(), UPDATE_PASSWORD_MASK);
}

void UPDATE_ReportResult(const UPDATE_OPTION_S *pstOption)
{
    if ((pstOption->usUpdateType & UPDATE_COMP_UPDATER) != 0) {
        return;
    }
    const uint32_t ulSupportAll = UPDATE_SelectedBoard()->ulSupportMask & UPDATE_COMP_ALL;
    if ((pstOption->usUpdateType & UPDATE_COMP_ALL) == ulSupportAll) {
        UPDATE_LOG("update %s success!", UPDATE_FindComponent(UPDATE_COMP_ALL)->pszReport);
        return;
    }
    for (int iBit = 0; iBit <= UPDATE_COMPONENT_LAST_BIT; ++iBit) {
        const UPDATE_COMPONENT_S *pstRow = UPDATE_FindComponent(1u << iBit);
        if ((pstOption->usUpdateType & (1u << iBit)) != 0 && pstRow != nullptr && pstRow->pszReport != nullptr) {
            UPDATE_LOG("update %s success!", pstRow->pszReport);
        }
    }
}

void UPDATE_Reboot()
{
    for (unsigned int uiDelay : g_auiRebootDelays) {
        sleep(uiDelay);
        sync();
        kill(1, SIGTERM);
    }
    UniqueFd fd(open(UPDATE_PATH_RESET_HOOK, O_WRONLY));
    if (fd) {
        ssize_t lIgnored = write(fd.get(), "r", 1);
        (void)lIgnored;
    }
}
