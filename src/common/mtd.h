// MTD character devices (/dev/mtdN) through the kernel's MTD requests: the
// device's facts, erasing, the bad-block marks, unlocking, and reading and
// writing at an offset. Every flash request of the updater and its applets
// goes through here. Nothing prints: a failure returns -1 (or the named
// result) with errno as the failed call left it, and the caller reports it
// in its own words.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Flash types of UPDATE_MTD_INFO_S::ucType.
inline constexpr uint8_t UPDATE_MTD_NOR = 3;
inline constexpr uint8_t UPDATE_MTD_NAND = 4;

// The driver's facts of a device.
struct UPDATE_MTD_INFO_S {
    uint8_t ucType;
    uint32_t ulSize;       // bytes of the device
    uint32_t ulEraseSize;  // bytes of an erase block
    uint32_t ulWriteSize;  // bytes of a page, the smallest write (1 on NOR)
    uint32_t ulOobSize;    // out-of-band bytes of a page
};

// An erase or unlock request: the first byte and the number of bytes.
struct FLASH_ERASE_INFO_S {
    uint32_t ulStart;
    uint32_t ulLength;
};

// The request numbers of the facts and of an erase, for the messages that
// name a failed request.
extern const unsigned int UPDATE_MTD_REQ_GETINFO;
extern const unsigned int UPDATE_MTD_REQ_ERASE;

// The facts of the device open on iFd: 0, or -1.
int UPDATE_MtdGetInfo(int iFd, UPDATE_MTD_INFO_S *pstInfo);
// Erases the blocks of the range: 0, or -1.
int UPDATE_MtdErase(int iFd, const FLASH_ERASE_INFO_S &stErase);
// Lifts the write protection of the range: 0, or -1.
int UPDATE_MtdUnlock(int iFd, const FLASH_ERASE_INFO_S &stRange);
// 1 when the block at ullOffset is marked bad, 0 when it is good, -1 when
// the driver cannot tell (errno EOPNOTSUPP: flash without bad blocks).
int UPDATE_MtdIsBad(int iFd, uint64_t ullOffset);
// The blocks of the device that the driver counts bad or keeps for its bad
// block table (ECCGETSTATS), marks made since it was set up included: the
// count, or -1 when the driver keeps no such count.
int UPDATE_MtdBadCount(int iFd);
// Marks the block at ullOffset bad: 0, or -1.
int UPDATE_MtdMarkBad(int iFd, uint64_t ullOffset);

// The result of a read or write whose seek to the offset failed.
inline constexpr int UPDATE_MTD_SEEK_FAILED = -2;
// Reads ulCount bytes at ullOffset: the count read (short only at the end
// of the device), -1 on a read error, UPDATE_MTD_SEEK_FAILED.
ssize_t UPDATE_MtdRead(int iFd, uint64_t ullOffset, void *pBuf, size_t ulCount);
// Writes all ulCount bytes at ullOffset: 0, -1 on a write error,
// UPDATE_MTD_SEEK_FAILED.
int UPDATE_MtdWrite(int iFd, uint64_t ullOffset, const void *pBuf, size_t ulCount);
