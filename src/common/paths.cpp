#include "common/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/process.h"
#include "common/util.h"

namespace {

std::string g_workDir;
bool g_bOwnWorkDir = false;

// A folder that only this run (as root) can have made: "/tmp/update." and
// six characters, a real folder (not a link), root's, mode 0700.
bool IsWorkDir(const std::string &dir)
{
    const std::string prefix(UPDATE_WORK_TEMPLATE, strlen(UPDATE_WORK_TEMPLATE) - strlen("XXXXXX"));
    if (dir.size() != strlen(UPDATE_WORK_TEMPLATE) || dir.compare(0, prefix.size(), prefix) != 0 ||
        dir.find('/', prefix.size()) != std::string::npos) {
        return false;
    }
    struct stat stInfo;
    return lstat(dir.c_str(), &stInfo) == 0 && S_ISDIR(stInfo.st_mode) && stInfo.st_uid == 0 &&
           (stInfo.st_mode & 07777) == 0700;
}

}  // namespace

int UPDATE_CreateWorkDir()
{
    char szDir[sizeof(UPDATE_WORK_TEMPLATE)];
    UPDATE_CopyField(szDir, UPDATE_WORK_TEMPLATE);
    if (mkdtemp(szDir) == nullptr) {
        UPDATE_LOG("work folder %s cannot be made: %s", UPDATE_WORK_TEMPLATE, strerror(errno));
        return -1;
    }
    // mkdtemp makes it 0700; checked as every later user checks it.
    if (!IsWorkDir(szDir)) {
        UPDATE_LOG("work folder %s is not private: refused", szDir);
        (void)rmdir(szDir);
        return -1;
    }
    g_workDir = szDir;
    g_bOwnWorkDir = true;
    return 0;
}

bool UPDATE_IsWorkFile(const char *pszPath, const char *pszName)
{
    const char *pszSlash = strrchr(pszPath, '/');
    return pszSlash != nullptr && strcmp(pszSlash + 1, pszName) == 0 &&
           IsWorkDir(std::string(pszPath, static_cast<size_t>(pszSlash - pszPath)));
}

int UPDATE_AdoptWorkDir(const char *pszExe)
{
    const bool bRelocated = UPDATE_IsWorkFile(pszExe, UPDATE_WORK_MEM_UPDATE);
    if (!bRelocated && !UPDATE_IsWorkFile(pszExe, UPDATE_WORK_PKG_UPDATER)) {
        return -1;
    }
    g_workDir.assign(pszExe, static_cast<size_t>(strrchr(pszExe, '/') - pszExe));
    g_bOwnWorkDir = bRelocated;
    return 0;
}

const char *UPDATE_WorkDir()
{
    return g_workDir.c_str();
}

std::string UPDATE_WorkPath(const char *pszName)
{
    if (g_workDir.empty() && UPDATE_CreateWorkDir() != 0) {
        return std::string();
    }
    return g_workDir + "/" + pszName;
}

void UPDATE_RemoveWorkDir()
{
    if (g_bOwnWorkDir && IsWorkDir(g_workDir)) {
        (void)UPDATE_ExecCmd(UPDATE_Format("rm -rf %s", UPDATE_ShellQuote(g_workDir).c_str()).c_str());
    }
    g_workDir.clear();
    g_bOwnWorkDir = false;
}

void UPDATE_SetWorkDir(const char *pszDir)
{
    g_workDir = pszDir != nullptr ? pszDir : "";
    g_bOwnWorkDir = false;
}

int UPDATE_ReadSelfPath(char (&szPath)[UPDATE_SELF_PATH_SIZE])
{
    const ssize_t lLen = readlink(UPDATE_PATH_SELF_EXE, szPath, sizeof(szPath));
    if (lLen < 0) {
        return -1;
    }
    if (static_cast<size_t>(lLen) >= sizeof(szPath)) {
        // A link that fills the buffer may have been cut: the system's own
        // word for it is "name too long".
        errno = ENAMETOOLONG;
        return -1;
    }
    szPath[lLen] = '\0';
    return 0;
}
