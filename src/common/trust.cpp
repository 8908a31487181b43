#include "common/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/io.h"
#include "common/util.h"

namespace {

constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;

// Every folder from "/" down to the file's own: owned by root, and writable
// by root only unless sticky. The folder's real path is checked, so no link
// on the way can lead elsewhere later: only root can change these folders.
int CheckFolders(const char *pszPath, std::string *pReason)
{
    std::string folder(pszPath);
    const size_t ulSlash = folder.rfind('/');
    folder = ulSlash == std::string::npos ? "." : ulSlash == 0 ? "/" : folder.substr(0, ulSlash);
    std::unique_ptr<char, decltype(&free)> real(realpath(folder.c_str(), nullptr), &free);
    if (!real) {
        *pReason = UPDATE_Format("its folder %s cannot be resolved: %s", folder.c_str(), strerror(errno));
        return -1;
    }
    std::string path(real.get());
    for (;;) {
        struct stat stInfo;
        if (lstat(path.c_str(), &stInfo) != 0 || !S_ISDIR(stInfo.st_mode)) {
            *pReason = UPDATE_Format("its folder %s cannot be checked", path.c_str());
            return -1;
        }
        if (stInfo.st_uid != 0 || ((stInfo.st_mode & OTHERS_WRITE) != 0 && (stInfo.st_mode & S_ISVTX) == 0)) {
            *pReason = UPDATE_Format("its folder %s can be changed by another user", path.c_str());
            return -1;
        }
        if (path == "/") {
            return 0;
        }
        const size_t ulUp = path.rfind('/');
        path = ulUp == 0 ? "/" : path.substr(0, ulUp);
    }
}

}  // namespace

int UPDATE_CheckTrustedFd(int iFd, const char *pszPath, std::string *pReason)
{
    struct stat stInfo;
    if (fstat(iFd, &stInfo) != 0) {
        *pReason = UPDATE_Format("it cannot be queried: %s", strerror(errno));
        return -1;
    }
    if (!S_ISREG(stInfo.st_mode)) {
        *pReason = "it is not a regular file";
        return -1;
    }
    if (stInfo.st_uid != 0) {
        *pReason = UPDATE_Format("it belongs to user %u, not to root", static_cast<unsigned>(stInfo.st_uid));
        return -1;
    }
    if ((stInfo.st_mode & OTHERS_WRITE) != 0) {
        *pReason = "another user can write it";
        return -1;
    }
    return CheckFolders(pszPath, pReason);
}

int UPDATE_OpenTrusted(const char *pszPath, std::string *pReason)
{
    UniqueFd fd(open(pszPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        *pReason = errno == ELOOP ? "it is a link" : strerror(errno);
        return -1;
    }
    if (UPDATE_CheckTrustedFd(fd.get(), pszPath, pReason) != 0) {
        return -1;
    }
    (void)fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd.release();
}

int UPDATE_CheckTrustedPath(const char *pszPath, std::string *pReason)
{
    UniqueFd fd(UPDATE_OpenTrusted(pszPath, pReason));
    return fd ? 0 : -1;
}

int UPDATE_CreateFresh(const char *pszPath, unsigned int uiMode, std::string *pReason)
{
    if (unlink(pszPath) != 0 && errno != ENOENT) {
        *pReason = UPDATE_Format("%s cannot be removed: %s", pszPath, strerror(errno));
        return -1;
    }
    int iFd = open(pszPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(uiMode));
    if (iFd < 0) {
        *pReason = UPDATE_Format("%s cannot be created: %s", pszPath, strerror(errno));
    }
    return iFd;
}

int UPDATE_OpenSharedOutput(const char *pszPath, int iFlags, unsigned int uiMode, std::string *pReason)
{
    UniqueFd fd(open(pszPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | iFlags,
                     static_cast<mode_t>(uiMode)));
    if (!fd) {
        *pReason = errno == ELOOP ? "it is a link" : strerror(errno);
        return -1;
    }
    // Only root can make a device node: one there (a recorder of the values)
    // is taken as it is.
    struct stat stInfo;
    if (fstat(fd.get(), &stInfo) != 0 || !(S_ISREG(stInfo.st_mode) || S_ISCHR(stInfo.st_mode)) ||
        stInfo.st_uid != 0 || (stInfo.st_mode & OTHERS_WRITE) != 0) {
        *pReason = "it is not a regular file of root's that only root can write";
        return -1;
    }
    if (S_ISREG(stInfo.st_mode) && ftruncate(fd.get(), 0) != 0) {
        *pReason = strerror(errno);
        return -1;
    }
    return fd.release();
}
