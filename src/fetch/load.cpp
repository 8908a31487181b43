// The transport table, the one fetch of TFTP, FTP, local and HTTP(S)
// packages and raw images, and the reading of the version head.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/cause.h"
#include "common/io.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/request.h"
#include "common/trust.h"
#include "common/util.h"
#include "fetch/fetch.h"
#include "package/package.h"

namespace {

constexpr int LOAD_ATTEMPTS = 3;
constexpr const char *GET_FAILED = "Get remote bin file failed.";

// The TFTP command into *pCmd; every value of the request is one quoted
// word. The package's command makes "/tmp" first; an image's is the client
// alone. FTP has none: it goes through libcurl, so that the password stands
// on no command line. 0, or -1 (logged) for a command beyond its buffer,
// refused whole.
int BuildTftpCmd(const char *pszRemoteAddr, const char *pszRemoteName, const char *pszLocal, bool bImage,
                 std::string *pCmd)
{
    *pCmd = bImage ? "" : UPDATE_Format("mkdir -p %s && ", UPDATE_PATH_TMP);
    *pCmd += UPDATE_Format("tftp -g -r %s -l %s %s -b 8192", UPDATE_ShellQuote(pszRemoteName).c_str(), pszLocal,
                           UPDATE_ShellQuote(pszRemoteAddr).c_str());
    if (pCmd->size() >= UPDATE_LOAD_CMD_SIZE) {
        UPDATE_LOG("load command refused: %zu characters, at most %d", pCmd->size(), UPDATE_LOAD_CMD_SIZE - 1);
        return -1;
    }
    return 0;
}

// A buffer read from the package as text: up to its first NUL, never beyond
// its size, control characters escaped.
std::string ShownText(const char *pszBuf, size_t ulSize)
{
    return UPDATE_EscapeControl(std::string(pszBuf, strnlen(pszBuf, ulSize)).c_str());
}

// A package is read only from a file that nobody but root can have planted
// or can change while the run reads it.
int CheckPackage(const char *pszPath)
{
    std::string reason;
    if (UPDATE_CheckTrustedPath(pszPath, &reason) != 0) {
        UPDATE_LOG("package %s refused: %s", UPDATE_EscapeControl(pszPath).c_str(), reason.c_str());
        return UPDATE_Fail(-1, UPDATE_CAUSE_PACKAGE_UNREADABLE, {reason.c_str()});
    }
    return 0;
}

// A local package is opened once, and what is checked is what is used. Where
// nobody but root can change it or a folder of the path it resolves to, it
// is read through that resolved path from then on (links on the way given
// by another user are followed no more, by this run nor by the package's
// updater). One that another user could change (a file of a USB stick, which
// shows every file writable by all; a link in a folder of another user's) is
// copied through the descriptor opened into the claimed "/tmp/Program.bin",
// at most as much as a fetch may bring, and checked and used there: the
// copy costs the RAM that a fetch costs anyway. pszBinFile (UPDATE_PATH_SIZE
// bytes) is given the path used.
int TakeLocalPackage(const char *pszPath, char *pszBinFile)
{
    const std::string shown = UPDATE_EscapeControl(pszPath);
    if (pszBinFile == nullptr) {
        return -1;  // no place for the path used
    }
    UniqueFd in(open(pszPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    char szReal[UPDATE_PATH_SIZE] = {};
    std::string reason = in ? "" : strerror(errno);
    if (in) {
        const ssize_t lLen = readlink(UPDATE_Format("/proc/self/fd/%d", in.get()).c_str(), szReal, sizeof(szReal) - 1);
        szReal[lLen > 0 && lLen < static_cast<ssize_t>(sizeof(szReal)) - 1 ? lLen : 0] = '\0';
        if (szReal[0] == '/' && UPDATE_CheckTrustedFd(in.get(), szReal, &reason) == 0) {
            UPDATE_CopyField(pszBinFile, UPDATE_PATH_SIZE, szReal);
            return 0;
        }
        if (szReal[0] != '/') {
            reason = "its path cannot be resolved";
        }
    }
    UPDATE_LOG("update relocate %s -> %s: %s", shown.c_str(), UPDATE_PATH_PACKAGE, reason.c_str());
    struct stat stInfo;
    const uint64_t ullBound = UPDATE_FetchBound(UPDATE_PATH_PACKAGE);
    int iRet = !in || fstat(in.get(), &stInfo) != 0 || !S_ISREG(stInfo.st_mode) ? -1
               : static_cast<uint64_t>(stInfo.st_size) > ullBound
                   ? UPDATE_COPY_TOO_LARGE
                   : UPDATE_CopyFdToClaimed(in.get(), UPDATE_PATH_PACKAGE, 0600, ullBound);
    if (iRet == UPDATE_COPY_TOO_LARGE) {
        UPDATE_LogFetchTooLarge(ullBound);
        return UPDATE_FETCH_TOO_LARGE;
    }
    if (iRet != 0) {
        UPDATE_LOG("package %s refused: %s", shown.c_str(), reason.c_str());
        return UPDATE_Fail(-1, UPDATE_CAUSE_PACKAGE_UNREADABLE, {reason.c_str()});
    }
    UPDATE_CopyField(pszBinFile, UPDATE_PATH_SIZE, UPDATE_PATH_PACKAGE);
    return CheckPackage(UPDATE_PATH_PACKAGE);
}

// The lines of a fetch from a server: of the package, of a raw image.
struct SERVER_LINES_S {
    unsigned uiStartTo;        // where pszStart goes (UPDATE_LOG_TO_...)
    const char *pszStart;      // before the first try
    const char *pszShownFtp;   // the log file's line of the FTP fetch
    unsigned uiDoneTo;         // where pszDone goes
    const char *pszDone;       // after the try that brought it in
    const char *pszFailed;     // when it cannot be brought in
};
const SERVER_LINES_S g_astServerLines[] = {
    {UPDATE_LOG_TO_FILE | UPDATE_LOG_TO_CONSOLE, "loading Program.bin....", "loading: %s",
     UPDATE_LOG_TO_FILE | UPDATE_LOG_TO_CONSOLE, "done!", "load bin file failed! please try again!"},
    {UPDATE_LOG_TO_FILE, "loadinging....", "loading cmd: %s", UPDATE_LOG_TO_FILE, "loading done!",
     "load image file failed! please try again!"},
};

// The fetch from a TFTP or FTP server into the claimed local file: up to
// three tries a second apart. A client stopped at the bound (or by a full
// "/tmp") is not tried again; the file made for the client is removed
// unless it was brought in whole.
int FetchFromServer(const UPDATE_OPTION_S &stRequest, const UPDATE_FETCH_S &stFetch, bool bFtp)
{
    const SERVER_LINES_S &stLines = g_astServerLines[stFetch.bImage ? 1 : 0];
    const char *pszLocal = stFetch.pszLocal;
    std::string cmd;
    if (!bFtp && BuildTftpCmd(stRequest.szRemoteAddr, stFetch.pszRemote, pszLocal, stFetch.bImage, &cmd) != 0) {
        UPDATE_LOG("%s", stFetch.bImage ? stLines.pszFailed : GET_FAILED);
        return -1;
    }
    const std::string shown =
        bFtp ? UPDATE_FtpShown(stRequest.szRemoteAddr, stRequest.szUserName, stFetch.pszRemote) : cmd;
    UPDATE_LogWrite(stLines.uiStartTo, UPDATE_SOURCE_NAME, __LINE__, "%s", stLines.pszStart);
    UPDATE_LOG_FILE(bFtp ? stLines.pszShownFtp : "loading cmd: %s", UPDATE_EscapeControl(shown.c_str()).c_str());
    if (stFetch.bImage) {
        UPDATE_PRINT("\n");
    }
    int iRet = -1;
    for (int iAttempt = 0; iAttempt < LOAD_ATTEMPTS; ++iAttempt) {
        // The client writes into a file of root's made for it: never into
        // one planted in its place, nor through a planted link.
        if (UPDATE_ClaimPath(pszLocal, UPDATE_CLAIM_FILE, 0600) != 0) {
            if (stFetch.bImage) {
                UPDATE_LOG("%s", stLines.pszFailed);
            }
            return -1;
        }
        uint64_t ullBound = UPDATE_FetchBound(pszLocal);
        if (stFetch.ullMost != 0 && stFetch.ullMost < ullBound) {
            ullBound = stFetch.ullMost;
        }
        iRet = bFtp ? UPDATE_FtpGet(stRequest.szRemoteAddr, stRequest.szUserName, stRequest.szPassword,
                                    stFetch.pszRemote, pszLocal, ullBound)
                    : UPDATE_ExecCmdBounded(cmd.c_str(), ullBound);
        if (iRet == 0) {
            UPDATE_LogWrite(stLines.uiDoneTo, UPDATE_SOURCE_NAME, __LINE__, "%s", stLines.pszDone);
            return stFetch.bImage ? 0 : CheckPackage(pszLocal);
        }
        if (iRet == UPDATE_FETCH_TOO_LARGE || UPDATE_FetchReachedBound(pszLocal, ullBound)) {
            (void)UPDATE_RemoveName(pszLocal);
            UPDATE_LogFetchTooLarge(ullBound);
            return UPDATE_FETCH_TOO_LARGE;
        }
        UPDATE_Sleep(1);
    }
    (void)UPDATE_RemoveName(pszLocal);  // empty or partly fetched
    UPDATE_LOG("%s", stLines.pszFailed);
    if (iRet == UPDATE_FETCH_STALLED) {
        return UPDATE_Fail(iRet, UPDATE_CAUSE_STALLED, {UPDATE_FETCH_STALL_SECONDS});
    }
    return UPDATE_Fail(-1, UPDATE_CAUSE_FETCH_FAILED, {bFtp ? "FTP" : "TFTP",
                                                      UPDATE_EscapeControl(stRequest.szRemoteAddr).c_str(),
                                                      UPDATE_Format("%d", LOAD_ATTEMPTS).c_str()});
}

int FetchTftp(const UPDATE_OPTION_S &stRequest, const UPDATE_FETCH_S &stFetch)
{
    return FetchFromServer(stRequest, stFetch, false);
}

int FetchFtp(const UPDATE_OPTION_S &stRequest, const UPDATE_FETCH_S &stFetch)
{
    return FetchFromServer(stRequest, stFetch, true);
}

int FetchLocal(const UPDATE_OPTION_S &, const UPDATE_FETCH_S &stFetch)
{
    return TakeLocalPackage(stFetch.pszRemote, stFetch.pszLocal);
}

// The HTTP(S) download into "/tmp/Program.bin": its result.
int Download(const char *pszUrl)
{
    const int iRet = UPDATE_DownloadFile(pszUrl);
    if (iRet != 0) {
        UPDATE_LOG("download version failed.");
    }
    return iRet;
}

// The package is read at its remote name after the download.
int FetchDownload(const UPDATE_OPTION_S &stRequest, const UPDATE_FETCH_S &stFetch)
{
    const int iRet = Download(stRequest.szUrl);
    if (iRet != 0) {
        UPDATE_LOG("%s", GET_FAILED);
        return iRet;
    }
    return CheckPackage(stFetch.pszRemote);
}

int FetchUnknown(const UPDATE_OPTION_S &stRequest, const UPDATE_FETCH_S &)
{
    UPDATE_LOG("unknown transfer type %u", static_cast<unsigned int>(stRequest.usTransType));
    UPDATE_LOG("%s", GET_FAILED);
    return -1;
}

//  type                remote name          needs address  in place  stops daemons  fetch
const UPDATE_TRANSPORT_S g_astTransports[] = {
    {UPDATE_TRANS_TFTP, UPDATE_PACKAGE_NAME, true, false, true, FetchTftp},
    {UPDATE_TRANS_FTP, UPDATE_PACKAGE_NAME, true, false, true, FetchFtp},
    {UPDATE_TRANS_LOCAL, UPDATE_PACKAGE_NAME, false, true, false, FetchLocal},
    {UPDATE_TRANS_HTTP, UPDATE_PATH_PACKAGE, false, true, false, FetchDownload},
};
// Any other type: checked like a server's, fetched by none.
const UPDATE_TRANSPORT_S g_stUnknownTransport = {0xFFFF, UPDATE_PACKAGE_NAME, true, false, false, FetchUnknown};

// The request of the entry points by values, and the local file of its
// package in szLocal (UPDATE_PATH_SIZE bytes); -1 (logged) for a value
// longer than its field.
int MakeRequest(uint16_t usTransType, const char *pszRemoteAddr, const char *pszUserName, const char *pszPassword,
                const char *pszUrl, const char *pszRemoteName, char *pszLocal, UPDATE_OPTION_S *pstRequest)
{
    *pstRequest = UPDATE_OPTION_S{};
    pstRequest->usTransType = usTransType;
    const struct {
        char *pszField;
        size_t ulSize;
        const char *pszValue;
    } astFields[] = {
        {pstRequest->szRemoteAddr, sizeof(pstRequest->szRemoteAddr), pszRemoteAddr},
        {pstRequest->szUserName, sizeof(pstRequest->szUserName), pszUserName},
        {pstRequest->szPassword, sizeof(pstRequest->szPassword), pszPassword},
        {pstRequest->szUrl, sizeof(pstRequest->szUrl), pszUrl},
        {pszLocal, UPDATE_PATH_SIZE, pszRemoteName},
    };
    for (const auto &stField : astFields) {
        if (stField.pszValue != nullptr && strlen(stField.pszValue) >= stField.ulSize) {
            UPDATE_LOG("fetch refused: a value of %zu characters, at most %zu", strlen(stField.pszValue),
                       stField.ulSize - 1);
            return -1;
        }
        UPDATE_CopyField(stField.pszField, stField.ulSize, stField.pszValue);
    }
    if (!UPDATE_FindTransport(usTransType).bInPlace) {
        UPDATE_CopyField(pszLocal, UPDATE_PATH_SIZE, UPDATE_PATH_PACKAGE);
    }
    return 0;
}

// The fetch of the entry points by values: the request they make, fetched,
// and the version head read when pszVersionInfo is given; the path used
// goes into pszBinFile when given.
int FetchByValues(uint16_t usTransType, const char *pszRemoteAddr, const char *pszUserName, const char *pszPassword,
                  const char *pszRemoteName, const char *pszUrl, char *pszVersionInfo, char *pszCompatList,
                  char *pszBinFile)
{
    UPDATE_OPTION_S stRequest;
    char szLocal[UPDATE_PATH_SIZE];
    if (MakeRequest(usTransType, pszRemoteAddr, pszUserName, pszPassword, pszUrl, pszRemoteName, szLocal,
                    &stRequest) != 0) {
        UPDATE_LOG("%s", GET_FAILED);
        return -1;
    }
    const UPDATE_FETCH_S stFetch = {pszRemoteName, szLocal};
    const int iRet = pszVersionInfo != nullptr ? UPDATE_FetchVersion(stRequest, stFetch, pszVersionInfo, pszCompatList)
                                               : UPDATE_Fetch(stRequest, stFetch);
    if (iRet == 0 && pszBinFile != nullptr) {
        UPDATE_CopyField(pszBinFile, UPDATE_PATH_SIZE, szLocal);
    }
    return iRet;
}

}  // namespace

const UPDATE_TRANSPORT_S &UPDATE_FindTransport(uint16_t usTransType)
{
    for (const UPDATE_TRANSPORT_S &stRow : g_astTransports) {
        if (stRow.usTransType == usTransType) {
            return stRow;
        }
    }
    return g_stUnknownTransport;
}

int UPDATE_Fetch(const UPDATE_OPTION_S &stRequest, const UPDATE_FETCH_S &stFetch)
{
    return UPDATE_FindTransport(stRequest.usTransType).pfnFetch(stRequest, stFetch);
}

int UPDATE_FetchVersion(const UPDATE_OPTION_S &stRequest, const UPDATE_FETCH_S &stFetch, char *pszVersionInfo,
                        char *pszCompatList)
{
    int iRet = UPDATE_Fetch(stRequest, stFetch);
    if (iRet != 0) {
        UPDATE_LOG("%s", GET_FAILED);
        return iRet;
    }
    const char *pszFile = stFetch.pszLocal;
    UPDATE_LOG_FILE("open file:%s", UPDATE_EscapeControl(pszFile).c_str());
    std::string reason;
    UniqueFd fd(UPDATE_OpenTrusted(pszFile, &reason));
    if (!fd) {
        UPDATE_LOG("Get version failed (error %s)", reason.c_str());
        return UPDATE_Fail(-1, UPDATE_CAUSE_PACKAGE_UNREADABLE, {reason.c_str()});
    }
    if (UPDATE_ReadVersionHead(fd.get(), pszVersionInfo, pszCompatList) != 0) {
        return -1;
    }
    UPDATE_LOG_FILE("read head:%s, compatlist: %s", ShownText(pszVersionInfo, UPDATE_VERSION_INFO_SIZE).c_str(),
                    ShownText(pszCompatList, UPDATE_COMPAT_LIST_SIZE).c_str());
    return 0;
}

void UPDATE_GetPackagePath(const UPDATE_OPTION_S *pstOption, char szRemote[UPDATE_PATH_SIZE],
                           char szLocal[UPDATE_PATH_SIZE])
{
    const UPDATE_TRANSPORT_S &stRow = UPDATE_FindTransport(pstOption->usTransType);
    const bool bInPlace = stRow.bInPlace;
    if (pstOption->usPathSet == 1) {
        std::string remote = UPDATE_Format("%s/%s", pstOption->szPath, UPDATE_PACKAGE_NAME);
        UPDATE_CopyField(szRemote, UPDATE_PATH_SIZE, remote.c_str());
        UPDATE_CopyField(szLocal, UPDATE_PATH_SIZE, bInPlace ? remote.c_str() : UPDATE_PATH_PACKAGE);
    } else {
        UPDATE_CopyField(szRemote, UPDATE_PATH_SIZE, stRow.pszRemoteName);
        UPDATE_CopyField(szLocal, UPDATE_PATH_SIZE, UPDATE_PATH_PACKAGE);
    }
}

int UPDATE_GetLoadCmd(uint16_t usTransType, const char *pszRemoteAddr, const char *pszUserName,
                      const char *pszPassword, const char *pszRemoteName, const char *pszUrl, char *pszCmd)
{
    pszCmd[0] = '\0';
    UPDATE_OPTION_S stRequest;
    char szLocal[UPDATE_PATH_SIZE];
    if (MakeRequest(usTransType, pszRemoteAddr, pszUserName, pszPassword, pszUrl, pszRemoteName, szLocal,
                    &stRequest) != 0) {
        return -1;
    }
    if (usTransType == UPDATE_TRANS_TFTP) {
        std::string cmd;
        if (BuildTftpCmd(pszRemoteAddr, pszRemoteName, UPDATE_PATH_PACKAGE, false, &cmd) != 0) {
            return -1;
        }
        memcpy(pszCmd, cmd.c_str(), cmd.size() + 1);
        return 0;
    }
    if (usTransType == UPDATE_TRANS_HTTP) {
        return Download(pszUrl);
    }
    if (UPDATE_FindTransport(usTransType).pfnFetch == FetchUnknown) {
        UPDATE_LOG("unknown transfer type %u", static_cast<unsigned int>(usTransType));
        return -1;
    }
    return 0;
}

int UPDATE_LoadBinFile(uint16_t usTransType, const char *pszRemoteAddr, const char *pszUserName,
                       const char *pszPassword, const char *pszRemoteName, const char *pszUrl, char *pszBinFile)
{
    return FetchByValues(usTransType, pszRemoteAddr, pszUserName, pszPassword, pszRemoteName, pszUrl, nullptr,
                         nullptr, pszBinFile);
}

int UPDATE_GetVersion(uint16_t usTransType, const char *pszRemoteAddr, const char *pszUserName,
                      const char *pszPassword, const char *pszRemoteName, const char *pszUrl, char *pszVersionInfo,
                      char *pszCompatList, char *pszBinFile)
{
    return FetchByValues(usTransType, pszRemoteAddr, pszUserName, pszPassword, pszRemoteName, pszUrl, pszVersionInfo,
                         pszCompatList, pszBinFile);
}
