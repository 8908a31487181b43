// I/O helpers of the flash applets.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/io.h"
#include "common/log.h"
#include "flash/flash_internal.h"

// Wraps system calls so that a flash applet either gets a usable result or ends with exit status
// 1. The helpers report failure through UPDATE_AppletDie, which prints the message and does not
// return, so callers need no checks of their own.
void UPDATE_AppletDie(const char *pszFmt, ...)
{
    va_list args;
    va_start(args, pszFmt);
    UPDATE_ToolErrorV("update: ", pszFmt, args);
    va_end(args);
    exit(1);
}

int UPDATE_OpenOrDie(const char *pszPath, int iFlags)
{
    // A null path is opened as "", which fails and ends in the message below.
    const char *pszName = pszPath != nullptr ? pszPath : "";
    int iFd = open(pszName, iFlags, 0666);
    if (iFd < 0) {
        UPDATE_AppletDie("can't open '%s' (error %s)\n", pszName, strerror(errno));
    }
    return iFd;
}

off_t UPDATE_LseekOrDie(int iFd, off_t offset, int iWhence)
{
    off_t result = lseek(iFd, offset, iWhence);
    if (result == static_cast<off_t>(-1)) {
        if (iWhence == SEEK_SET) {
            UPDATE_AppletDie("lseek(%lu) (error %s)\n", static_cast<unsigned long>(offset), strerror(errno));
        }
        UPDATE_AppletDie("lseek (error %s)\n", strerror(errno));
    }
    return result;
}

void UPDATE_ReadOrDie(int iFd, void *pBuf, size_t ulCount)
{
    if (ulCount == 0) {
        return;
    }
    // End of file before ulCount bytes counts as failure too.
    if (UPDATE_FullRead(iFd, pBuf, ulCount) != static_cast<ssize_t>(ulCount)) {
        UPDATE_AppletDie("short read\n");
    }
}

// Takes the result of an ioctl already made; nothing may change errno between that call and this
// one.
int UPDATE_IoctlOrDie(int iResult, unsigned int uiRequest)
{
    if (iResult < 0) {
        UPDATE_AppletDie("ioctl %#x failed (error %s)\n", uiRequest, strerror(errno));
    }
    return iResult;
}

void *UPDATE_MallocOrDie(size_t ulSize)
{
    void *p = malloc(ulSize);
    if (p == nullptr) {
        UPDATE_AppletDie("out-of-memory\n");
    }
    return p;
}
