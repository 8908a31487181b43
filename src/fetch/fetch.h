// Package acquisition: HTTP(S) download with resume; TFTP, FTP and local fetch.
#pragma once

#include <cstdint>

struct UPDATE_DOWNLOAD_STAT_S {
    double dTotal;
    double dNow;
    uint32_t ulRate;
    uint32_t ulStat;
    char szSrcUrl[256];
    char szDstPath[128];
};

#define UPDATE_DOWNLOAD_STAT_FILE "/tmp/download_stat.log"

// Written under UPDATE_ProgressMutex().
extern UPDATE_DOWNLOAD_STAT_S g_stDownloadStat;

void UPDATE_ResetDownloadStat();
// True when this process downloads the package over HTTP(S).
bool UPDATE_IsDownloadConfigured();
// Folds the download's percentage into a progress value, or turns it into
// 101 when the download failed.
void UPDATE_MergeDownloadRate(unsigned int *puiValue);
