// Internals of the package module shared by its sources, its tests and the
// CRC benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "package/package.h"

// One bit of the CRC-32/MPEG-2 register shifted out: the definition every
// method follows.
constexpr uint32_t UPDATE_CRC_POLY = 0x04C11DB7u;
constexpr uint32_t UPDATE_CrcShiftBit(uint32_t ulCrc)
{
    return (ulCrc & 0x80000000u) != 0 ? (ulCrc << 1) ^ UPDATE_CRC_POLY : ulCrc << 1;
}

// CRC-32/MPEG-2 variants. The bitwise form is the definition the others are
// checked against; the byte table is the classic one-table method; the
// portable form is the four-table word method (16 bytes a step) that
// UPDATE_CrcMpeg2 uses on every machine without a faster path.
uint32_t UPDATE_CrcMpeg2Bitwise(const void *pvData, size_t ulLength, uint32_t ulCrc);
uint32_t UPDATE_CrcMpeg2ByteTable(const void *pvData, size_t ulLength, uint32_t ulCrc);
uint32_t UPDATE_CrcMpeg2Portable(const void *pvData, size_t ulLength, uint32_t ulCrc);
// True when UPDATE_CrcMpeg2 uses a faster path of this host (carry-less
// multiply on x86).
bool UPDATE_CrcMpeg2HasFastPath();
// The faster methods this build carries that this host can run, each a whole
// CRC-32/MPEG-2 (its bulk on that path, the rest portable), for the tests and
// the benchmark: up to ulMax of them into pstMethods; their count.
struct UPDATE_CRC_METHOD_S {
    const char *pszName;
    uint32_t (*pfnCrc)(const void *pvData, size_t ulLength, uint32_t ulCrc);
    bool bAvailable;
};
size_t UPDATE_CrcMpeg2HostMethods(UPDATE_CRC_METHOD_S *pstMethods, size_t ulMax);
// The host's faster path: takes a prefix of the data (possibly none), updates
// *pulCrc over it and returns its length.
size_t UPDATE_CrcMpeg2Fast(const unsigned char *pucData, size_t ulLength, uint32_t *pulCrc);

// One file table entry from and to its 144 bytes in the file (little-endian
// integers, whatever the host's byte order). Decoding copies the name as the
// file holds it: UPDATE_CheckFileEntry refuses one that fills its field.
void UPDATE_DecodeFileEntry(const unsigned char *pucRaw, UPDATE_FILE_ENTRY_S *pstEntry);
void UPDATE_EncodeFileEntry(const UPDATE_FILE_ENTRY_S *pstEntry, unsigned char *pucRaw);
