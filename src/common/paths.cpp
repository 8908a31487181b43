#include "common/paths.h"

#include <unistd.h>

#include <cerrno>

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
