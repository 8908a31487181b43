// Download status of the HTTP(S) download: the record, its status file and
// its folding into the published progress.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "common/io.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/trust.h"
#include "common/util.h"
#include "progress/progress.h"

UPDATE_DOWNLOAD_STAT_S g_stDownloadStat = {};

namespace {

// Replaces the whole status file with "Stat:%u,DownladRate:%u".
int WriteStatFile(unsigned int uiStat, unsigned int uiRate)
{
    std::string text = UPDATE_Format("Stat:%u,DownladRate:%u", uiStat, uiRate);
    // Others read the file, so it is root's to write alone.
    std::string reason;
    UniqueFd fd(UPDATE_OpenSharedOutput(UPDATE_PATH_DOWNLOAD_STAT, O_SYNC, 0644, &reason));
    if (!fd) {
        UPDATE_LOG_FILE("%s: %s", UPDATE_PATH_DOWNLOAD_STAT, reason.c_str());
        UPDATE_LOG_NOLF("failed to open");
        return -1;
    }
    if (flock(fd.get(), LOCK_EX) == 0) {
        bool bWritten = UPDATE_FullWrite(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
        (void)flock(fd.get(), LOCK_UN);
        if (!bWritten) {
            UPDATE_LOG_NOLF("failed to write");
            return -1;
        }
    }
    return 0;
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

int UPDATE_InitDownloadStat(UPDATE_DOWNLOAD_STAT_S *pstStat)
{
    if (pstStat == nullptr) {
        UPDATE_LOG_NOLF("Invalid param.");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
        *pstStat = UPDATE_DOWNLOAD_STAT_S{};
        pstStat->ulStat = UPDATE_DL_INIT;
    }
    return WriteStatFile(UPDATE_DL_INIT, 0);
}

int UPDATE_WriteDownloadStat()
{
    unsigned int uiStat;
    unsigned int uiRate;
    {
        std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
        uiStat = g_stDownloadStat.ulStat;
        uiRate = g_stDownloadStat.ulRate;
    }
    if (WriteStatFile(uiStat, uiRate) != 0) {
        return -1;
    }
    UPDATE_SetRate(0);
    return 0;
}

void UPDATE_ReadDownloadStat(unsigned int *puiRate, unsigned int *puiStat)
{
    struct stat stInfo;
    if (stat(UPDATE_PATH_DOWNLOAD_STAT, &stInfo) != 0) {
        *puiStat = UPDATE_DL_FAILED;
        *puiRate = 0;
        return;
    }
    UniqueFile file(fopen(UPDATE_PATH_DOWNLOAD_STAT, "re"));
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

void UPDATE_MergeDownloadRate(unsigned int *puiValue)
{
    unsigned int uiRate = 0;
    unsigned int uiStat = UPDATE_DL_UNREADABLE;
    UPDATE_ReadDownloadStat(&uiRate, &uiStat);
    if (uiStat == UPDATE_DL_RUNNING || uiStat == UPDATE_DL_INIT) {
        *puiValue = (*puiValue + uiRate) / 2;
        return;
    }
    UPDATE_LOG("Download failed err is[%u]", uiStat);
    UPDATE_RemoveDownloadFiles();
    *puiValue = UPDATE_RATE_FAILED;
}

void UPDATE_RemoveDownloadFiles()
{
    (void)UPDATE_ExecCmd(UPDATE_Format("rm -rf %s %s", UPDATE_PATH_PACKAGE, UPDATE_PATH_DOWNLOAD_STAT).c_str());
}
