// The check of the customization archive before it is unpacked. The archive
// comes from the package, and an unzip may write an entry named "../x" or
// "/x" where its name says, outside the folder it unpacks into. An unpacker
// finds the entries either through the central directory or by walking the
// local headers from the start of the file with the sizes they give (those
// of the central directory for an entry with a data descriptor), so an
// archive passes only when both ways give the same harmless entries:
// - every name, in the central directory and in the local header, is
//   relative, has no ".." part ("\" counts as a separator too, as some
//   unpackers read it) and no NUL, and the two names agree;
// - no entry is a symbolic link (a later entry could be written through it),
//   and every entry is a regular file or a folder; only those under the
//   top-level "oem" folder are unpacked (the only place the customization
//   reads), the others (a Mac archiver's "__MACOSX", a readme) are skipped;
// - exactly one end record agrees with the file's end (its comment, if any,
//   runs to the end of the file), no end record lies in that comment and no
//   ZIP64 record anywhere in the tail where an unpacker searches: an end
//   record hidden in a comment could lead an unpacker to a central
//   directory of its own;
// - the local entries follow one another from the start of the file up to
//   the central directory, with nothing before, between or after them;
// - there are no ZIP64 or multi-disk fields;
// - the entries unpack to no more than UNPACKED_MAX bytes in all (and no
//   more than the room left in "/tmp"), and no entry of more than
//   RATIO_FLOOR bytes unpacked is more than RATIO_MAX times its packed size:
//   a small archive must not fill the RAM file system.
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/io.h"
#include "common/log.h"
#include "common/util.h"
#include "custom/custom_internal.h"

namespace {

constexpr uint32_t SIG_LOCAL = 0x04034b50;
constexpr uint32_t SIG_CENTRAL = 0x02014b50;
constexpr uint32_t SIG_END = 0x06054b50;
constexpr uint32_t SIG_DESCRIPTOR = 0x08074b50;
constexpr uint32_t SIG_ZIP64_END = 0x06064b50;
constexpr uint32_t SIG_ZIP64_LOCATOR = 0x07064b50;
constexpr size_t LOCAL_SIZE = 30;
constexpr size_t CENTRAL_SIZE = 46;
constexpr size_t END_SIZE = 22;
constexpr size_t COMMENT_MAX = 0xFFFF;
constexpr uint16_t FLAG_DESCRIPTOR = 0x0008;
constexpr uint16_t MAX16 = 0xFFFF;
constexpr uint32_t MAX32 = 0xFFFFFFFF;
constexpr uint64_t UNPACKED_MAX = 64ull << 20;
constexpr uint64_t RATIO_MAX = 100;
constexpr uint64_t RATIO_FLOOR = 1u << 20;
constexpr const char TMP_FOLDER[] = "/tmp";

struct END_S {
    uint64_t ullPos;  // of the end record
    uint16_t usEntries;
    uint32_t ulDirSize;
    uint32_t ulDirOffset;
};

struct ENTRY_S {
    std::string name;
    uint64_t ullOffset;  // of the local header
    uint32_t ulCompressed;
    uint32_t ulUnpacked;
    uint16_t usFlags;
};

class Archive {
public:
    explicit Archive(const char *pszPath, uint64_t ullRoom) : m_fd(open(pszPath, O_RDONLY | O_CLOEXEC)), m_ullRoom(ullRoom)
    {
    }

    // The reason the archive is refused, or empty when it passes.
    std::string Check()
    {
        struct stat stInfo;
        if (!m_fd || fstat(m_fd.get(), &stInfo) != 0 || !S_ISREG(stInfo.st_mode)) {
            return "cannot be read";
        }
        m_ullSize = static_cast<uint64_t>(stInfo.st_size);
        END_S stEnd = {};
        std::vector<ENTRY_S> entries;
        std::string reason = FindEnd(&stEnd);
        if (reason.empty()) {
            reason = ReadDirectory(stEnd, &entries);
        }
        if (reason.empty()) {
            reason = WalkLocal(stEnd, &entries);
        }
        if (reason.empty()) {
            reason = CheckSizes(entries);
            m_bTooLarge = !reason.empty();
        }
        return reason;
    }

    // The largest entry unpacked, once the archive passed.
    uint64_t Largest() const { return m_ullLargest; }
    // The archive was refused for what it unpacks to.
    bool TooLarge() const { return m_bTooLarge; }

private:
    bool ReadAt(uint64_t ullPos, void *pBuf, size_t ulCount)
    {
        return ullPos <= m_ullSize && ulCount <= m_ullSize - ullPos &&
               lseek(m_fd.get(), static_cast<off_t>(ullPos), SEEK_SET) == static_cast<off_t>(ullPos) &&
               UPDATE_FullRead(m_fd.get(), pBuf, ulCount) == static_cast<ssize_t>(ulCount);
    }

    // The end record closes the file, followed only by its comment: an
    // unpacker searches the last 64 KiB for it, so exactly one end record
    // may agree with the file's end, none may lie in the comment, and no
    // ZIP64 record may lie anywhere there.
    std::string FindEnd(END_S *pstEnd)
    {
        size_t ulTail = static_cast<size_t>(std::min<uint64_t>(m_ullSize, END_SIZE + COMMENT_MAX));
        std::vector<unsigned char> tail(ulTail);
        if (ulTail < END_SIZE || !ReadAt(m_ullSize - ulTail, tail.data(), ulTail)) {
            return "no zip end record";
        }
        size_t ulEndPos = ulTail;
        for (size_t ulPos = 0; ulPos + 4 <= ulTail; ++ulPos) {
            const uint32_t ulSig = UPDATE_LoadLe32(tail.data() + ulPos);
            if (ulSig == SIG_ZIP64_LOCATOR || ulSig == SIG_ZIP64_END) {
                return "ZIP64 record in the archive's tail";
            }
            if (ulSig != SIG_END) {
                continue;
            }
            if (ulEndPos != ulTail) {
                return "second end record in the archive's tail";
            }
            if (ulPos + END_SIZE <= ulTail && ulPos + END_SIZE + UPDATE_LoadLe16(tail.data() + ulPos + 20) == ulTail) {
                ulEndPos = ulPos;
            }
        }
        if (ulEndPos == ulTail) {
            return "no zip end record";
        }
        const unsigned char *p = tail.data() + ulEndPos;
        pstEnd->ullPos = m_ullSize - (ulTail - ulEndPos);
        pstEnd->usEntries = UPDATE_LoadLe16(p + 10);
        pstEnd->ulDirSize = UPDATE_LoadLe32(p + 12);
        pstEnd->ulDirOffset = UPDATE_LoadLe32(p + 16);
        if (UPDATE_LoadLe16(p + 4) != 0 || UPDATE_LoadLe16(p + 6) != 0 || UPDATE_LoadLe16(p + 8) != pstEnd->usEntries ||
            pstEnd->usEntries == MAX16 || pstEnd->ulDirSize == MAX32 || pstEnd->ulDirOffset == MAX32) {
            return "multi-disk or ZIP64 archive";
        }
        if (static_cast<uint64_t>(pstEnd->ulDirOffset) + pstEnd->ulDirSize != pstEnd->ullPos) {
            return "central directory does not end at the end record";
        }
        return "";
    }

    std::string ReadDirectory(const END_S &stEnd, std::vector<ENTRY_S> *pEntries)
    {
        std::vector<unsigned char> dir(stEnd.ulDirSize);
        if (!ReadAt(stEnd.ulDirOffset, dir.data(), dir.size())) {
            return "central directory cannot be read";
        }
        size_t ulPos = 0;
        for (unsigned uiIndex = 0; uiIndex < stEnd.usEntries; ++uiIndex) {
            const unsigned char *p = dir.data() + ulPos;
            if (dir.size() - ulPos < CENTRAL_SIZE || UPDATE_LoadLe32(p) != SIG_CENTRAL) {
                return UPDATE_Format("central directory entry %u is damaged", uiIndex);
            }
            size_t ulName = UPDATE_LoadLe16(p + 28);
            size_t ulRecord = CENTRAL_SIZE + ulName + UPDATE_LoadLe16(p + 30) + UPDATE_LoadLe16(p + 32);
            if (dir.size() - ulPos < ulRecord) {
                return UPDATE_Format("central directory entry %u is damaged", uiIndex);
            }
            ENTRY_S stEntry;
            stEntry.name.assign(reinterpret_cast<const char *>(p + CENTRAL_SIZE), ulName);
            stEntry.usFlags = UPDATE_LoadLe16(p + 8);
            stEntry.ulCompressed = UPDATE_LoadLe32(p + 20);
            stEntry.ulUnpacked = UPDATE_LoadLe32(p + 24);
            stEntry.ullOffset = UPDATE_LoadLe32(p + 42);
            const uint32_t ulMode = UPDATE_LoadLe32(p + 38) >> 16;
            if (stEntry.ulCompressed == MAX32 || UPDATE_LoadLe32(p + 24) == MAX32 || stEntry.ullOffset == MAX32 ||
                UPDATE_LoadLe16(p + 34) != 0) {
                return "entry " + Shown(stEntry.name) + " has multi-disk or ZIP64 fields";
            }
            if (!IsSafeName(stEntry.name)) {
                return "entry " + Shown(stEntry.name) + " would leave the folder";
            }
            if ((ulMode & S_IFMT) == S_IFLNK) {
                return "entry " + Shown(stEntry.name) + " is a link";
            }
            // A name ending in "/" is unpacked as a folder whatever its type
            // says; any other must be a regular file (a packer that is not
            // Unix's leaves the type out: 0).
            const uint32_t ulType = ulMode & S_IFMT;
            if (stEntry.name.back() != '/' && ulType != 0 && ulType != static_cast<uint32_t>(S_IFREG)) {
                return "entry " + Shown(stEntry.name) + " is not a regular file";
            }
            pEntries->push_back(std::move(stEntry));
            ulPos += ulRecord;
        }
        if (ulPos != dir.size()) {
            return "central directory holds more than its entries";
        }
        return "";
    }

    // Walks the local entries in file order: each must start where the one
    // before ends, with the name of the central directory, and the last must
    // end where the central directory starts.
    std::string WalkLocal(const END_S &stEnd, std::vector<ENTRY_S> *pEntries)
    {
        std::sort(pEntries->begin(), pEntries->end(),
                  [](const ENTRY_S &a, const ENTRY_S &b) { return a.ullOffset < b.ullOffset; });
        uint64_t ullNext = 0;
        for (const ENTRY_S &stEntry : *pEntries) {
            unsigned char aucHead[LOCAL_SIZE];
            if (stEntry.ullOffset != ullNext || !ReadAt(stEntry.ullOffset, aucHead, sizeof(aucHead)) ||
                UPDATE_LoadLe32(aucHead) != SIG_LOCAL) {
                return "entry " + Shown(stEntry.name) + " is not where the entry before it ends";
            }
            const uint16_t usFlags = UPDATE_LoadLe16(aucHead + 6);
            std::string name(UPDATE_LoadLe16(aucHead + 26), '\0');
            if (!ReadAt(stEntry.ullOffset + LOCAL_SIZE, &name[0], name.size()) || name != stEntry.name ||
                (usFlags & FLAG_DESCRIPTOR) != (stEntry.usFlags & FLAG_DESCRIPTOR) ||
                ((usFlags & FLAG_DESCRIPTOR) == 0 && UPDATE_LoadLe32(aucHead + 18) != stEntry.ulCompressed)) {
                return "local header of entry " + Shown(stEntry.name) + " differs from the central directory";
            }
            ullNext =
                stEntry.ullOffset + LOCAL_SIZE + name.size() + UPDATE_LoadLe16(aucHead + 28) + stEntry.ulCompressed;
            if ((usFlags & FLAG_DESCRIPTOR) != 0) {
                unsigned char aucSig[4];
                if (!ReadAt(ullNext, aucSig, sizeof(aucSig))) {
                    return "entry " + Shown(stEntry.name) + " runs past the end of the file";
                }
                ullNext += UPDATE_LoadLe32(aucSig) == SIG_DESCRIPTOR ? 16 : 12;
            }
        }
        if (ullNext != stEnd.ulDirOffset) {
            return "data between the entries and the central directory";
        }
        return "";
    }

    // What the entries unpack to, as the central directory (which the local
    // headers agree with) gives it.
    std::string CheckSizes(const std::vector<ENTRY_S> &entries)
    {
        const uint64_t ullBound = std::min(UNPACKED_MAX, m_ullRoom);
        uint64_t ullTotal = 0;
        for (const ENTRY_S &stEntry : entries) {
            const uint64_t ullUnpacked = stEntry.ulUnpacked;
            if (ullUnpacked > RATIO_FLOOR && ullUnpacked > RATIO_MAX * std::max<uint64_t>(stEntry.ulCompressed, 1)) {
                return UPDATE_Format("entry %s unpacks to %llu bytes from %u, more than %llu times its size",
                                     Shown(stEntry.name).c_str(), static_cast<unsigned long long>(ullUnpacked),
                                     static_cast<unsigned>(stEntry.ulCompressed),
                                     static_cast<unsigned long long>(RATIO_MAX));
            }
            ullTotal += ullUnpacked;
            m_ullLargest = std::max(m_ullLargest, ullUnpacked);
        }
        if (ullTotal > ullBound) {
            return UPDATE_Format("the entries unpack to %llu bytes, more than %llu (the most an archive may unpack "
                                 "to, or the room left in %s)",
                                 static_cast<unsigned long long>(ullTotal), static_cast<unsigned long long>(ullBound),
                                 TMP_FOLDER);
        }
        return "";
    }

    static bool IsSafeName(const std::string &name)
    {
        if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find('\0') != std::string::npos) {
            return false;
        }
        size_t ulStart = 0;
        for (;;) {
            size_t ulEnd = name.find_first_of("/\\", ulStart);
            size_t ulLen = (ulEnd == std::string::npos ? name.size() : ulEnd) - ulStart;
            if (name.compare(ulStart, ulLen, "..") == 0) {
                return false;
            }
            if (ulEnd == std::string::npos) {
                return true;
            }
            ulStart = ulEnd + 1;
        }
    }

    static std::string Shown(const std::string &name)
    {
        std::string shown(name);
        std::replace(shown.begin(), shown.end(), '\0', '?');
        return UPDATE_EscapeControl(shown.c_str());
    }

    UniqueFd m_fd;
    uint64_t m_ullSize = 0;
    uint64_t m_ullRoom;
    uint64_t m_ullLargest = 0;
    bool m_bTooLarge = false;
};

uint64_t TmpRoom()
{
    struct statvfs stFs = {};
    return statvfs(TMP_FOLDER, &stFs) == 0 ? static_cast<uint64_t>(stFs.f_bavail) * stFs.f_frsize : 0;
}

}  // namespace

int UPDATE_CheckCustomArchive(const char *pszArchive, uint64_t *pullLargest, std::string *pReason)
{
    return UPDATE_CheckArchiveIn(pszArchive, TmpRoom(), pullLargest, pReason);
}

int UPDATE_CheckArchiveIn(const char *pszArchive, uint64_t ullRoom, uint64_t *pullLargest, std::string *pReason)
{
    Archive archive(pszArchive, ullRoom);
    std::string reason = archive.Check();
    if (reason.empty()) {
        if (pullLargest != nullptr) {
            *pullLargest = archive.Largest();
        }
        return 0;
    }
    UPDATE_LOG_FILE("Custom file %s refused: %s.", pszArchive, reason.c_str());
    if (pReason != nullptr) {
        *pReason = reason;
    }
    return archive.TooLarge() ? UPDATE_ARCHIVE_TOO_LARGE : -1;
}
