// Package acquisition: TFTP, FTP and local fetch, and the HTTP(S) download
// with resume.
#pragma once

#include <cstddef>
#include <cstdint>

#define UPDATE_LOAD_CMD_SIZE 512

// HTTP(S) download of the URL into "/tmp/Program.bin": 0 when the file is
// present afterwards, -1 for a set-up failure, 2 for a file too small, 4 for
// a failed transfer.
int UPDATE_DownloadFile(const char *pszUrl);

// For TFTP and FTP fills pszCmd (UPDATE_LOAD_CMD_SIZE bytes) with the fetch
// command and returns 0; for the cloud type runs the download and returns
// its result; for the local type does nothing and returns 0.
int UPDATE_GetLoadCmd(uint16_t usTransType, const char *pszRemoteAddr, const char *pszUserName,
                      const char *pszPassword, const char *pszRemoteName, const char *pszUrl, char *pszCmd);
// 0 once the package lies in its local file, else a non-zero code. A local
// package that another user could change is copied into
// "/tmp/Program.bin", whose path then goes into pszBinFile
// (UPDATE_PATH_SIZE bytes; without one such a package is refused).
int UPDATE_LoadBinFile(uint16_t usTransType, const char *pszRemoteAddr, const char *pszUserName,
                       const char *pszPassword, const char *pszRemoteName, const char *pszUrl,
                       char *pszBinFile = nullptr);
// Fetches the package and reads its version head: 256 bytes into
// pszVersionInfo and 1792 bytes into pszCompatList. 0, else a non-zero code.
// A local package copied into "/tmp/Program.bin" (as UPDATE_LoadBinFile)
// gives pszBinFile that path.
int UPDATE_GetVersion(uint16_t usTransType, const char *pszRemoteAddr, const char *pszUserName,
                      const char *pszPassword, const char *pszRemoteName, const char *pszUrl, char *pszVersionInfo,
                      char *pszCompatList, char *pszBinFile = nullptr);
