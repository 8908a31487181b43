// TFTP, FTP and local fetch, and the reading of the version head.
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

bool IsServerFetch(uint16_t usTransType)
{
    return usTransType == UPDATE_TRANS_TFTP || usTransType == UPDATE_TRANS_FTP;
}

// The TFTP command; every value of the request is one quoted word. FTP has
// none: it goes through libcurl, so that the password stands on no command
// line.
std::string BuildTftpCmd(const char *pszRemoteAddr, const char *pszRemoteName)
{
    return UPDATE_Format("mkdir -p %s && tftp -g -r %s -l %s %s -b 8192", UPDATE_PATH_TMP,
                         UPDATE_ShellQuote(pszRemoteName).c_str(), UPDATE_PATH_PACKAGE,
                         UPDATE_ShellQuote(pszRemoteAddr).c_str());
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

}  // namespace

int UPDATE_GetLoadCmd(uint16_t usTransType, const char *pszRemoteAddr, const char *pszUserName,
                      const char *pszPassword, const char *pszRemoteName, const char *pszUrl, char *pszCmd)
{
    pszCmd[0] = '\0';
    (void)pszUserName, (void)pszPassword;
    if (usTransType == UPDATE_TRANS_FTP) {
        return 0;
    }
    if (usTransType == UPDATE_TRANS_TFTP) {
        std::string cmd = BuildTftpCmd(pszRemoteAddr, pszRemoteName);
        if (cmd.size() >= UPDATE_LOAD_CMD_SIZE) {
            UPDATE_LOG("load command refused: %zu characters, at most %d", cmd.size(), UPDATE_LOAD_CMD_SIZE - 1);
            return -1;
        }
        memcpy(pszCmd, cmd.c_str(), cmd.size() + 1);
        return 0;
    }
    if (usTransType == UPDATE_TRANS_HTTP) {
        int iRet = UPDATE_DownloadFile(pszUrl);
        if (iRet != 0) {
            UPDATE_LOG("download version failed.");
        }
        return iRet;
    }
    if (usTransType == UPDATE_TRANS_LOCAL) {
        return 0;
    }
    UPDATE_LOG("unknown transfer type %u", static_cast<unsigned int>(usTransType));
    return -1;
}

int UPDATE_LoadBinFile(uint16_t usTransType, const char *pszRemoteAddr, const char *pszUserName,
                       const char *pszPassword, const char *pszRemoteName, const char *pszUrl, char *pszBinFile)
{
    char szCmd[UPDATE_LOAD_CMD_SIZE];
    int iRet = UPDATE_GetLoadCmd(usTransType, pszRemoteAddr, pszUserName, pszPassword, pszRemoteName, pszUrl, szCmd);
    if (iRet != 0) {
        UPDATE_LOG("Get remote bin file failed.");
        return iRet;
    }
    if (usTransType == UPDATE_TRANS_LOCAL) {
        return TakeLocalPackage(pszRemoteName, pszBinFile);
    }
    if (!IsServerFetch(usTransType)) {
        return CheckPackage(pszRemoteName);
    }
    UPDATE_LOG("loading Program.bin....");
    const bool bFtp = usTransType == UPDATE_TRANS_FTP;
    const std::string shown = bFtp ? UPDATE_FtpShown(pszRemoteAddr, pszUserName, pszRemoteName) : szCmd;
    UPDATE_LOG_FILE(bFtp ? "loading: %s" : "loading cmd: %s", UPDATE_EscapeControl(shown.c_str()).c_str());
    for (int iAttempt = 0; iAttempt < LOAD_ATTEMPTS; ++iAttempt) {
        // The client writes into a file of root's made for it: never into
        // one planted in its place, nor through a planted link.
        if (UPDATE_ClaimPath(UPDATE_PATH_PACKAGE, UPDATE_CLAIM_FILE, 0600) != 0) {
            return -1;
        }
        const uint64_t ullBound = UPDATE_FetchBound(UPDATE_PATH_PACKAGE);
        iRet = bFtp ? UPDATE_FtpGet(pszRemoteAddr, pszUserName, pszPassword, pszRemoteName, UPDATE_PATH_PACKAGE,
                                    ullBound)
                    : UPDATE_ExecCmdBounded(szCmd, ullBound);
        if (iRet == 0) {
            UPDATE_LOG("done!");
            return CheckPackage(UPDATE_PATH_PACKAGE);
        }
        // A client stopped at the bound is not tried again.
        if (iRet == UPDATE_FETCH_TOO_LARGE || UPDATE_FetchReachedBound(UPDATE_PATH_PACKAGE, ullBound)) {
            (void)UPDATE_RemoveName(UPDATE_PATH_PACKAGE);
            UPDATE_LogFetchTooLarge(ullBound);
            return UPDATE_FETCH_TOO_LARGE;
        }
        UPDATE_Sleep(1);
    }
    (void)UPDATE_RemoveName(UPDATE_PATH_PACKAGE);  // the file made for the client, empty or partly fetched
    UPDATE_LOG("load bin file failed! please try again!");
    if (iRet == UPDATE_FETCH_STALLED) {
        return UPDATE_Fail(iRet, UPDATE_CAUSE_STALLED, {UPDATE_FETCH_STALL_SECONDS});
    }
    return UPDATE_Fail(-1, UPDATE_CAUSE_FETCH_FAILED,
                       {bFtp ? "FTP" : "TFTP", UPDATE_EscapeControl(pszRemoteAddr).c_str(), UPDATE_Format("%d", LOAD_ATTEMPTS).c_str()});
}

int UPDATE_GetVersion(uint16_t usTransType, const char *pszRemoteAddr, const char *pszUserName,
                      const char *pszPassword, const char *pszRemoteName, const char *pszUrl, char *pszVersionInfo,
                      char *pszCompatList, char *pszBinFile)
{
    char szLocal[UPDATE_PATH_SIZE];
    UPDATE_CopyField(szLocal, pszRemoteName);
    int iRet = UPDATE_LoadBinFile(usTransType, pszRemoteAddr, pszUserName, pszPassword, pszRemoteName, pszUrl, szLocal);
    if (iRet != 0) {
        UPDATE_LOG("Get remote bin file failed.");
        return iRet;
    }
    if (pszBinFile != nullptr && strcmp(szLocal, pszRemoteName) != 0) {
        UPDATE_CopyField(pszBinFile, UPDATE_PATH_SIZE, szLocal);
    }
    const char *pszFile = IsServerFetch(usTransType) ? UPDATE_PATH_PACKAGE : szLocal;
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
