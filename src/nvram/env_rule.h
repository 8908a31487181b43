// The board rule behind update_nvram_NeedUpdateEnvCrc, on given facts, and
// the version boundary of the environment size.
#pragma once

#include <cstdint>

// True when the image's public version is below 22.15: characters 3-4
// compare below "22", or equal it with characters 6-7 below "15" (two-byte
// comparisons, no number parsed; a missing part compares below).
bool update_nvram_ImageBefore2215(const char *pszImagePub);

// The environment size that goes with the image's boot loader: 0x80000
// below 22.15, 0x20000 from 22.15 on.
uint32_t update_nvram_EnvSize(const char *pszImagePub);

// 1 when the environment copies must be re-sealed: the device runs one of the
// two software lines that changed the environment size (not on the two
// excluded boards), and either the image is below 22.15 or the running boot
// loader is older than 58. Logs which of the two applies.
int update_nvram_EnvRule(const char *pszLocalInner, const char *pszImagePub, const char *pszBoardType,
                         const char *pszUbootVersion);
