// HTTP(S) download with resume: libcurl passes into "/tmp/Program.bin", each
// new pass asking for the rest after a stall, with the download status
// record and its file kept up to date by the progress callback.
#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/cause.h"
#include "common/io.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/trust.h"
#include "common/util.h"
#include "fetch/fetch.h"
#include "fetch/fetch_internal.h"
#include "progress/progress.h"

namespace {

constexpr long LOW_SPEED_LIMIT = 1;  // bytes per second
constexpr long LOW_SPEED_TIME = 30;  // seconds
constexpr long MAX_REDIRS = 3;
constexpr double MIN_PACKAGE_SIZE = 10240;
constexpr useconds_t CHUNK_PAUSE_US = 1000;
constexpr const char PROGRESS_DATA[] = "update download";

struct CurlCleanup {
    void operator()(CURL *pstCurl) const { curl_easy_cleanup(pstCurl); }
};
using UniqueCurl = std::unique_ptr<CURL, CurlCleanup>;

bool HasName(const std::string &line, const char *pszName)
{
    return strncasecmp(line.c_str(), pszName, strlen(pszName)) == 0;
}

// "Content-Range: bytes FIRST-LAST/SIZE": FIRST, or -1.
curl_off_t RangeStart(const std::string &line)
{
    const char *p = line.c_str() + strlen("Content-Range:");
    p += strspn(p, " \t");
    if (strncasecmp(p, "bytes", 5) != 0) {
        return -1;
    }
    p += 5;
    p += strspn(p, " \t");
    if (*p < '0' || *p > '9') {
        return -1;
    }
    return static_cast<curl_off_t>(strtoll(p, nullptr, 10));
}

}  // namespace

size_t UPDATE_CurlHeader(char *pszData, size_t ulSize, size_t ulCount, void *pUser)
{
    UPDATE_HTTP_PASS_S *pstPass = static_cast<UPDATE_HTTP_PASS_S *>(pUser);
    const size_t ulLen = ulSize * ulCount;
    std::string line(pszData, ulLen);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    if (HasName(line, "HTTP/")) {
        pstPass->lStatus = 0;
        (void)sscanf(line.c_str(), "HTTP/%*s %ld", &pstPass->lStatus);
        pstPass->llRangeStart = -1;
        pstPass->bLocation = false;
        return ulLen;
    }
    if (!line.empty()) {
        if (HasName(line, "Content-Range:")) {
            pstPass->llRangeStart = RangeStart(line);
        } else if (HasName(line, "Location:")) {
            pstPass->bLocation = true;
        }
        return ulLen;
    }
    // The end of an answer's head.
    const bool bInterim = pstPass->lStatus < 200 || (pstPass->lStatus / 100 == 3 && pstPass->bLocation);
    if (pstPass->llResumeFrom == 0 || bInterim ||
        (pstPass->lStatus == 206 && pstPass->llRangeStart == pstPass->llResumeFrom)) {
        return ulLen;
    }
    UPDATE_LOG("Http resume refused: the server answered %ld, not the rest from byte %lld", pstPass->lStatus,
               static_cast<long long>(pstPass->llResumeFrom));
    return 0;
}

namespace {

// The download's file and its bound: the bytes of every pass count.
struct SINK_S {
    FILE *pstFile;
    uint64_t ullWritten;
    uint64_t ullBound;
    bool bOver;
    const char *pcReadEnd;  // the end of the last piece handed over
    bool bPauseOwed;        // that piece may not have been the read's last
};

// The 1 ms pause follows each chunk libcurl reads from the connection (up to
// UPDATE_DOWNLOAD_CHUNK bytes). libcurl hands a read to the callback in
// pieces of at most CURL_MAX_WRITE_SIZE, one after the other out of its
// buffer: a shorter piece is the read's last, and a piece that does not
// continue the one before starts the next read. (A pause after every piece
// would come every 16 KiB and cap the download far below the link's pace.)
//
// The pause that a read ending on a whole piece still owes: it comes before
// the next read's first piece, or at the end of the pass (pszNext nullptr).
void PayOwedPause(SINK_S *pstSink, const char *pszNext)
{
    if (pstSink->bPauseOwed && (pszNext == nullptr || pszNext != pstSink->pcReadEnd)) {
        (void)usleep(CHUNK_PAUSE_US);
    }
    pstSink->bPauseOwed = false;
}

// The file is unbuffered (set when it is opened): each chunk goes straight
// to it. A chunk past the bound, or one that "/tmp" has no room for, ends
// the transfer.
size_t UPDATE_CurlWrite(char *pszData, size_t ulSize, size_t ulCount, void *pSink)
{
    SINK_S *pstSink = static_cast<SINK_S *>(pSink);
    FILE *pstFile = pstSink->pstFile;
    const size_t ulLen = ulSize * ulCount;
    if (pstSink->ullWritten + ulLen > pstSink->ullBound) {
        pstSink->bOver = true;
        return 0;
    }
    PayOwedPause(pstSink, pszData);
    size_t ulWritten = fwrite(pszData, ulSize, ulCount, pstFile);
    pstSink->ullWritten += ulWritten * ulSize;
    if (ulWritten != ulCount && UPDATE_FetchRoomGone(errno)) {
        pstSink->bOver = true;
    }
    (void)fflush(pstFile);
    pstSink->pcReadEnd = pszData + ulLen;
    if (ulLen >= CURL_MAX_WRITE_SIZE) {
        pstSink->bPauseOwed = true;  // more of the same read may follow
    } else {
        (void)usleep(CHUNK_PAUSE_US);
    }
    return ulWritten;
}

int UPDATE_CurlProgress(void *pData, double dTotal, double dNow, double dUpTotal, double dUpNow)
{
    (void)pData, (void)dUpTotal, (void)dUpNow;
    {
        std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
        g_stDownloadStat.ulStat = UPDATE_DL_RUNNING;
        g_stDownloadStat.dTotal = dTotal;
        g_stDownloadStat.dNow = dNow;
        g_stDownloadStat.ulRate = dTotal > 0 ? static_cast<uint32_t>(dNow * 100 / dTotal) : 0;
    }
    (void)UPDATE_WriteDownloadStat();
    return 0;
}

void SetState(UPDATE_DOWNLOAD_STAT_S *pstStat, uint32_t ulStat)
{
    std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
    pstStat->ulStat = ulStat;
}

// A failed download: state 4 published (the progress turns into 101), the
// package and the status file removed.
int FailDownload(UPDATE_DOWNLOAD_STAT_S *pstStat, UniqueFile &file)
{
    SetState(pstStat, UPDATE_DL_FAILED);
    file.reset();
    (void)UPDATE_WriteDownloadStat();
    UPDATE_RemoveDownloadFiles();
    return UPDATE_DL_FAILED;
}

uint64_t AsCount(double dValue)
{
    return dValue > 0 ? static_cast<uint64_t>(dValue) : 0;
}

// The schemes the download speaks, and the ones its redirects may go to:
// an HTTPS download stays on TLS; an HTTP one may move to HTTPS (the safe
// direction); no other scheme.
constexpr const char PROTOCOLS[] = "http,https";
const char *RedirectSchemes(const char *pszUrl)
{
    return strncasecmp(pszUrl, "https://", strlen("https://")) == 0 ? "https" : "http,https";
}

// The download's own file: the name claimed for it (never through a link,
// never an existing file), readable by root only.
UniqueFile CreatePackageFile(const char *pszPath)
{
    std::string reason;
    UniqueFd fd(UPDATE_ClaimName(pszPath, UPDATE_CLAIM_FILE, 0600, &reason));
    if (!fd) {
        UPDATE_LOG_FILE("%s", reason.c_str());
        return UniqueFile();
    }
    UniqueFile file(fdopen(fd.get(), "w+b"));
    if (file) {
        (void)fd.release();
    }
    return file;
}

// Names an HTTP download's failure by the server (never the URL's account).
int HttpFailed(int iRet, const char *pszUrl, const std::string &reason)
{
    const char *pszHost = strstr(pszUrl, "://");
    std::string host = pszHost != nullptr ? pszHost + 3 : pszUrl;
    host = host.substr(0, host.find('/'));
    return UPDATE_Fail(iRet, UPDATE_CAUSE_HTTP_FAILED,
                       {UPDATE_EscapeControl(host.substr(host.rfind('@') + 1).c_str()).c_str(), reason.c_str()});
}

int UPDATE_HttpDownload(UPDATE_DOWNLOAD_STAT_S *pstStat)
{
    if (pstStat == nullptr) {
        UPDATE_LOG("Invalid param.\n");
        return -1;
    }
    char szUrl[sizeof(pstStat->szSrcUrl)];
    char szDst[sizeof(pstStat->szDstPath)];
    {
        std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
        UPDATE_CopyField(szUrl, pstStat->szSrcUrl);
        UPDATE_CopyField(szDst, pstStat->szDstPath);
    }
    SINK_S stSink = {nullptr, 0, UPDATE_FetchBound(szDst), false, nullptr, false};
    UniqueFile file(CreatePackageFile(szDst));
    if (!file) {
        UPDATE_LOG("Fail to open file");
        return -1;
    }
    (void)setvbuf(file.get(), nullptr, _IONBF, 0);
    UniqueCurl curl(curl_easy_init());
    if (!curl) {
        UPDATE_LOG_NOLF("NULL pointer");
        return -1;
    }
    CURL *pstCurl = curl.get();
    UPDATE_HTTP_PASS_S stPass = {0, 0, -1, false};
    curl_easy_setopt(pstCurl, CURLOPT_URL, szUrl);
    curl_easy_setopt(pstCurl, CURLOPT_WRITEFUNCTION, UPDATE_CurlWrite);
    curl_easy_setopt(pstCurl, CURLOPT_BUFFERSIZE, UPDATE_DOWNLOAD_CHUNK);
    curl_easy_setopt(pstCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pstCurl, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_LIMIT);
    curl_easy_setopt(pstCurl, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_TIME);
    stSink.pstFile = file.get();
    curl_easy_setopt(pstCurl, CURLOPT_WRITEDATA, &stSink);
    if (stSink.ullBound < static_cast<uint64_t>(INT64_MAX)) {
        curl_easy_setopt(pstCurl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(stSink.ullBound));
    }
    curl_easy_setopt(pstCurl, CURLOPT_NOPROGRESS, 0L);
    CURL_IGNORE_DEPRECATION(curl_easy_setopt(pstCurl, CURLOPT_PROGRESSFUNCTION, UPDATE_CurlProgress);)
    curl_easy_setopt(pstCurl, CURLOPT_PROGRESSDATA, const_cast<char *>(PROGRESS_DATA));
    curl_easy_setopt(pstCurl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(pstCurl, CURLOPT_MAXREDIRS, MAX_REDIRS);
    curl_easy_setopt(pstCurl, CURLOPT_PROTOCOLS_STR, PROTOCOLS);
    curl_easy_setopt(pstCurl, CURLOPT_REDIR_PROTOCOLS_STR, RedirectSchemes(szUrl));
    curl_easy_setopt(pstCurl, CURLOPT_HEADERFUNCTION, UPDATE_CurlHeader);
    curl_easy_setopt(pstCurl, CURLOPT_HEADERDATA, &stPass);

    // Passes: a pass that the low-speed limit ended after it received bytes
    // is followed by one that asks for the rest, appended to the same file.
    curl_off_t llTotal = 0;
    curl_off_t llBeforeLast = 0;
    UPDATE_PASS_END_S stLast = {};
    for (;;) {
        stPass.llResumeFrom = llTotal;
        stLast.iCurl = static_cast<int>(curl_easy_perform(pstCurl));
        PayOwedPause(&stSink, nullptr);
        long lCode = 0;
        curl_easy_getinfo(pstCurl, CURLINFO_RESPONSE_CODE, &lCode);
        if (stLast.iCurl != CURLE_OK || lCode != 200) {
            UPDATE_LOG("Http breakpoint transmission fails. err is %d/%d", stLast.iCurl, static_cast<int>(lCode));
        }
        stLast.dSize = 0;
        stLast.dLength = -1;
        CURL_IGNORE_DEPRECATION(curl_easy_getinfo(pstCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &stLast.dLength);
                                curl_easy_getinfo(pstCurl, CURLINFO_SIZE_DOWNLOAD, &stLast.dSize);)
        llBeforeLast = llTotal;
        llTotal += static_cast<curl_off_t>(stLast.dSize);
        curl_easy_setopt(pstCurl, CURLOPT_RESUME_FROM, static_cast<long>(llTotal));
        if (!UPDATE_NeedNextPass(stLast)) {
            break;
        }
    }

    long lCode = 0;
    curl_easy_getinfo(pstCurl, CURLINFO_RESPONSE_CODE, &lCode);
    curl.reset();
    if (stSink.bOver || stLast.iCurl == CURLE_FILESIZE_EXCEEDED) {
        (void)FailDownload(pstStat, file);
        UPDATE_LogFetchTooLarge(stSink.ullBound);
        return UPDATE_FETCH_TOO_LARGE;
    }
    if (stLast.iCurl != CURLE_OK) {
        int iRet = FailDownload(pstStat, file);
        UPDATE_LOG_NOLF("Fail to call curl_easy_perform, err:%d", stLast.iCurl);
        return HttpFailed(iRet, szUrl, curl_easy_strerror(static_cast<CURLcode>(stLast.iCurl)));
    }
    // The size of the whole file counts: a pass that resumed late announces
    // only the few bytes that were missing.
    if (UPDATE_WholeLength(llBeforeLast, stLast) < MIN_PACKAGE_SIZE) {
        SetState(pstStat, UPDATE_DL_TOO_SMALL);
        (void)UPDATE_WriteDownloadStat();
        UPDATE_LOG_NOLF("File too small, maybe no file on website.");
        return HttpFailed(UPDATE_DL_TOO_SMALL, szUrl, "the file is too small for a package");
    }
    // A large error page (of a proxy or a web server) is no package.
    if (lCode != 200 && lCode != 206) {
        int iRet = FailDownload(pstStat, file);
        UPDATE_LOG("Http download failed: the server answered %ld", lCode);
        return HttpFailed(iRet, szUrl, UPDATE_Format("the server answered %ld", lCode));
    }
    SetState(pstStat, UPDATE_DL_RUNNING);
    return UPDATE_DL_RUNNING;
}

}  // namespace

bool UPDATE_NeedNextPass(const UPDATE_PASS_END_S &stPass)
{
    // A stall, a reset connection or a body cut short.
    const bool bResumable = stPass.iCurl == CURLE_OPERATION_TIMEDOUT || stPass.iCurl == CURLE_RECV_ERROR ||
                            stPass.iCurl == CURLE_PARTIAL_FILE;
    return bResumable && AsCount(stPass.dSize) != 0 &&
           AsCount(stPass.dLength) != AsCount(stPass.dSize);
}

double UPDATE_WholeLength(curl_off_t llStoredBefore, const UPDATE_PASS_END_S &stLast)
{
    return stLast.dLength < 0 ? -1 : static_cast<double>(llStoredBefore) + stLast.dLength;
}

namespace {

// The address a downloaded package came from, noted on the file itself in
// the trusted name space, which only root can read or write.
constexpr const char SOURCE_ATTR[] = "trusted.update.source";

bool CameFrom(const char *pszUrl)
{
    char szSource[sizeof(g_stDownloadStat.szSrcUrl)] = {};
    const ssize_t lLen = lgetxattr(UPDATE_PATH_PACKAGE, SOURCE_ATTR, szSource, sizeof(szSource) - 1);
    return lLen >= 0 && strcmp(szSource, pszUrl) == 0;
}

}  // namespace

int UPDATE_DownloadFile(const char *pszUrl)
{
    // A package that is already there is used only when nobody but root
    // can have put it there and it was downloaded from this address (a
    // check-only run, then the install: one download); anything else at
    // the name is moved aside, or removed, by the claim of the download's
    // file.
    struct stat stInfo;
    if (lstat(UPDATE_PATH_PACKAGE, &stInfo) == 0) {
        std::string reason;
        if (UPDATE_CheckTrustedPath(UPDATE_PATH_PACKAGE, &reason) == 0) {
            if (pszUrl != nullptr && CameFrom(pszUrl)) {
                return 0;
            }
            reason = "it was not downloaded from this address";
        }
        UPDATE_LOG("package %s not used: %s", UPDATE_PATH_PACKAGE, reason.c_str());
    }
    const size_t ulUrlLen = pszUrl != nullptr ? strlen(pszUrl) : 0;
    if (ulUrlLen >= sizeof(g_stDownloadStat.szSrcUrl)) {
        UPDATE_LOG("download url refused: %zu characters, at most %zu", ulUrlLen,
                   sizeof(g_stDownloadStat.szSrcUrl) - 1);
        return -1;
    }
    int iRet = UPDATE_InitDownloadStat(&g_stDownloadStat);
    if (iRet != 0) {
        UPDATE_LOG_NOLF("failed to init download stat");
        return iRet;
    }
    {
        std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
        UPDATE_CopyField(g_stDownloadStat.szSrcUrl, pszUrl);
        UPDATE_CopyField(g_stDownloadStat.szDstPath, UPDATE_PATH_PACKAGE);
    }
    iRet = UPDATE_HttpDownload(&g_stDownloadStat);
    if (iRet == 0 && lsetxattr(UPDATE_PATH_PACKAGE, SOURCE_ATTR, pszUrl, ulUrlLen, 0) != 0) {
        UPDATE_LOG_FILE("cannot note the source of %s: %s", UPDATE_PATH_PACKAGE, strerror(errno));
    }
    return iRet;
}
