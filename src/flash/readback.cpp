// The read-back check of a written image: the device is read where the
// write put the image and compared with the image's bytes in the package,
// one erase block at a time, so that no second copy of the image is held.
//
// A NAND image lies from the start of its device in the good blocks, in the
// order the writer filled them: every block that the driver reports bad is
// skipped, whether it was bad before the write or marked bad during it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/io.h"
#include "common/log.h"
#include "common/mtd.h"
#include "flash/flash_internal.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct DEVICE_S {
    UniqueFd fd;
    UPDATE_MTD_INFO_S stInfo;
    bool bNoBadBlock = false;  // the driver counts no bad block: none needs asking about
};

// Opens the device and takes its facts: an empty reason, or why it cannot
// be read page by page.
const char *OpenDevice(const char *pszDevice, DEVICE_S *pstDev)
{
    pstDev->fd = UniqueFd(open(pszDevice, O_RDONLY | O_CLOEXEC));
    if (!pstDev->fd || UPDATE_MtdGetInfo(pstDev->fd.get(), &pstDev->stInfo) != 0 || pstDev->stInfo.ulEraseSize == 0) {
        return strerror(errno);
    }
    if (pstDev->stInfo.ulWriteSize == 0 || pstDev->stInfo.ulEraseSize % pstDev->stInfo.ulWriteSize != 0) {
        return "unusable geometry";
    }
    // Asking about each block reads its spare area on a chip without a bad
    // block table in memory; the driver's count, marks made by the erase
    // and the write included, spares that where it is 0.
    pstDev->bNoBadBlock = UPDATE_MtdBadCount(pstDev->fd.get()) == 0;
    return "";
}

// 1 for a bad block, 0 for a good one (also on flash without bad blocks),
// -1 when the driver cannot tell.
int IsBadBlock(const DEVICE_S &stDev, uint64_t ullOffset)
{
    if (stDev.bNoBadBlock) {
        return 0;
    }
    const int iBad = UPDATE_MtdIsBad(stDev.fd.get(), ullOffset);
    return iBad < 0 && errno == EOPNOTSUPP ? 0 : iBad;
}

// ulCount bytes at an offset of the image file or of the device.
bool ReadAt(int iFd, uint64_t ullOffset, unsigned char *pucBuf, size_t ulCount)
{
    return UPDATE_MtdRead(iFd, ullOffset, pucBuf, ulCount) == static_cast<ssize_t>(ulCount);
}

// Bytes of one page and its record in the image.
uint32_t RecordSize(const FLASH_WRITTEN_S &stImage, const UPDATE_MTD_INFO_S &stInfo)
{
    return stInfo.ulWriteSize + (stImage.eLayout == FLASH_LAYOUT_PAGES_OOB ? stInfo.ulOobSize : 0);
}

uint64_t PageCount(const FLASH_WRITTEN_S &stImage, const UPDATE_MTD_INFO_S &stInfo)
{
    const uint64_t ullRecord = RecordSize(stImage, stInfo);
    return (static_cast<uint64_t>(stImage.ulFileLength) + ullRecord - 1) / ullRecord;
}

int Differs(const FLASH_WRITTEN_S &stImage, uint64_t ullAt)
{
    UPDATE_LOG("read back %s: differs from the image at byte %llu of %u", stImage.pszDevice,
               static_cast<unsigned long long>(ullAt), static_cast<unsigned>(stImage.ulFileLength));
    return FLASH_DIFFERS;
}

// The image at a fixed offset of a device without bad blocks (NOR).
int CompareAtOffset(const FLASH_WRITTEN_S &stImage, const DEVICE_S &stDev, int iFileFd)
{
    const size_t ulChunk = stDev.stInfo.ulEraseSize;
    Bytes image(ulChunk);
    Bytes flash(ulChunk);
    for (uint64_t ullDone = 0; ullDone < stImage.ulFileLength;) {
        const size_t ulLen = static_cast<size_t>(std::min<uint64_t>(ulChunk, stImage.ulFileLength - ullDone));
        if (!ReadAt(iFileFd, stImage.ulFileOffset + ullDone, image.data(), ulLen)) {
            UPDATE_LOG("read back %s: cannot read the image from %s", stImage.pszDevice, stImage.pszFile);
            return FLASH_UNREADABLE;
        }
        if (!ReadAt(stDev.fd.get(), stImage.ulFlashOffset + ullDone, flash.data(), ulLen) ||
            memcmp(image.data(), flash.data(), ulLen) != 0) {
            return Differs(stImage, ullDone);
        }
        ullDone += ulLen;
    }
    return 0;
}

// The image's bytes in the package, mapped rather than copied: they are
// compared where the page cache holds them, and each part compared is let
// go again, so that no more than a run of them is resident at a time.
struct IMAGE_MAP_S {
    unsigned char *pucBase = nullptr;
    size_t ulSize = 0;
    size_t ulLead = 0;      // bytes of the first mapped page before the image
    size_t ulReleased = 0;  // mapped bytes let go
    ~IMAGE_MAP_S()
    {
        if (pucBase != nullptr) {
            (void)munmap(pucBase, ulSize);
        }
    }
};

// Maps the image: false when the file does not hold all of it (past its end
// a mapping faults instead of reading short) or cannot be mapped.
bool MapImage(const FLASH_WRITTEN_S &stImage, int iFileFd, IMAGE_MAP_S *pstMap)
{
    struct stat stFile;
    pstMap->ulLead = stImage.ulFileOffset % static_cast<size_t>(sysconf(_SC_PAGESIZE));
    pstMap->ulSize = pstMap->ulLead + stImage.ulFileLength;
    if (fstat(iFileFd, &stFile) != 0 ||
        static_cast<uint64_t>(stImage.ulFileOffset) + stImage.ulFileLength > static_cast<uint64_t>(stFile.st_size)) {
        return false;
    }
    void *pMap = mmap(nullptr, pstMap->ulSize, PROT_READ, MAP_SHARED, iFileFd,
                      static_cast<off_t>(stImage.ulFileOffset - pstMap->ulLead));
    pstMap->pucBase = pMap != MAP_FAILED ? static_cast<unsigned char *>(pMap) : nullptr;
    return pstMap->pucBase != nullptr;
}

// The image's bytes before ullFrom are compared: their pages leave this
// process (the page cache keeps them).
void ReleaseImage(IMAGE_MAP_S *pstMap, uint64_t ullFrom)
{
    const size_t ulPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t ulEnd = (pstMap->ulLead + static_cast<size_t>(ullFrom)) / ulPage * ulPage;
    if (ulEnd > pstMap->ulReleased) {
        (void)madvise(pstMap->pucBase + pstMap->ulReleased, ulEnd - pstMap->ulReleased, MADV_DONTNEED);
        pstMap->ulReleased = ulEnd;
    }
}

// True when ulCount bytes are all erased (0xFF): the padding of the last page.
bool Erased(const unsigned char *pucData, size_t ulCount)
{
    return ulCount == 0 || (pucData[0] == 0xFF && memcmp(pucData, pucData + 1, ulCount - 1) == 0);
}

// The image's pages from the start of a NAND device, in its good blocks:
// each good block is read whole in one call, as a plain read of the device
// takes it, and compared page by page with the image's bytes where they lie
// in the package. A difference ends the read-back in its block.
int ComparePages(const FLASH_WRITTEN_S &stImage, const DEVICE_S &stDev, int iFileFd)
{
    const UPDATE_MTD_INFO_S &stInfo = stDev.stInfo;
    const uint64_t ullPage = stInfo.ulWriteSize;
    const uint64_t ullRecord = RecordSize(stImage, stInfo);
    const uint64_t ullPerBlock = stInfo.ulEraseSize / ullPage;
    const uint64_t ullPages = PageCount(stImage, stInfo);
    IMAGE_MAP_S stMap;
    if (ullPages != 0 && !MapImage(stImage, iFileFd, &stMap)) {
        UPDATE_LOG("read back %s: cannot read the image from %s", stImage.pszDevice, stImage.pszFile);
        return FLASH_UNREADABLE;
    }
    // The same buffer for every image: the peak memory does not grow with it.
    Bytes flash(stInfo.ulEraseSize);
    uint64_t ullDone = 0;   // pages compared
    for (uint64_t ullWhere = 0; ullDone < ullPages; ullWhere += stInfo.ulEraseSize) {
        if (ullWhere + stInfo.ulEraseSize > stInfo.ulSize) {
            return Differs(stImage, ullDone * ullRecord);  // the image ran out of good blocks
        }
        const int iBad = IsBadBlock(stDev, ullWhere);
        if (iBad < 0) {
            UPDATE_LOG("read back %s: cannot query block 0x%llx: %s", stImage.pszDevice,
                       static_cast<unsigned long long>(ullWhere), strerror(errno));
            return FLASH_UNREADABLE;
        }
        if (iBad > 0) {
            continue;
        }
        const uint64_t ullCount = std::min(ullPerBlock, ullPages - ullDone);
        if (!ReadAt(stDev.fd.get(), ullWhere, flash.data(), static_cast<size_t>(ullCount * ullPage))) {
            return Differs(stImage, ullDone * ullRecord);
        }
        // Only the data of a page is compared: the driver fills in the ECC
        // of its out-of-band area.
        for (uint64_t ullAt = 0; ullAt < ullCount; ++ullAt) {
            const uint64_t ullFrom = (ullDone + ullAt) * ullRecord;
            const size_t ulHave = static_cast<size_t>(std::min(ullPage, stImage.ulFileLength - ullFrom));
            const unsigned char *pucFlash = flash.data() + ullAt * ullPage;
            if (memcmp(pucFlash, stMap.pucBase + stMap.ulLead + ullFrom, ulHave) != 0 ||
                !Erased(pucFlash + ulHave, static_cast<size_t>(ullPage) - ulHave)) {
                return Differs(stImage, ullFrom);
            }
        }
        ullDone += ullCount;
        ReleaseImage(&stMap, std::min<uint64_t>(ullDone * ullRecord, stImage.ulFileLength));
    }
    return 0;
}

}  // namespace

int UPDATE_CompareWritten(const FLASH_WRITTEN_S &stImage)
{
    DEVICE_S stDev;
    const char *pszWhy = OpenDevice(stImage.pszDevice, &stDev);
    if (*pszWhy != '\0') {
        UPDATE_LOG("cannot read back %s: %s", stImage.pszDevice, pszWhy);
        return FLASH_UNREADABLE;
    }
    UniqueFd fileFd(open(stImage.pszFile, O_RDONLY | O_CLOEXEC));
    if (!fileFd) {
        UPDATE_LOG("read back %s: cannot open %s: %s", stImage.pszDevice, stImage.pszFile, strerror(errno));
        return FLASH_UNREADABLE;
    }
    if (stImage.eLayout == FLASH_LAYOUT_AT_OFFSET) {
        return CompareAtOffset(stImage, stDev, fileFd.get());
    }
    return ComparePages(stImage, stDev, fileFd.get());
}

int UPDATE_CountGoodBlocks(const FLASH_WRITTEN_S &stImage, FLASH_FIT_S *pstFit)
{
    DEVICE_S stDev;
    if (*OpenDevice(stImage.pszDevice, &stDev) != '\0') {
        return 1;
    }
    const UPDATE_MTD_INFO_S &stInfo = stDev.stInfo;
    const uint64_t ullPerBlock = stInfo.ulEraseSize / stInfo.ulWriteSize;
    pstFit->ullNeeded = (PageCount(stImage, stInfo) + ullPerBlock - 1) / ullPerBlock;
    pstFit->ullGood = 0;
    for (uint64_t ullWhere = 0; ullWhere + stInfo.ulEraseSize <= stInfo.ulSize; ullWhere += stInfo.ulEraseSize) {
        const int iBad = IsBadBlock(stDev, ullWhere);
        if (iBad < 0) {
            UPDATE_LOG("cannot query block 0x%llx of %s: %s", static_cast<unsigned long long>(ullWhere),
                       stImage.pszDevice, strerror(errno));
            return -1;
        }
        pstFit->ullGood += iBad == 0 ? 1 : 0;
    }
    pstFit->ullUsable = pstFit->ullGood * ullPerBlock * RecordSize(stImage, stInfo);
    return 0;
}

int UPDATE_CheckGoodBlocks(const FLASH_WRITTEN_S &stImage)
{
    // A device that cannot be queried is left to the write tool, which
    // reports it.
    FLASH_FIT_S stFit;
    const int iRet = UPDATE_CountGoodBlocks(stImage, &stFit);
    if (iRet != 0) {
        return iRet < 0 ? -1 : 0;
    }
    if (stFit.ullGood < stFit.ullNeeded) {
        UPDATE_LOG("%s has %llu good blocks left: the image needs %llu", stImage.pszDevice,
                   static_cast<unsigned long long>(stFit.ullGood), static_cast<unsigned long long>(stFit.ullNeeded));
        return -1;
    }
    return 0;
}
