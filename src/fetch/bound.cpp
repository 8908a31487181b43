// The bound of what a fetch may bring in: the largest package the board can
// take, and the room left in "/tmp" when the fetch starts.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>

#include "common/cause.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/util.h"
#include "fetch/fetch.h"

namespace {

uint64_t g_ullBoardBound = 0;

// Less room than this left in "/tmp" after a failed fetch: the client's
// next block did not fit.
constexpr uint64_t FULL_ROOM = 64 * 1024;

}  // namespace

void UPDATE_SetFetchBound(uint64_t ullBytes)
{
    g_ullBoardBound = ullBytes;
}

uint64_t UPDATE_FetchBound(const char *pszFile)
{
    uint64_t ullBound = g_ullBoardBound != 0 ? g_ullBoardBound : UINT64_MAX;
    struct statvfs stFs = {};
    if (statvfs(UPDATE_PATH_TMP, &stFs) == 0) {
        uint64_t ullRoom = static_cast<uint64_t>(stFs.f_bavail) * stFs.f_frsize;
        // A file being replaced or resumed gives its own bytes back.
        struct stat stFile = {};
        if (pszFile != nullptr && lstat(pszFile, &stFile) == 0 && S_ISREG(stFile.st_mode)) {
            ullRoom += static_cast<uint64_t>(stFile.st_size);
        }
        ullBound = ullRoom < ullBound ? ullRoom : ullBound;
    }
    return ullBound;
}

void UPDATE_LogFetchTooLarge(uint64_t ullBound)
{
    UPDATE_LOG("fetch refused: more than %llu bytes, the most this board can take or %s can hold; the partial file "
               "is removed",
               static_cast<unsigned long long>(ullBound), UPDATE_PATH_TMP);
    (void)UPDATE_Fail(0, UPDATE_CAUSE_FETCH_TOO_LARGE, {UPDATE_Format("%llu", static_cast<unsigned long long>(ullBound)).c_str()});
}

bool UPDATE_FetchRoomGone(int iErr)
{
    return iErr == ENOSPC || iErr == EDQUOT;
}

bool UPDATE_FetchReachedBound(const char *pszFile, uint64_t ullBound)
{
    struct stat stFile = {};
    if (lstat(pszFile, &stFile) == 0 && S_ISREG(stFile.st_mode) && static_cast<uint64_t>(stFile.st_size) >= ullBound) {
        return true;
    }
    struct statvfs stFs = {};
    return statvfs(UPDATE_PATH_TMP, &stFs) == 0 && static_cast<uint64_t>(stFs.f_bavail) * stFs.f_frsize < FULL_ROOM;
}
