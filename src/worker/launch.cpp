// Hand-over helpers: the parameter text of the package's updater, its
// extraction into "/tmp/busybox" and its launch.
#include "common/log.h"
#include "worker/worker.h"

// Not part of this build yet: every helper refuses.
int UPDATE_EncodeType(uint32_t ulType, int iDefault, char *pszPara)
{
    (void)ulType, (void)iDefault, (void)pszPara;
    return -1;
}

int UPDATE_EncodeFlag(uint16_t usForceFlag, uint16_t usReboot, char *pszPara)
{
    (void)usForceFlag, (void)usReboot, (void)pszPara;
    return -1;
}

int RelocateUpdate(const UPDATE_FILE_ENTRY_S *pstEntry, const char *pszBinFile)
{
    (void)pstEntry, (void)pszBinFile;
    UPDATE_LOG("hand-over to the package's updater is not available in this build");
    return -1;
}

int UPDATE_LaunchUpdate(const char *pszDir, const char *pszPara)
{
    (void)pszDir, (void)pszPara;
    UPDATE_LOG("hand-over to the package's updater is not available in this build");
    return -1;
}
