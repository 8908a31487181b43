// The boards this updater knows. Only profile 7 with layout 7 is selected;
// the others are carried as data.
#include <cstring>

#include "flash/flash.h"
#include "package/package.h"

namespace {

// Ties a profile to the id it is looked up by; the search compares iId, not the position in the
// table. The table of these is not const because UPDATE_InitBoard writes pstLayout into the entry
// it selects.
struct BOARD_PAIR_S {
    int iId;
    UPDATE_BOARD_S stBoard;
};

// The same pairing for layouts. These stay const: a profile only points at its layout, so nothing
// is copied or changed when the two are joined.
struct LAYOUT_PAIR_S {
    int iId;
    UPDATE_FLASH_LAYOUT_S stLayout;
};

// Every mapping a profile does not name is index 0 with no device.
BOARD_PAIR_S g_astBoards[] = {
    {0, {.ulSpare = 1, .ulFlashType = UPDATE_FLASH_NAND, .ulSupportMask = 0x0FF, .stUboot = {0, "/dev/mtd1"},
     .stLogoZh = {1, "/dev/mtd2"}, .stConfig = {2, "/dev/mtd3"}, .stKernel = {3, "/dev/mtd4"},
     .stProgram = {4, "/dev/mtd5"}, .stActiveX = {5, "/dev/mtd6"}, .stCustom = {9, "/dev/mtd7"}}},
    {1, {.ulSpare = 1, .ulFlashType = UPDATE_FLASH_NAND, .ulSupportMask = 0x01F, .stUboot = {0, "/dev/mtd1"},
     .stLogoZh = {1, "/dev/mtd2"}, .stConfig = {2, "/dev/mtd3"}, .stKernel = {3, "/dev/mtd4"},
     .stProgram = {4, "/dev/mtd5"}, .stCustom = {9, "/dev/mtd6"}}},
    {2, {.ulSpare = 1, .ulFlashType = UPDATE_FLASH_NAND, .ulSupportMask = 0x01F, .stUboot = {0, "/dev/mtd1"},
     .stLogoZh = {1, "/dev/mtd2"}, .stConfig = {2, "/dev/mtd3"}, .stKernel = {3, "/dev/mtd4"},
     .stProgram = {4, "/dev/mtd5"}, .stActiveX = {5, "/dev/mtd6"}, .stCustom = {9, "/dev/mtd7"}}},
    {3, {.ulSpare = 0, .ulFlashType = UPDATE_FLASH_NOR, .ulSupportMask = 0x7FF, .stUboot = {0, "/dev/mtd1"},
     .stLogoZh = {1, "/dev/mtd2"}, .stConfig = {2, "/dev/mtd3"}, .stKernel = {3, "/dev/mtd4"},
     .stProgram = {4, "/dev/mtd5"}, .stActiveX = {5, "/dev/mtd6"}, .stCustom = {9, "/dev/mtd8"},
     .stLogoEn = {1, "/dev/mtd2"}, .stLogoNon = {7, "/dev/mtd2"}, .stSlaveUboot = {11, "/dev/mtd9"},
     .stSlaveKernel = {12, "/dev/mtd10"}, .stSlaveProgram = {13, "/dev/mtd11"}}},
    {4, {.ulSpare = 1, .ulFlashType = UPDATE_FLASH_NOR, .ulSupportMask = 0x0FF, .stUboot = {0, "/dev/mtd1"},
     .stLogoZh = {1, "/dev/mtd2"}, .stConfig = {2, "/dev/mtd3"}, .stKernel = {3, "/dev/mtd4"},
     .stProgram = {4, "/dev/mtd5"}, .stActiveX = {5, "/dev/mtd7"}, .stCustom = {9, "/dev/mtd8"},
     .stLogoEn = {1, "/dev/mtd2"}, .stLogoNon = {7, "/dev/mtd2"}}},
    {5, {.ulSpare = 1, .ulFlashType = UPDATE_FLASH_NOR, .ulSupportMask = 0x107F,
     .stPartTable = {0, "/dev/parttable"}, .stUboot = {1, "/dev/sda1"}, .stLogoZh = {10, "/dev/bootlogo_zh"},
     .stConfig = {2, "/dev/sda7"}, .stKernel = {3, "/dev/sda3"}, .stProgram = {4, "/dev/sda8"},
     .stActiveX = {5, "/dev/sda6"}, .stLogoEn = {6, "/dev/bootlogo_en"}, .stLogoNon = {7, "/dev/bootlogo_non"},
     .stSlaveKernel = {14, "/dev/sda5"}}},
    {6, {.ulSpare = 1, .ulFlashType = UPDATE_FLASH_NAND, .ulSupportMask = 0x8FF, .stUboot = {0, "/dev/mtd1"},
     .stConfig = {2, "/dev/mtd3"}, .stKernel = {3, "/dev/mtd4"}, .stProgram = {4, "/dev/mtd5"},
     .stActiveX = {5, "/dev/mtd6"}, .stCustom = {9, "/dev/mtd7"}, .stTvConfig = {14, "/dev/mtd9"}}},
    {7, {.ulSpare = 1, .ulFlashType = UPDATE_FLASH_NAND, .ulSupportMask = 0x7FF, .stUboot = {0, "/dev/mtd1"},
     .stLogoZh = {1, "/dev/mtd2"}, .stConfig = {2, "/dev/mtd3"}, .stKernel = {3, "/dev/mtd4"},
     .stProgram = {4, "/dev/mtd5"}, .stActiveX = {5, "/dev/mtd6"}, .stCustom = {9, "/dev/mtd8"},
     .stLogoEn = {1, "/dev/mtd2"}, .stLogoNon = {7, "/dev/mtd2"}, .stSlaveUboot = {11, "/dev/mtd9"},
     .stSlaveKernel = {12, "/dev/mtd10"}, .stSlaveProgram = {13, "/dev/mtd11"}}},
    {8, {.ulSpare = 1, .ulFlashType = UPDATE_FLASH_NAND, .ulSupportMask = 0x0FF, .stUboot = {0, "/dev/mtd1"},
     .stLogoZh = {1, "/dev/mtd2"}, .stConfig = {2, "/dev/mtd3"}, .stKernel = {3, "/dev/mtd4"},
     .stProgram = {4, "/dev/mtd5"}, .stActiveX = {5, "/dev/mtd6"}, .stCustom = {9, "/dev/mtd7"}}},
};

// Fills a partition record by position, so the argument order must match the field order of
// UPDATE_FLASH_PART_S.
#define PART(name, off, size, blk, flag) {name, off, size, blk, flag}
// Keeps the place of a partition that a layout lacks. Records are found by index, so dropping an
// EMPTY would shift all later ones: the Chinese logo is at index 12 in each layout, whether or not
// slave partitions stand before it. Its size of 0 adds nothing to a sum of sizes.
#define EMPTY {"", 0, 0, 0, 0}

// Block sizes in bytes: 0x20000 is 131072 (128 KiB) and 0x10000 is 65536 (64 KiB).
constexpr uint32_t B128K = 0x20000;
constexpr uint32_t B64K = 0x10000;

// Records stand in index order, not in flash order: in layout 7 the logos follow program_slave
// here but lie between env and config on the chip. That layout has no gaps, so resizing one
// partition means moving its neighbours: env ends at 0xC0000 + 0x80000 = 0x140000, where the first
// logo starts, and program_slave ends at 0x77C0000 + 0x840000 = 0x8000000, the chip's size. In
// layouts 2 and 4 the logos lie inside env's range: 0x41000 to 0x4FFFF shares the single 64 KiB
// block at 0x40000 with env, so erasing that block loses them all.
const LAYOUT_PAIR_S g_astLayouts[] = {
    {0, {{
        PART("chip", 0x0, 0x8000000, B128K, 1),
        PART("uboot", 0x0, 0xC0000, B128K, 1),
        PART("env", 0xC0000, 0x80000, B128K, 1),
        PART("config", 0x200000, 0x800000, B128K, 1),
        PART("kernel", 0xA00000, 0x800000, B128K, 1),
        PART("program", 0x1200000, 0x6880000, B128K, 1),
        PART("ActiveX", 0x7B00000, 0x500000, B128K, 1),
        PART("backenv", 0x7AA0000, 0x20000, B128K, 1),
        PART("custom", 0x7AC0000, 0x40000, B128K, 1),
        EMPTY, EMPTY, EMPTY,
        PART("bootlogo_zh.gz", 0x1C0000, 0x40000, B128K, 0),
        PART("bootlogo_en.gz", 0x180000, 0x40000, B128K, 0),
        PART("bootlogo_non.gz", 0x140000, 0x40000, B128K, 0),
        EMPTY, EMPTY,
        PART("erasecnt", 0x7A80000, 0x20000, B128K, 1),
    }}},
    {1, {{
        PART("chip", 0x0, 0x8000000, B128K, 1),
        PART("uboot", 0x0, 0xC0000, B128K, 1),
        PART("env", 0xC0000, 0x80000, B128K, 1),
        PART("config", 0x200000, 0xA00000, B128K, 1),
        PART("kernel", 0xC00000, 0x800000, B128K, 1),
        PART("program", 0x1400000, 0x5F80000, B128K, 1),
        PART("ActiveX", 0x7400000, 0xC00000, B128K, 1),
        PART("backenv", 0x73A0000, 0x20000, B128K, 1),
        PART("custom", 0x73C0000, 0x40000, B128K, 1),
        EMPTY, EMPTY, EMPTY,
        PART("bootlogo_zh.gz", 0x1C0000, 0x40000, B128K, 0),
        PART("bootlogo_en.gz", 0x180000, 0x40000, B128K, 0),
        PART("bootlogo_non.gz", 0x140000, 0x40000, B128K, 0),
        EMPTY, EMPTY,
        PART("erasecnt", 0x7380000, 0x20000, B128K, 1),
    }}},
    {2, {{
        PART("chip", 0x0, 0x1000000, B64K, 1),
        PART("uboot", 0x0, 0x40000, B64K, 1),
        PART("env", 0x40000, 0x10000, B64K, 1),
        PART("config", 0x50000, 0x60000, B64K, 1),
        PART("kernel", 0xB0000, 0x1B0000, B64K, 1),
        PART("program", 0x260000, 0xC80000, B64K, 1),
        PART("ActiveX", 0xF00000, 0x100000, B64K, 1),
        PART("backenv", 0xEE0000, 0x10000, B64K, 1),
        PART("custom", 0xEF0000, 0x10000, B64K, 1),
        EMPTY, EMPTY, EMPTY,
        PART("bootlogo_zh.gz", 0x41000, 0x5000, B64K, 0),
        PART("bootlogo_en.gz", 0x46000, 0x5000, B64K, 0),
        PART("bootlogo_non.gz", 0x4B000, 0x5000, B64K, 0),
        EMPTY, EMPTY, EMPTY,
    }}},
    {3, {{
        PART("chip", 0x0, 0x2000000, B64K, 1),
        PART("uboot", 0x0, 0x60000, B64K, 1),
        PART("env", 0x60000, 0x10000, B64K, 1),
        PART("config", 0xA0000, 0x1D0000, B64K, 1),
        PART("kernel", 0x270000, 0x300000, B64K, 1),
        PART("program", 0x570000, 0xF50000, B64K, 1),
        PART("ActiveX", 0x14E0000, 0x200000, B64K, 1),
        PART("backenv", 0x14C0000, 0x10000, B64K, 1),
        PART("custom", 0x14D0000, 0x10000, B64K, 1),
        PART("uboot_slave", 0x16E0000, 0x20000, B64K, 1),
        PART("kernel_slave", 0x1700000, 0x300000, B64K, 1),
        PART("program_slave", 0x1A00000, 0x600000, B64K, 1),
        PART("bootlogo_zh.gz", 0x70000, 0x10000, B64K, 1),
        PART("bootlogo_en.gz", 0x80000, 0x10000, B64K, 1),
        PART("bootlogo_non.gz", 0x90000, 0x10000, B64K, 1),
        EMPTY, EMPTY, EMPTY,
    }}},
    {4, {{
        PART("chip", 0x0, 0x800000, B64K, 1),
        PART("uboot", 0x0, 0x40000, B64K, 1),
        PART("env", 0x40000, 0x10000, B64K, 1),
        PART("config", 0x50000, 0x60000, B64K, 1),
        PART("kernel", 0xB0000, 0x150000, B64K, 1),
        PART("program", 0x200000, 0x600000, B64K, 1),
        EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY,
        PART("bootlogo_zh.gz", 0x41000, 0x5000, B64K, 0),
        PART("bootlogo_en.gz", 0x46000, 0x5000, B64K, 0),
        PART("bootlogo_non.gz", 0x4B000, 0x5000, B64K, 0),
        EMPTY, EMPTY, EMPTY,
    }}},
    {5, {{
        PART("ssd_or_emmc", 0x0, 0x0, B128K, 1),
        PART("boot", 0x100000, 0x4000000, B128K, 1),
        PART("env", 0x4100000, 0x100000, B128K, 1),
        PART("cfg", 0x1C300000, 0x40000000, B128K, 1),
        PART("kernel", 0x4200000, 0x8000000, B128K, 1),
        PART("program", 0x80000000, 0x40000000, B128K, 1),
        PART("ActiveX", 0x14300000, 0x8000000, B128K, 1),
        PART("backenv", 0xC200000, 0x100000, B128K, 1),
        PART("custom", 0x5C600000, 0x100000, B128K, 0),
        EMPTY,
        PART("kernel_slave", 0xC300000, 0x8000000, B128K, 1),
        EMPTY,
        PART("bootlogo_zh.gz", 0x5C400000, 0x100000, B128K, 0),
        PART("bootlogo_en.gz", 0x5C300000, 0x100000, B128K, 0),
        PART("bootlogo_non.gz", 0x5C500000, 0x100000, B128K, 0),
        EMPTY, EMPTY, EMPTY,
    }}},
    {6, {{
        PART("chip", 0x1C0000, 0x7E40000, B128K, 1),
        PART("uboot", 0x1C0000, 0x480000, B128K, 1),
        PART("fenv", 0x840000, 0x80000, B128K, 1),
        PART("config", 0xA40000, 0x800000, B128K, 1),
        PART("kernel", 0x1240000, 0x1200000, B128K, 1),
        PART("program", 0x2440000, 0x4500000, B128K, 1),
        PART("ActiveX", 0x7400000, 0xC00000, B128K, 1),
        PART("backenv", 0x6960000, 0x20000, B128K, 1),
        PART("custom", 0x7380000, 0x80000, B128K, 1),
        EMPTY, EMPTY, EMPTY,
        PART("bootlogo_zh.gz", 0x9C0000, 0x80000, B128K, 0),
        PART("bootlogo_en.gz", 0x940000, 0x80000, B128K, 0),
        PART("bootlogo_non.gz", 0x8C0000, 0x80000, B128K, 0),
        PART("env", 0x640000, 0x200000, B128K, 1),
        PART("tvconfig", 0x6980000, 0xA00000, B128K, 1),
        PART("erasecnt", 0x6940000, 0x20000, B128K, 1),
    }}},
    {7, {{
        PART("chip", 0x0000000, 0x8000000, B128K, 1),
        PART("uboot", 0x0000000, 0x00C0000, B128K, 1),
        PART("env", 0x00C0000, 0x0080000, B128K, 1),
        PART("config", 0x02C0000, 0x0A00000, B128K, 1),
        PART("kernel", 0x0CC0000, 0x0800000, B128K, 1),
        PART("program", 0x14C0000, 0x55E0000, B128K, 1),
        PART("ActiveX", 0x6AC0000, 0x0800000, B128K, 1),
        PART("backenv", 0x72C0000, 0x0080000, B128K, 1),
        PART("custom", 0x7340000, 0x0100000, B128K, 1),
        PART("uboot_slave", 0x7440000, 0x0080000, B128K, 1),
        PART("kernel_slave", 0x74C0000, 0x0300000, B128K, 1),
        PART("program_slave", 0x77C0000, 0x0840000, B128K, 1),
        PART("bootlogo_zh.gz", 0x0140000, 0x0080000, B128K, 0),
        PART("bootlogo_en.gz", 0x01C0000, 0x0080000, B128K, 0),
        PART("bootlogo_non.gz", 0x0240000, 0x0080000, B128K, 0),
        EMPTY, EMPTY,
        PART("erasecnt", 0x6AA0000, 0x0020000, B128K, 1),
    }}},
    {8, {{
        PART("chip", 0x0, 0x8000000, B128K, 1),
        PART("uboot", 0x0, 0xC0000, B128K, 1),
        PART("fenv", 0x140000, 0x80000, B128K, 1),
        PART("config", 0x340000, 0xA00000, B128K, 1),
        PART("kernel", 0xD40000, 0x800000, B128K, 1),
        PART("program", 0x1EC0000, 0x6140000, B128K, 1),
        PART("ActiveX", 0x1540000, 0x7E0000, B128K, 1),
        PART("backenv", 0x1D40000, 0x80000, B128K, 1),
        PART("custom", 0x1DC0000, 0x100000, B128K, 1),
        EMPTY, EMPTY, EMPTY,
        PART("bootlogo_zh.gz", 0x1C0000, 0x80000, B128K, 0),
        PART("bootlogo_en.gz", 0x240000, 0x80000, B128K, 0),
        PART("bootlogo_non.gz", 0x2C0000, 0x80000, B128K, 0),
        PART("env", 0xC0000, 0x80000, B128K, 1),
        EMPTY,
        PART("erasecnt", 0x1D20000, 0x20000, B128K, 1),
    }}},
};

#undef PART
#undef EMPTY

// One count bounds the searches of both tables, so a profile and a layout have to be added
// together.
constexpr int PAIR_COUNT = 9;
// This and the next check stop the build when a table and PAIR_COUNT disagree; a smaller table
// would otherwise be read past its end, and the extra entries of a larger one would never be
// found.
static_assert(sizeof(g_astBoards) / sizeof(g_astBoards[0]) == PAIR_COUNT, "nine profiles");
static_assert(sizeof(g_astLayouts) / sizeof(g_astLayouts[0]) == PAIR_COUNT, "nine layouts");
// A field added to or widened in the record stops the build here instead of silently changing its
// size.
static_assert(sizeof(UPDATE_FLASH_PART_S) == 32, "partition record is 32 bytes");

// Gives a writable pointer into the table, which UPDATE_InitBoard needs to attach the layout. The
// first entry with the id wins, so ids must stay unique; an unknown id gives null.
UPDATE_BOARD_S *FindBoard(int iId)
{
    for (int i = 0; i < PAIR_COUNT; ++i) {
        if (g_astBoards[i].iId == iId) {
            return &g_astBoards[i].stBoard;
        }
    }
    return nullptr;
}

}  // namespace

// The read-only view of FindBoard, null for an unknown id. UPDATE_InitBoard attaches a layout to
// the selected profile only, so do not count on pstLayout in the others.
const UPDATE_BOARD_S *UPDATE_GetBoard(int iId)
{
    return FindBoard(iId);
}

// Searches by id as FindBoard does, and gives null when no layout has it. The result stays valid
// for the whole run.
const UPDATE_FLASH_LAYOUT_S *UPDATE_GetFlashLayout(int iId)
{
    for (int i = 0; i < PAIR_COUNT; ++i) {
        if (g_astLayouts[i].iId == iId) {
            return &g_astLayouts[i].stLayout;
        }
    }
    return nullptr;
}

const UPDATE_BOARD_S *UPDATE_SelectedBoard()
{
    // Linked once, before any reader sees it; read-only from then on.
    static const UPDATE_BOARD_S *const s_pstBoard = [] {
        constexpr int SELECTED_ID = 7;
        UPDATE_BOARD_S *pstBoard = FindBoard(SELECTED_ID);
        const UPDATE_FLASH_LAYOUT_S *pstLayout = UPDATE_GetFlashLayout(SELECTED_ID);
        if (pstBoard == nullptr || pstLayout == nullptr) {
            return static_cast<UPDATE_BOARD_S *>(nullptr);
        }
        pstBoard->pstLayout = pstLayout;
        return pstBoard;
    }();
    return s_pstBoard;
}

int UPDATE_InitBoard(const UPDATE_BOARD_S **ppstBoard)
{
    const UPDATE_BOARD_S *pstBoard = UPDATE_SelectedBoard();
    if (pstBoard == nullptr || ppstBoard == nullptr) {
        return -1;
    }
    *ppstBoard = pstBoard;
    return 0;
}

// Adds the head and the full size of each partition that is not left out below. For layout 7 the
// counted sizes come to 0x7EE0000 (133038080) bytes: the chip's 0x8000000 less env (0x80000),
// backenv (0x80000) and erasecnt (0x20000). The head is added to that.
uint64_t UPDATE_LargestPackage(const UPDATE_BOARD_S &stBoard)
{
    uint64_t ullBytes = UPDATE_PACKAGE_HEAD_SIZE;
    // The layout is tested in the loop condition, so a profile without one is not dereferenced and
    // gives the head size alone.
    for (int i = 0; stBoard.pstLayout != nullptr && i < UPDATE_FLASH_PART_NUM; ++i) {
        // The chip record spans the other partitions, so counting it would roughly double the sum.
        // A new partition that no package fills has to be listed here as well, or the bound grows
        // by its size.
        if (i != UPDATE_POS_CHIP && i != UPDATE_POS_ENV && i != UPDATE_POS_BACKENV && i != UPDATE_POS_ENV2 &&
            i != UPDATE_POS_ERASECNT) {
            ullBytes += stBoard.pstLayout->astPart[i].ulPartSize;
        }
    }
    return ullBytes;
}

// True when the mapping's device has exactly this name: "/dev/mtd1" does not match "/dev/mtd10". A
// null on either side gives false, even when both are null, so a mapping without a device matches
// nothing. A match does not single out one mapping, since several may share a device: in profile 7
// the three logos are all on "/dev/mtd2".
bool UPDATE_IsMapDev(const UPDATE_MTD_MAP_S &stMap, const char *pszDevName)
{
    return stMap.pszDevName != nullptr && pszDevName != nullptr && strcmp(stMap.pszDevName, pszDevName) == 0;
}
