// The boot loader environment copies on "/dev/mtd2" and "/dev/mtd7": each
// copy re-sealed with the CRC of its own data.
//
// The copies are rewritten one at a time: the main copy is erased, written
// and read back before the backup copy is touched, so that a power cut or a
// flash failure at any moment leaves at least one valid copy. A copy found
// erased (a run cut off between its erase and its write) holds no variables
// to seal: it is rebuilt from the other copy, and only when that copy's CRC
// shows its variables intact.
#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "common/io.h"
#include "common/log.h"
#include "common/mtd.h"
#include "common/paths.h"
#include "common/request.h"
#include "common/util.h"
#include "nvram/env_rule.h"
#include "nvram/nvram.h"
#include "package/package.h"

namespace {

constexpr uint32_t ENV_SIZE_LARGE = 0x80000;
constexpr uint32_t ENV_SIZE_SMALL = 0x20000;
constexpr uint32_t ENV_CRC_LEN = 4;

using EnvBuffer = std::unique_ptr<uint8_t[]>;

// One copy: its device, its name in the messages and its image.
struct ENV_COPY_S {
    const char *pszPath;
    const char *pszName;  // "Env" or "BakEnv"
    bool bBackup;
    UniqueFd fd;
    EnvBuffer pucEnv;
};

// The message of a failed seek to the start of a copy.
void SeekFailed()
{
    UPDATE_LOG("Failed to opt file postion");
}

// Reads the first ulSize bytes; a short read leaves the rest zero.
int ReadCopy(ENV_COPY_S *pstCopy, uint32_t ulSize)
{
    const ssize_t lRead = UPDATE_MtdRead(pstCopy->fd.get(), 0, pstCopy->pucEnv.get(), ulSize);
    if (lRead == UPDATE_MTD_SEEK_FAILED) {
        SeekFailed();
        return -1;
    }
    if (lRead < 0) {
        UPDATE_LOG("%s Failed to read flash", pstCopy->pszName);
        return -1;
    }
    return 0;
}

// CRC-32 of bytes 4 to ulSize-1, stored little-endian in bytes 0-3.
void SealCopy(uint8_t *pucEnv, uint32_t ulSize)
{
    UPDATE_StoreLe32(UPDATE_Crc32(0, pucEnv + ENV_CRC_LEN, ulSize - ENV_CRC_LEN), pucEnv);
}

bool IsErased(const uint8_t *pucEnv, uint32_t ulSize)
{
    for (uint32_t i = 0; i < ulSize; ++i) {
        if (pucEnv[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

// True when the stored CRC is right over either environment size: the
// running boot loader may have sealed the copy with the size it knows.
bool HasValidCrc(const uint8_t *pucEnv)
{
    static const uint32_t aulSizes[] = {ENV_SIZE_SMALL, ENV_SIZE_LARGE};
    const uint32_t ulStored = UPDATE_LoadLe32(pucEnv);
    for (uint32_t ulSize : aulSizes) {
        if (UPDATE_Crc32(0, pucEnv + ENV_CRC_LEN, ulSize - ENV_CRC_LEN) == ulStored) {
            return true;
        }
    }
    return false;
}

// An erased copy takes the other copy's data, when the other one is intact.
// 0, or -1 when there is nothing to rebuild it from.
int RebuildErased(ENV_COPY_S *pstErased, ENV_COPY_S *pstSource, uint32_t ulSize)
{
    if (IsErased(pstSource->pucEnv.get(), ulSize)) {
        UPDATE_LOG("%s and %s are both erased: no variables to seal", pstErased->pszName, pstSource->pszName);
        return -1;
    }
    // The whole large size is read: its CRC may cover more than ulSize.
    if (ReadCopy(pstSource, ENV_SIZE_LARGE) != 0) {
        return -1;
    }
    if (!HasValidCrc(pstSource->pucEnv.get())) {
        UPDATE_LOG("%s is erased and %s has no valid CRC: both are left as they are", pstErased->pszName,
                   pstSource->pszName);
        return -1;
    }
    memcpy(pstErased->pucEnv.get() + ENV_CRC_LEN, pstSource->pucEnv.get() + ENV_CRC_LEN, ulSize - ENV_CRC_LEN);
    UPDATE_LOG("%s is erased: rebuilt from %s", pstErased->pszName, pstSource->pszName);
    return 0;
}

// True when the first ulSize bytes of the device equal pucExpect.
bool ReadBackMatches(int iFd, const uint8_t *pucExpect, uint32_t ulSize)
{
    uint8_t aucChunk[4096];
    for (uint32_t ulDone = 0; ulDone < ulSize;) {
        const size_t ulLen = ulSize - ulDone < sizeof(aucChunk) ? ulSize - ulDone : sizeof(aucChunk);
        if (UPDATE_MtdRead(iFd, ulDone, aucChunk, ulLen) != static_cast<ssize_t>(ulLen) ||
            memcmp(aucChunk, pucExpect + ulDone, ulLen) != 0) {
            return false;
        }
        ulDone += static_cast<uint32_t>(ulLen);
    }
    return true;
}

// Erases the first ulSize bytes of the copy's partition, writes the sealed
// image there and reads it back.
int RewriteCopy(const ENV_COPY_S &stCopy, uint32_t ulSize)
{
    const int iFd = stCopy.fd.get();
    const FLASH_ERASE_INFO_S stFhEraseInfo = {0, ulSize};
    const int lRet = UPDATE_MtdErase(iFd, stFhEraseInfo);
    if (lRet != 0) {
        UPDATE_LOG("%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d", stCopy.pszName,
                   stFhEraseInfo.ulStart, stFhEraseInfo.ulLength, lRet);
        return -1;
    }
    const int iWrite = UPDATE_MtdWrite(iFd, 0, stCopy.pucEnv.get(), ulSize);
    if (iWrite == UPDATE_MTD_SEEK_FAILED) {
        SeekFailed();
        return -1;
    }
    if (iWrite != 0 || !ReadBackMatches(iFd, stCopy.pucEnv.get(), ulSize)) {
        if (stCopy.bBackup) {
            UPDATE_LOG_NOLF("Failed to wirte bakenv");
        } else {
            UPDATE_LOG("Failed to write env");
        }
        return -1;
    }
    return 0;
}

}  // namespace

uint32_t update_nvram_EnvSize(const char *pszImagePub)
{
    return update_nvram_ImageBefore2215(pszImagePub) ? ENV_SIZE_LARGE : ENV_SIZE_SMALL;
}

int update_nvram_UpdateEnvCrc(const UPDATE_RUN_S &stRun)
{
    const uint32_t ulSize = update_nvram_EnvSize(stRun.szImagePub);

    ENV_COPY_S astCopies[2] = {{UPDATE_PATH_ENV_MTD, "Env", false, {}, {}},
                               {UPDATE_PATH_BACKENV_MTD, "BakEnv", true, {}, {}}};
    ENV_COPY_S &stMain = astCopies[0];
    ENV_COPY_S &stBackup = astCopies[1];
    // Both buffers are always of the large size, whatever size is sealed.
    stMain.pucEnv.reset(new (std::nothrow) uint8_t[ENV_SIZE_LARGE]());
    if (!stMain.pucEnv) {
        UPDATE_LOG("malloc environment failed.");
        return -1;
    }
    stBackup.pucEnv.reset(new (std::nothrow) uint8_t[ENV_SIZE_LARGE]());
    if (!stBackup.pucEnv) {
        UPDATE_LOG("malloc environment_bak failed.");
        return -1;
    }
    for (ENV_COPY_S &stCopy : astCopies) {
        stCopy.fd = UniqueFd(open(stCopy.pszPath, O_RDWR | O_SYNC | O_CLOEXEC));
        if (!stCopy.fd) {
            UPDATE_LOG("Failed to open %s", stCopy.pszPath);
            return -1;
        }
    }
    // Both copies are read before either partition is erased.
    for (ENV_COPY_S &stCopy : astCopies) {
        if (ReadCopy(&stCopy, ulSize) != 0) {
            return -1;
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (IsErased(astCopies[i].pucEnv.get(), ulSize) &&
            RebuildErased(&astCopies[i], &astCopies[1 - i], ulSize) != 0) {
            return -1;
        }
    }
    for (ENV_COPY_S &stCopy : astCopies) {
        SealCopy(stCopy.pucEnv.get(), ulSize);
    }
    for (const ENV_COPY_S &stCopy : astCopies) {
        if (RewriteCopy(stCopy, ulSize) != 0) {
            return -1;
        }
    }
    return 0;
}
