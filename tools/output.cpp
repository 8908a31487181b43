// The tool's outputs: written beside their final path and renamed into
// place (common/io's replacement), so a failed run leaves nothing behind and
// never a half file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/io.h"
#include "common/util.h"
#include "pkgtool_base.h"

namespace {

// lstat looks at the name itself, so a symbolic link is refused even when it points to a regular
// file. A path that does not exist passes; other lstat errors are a refusal.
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
    // The umask can be read only by setting it, so it is put back at once. With a umask of 022 the
    // file gets mode 0644.
    const mode_t uMask = umask(0);
    umask(uMask);
    m_fd = UPDATE_CreateBeside(pszPath, 0666 & ~uMask, &m_temp);
    if (!m_fd) {
        *pReason = UPDATE_Format("cannot create a file beside %s: %s", pszPath, strerror(errno));
        m_temp.clear();
        return false;
    }
    return true;
}

bool PKGTOOL_OUTPUT::Commit(std::string *pReason)
{
    // The path is examined again because something else may have appeared there since Open.
    if (!CheckOutputPath(m_final.c_str(), pReason)) {
        return false;
    }
    const int iErr = UPDATE_CommitBeside(std::move(m_fd), m_temp, m_final.c_str(), true);
    if (iErr != 0) {
        m_temp.clear();  // removed with the failure
        *pReason = UPDATE_Format("cannot write %s: %s", m_final.c_str(), strerror(iErr));
        return false;
    }
    m_temp.clear();
    return true;
}

PKGTOOL_OUTPUT::~PKGTOOL_OUTPUT()
{
    m_fd.reset();
    // The name is still set only when Open succeeded and Commit did not reach the replacement, so
    // a committed file is not unlinked here.
    if (!m_temp.empty()) {
        unlink(m_temp.c_str());
    }
}
