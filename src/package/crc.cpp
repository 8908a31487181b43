// CRC routines: CRC-32/MPEG-2 of the package's data area and zlib's CRC-32.
//
// CRC-32/MPEG-2 runs most-significant bit first, so the data is a polynomial
// whose first byte holds the highest coefficients. The portable method takes
// a word of four bytes at a time through four tables, sixteen bytes a step,
// with the register and the tables in the machine's own byte order so that a
// word needs no byte swap (on ARMv7 -Os: 3.5 instructions a byte, against
// 4.6 for eight tables fed byte by byte).
// This is the device's routine. A host with a faster path of its own
// (platform/) takes the bulk of a buffer there and leaves the rest to it.
#include <zlib.h>

#include <cstring>

#include "package/package.h"
#include "package/package_internal.h"

namespace {

constexpr uint32_t ShiftBit(uint32_t ulCrc)
{
    return UPDATE_CrcShiftBit(ulCrc);
}

constexpr bool LITTLE_ENDIAN_HOST = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

constexpr uint32_t Swap(uint32_t ulValue)
{
    return (ulValue >> 24) | ((ulValue >> 8) & 0xFF00u) | ((ulValue << 8) & 0xFF0000u) | (ulValue << 24);
}

// The byte table (aulByte[i]: the register after one byte i) and the word
// tables (aulWord[k][i]: the byte i followed by k zero bytes, every value
// laid out as the machine keeps a word of four bytes in memory, first byte
// of the CRC register first). They are built at the first use, so that
// their 5 KiB take room in memory and not in the program file.
struct CrcTables {
    uint32_t aulByte[256];
    uint32_t aulWord[4][256];

    CrcTables()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t ulCrc = i << 24;
            for (int iBit = 0; iBit < 8; ++iBit) {
                ulCrc = ShiftBit(ulCrc);
            }
            aulByte[i] = ulCrc;
        }
        for (int k = 0; k < 4; ++k) {
            for (uint32_t i = 0; i < 256; ++i) {
                const uint32_t ulPrev = k == 0 ? i : aulWord[k - 1][i];
                aulWord[k][i] = k == 0 ? aulByte[i] : (ulPrev << 8) ^ aulByte[ulPrev >> 24];
            }
        }
        for (auto &aulRow : aulWord) {
            for (uint32_t &ulValue : aulRow) {
                ulValue = LITTLE_ENDIAN_HOST ? Swap(ulValue) : ulValue;
            }
        }
    }
};

const CrcTables &Tables()
{
    static const CrcTables stTables;
    return stTables;
}

inline uint32_t ByteStep(const uint32_t *pulByte, uint32_t ulCrc, unsigned char ucByte)
{
    return (ulCrc << 8) ^ pulByte[(ulCrc >> 24) ^ ucByte];
}

// Four bytes as the machine holds them in a word.
inline uint32_t LoadWord(const unsigned char *p)
{
    uint32_t ulWord;
    memcpy(&ulWord, p, sizeof(ulWord));
    return ulWord;
}

// The CRC register (first byte in its top bits) laid out like LoadWord's
// word of the next four bytes.
inline uint32_t InMemoryOrder(uint32_t ulCrc)
{
    return LITTLE_ENDIAN_HOST ? Swap(ulCrc) : ulCrc;
}

// The byte at position i (0 first in memory) of a LoadWord word.
inline uint32_t WordByte(uint32_t ulWord, int i)
{
    return (ulWord >> (LITTLE_ENDIAN_HOST ? 8 * i : 24 - 8 * i)) & 0xFFu;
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
    const uint32_t *pulByte = Tables().aulByte;
    for (size_t i = 0; i < ulLength; ++i) {
        ulCrc = ByteStep(pulByte, ulCrc, pucData[i]);
    }
    return ulCrc;
}

uint32_t UPDATE_CrcMpeg2Portable(const void *pvData, size_t ulLength, uint32_t ulCrc)
{
    const unsigned char *p = static_cast<const unsigned char *>(pvData);
    // The four table bases stay in registers: left to itself the size-tuned
    // build computes each one from the first inside the loop.
    const CrcTables &stTables = Tables();
    const uint32_t *t[4];
    for (int k = 0; k < 4; ++k) {
        t[k] = stTables.aulWord[k];
        asm("" : "+r"(t[k]));
    }
    // The register is kept in memory order: a word of four data bytes meets
    // it with one XOR, each byte is one shift and mask, and the tables answer
    // in memory order too.
    uint32_t ulReg = InMemoryOrder(ulCrc);
    const unsigned char *pucEnd = p + (ulLength & ~static_cast<size_t>(15));
    for (; p != pucEnd; p += 16) {
#pragma GCC unroll 4
        for (int iWord = 0; iWord < 4; ++iWord) {
            const uint32_t a = LoadWord(p + 4 * iWord) ^ ulReg;
            ulReg = t[3][WordByte(a, 0)] ^ t[2][WordByte(a, 1)] ^ t[1][WordByte(a, 2)] ^ t[0][WordByte(a, 3)];
        }
    }
    ulCrc = InMemoryOrder(ulReg);
    for (ulLength &= 15; ulLength > 0; --ulLength, ++p) {
        ulCrc = ByteStep(stTables.aulByte, ulCrc, *p);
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

size_t UPDATE_CrcMpeg2HostMethods(UPDATE_CRC_METHOD_S *pstMethods, size_t ulMax)
{
    (void)pstMethods, (void)ulMax;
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
