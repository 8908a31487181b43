// Package readers: version head, file table, data-area CRC, unpacking of one
// sub-image and the checks on where the package file lies.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/log.h"
#include "common/io.h"
#include "common/paths.h"
#include "common/util.h"
#include "package/package.h"
#include "package/package_internal.h"

namespace {

// Opens a package file, makes sure it is a regular file below 4 GiB, and then decodes its head,
// sums its data area or copies one range of it out. UPDATE_OpenPackage comes first and
// UPDATE_CheckPackageFile second, because the size found there bounds the decoding of the head.
// Bulk reads go through UPDATE_ReadRange, which reads at offsets and hands chunks to a callback,
// so the CRC and the unpacking share one loop and do not depend on the descriptor's position. The
// path functions at the end work on names and file systems and never open the package. Nothing is
// kept between calls.
constexpr uint32_t TMPFS_MAGIC_NUM = 0x01021994u;
// The top bit is set here, so this value is negative in a signed 32-bit word, while the tmpfs
// value stays positive. Comparisons have to be made on unsigned 32-bit values.
constexpr uint32_t RAMFS_MAGIC_NUM = 0x858458F6u;

using Buffer = std::unique_ptr<unsigned char[]>;

Buffer NewBuffer()
{
    // The nothrow form gives an empty Buffer when memory is short, so callers must test it before
    // use. The trailing parentheses zero the bytes.
    return Buffer(new (std::nothrow) unsigned char[UPDATE_PACKAGE_BUF_SIZE]());
}

}  // namespace

// Reads one raw table entry: the name first, then four little-endian words at bytes 128 to 143.
// The name is copied as it stands and may lack its NUL, so UPDATE_CheckFileEntry has to pass
// before it is used as a string.
void UPDATE_DecodeFileEntry(const unsigned char *pucRaw, UPDATE_FILE_ENTRY_S *pstEntry)
{
    memcpy(pstEntry->szFileName, pucRaw, UPDATE_FILE_NAME_SIZE);
    pstEntry->ulFileLength = UPDATE_LoadLe32(pucRaw + 128);
    pstEntry->ulFileOffset = UPDATE_LoadLe32(pucRaw + 132);
    pstEntry->ulFlashOffset = UPDATE_LoadLe32(pucRaw + 136);
    pstEntry->ulReserved = UPDATE_LoadLe32(pucRaw + 140);
}

// Mirror of UPDATE_DecodeFileEntry: both must keep the same offsets, or an entry written here
// reads back wrong. pucRaw needs room up to byte 143.
void UPDATE_EncodeFileEntry(const UPDATE_FILE_ENTRY_S *pstEntry, unsigned char *pucRaw)
{
    memcpy(pucRaw, pstEntry->szFileName, UPDATE_FILE_NAME_SIZE);
    UPDATE_StoreLe32(pstEntry->ulFileLength, pucRaw + 128);
    UPDATE_StoreLe32(pstEntry->ulFileOffset, pucRaw + 132);
    UPDATE_StoreLe32(pstEntry->ulFlashOffset, pucRaw + 136);
    UPDATE_StoreLe32(pstEntry->ulReserved, pucRaw + 140);
}

int UPDATE_OpenPackage(const char *pszPath)
{
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before its type could
    // be checked. The flag is cleared again once the file is open, and the refusal of anything but
    // a regular file is left to UPDATE_CheckPackageFile.
    int iFd = open(pszPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (iFd >= 0) {
        (void)fcntl(iFd, F_SETFL, fcntl(iFd, F_GETFL) & ~O_NONBLOCK);
    }
    return iFd;
}

// Works on the open descriptor and not on a path, so the file that is checked is the one that is
// read later. *pullSize is written only on success, *pReason only on failure.
int UPDATE_CheckPackageFile(int iFd, uint64_t *pullSize, std::string *pReason)
{
    struct stat stStat = {};
    if (fstat(iFd, &stStat) != 0) {
        *pReason = UPDATE_Format("cannot query the package file: %s", strerror(errno));
        return -1;
    }
    if (!S_ISREG(stStat.st_mode)) {
        *pReason = "the package is not a regular file";
        return -1;
    }
    const uint64_t ullSize = static_cast<uint64_t>(stStat.st_size);
    // Offsets and lengths in the table are 32-bit words. A file of 4294967295 bytes still passes,
    // one of 4294967296 is refused.
    if (ullSize > UINT32_MAX) {
        *pReason = UPDATE_Format("the package has %llu bytes; a package ends before 4 GiB",
                 static_cast<unsigned long long>(ullSize));
        return -1;
    }
    *pullSize = ullSize;
    return 0;
}

int UPDATE_CheckFileEntry(uint32_t ulIndex, const UPDATE_FILE_ENTRY_S *pstEntry, uint64_t ullFileSize,
                          std::string *pReason)
{
    // strnlen returns the full field size when it finds no NUL. This test comes before the
    // empty-entry exit, so an absent entry needs a terminated name too.
    if (strnlen(pstEntry->szFileName, UPDATE_FILE_NAME_SIZE) == UPDATE_FILE_NAME_SIZE) {
        *pReason = UPDATE_Format("the name of entry %u does not end inside its %u bytes", ulIndex,
                 UPDATE_FILE_NAME_SIZE);
        return -1;
    }
    // A length of zero marks an absent entry. Its offset has no meaning and is not checked, so an
    // all-zero entry passes.
    if (pstEntry->ulFileLength == 0) {
        return 0;
    }
    if (pstEntry->ulFileOffset < UPDATE_PACKAGE_HEAD_SIZE) {
        *pReason = UPDATE_Format("entry %u starts at %u, inside the head", ulIndex, pstEntry->ulFileOffset);
        return -1;
    }
    // The sum is made in 64 bits because it can wrap in 32: offset 4294967295 with length 2 would
    // become 1 and pass, but here it is 4294967297 and is refused. An entry that ends exactly at
    // the end of the file is accepted.
    if (static_cast<uint64_t>(pstEntry->ulFileOffset) + pstEntry->ulFileLength > ullFileSize) {
        *pReason = UPDATE_Format("entry %u (offset %u, length %u) runs past the end of the file (%llu bytes)",
                 ulIndex, pstEntry->ulFileOffset, pstEntry->ulFileLength,
                 static_cast<unsigned long long>(ullFileSize));
        return -1;
    }
    return 0;
}

// Both texts must hold a NUL inside their fields before they can be used as C strings. strnlen
// stops at the field's end, where strlen would run on into other memory.
int UPDATE_CheckHeadTexts(const char *pszVersionInfo, const char *pszCompatList)
{
    return strnlen(pszVersionInfo, UPDATE_VERSION_INFO_SIZE) < UPDATE_VERSION_INFO_SIZE &&
                   strnlen(pszCompatList, UPDATE_COMPAT_LIST_SIZE) < UPDATE_COMPAT_LIST_SIZE
               ? 0
               : -1;
}

// Decodes in file order and stops at the first fault, whose code tells the caller how far it got.
// pucRaw must be a buffer of the whole head size even for a shorter file, because the texts are
// copied before the size is looked at; ullFileSize tells how much of it came from the file.
int UPDATE_DecodePackageHead(const unsigned char *pucRaw, uint64_t ullFileSize, UPDATE_PACKAGE_HEAD_S *pstHead,
                             std::string *pReason)
{
    // Clearing first keeps the fields that are not reached, and the table entries behind
    // ulFileCount, at zero on every return.
    memset(pstHead, 0, sizeof(*pstHead));
    memcpy(pstHead->szVersionInfo, pucRaw, UPDATE_VERSION_INFO_SIZE);
    memcpy(pstHead->szCompatList, pucRaw + UPDATE_VERSION_INFO_SIZE, UPDATE_COMPAT_LIST_SIZE);
    if (ullFileSize < UPDATE_FILE_TABLE_OFFSET) {
        *pReason = UPDATE_Format("the file ends before the file count (%llu bytes)",
                 static_cast<unsigned long long>(ullFileSize));
        return UPDATE_HEAD_NO_COUNT;
    }
    pstHead->ulFileCount = UPDATE_LoadLe32(pucRaw + UPDATE_FILE_COUNT_OFFSET);
    // A table that would not end before the data area is refused like an
    // empty one.
    if (pstHead->ulFileCount == 0 || pstHead->ulFileCount > UPDATE_MAX_FILE_COUNT) {
        *pReason = UPDATE_Format("file count %u is not between 1 and %u", pstHead->ulFileCount,
                 UPDATE_MAX_FILE_COUNT);
        return UPDATE_HEAD_BAD_COUNT;
    }
    // A package without its whole head, or with an entry outside the data
    // area, is refused whole: a cut image must never be written as if whole.
    if (ullFileSize < UPDATE_PACKAGE_HEAD_SIZE) {
        *pReason = UPDATE_Format("the file ends inside the %u-byte package head (%llu bytes)",
                 UPDATE_PACKAGE_HEAD_SIZE, static_cast<unsigned long long>(ullFileSize));
        return UPDATE_HEAD_SHORT;
    }
    memcpy(pstHead->szFloor, pucRaw + UPDATE_FLOOR_OFFSET, UPDATE_FLOOR_SIZE);
    // The count was limited above, so i stays inside astFile. A bad entry ends the loop with its
    // own text in *pReason and leaves itself decoded in the head.
    for (uint32_t i = 0; i < pstHead->ulFileCount; ++i) {
        UPDATE_DecodeFileEntry(pucRaw + UPDATE_FILE_TABLE_OFFSET + i * UPDATE_FILE_ENTRY_SIZE, &pstHead->astFile[i]);
        if (UPDATE_CheckFileEntry(i, &pstHead->astFile[i], ullFileSize, pReason) != 0) {
            return UPDATE_HEAD_BAD_ENTRY;
        }
    }
    return UPDATE_HEAD_OK;
}

// Hands the range to fnChunk piece by piece: 10 bytes with a 4-byte buffer arrive as 4, 4 and 2 if
// the reads are full. Returns 0 at the end of the range or of the file, -1 on a read error, or the
// callback's own non-zero value. A caller that must tell a short file from a full range has to
// look at the byte count.
int UPDATE_ReadRange(int iFd, uint64_t ullFrom, uint64_t ullLength, unsigned char *pucBuf, size_t ulBufSize,
                     const UPDATE_CHUNK_FN &fnChunk, uint64_t *pullRead)
{
    uint64_t ullDone = 0;
    int iRet = 0;
    while (ullDone < ullLength) {
        // The comparison is made in 64 bits before the cast, so a length of UINT64_MAX, meaning up
        // to the end of the file, cannot be cut down to a small size_t.
        const size_t ulWant = ullLength - ullDone < ulBufSize ? static_cast<size_t>(ullLength - ullDone) : ulBufSize;
        ssize_t lGot = pread(iFd, pucBuf, ulWant, static_cast<off_t>(ullFrom + ullDone));
        // A signal that interrupts the read has moved no data, so the same offset is tried again.
        if (lGot < 0 && errno == EINTR) {
            continue;
        }
        if (lGot < 0) {
            iRet = -1;
            break;
        }
        if (lGot == 0) {
            break;  // the end of the file
        }
        // Counted before the callback runs, so *pullRead includes a chunk that the callback then
        // refuses.
        ullDone += static_cast<uint64_t>(lGot);
        iRet = fnChunk(pucBuf, static_cast<size_t>(lGot));
        if (iRet != 0) {
            break;
        }
    }
    if (pullRead != nullptr) {
        *pullRead = ullDone;
    }
    return iRet;
}

// *pulCrc is both the starting value and the result, so a sum can be carried on over several
// ranges. It is left unchanged when a read fails. The lambda never stops the loop, so a non-zero
// result here means a read error.
int UPDATE_CrcMpeg2Range(int iFd, uint64_t ullFrom, uint64_t ullLength, unsigned char *pucBuf, size_t ulBufSize,
                         uint32_t *pulCrc, uint64_t *pullRead)
{
    uint32_t ulCrc = *pulCrc;
    int iRet = UPDATE_ReadRange(
        iFd, ullFrom, ullLength, pucBuf, ulBufSize,
        [&ulCrc](const unsigned char *pucData, size_t ulLength) {
            ulCrc = UPDATE_CrcMpeg2(pucData, ulLength, ulCrc);
            return 0;
        },
        pullRead);
    if (iRet != 0) {
        return -1;
    }
    *pulCrc = ulCrc;
    return 0;
}

// Reads from the descriptor's current position, so it must stand at the start of the package: the
// version text comes first and the compatibility list follows directly. Only a negative read
// result counts as failure.
int UPDATE_ReadVersionHead(int iFd, char *pszVersionInfo, char *pszCompatList)
{
    if (UPDATE_FullRead(iFd, pszVersionInfo, UPDATE_VERSION_INFO_SIZE) < 0 ||
        UPDATE_FullRead(iFd, pszCompatList, UPDATE_COMPAT_LIST_SIZE) < 0) {
        UPDATE_LOG("Read version file failed!");
        return -1;
    }
    return 0;
}

// Returns a calloc'ed table that the caller must free, or null on failure. *pulFileCount is set
// only on success, and the pointer may be null.
UPDATE_FILE_ENTRY_S *UPDATE_ReadFileTable(const char *pszBinFile, uint32_t *pulFileCount)
{
    UniqueFd fd(UPDATE_OpenPackage(pszBinFile));
    if (!fd) {
        UPDATE_LOG("Get patifition failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    std::string reason;
    uint64_t ullFileSize = 0;
    if (UPDATE_CheckPackageFile(fd.get(), &ullFileSize, &reason) != 0) {
        UPDATE_LOG_FILE("%s", reason.c_str());
        UPDATE_LOG("Read image file failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    if (lseek(fd.get(), UPDATE_FILE_COUNT_OFFSET, SEEK_SET) < 0) {
        UPDATE_LOG("lseek image file failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    // The count and the table: the head from offset 2048 on. The texts in
    // front of them are not this reader's business and stay zero.
    unsigned char aucRaw[UPDATE_PACKAGE_HEAD_SIZE] = {};
    const size_t ulTail = UPDATE_PACKAGE_HEAD_SIZE - UPDATE_FILE_COUNT_OFFSET;
    const ssize_t lGot = UPDATE_FullRead(fd.get(), aucRaw + UPDATE_FILE_COUNT_OFFSET, ulTail);
    // The number of head bytes the file should hold. A file of 2100 bytes ends inside the head, so
    // 2100 - 2048 = 52 bytes are expected, and any other number means the file changed since its
    // size was taken. A file that ends at or before offset 2048 skips this comparison and is
    // refused by the decoder for its missing count.
    const uint64_t ullWant = ullFileSize < UPDATE_PACKAGE_HEAD_SIZE ? ullFileSize : UPDATE_PACKAGE_HEAD_SIZE;
    if (lGot < 0 || (ullWant > UPDATE_FILE_COUNT_OFFSET &&
                     static_cast<uint64_t>(lGot) != ullWant - UPDATE_FILE_COUNT_OFFSET)) {
        UPDATE_LOG("Read image file failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    UPDATE_PACKAGE_HEAD_S stHead;
    const int iFault = UPDATE_DecodePackageHead(aucRaw, ullFileSize, &stHead, &reason);
    // Without a usable count there is nothing to report, so these two faults leave before the
    // count is logged. The other faults are handled after that line.
    if (iFault == UPDATE_HEAD_NO_COUNT || iFault == UPDATE_HEAD_BAD_COUNT) {
        UPDATE_LOG("Read image file failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    UPDATE_LOG("sub image count %lu", static_cast<unsigned long>(stHead.ulFileCount));

    // Every position a profile can name is inside the table; those the
    // package does not fill stay zero (absent).
    UniqueFileTable table(
        static_cast<UPDATE_FILE_ENTRY_S *>(calloc(UPDATE_MAX_FILE_COUNT, sizeof(UPDATE_FILE_ENTRY_S))));
    if (!table) {
        UPDATE_LOG("malloc pstFileStruct failed.");
        return nullptr;
    }
    if (iFault == UPDATE_HEAD_BAD_ENTRY) {
        UPDATE_LOG_FILE("%s", reason.c_str());
    }
    if (iFault != UPDATE_HEAD_OK) {
        UPDATE_LOG("Read image file failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    // Entries behind the count are zero in stHead, so they arrive as absent ones.
    memcpy(table.get(), stHead.astFile, sizeof(stHead.astFile));
    // The names only ever reach log lines and the console: a control
    // character of the package's is shown escaped, never acted on.
    for (uint32_t i = 0; i < UPDATE_MAX_FILE_COUNT; ++i) {
        UPDATE_CopyField(table[i].szFileName, UPDATE_EscapeControl(table[i].szFileName).c_str());
    }
    if (pulFileCount != nullptr) {
        *pulFileCount = stHead.ulFileCount;
    }
    // Gives up ownership without freeing. On the early returns above, the UniqueFileTable still
    // holds the table and frees it.
    return table.release();
}

// Sums what lies behind the head and stores the result only on success. With a file that is
// exactly as long as the head no chunk arrives, and the result is the starting value 0xFFFFFFFF.
int UPDATE_CountCrc(int iFd, uint32_t *pulCrc)
{
    // Only a package file has an end to read to.
    std::string reason;
    uint64_t ullFileSize = 0;
    if (UPDATE_CheckPackageFile(iFd, &ullFileSize, &reason) != 0) {
        UPDATE_LOG_FILE("%s", reason.c_str());
        UPDATE_PRINT("read head file failed!");
        return -1;
    }
    Buffer buffer = NewBuffer();
    if (!buffer) {
        UPDATE_PRINT("malloc head memery failed!");
        return -1;
    }
    // Read at offsets, from the end of the head to the end of the file: there
    // is no position to seek to.
    uint32_t ulCrc = 0xFFFFFFFFu;
    if (UPDATE_CrcMpeg2Range(iFd, UPDATE_PACKAGE_HEAD_SIZE, UINT64_MAX, buffer.get(), UPDATE_PACKAGE_BUF_SIZE,
                             &ulCrc) != 0) {
        UPDATE_PRINT("read head file failed!");
        return -1;
    }
    *pulCrc = ulCrc;
    return 0;
}

// Returns -1 both for a different CRC and for a file that cannot be read; only the log tells them
// apart.
int UPDATE_CheckCrc(uint32_t ulCrcNum, const char *pszBinFile)
{
    UniqueFd fd(UPDATE_OpenPackage(pszBinFile));
    if (!fd) {
        UPDATE_LOG_FILE("open file %s failed!", pszBinFile);
        return -1;
    }
    uint32_t ulCount = 0;
    if (UPDATE_CountCrc(fd.get(), &ulCount) != 0) {
        fd.reset();
        UPDATE_LOG_FILE("Count crc failed!");
        return -1;
    }
    fd.reset();
    UPDATE_LOG_FILE("Read head crc: %u, count file crc: %u.", ulCrcNum, ulCount);
    return ulCrcNum == ulCount ? 0 : -1;
}

int UPDATE_UnpackFile(const char *pszBinFile, uint32_t ulFileOffset, uint32_t ulFileLength,
                      const char *pszUnpackFileName)
{
    // The buffer and the package come before the output file, because opening that one truncates
    // it. A failure up to there leaves an existing output file as it was.
    Buffer buffer = NewBuffer();
    if (!buffer) {
        UPDATE_PRINT("malloc head memery failed!");
        return -1;
    }
    UniqueFd in(UPDATE_OpenPackage(pszBinFile));
    std::string reason;
    uint64_t ullFileSize = 0;
    // Dropping the descriptor sends a file that is not a usable package through the same exit as
    // one that cannot be opened.
    if (in && UPDATE_CheckPackageFile(in.get(), &ullFileSize, &reason) != 0) {
        UPDATE_LOG_FILE("%s", reason.c_str());
        in.reset();
    }
    if (!in) {
        UPDATE_LOG("Get Binfile: %s failed", pszBinFile);
        return -1;
    }
    UniqueFd out(open(pszUnpackFileName, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
    if (!out) {
        UPDATE_LOG("open pszUnpackFileName file:%s. fail", pszUnpackFileName);
        return -1;
    }
    // A package that ends early gives what it holds.
    constexpr int WRITE_FAILED = 1;
    // WRITE_FAILED is positive so that it cannot be mistaken for the -1 of a read error. After
    // either failure the output file stays behind with the bytes written so far.
    int iRet = UPDATE_ReadRange(in.get(), ulFileOffset, ulFileLength, buffer.get(), UPDATE_PACKAGE_BUF_SIZE,
                                [&out](const unsigned char *pucData, size_t ulLength) {
                                    return UPDATE_FullWrite(out.get(), pucData, ulLength) ==
                                                   static_cast<ssize_t>(ulLength)
                                               ? 0
                                               : WRITE_FAILED;
                                });
    if (iRet == WRITE_FAILED) {
        UPDATE_LOG("write new file fail");
        return -1;
    }
    if (iRet != 0) {
        UPDATE_LOG("read bin file fail");
        return -1;
    }
    return 0;
}

// Returns 1 for a file held in memory, on tmpfs or ramfs, and 0 otherwise. A failed statfs gives 0
// as well, so UPDATE_NeedRelocate then asks for a move.
int UPDATE_CheckFileFs(const char *pszPath)
{
    struct statfs stFs;
    memset(&stFs, 0, sizeof(stFs));
    if (statfs(pszPath, &stFs) != 0) {
        UPDATE_LOG("update check fs of file %s error %s.", pszPath, strerror(errno));
        return 0;
    }
    // The magic is compared on its 32 bits: f_type is a signed word on
    // 32-bit machines.
    uint32_t ulType = static_cast<uint32_t>(stFs.f_type);
    if (ulType == TMPFS_MAGIC_NUM || ulType == RAMFS_MAGIC_NUM) {
        return 1;
    }
    UPDATE_LOG("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).", pszPath, static_cast<unsigned long>(ulType),
               static_cast<unsigned long>(TMPFS_MAGIC_NUM), static_cast<unsigned long>(RAMFS_MAGIC_NUM));
    return 0;
}

int UPDATE_NeedRelocate(const char *pszBinFile)
{
    // The paths are compared as text. Another spelling of the same path does not match and is
    // judged by its file system instead.
    if (strcmp(pszBinFile, UPDATE_PATH_PACKAGE) == 0) {
        return 0;
    }
    return UPDATE_CheckFileFs(pszBinFile) == 1 ? 0 : 1;
}

// Writes the part of the path in front of the file name, with its last slash: "/tmp/x/Program.bin"
// gives "/tmp/x/". A bare file name gives "." without a slash.
int UPDATE_GetBinFileDir(const char *pszBinFile, char *pszDir, size_t ulSize)
{
    // The shortest result is "." with its NUL, which takes two bytes.
    if (ulSize <= 1) {
        return -1;
    }
    // The folder of the very file that was checked: the package's updater
    // reads "Program.bin" in it, so that must be the path's last part.
    const char *pszSlash = strrchr(pszBinFile, '/');
    const char *pszName = pszSlash != nullptr ? pszSlash + 1 : pszBinFile;
    if (strcmp(pszName, UPDATE_PACKAGE_NAME) != 0) {
        UPDATE_LOG("update invalid bin file %s (no %s).", pszBinFile, UPDATE_PACKAGE_NAME);
        return -1;
    }
    size_t ulPrefix = static_cast<size_t>(pszName - pszBinFile);
    // Equality is refused too because the NUL needs a byte: a prefix of 7 characters needs a size
    // of at least 8.
    if (ulPrefix >= ulSize) {
        UPDATE_LOG("update invalid bin file %s (unexpected size %u, max %u).", pszBinFile,
                   static_cast<unsigned>(ulPrefix), static_cast<unsigned>(ulSize - 1));
        return -1;
    }
    if (ulPrefix == 0) {
        UPDATE_CopyField(pszDir, ulSize, ".");
    } else {
        memcpy(pszDir, pszBinFile, ulPrefix);
        pszDir[ulPrefix] = '\0';
    }
    return 0;
}
