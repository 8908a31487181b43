// The package writer: the producer of the package format. It checks the
// whole request before a byte is written, streams every input through one
// buffer into a file beside the output, and writes the head last, when the
// data area's CRC is known.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/util.h"
#include "package/package_internal.h"
#include "pkgtool_commands.h"

namespace {

// Each limit is one below the field size, which keeps a byte for the terminating zero.
constexpr size_t MAX_INNER_LEN = sizeof(UPDATE_VERSION_FIELDS_S::szInner) - 1;
constexpr size_t MAX_TAG_LEN = sizeof(UPDATE_VERSION_FIELDS_S::szTag) - 1;
constexpr size_t MAX_PUB_LEN = sizeof(UPDATE_VERSION_FIELDS_S::szPub) - 1;
constexpr size_t MAX_BOARDS = 64;         // the updater examines no more
constexpr size_t BOARD_SIGNIFICANT = 19;  // characters the updater compares

// A path without a slash comes back whole. CheckSpec measures this result and CopyInput stores it,
// so the length that was checked is that of the name in the table.
std::string BaseName(const std::string &path)
{
    size_t ulSlash = path.rfind('/');
    return ulSlash == std::string::npos ? path : path.substr(ulSlash + 1);
}

bool CheckText(const char *pszWhat, const std::string &text, size_t ulMax, std::string *pReason)
{
    // '$' separates the version fields and the board names in the package head. One inside a text
    // would split it in two and shift whatever follows.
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
    // Starts with the separators: n names need n - 1 of them, and the empty case has already
    // returned, so the subtraction cannot wrap. "ab" and "cde" give 1 + 2 + 3 = 6, the length of
    // "ab$cde".
    size_t ulListLen = stSpec.boards.size() - 1;
    for (const std::string &board : stSpec.boards) {
        if (board.empty()) {
            *pReason = "a board name is empty";
            return false;
        }
        // The length limit here is loose. What matters for a single name is the '$' check, since
        // the total below decides whether the list fits.
        if (!CheckText("a board name", board, UPDATE_COMPAT_LIST_SIZE, pReason)) {
            return false;
        }
        ulListLen += board.size();
    }
    // Equality is refused too, because the list is copied without a terminator and needs at least
    // one zero byte left after it.
    if (ulListLen >= UPDATE_COMPAT_LIST_SIZE) {
        *pReason = "the board list does not fit in the 1792-byte compatibility field";
        return false;
    }
    if (!stSpec.signingKey.empty() && ulListLen > UPDATE_SIGNED_COMPAT_MAX_LEN) {
        *pReason = UPDATE_Format("the board list of a signed package has at most %u characters: it ends before the "
                                 "signature block at offset %u",
                                 UPDATE_SIGNED_COMPAT_MAX_LEN, UPDATE_SIG_BLOCK_OFFSET);
        return false;
    }
    // An empty floor skips this check, and the later copy into the head then writes no bytes for
    // it.
    if (!stSpec.floor.empty() && !PKGTOOL_CheckFloor(stSpec.floor, stSpec.pub.c_str(), pReason)) {
        return false;
    }
    if (stSpec.entries.empty()) {
        *pReason = "at least one --entry is needed";
        return false;
    }
    uint32_t ulHighest = 0;
    for (size_t i = 0; i < stSpec.entries.size(); ++i) {
        const UPDATE_PACK_ENTRY_S &stEntry = stSpec.entries[i];
        // The index is later used directly as a subscript of the file table, so this bound also
        // protects that array.
        if (stEntry.ulIndex >= UPDATE_MAX_FILE_COUNT) {
            *pReason = UPDATE_Format("entry index %u is not between 0 and %u", stEntry.ulIndex,
                                     UPDATE_MAX_FILE_COUNT - 1);
            return false;
        }
        // Two entries with one index would share a table slot: both inputs would be copied, but
        // only the second would still be described.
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
    // A count of 0 means it is derived. Entries 0 and 3 give ulHighest 3 and a count of 4, with
    // slots 1 and 2 left zeroed. An explicit 3 would be refused because it leaves no slot for
    // index 3, while an explicit 6 just adds empty slots at the end.
    uint32_t ulFileCount = stSpec.ulFileCount != 0 ? stSpec.ulFileCount : ulHighest + 1;
    if (ulFileCount > UPDATE_MAX_FILE_COUNT || ulFileCount <= ulHighest) {
        *pReason = UPDATE_Format("file count %u must be between %u and %u", ulFileCount, ulHighest + 1,
                                 UPDATE_MAX_FILE_COUNT);
        return false;
    }
    // This only warns, and it runs after the last check so that a refused request prints its
    // reason alone.
    for (const std::string &board : stSpec.boards) {
        if (board.size() > BOARD_SIGNIFICANT) {
            fprintf(stderr, "pkgtool: warning: the updater compares only the first %zu characters of board %s\n",
                    BOARD_SIGNIFICANT, board.c_str());
        }
    }
    *pulFileCount = ulFileCount;
    return true;
}

// The bytes of all inputs, for the progress line (an input that cannot be
// examined counts nothing here and is refused when it is copied).
uint64_t InputBytes(const UPDATE_PACK_SPEC_S &stSpec)
{
    uint64_t ullTotal = 0;
    for (const UPDATE_PACK_ENTRY_S &stEntry : stSpec.entries) {
        struct stat stStat = {};
        if (stat(stEntry.path.c_str(), &stStat) == 0 && S_ISREG(stStat.st_mode)) {
            ullTotal += static_cast<uint64_t>(stStat.st_size);
        }
    }
    return ullTotal;
}

// Appends one input file to the package, adds it to the CRC and gives its
// SHA-256.
bool CopyInput(const UPDATE_PACK_ENTRY_S &stInput, int iOutFd, uint64_t ullOffset, unsigned char *pucBuf,
               UPDATE_FILE_ENTRY_S *pstEntry, uint32_t *pulCrc, std::string *pDigest, PKGTOOL_PROGRESS *pProgress,
               std::string *pReason)
{
    UniqueFd in(open(stInput.path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat stStat = {};
    if (!in || fstat(in.get(), &stStat) != 0) {
        *pReason = UPDATE_Format("cannot read %s: %s", stInput.path.c_str(), strerror(errno));
        return false;
    }
    if (!S_ISREG(stStat.st_mode)) {
        *pReason = UPDATE_Format("%s is not a regular file", stInput.path.c_str());
        return false;
    }
    uint64_t ullSize = static_cast<uint64_t>(stStat.st_size);
    if (ullOffset + ullSize > UINT32_MAX) {
        *pReason = UPDATE_Format("%s does not fit: a package ends before 4 GiB", stInput.path.c_str());
        return false;
    }
    constexpr int WRITE_FAILED = 1;
    uint32_t ulCrc = *pulCrc;
    PKGTOOL_SHA256 sha;
    uint64_t ullSeen = 0;
    uint64_t ullCopied = 0;
    int iRet = UPDATE_ReadRange(
        in.get(), 0, ullSize, pucBuf, UPDATE_PACKAGE_BUF_SIZE,
        [&](const unsigned char *pucData, size_t ulLength) {
            ulCrc = UPDATE_CrcMpeg2(pucData, ulLength, ulCrc);
            (void)sha.Update(pucData, ulLength);
            ullSeen += ulLength;
            pProgress->Show(ullOffset - UPDATE_PACKAGE_HEAD_SIZE + ullSeen);
            return UPDATE_FullWrite(iOutFd, pucData, ulLength) == static_cast<ssize_t>(ulLength) ? 0 : WRITE_FAILED;
        },
        &ullCopied);
    if (iRet == WRITE_FAILED) {
        *pReason = UPDATE_Format("cannot write the package: %s", strerror(errno));
        return false;
    }
    if (iRet != 0) {
        *pReason = UPDATE_Format("cannot read %s: %s", stInput.path.c_str(), strerror(errno));
        return false;
    }
    if (ullCopied != ullSize) {
        *pReason = UPDATE_Format("%s changed while it was read", stInput.path.c_str());
        return false;
    }
    *pDigest = sha.Hex();
    if (pDigest->empty()) {
        *pReason = UPDATE_Format("cannot make the SHA-256 of %s", stInput.path.c_str());
        return false;
    }
    *pulCrc = ulCrc;
    UPDATE_CopyField(pstEntry->szFileName, BaseName(stInput.path).c_str());
    pstEntry->ulFileLength = static_cast<uint32_t>(ullSize);
    pstEntry->ulFileOffset = static_cast<uint32_t>(ullOffset);
    pstEntry->ulFlashOffset = stInput.ulFlashOffset;
    return true;
}

}  // namespace

int UPDATE_WritePackage(const UPDATE_PACK_SPEC_S &stSpec, const char *pszOut, std::string *pReason,
                        std::vector<std::string> *pDigests)
{
    uint32_t ulFileCount = 0;
    if (!CheckSpec(stSpec, &ulFileCount, pReason)) {
        return -1;
    }
    PKGTOOL_SIGNING_KEY key;
    if (!stSpec.signingKey.empty() && !key.Load(stSpec.signingKey.c_str(), pReason)) {
        return -1;
    }
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[UPDATE_PACKAGE_BUF_SIZE]);
    if (!buffer) {
        *pReason = "out of memory";
        return -1;
    }
    PKGTOOL_OUTPUT out;
    if (!out.Open(pszOut, pReason)) {
        return -1;
    }
    // The head is written last, when the CRC is known.
    unsigned char aucHead[UPDATE_PACKAGE_HEAD_SIZE] = {};
    if (UPDATE_FullWrite(out.Fd(), aucHead, sizeof(aucHead)) != static_cast<ssize_t>(sizeof(aucHead))) {
        *pReason = UPDATE_Format("cannot write the package: %s", strerror(errno));
        return -1;
    }
    UPDATE_FILE_ENTRY_S astTable[UPDATE_MAX_FILE_COUNT] = {};

    std::vector<const UPDATE_PACK_ENTRY_S *> order;
    for (const UPDATE_PACK_ENTRY_S &stEntry : stSpec.entries) {
        order.push_back(&stEntry);
    }
    std::sort(order.begin(), order.end(),
              [](const UPDATE_PACK_ENTRY_S *a, const UPDATE_PACK_ENTRY_S *b) { return a->ulIndex < b->ulIndex; });
    uint64_t ullOffset = UPDATE_PACKAGE_HEAD_SIZE;
    uint32_t ulCrc = 0xFFFFFFFFu;
    PKGTOOL_PROGRESS progress(("writing " + std::string(pszOut)).c_str(), InputBytes(stSpec));
    std::vector<std::string> digests(ulFileCount);
    for (const UPDATE_PACK_ENTRY_S *pstInput : order) {
        UPDATE_FILE_ENTRY_S *pstEntry = &astTable[pstInput->ulIndex];
        if (!CopyInput(*pstInput, out.Fd(), ullOffset, buffer.get(), pstEntry, &ulCrc, &digests[pstInput->ulIndex],
                       &progress, pReason)) {
            return -1;
        }
        ullOffset += pstEntry->ulFileLength;
    }
    progress.Done();

    // The CRC as the signed decimal that atoi turns back into its bits.
    std::string version = stSpec.inner + "$" + stSpec.tag + "$" + stSpec.pub + "$" +
                          std::to_string(static_cast<int32_t>(ulCrc));
    std::string list;
    for (const std::string &board : stSpec.boards) {
        list += (list.empty() ? "" : "$") + board;
    }
    memcpy(aucHead, version.c_str(), version.size());
    memcpy(aucHead + UPDATE_VERSION_INFO_SIZE, list.c_str(), list.size());
    memcpy(aucHead + UPDATE_FLOOR_OFFSET, stSpec.floor.c_str(), stSpec.floor.size());
    UPDATE_StoreLe32(ulFileCount, aucHead + UPDATE_FILE_COUNT_OFFSET);
    for (uint32_t i = 0; i < ulFileCount; ++i) {
        UPDATE_EncodeFileEntry(&astTable[i], aucHead + UPDATE_FILE_TABLE_OFFSET + i * UPDATE_FILE_ENTRY_SIZE);
    }
    if (pwrite(out.Fd(), aucHead, sizeof(aucHead), 0) != static_cast<ssize_t>(sizeof(aucHead))) {
        *pReason = UPDATE_Format("cannot write the package head: %s", strerror(errno));
        return -1;
    }
    if (!stSpec.signingKey.empty() && !key.Sign(out.Fd(), pReason)) {
        return -1;
    }
    if (!out.Commit(pReason)) {
        return -1;
    }
    if (pDigests != nullptr) {
        *pDigests = std::move(digests);
    }
    return 0;
}

int PKGTOOL_Create(const UPDATE_PACK_SPEC_S &stSpec, const char *pszOut, const PKGTOOL_RULES_S &stRules, bool bJson)
{
    for (const UPDATE_PACK_ENTRY_S &stEntry : stSpec.entries) {
        std::string digest;
        std::string reason;
        if (stEntry.sha256.empty()) {
            continue;
        }
        if (!PKGTOOL_FileDigest(stEntry.path.c_str(), &digest, &reason)) {
            PKGTOOL_Fail("%s", reason.c_str());
            return 1;
        }
        if (digest != stEntry.sha256) {
            PKGTOOL_Fail("%s has SHA-256 %s, the description asks for %s", stEntry.path.c_str(), digest.c_str(),
                         stEntry.sha256.c_str());
            return 1;
        }
    }
    if (PKGTOOL_Refuse(PKGTOOL_SpecRefusals(stSpec, *stRules.pstCpu), stRules.bForce) != 0) {
        return 1;
    }
    std::string reason;
    std::vector<std::string> digests;
    if (UPDATE_WritePackage(stSpec, pszOut, &reason, &digests) != 0) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    // The summary for the release notes, from the package as it was written.
    PKGTOOL_PACKAGE_S stPkg;
    PKGTOOL_TRUST_S stTrust;
    if (!PKGTOOL_LoadPackage(pszOut, &stPkg, &reason) || !PKGTOOL_ReadTrust(stPkg, nullptr, &stTrust, &reason)) {
        PKGTOOL_Fail("%s was written but cannot be read back: %s", pszOut, reason.c_str());
        return 1;
    }
    PKGTOOL_WarnLockout(stTrust);
    if (bJson) {
        PKGTOOL_JSON doc(PKGTOOL_ListJson(pszOut, stPkg, &digests, &stTrust));
        return PKGTOOL_PrintJson(doc.get()) ? 0 : 1;
    }
    printf("%s: %llu bytes, CRC %s (0x%08X), %s\n", pszOut, static_cast<unsigned long long>(stPkg.ullFileSize),
           stPkg.stFields.szCrcSum, stPkg.stFields.ulCrcNum,
           stTrust.signer.empty() ? "unsigned" : ("signed by key " + stTrust.signer).c_str());
    for (uint32_t i = 0; i < stPkg.stHead.ulFileCount; ++i) {
        const UPDATE_FILE_ENTRY_S &stEntry = stPkg.stHead.astFile[i];
        if (stEntry.ulFileLength != 0) {
            const PKGTOOL_IMAGE_S *pstImage = PKGTOOL_ImageAt(i);
            printf("%5u  %-13s %10u  %s\n", i, pstImage != nullptr ? pstImage->pszName : "-", stEntry.ulFileLength,
                   digests[i].c_str());
        }
    }
    return 0;
}
