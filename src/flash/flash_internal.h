// Internals of the flash module shared by its own sources and its tests: the
// writer of one write table row and of one mapping, the I/O helpers of the
// applets, the flashcp command line and the read-back check of the writer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/request.h"
#include "flash/flash.h"

// Writes one row when the pass bits ask for it: its step before, headline,
// image and failure text. 0 when written or not asked for, else the writer's
// result.
int UPDATE_WriteImageRow(UPDATE_DRIVER_CTX_S *pstCtx, const UPDATE_IMAGE_WRITE_S &stRow);

// Writes the image of one profile mapping from the package into its device,
// with the size of layout position iPos. An image the package does not carry
// (entry length 0) is skipped with a log line and counts as done, so that its
// partition is never erased for nothing, unless uiFlags holds
// UPDATE_IMAGE_ERASE_ONLY. UPDATE_IMAGE_READ_LINE_CONSOLE also shows the "read
// FileName" line on the console. 0, or the writer's result.
int UPDATE_WriteMapImage(const UPDATE_DRIVER_CTX_S *pstCtx, const UPDATE_MTD_MAP_S &stMap, int iPos,
                         uint32_t uiFlags);

// I/O helpers of the applets. The ...OrDie helpers print "update: ..." on
// standard error and end the process with status 1 on failure.
int UPDATE_OpenOrDie(const char *pszPath, int iFlags);
off_t UPDATE_LseekOrDie(int iFd, off_t offset, int iWhence);
void UPDATE_ReadOrDie(int iFd, void *pBuf, size_t ulCount);
// The answer iResult of the device request numbered uiRequest (common/mtd),
// or the end of the applet when it failed (negative).
int UPDATE_IoctlOrDie(int iResult, unsigned int uiRequest);
void *UPDATE_MallocOrDie(size_t ulSize);
// Prints "update: " and the message on standard error and exits with 1.
[[noreturn]] void UPDATE_AppletDie(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));

// The flashcp command line.
struct FLASHCP_ARGS_S {
    uint32_t ulFileOffset;
    uint32_t ulLength;  // 0: the whole file
    uint32_t ulFlashOffset;
    const char *pszFile;    // null when missing
    const char *pszDevice;  // null when missing
};

// Parses the words after the applet name (argv[0] is the applet name).
// Returns 0, or -1 after printing the usage text or a number error.
int UPDATE_FlashcpParseArgs(int argc, char *argv[], FLASHCP_ARGS_S *pstArgs);
// The flash_eraseall command line: the device is the first word after the
// applet name (null when there is none); further words are ignored. 0.
int UPDATE_FlashEraseallParseArgs(int argc, char *argv[], const char **ppszDevice);

// Where the writer put an image, for its read-back check.
enum FLASH_LAYOUT_E {
    FLASH_LAYOUT_AT_OFFSET,  // the bytes at ulFlashOffset of a device without bad blocks (NOR)
    FLASH_LAYOUT_PAGES,      // NAND pages from the start of the device in its good blocks, the last padded with 0xFF
    FLASH_LAYOUT_PAGES_OOB,  // the same, from records of a page and its out-of-band bytes
};

struct FLASH_WRITTEN_S {
    const char *pszDevice;
    const char *pszFile;
    uint32_t ulFileOffset;
    uint32_t ulFileLength;
    uint32_t ulFlashOffset;  // FLASH_LAYOUT_AT_OFFSET only
    FLASH_LAYOUT_E eLayout;
};

enum FLASH_COMPARE_E {
    FLASH_SAME = 0,
    FLASH_DIFFERS = -1,     // the first differing byte is logged
    FLASH_UNREADABLE = -2,  // the device or the image cannot be read (logged)
};
// Reads the image back from its device and compares it with the file's
// bytes.
int UPDATE_CompareWritten(const FLASH_WRITTEN_S &stImage);
// -1 after a log line when the good blocks of a NAND device cannot hold the
// image's pages; else 0 (also for a device that cannot be queried, which the
// write tool reports).
int UPDATE_CheckGoodBlocks(const FLASH_WRITTEN_S &stImage);

// Whether one image write can be done as planned, found before anything is
// erased.
enum FLASH_FIT_E {
    FLASH_FIT_OK,
    FLASH_FIT_COMMAND,     // a command line of the write breaks the runner's limits (reason)
    FLASH_FIT_TOO_BIG,     // the device's good blocks cannot hold the image
    FLASH_FIT_UNREADABLE,  // a block's state cannot be queried (logged)
};
struct FLASH_FIT_S {
    FLASH_FIT_E eVerdict = FLASH_FIT_OK;
    std::string reason;      // the broken limit
    uint64_t ullGood = 0;    // good blocks of the device now
    uint64_t ullNeeded = 0;  // blocks the image needs
    uint64_t ullUsable = 0;  // bytes of the image that the good blocks hold
};
// The good blocks of the image's NAND device as it counts them now, the
// blocks the image needs and the bytes they hold, into *pstFit: 0; 1 when
// the device cannot be queried (left to the write tool); -1 after a log line
// when a block's state cannot be had.
int UPDATE_CountGoodBlocks(const FLASH_WRITTEN_S &stImage, FLASH_FIT_S *pstFit);
// The pre-flight of one UPDATE_WriteFlash call: every command line it would
// run fits the runner's limits and, where the writer checks good blocks
// before writing, the device's good blocks hold the image now. 0, or -1
// with the verdict in *pstFit.
int UPDATE_CheckWriteFlash(const char *pszMtd, const char *pszFile, uint32_t ulFlashType, uint32_t ulFileOffset,
                           uint32_t ulFileLength, uint32_t ulFlashOffset, FLASH_FIT_S *pstFit);
