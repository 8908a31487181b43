// Internals of the package module shared by its sources, its tests and the
// CRC benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
