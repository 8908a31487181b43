// The run lock: "/run/update_run.lock" where the system has a "/run" that
// only root can write, else "/tmp/update_run.lock"; claimed as the updater's
// own file (what another user put at the name moved aside, so that nothing
// planted keeps an update from running), locked with flock. The descriptor is close-on-exec except across the
// relocation's execv and into the package's updater; its number travels in
// the environment.
#include "common/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/paths.h"
#include "common/trust.h"
#include "common/util.h"

namespace {

int g_iLockFd = -1;

// Only root can create a name in "/run": a folder of root's that nobody
// else may write.
bool HasRunFolder()
{
    struct stat stInfo;
    const std::string lockPath = UPDATE_PATH_RUN_LOCK;
    const std::string dir = lockPath.substr(0, lockPath.rfind('/'));
    return lstat(dir.c_str(), &stInfo) == 0 && S_ISDIR(stInfo.st_mode) && stInfo.st_uid == 0 &&
           (stInfo.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsOwnLockFile(int iFd)
{
    struct stat stStat;
    return fstat(iFd, &stStat) == 0 && S_ISREG(stStat.st_mode) && stStat.st_uid == geteuid() &&
           stStat.st_nlink == 1;
}

// The inherited descriptor, when it is an open of the lock file itself.
int InheritedFd()
{
    const char *pszFd = getenv(UPDATE_ENV_RUN_LOCK_FD);
    if (pszFd == nullptr || *pszFd == '\0') {
        return -1;
    }
    char *pszEnd = nullptr;
    errno = 0;
    long lFd = strtol(pszFd, &pszEnd, 10);
    if (errno != 0 || *pszEnd != '\0' || lFd < 3 || lFd > 65535) {
        return -1;
    }
    const int iFd = static_cast<int>(lFd);
    struct stat stFd;
    struct stat stPath;
    if (fstat(iFd, &stFd) != 0 || lstat(UPDATE_RunLockPath(), &stPath) != 0 || stFd.st_dev != stPath.st_dev ||
        stFd.st_ino != stPath.st_ino || !IsOwnLockFile(iFd)) {
        return -1;
    }
    return iFd;
}

}  // namespace

int UPDATE_TakeRunLock()
{
#ifdef UPDATE_EARLIER_KIND
    return UPDATE_RUN_LOCK_HELD;  // an updater of the earlier kind has none (tests/CMakeLists.txt)
#endif
    if (g_iLockFd >= 0) {
        return UPDATE_RUN_LOCK_HELD;
    }
    // An inherited descriptor shares the lock of the updater that started
    // this one: taking it again succeeds at once. A descriptor of another
    // open of the file does not share it and finds the lock taken.
    int iFd = InheritedFd();
    const bool bInherited = iFd >= 0;
    const char *pszPath = UPDATE_RunLockPath();
    if (!bInherited) {
        std::string reason;
        iFd = UPDATE_ClaimName(pszPath, UPDATE_CLAIM_OWN_FILE, 0600, &reason);
        if (iFd < 0) {
            UPDATE_PRINT("cannot open the lock file %s: %s", pszPath, reason.c_str());
            return UPDATE_RUN_LOCK_FAILED;
        }
    }
    if (flock(iFd, LOCK_EX | LOCK_NB) != 0) {
        const int iErr = errno;
        close(iFd);
        if (iErr == EWOULDBLOCK) {
            return UPDATE_RUN_LOCK_BUSY;
        }
        UPDATE_PRINT("cannot lock %s: %s", pszPath, strerror(iErr));
        return UPDATE_RUN_LOCK_FAILED;
    }
    (void)fcntl(iFd, F_SETFD, FD_CLOEXEC);
    if (!bInherited && ftruncate(iFd, 0) != 0) {  // an earlier run's note is not this run's
        UPDATE_LOG("cannot clear %s: %s", pszPath, strerror(errno));
    }
    g_iLockFd = iFd;
    (void)setenv(UPDATE_ENV_RUN_LOCK_FD, UPDATE_Format("%d", iFd).c_str(), 1);
    return UPDATE_RUN_LOCK_HELD;
}

const char *UPDATE_RunLockPath()
{
    return HasRunFolder() ? UPDATE_PATH_RUN_LOCK : UPDATE_PATH_RUN_LOCK_TMP;
}

int UPDATE_RunLockFd()
{
    return g_iLockFd;
}

void UPDATE_KeepRunLockOverExec()
{
    if (g_iLockFd >= 0) {
        (void)fcntl(g_iLockFd, F_SETFD, 0);
    }
}

void UPDATE_SetRunNote(const std::string &text)
{
    if (g_iLockFd < 0) {
        return;
    }
    if (ftruncate(g_iLockFd, 0) != 0 ||
        pwrite(g_iLockFd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        UPDATE_LOG("cannot write the run's note into %s: %s", UPDATE_RunLockPath(), strerror(errno));
    }
}

std::string UPDATE_GetRunNote()
{
    std::string text;
    if (g_iLockFd < 0) {
        return text;
    }
    char acBuf[1024];
    for (off_t offset = 0;;) {
        ssize_t n = pread(g_iLockFd, acBuf, sizeof(acBuf), offset);
        if (n <= 0) {
            break;
        }
        text.append(acBuf, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}
