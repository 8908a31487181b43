// Whether an image fits its partition, counting the blocks a NAND chip may
// lose to wear.
#include "flash/flash.h"

namespace {

constexpr uint64_t RESERVE_PERCENT = 2;

}  // namespace

uint32_t UPDATE_PartReserveBlocks(const UPDATE_FLASH_PART_S &stPart, uint32_t ulFlashType)
{
    if (ulFlashType != UPDATE_FLASH_NAND || stPart.ulBlockSize == 0) {
        return 0;
    }
    const uint64_t ullBlocks = stPart.ulPartSize / stPart.ulBlockSize;
    return static_cast<uint32_t>((ullBlocks * RESERVE_PERCENT + 99) / 100);
}

uint64_t UPDATE_PartCapacity(const UPDATE_FLASH_PART_S &stPart, uint32_t ulFlashType)
{
    if (ulFlashType != UPDATE_FLASH_NAND || stPart.ulBlockSize == 0) {
        return stPart.ulPartSize;
    }
    const uint64_t ullBlocks = stPart.ulPartSize / stPart.ulBlockSize;
    return (ullBlocks - UPDATE_PartReserveBlocks(stPart, ulFlashType)) * stPart.ulBlockSize;
}
