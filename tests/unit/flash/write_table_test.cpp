#include <gtest/gtest.h>

#include "common/component.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"

namespace {

// Every image the single-image mode may fetch has a row that names its
// device and partition; on the selected board each of those partitions has a
// size, and every main-chip row of a component the board supports has a
// device to write.
TEST(WriteTable, EveryImageHasItsRow)
{
    ASSERT_NE(UPDATE_SelectedBoard(), nullptr);
    const UPDATE_BOARD_S &stBoard = *UPDATE_SelectedBoard();
    for (const UPDATE_COMPONENT_S &stComponent : UPDATE_ComponentRows()) {
        if (stComponent.pszSingleImage == nullptr) {
            continue;
        }
        const UPDATE_IMAGE_WRITE_S *pstRow = UPDATE_FindImageWrite(stComponent.ulBits);
        ASSERT_NE(pstRow, nullptr) << stComponent.pszSubImage;
        EXPECT_NE((stBoard.*pstRow->pMap).pszDevName, nullptr) << stComponent.pszSubImage;
        EXPECT_NE(stBoard.pstLayout->astPart[pstRow->iPos].ulPartSize, 0u) << stComponent.pszSubImage;
    }
    for (const UPDATE_IMAGE_WRITE_S &stRow : UPDATE_ImageWriteRows()) {
        EXPECT_NE(stRow.ulPassBits & stRow.ulComponent, 0u) << stRow.pszHeadline;
        if ((stBoard.ulSupportMask & stRow.ulComponent) != 0) {
            EXPECT_NE((stBoard.*stRow.pMap).pszDevName, nullptr) << stRow.pszHeadline;
        }
    }
}

}  // namespace
