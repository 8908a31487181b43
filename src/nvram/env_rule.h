// The board rule behind update_nvram_NeedUpdateEnvCrc, on given facts.
#pragma once

// 1 when the environment copies must be re-sealed: the device runs one of the
// two software lines that changed the environment size (not on the two
// excluded boards), and either the image is below 22.15 or the running boot
// loader is older than 58. Logs which of the two applies.
int update_nvram_EnvRule(const char *pszLocalInner, const char *pszImagePub, const char *pszBoardType,
                         const char *pszUbootVersion);
