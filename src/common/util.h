// Small helpers shared by every subsystem: shell quoting, bounded copies into
// fixed fields, formatting without truncation, and owners of descriptors and
// streams.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

// Makes any text exactly one shell word: 'text' with every ' written as '\''.
std::string UPDATE_ShellQuote(const char *pszText);
inline std::string UPDATE_ShellQuote(const std::string &text) { return UPDATE_ShellQuote(text.c_str()); }

// Copies at most ulSize - 1 characters of pszSrc into pszDst and always
// terminates it (a null source gives an empty text). Returns the number of
// characters copied.
size_t UPDATE_CopyField(char *pszDst, size_t ulSize, const char *pszSrc);
template <size_t N>
size_t UPDATE_CopyField(char (&szDst)[N], const char *pszSrc)
{
    return UPDATE_CopyField(szDst, N, pszSrc);
}

// printf into a string of whatever length the result needs.
std::string UPDATE_Format(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));
std::string UPDATE_FormatV(const char *pszFmt, va_list args);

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
