// The flash_eraseall applet (erases a whole MTD partition, skipping bad
// blocks and marking bad a NAND block that fails its erase) and the unlock
// of a NOR chip at the end of an update run.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/paths.h"
#include "common/io.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"

namespace {

void ShowEraseProgress(uint32_t ulEraseSize, uint32_t ulOffset, uint32_t ulSize)
{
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

    mtd_info_user stInfo = {};
    UPDATE_IoctlOrDie(fd.get(), MEMGETINFO, &stInfo);
    if (stInfo.erasesize == 0) {
        UPDATE_AppletDie("%s is not a MTD flash device\n", pszDevice);
    }
    const bool bNand = stInfo.type == MTD_NANDFLASH;
    bool bCheckBad = true;

    for (uint64_t ullOffset = 0; ullOffset < stInfo.size; ullOffset += stInfo.erasesize) {
        const auto ulOffset = static_cast<uint32_t>(ullOffset);
        if (bCheckBad) {
            loff_t llOffset = ulOffset;
            int iBad = ioctl(fd.get(), MEMGETBADBLOCK, &llOffset);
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
                if (bNand) {
                    UPDATE_AppletDie("bad block check not available\n");
                }
            }
        }
        ShowEraseProgress(stInfo.erasesize, ulOffset, stInfo.size);
        erase_info_user stErase = {ulOffset, stInfo.erasesize};
        if (ioctl(fd.get(), MEMERASE, &stErase) < 0) {
            // A NAND block that fails its erase is worn out: marked bad, it
            // is skipped by every later write and erase, and the partition
            // keeps its other blocks.
            if (!bNand || errno != EIO) {
                UPDATE_AppletDie("ioctl %#x failed (error %s)\n", static_cast<unsigned>(MEMERASE), strerror(errno));
            }
            printf("update: \nMarking bad block at 0x%08x (erase error %s)\n", ulOffset, strerror(EIO));
            fflush(stdout);
            loff_t llOffset = ulOffset;
            if (ioctl(fd.get(), MEMSETBADBLOCK, &llOffset) < 0) {
                UPDATE_AppletDie("MEMSETBADBLOCK error (error %s)\n", strerror(errno));
            }
        }
    }
    ShowEraseProgress(stInfo.erasesize, stInfo.size, stInfo.size);
    putchar('\n');
    fflush(stdout);
    return 0;
}

void UPDATE_UnlockFlash()
{
    if (g_pstUpdateBoard == nullptr || g_pstUpdateBoard->ulFlashType != UPDATE_FLASH_NOR) {
        return;
    }
    const char *pszChip = UPDATE_PATH_WHOLE_CHIP;
    UniqueFd fd(open(pszChip, O_RDWR | O_CLOEXEC));
    if (!fd) {
        UPDATE_LOG("failed to open %s, error %s!", pszChip, strerror(errno));
        return;
    }
    mtd_info_user stInfo = {};
    if (ioctl(fd.get(), MEMGETINFO, &stInfo) < 0) {
        UPDATE_LOG("failed to get mtd info, error %s", strerror(errno));
        return;
    }
    erase_info_user stRange = {0, stInfo.size};
    if (ioctl(fd.get(), MEMUNLOCK, &stRange) < 0) {
        UPDATE_LOG("failed to unlock flash, error %s", strerror(errno));
    } else {
        UPDATE_LOG("unlock flash success!");
    }
}
