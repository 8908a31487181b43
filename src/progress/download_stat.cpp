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

// Replaces the whole status file with "Stat:%u,DownladRate:%u". Others read
// the file, so it is root's to write alone: claimed anew when a download
// starts (bNew), the run's own afterwards; anything another user put at the
// name is moved aside.
int WriteStatFile(unsigned int uiStat, unsigned int uiRate, bool bNew)
{
    std::string text = UPDATE_Format("Stat:%u,DownladRate:%u", uiStat, uiRate);
    std::string reason;
    UniqueFd fd(UPDATE_ClaimName(UPDATE_PATH_DOWNLOAD_STAT, bNew ? UPDATE_CLAIM_FILE : UPDATE_CLAIM_OWN_FILE, 0644,
                                 &reason));
    if (!fd) {
        UPDATE_LOG_FILE("%s", reason.c_str());
        UPDATE_LOG_NOLF("failed to open");
        return -1;
    }
    if (flock(fd.get(), LOCK_EX) == 0) {
        bool bWritten = ftruncate(fd.get(), 0) == 0 &&
                        UPDATE_FullWrite(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                        fdatasync(fd.get()) == 0;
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
    return WriteStatFile(UPDATE_DL_INIT, 0, true);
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
    if (WriteStatFile(uiStat, uiRate, false) != 0) {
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
    // Only the run's own file is read: what another user put at the name
    // (until the next write moves it aside) is not the download's state,
    // which the record holds as well.
    UniqueFd fd(open(UPDATE_PATH_DOWNLOAD_STAT, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd && (fstat(fd.get(), &stInfo) != 0 || !S_ISREG(stInfo.st_mode) || stInfo.st_uid != geteuid() ||
               stInfo.st_nlink != 1 || (stInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
        *puiStat = g_stDownloadStat.ulStat;
        *puiRate = g_stDownloadStat.ulRate;
        return;
    }
    UniqueFile file(fd ? fdopen(fd.get(), "r") : nullptr);
    if (!file) {
        UPDATE_LOG_NOLF("failed to open");
        return;
    }
    (void)fd.release();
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
    (void)UPDATE_RemoveName(UPDATE_PATH_PACKAGE);
    (void)UPDATE_RemoveName(UPDATE_PATH_DOWNLOAD_STAT);
}
