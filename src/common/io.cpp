/*
 * Wraps descriptor reads and writes so that interrupted and partial transfers are carried on, and
 * replaces files by way of a temporary neighbour. UPDATE_CreateBeside opens the neighbour and
 * returns its name; the caller fills it, then hands descriptor and name to UPDATE_CommitBeside,
 * which renames it over the target or removes it.
 */
#include "common/io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/util.h"

namespace {

// Names tried for the new file before a replacement gives up.
constexpr int TEMP_TRIES = 8;

}  // namespace

// The held descriptor is closed first, so iFd must be a different one, or negative to leave the
// object empty.
void UniqueFd::reset(int iFd)
{
    if (m_iFd >= 0) {
        close(m_iFd);
    }
    m_iFd = iFd;
}

ssize_t UPDATE_SafeRead(int iFd, void *pBuf, size_t ulCount)
{
    ssize_t n;
    do {
        n = read(iFd, pBuf, ulCount);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t UPDATE_SafeWrite(int iFd, const void *pBuf, size_t ulCount)
{
    ssize_t n;
    do {
        n = write(iFd, pBuf, ulCount);
    } while (n < 0 && errno == EINTR);
    return n;
}

// A count below ulCount means the end of the input was reached; after an error the bytes already
// read are not reported.
ssize_t UPDATE_FullRead(int iFd, void *pBuf, size_t ulCount)
{
    auto *pucBuf = static_cast<unsigned char *>(pBuf);
    size_t ulDone = 0;
    while (ulDone < ulCount) {
        ssize_t n = UPDATE_SafeRead(iFd, pucBuf + ulDone, ulCount - ulDone);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        ulDone += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(ulDone);
}

ssize_t UPDATE_FullWrite(int iFd, const void *pBuf, size_t ulCount)
{
    const auto *pucBuf = static_cast<const unsigned char *>(pBuf);
    size_t ulDone = 0;
    while (ulDone < ulCount) {
        ssize_t n = UPDATE_SafeWrite(iFd, pucBuf + ulDone, ulCount - ulDone);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            // A write of zero bytes sets no errno, so one is supplied for the caller, and the loop
            // cannot spin.
            errno = ENOSPC;
            return -1;
        }
        ulDone += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(ulDone);
}

UniqueFd UPDATE_CreateBeside(const char *pszPath, unsigned uMode, std::string *pTemp)
{
    const std::string path = pszPath;
    const size_t ulSlash = path.rfind('/');
    const std::string dir = ulSlash == std::string::npos ? "." : path.substr(0, ulSlash);
    const std::string name = ulSlash == std::string::npos ? path : path.substr(ulSlash + 1);
    for (int iTry = 0; iTry < TEMP_TRIES; ++iTry) {
        uint32_t ulRandom = 0;
        if (getrandom(&ulRandom, sizeof(ulRandom), 0) != static_cast<ssize_t>(sizeof(ulRandom))) {
            // Adding iTry gives each retry another name when no random bytes are available.
            ulRandom = static_cast<uint32_t>(getpid()) * 2654435761u + static_cast<uint32_t>(iTry);
        }
        *pTemp = UPDATE_Format("%s/.%s.%08x", dir.c_str(), name.c_str(), ulRandom);
        // For /etc/app.conf and the value 0x1a2b the name is /etc/.app.conf.00001a2b. Staying in
        // the target's directory lets rename replace the target in one step, and O_EXCL refuses a
        // name already taken.
        UniqueFd fd(open(pTemp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) {
                continue;
            }
            return fd;
        }
        // fchmod sets the exact mode, which open would have cut by the umask.
        if (fchmod(fd.get(), static_cast<mode_t>(uMode)) != 0) {
            const int iErr = errno;
            (void)unlink(pTemp->c_str());
            errno = iErr;
            return UniqueFd();
        }
        return fd;
    }
    errno = EEXIST;
    return UniqueFd();
}

int UPDATE_CommitBeside(UniqueFd fd, const std::string &temp, const char *pszPath, bool bDurable)
{
    int iErr = 0;
    // Flushing before the rename keeps the target name from pointing at unwritten data after a
    // power loss.
    if (bDurable && fsync(fd.get()) != 0) {
        iErr = errno;
    }
    // release keeps the destructor from closing the descriptor again; an earlier fsync error takes
    // precedence.
    if (close(fd.release()) != 0 && iErr == 0) {
        iErr = errno;
    }
    if (iErr == 0 && rename(temp.c_str(), pszPath) != 0) {
        iErr = errno;
    }
    if (iErr != 0) {
        (void)unlink(temp.c_str());
        return iErr;
    }
    if (bDurable) {
        // The new name is an entry of the directory, which needs its own flush. Its failure is
        // ignored because the file is already in place.
        const std::string path = pszPath;
        const size_t ulSlash = path.rfind('/');
        UniqueFd dirFd(open(ulSlash == std::string::npos ? "." : path.substr(0, ulSlash).c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFd) {
            (void)fsync(dirFd.get());
        }
    }
    return 0;
}

bool UPDATE_ReadWhole(const char *pszPath, size_t ulLimit, std::string *pText)
{
    UniqueFd fd(open(pszPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat stInfo;
    if (!fd || fstat(fd.get(), &stInfo) != 0 || !S_ISREG(stInfo.st_mode) || stInfo.st_uid != geteuid() ||
        stInfo.st_size <= 0 || static_cast<size_t>(stInfo.st_size) > ulLimit) {
        return false;
    }
    std::string text(static_cast<size_t>(stInfo.st_size), '\0');
    const ssize_t lRead = UPDATE_FullRead(fd.get(), &text[0], text.size());
    if (lRead <= 0) {
        return false;
    }
    // A file that shrank after fstat yields just the bytes read.
    text.resize(static_cast<size_t>(lRead));
    *pText = std::move(text);
    return true;
}
