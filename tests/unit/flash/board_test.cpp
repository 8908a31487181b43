/*
 * Checks the static board tables of the flash code: which ids have a board and a flash layout, and
 * the exact content of the pair that UPDATE_InitBoard selects. Device names, file indexes, offsets
 * and sizes are pinned as literals, so a changed table row must be changed here too. The selected
 * board points at its own layout, which ties the device checks and the partition checks to the
 * same id, 7.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "flash/flash.h"

namespace {

// Ids 0 to 8 are the nine pairs. 9 is the first id past the end, and -1 shows that a negative id
// also yields null instead of reading before the table.
TEST(Board, LookupsStopAtTheNinthPair)
{
    for (int id = 0; id <= 8; ++id) {
        EXPECT_NE(UPDATE_GetBoard(id), nullptr) << id;
        EXPECT_NE(UPDATE_GetFlashLayout(id), nullptr) << id;
    }
    for (int id : {-1, 9, 10, 1000}) {
        EXPECT_EQ(UPDATE_GetBoard(id), nullptr) << id;
        EXPECT_EQ(UPDATE_GetFlashLayout(id), nullptr) << id;
    }
}

TEST(Board, SelectedProfileSeven)
{
    const UPDATE_BOARD_S *pstBoard = nullptr;
    ASSERT_EQ(UPDATE_InitBoard(&pstBoard), 0);
    // Compared by address: the selection must hand out the table's own entry, not a copy.
    ASSERT_EQ(pstBoard, UPDATE_GetBoard(7));
    EXPECT_EQ(pstBoard->pstLayout, UPDATE_GetFlashLayout(7));
    EXPECT_EQ(pstBoard->ulSpare, 1u);
    EXPECT_EQ(pstBoard->ulFlashType, static_cast<uint32_t>(UPDATE_FLASH_NAND));
    EXPECT_EQ(pstBoard->ulSupportMask, 0x7FFu);

    struct {
        const UPDATE_MTD_MAP_S &map;
        uint32_t idx;
        const char *dev;
    } maps[] = {
        {pstBoard->stPartTable, 0, nullptr},     {pstBoard->stUboot, 0, "/dev/mtd1"},
        {pstBoard->stLogoZh, 1, "/dev/mtd2"},     {pstBoard->stConfig, 2, "/dev/mtd3"},
        {pstBoard->stKernel, 3, "/dev/mtd4"},     {pstBoard->stProgram, 4, "/dev/mtd5"},
        {pstBoard->stActiveX, 5, "/dev/mtd6"},    {pstBoard->stCustom, 9, "/dev/mtd8"},
        {pstBoard->stLogoEn, 1, "/dev/mtd2"},     {pstBoard->stLogoNon, 7, "/dev/mtd2"},
        {pstBoard->stSlaveUboot, 11, "/dev/mtd9"}, {pstBoard->stSlaveKernel, 12, "/dev/mtd10"},
        {pstBoard->stSlaveProgram, 13, "/dev/mtd11"}, {pstBoard->stTvConfig, 0, nullptr},
    };
    for (const auto &m : maps) {
        EXPECT_EQ(m.map.ulFileIdx, m.idx);
        if (m.dev == nullptr) {
            EXPECT_EQ(m.map.pszDevName, nullptr);
        } else {
            EXPECT_STREQ(m.map.pszDevName, m.dev);
        }
    }
    // A mapping without a device matches no name.
    EXPECT_FALSE(UPDATE_IsMapDev(pstBoard->stTvConfig, "/dev/mtd0"));
    // A missing device name must not be taken as equal to an empty one.
    EXPECT_FALSE(UPDATE_IsMapDev(pstBoard->stTvConfig, ""));
    EXPECT_TRUE(UPDATE_IsMapDev(pstBoard->stConfig, "/dev/mtd3"));
    // "/dev/mtd3" is a prefix of "/dev/mtd30", so the whole name has to be compared.
    EXPECT_FALSE(UPDATE_IsMapDev(pstBoard->stConfig, "/dev/mtd30"));
}

TEST(Board, LayoutSeven)
{
    const UPDATE_FLASH_LAYOUT_S *pstLayout = UPDATE_GetFlashLayout(7);
    ASSERT_NE(pstLayout, nullptr);
    // Rows stand in the index order of astPart, not by offset. By offset, the named parts after
    // "chip" cover 0 to 0x8000000 without gap or overlap: program ends at 0x14C0000 + 0x55E0000 =
    // 0x6AA0000, where erasecnt starts, and that ends at 0x6AC0000, where ActiveX starts. Resizing
    // one part therefore moves its neighbours.
    struct {
        const char *name;
        uint32_t off;
        uint32_t size;
        uint32_t flag;
    } want[UPDATE_FLASH_PART_NUM] = {
        {"chip", 0x0000000, 0x8000000, 1},          {"uboot", 0x0000000, 0x00C0000, 1},
        {"env", 0x00C0000, 0x0080000, 1},           {"config", 0x02C0000, 0x0A00000, 1},
        {"kernel", 0x0CC0000, 0x0800000, 1},        {"program", 0x14C0000, 0x55E0000, 1},
        {"ActiveX", 0x6AC0000, 0x0800000, 1},       {"backenv", 0x72C0000, 0x0080000, 1},
        {"custom", 0x7340000, 0x0100000, 1},        {"uboot_slave", 0x7440000, 0x0080000, 1},
        {"kernel_slave", 0x74C0000, 0x0300000, 1},  {"program_slave", 0x77C0000, 0x0840000, 1},
        {"bootlogo_zh.gz", 0x0140000, 0x0080000, 0}, {"bootlogo_en.gz", 0x01C0000, 0x0080000, 0},
        {"bootlogo_non.gz", 0x0240000, 0x0080000, 0}, {"", 0, 0, 0},
        {"", 0, 0, 0},                              {"erasecnt", 0x6AA0000, 0x0020000, 1},
    };
    for (int i = 0; i < UPDATE_FLASH_PART_NUM; ++i) {
        const UPDATE_FLASH_PART_S &p = pstLayout->astPart[i];
        SCOPED_TRACE(i);
        EXPECT_STREQ(p.szPartName, want[i].name);
        EXPECT_EQ(p.ulPartOffset, want[i].off);
        EXPECT_EQ(p.ulPartSize, want[i].size);
        EXPECT_EQ(p.ulPartFlag, want[i].flag);
        // Empty slots carry block size 0 as well.
        EXPECT_EQ(p.ulBlockSize, want[i].size != 0 ? 0x20000u : 0u);
    }
}

}  // namespace
