// The MTD requests, with the kernel's own records of them (the same layout
// on 32-bit ARM and on a 64-bit host).
#include "common/mtd.h"

#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/io.h"

static_assert(sizeof(erase_info_user) == sizeof(FLASH_ERASE_INFO_S), "the erase request is two 32-bit words");
static_assert(sizeof(mtd_info_user) == 32, "the facts record of the MTD interface");

// Defined here so that users of the header get the numbers without the kernel's MTD header.
const unsigned int UPDATE_MTD_REQ_GETINFO = MEMGETINFO;
const unsigned int UPDATE_MTD_REQ_ERASE = MEMERASE;

namespace {

// Copies the range into the kernel's own record, so the two structs need not be cast into each
// other.
int Request(int iFd, unsigned long ulRequest, const FLASH_ERASE_INFO_S &stRange)
{
    erase_info_user stRequest = {stRange.ulStart, stRange.ulLength};
    return ioctl(iFd, ulRequest, &stRequest) < 0 ? -1 : 0;
}

// Hands back the raw ioctl result, because the bad-block query answers with a positive value; the
// callers reduce it to their own results.
int BlockRequest(int iFd, unsigned long ulRequest, uint64_t ullOffset)
{
    // The kernel takes the block's offset as a 64-bit value.
    __kernel_loff_t llOffset = static_cast<__kernel_loff_t>(ullOffset);
    return ioctl(iFd, ulRequest, &llOffset);
}

int SeekTo(int iFd, uint64_t ullOffset)
{
    return lseek(iFd, static_cast<off_t>(ullOffset), SEEK_SET) == static_cast<off_t>(ullOffset) ? 0 : -1;
}

}  // namespace

// Fills *pstInfo only on success; the values are listed in the field order of UPDATE_MTD_INFO_S,
// so a reordered struct needs this list changed too.
int UPDATE_MtdGetInfo(int iFd, UPDATE_MTD_INFO_S *pstInfo)
{
    mtd_info_user stInfo = {};
    if (ioctl(iFd, MEMGETINFO, &stInfo) < 0) {
        return -1;
    }
    *pstInfo = {stInfo.type, stInfo.size, stInfo.erasesize, stInfo.writesize, stInfo.oobsize};
    return 0;
}

int UPDATE_MtdErase(int iFd, const FLASH_ERASE_INFO_S &stErase)
{
    return Request(iFd, MEMERASE, stErase);
}

int UPDATE_MtdUnlock(int iFd, const FLASH_ERASE_INFO_S &stRange)
{
    return Request(iFd, MEMUNLOCK, stRange);
}

int UPDATE_MtdIsBad(int iFd, uint64_t ullOffset)
{
    const int iBad = BlockRequest(iFd, MEMGETBADBLOCK, ullOffset);
    return iBad < 0 ? -1 : iBad > 0 ? 1 : 0;
}

int UPDATE_MtdBadCount(int iFd)
{
    mtd_ecc_stats stStats = {};
    return ioctl(iFd, ECCGETSTATS, &stStats) < 0 ? -1 : static_cast<int>(stStats.badblocks + stStats.bbtblocks);
}

int UPDATE_MtdMarkBad(int iFd, uint64_t ullOffset)
{
    return BlockRequest(iFd, MEMSETBADBLOCK, ullOffset) < 0 ? -1 : 0;
}

// Moves the descriptor's shared file position, so threads using the same descriptor must not
// overlap their calls. A failed seek gives -2, which stays distinct from the -1 of a failed read.
ssize_t UPDATE_MtdRead(int iFd, uint64_t ullOffset, void *pBuf, size_t ulCount)
{
    if (SeekTo(iFd, ullOffset) != 0) {
        return UPDATE_MTD_SEEK_FAILED;
    }
    return UPDATE_FullRead(iFd, pBuf, ulCount);
}

int UPDATE_MtdWrite(int iFd, uint64_t ullOffset, const void *pBuf, size_t ulCount)
{
    if (SeekTo(iFd, ullOffset) != 0) {
        return UPDATE_MTD_SEEK_FAILED;
    }
    // Anything but the full count is a failure, yet part of the data may already be on the flash
    // by then.
    return UPDATE_FullWrite(iFd, pBuf, ulCount) == static_cast<ssize_t>(ulCount) ? 0 : -1;
}
