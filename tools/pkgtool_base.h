// The package tool's base: failing and warning lines, number and index
// parsing, the CPUs an updater may be built for, the atomic output file and
// the progress line. Nothing here knows a package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/io.h"

// "pkgtool: " and the message on standard error, with a line end.
void PKGTOOL_Fail(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));
// "pkgtool: warning: " and the message on standard error, with a line end.
void PKGTOOL_Warn(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));
// " (did you mean X?)" for the word of known nearest to word, or "" when
// none is near.
std::string PKGTOOL_Nearest(const std::string &word, const std::vector<std::string> &known);
// A whole unsigned number, decimal or 0x hexadecimal, up to ullMax.
bool PKGTOOL_ParseNumber(const std::string &text, unsigned long long ullMax, unsigned long long *pullValue);
// A file table position, 0 to UPDATE_MAX_FILE_COUNT - 1.
bool PKGTOOL_ParseIndex(const std::string &text, uint32_t *pulIndex);

// A CPU an updater can be built for: its name (and the name uname -m
// gives), and the ELF machine and class of its executables.
struct PKGTOOL_CPU_S {
    const char *pszName;
    const char *pszUname;
    uint16_t usMachine;
    unsigned char ucClass;
};
// The CPU of a name ("armv7", "armv7l", "x86-64", "x86_64", ...), or null.
const PKGTOOL_CPU_S *PKGTOOL_FindCpu(const std::string &name);
// The names of the known CPUs.
std::vector<std::string> PKGTOOL_CpuNames();
// Whether the file (or the first ulLength bytes of one, named pszWhat) is
// an executable (or a position-independent one) for the CPU: true, or false
// with the reason in *pReason.
#define PKGTOOL_ELF_HEAD_SIZE 20u
bool PKGTOOL_CheckElfHead(const unsigned char *pucHead, size_t ulLength, const PKGTOOL_CPU_S &stCpu,
                          const char *pszWhat, std::string *pReason);
bool PKGTOOL_CheckExecutable(const char *pszPath, const PKGTOOL_CPU_S &stCpu, std::string *pReason);
// The CPU an ELF head is built for, or null (not ELF, or a CPU not known).
const PKGTOOL_CPU_S *PKGTOOL_CpuOfElfHead(const unsigned char *pucHead, size_t ulLength);

// A file written beside its final path and renamed into place on Commit;
// removed when it is dropped before that, or when SIGINT, SIGTERM, SIGHUP
// or SIGQUIT ends the process first (which then ends by that signal). The final path may be new or a
// regular file: a device node, a FIFO, a directory or a symbolic link
// standing there is never replaced.
class PKGTOOL_OUTPUT {
public:
    PKGTOOL_OUTPUT() = default;
    PKGTOOL_OUTPUT(const PKGTOOL_OUTPUT &) = delete;
    PKGTOOL_OUTPUT &operator=(const PKGTOOL_OUTPUT &) = delete;
    ~PKGTOOL_OUTPUT();
    bool Open(const char *pszPath, std::string *pReason);
    int Fd() const { return m_fd.get(); }
    const char *TempPath() const { return m_temp.c_str(); }
    bool Commit(std::string *pReason);

private:
    std::string m_final;
    std::string m_temp;
    UniqueFd m_fd;
    int m_iSlot = -1;  // its place among the files a signal removes
};

// A progress line on standard error for a long job: shown only when
// standard error is a terminal and the job is larger than
// PKGTOOL_PROGRESS_MIN bytes, redrawn when the percentage changes, ended by
// Done (or by the destructor, when the job stopped early).
#define PKGTOOL_PROGRESS_MIN (16ull * 1024 * 1024)
class PKGTOOL_PROGRESS {
public:
    PKGTOOL_PROGRESS(const char *pszWhat, uint64_t ullTotal);
    PKGTOOL_PROGRESS(const PKGTOOL_PROGRESS &) = delete;
    PKGTOOL_PROGRESS &operator=(const PKGTOOL_PROGRESS &) = delete;
    ~PKGTOOL_PROGRESS();
    void Show(uint64_t ullDone);
    void Done();

private:
    std::string m_what;
    uint64_t m_ullTotal;
    bool m_bShown;
    int m_iPercent = -1;
};
