// The flashcp applet: erases the blocks a byte range of a file needs on an
// MTD device, writes the range there and reads it back to compare.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/io.h"
#include "common/log.h"
#include "common/mtd.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"

namespace {

// Bytes moved per step, and the size of both buffers that the main routine allocates; CopyPass
// relies on the two being equal.
constexpr size_t CHUNK_SIZE = 8192;

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

void PrintUsage(const char *pszName)
{
    // Pending standard output goes out first, so that the usage text on standard error appears
    // after it.
    fflush(stdout);
    fprintf(stderr, "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n", pszName);
    fflush(stderr);
}

// Unsigned 32-bit number with automatic base; the whole word must be the number.
bool ParseU32(const char *pszText, uint32_t *pulValue)
{
    const char *p = pszText;
    // Blanks are skipped here, not left to strtoull, so that the sign test below sees the first
    // real character.
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    // strtoull accepts a minus sign and negates the value in unsigned arithmetic, so
    // "-18446744073709551615" would pass as 1.
    if (*p == '\0' || *p == '-' || *p == '+') {
        return false;
    }
    errno = 0;
    char *pszEnd = nullptr;
    // Base 0 reads the prefix: "0x20000" gives 131072, "010" is octal and gives 8.
    unsigned long long ullValue = strtoull(p, &pszEnd, 0);
    // Rejects overflow of the 64-bit parse, trailing text such as "12k", and values above 32 bits.
    // A word without digits leaves the end pointer at its first character and fails the same way.
    if (errno != 0 || *pszEnd != '\0' || ullValue > UINT32_MAX) {
        return false;
    }
    *pulValue = static_cast<uint32_t>(ullValue);
    return true;
}

void ShowProgress(const char *pszLabel, unsigned long ulCurrent, unsigned long ulTotal)
{
    // The total can be 0 in a copy pass, since a range under 1024 bytes is 0 KiB; it then shows
    // 0%.
    unsigned uiPercent =
        ulTotal == 0 ? 0u : static_cast<unsigned>(static_cast<unsigned long long>(ulCurrent) * 100 / ulTotal);
    printf("\r%s: %lu/%lu (%u%%) ", pszLabel, ulCurrent, ulTotal, uiPercent);
    fflush(nullptr);
}

void EndProgress()
{
    putchar('\n');
    fflush(stdout);
}

void EraseRange(int iDevFd, const FLASHCP_ARGS_S &stArgs, uint32_t ulEraseSize)
{
    // Rounded up, so a partly filled last block is erased too: 200000 bytes with blocks of 131072
    // need 2. The sum is taken in 64 bits because a length near 4 GiB would overflow it. The count
    // assumes that the flash offset starts a block.
    const unsigned long ulBlocks =
        static_cast<unsigned long>((static_cast<unsigned long long>(stArgs.ulLength) + ulEraseSize - 1) / ulEraseSize);
    FLASH_ERASE_INFO_S stErase = {stArgs.ulFlashOffset, ulEraseSize};
    for (unsigned long ulBlock = 1; ulBlock <= ulBlocks; ++ulBlock) {
        ShowProgress("Erasing block", ulBlock, ulBlocks);
        if (UPDATE_MtdErase(iDevFd, stErase) != 0) {
            UPDATE_AppletDie("erase error at 0x%llx on %s (error %s)\n", static_cast<unsigned long long>(stErase.ulStart),
                             stArgs.pszDevice, strerror(errno));
        }
        // Advanced only after a successful erase, so the error text above names the block that
        // failed.
        stErase.ulStart += ulEraseSize;
    }
    EndProgress();
}

// One pass over the range: write it (bVerify false) or read it back and
// compare (bVerify true).
void CopyPass(int iFileFd, int iDevFd, const FLASHCP_ARGS_S &stArgs, bool bVerify, unsigned char *pucData,
              unsigned char *pucFlash)
{
    const char *pszLabel = bVerify ? "Verifying kb" : "Writing kb";
    // Both descriptors are positioned anew in each pass, because the write pass leaves them at the
    // end of the range and the verify pass must start at its beginning.
    UPDATE_LseekOrDie(iFileFd, static_cast<off_t>(stArgs.ulFileOffset), SEEK_SET);
    UPDATE_LseekOrDie(iDevFd, static_cast<off_t>(stArgs.ulFlashOffset), SEEK_SET);
    // Bytes finished, counted from the start of the range; the error texts print this count, not
    // the absolute position on the device.
    unsigned long ulDone = 0;
    while (ulDone < stArgs.ulLength) {
        // The last chunk may be shorter: 20000 bytes go as 8192, 8192 and 3616.
        size_t ulChunk = stArgs.ulLength - ulDone < CHUNK_SIZE ? stArgs.ulLength - ulDone : CHUNK_SIZE;
        ShowProgress(pszLabel, ulDone / 1024, stArgs.ulLength / 1024);
        UPDATE_ReadOrDie(iFileFd, pucData, ulChunk);
        if (!bVerify) {
            // Cleared so that a short write that sets no error is not reported with the cause of
            // an older failure.
            errno = 0;
            ssize_t written = UPDATE_FullWrite(iDevFd, pucData, ulChunk);
            if (written != static_cast<ssize_t>(ulChunk)) {
                UPDATE_AppletDie("write error at 0x%lx on %s, write returned %d (error %s)\n", ulDone, stArgs.pszDevice,
                                 static_cast<int>(written), strerror(errno));
            }
        } else {
            UPDATE_ReadOrDie(iDevFd, pucFlash, ulChunk);
            if (memcmp(pucData, pucFlash, ulChunk) != 0) {
                UPDATE_AppletDie("verification mismatch at 0x%lx\n", ulDone);
            }
        }
        ulDone += ulChunk;
    }
    EndProgress();
}

}  // namespace

int UPDATE_FlashcpParseArgs(int argc, char *argv[], FLASHCP_ARGS_S *pstArgs)
{
    *pstArgs = FLASHCP_ARGS_S{};
    const char *pszName = argc > 0 && argv[0] != nullptr ? argv[0] : "flashcp";
    // Zero, rather than 1, makes the C library's getopt reset its internal scan state as well.
    optind = 0;  // a fresh scan on every call
    int iOpt;
    // The leading colon keeps getopt from printing its own messages and makes a missing value
    // return ':', which lands in the default case.
    while ((iOpt = getopt(argc, argv, ":hg:l:o:")) != -1) {
        uint32_t *pulTarget = nullptr;
        switch (iOpt) {
        case 'g':
            pulTarget = &pstArgs->ulFileOffset;
            break;
        case 'l':
            pulTarget = &pstArgs->ulLength;
            break;
        case 'o':
            pulTarget = &pstArgs->ulFlashOffset;
            break;
        default:  // -h, an unknown letter, a missing value
            PrintUsage(pszName);
            return -1;
        }
        // Only the three number options get here, each with its target set. A repeated option
        // overwrites the earlier value.
        if (!ParseU32(optarg, pulTarget)) {
            UPDATE_AppletError("invalid number '%s'\n", optarg);
            return -1;
        }
    }
    // The first word left after the options is the file and the second the device; a missing one
    // stays null, and further words are ignored.
    if (optind < argc) {
        pstArgs->pszFile = argv[optind];
    }
    if (optind + 1 < argc) {
        pstArgs->pszDevice = argv[optind + 1];
    }
    return 0;
}

int UPDATE_FlashcpMain(int argc, char *argv[])
{
    Buffer data(static_cast<unsigned char *>(UPDATE_MallocOrDie(CHUNK_SIZE)));
    Buffer flash(static_cast<unsigned char *>(UPDATE_MallocOrDie(CHUNK_SIZE)));

    FLASHCP_ARGS_S stArgs;
    if (UPDATE_FlashcpParseArgs(argc, argv, &stArgs) != 0) {
        return 1;
    }

    UniqueFd fileFd(UPDATE_OpenOrDie(stArgs.pszFile, O_RDONLY));
    struct stat stFile = {};
    if (fstat(fileFd.get(), &stFile) != 0) {
        UPDATE_AppletDie("can't stat '%s' (error %s)\n", stArgs.pszFile, strerror(errno));
    }
    UniqueFd devFd(UPDATE_OpenOrDie(stArgs.pszDevice, O_RDWR | O_SYNC));

    UPDATE_MTD_INFO_S stInfo = {};
    // An erase size of 0 is refused because EraseRange divides by it.
    if (UPDATE_MtdGetInfo(devFd.get(), &stInfo) != 0 || stInfo.ulEraseSize == 0) {
        UPDATE_AppletDie("%s is not a MTD flash device\n", stArgs.pszDevice);
    }
    // Settled before the erase, since all three steps below take their extent from this length. An
    // explicit "-l 0" also means the whole file; for an empty file the length stays 0 and nothing
    // is erased or written.
    if (stArgs.ulLength == 0) {
        // Without this test the cast would cut the size to 32 bits: a 5 GiB file would be taken as
        // 1 GiB.
        if (static_cast<unsigned long long>(stFile.st_size) > UINT32_MAX) {
            UPDATE_AppletDie("'%s' is too large\n", stArgs.pszFile);
        }
        stArgs.ulLength = static_cast<uint32_t>(stFile.st_size);
    }

    // The order matters: flash must be erased before it is programmed, and the comparison needs
    // the finished write. A failure in any step ends the process, so reaching the return means the
    // range compared equal.
    EraseRange(devFd.get(), stArgs, stInfo.ulEraseSize);
    CopyPass(fileFd.get(), devFd.get(), stArgs, false, data.get(), flash.get());
    CopyPass(fileFd.get(), devFd.get(), stArgs, true, data.get(), flash.get());
    return 0;
}
