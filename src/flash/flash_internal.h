// Internals of the flash module shared by its own sources and its tests: the
// write table, the writer of one mapping, the I/O helpers of the applets and
// the flashcp command line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/request.h"
#include "common/util.h"
#include "flash/flash.h"

// Flags of a write table row (and, the first two, of UPDATE_WriteMapImage).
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
int UPDATE_IoctlOrDie(int iFd, unsigned long ulRequest, void *pArg);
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
