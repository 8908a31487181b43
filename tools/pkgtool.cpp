// The package tool: the producer of the package format and an inspector of
// packages that applies the updater's own reading rules.
#include "pkgtool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/log.h"
#include "common/io.h"
#include "common/util.h"
#include "package/package.h"
#include "package/package_internal.h"

namespace {

// Each limit leaves one byte of the parsed field for the terminating NUL, so a text of exactly
// this length is still accepted.
constexpr size_t MAX_INNER_LEN = sizeof(UPDATE_VERSION_FIELDS_S::szInner) - 1;
constexpr size_t MAX_TAG_LEN = sizeof(UPDATE_VERSION_FIELDS_S::szTag) - 1;
constexpr size_t MAX_PUB_LEN = sizeof(UPDATE_VERSION_FIELDS_S::szPub) - 1;
constexpr size_t MAX_BOARDS = 64;         // the updater examines no more
// A longer name is not refused: CheckSpec prints a warning and the package is still made.
constexpr size_t BOARD_SIGNIFICANT = 19;  // characters the updater compares

const char *const USAGE =
    "usage:\n"
    "  pkgtool create -o FILE --inner TEXT --pub TEXT [--tag TEXT] --board NAME [--board NAME ...]\n"
    "                 --entry INDEX=PATH[@FLASHOFFSET] [--entry ...] [--count N]\n"
    "  pkgtool list FILE\n"
    "  pkgtool verify FILE\n"
    "  pkgtool extract FILE INDEX OUT\n"
    "INDEX is 0 to 13; numbers are decimal or 0x hexadecimal. A PATH containing '@'\n"
    "followed by a number needs an explicit @FLASHOFFSET.\n";

// The attribute makes the compiler check each call's arguments against the format. It sits on a
// separate declaration because GCC does not take it after the declarator of a definition. Callers
// leave out the newline, which is added here.
void Fail(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char *pszFmt, ...)
{
    va_list args;
    va_start(args, pszFmt);
    UPDATE_ToolErrorV("pkgtool: ", pszFmt, args);
    va_end(args);
    fputs("\n", stderr);
}

// A whole unsigned number, decimal or 0x hexadecimal, up to ullMax.
bool ParseNumber(const std::string &text, unsigned long long ullMax, unsigned long long *pullValue)
{
    const char *pszText = text.c_str();
    int iBase = 10;
    // The prefix is skipped only when something follows it. A bare "0x" stays in base 10, where
    // strtoull stops at the 'x' and the text is refused. The base is fixed, so "010" means ten,
    // not octal eight.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        iBase = 16;
        pszText += 2;
    }
    // strtoull would skip blanks and accept a sign, turning "-1" into a huge value. A hexadecimal
    // letter passes this test even in base 10, but strtoull then converts nothing and the end
    // check below refuses it.
    if (*pszText == '\0' || !isxdigit(static_cast<unsigned char>(*pszText))) {
        return false;  // no sign, no blank, no empty number
    }
    // strtoull sets errno on overflow and does not clear it on success, so an old error would
    // otherwise look like a failed conversion.
    errno = 0;
    char *pszEnd = nullptr;
    unsigned long long ullValue = strtoull(pszText, &pszEnd, iBase);
    if (errno != 0 || *pszEnd != '\0' || ullValue > ullMax) {
        return false;
    }
    *pullValue = ullValue;
    return true;
}

// The bound is the highest slot number, so an accepted index can be used as a table subscript;
// ExtractEntry relies on this before it compares the index with the package's own count.
bool ParseIndex(const std::string &text, uint32_t *pulIndex)
{
    unsigned long long ullValue = 0;
    if (!ParseNumber(text, UPDATE_MAX_FILE_COUNT - 1, &ullValue)) {
        return false;
    }
    *pulIndex = static_cast<uint32_t>(ullValue);
    return true;
}

// INDEX=PATH[@FLASHOFFSET]; the last '@' starts the offset when a number
// follows it.
bool ParseEntry(const std::string &text, UPDATE_PACK_ENTRY_S *pstEntry)
{
    // The first '=' splits the text, so the path may itself contain '='.
    size_t ulEq = text.find('=');
    if (ulEq == std::string::npos || !ParseIndex(text.substr(0, ulEq), &pstEntry->ulIndex)) {
        return false;
    }
    pstEntry->path = text.substr(ulEq + 1);
    pstEntry->ulFlashOffset = 0;
    size_t ulAt = pstEntry->path.rfind('@');
    unsigned long long ullOffset = 0;
    if (ulAt != std::string::npos && ParseNumber(pstEntry->path.substr(ulAt + 1), UINT32_MAX, &ullOffset)) {
        pstEntry->ulFlashOffset = static_cast<uint32_t>(ullOffset);
        pstEntry->path.resize(ulAt);
    }
    // Both "3=" and "3=@16" end with an empty path and are refused.
    return !pstEntry->path.empty();
}

// A short count is treated as a failure, so callers have no partial write to handle.
bool WriteAll(int iFd, const void *pvData, size_t ulSize)
{
    return UPDATE_FullWrite(iFd, pvData, ulSize) == static_cast<ssize_t>(ulSize);
}

// An output path may be new or a regular file: a device node, a FIFO, a
// directory or a symbolic link standing there is never replaced.
bool CheckOutputPath(const char *pszPath, std::string *pReason)
{
    // lstat does not follow links; with stat, a link to a regular file would pass the type test
    // below.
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

// A file written beside its final path and renamed into place on Commit;
// removed when it is dropped before that.
class TempOutput {
public:
    // Every failure leaves m_temp empty, so the destructor has nothing to remove.
    bool Open(const char *pszPath, std::string *pReason)
    {
        if (!CheckOutputPath(pszPath, pReason)) {
            return false;
        }
        m_final = pszPath;
        // The temporary name is in the same directory as the final one because rename cannot cross
        // file systems. mkostemp replaces the X characters in place, so m_temp afterwards holds
        // the real name.
        m_temp = m_final + ".XXXXXX";
        m_fd.reset(mkostemp(&m_temp[0], O_CLOEXEC));
        if (!m_fd) {
            *pReason = UPDATE_Format("cannot create a file beside %s: %s", pszPath, strerror(errno));
            m_temp.clear();
            return false;
        }
        return true;
    }
    int Fd() const { return m_fd.get(); }
    // Lets a function that takes a path fill the file, as ExtractEntry does. The pointer is useful
    // only between a successful Open and Commit.
    const char *TempPath() const { return m_temp.c_str(); }
    bool Commit(std::string *pReason)
    {
        // Reading the umask means setting it, so it is changed to 0 and restored at once. The
        // value belongs to the whole process, so a file created by another thread in between would
        // get the wrong mode.
        mode_t uMask = umask(0);
        umask(uMask);
        if (!CheckOutputPath(m_final.c_str(), pReason)) {
            return false;
        }
        // The order matters. mkostemp creates the file with mode 0600, so the mode is first
        // widened to what a normal create would give. fsync comes before rename so that the final
        // name does not refer to unwritten data after a crash, and close comes before it so that a
        // late write error still stops the replacement. release() gives up ownership, so the
        // descriptor is not closed twice. A failing step skips the rest and leaves m_temp set for
        // the destructor.
        if (fchmod(m_fd.get(), 0666 & ~uMask) != 0 || fsync(m_fd.get()) != 0 || close(m_fd.release()) != 0 ||
            rename(m_temp.c_str(), m_final.c_str()) != 0) {
            *pReason = UPDATE_Format("cannot write %s: %s", m_final.c_str(), strerror(errno));
            return false;
        }
        // The temporary name is gone after the rename; clearing it stops the destructor from
        // trying to unlink it.
        m_temp.clear();
        return true;
    }
    ~TempOutput()
    {
        m_fd.reset();
        if (!m_temp.empty()) {
            unlink(m_temp.c_str());
        }
    }

private:
    std::string m_final;
    std::string m_temp;
    UniqueFd m_fd;
};

// "out/fw.bin" gives "fw.bin", and a path ending in '/' gives an empty name. CheckSpec measures
// this same result, so the length it checks is that of the name CopyInput stores.
std::string BaseName(const std::string &path)
{
    size_t ulSlash = path.rfind('/');
    return ulSlash == std::string::npos ? path : path.substr(ulSlash + 1);
}

// '$' separates the fields of the version text and the names in the board list, so one inside a
// value would shift all that follows it. Empty text passes; callers that need a value test for
// that themselves.
bool CheckText(const char *pszWhat, const std::string &text, size_t ulMax, std::string *pReason)
{
    if (text.find('$') != std::string::npos) {
        *pReason = UPDATE_Format("%s must not contain '$'", pszWhat);
        return false;
    }
    if (text.size() > ulMax) {
        *pReason = UPDATE_Format("%s is longer than %zu characters", pszWhat, ulMax);
        return false;
    }
    return true;
}

// Everything about the request that can be checked before a byte is written.
bool CheckSpec(const UPDATE_PACK_SPEC_S &stSpec, uint32_t *pulFileCount, std::string *pReason)
{
    if (!CheckText("the inner version", stSpec.inner, MAX_INNER_LEN, pReason) ||
        !CheckText("the tag", stSpec.tag, MAX_TAG_LEN, pReason) ||
        !CheckText("the public version", stSpec.pub, MAX_PUB_LEN, pReason)) {
        return false;
    }
    // inner $ tag $ pub $ crc, with the longest CRC text ("-2147483648").
    if (stSpec.inner.size() + stSpec.tag.size() + stSpec.pub.size() + 3 + 11 >= UPDATE_VERSION_INFO_SIZE) {
        *pReason = "the version texts do not fit in the 256-byte version field";
        return false;
    }
    if (stSpec.boards.empty()) {
        *pReason = "at least one --board is needed";
        return false;
    }
    if (stSpec.boards.size() > MAX_BOARDS) {
        *pReason = UPDATE_Format("more than %zu boards: the updater reads only the first %zu", MAX_BOARDS, MAX_BOARDS);
        return false;
    }
    // Starts with the separators: n names are joined by n - 1 '$' characters. Boards "A1" and
    // "B22" give 1 + 2 + 3 = 6. The list is known to be non-empty here, so the subtraction cannot
    // wrap.
    size_t ulListLen = stSpec.boards.size() - 1;
    for (const std::string &board : stSpec.boards) {
        if (board.empty()) {
            *pReason = "a board name is empty";
            return false;
        }
        if (!CheckText("a board name", board, UPDATE_COMPAT_LIST_SIZE, pReason)) {
            return false;
        }
        ulListLen += board.size();
    }
    // An exact fit is refused too, because the field must keep one byte for the terminating NUL.
    if (ulListLen >= UPDATE_COMPAT_LIST_SIZE) {
        *pReason = "the board list does not fit in the 1792-byte compatibility field";
        return false;
    }
    if (stSpec.entries.empty()) {
        *pReason = "at least one --entry is needed";
        return false;
    }
    uint32_t ulHighest = 0;
    for (size_t i = 0; i < stSpec.entries.size(); ++i) {
        const UPDATE_PACK_ENTRY_S &stEntry = stSpec.entries[i];
        if (stEntry.ulIndex >= UPDATE_MAX_FILE_COUNT) {
            *pReason = UPDATE_Format("entry index %u is not between 0 and %u", stEntry.ulIndex,
                                     UPDATE_MAX_FILE_COUNT - 1);
            return false;
        }
        // An index selects a slot in the file table, so a second entry with the same index would
        // overwrite the first one's record while both files' data stayed in the package.
        for (size_t j = 0; j < i; ++j) {
            if (stSpec.entries[j].ulIndex == stEntry.ulIndex) {
                *pReason = UPDATE_Format("entry index %u is given twice", stEntry.ulIndex);
                return false;
            }
        }
        if (BaseName(stEntry.path).size() >= UPDATE_FILE_NAME_SIZE) {
            *pReason = UPDATE_Format("the name of %s is longer than %u characters", stEntry.path.c_str(),
                                     UPDATE_FILE_NAME_SIZE - 1);
            return false;
        }
        ulHighest = std::max(ulHighest, stEntry.ulIndex);
    }
    // Zero means that no count was asked for. Entries 0 and 3 then give a count of 4, with slots 1
    // and 2 empty. An explicit 6 adds two empty slots at the end, while 3 is refused because it
    // would leave out index 3.
    uint32_t ulFileCount = stSpec.ulFileCount != 0 ? stSpec.ulFileCount : ulHighest + 1;
    if (ulFileCount > UPDATE_MAX_FILE_COUNT || ulFileCount <= ulHighest) {
        *pReason = UPDATE_Format("file count %u must be between %u and %u", ulFileCount, ulHighest + 1,
                                 UPDATE_MAX_FILE_COUNT);
        return false;
    }
    // The warnings come after the last refusal, so a rejected request prints only its error.
    for (const std::string &board : stSpec.boards) {
        if (board.size() > BOARD_SIGNIFICANT) {
            fprintf(stderr, "pkgtool: warning: the updater compares only the first %zu characters of board %s\n",
                    BOARD_SIGNIFICANT, board.c_str());
        }
    }
    *pulFileCount = ulFileCount;
    return true;
}

// Appends one input file to the package and adds it to the CRC.
bool CopyInput(const UPDATE_PACK_ENTRY_S &stInput, int iOutFd, uint64_t ullOffset, unsigned char *pucBuf,
               UPDATE_FILE_ENTRY_S *pstEntry, uint32_t *pulCrc, std::string *pReason)
{
    // Data is written at the descriptor's current position, which the caller keeps equal to
    // ullOffset. The CRC is carried in and out through pulCrc, so all inputs are summed as one
    // stream.
    UniqueFd in(open(stInput.path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat stStat = {};
    if (!in || fstat(in.get(), &stStat) != 0) {
        *pReason = UPDATE_Format("cannot read %s: %s", stInput.path.c_str(), strerror(errno));
        return false;
    }
    // The size from fstat is used for the limit and for the change check below, and it describes
    // the content only for a regular file.
    if (!S_ISREG(stStat.st_mode)) {
        *pReason = UPDATE_Format("%s is not a regular file", stInput.path.c_str());
        return false;
    }
    uint64_t ullSize = static_cast<uint64_t>(stStat.st_size);
    // The sum is made in 64 bits so it does not wrap. Passing this test is what makes the 32-bit
    // casts of length and offset at the end lossless.
    if (ullOffset + ullSize > UINT32_MAX) {
        *pReason = UPDATE_Format("%s does not fit: a package ends before 4 GiB", stInput.path.c_str());
        return false;
    }
    uint64_t ullCopied = 0;
    for (;;) {
        ssize_t lGot = read(in.get(), pucBuf, UPDATE_PACKAGE_BUF_SIZE);
        if (lGot < 0 && errno == EINTR) {
            continue;
        }
        if (lGot < 0) {
            *pReason = UPDATE_Format("cannot read %s: %s", stInput.path.c_str(), strerror(errno));
            return false;
        }
        if (lGot == 0) {
            break;
        }
        ullCopied += static_cast<uint64_t>(lGot);
        // A file that grew is dropped before the extra block is summed or written, so one that
        // keeps growing cannot hold the loop; the size test below then reports it.
        if (ullCopied > ullSize) {
            break;
        }
        *pulCrc = UPDATE_CrcMpeg2(pucBuf, static_cast<size_t>(lGot), *pulCrc);
        if (!WriteAll(iOutFd, pucBuf, static_cast<size_t>(lGot))) {
            *pReason = UPDATE_Format("cannot write the package: %s", strerror(errno));
            return false;
        }
    }
    // Catches a file that became shorter as well as one that grew. The recorded length must match
    // the bytes written, or the next entry's offset would be wrong.
    if (ullCopied != ullSize) {
        *pReason = UPDATE_Format("%s changed while it was read", stInput.path.c_str());
        return false;
    }
    UPDATE_CopyField(pstEntry->szFileName, BaseName(stInput.path).c_str());
    pstEntry->ulFileLength = static_cast<uint32_t>(ullSize);
    pstEntry->ulFileOffset = static_cast<uint32_t>(ullOffset);
    pstEntry->ulFlashOffset = stInput.ulFlashOffset;
    return true;
}

// The package's head and its open file, read with the updater's own rules;
// a package that breaks them is refused whole, with the reason.
struct LoadedPackage {
    // The descriptor stays open with the decoded head, so VerifyPackage sums the same open file
    // whose head was checked. The file size is kept because each entry is checked against it.
    UPDATE_PACKAGE_HEAD_S stHead;
    uint64_t ullFileSize;
    UniqueFd fd;
};

// Prints its own reason through Fail, so callers only return their status. The checks go from the
// file as a whole to the head's texts, the count and then each entry, since later steps use values
// the earlier ones have bounded.
bool LoadPackage(const char *pszPath, LoadedPackage *pstPkg)
{
    pstPkg->fd.reset(UPDATE_OpenPackage(pszPath));
    if (!pstPkg->fd) {
        Fail("cannot open %s: %s", pszPath, strerror(errno));
        return false;
    }
    char szReason[160];
    if (UPDATE_CheckPackageFile(pstPkg->fd.get(), &pstPkg->ullFileSize, szReason, sizeof(szReason)) != 0) {
        Fail("%s: %s", pszPath, szReason);
        return false;
    }
    unsigned char aucHead[UPDATE_PACKAGE_HEAD_SIZE] = {};
    ssize_t lGot = pread(pstPkg->fd.get(), aucHead, sizeof(aucHead), 0);
    if (lGot < 0) {
        Fail("cannot read %s: %s", pszPath, strerror(errno));
        return false;
    }
    // Negative results must be handled before this cast: -1 as a size_t would be huge and would
    // pass as a full head.
    if (static_cast<size_t>(lGot) < UPDATE_PACKAGE_HEAD_SIZE) {
        Fail("%s is shorter than the %u-byte package head", pszPath, UPDATE_PACKAGE_HEAD_SIZE);
        return false;
    }
    UPDATE_PACKAGE_HEAD_S &stHead = pstPkg->stHead;
    // Slots beyond the file count stay zero, so reading one gives length 0 and not leftover
    // memory.
    memset(&stHead, 0, sizeof(stHead));
    memcpy(stHead.szVersionInfo, aucHead, UPDATE_VERSION_INFO_SIZE);
    memcpy(stHead.szCompatList, aucHead + UPDATE_VERSION_INFO_SIZE, UPDATE_COMPAT_LIST_SIZE);
    stHead.ulFileCount = UPDATE_LoadLe32(aucHead + UPDATE_FILE_COUNT_OFFSET);
    // Must come before the texts are parsed or printed, since those uses expect a NUL inside the
    // field.
    if (UPDATE_CheckHeadTexts(stHead.szVersionInfo, stHead.szCompatList) != 0) {
        Fail("the version text or the compatibility list is not terminated inside its field");
        return false;
    }
    // The count comes from the file and controls the loop below, so it is bounded before it
    // indexes the head bytes and astFile.
    if (stHead.ulFileCount == 0 || stHead.ulFileCount > UPDATE_MAX_FILE_COUNT) {
        Fail("file count %u is not between 1 and %u", stHead.ulFileCount, UPDATE_MAX_FILE_COUNT);
        return false;
    }
    for (uint32_t i = 0; i < stHead.ulFileCount; ++i) {
        UPDATE_DecodeFileEntry(aucHead + UPDATE_FILE_TABLE_OFFSET + i * UPDATE_FILE_ENTRY_SIZE, &stHead.astFile[i]);
        if (UPDATE_CheckFileEntry(i, &stHead.astFile[i], pstPkg->ullFileSize, szReason, sizeof(szReason)) != 0) {
            Fail("%s", szReason);
            return false;
        }
    }
    return true;
}

int ListPackage(const char *pszPath)
{
    LoadedPackage stPkg;
    if (!LoadPackage(pszPath, &stPkg)) {
        return 1;
    }
    const UPDATE_PACKAGE_HEAD_S &stHead = stPkg.stHead;
    char szVersion[UPDATE_VERSION_INFO_SIZE];
    // The parser gets a copy, so the version line printed below is the text as it stood in the
    // package.
    memcpy(szVersion, stHead.szVersionInfo, sizeof(szVersion));
    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_ParseVersionInfo(szVersion, &stFields);

    printf("version info:   %s\n", stHead.szVersionInfo);
    printf("inner version:  %s\n", stFields.szInner);
    printf("tag:            %s\n", stFields.szTag);
    printf("pub version:    %s\n", stFields.szPub);
    printf("crc:            %s (0x%08X)\n", stFields.szCrcSum, stFields.ulCrcNum);
    printf("compatible:     %s\n", stHead.szCompatList);
    printf("file count:     %u\n", stHead.ulFileCount);
    printf("%5s  %-32s %10s %10s %12s\n", "index", "name", "length", "offset", "flash offset");
    // Empty slots are listed too, so the row number is the INDEX that extract takes.
    for (uint32_t i = 0; i < stHead.ulFileCount; ++i) {
        const UPDATE_FILE_ENTRY_S &stEntry = stHead.astFile[i];
        printf("%5u  %-32s %10u %10u   0x%08X\n", i, stEntry.szFileName, stEntry.ulFileLength, stEntry.ulFileOffset,
               stEntry.ulFlashOffset);
    }
    return 0;
}

int VerifyPackage(const char *pszPath)
{
    LoadedPackage stPkg;
    if (!LoadPackage(pszPath, &stPkg)) {
        return 1;
    }
    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_ParseVersionInfo(stPkg.stHead.szVersionInfo, &stFields);
    // The text is tested, not the number, because a missing CRC could not otherwise be told from
    // one whose value is 0.
    if (stFields.szCrcSum[0] == '\0') {
        Fail("the version text has no CRC field");
        return 1;
    }
    uint32_t ulCrc = 0;
    // The head is not part of the sum: UPDATE_WritePackage adds only the bytes of the input files,
    // since the CRC itself is stored in the head.
    if (UPDATE_CountCrcTwoThreads(stPkg.fd.get(), &ulCrc) != 0) {
        Fail("cannot read the data area of %s", pszPath);
        return 1;
    }
    if (ulCrc != stFields.ulCrcNum) {
        Fail("CRC mismatch: the head gives %s (0x%08X), the data area has 0x%08X", stFields.szCrcSum,
             stFields.ulCrcNum, ulCrc);
        return 1;
    }
    printf("%s: OK (CRC 0x%08X, %u entries)\n", pszPath, ulCrc, stPkg.stHead.ulFileCount);
    return 0;
}

int ExtractEntry(const char *pszPath, const char *pszIndex, const char *pszOut)
{
    // A malformed index returns 2, like other usage errors; trouble with the package or the output
    // returns 1.
    uint32_t ulIndex = 0;
    if (!ParseIndex(pszIndex, &ulIndex)) {
        Fail("index %s is not between 0 and %u", pszIndex, UPDATE_MAX_FILE_COUNT - 1);
        return 2;
    }
    LoadedPackage stPkg;
    if (!LoadPackage(pszPath, &stPkg)) {
        return 1;
    }
    const UPDATE_FILE_ENTRY_S &stEntry = stPkg.stHead.astFile[ulIndex];
    // An index can be absent in two ways: it lies beyond the package's count, or its slot is there
    // with length 0. An empty input file is stored with length 0 as well and so cannot be
    // extracted.
    if (ulIndex >= stPkg.stHead.ulFileCount || stEntry.ulFileLength == 0) {
        Fail("entry %u is absent from %s", ulIndex, pszPath);
        return 1;
    }
    TempOutput out;
    std::string reason;
    if (!out.Open(pszOut, &reason)) {
        Fail("%s", reason.c_str());
        return 1;
    }
    // The data goes to the temporary name, and pszOut is replaced only by Commit. Each return
    // before that lets the destructor of out remove the partial file.
    if (UPDATE_UnpackFile(pszPath, stEntry.ulFileOffset, stEntry.ulFileLength, out.TempPath()) != 0) {
        Fail("cannot unpack entry %u into %s", ulIndex, pszOut);
        return 1;
    }
    if (!out.Commit(&reason)) {
        Fail("%s", reason.c_str());
        return 1;
    }
    return 0;
}

int CreatePackage(int argc, char *argv[])
{
    UPDATE_PACK_SPEC_S stSpec;
    const char *pszOut = nullptr;
    bool bInner = false;
    bool bPub = false;
    // Arguments are read in pairs, the option at i and its value at the next place. An option in
    // last position is therefore reported as lacking a value before its name is looked at.
    for (int i = 0; i < argc; ++i) {
        std::string word = argv[i];
        if (i + 1 >= argc) {
            Fail("%s needs a value", word.c_str());
            return 2;
        }
        std::string value = argv[++i];
        if (word == "-o") {
            // Points into argv because the string value ends with this pass of the loop.
            pszOut = argv[i];
        } else if (word == "--inner") {
            stSpec.inner = value;
            // A flag records that the option was given, so an explicitly empty text is accepted. A
            // repeated --inner, --pub or --tag keeps the last value, while --board and --entry add
            // up.
            bInner = true;
        } else if (word == "--pub") {
            stSpec.pub = value;
            bPub = true;
        } else if (word == "--tag") {
            stSpec.tag = value;
        } else if (word == "--board") {
            stSpec.boards.push_back(value);
        } else if (word == "--entry") {
            UPDATE_PACK_ENTRY_S stEntry;
            if (!ParseEntry(value, &stEntry)) {
                Fail("bad --entry %s: expected INDEX=PATH[@FLASHOFFSET] with INDEX 0 to %u", value.c_str(),
                     UPDATE_MAX_FILE_COUNT - 1);
                return 2;
            }
            stSpec.entries.push_back(stEntry);
        } else if (word == "--count") {
            unsigned long long ullCount = 0;
            // Zero is refused here because in the request it stands for "no count given" and would
            // silently select the automatic count.
            if (!ParseNumber(value, UPDATE_MAX_FILE_COUNT, &ullCount) || ullCount == 0) {
                Fail("bad --count %s: expected 1 to %u", value.c_str(), UPDATE_MAX_FILE_COUNT);
                return 2;
            }
            stSpec.ulFileCount = static_cast<uint32_t>(ullCount);
        } else {
            Fail("unknown option %s", word.c_str());
            return 2;
        }
    }
    if (pszOut == nullptr || !bInner || !bPub) {
        Fail("create needs -o FILE, --inner TEXT and --pub TEXT");
        return 2;
    }
    std::string reason;
    if (UPDATE_WritePackage(stSpec, pszOut, &reason) != 0) {
        Fail("%s", reason.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

// Returns 0, or -1 with the reason set. The request is checked before the output is created, and
// pszOut itself is changed only by the Commit at the end.
int UPDATE_WritePackage(const UPDATE_PACK_SPEC_S &stSpec, const char *pszOut, std::string *pReason)
{
    uint32_t ulFileCount = 0;
    if (!CheckSpec(stSpec, &ulFileCount, pReason)) {
        return -1;
    }
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[UPDATE_PACKAGE_BUF_SIZE]);
    if (!buffer) {
        *pReason = "out of memory";
        return -1;
    }
    TempOutput out;
    if (!out.Open(pszOut, pReason)) {
        return -1;
    }
    // The head is written last, when the CRC is known.
    unsigned char aucHead[UPDATE_PACKAGE_HEAD_SIZE] = {};
    // A zeroed head reserves the space and moves the write position to where the first input's
    // data belongs.
    if (!WriteAll(out.Fd(), aucHead, sizeof(aucHead))) {
        *pReason = UPDATE_Format("cannot write the package: %s", strerror(errno));
        return -1;
    }
    // Slots without an input stay zero and are encoded that way, which ExtractEntry reads as
    // absent.
    UPDATE_FILE_ENTRY_S astTable[UPDATE_MAX_FILE_COUNT] = {};

    std::vector<const UPDATE_PACK_ENTRY_S *> order;
    for (const UPDATE_PACK_ENTRY_S &stEntry : stSpec.entries) {
        order.push_back(&stEntry);
    }
    // Data is laid out by index, whatever the order of the options. CheckSpec has refused
    // duplicates, so the order, and with it the CRC, is fully determined. Pointers are sorted
    // because the request is const.
    std::sort(order.begin(), order.end(),
              [](const UPDATE_PACK_ENTRY_S *a, const UPDATE_PACK_ENTRY_S *b) { return a->ulIndex < b->ulIndex; });
    // After inputs of 100 and 50 bytes, the offsets are the head size, then the head size + 100,
    // and a third input would start at the head size + 150.
    uint64_t ullOffset = UPDATE_PACKAGE_HEAD_SIZE;
    uint32_t ulCrc = 0xFFFFFFFFu;
    for (const UPDATE_PACK_ENTRY_S *pstInput : order) {
        UPDATE_FILE_ENTRY_S *pstEntry = &astTable[pstInput->ulIndex];
        if (!CopyInput(*pstInput, out.Fd(), ullOffset, buffer.get(), pstEntry, &ulCrc, pReason)) {
            return -1;
        }
        ullOffset += pstEntry->ulFileLength;
    }

    // The CRC as the signed decimal that atoi turns back into its bits.
    std::string version = stSpec.inner + "$" + stSpec.tag + "$" + stSpec.pub + "$" +
                          std::to_string(static_cast<int32_t>(ulCrc));
    std::string list;
    for (const std::string &board : stSpec.boards) {
        // The separator goes before each name but the first: "A" and "B" give "A$B". The test on
        // an empty list works because CheckSpec refuses empty names.
        list += (list.empty() ? "" : "$") + board;
    }
    // Neither text is copied with its NUL. The zeroed buffer supplies it, and CheckSpec has kept
    // both texts shorter than their fields. A CRC of 0xFFFFFFFE appears in the version text as
    // "-2".
    memcpy(aucHead, version.c_str(), version.size());
    memcpy(aucHead + UPDATE_VERSION_INFO_SIZE, list.c_str(), list.size());
    UPDATE_StoreLe32(ulFileCount, aucHead + UPDATE_FILE_COUNT_OFFSET);
    for (uint32_t i = 0; i < ulFileCount; ++i) {
        UPDATE_EncodeFileEntry(&astTable[i], aucHead + UPDATE_FILE_TABLE_OFFSET + i * UPDATE_FILE_ENTRY_SIZE);
    }
    // pwrite at offset 0 replaces the reserved head without disturbing the data after it.
    if (pwrite(out.Fd(), aucHead, sizeof(aucHead), 0) != static_cast<ssize_t>(sizeof(aucHead))) {
        *pReason = UPDATE_Format("cannot write the package head: %s", strerror(errno));
        return -1;
    }
    return out.Commit(pReason) ? 0 : -1;
}

int UPDATE_PkgtoolMain(int argc, char *argv[])
{
    std::string command = argc >= 2 ? argv[1] : "";
    // Only create takes a variable number of arguments. With none after the command it gets a
    // count of 0 and reports the missing options itself.
    if (command == "create") {
        return CreatePackage(argc - 2, argv + 2);
    }
    // A wrong number of arguments matches no branch and falls through to the usage text on stderr
    // with status 2, just as an unknown command does.
    if (command == "list" && argc == 3) {
        return ListPackage(argv[2]);
    }
    if (command == "verify" && argc == 3) {
        return VerifyPackage(argv[2]);
    }
    if (command == "extract" && argc == 5) {
        return ExtractEntry(argv[2], argv[3], argv[4]);
    }
    // Usage that was asked for goes to stdout with status 0, so scripts can tell it from a
    // mistake.
    if (command == "-h" || command == "--help" || command == "help") {
        fputs(USAGE, stdout);
        return 0;
    }
    fflush(stdout);
    fputs(USAGE, stderr);
    return 2;
}
