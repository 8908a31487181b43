// The package tool's base: messages, numbers, and the CPUs of updaters.
#include "pkgtool_base.h"

#include <elf.h>
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/util.h"
#include "package/package.h"

namespace {

// The device's CPU first; the others are those of simulated boards and
// build hosts.
const PKGTOOL_CPU_S g_astCpus[] = {
    {"armv7", "armv7l", EM_ARM, ELFCLASS32},
    {"aarch64", "aarch64", EM_AARCH64, ELFCLASS64},
    {"x86-64", "x86_64", EM_X86_64, ELFCLASS64},
    {"x86", "i686", EM_386, ELFCLASS32},
};

// Machine and class must both match a row, so a known machine with the other class gives null. The
// caller then names the raw numbers instead.
const char *CpuOfElf(uint16_t usMachine, unsigned char ucClass)
{
    for (const PKGTOOL_CPU_S &stCpu : g_astCpus) {
        if (stCpu.usMachine == usMachine && stCpu.ucClass == ucClass) {
            return stCpu.pszName;
        }
    }
    return nullptr;
}

// The edit distance: the fewest insertions, deletions and substitutions of one character that turn
// a into b. From "lgo" to "logo" it is 1. One row of the usual table is enough, as each row needs
// only the one before it.
size_t Distance(const std::string &a, const std::string &b)
{
    // After round i, row[j] is the distance between the first i characters of a and the first j of
    // b. The start is round 0: building j characters from nothing takes j insertions.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t ulDiagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is kept before it is overwritten, because the next column needs it as
            // its diagonal.
            const size_t ulAbove = row[j];
            // At this point row[j] is still the previous round's value (a deletion), row[j - 1] is
            // already this round's (an insertion), and the diagonal costs nothing when the
            // characters are equal. Changing the order of the updates breaks this.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, ulDiagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            ulDiagonal = ulAbove;
        }
    }
    return row[b.size()];
}

}  // namespace

// The line end is added here, so callers pass their message without one. Reporting does not end
// the program: the caller still has to return its own failure.
void PKGTOOL_Fail(const char *pszFmt, ...)
{
    va_list args;
    va_start(args, pszFmt);
    UPDATE_ToolErrorV("pkgtool: ", pszFmt, args);
    va_end(args);
    fputs("\n", stderr);
}

void PKGTOOL_Warn(const char *pszFmt, ...)
{
    va_list args;
    va_start(args, pszFmt);
    UPDATE_ToolErrorV("pkgtool: warning: ", pszFmt, args);
    va_end(args);
    fputs("\n", stderr);
}

// Reads a decimal number, or a hexadecimal one after 0x, up to and including ullMax. "0x1F" gives
// 31, and "010" gives 10, since a leading zero does not mean octal. On failure *pullValue is left
// as it was.
bool PKGTOOL_ParseNumber(const std::string &text, unsigned long long ullMax, unsigned long long *pullValue)
{
    const char *pszText = text.c_str();
    int iBase = 10;
    // The length must be above 2, so a bare "0x" stays decimal; strtoull then stops at the x and
    // the text is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        iBase = 16;
        pszText += 2;
    }
    // strtoull itself would accept leading blanks and a sign, even a minus, so the first character
    // is checked here. A letter such as the a of "ab" passes this test in decimal too, but then
    // strtoull converts nothing and the end check refuses it.
    if (*pszText == '\0' || !isxdigit(static_cast<unsigned char>(*pszText))) {
        return false;  // no sign, no blank, no empty number
    }
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise count against a good number.
    errno = 0;
    char *pszEnd = nullptr;
    unsigned long long ullValue = strtoull(pszText, &pszEnd, iBase);
    if (errno != 0 || *pszEnd != '\0' || ullValue > ullMax) {
        return false;
    }
    *pullValue = ullValue;
    return true;
}

// The limit is the last valid index, so the result can be used directly on a table of
// UPDATE_MAX_FILE_COUNT entries.
bool PKGTOOL_ParseIndex(const std::string &text, uint32_t *pulIndex)
{
    unsigned long long ullValue = 0;
    if (!PKGTOOL_ParseNumber(text, UPDATE_MAX_FILE_COUNT - 1, &ullValue)) {
        return false;
    }
    *pulIndex = static_cast<uint32_t>(ullValue);
    return true;
}

// Both spellings lead to the same row, for example "x86-64" and "x86_64"; case matters. The
// pointer goes into the static table, so it stays valid and is not freed. An unknown name gives
// null.
const PKGTOOL_CPU_S *PKGTOOL_FindCpu(const std::string &name)
{
    for (const PKGTOOL_CPU_S &stCpu : g_astCpus) {
        if (name == stCpu.pszName || name == stCpu.pszUname) {
            return &stCpu;
        }
    }
    return nullptr;
}

std::vector<std::string> PKGTOOL_CpuNames()
{
    std::vector<std::string> names;
    for (const PKGTOOL_CPU_S &stCpu : g_astCpus) {
        names.emplace_back(stCpu.pszName);
    }
    return names;
}

// Goes from the general to the particular: an ELF file at all, then a little-endian executable,
// then the right CPU. *pReason is written only on failure and names the first test that failed.
bool PKGTOOL_CheckElfHead(const unsigned char *pucHead, size_t ulLength, const PKGTOOL_CPU_S &stCpu,
                          const char *pszWhat, std::string *pReason)
{
    // The length is tested first, so the magic number and the fields below are not read from a
    // head that is too short.
    if (ulLength < PKGTOOL_ELF_HEAD_SIZE || memcmp(pucHead, ELFMAG, SELFMAG) != 0) {
        *pReason = UPDATE_Format("the updater %s is not an ELF executable", pszWhat);
        return false;
    }
    // e_type and e_machine lie at the same place in both classes.
    const uint16_t usType = UPDATE_LoadLe16(pucHead + offsetof(Elf32_Ehdr, e_type));
    const uint16_t usMachine = UPDATE_LoadLe16(pucHead + offsetof(Elf32_Ehdr, e_machine));
    const unsigned char ucClass = pucHead[EI_CLASS];
    // The fields above were loaded as little-endian before this was known; for a big-endian file
    // they mean nothing, and this test drops them. ET_DYN is accepted because position-independent
    // executables carry that type.
    if (pucHead[EI_DATA] != ELFDATA2LSB || (usType != ET_EXEC && usType != ET_DYN)) {
        *pReason = UPDATE_Format("the updater %s is not a little-endian ELF executable", pszWhat);
        return false;
    }
    if (usMachine != stCpu.usMachine || ucClass != stCpu.ucClass) {
        const char *pszIs = CpuOfElf(usMachine, ucClass);
        const std::string is = pszIs != nullptr ? pszIs : UPDATE_Format("ELF machine %u, class %u", usMachine, ucClass);
        *pReason = UPDATE_Format("the updater %s is built for %s, not for the board's CPU %s", pszWhat, is.c_str(),
                                 stCpu.pszName);
        return false;
    }
    return true;
}

// Runs the full check against one row after another and drops the reasons. The machine numbers in
// the table differ, so at most one row can match.
const PKGTOOL_CPU_S *PKGTOOL_CpuOfElfHead(const unsigned char *pucHead, size_t ulLength)
{
    for (const PKGTOOL_CPU_S &stCpu : g_astCpus) {
        std::string reason;
        if (PKGTOOL_CheckElfHead(pucHead, ulLength, stCpu, "", &reason)) {
            return &stCpu;
        }
    }
    return nullptr;
}

bool PKGTOOL_CheckExecutable(const char *pszPath, const PKGTOOL_CPU_S &stCpu, std::string *pReason)
{
    UniqueFd fd(open(pszPath, O_RDONLY | O_CLOEXEC));
    unsigned char aucHead[PKGTOOL_ELF_HEAD_SIZE] = {};
    // A failed open becomes -1 and so shares the error path of a failed read.
    ssize_t lRead = fd ? UPDATE_FullRead(fd.get(), aucHead, sizeof(aucHead)) : -1;
    if (lRead < 0) {
        *pReason = UPDATE_Format("cannot read the updater %s: %s", pszPath, strerror(errno));
        return false;
    }
    return PKGTOOL_CheckElfHead(aucHead, static_cast<size_t>(lRead), stCpu, pszPath, pReason);
}

// Returns text ready to be appended to an error message, with its own leading space, or an empty
// string when nothing is near enough or the list is empty.
std::string PKGTOOL_Nearest(const std::string &word, const std::vector<std::string> &known)
{
    const std::string *pBest = nullptr;
    size_t ulBest = 0;
    for (const std::string &candidate : known) {
        const size_t ulDistance = Distance(word, candidate);
        // Strictly less, so of several equally near words the first in the list wins.
        if (pBest == nullptr || ulDistance < ulBest) {
            pBest = &candidate;
            ulBest = ulDistance;
        }
    }
    // Short words may differ by 2 and longer ones by a third of their length: 6 letters allow 2,
    // 12 letters allow 4. Without a limit every typing error would get a suggestion, however far
    // off.
    const size_t ulLimit = std::max<size_t>(2, word.size() / 3);
    return pBest != nullptr && ulBest <= ulLimit ? " (did you mean " + *pBest + "?)" : "";
}

