// The HTTP download (UPDATE_DownloadFile into /tmp/Program.bin) against
// curl(1) on the same URL, in the same run. It writes /tmp, so it runs only
// in a test root of tests/support/isolate; bench/download_bench.py starts the
// servers and runs it there.
//
//   download_bench ROUNDS URL...
//
// For each URL: ROUNDS rounds of one download each way, taking turns; prints
// the median throughput of each and their ratio (download / curl).
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/process.h"
#include "fetch/fetch.h"

namespace {

constexpr const char CURL_OUT[] = "/tmp/curl.bin";

double Now()
{
    timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<double>(stNow.tv_sec) + static_cast<double>(stNow.tv_nsec) / 1e9;
}

long long FileSize(const char *pszPath)
{
    struct stat stInfo;
    return stat(pszPath, &stInfo) == 0 ? static_cast<long long>(stInfo.st_size) : -1;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Seconds of one download, or a negative value when it failed.
double TimeDownload(const std::string &url, long long *pllSize)
{
    unlink(UPDATE_PATH_PACKAGE);
    double dStart = Now();
    int iRet = UPDATE_DownloadFile(url.c_str());
    double dTime = Now() - dStart;
    *pllSize = FileSize(UPDATE_PATH_PACKAGE);
    unlink(UPDATE_PATH_PACKAGE);
    return iRet == 0 ? dTime : -1;
}

double TimeCurl(const std::string &url, long long *pllSize)
{
    unlink(CURL_OUT);
    std::vector<std::string> words = {"/usr/bin/curl", "-sS", "--fail", "-o", CURL_OUT, url};
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    double dStart = Now();
    int iRet = UPDATE_ExecArgv(argv.data());
    double dTime = Now() - dStart;
    *pllSize = FileSize(CURL_OUT);
    unlink(CURL_OUT);
    return iRet == 0 ? dTime : -1;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (access("/.update-test-root", F_OK) != 0) {
        fprintf(stderr, "download_bench: runs only in a test root (tests/support/isolate)\n");
        return 2;
    }
    if (argc < 3 || atoi(argv[1]) < 1) {
        fprintf(stderr, "usage: download_bench ROUNDS URL...\n");
        return 2;
    }
    const int iRounds = atoi(argv[1]);
    for (int iUrl = 2; iUrl < argc; ++iUrl) {
        const std::string url = argv[iUrl];
        std::vector<double> ours;
        std::vector<double> theirs;
        long long llSize = 0;
        for (int iRound = 0; iRound < iRounds; ++iRound) {
            long long llOurs = 0;
            long long llTheirs = 0;
            double dOurs = TimeDownload(url, &llOurs);
            double dTheirs = TimeCurl(url, &llTheirs);
            if (dOurs < 0 || dTheirs < 0 || llOurs != llTheirs || llOurs <= 0) {
                fprintf(stderr, "download_bench: %s failed (download %.3f s, %lld bytes; curl %.3f s, %lld bytes)\n",
                        url.c_str(), dOurs, llOurs, dTheirs, llTheirs);
                return 1;
            }
            llSize = llOurs;
            ours.push_back(dOurs);
            theirs.push_back(dTheirs);
        }
        const double dMiB = static_cast<double>(llSize) / (1024.0 * 1024.0);
        const double dOurs = dMiB / Median(ours);
        const double dTheirs = dMiB / Median(theirs);
        printf("%s: %.1f MiB, download %.2f MiB/s, curl %.2f MiB/s, ratio %.3f\n", url.c_str(), dMiB, dOurs,
               dTheirs, dOurs / dTheirs);
        fflush(stdout);
    }
    return 0;
}
