// Flash programming: board profiles and flash layouts, the flash writer,
// the single-image mode, the slave-chip images and the flash applets.
#pragma once

#include <cstdint>
#include <string>

#include "common/request.h"
#include "common/util.h"

enum UPDATE_FLASH_TYPE_E : uint32_t {
    UPDATE_FLASH_NOR = 1,   // written through the whole-chip device at absolute offsets
    UPDATE_FLASH_NAND = 2,  // each partition erased and written through its own device
};

// Where one image lives: its entry in the package file table and the device
// that receives it. A board without the image has index 0 and no device.
struct UPDATE_MTD_MAP_S {
    uint32_t ulFileIdx;
    const char *pszDevName;
};

struct UPDATE_FLASH_PART_S {
    char szPartName[16];
    uint32_t ulPartOffset;
    uint32_t ulPartSize;
    uint32_t ulBlockSize;
    uint32_t ulPartFlag;
};

// Positions of astPart.
enum UPDATE_FLASH_POS_E {
    UPDATE_POS_CHIP = 0,
    UPDATE_POS_UBOOT = 1,
    UPDATE_POS_ENV = 2,
    UPDATE_POS_CONFIG = 3,
    UPDATE_POS_KERNEL = 4,
    UPDATE_POS_PROGRAM = 5,
    UPDATE_POS_ACTIVEX = 6,
    UPDATE_POS_BACKENV = 7,
    UPDATE_POS_CUSTOM = 8,
    UPDATE_POS_SLAVE_UBOOT = 9,
    UPDATE_POS_SLAVE_KERNEL = 10,
    UPDATE_POS_SLAVE_PROGRAM = 11,
    UPDATE_POS_LOGO_ZH = 12,
    UPDATE_POS_LOGO_EN = 13,
    UPDATE_POS_LOGO_NON = 14,
    UPDATE_POS_ENV2 = 15,
    UPDATE_POS_TVCONFIG = 16,
    UPDATE_POS_ERASECNT = 17,
    UPDATE_FLASH_PART_NUM = 18,
};

struct UPDATE_FLASH_LAYOUT_S {
    UPDATE_FLASH_PART_S astPart[UPDATE_FLASH_PART_NUM];
};

// A mapping a profile does not name is index 0 with no device.
struct UPDATE_BOARD_S {
    uint32_t ulSpare;
    uint32_t ulFlashType;
    uint32_t ulSupportMask;
    UPDATE_MTD_MAP_S stPartTable = {0, nullptr};
    UPDATE_MTD_MAP_S stUboot = {0, nullptr};
    UPDATE_MTD_MAP_S stLogoZh = {0, nullptr};
    UPDATE_MTD_MAP_S stConfig = {0, nullptr};
    UPDATE_MTD_MAP_S stKernel = {0, nullptr};
    UPDATE_MTD_MAP_S stProgram = {0, nullptr};
    UPDATE_MTD_MAP_S stActiveX = {0, nullptr};
    UPDATE_MTD_MAP_S stCustom = {0, nullptr};
    UPDATE_MTD_MAP_S stLogoEn = {0, nullptr};
    UPDATE_MTD_MAP_S stLogoNon = {0, nullptr};
    UPDATE_MTD_MAP_S stSlaveUboot = {0, nullptr};
    UPDATE_MTD_MAP_S stSlaveKernel = {0, nullptr};
    UPDATE_MTD_MAP_S stSlaveProgram = {0, nullptr};
    UPDATE_MTD_MAP_S stTvConfig = {0, nullptr};
    const UPDATE_FLASH_LAYOUT_S *pstLayout = nullptr;
};

const UPDATE_BOARD_S *UPDATE_GetBoard(int iId);
const UPDATE_FLASH_LAYOUT_S *UPDATE_GetFlashLayout(int iId);
// The CPU of the boards these profiles describe (the device's, ARMv7): the
// package's updater is run on it.
#define UPDATE_BOARD_CPU "armv7"
// Profile 7 with layout 7, the one profile this updater runs on (fixed:
// nothing of the device chooses it), or null when either is missing. The
// steps of a run read it from the run; the applets and the command line,
// which have none, from here.
const UPDATE_BOARD_S *UPDATE_SelectedBoard();
// Stores the selected profile into *ppstBoard. 0, or -1 when it is missing.
int UPDATE_InitBoard(const UPDATE_BOARD_S **ppstBoard);
// The largest package the profile can take: the head and the partitions
// its images fill (not the whole chip, nor the environments).
uint64_t UPDATE_LargestPackage(const UPDATE_BOARD_S &stBoard);

// True when the mapping names this device; a mapping without a device
// matches nothing.
bool UPDATE_IsMapDev(const UPDATE_MTD_MAP_S &stMap, const char *pszDevName);

// Applets, entered with their own name as the first argument.
int UPDATE_FlashcpMain(int argc, char *argv[]);
int UPDATE_FlashEraseallMain(int argc, char *argv[]);
// Unlocks the whole chip on NOR boards; nothing to do on NAND.
void UPDATE_UnlockFlash();

// The write table: one row per image that a writing pass puts into flash, in
// the order written. Flags of a row (the first two also those of the writer
// of one mapping).
enum UPDATE_IMAGE_FLAG_E : uint32_t {
    UPDATE_IMAGE_READ_LINE_CONSOLE = 0x01,  // the "read FileName" line also goes to the console
    UPDATE_IMAGE_ERASE_ONLY = 0x02,         // written even when the package carries no image
    UPDATE_IMAGE_ENDS_UPDATE = 0x04,        // a failure ends the pass with the writer's result
    UPDATE_IMAGE_FAILED_LOG_ONLY = 0x08,    // the failure text goes to the log file only
    UPDATE_IMAGE_NEEDS_PARTITION = 0x10,    // written only where the layout partition has a size
    UPDATE_IMAGE_SLAVE_CHIP = 0x20,         // a row of the slave step
};

// One image of a writing pass.
struct UPDATE_IMAGE_WRITE_S {
    uint32_t ulComponent;                    // the image's own component bit
    uint32_t ulPassBits;                     // pass bits that ask for it
    UPDATE_MTD_MAP_S UPDATE_BOARD_S::*pMap;  // its profile mapping
    int iPos;                                // its layout partition
    void (*pfnBefore)();                     // a step before the headline, or null
    const char *pszHeadline;                 // log and console
    const char *pszFailed;                   // failure text, or null for none
    unsigned uiRateAfter;                    // progress published after the row, 0 for none
    uint32_t uiFlags;                        // UPDATE_IMAGE_FLAG_E
};

// The write table, in the order written.
UPDATE_ROWS_S<UPDATE_IMAGE_WRITE_S> UPDATE_ImageWriteRows();
// The row of the image of this component bit, or null.
const UPDATE_IMAGE_WRITE_S *UPDATE_FindImageWrite(uint32_t ulComponent);

// The images of a writing pass, from the write table: the main chip's, then
// (after the boot environment step) the slave chip's. Each writes the rows
// that the pass bits ask for and publishes their progress values. 0, or the
// result of the first failing image whose failure ends the update. The
// first failing main-chip image whose failure does not end the update (web,
// configuration) leaves its result in *piFailedOn: the pass goes on and
// fails at its end.
int UPDATE_WriteMainImages(UPDATE_DRIVER_CTX_S *pstCtx, int *piFailedOn);
// The pre-flight of a writing pass, before its first erase or tool run:
// every image that the pass bits ulBits would have written (the rows of
// both chips) lies inside the package, fits its partition's good blocks as
// the device counts them now, and every command line of its write can be
// built within the command runner's limits. Each image follows its own
// rule: one whose failure ends the update refuses the pass
// (UPDATE_ERR_PASS_REFUSED after the cause, image, partition and numbers,
// was logged and given to the status); one whose failure does not (web,
// configuration) is left out, its component bit in *pulLeftOut and its
// cause logged and given to the status, and the pass goes on. 0 otherwise.
int UPDATE_CheckPass(const UPDATE_DRIVER_CTX_S *pstCtx, uint32_t ulBits, uint32_t *pulLeftOut);
int UPDATE_UpdateSlaveImages(UPDATE_DRIVER_CTX_S *pstCtx);
// 1 when the update crosses the slave chip's generation boundary upwards
// (downwards), else 0, on the run's versions (of the acceptance check).
int UPDATE_NeedSlaveUbootUp(const UPDATE_RUN_S &stRun);
int UPDATE_NeedSlaveUbootDown(const UPDATE_RUN_S &stRun);

// The partitions that the run's writes (this process's and those of the
// package's updater it started) left erased or written in part: noted by the
// writer before a partition's erase, crossed off once its write has
// succeeded (and, where the writer reads it back, compared whole). UPDATE_GetIncomplete names them all ("kernel (/dev/mtd4),
// web (/dev/mtd6)") and returns how many of them the device needs to boot
// (kernel, program, boot loader, of either chip).
void UPDATE_NoteWriteStart(const char *pszMtd);
void UPDATE_NoteWriteDone(const char *pszMtd);
int UPDATE_GetIncomplete(std::string *pNames);

// Flash writer: erases and writes one image into its partition with the
// board's tools, retrying a failed write. 0, -1 when every attempt failed, or
// the erase's non-zero result. ulPartSize is not used.
int UPDATE_WriteFlash(const char *pszMtd, const char *pszFile, uint32_t ulPartSize, uint32_t ulFlashType,
                      uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset);
// The same for a file holding one image (single-image mode).
int UPDATE_WriteFlashSingle(const char *pszMtd, const char *pszFile, uint32_t ulPartSize, uint32_t ulFlashType,
                            uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset);

// The entries that have no mapping of their own, found relative to the web
// image's: the package's updater (Update.bin) and the customization archive.
inline uint32_t UPDATE_UpdaterFileIdx(const UPDATE_BOARD_S &stBoard)
{
    return stBoard.stActiveX.ulFileIdx + 3;
}
inline uint32_t UPDATE_CustomFileIdx(const UPDATE_BOARD_S &stBoard)
{
    return stBoard.stActiveX.ulFileIdx + 5;
}

// The bytes of a partition an image may fill: all of it on NOR; on NAND the
// good blocks that remain after the bad-block reserve (2% of the blocks,
// rounded up: the share that NAND vendors let a chip lose over its life),
// since the writer skips bad blocks and an image needs a good block for
// every block it spans.
uint64_t UPDATE_PartCapacity(const UPDATE_FLASH_PART_S &stPart, uint32_t ulFlashType);
// The NAND bad-block reserve of a partition, in blocks (0 on NOR).
uint32_t UPDATE_PartReserveBlocks(const UPDATE_FLASH_PART_S &stPart, uint32_t ulFlashType);
