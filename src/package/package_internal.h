// Internals of the package module shared by its sources, its tests and the
// CRC benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "package/package.h"

// The device facts are read from fixed paths ("/program/.version",
// "/proc/board_type", ...). Tests point the readers at a directory tree of
// their own with a root prefix; the empty prefix (the default) reads the
// device's own files.
void UPDATE_SetFactRoot(const char *pszRoot);
// The fixed path under the current root prefix.
std::string UPDATE_FactPath(const char *pszPath);

// CRC-32/MPEG-2 variants. The bitwise form is the definition the others are
// checked against; the byte table is the classic one-table method; the
// portable form is the slice-by-8 table method that UPDATE_CrcMpeg2 uses on
// every machine without a faster path.
uint32_t UPDATE_CrcMpeg2Bitwise(const void *pvData, size_t ulLength, uint32_t ulCrc);
uint32_t UPDATE_CrcMpeg2ByteTable(const void *pvData, size_t ulLength, uint32_t ulCrc);
uint32_t UPDATE_CrcMpeg2Portable(const void *pvData, size_t ulLength, uint32_t ulCrc);
// True when UPDATE_CrcMpeg2 uses the carry-less multiply path of this host.
bool UPDATE_CrcMpeg2HasFastPath();

// One file table entry from and to its 144 bytes in the file (little-endian
// integers, whatever the host's byte order). Decoding always terminates the
// name.
void UPDATE_DecodeFileEntry(const unsigned char *pucRaw, UPDATE_FILE_ENTRY_S *pstEntry);
void UPDATE_EncodeFileEntry(const UPDATE_FILE_ENTRY_S *pstEntry, unsigned char *pucRaw);
uint32_t UPDATE_LoadLe32(const unsigned char *pucData);
void UPDATE_StoreLe32(uint32_t ulValue, unsigned char *pucData);

// The fields of a package's version text.
struct UPDATE_VERSION_FIELDS_S {
    char szInner[129];   // image inner version, up to 128 characters
    char szTag[33];      // not interpreted, up to 32 characters
    char szPub[129];     // image public version, up to 128 characters
    char szCrcSum[17];   // the data-area CRC as decimal text, up to 16 characters
    uint32_t ulCrcNum;   // crcSum parsed as atoi does, as a bit pattern
};
// Splits a version text of UPDATE_VERSION_INFO_SIZE bytes in place at every
// '$' (fields beyond the fourth are ignored, missing ones are empty).
void UPDATE_ParseVersionInfo(char *pszVersionInfo, UPDATE_VERSION_FIELDS_S *pstFields);
