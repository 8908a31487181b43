// CRC routines: CRC-32/MPEG-2 of the package's data area and zlib's CRC-32.
//
// CRC-32/MPEG-2 runs most-significant bit first, so the data is a polynomial
// whose first byte holds the highest coefficients. The portable method takes
// eight bytes per step through eight tables (slice-by-8) and reads the input
// byte by byte, so its result does not depend on the machine's byte order.
// This is the device's routine. A host with a faster path of its own
// (platform/) takes the bulk of a buffer there and leaves the rest to it.
#include <zlib.h>

#include "package/package.h"
#include "package/package_internal.h"

namespace {

constexpr uint32_t ShiftBit(uint32_t ulCrc)
{
    return UPDATE_CrcShiftBit(ulCrc);
}

struct CrcTables {
    uint32_t aulTable[8][256];

    constexpr CrcTables() : aulTable()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t ulCrc = i << 24;
            for (int iBit = 0; iBit < 8; ++iBit) {
                ulCrc = ShiftBit(ulCrc);
            }
            aulTable[0][i] = ulCrc;
        }
        // aulTable[k][i]: the byte i followed by k zero bytes.
        for (int k = 1; k < 8; ++k) {
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t ulPrev = aulTable[k - 1][i];
                aulTable[k][i] = (ulPrev << 8) ^ aulTable[0][ulPrev >> 24];
            }
        }
    }
};

constexpr CrcTables g_stTables;

inline uint32_t ByteStep(uint32_t ulCrc, unsigned char ucByte)
{
    return (ulCrc << 8) ^ g_stTables.aulTable[0][(ulCrc >> 24) ^ ucByte];
}


}  // namespace

uint32_t UPDATE_CrcMpeg2Bitwise(const void *pvData, size_t ulLength, uint32_t ulCrc)
{
    const unsigned char *pucData = static_cast<const unsigned char *>(pvData);
    for (size_t i = 0; i < ulLength; ++i) {
        ulCrc ^= static_cast<uint32_t>(pucData[i]) << 24;
        for (int iBit = 0; iBit < 8; ++iBit) {
            ulCrc = ShiftBit(ulCrc);
        }
    }
    return ulCrc;
}

uint32_t UPDATE_CrcMpeg2ByteTable(const void *pvData, size_t ulLength, uint32_t ulCrc)
{
    const unsigned char *pucData = static_cast<const unsigned char *>(pvData);
    for (size_t i = 0; i < ulLength; ++i) {
        ulCrc = ByteStep(ulCrc, pucData[i]);
    }
    return ulCrc;
}

uint32_t UPDATE_CrcMpeg2Portable(const void *pvData, size_t ulLength, uint32_t ulCrc)
{
    const unsigned char *p = static_cast<const unsigned char *>(pvData);
    const auto &t = g_stTables.aulTable;
    for (; ulLength >= 8; ulLength -= 8, p += 8) {
        uint32_t ulHigh = ulCrc ^ ((static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                                   (static_cast<uint32_t>(p[2]) << 8) | p[3]);
        ulCrc = t[7][ulHigh >> 24] ^ t[6][(ulHigh >> 16) & 0xFF] ^ t[5][(ulHigh >> 8) & 0xFF] ^
                t[4][ulHigh & 0xFF] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; ulLength > 0; --ulLength, ++p) {
        ulCrc = ByteStep(ulCrc, *p);
    }
    return ulCrc;
}

#ifndef UPDATE_CRC_X86
bool UPDATE_CrcMpeg2HasFastPath()
{
    return false;
}

size_t UPDATE_CrcMpeg2Fast(const unsigned char *pucData, size_t ulLength, uint32_t *pulCrc)
{
    (void)pucData, (void)ulLength, (void)pulCrc;
    return 0;
}
#endif

uint32_t UPDATE_CrcMpeg2(const void *pvData, size_t ulLength, uint32_t ulCrc)
{
    const unsigned char *pucData = static_cast<const unsigned char *>(pvData);
    size_t ulDone = UPDATE_CrcMpeg2Fast(pucData, ulLength, &ulCrc);
    return UPDATE_CrcMpeg2Portable(pucData + ulDone, ulLength - ulDone, ulCrc);
}

uint32_t UPDATE_Crc32(uint32_t ulCrc, const void *pvData, size_t ulLength)
{
    // zlib takes at most UINT_MAX bytes per call.
    const Bytef *pucData = static_cast<const Bytef *>(pvData);
    uLong ulValue = ulCrc;
    while (ulLength > 0) {
        uInt uiPart = ulLength > 0x40000000u ? 0x40000000u : static_cast<uInt>(ulLength);
        ulValue = crc32(ulValue, pucData, uiPart);
        pucData += uiPart;
        ulLength -= uiPart;
    }
    return static_cast<uint32_t>(ulValue);
}
