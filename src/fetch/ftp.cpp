// FTP through libcurl: the account goes to the server and nowhere else, never
// onto a command line that every user of the device can read.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/io.h"
#include "common/log.h"
#include "common/process.h"
#include "common/util.h"
#include "fetch/fetch.h"

std::string UPDATE_FtpShown(const char *pszAddr, const char *pszUser, const char *pszRemote)
{
    return UPDATE_Format("ftp %s as %s: %s", pszAddr, pszUser, pszRemote);
}

#ifdef UPDATE_EARLIER_KIND
// An updater of the earlier kind fetches with the device's ftpget.
int UPDATE_FtpGet(const char *pszAddr, const char *pszUser, const char *pszPassword, const char *pszRemote,
                  const char *pszLocal, uint64_t)
{
    std::string cmd = "ftpget";
    for (const char *pszWord : {"-u", pszUser, "-p", pszPassword, pszAddr, pszLocal, pszRemote}) {
        cmd += " " + UPDATE_ShellQuote(pszWord);
    }
    return UPDATE_ExecCmd(cmd.c_str()) == 0 ? 0 : -1;
}
#else
namespace {

constexpr long CONNECT_TIMEOUT_S = 30;
// A transfer that stalls ends as an HTTP(S) one does: under 1 byte per
// second for 30 seconds.
constexpr long LOW_SPEED_LIMIT = 1;
constexpr long LOW_SPEED_TIME = 30;  // UPDATE_FETCH_STALL_SECONDS

struct CurlCleanup {
    void operator()(CURL *pstCurl) const { curl_easy_cleanup(pstCurl); }
};
using UniqueCurl = std::unique_ptr<CURL, CurlCleanup>;

// State of one transfer, which must outlive curl_easy_perform. ullWritten counts only blocks that
// reached the file whole.
struct SINK_S {
    int iFd;
    uint64_t ullWritten;
    uint64_t ullBound;
    bool bOver;
    bool bFailed;
};

size_t Write(char *pszData, size_t ulSize, size_t ulCount, void *pSink)
{
    SINK_S *pstSink = static_cast<SINK_S *>(pSink);
    const size_t ulLength = ulSize * ulCount;
    if (pstSink->ullWritten + ulLength > pstSink->ullBound) {
        pstSink->bOver = true;
        return 0;
    }
    if (UPDATE_FullWrite(pstSink->iFd, pszData, ulLength) != static_cast<ssize_t>(ulLength)) {
        (UPDATE_FetchRoomGone(errno) ? pstSink->bOver : pstSink->bFailed) = true;
        return 0;
    }
    pstSink->ullWritten += ulLength;
    return ulLength;
}

// The remote name as the path of an ftp:// URL: every part escaped, the
// '/' between them kept. A relative name is reached from the login folder,
// an absolute one from the server's root ("%2F" is the leading '/'), as the
// device's ftpget reaches both.
std::string UrlPath(CURL *pstCurl, const char *pszRemote)
{
    std::string path = pszRemote[0] == '/' ? "/%2F" : "/";
    bool bFirst = true;
    for (const std::string &part : UPDATE_SplitWords(pszRemote, "/")) {
        char *pszEscaped = curl_easy_escape(pstCurl, part.c_str(), static_cast<int>(part.size()));
        if (pszEscaped == nullptr) {
            return "";
        }
        path += (bFirst ? "" : "/") + std::string(pszEscaped);
        bFirst = false;
        curl_free(pszEscaped);
    }
    return path;
}

}  // namespace


int UPDATE_FtpGet(const char *pszAddr, const char *pszUser, const char *pszPassword, const char *pszRemote,
                  const char *pszLocal, uint64_t ullBound)
{
    UniqueFd fd(open(pszLocal, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    UniqueCurl curl(curl_easy_init());
    if (!fd || !curl) {
        UPDATE_LOG("ftp: %s cannot be written", pszLocal);
        return -1;
    }
    CURL *pstCurl = curl.get();
    const std::string path = UrlPath(pstCurl, pszRemote);
    const std::string url = "ftp://" + std::string(pszAddr) + path;
    SINK_S stSink = {fd.get(), 0, ullBound, false, false};
    curl_easy_setopt(pstCurl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(pstCurl, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(pstCurl, CURLOPT_USERNAME, pszUser);
    curl_easy_setopt(pstCurl, CURLOPT_PASSWORD, pszPassword);
    // As the device's ftpget asks: passive mode, the whole path in RETR.
    curl_easy_setopt(pstCurl, CURLOPT_FTP_USE_EPSV, 0L);
    curl_easy_setopt(pstCurl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(pstCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pstCurl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    curl_easy_setopt(pstCurl, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_LIMIT);
    curl_easy_setopt(pstCurl, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_TIME);
    curl_easy_setopt(pstCurl, CURLOPT_WRITEFUNCTION, Write);
    curl_easy_setopt(pstCurl, CURLOPT_WRITEDATA, &stSink);
    if (ullBound < static_cast<uint64_t>(INT64_MAX)) {
        curl_easy_setopt(pstCurl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(ullBound));
    }
    const CURLcode eRet = path.empty() ? CURLE_URL_MALFORMAT : curl_easy_perform(pstCurl);
    if (stSink.bOver || eRet == CURLE_FILESIZE_EXCEEDED) {
        return UPDATE_FETCH_TOO_LARGE;
    }
    if (eRet != CURLE_OK) {
        // The server's words are outside text.
        UPDATE_LOG_FILE("ftp: %s", UPDATE_EscapeControl(curl_easy_strerror(eRet)).c_str());
        return eRet == CURLE_OPERATION_TIMEDOUT ? UPDATE_FETCH_STALLED : -1;
    }
    return 0;
}
#endif
