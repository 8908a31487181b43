#include "common/device.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/io.h"
#include "common/log.h"

#include "common/paths.h"
#include "common/process.h"
#include "common/request.h"
#include "common/util.h"

namespace {

const char *const UNKNOWN = "Unknown";
// Generations of parents looked at for an ancestor.
constexpr int ANCESTOR_DEPTH = 64;

// The parent of a process, from its stat line ("pid (name) state ppid ...",
// the name may hold anything): -1 when unknown.
long ParentOf(long lPid)
{
    UniqueFile file(fopen(UPDATE_Format("/proc/%ld/stat", lPid).c_str(), "re"));
    char szLine[512];
    if (!file || fgets(szLine, sizeof(szLine), file.get()) == nullptr) {
        return -1;
    }
    const char *pszEnd = strrchr(szLine, ')');
    long lParent = -1;
    if (pszEnd == nullptr || sscanf(pszEnd + 1, " %*c %ld", &lParent) != 1) {
        return -1;
    }
    return lParent;
}

// First line of the output of "cat <path>" (up to 255 characters), or false
// when the pipe cannot be opened or yields no line.
bool ReadProcLine(const char *pszPath, char (&szLine)[256])
{
    return UPDATE_ReadCmdLine(UPDATE_Format("cat %s", pszPath).c_str(), szLine, sizeof(szLine)) == 0;
}

int ReadProcText(const char *pszPath, char *pszOut, size_t ulSize)
{
    char szLine[256] = {};
    if (!ReadProcLine(pszPath, szLine)) {
        UPDATE_CopyField(pszOut, ulSize, UNKNOWN);
        return -1;
    }
    // The entry's line ends in a line feed; a line without one keeps every
    // character.
    size_t ulLen = strlen(szLine);
    if (ulLen > 0 && szLine[ulLen - 1] == '\n') {
        szLine[ulLen - 1] = '\0';
    }
    UPDATE_CopyField(pszOut, ulSize, szLine);
    return 0;
}

// The root file system kinds that the kernel command line names.
struct ROOT_NAMES_S {
    bool bYaffs2;
    bool bJffs2;
    bool bSquashfs;
};

// The one reading of the kernel command line: an unreadable line names none.
ROOT_NAMES_S ReadRootNames()
{
    char szLine[256] = {};
    if (!ReadProcLine(UPDATE_PATH_CMDLINE, szLine)) {
        return {false, false, false};
    }
    return {strstr(szLine, "yaffs2") != nullptr, strstr(szLine, "jffs2") != nullptr,
            strstr(szLine, "squashfs") != nullptr};
}

}  // namespace

int UPDATE_GetBoardType(char *pszBoardType, size_t ulSize)
{
    return ReadProcText(UPDATE_PATH_BOARD_TYPE, pszBoardType, ulSize);
}

int UPDATE_GetUbootVersion(char *pszUbootVersion, size_t ulSize)
{
    return ReadProcText(UPDATE_PATH_UBOOT_REV, pszUbootVersion, ulSize);
}

UPDATE_ROOT_FS_E UPDATE_GetRootFs()
{
    const ROOT_NAMES_S stNames = ReadRootNames();
    if (stNames.bYaffs2) {
        return UPDATE_ROOT_FS_YAFFS2;
    }
    if (stNames.bJffs2) {
        return UPDATE_ROOT_FS_JFFS2;
    }
    return stNames.bSquashfs ? UPDATE_ROOT_FS_SQUASHFS : UPDATE_ROOT_FS_UBI;
}

int UPDATE_IsRootFsYaffs2()
{
    return ReadRootNames().bYaffs2 ? 0 : -1;
}

int UPDATE_IsRootFsJffs2()
{
    return ReadRootNames().bJffs2 ? 0 : -1;
}

int UPDATE_IsRootFsSquashfs()
{
    return ReadRootNames().bSquashfs ? 0 : -1;
}

int g_iUpdateDeviceChanged = 0;

void UPDATE_KillDaemons(UPDATE_RUN_S *pstRun)
{
    if (pstRun->bDaemonsKilled) {
        return;
    }
    pstRun->bDaemonsKilled = true;
    g_iUpdateDeviceChanged = 1;
    (void)UPDATE_ExecCmd("killall daemon core");
    UPDATE_Sleep(1);
}

int UPDATE_GetMtdCount()
{
    UniqueFile file(fopen(UPDATE_PATH_MTD_LIST, "re"));
    if (!file) {
        UPDATE_LOG("Failed to open %s", strerror(errno));
        return 0;
    }
    int iCount = 0;
    char szLine[512];
    bool bLineStart = true;
    while (fgets(szLine, sizeof(szLine), file.get()) != nullptr) {
        if (bLineStart && strncmp(szLine, "mtd", 3) == 0) {
            ++iCount;
        }
        bLineStart = strchr(szLine, '\n') != nullptr;
    }
    return iCount;
}

bool UPDATE_IsBoard()
{
    return access(UPDATE_PATH_BOARD_TYPE, F_OK) == 0 ||
           (access(UPDATE_PATH_MTD_LIST, R_OK) == 0 && UPDATE_GetMtdCount() > 0);
}

void UPDATE_KillJffs2Gc()
{
    const int iCount = UPDATE_GetMtdCount();
    for (int i = 0; i < iCount; ++i) {
        std::string cmd = UPDATE_Format("killall -9 jffs2_gcd_mtd%d", i);
        UPDATE_LOG("kill cmd %s", cmd.c_str());
        (void)UPDATE_ExecCmd(cmd.c_str());
    }
}

bool UPDATE_IsAncestor(long lPid)
{
    if (lPid <= 1) {
        return false;
    }
    long lNow = static_cast<long>(getppid());
    for (int i = 0; i < ANCESTOR_DEPTH && lNow > 1; ++i) {
        if (lNow == lPid) {
            return true;
        }
        lNow = ParentOf(lNow);
    }
    return false;
}
