// HTTP(S) download: status record and status file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "common/log.h"
#include "common/util.h"
#include "fetch/fetch.h"
#include "worker/worker.h"

UPDATE_DOWNLOAD_STAT_S g_stDownloadStat = {};

namespace {

constexpr unsigned int STAT_FAILED = 4;
constexpr unsigned int STAT_UNREADABLE = 5;

// Missing file: failed; unopenable: outputs unchanged.
void ReadDownloadStat(unsigned int *puiRate, unsigned int *puiStat)
{
    struct stat stInfo;
    if (stat(UPDATE_DOWNLOAD_STAT_FILE, &stInfo) != 0) {
        *puiStat = STAT_FAILED;
        *puiRate = 0;
        return;
    }
    UniqueFile file(fopen(UPDATE_DOWNLOAD_STAT_FILE, "r"));
    if (!file) {
        UPDATE_LOG_NOLF("failed to open");
        return;
    }
    unsigned int uiStat = 0;
    unsigned int uiRate = 0;
    if (fscanf(file.get(), "Stat:%u,DownladRate:%u", &uiStat, &uiRate) < 1) {
        uiStat = 0;
    }
    *puiStat = uiStat;
    *puiRate = uiRate;
}

}  // namespace

void UPDATE_ResetDownloadStat()
{
    std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
    g_stDownloadStat = UPDATE_DOWNLOAD_STAT_S{};
}

bool UPDATE_IsDownloadConfigured()
{
    std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
    return g_stDownloadStat.szSrcUrl[0] != '\0';
}

void UPDATE_MergeDownloadRate(unsigned int *puiValue)
{
    unsigned int uiRate = 0;
    unsigned int uiStat = STAT_UNREADABLE;
    ReadDownloadStat(&uiRate, &uiStat);
    if (uiStat == 0 || uiStat == 1) {
        *puiValue = (*puiValue + uiRate) / 2;
        return;
    }
    UPDATE_LOG("Download failed err is[%u]", uiStat);
    UPDATE_ExecCmd("rm -rf /tmp/Program.bin /tmp/download_stat.log");
    *puiValue = UPDATE_RATE_FAILED;
}
