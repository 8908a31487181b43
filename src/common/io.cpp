#include "common/io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/util.h"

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
            errno = ENOSPC;
            return -1;
        }
        ulDone += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(ulDone);
}

namespace {

constexpr int TEMP_TRIES = 8;

}  // namespace

int UPDATE_WriteReplacing(const char *pszPath, const std::string &text, bool bDurable)
{
    std::string path = pszPath;
    const size_t ulSlash = path.rfind('/');
    const std::string dir = ulSlash == std::string::npos ? "." : path.substr(0, ulSlash);
    const std::string name = ulSlash == std::string::npos ? path : path.substr(ulSlash + 1);
    int iErr = EEXIST;
    for (int iTry = 0; iTry < TEMP_TRIES && iErr == EEXIST; ++iTry) {
        uint32_t ulRandom = 0;
        if (getrandom(&ulRandom, sizeof(ulRandom), 0) != static_cast<ssize_t>(sizeof(ulRandom))) {
            ulRandom = static_cast<uint32_t>(getpid()) * 2654435761u + static_cast<uint32_t>(iTry);
        }
        const std::string temp = UPDATE_Format("%s/.%s.%08x", dir.c_str(), name.c_str(), ulRandom);
        UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) {
            iErr = errno;
            continue;
        }
        // Readable by the device's programs whatever the umask.
        bool bOk = fchmod(fd.get(), 0644) == 0 &&
                   UPDATE_FullWrite(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   (!bDurable || fsync(fd.get()) == 0);
        iErr = bOk ? 0 : (errno != 0 ? errno : EIO);
        fd.reset();
        if (bOk && rename(temp.c_str(), pszPath) != 0) {
            iErr = errno;
            bOk = false;
        }
        if (!bOk) {
            (void)unlink(temp.c_str());
            return iErr;
        }
        if (bDurable) {
            UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (dirFd) {
                (void)fsync(dirFd.get());
            }
        }
        return 0;
    }
    return iErr;
}
