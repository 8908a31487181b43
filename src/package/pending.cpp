// Parts of the package module that this build does not carry yet.
#include <zlib.h>

#include "package/package.h"

// Computes two different CRC-32s, one bit by bit and one through zlib, and holds four version
// buffers that start zero-filled; the remaining functions return fixed results and leave their
// output arguments untouched.
char g_szLocalPubVersion[UPDATE_VERSION_COPY_LEN];
char g_szLocalNewVersion[UPDATE_VERSION_COPY_LEN];
char g_szLocalInnerVersion[UPDATE_VERSION_COPY_LEN];
char g_szImagePubVersion[UPDATE_VERSION_COPY_LEN];

// No starting value or final XOR is applied here, so a result passed back as ulCrc continues over
// the next block, and zero length returns ulCrc unchanged.
uint32_t UPDATE_CrcMpeg2(const void *pvData, size_t ulLength, uint32_t ulCrc)
{
    const unsigned char *pucData = static_cast<const unsigned char *>(pvData);
    for (size_t i = 0; i < ulLength; ++i) {
        // Widening before the shift keeps bytes from 0x80 up out of the sign bit of an int.
        ulCrc ^= static_cast<uint32_t>(pucData[i]) << 24;
        for (int iBit = 0; iBit < 8; ++iBit) {
            // From CRC 0, byte 0x01 reaches 0x80000000 after seven shifts; the eighth drops that
            // bit and leaves 0x04C11DB7.
            ulCrc = (ulCrc & 0x80000000u) != 0 ? (ulCrc << 1) ^ 0x04C11DB7u : ulCrc << 1;
        }
    }
    return ulCrc;
}

uint32_t UPDATE_Crc32(uint32_t ulCrc, const void *pvData, size_t ulLength)
{
    // zlib inverts the CRC on entry and exit itself, so a new run starts from 0.
    return static_cast<uint32_t>(crc32(ulCrc, static_cast<const Bytef *>(pvData), static_cast<uInt>(ulLength)));
}

int UPDATE_ReadVersionHead(int, char *, char *) { return -1; }
UPDATE_FILE_ENTRY_S *UPDATE_ReadFileTable(const char *, uint32_t *) { return nullptr; }
int UPDATE_CountCrc(int, uint32_t *) { return -1; }
int UPDATE_CheckCrc(uint32_t, const char *) { return -1; }
int UPDATE_UnpackFile(const char *, uint32_t, uint32_t, const char *) { return -1; }
int UPDATE_CheckFileFs(const char *) { return 0; }
int UPDATE_NeedRelocate(const char *) { return 1; }
int UPDATE_GetBinFileDir(const char *, char *, size_t) { return -1; }
int ver_cmp_Parse(const char *, char *, char *, int *) { return 0; }
int ver_cmp_Compare(const char *, const char *) { return 0; }
int UPDATE_CheckBoardCompat(char *, const char *) { return -1; }
int UPDATE_CheckUpdateValid(uint16_t, char *, char *, uint32_t *) { return -2; }
