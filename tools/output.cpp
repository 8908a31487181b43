// The tool's outputs: written beside their final path and renamed into
// place, so a failed run leaves nothing behind and never a half file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/util.h"
#include "pkgtool_base.h"

namespace {

bool CheckOutputPath(const char *pszPath, std::string *pReason)
{
    struct stat stStat = {};
    if (lstat(pszPath, &stStat) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        *pReason = UPDATE_Format("cannot examine %s: %s", pszPath, strerror(errno));
        return false;
    }
    if (!S_ISREG(stStat.st_mode)) {
        *pReason = UPDATE_Format("%s exists and is not a regular file", pszPath);
        return false;
    }
    return true;
}

}  // namespace

bool PKGTOOL_OUTPUT::Open(const char *pszPath, std::string *pReason)
{
    if (!CheckOutputPath(pszPath, pReason)) {
        return false;
    }
    m_final = pszPath;
    m_temp = m_final + ".XXXXXX";
    m_fd.reset(mkostemp(&m_temp[0], O_CLOEXEC));
    if (!m_fd) {
        *pReason = UPDATE_Format("cannot create a file beside %s: %s", pszPath, strerror(errno));
        m_temp.clear();
        return false;
    }
    return true;
}

bool PKGTOOL_OUTPUT::Commit(std::string *pReason)
{
    mode_t uMask = umask(0);
    umask(uMask);
    if (!CheckOutputPath(m_final.c_str(), pReason)) {
        return false;
    }
    if (fchmod(m_fd.get(), 0666 & ~uMask) != 0 || fsync(m_fd.get()) != 0 || close(m_fd.release()) != 0 ||
        rename(m_temp.c_str(), m_final.c_str()) != 0) {
        *pReason = UPDATE_Format("cannot write %s: %s", m_final.c_str(), strerror(errno));
        return false;
    }
    m_temp.clear();
    return true;
}

PKGTOOL_OUTPUT::~PKGTOOL_OUTPUT()
{
    m_fd.reset();
    if (!m_temp.empty()) {
        unlink(m_temp.c_str());
    }
}
