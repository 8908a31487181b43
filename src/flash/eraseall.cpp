// The flash_eraseall applet (erases a whole MTD partition, skipping bad
// blocks and marking bad a NAND block that fails its erase) and the unlock
// of a NOR chip at the end of an update run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/io.h"
#include "common/log.h"
#include "common/mtd.h"
#include "common/paths.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"

namespace {

// The leading carriage return redraws the same console line for each block; the newline comes from
// the caller after the last call.
void ShowEraseProgress(uint32_t ulEraseSize, uint32_t ulOffset, uint32_t ulSize)
{
    // The product is taken in 64 bits because 32 bits overflow once the offset passes about 41
    // MiB: 0x3000000 * 100 is over 5 billion. A size of 0 shows as 100% and avoids the division.
    unsigned uiPercent =
        ulSize == 0 ? 100u : static_cast<unsigned>(static_cast<unsigned long long>(ulOffset) * 100 / ulSize);
    printf("\rErasing %u Kibyte @ %x - %2u%% complete.", ulEraseSize / 1024, ulOffset, uiPercent);
    fflush(nullptr);
}

}  // namespace

int UPDATE_FlashEraseallParseArgs(int argc, char *argv[], const char **ppszDevice)
{
    *ppszDevice = argc > 1 ? argv[1] : nullptr;
    return 0;
}

int UPDATE_FlashEraseallMain(int argc, char *argv[])
{
    const char *pszDevice = nullptr;
    (void)UPDATE_FlashEraseallParseArgs(argc, argv, &pszDevice);
    UniqueFd fd(UPDATE_OpenOrDie(pszDevice, O_RDWR));
    struct stat stStat = {};
    if (fstat(fd.get(), &stStat) != 0 || !S_ISCHR(stStat.st_mode)) {
        UPDATE_AppletDie("%s: not a char device\n", pszDevice);
    }

    UPDATE_MTD_INFO_S stInfo = {};
    UPDATE_IoctlOrDie(UPDATE_MtdGetInfo(fd.get(), &stInfo), UPDATE_MTD_REQ_GETINFO);
    // The erase size is the step of the loop below; at 0 the offset would never advance.
    if (stInfo.ulEraseSize == 0) {
        UPDATE_AppletDie("%s is not a MTD flash device\n", pszDevice);
    }
    const bool bNand = stInfo.ucType == UPDATE_MTD_NAND;
    // Cleared when the driver reports the bad-block query as unsupported, so a chip that is not
    // NAND is asked only once.
    bool bCheckBad = true;

    // Counted in 64 bits so that the last step cannot wrap. With a size of 0xFFFFF000 and blocks
    // of 0x20000, the step after 0xFFFE0000 gives 0x100000000 and ends the loop; in 32 bits it
    // would give 0 and start over.
    for (uint64_t ullOffset = 0; ullOffset < stInfo.ulSize; ullOffset += stInfo.ulEraseSize) {
        const auto ulOffset = static_cast<uint32_t>(ullOffset);
        if (bCheckBad) {
            const int iBad = UPDATE_MtdIsBad(fd.get(), ulOffset);
            if (iBad > 0) {
                printf("update: \nSkipping bad block at 0x%08x\n", ulOffset);
                fflush(stdout);
                continue;
            }
            if (iBad < 0) {
                if (errno != EOPNOTSUPP) {
                    UPDATE_AppletDie("MEMGETBADBLOCK error (error %s)\n", strerror(errno));
                }
                bCheckBad = false;
                // Erasing NAND blindly could wipe the factory bad-block marks, so the applet stops
                // before this block is touched. Other chip types go on without the check.
                if (bNand) {
                    UPDATE_AppletDie("bad block check not available\n");
                }
            }
        }
        ShowEraseProgress(stInfo.ulEraseSize, ulOffset, stInfo.ulSize);
        const int iErase = UPDATE_MtdErase(fd.get(), {ulOffset, stInfo.ulEraseSize});
        if (iErase != 0) {
            // A NAND block that fails its erase is worn out: marked bad, it
            // is skipped by every later write and erase, and the partition
            // keeps its other blocks.
            if (!bNand || errno != EIO) {
                UPDATE_IoctlOrDie(iErase, UPDATE_MTD_REQ_ERASE);
            }
            printf("update: \nMarking bad block at 0x%08x (erase error %s)\n", ulOffset, strerror(EIO));
            fflush(stdout);
            if (UPDATE_MtdMarkBad(fd.get(), ulOffset) != 0) {
                UPDATE_AppletDie("MEMSETBADBLOCK error (error %s)\n", strerror(errno));
            }
        }
    }
    // The loop shows each offset before its erase and so stops short of 100%: four blocks of
    // 0x20000 end at 75%. This call passes the size as the offset to complete the line.
    ShowEraseProgress(stInfo.ulEraseSize, stInfo.ulSize, stInfo.ulSize);
    putchar('\n');
    fflush(stdout);
    return 0;
}

void UPDATE_UnlockFlash()
{
    const UPDATE_BOARD_S *pstBoard = UPDATE_SelectedBoard();
    if (pstBoard == nullptr || pstBoard->ulFlashType != UPDATE_FLASH_NOR) {
        return;
    }
    const char *pszChip = UPDATE_PATH_WHOLE_CHIP;
    UniqueFd fd(open(pszChip, O_RDWR | O_CLOEXEC));
    if (!fd) {
        UPDATE_LOG("failed to open %s, error %s!", pszChip, strerror(errno));
        return;
    }
    UPDATE_MTD_INFO_S stInfo = {};
    if (UPDATE_MtdGetInfo(fd.get(), &stInfo) != 0) {
        UPDATE_LOG("failed to get mtd info, error %s", strerror(errno));
        return;
    }
    if (UPDATE_MtdUnlock(fd.get(), {0, stInfo.ulSize}) != 0) {
        UPDATE_LOG("failed to unlock flash, error %s", strerror(errno));
    } else {
        UPDATE_LOG("unlock flash success!");
    }
}
