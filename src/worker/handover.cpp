// The hand-over run: fetch the package, check it and start its own updater
// with the words this updater does not know.
#include <cstring>

#include "common/cause.h"
#include "common/io.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/request.h"
#include "common/result.h"
#include "fetch/fetch.h"
#include "flash/flash.h"
#include "package/package.h"
#include "progress/progress.h"
#include "worker/worker.h"
#include "worker/worker_internal.h"

namespace {

int GetFileAndLaunch(const UPDATE_OPTION_S *pstOption, const char *pszPassOn);

}  // namespace

int UPDATE_EncodePara(const UPDATE_OPTION_S *pstOption, const char *pszPassOn, char *pszPara)
{
    // A check-only request stays one across the hand-over: the package's
    // updater must not write what was only to be checked.
    const UPDATE_HANDOVER_S stWords = {pstOption->usUpdateType, 1, pstOption->usForceFlag == 1,
                                       pstOption->usReboot == 0 ? 0 : -1, pstOption->usCheckOnly == 1, pszPassOn};
    return UPDATE_EncodeHandOver(stWords, pszPara);
}

// The package's updater and the package stay in place when the launch
// returns: the package's updater reads them, and its clean-up removes the
// package.
int UPDATE_GetFileAndLaunch(const UPDATE_OPTION_S *pstOption, const char *pszPassOn)
{
    return GetFileAndLaunch(pstOption, pszPassOn);
}

namespace {

int Prepare(const UPDATE_OPTION_S *pstOption, const char *pszPassOn, char *pszDir, char *pszUpdatePara);

int GetFileAndLaunch(const UPDATE_OPTION_S *pstOption, const char *pszPassOn)
{
    // The single-image mode has no word on the package updater's command
    // line: handed over, it would become an update of whole components.
    if (pstOption->usDebug == 1) {
        UPDATE_LOG("single-image mode (-d) with words to pass on cannot be handed over: refused");
        UPDATE_SetFailed(UPDATE_ERR_FAILED);
        return UPDATE_ERR_FAILED;
    }
    // The run's status, which the run's end ends with the result. This
    // process never reboots: the package's updater does, unless told to
    // wait.
    UPDATE_StatusBegin(false);
    char szDir[UPDATE_PATH_SIZE] = {};
    char szUpdatePara[UPDATE_PARA_SIZE] = {};
    const int iPrepared = Prepare(pstOption, pszPassOn, szDir, szUpdatePara);
    if (iPrepared != 0) {
        UPDATE_SetFailed(iPrepared);
        return iPrepared;
    }
    UPDATE_StatusSetState(UPDATE_RUN_WRITING);
    return UPDATE_LaunchUpdate(szDir, szUpdatePara);
}

// Fetches and checks the package and extracts its updater: 0 with the
// folder and the parameters of the launch, or the failure.
int Prepare(const UPDATE_OPTION_S *pstOption, const char *pszPassOn, char *pszDir, char *pszUpdatePara)
{
    char szBinFile[UPDATE_PATH_SIZE] = {};
    int iRet = UPDATE_FetchPackage(pstOption, "Get File failed.", szBinFile);
    if (iRet != 0) {
        return iRet;
    }
    // The package's updater is run from the package: the package is
    // accepted first (its CRC unless forced), as every pass of the component
    // driver is.
    UPDATE_RUN_S stRun = {};
    stRun.pstBoard = UPDATE_SelectedBoard();
    const UPDATE_ACCEPT_POLICY_S stPolicy = {pstOption->usForceFlag, pstOption->usForceFlag != 1, true, nullptr};
    const UPDATE_ACCEPTED_S stPackage = UPDATE_AcceptPackage(szBinFile, stPolicy, &stRun);
    if (stPackage.iVerdict != 0) {
        return stPackage.iVerdict;
    }
    const UPDATE_FILE_ENTRY_S &stUpdater = stPackage.table[UPDATE_UpdaterFileIdx(*stRun.pstBoard)];
    if (stUpdater.ulFileLength == 0) {
        UPDATE_LOG("RelocateUpdate failed.");
        return UPDATE_Fail(UPDATE_ERR_FAILED, UPDATE_CAUSE_NO_UPDATER);
    }
    iRet = RelocateUpdate(&stUpdater, szBinFile);
    if (iRet != 0) {
        UPDATE_LOG("RelocateUpdate failed.");
        return iRet;
    }
    iRet = UPDATE_GetBinFileDir(szBinFile, pszDir, UPDATE_PATH_SIZE);
    if (iRet != 0) {
        return iRet;
    }
    return UPDATE_EncodePara(pstOption, pszPassOn, pszUpdatePara) != 0 ? UPDATE_ERR_FAILED : 0;
}

}  // namespace
