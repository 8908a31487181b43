// Single boot loader variables through the nvram driver, and the board rule
// for re-sealing the environment copies.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/device.h"
#include "common/log.h"
#include "common/io.h"
#include "common/paths.h"
#include "common/request.h"
#include "nvram/env_rule.h"
#include "nvram/nvram.h"
#include "package/package.h"

namespace {

// Name and value are printed within their fields even when a caller left
// them unterminated.
constexpr int NAME_MAX_LEN = static_cast<int>(sizeof(UPDATE_NVRAM_ENV_S::szName));
constexpr int VALUE_MAX_LEN = static_cast<int>(sizeof(UPDATE_NVRAM_ENV_S::szValue));

UniqueFd OpenDevice()
{
    return UniqueFd(open(UPDATE_PATH_NVRAM_DEVICE, O_RDWR | O_CLOEXEC));
}

// The text from position ulPos on, or "" when the text is shorter.
const char *From(const char *pszText, size_t ulPos)
{
    // strnlen stops at ulPos, so a short text is not read past its end. With position 3,
    // "V5.22.15" gives "22.15" and "V5" gives "".
    return strnlen(pszText, ulPos) == ulPos ? pszText + ulPos : "";
}

}  // namespace

int update_nvram_GetEnv(UPDATE_NVRAM_ENV_S *pstEnv)
{
    UniqueFd fd = OpenDevice();
    if (!fd) {
        UPDATE_LOG("open %s", UPDATE_PATH_NVRAM_DEVICE);
        return -2;
    }
    if (ioctl(fd.get(), HAL_NVRAM_IOC_GET, pstEnv) != 0) {
        UPDATE_LOG("Failed to get nvram value of %.*s, errno(%s)", NAME_MAX_LEN, pstEnv->szName, strerror(errno));
        return -2;
    }
    // A value that fills the whole field leaves no room for a string end, so the last byte is
    // given up for one and callers can scan szValue as a string.
    pstEnv->szValue[VALUE_MAX_LEN - 1] = '\0';
    return 0;
}

int update_nvram_SetEnv(const UPDATE_NVRAM_ENV_S *pstEnv)
{
    UniqueFd fd = OpenDevice();
    if (!fd) {
        UPDATE_LOG("open %s", UPDATE_PATH_NVRAM_DEVICE);
        return -2;
    }
    if (ioctl(fd.get(), HAL_NVRAM_IOC_SET, pstEnv) != 0) {
        UPDATE_LOG("Failed to set nvram value(%.*s) of %.*s, errno(%s)", VALUE_MAX_LEN, pstEnv->szValue, NAME_MAX_LEN,
                   pstEnv->szName, strerror(errno));
        return -2;
    }
    return 0;
}

// Sends the same request as update_nvram_SetEnv, but fails with -1 instead of -2, and only on a
// negative ioctl result, where the other takes every nonzero result as a failure.
int SetEnvToFlash(const UPDATE_NVRAM_ENV_S *pstEnv)
{
    UniqueFd fd = OpenDevice();
    if (!fd) {
        UPDATE_PRINT("open %s failed in %s at line %d", UPDATE_PATH_NVRAM_DEVICE, __func__, __LINE__);
        return -1;
    }
    if (ioctl(fd.get(), HAL_NVRAM_IOC_SET, pstEnv) < 0) {
        UPDATE_PRINT("Failed to set nvram value(%.*s) of %.*s, errno(%s)", VALUE_MAX_LEN, pstEnv->szValue,
                     NAME_MAX_LEN, pstEnv->szName, strerror(errno));
        return -1;
    }
    return 0;
}

bool update_nvram_ImageBefore2215(const char *pszImagePub)
{
    // "V5.22.08" is below because "08" sorts before "15"; "V5.22.15" is not, and "V5.30.01" is
    // settled by its first pair. An empty version is below, so update_nvram_EnvSize gives it the
    // large size.
    const int iMajor = strncmp(From(pszImagePub, 3), "22", 2);
    return iMajor < 0 || (iMajor == 0 && strncmp(From(pszImagePub, 6), "15", 2) < 0);
}

int update_nvram_EnvRule(const char *pszLocalInner, const char *pszImagePub, const char *pszBoardType,
                         const char *pszUbootVersion)
{
    // 15 is the full length of both names, so this is a prefix match and whatever follows is
    // ignored.
    if (strncmp(pszLocalInner, "TKSQD415M208C77", 15) != 0 && strncmp(pszLocalInner, "PLWQD415M104C62", 15) != 0) {
        return 0;
    }
    // 19 reaches past the 17 characters of either name, so the string end is compared too and only
    // the exact board name is excluded.
    if (strncmp(pszBoardType, "DVC-M430-Z08@32-K", 19) == 0 || strncmp(pszBoardType, "DVC-M430-Z08@64-K", 19) == 0) {
        return 0;
    }
    if (update_nvram_ImageBefore2215(pszImagePub)) {
        UPDATE_LOG("Image need to update env");
        return 1;
    }
    // An empty boot loader version compares below "58" and so asks for re-sealing.
    if (strncmp(From(pszUbootVersion, 2), "58", 2) < 0) {
        UPDATE_LOG("Local need to update env");
        return 1;
    }
    return 0;
}

int update_nvram_NeedUpdateEnvCrc(const UPDATE_RUN_S &stRun)
{
    char szUbootVersion[UPDATE_PROC_TEXT_LEN] = {};
    char szBoardType[UPDATE_PROC_TEXT_LEN] = "Unknown";
    (void)UPDATE_GetUbootVersion(szUbootVersion, sizeof(szUbootVersion));
    (void)UPDATE_GetBoardType(szBoardType, sizeof(szBoardType));
    return update_nvram_EnvRule(stRun.szLocalInner, stRun.szImagePub, szBoardType, szUbootVersion);
}
