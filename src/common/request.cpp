/*
 * Turns a request's transfer type and optional path into two names: where the package is fetched
 * from and where it lies on this device. With a path set, local and HTTP requests use the same
 * name for both.
 */
#include "common/request.h"

#include <string>

#include "common/paths.h"
#include "common/util.h"

void UPDATE_GetPackagePath(const UPDATE_OPTION_S *pstOption, char szRemote[UPDATE_PATH_SIZE],
                           char szLocal[UPDATE_PATH_SIZE])
{
    const bool bInPlace =
        pstOption->usTransType == UPDATE_TRANS_LOCAL || pstOption->usTransType == UPDATE_TRANS_HTTP;
    if (pstOption->usPathSet == 1) {
        std::string remote = UPDATE_Format("%s/%s", pstOption->szPath, UPDATE_PACKAGE_NAME);
        UPDATE_CopyField(szRemote, UPDATE_PATH_SIZE, remote.c_str());
        UPDATE_CopyField(szLocal, UPDATE_PATH_SIZE, bInPlace ? remote.c_str() : UPDATE_PATH_PACKAGE);
    } else {
        // Without a path, HTTP alone gets the full local path here.
        UPDATE_CopyField(szRemote, UPDATE_PATH_SIZE,
                         pstOption->usTransType == UPDATE_TRANS_HTTP ? UPDATE_PATH_PACKAGE : UPDATE_PACKAGE_NAME);
        UPDATE_CopyField(szLocal, UPDATE_PATH_SIZE, UPDATE_PATH_PACKAGE);
    }
}
