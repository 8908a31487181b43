// Internals of the worker shared by its own sources and its tests: the
// passes of a request, the link record of a hand-over pass and the launch
// command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/request.h"
#include "fetch/fetch.h"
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

// The front half of every run that fetches (the update procedure, the
// hand-over run, the single-image mode): the fetch of stFetch by the
// request's transport (UPDATE_Fetch; given pszVersionInfo and
// pszCompatList, with the package's version head, UPDATE_FetchVersion)
// under the status of a fetch of pszComponent that watches the file it
// fills. On failure pszFailed (when given) is logged and the fetch's result
// returned; 0 once it is in, and the check of a package begins.
int UPDATE_FetchPackage(const UPDATE_OPTION_S *pstOption, const UPDATE_FETCH_S &stFetch, const char *pszComponent,
                        const char *pszFailed, char *pszVersionInfo = nullptr, char *pszCompatList = nullptr);
// The same for the request's package (UPDATE_GetPackagePath): 0 with its
// path in szBinFile.
int UPDATE_FetchPackage(const UPDATE_OPTION_S *pstOption, const char *pszFailed, char (&szBinFile)[UPDATE_PATH_SIZE],
                        char *pszVersionInfo = nullptr, char *pszCompatList = nullptr);

