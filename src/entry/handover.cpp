// Hand-over run: fetch the package and start its own updater.
#include "common/log.h"
#include "entry/entry.h"
#include "progress/progress.h"

// Fetching and relaunching are not part of this build yet: after the address
// check the run refuses and publishes the failure.
int UPDATE_GetFileAndLaunch(const UPDATE_OPTION_S *pstOption, const char *pszPassOn)
{
    (void)pszPassOn;
    int iRet = UPDATE_CheckRemoteAddr(pstOption);
    if (iRet != 0) {
        return iRet;
    }
    UPDATE_PRINT("hand-over to the package's updater is not available in this build");
    UPDATE_SetFailed(-1);
    return -1;
}
