// Owners of descriptors and streams, and the one pair of full-read and
// full-write loops that every module uses.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

// A move-only owner of a file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int iFd) : m_iFd(iFd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : m_iFd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_iFd; }
    bool valid() const { return m_iFd >= 0; }
    explicit operator bool() const { return valid(); }
    int release()
    {
        int iFd = m_iFd;
        m_iFd = -1;
        return iFd;
    }
    void reset(int iFd = -1);

private:
    int m_iFd = -1;
};

struct UPDATE_FileCloser {
    void operator()(FILE *pstFile) const
    {
        if (pstFile != nullptr) {
            fclose(pstFile);
        }
    }
};
using UniqueFile = std::unique_ptr<FILE, UPDATE_FileCloser>;

struct UPDATE_PipeCloser {
    void operator()(FILE *pstFile) const
    {
        if (pstFile != nullptr) {
            pclose(pstFile);
        }
    }
};
using UniquePipe = std::unique_ptr<FILE, UPDATE_PipeCloser>;

// One read or write, repeated when a signal interrupts it.
ssize_t UPDATE_SafeRead(int iFd, void *pBuf, size_t ulCount);
ssize_t UPDATE_SafeWrite(int iFd, const void *pBuf, size_t ulCount);

// Reads until ulCount bytes or the end of the file: the count read (short
// only at the end of the file), or -1 on a read error, even after a part.
ssize_t UPDATE_FullRead(int iFd, void *pBuf, size_t ulCount);
// Writes all ulCount bytes: ulCount, or -1. A write that takes nothing is a
// failure (errno ENOSPC), never an endless loop or a silent short count.
ssize_t UPDATE_FullWrite(int iFd, const void *pBuf, size_t ulCount);

// Replacing a file whole by a content written over time (the package
// tool's outputs; a text known at once goes through UPDATE_ReplaceFile of
// common/trust): the new content goes into a new file of the same folder,
// created exclusively under a random name (never through a link), and that
// file is renamed over the old one, so a reader sees the old file or the
// new one, never a part.
//
// The new file beside pszPath, readable with uMode whatever the umask: its
// descriptor and its name in *pTemp, or an invalid descriptor with errno set.
UniqueFd UPDATE_CreateBeside(const char *pszPath, unsigned uMode, std::string *pTemp);
// Closes the new file and renames it over pszPath; bDurable: the data and
// the rename reach the medium first. 0, or the error number (the new file
// is then removed).
int UPDATE_CommitBeside(UniqueFd fd, const std::string &temp, const char *pszPath, bool bDurable);
// The whole content of pszPath when it is a regular file of this user (not
// followed through a link) of 1 to ulLimit bytes: true and *pText.
bool UPDATE_ReadWhole(const char *pszPath, size_t ulLimit, std::string *pText);
