// Single-image (debug) mode: one raw image fetched from a server and written
// at the start of its partition.
#include "common/log.h"
#include "flash/flash.h"

// Not part of this build yet: refuses before anything is fetched or erased.
int UPDATE_LoadImage(const UPDATE_OPTION_S *pstOption)
{
    (void)pstOption;
    UPDATE_LOG("single-image mode is not available in this build");
    return -1;
}

int UPDATE_GetFileSize(const char *pszPath)
{
    (void)pszPath;
    return -1;
}
