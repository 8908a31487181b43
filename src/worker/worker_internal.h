// Internals of the worker shared by its own sources and its tests: the
// passes of a request, the link record of a hand-over pass and the launch
// command.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/request.h"
#include "package/package.h"

// One pass of the component driver.
struct UPDATE_PASS_S {
    uint32_t ulUpdateType;
    const char *pszName;
};
// The passes of the request's bits (the updater bit already removed) on a
// board that supports ulSupportMask: "All.bin" for the full set, then one
// pass per further bit in ascending order.
std::vector<UPDATE_PASS_S> UPDATE_CutPasses(uint32_t ulBits, uint32_t ulSupportMask);

// The second name that keeps the package during a hand-over pass.
struct UPDATE_LINK_S {
    char szLinkName[513];  // "%s/ln%s": package directory, "/ln", pass name
    char szBinName[513];   // "%s/%s": package directory, "Program.bin"
    int bLinked;           // 1 when this pass created the link
};

int update_comm_UpdateOne(UPDATE_DRIVER_CTX_S *pstCtx);
int update_comm_CreateLink(UPDATE_LINK_S *pstLink);
int UPDATE_UpdateComponent(UPDATE_DRIVER_CTX_S *pstCtx, UPDATE_LINK_S *pstLink);

// The shell command that runs the package's updater: 0, or -1 (logged) when
// it would not fit in 511 characters.
int UPDATE_BuildLaunchCmd(const char *pszDir, const char *pszPara, std::string *pCmd);

// The front half that the update procedure and the hand-over run share: the
// package's paths from the request, its fetch (fetch with the remote path
// and the local one, which a fetch may change to where it copied the
// package; on failure pszFailed is logged and the fetch's result returned)
// under the status of a fetch that watches the package's file, then the
// checking state. 0 with the package's path in szBinFile.
using UPDATE_FETCH_FN = std::function<int(const char *pszRemote, char *pszBinFile)>;
int UPDATE_FetchPackage(const UPDATE_OPTION_S *pstOption, const UPDATE_FETCH_FN &fetch, const char *pszFailed,
                        char (&szBinFile)[UPDATE_PATH_SIZE]);

