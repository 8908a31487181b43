// The worker's update procedure and the console confirmation.
#include "common/log.h"
#include "progress/progress.h"
#include "worker/worker.h"

// The fetch, checks and component writing are not part of this build yet:
// the procedure reports a failure so that no run can pass for a success.
int UPDATE_LoadUpdate(const UPDATE_OPTION_S *pstOption)
{
    (void)pstOption;
    UPDATE_LOG("update procedure is not available in this build");
    UPDATE_SetFailed(-1);
    return -1;
}

int UPDATE_Confirm()
{
    return -1;
}

int UPDATE_ReadLine(char *pszBuf)
{
    pszBuf[0] = '\0';
    return 0;
}
