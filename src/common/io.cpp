#include "common/io.h"

#include <unistd.h>

#include <cerrno>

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
