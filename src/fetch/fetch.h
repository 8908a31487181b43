// Package acquisition: the transport table and the one fetch of a request
// (TFTP, FTP, local, HTTP(S)) that brings in a package or a raw image, the
// reading of the version head, and the HTTP(S) download with resume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/request.h"
#include "common/result.h"

#define UPDATE_LOAD_CMD_SIZE 512

// The result of a fetch that brought in more than its bound.
#define UPDATE_FETCH_TOO_LARGE UPDATE_ERR_TOO_LARGE
// A transfer that stalled (no byte for about half a minute) on every try:
// the run ends as one that made no progress.
#define UPDATE_FETCH_STALLED UPDATE_ERR_STALL
// How long a transfer may bring nothing before it ends (its cause's text).
#define UPDATE_FETCH_STALL_SECONDS "30"
// The largest package the board can take (the sum of the partitions a
// package may fill, plus the head), set by the run once the board is known;
// 0: none known.
void UPDATE_SetFetchBound(uint64_t ullBytes);
// The bound of a fetch into pszFile starting now: the board's bound and the
// room left in "/tmp" (with what pszFile already holds), whichever is less.
uint64_t UPDATE_FetchBound(const char *pszFile);
// The message of a fetch stopped at its bound.
void UPDATE_LogFetchTooLarge(uint64_t ullBound);
// Whether a fetch into pszFile that failed was stopped by its bound: the
// file reached ullBound, or "/tmp" ran full first (the run's own small
// files, its log and status, share that room with the fetch).
bool UPDATE_FetchReachedBound(const char *pszFile, uint64_t ullBound);
// The same for a write of the fetch that failed with iErr.
bool UPDATE_FetchRoomGone(int iErr);

// Fetches pszRemote (a path below the account's folder) from the FTP server
// at pszAddr into pszLocal (never through a link), in passive mode, with the
// account given to the server only. 0, UPDATE_FETCH_TOO_LARGE past
// ullBound bytes, UPDATE_FETCH_STALLED for a stall, or -1 (the reason in
// the log).
int UPDATE_FtpGet(const char *pszAddr, const char *pszUser, const char *pszPassword, const char *pszRemote,
                  const char *pszLocal, uint64_t ullBound);
// The fetch as the log shows it: server, user and file, no password.
std::string UPDATE_FtpShown(const char *pszAddr, const char *pszUser, const char *pszRemote);

// HTTP(S) download of the URL into "/tmp/Program.bin": 0 when the file is
// present afterwards, -1 for a set-up failure, 2 for a file too small, 4 for
// a failed transfer. A package of root's already there is used without a
// download only when it was downloaded from the same URL.
int UPDATE_DownloadFile(const char *pszUrl);

// What one fetch brings in.
struct UPDATE_FETCH_S {
    // The name asked for: the file on the server, a local package's path,
    // the file that the HTTP(S) download fills.
    const char *pszRemote;
    // UPDATE_PATH_SIZE bytes: the file that a server's copy lands in (claimed
    // for it). A local package is given the path it is read through.
    char *pszLocal;
    uint64_t ullMost = 0;  // a bound of its own besides the board's and "/tmp"'s; 0: none
    bool bImage = false;   // a raw image (the single-image mode's lines, no package check)
};

// One row per transfer type: how it fetches and what the run around the
// fetch needs to know of it.
struct UPDATE_TRANSPORT_S {
    uint16_t usTransType;
    const char *pszRemoteName;  // the remote name when the request names no folder
    bool bNeedsAddress;  // fetched from the server at the request's address, checked before the run
    bool bInPlace;       // the package is read at its remote name, not from "/tmp/Program.bin"
    bool bStopsDaemons;  // the device's daemons stop before the fetch (their RAM goes to it)
    // 0 once stFetch lies in its local file, else a non-zero code (the
    // reason logged, the cause named).
    int (*pfnFetch)(const UPDATE_OPTION_S &stRequest, const UPDATE_FETCH_S &stFetch);
};
// The row of a transfer type; an unknown type has a row whose fetch refuses.
const UPDATE_TRANSPORT_S &UPDATE_FindTransport(uint16_t usTransType);

// The one fetch: the request's transport brings stFetch in.
int UPDATE_Fetch(const UPDATE_OPTION_S &stRequest, const UPDATE_FETCH_S &stFetch);
// The package fetched (UPDATE_Fetch), then its version head read from
// stFetch.pszLocal: 256 bytes into pszVersionInfo and 1792 bytes into
// pszCompatList. 0, else a non-zero code.
int UPDATE_FetchVersion(const UPDATE_OPTION_S &stRequest, const UPDATE_FETCH_S &stFetch, char *pszVersionInfo,
                        char *pszCompatList);
// The remote name and the local package path of the request (buffers of
// UPDATE_PATH_SIZE bytes): "Program.bin", behind the request's directory
// when it names one; the package lands in "/tmp/Program.bin" unless its
// transport reads it in place.
void UPDATE_GetPackagePath(const UPDATE_OPTION_S *pstOption, char szRemote[UPDATE_PATH_SIZE],
                           char szLocal[UPDATE_PATH_SIZE]);

// The entry points by the request's values one by one: the request they
// make is fetched as above. A value longer than its field of the request
// is refused.
//
// For TFTP fills pszCmd (UPDATE_LOAD_CMD_SIZE bytes) with the fetch command
// and returns 0; FTP (libcurl, no command) and the local type leave it
// empty and return 0; for the cloud type runs the download and returns its
// result.
int UPDATE_GetLoadCmd(uint16_t usTransType, const char *pszRemoteAddr, const char *pszUserName,
                      const char *pszPassword, const char *pszRemoteName, const char *pszUrl, char *pszCmd);
// 0 once the package lies in its local file, else a non-zero code. A local
// package is read through the path it resolves to, or, when another user
// could change it, copied into "/tmp/Program.bin": the path used goes into
// pszBinFile (UPDATE_PATH_SIZE bytes) when given.
int UPDATE_LoadBinFile(uint16_t usTransType, const char *pszRemoteAddr, const char *pszUserName,
                       const char *pszPassword, const char *pszRemoteName, const char *pszUrl,
                       char *pszBinFile = nullptr);
// Fetches the package and reads its version head (UPDATE_FetchVersion); the
// path used goes into pszBinFile as for UPDATE_LoadBinFile.
int UPDATE_GetVersion(uint16_t usTransType, const char *pszRemoteAddr, const char *pszUserName,
                      const char *pszPassword, const char *pszRemoteName, const char *pszUrl, char *pszVersionInfo,
                      char *pszCompatList, char *pszBinFile = nullptr);
