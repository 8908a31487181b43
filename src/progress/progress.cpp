// Progress record and file.
#include "progress/progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/io.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/trust.h"
#include "common/util.h"
#include "progress/progress_internal.h"

namespace {

std::mutex g_progressMutex;
UPDATE_PROGRESS_S g_stProgress = {0, 0, 0};

// The progress file holds the last value as decimal text, rewritten in
// place: a reader that keeps it open (a front panel re-reading it with
// pread) sees every value, as does one that opens it anew or watches it.
// The run claims the name once (whatever another user put there is moved
// aside, never written through; the run's own file of an earlier run or of
// the updater that handed this one over is kept), and then truncates and
// writes its own descriptor: in the sticky "/tmp" nobody else can change
// that root's file. The page the file holds is freed by the truncation and
// taken again by the write, so a full "/tmp" still gets the value. A device
// node of root's at the name (a recorder of the values) takes every value as
// it comes. An updater of the earlier kind truncates and writes the name
// itself, as the field's updaters do.
#ifdef UPDATE_EARLIER_KIND
int WriteRateText(const std::string &text)
{
    UniqueFd fd(open(UPDATE_PATH_RATE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd && UPDATE_FullWrite(fd.get(), text.data(), text.size()) >= 0 ? 0 : errno;
}
#else
UniqueFd g_rateFd;
bool g_bRateDevice = false;

// The run's descriptor of the progress file, claimed at its first value (and
// again when the clean-up removed the name): -1 with the error number in
// *piErr when the name cannot be had.
int RateFd(int *piErr)
{
    struct stat stInfo;
    if (g_rateFd && fstat(g_rateFd.get(), &stInfo) == 0 && (g_bRateDevice || stInfo.st_nlink != 0)) {
        return g_rateFd.get();
    }
    g_bRateDevice = lstat(UPDATE_PATH_RATE, &stInfo) == 0 && S_ISCHR(stInfo.st_mode) && stInfo.st_uid == 0;
    if (g_bRateDevice) {
        g_rateFd.reset(open(UPDATE_PATH_RATE, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        *piErr = errno;
    } else {
        std::string reason;
        g_rateFd.reset(UPDATE_ClaimName(UPDATE_PATH_RATE, UPDATE_CLAIM_OWN_FILE, 0644, &reason));
        *piErr = errno != 0 ? errno : EPERM;
        if (!g_rateFd) {
            UPDATE_LOG_FILE("cannot claim %s: %s", UPDATE_PATH_RATE, reason.c_str());
        }
    }
    return g_rateFd.get();
}

int WriteRateText(const std::string &text)
{
    int iErr = 0;
    const int iFd = RateFd(&iErr);
    if (iFd < 0) {
        return iErr;
    }
    if (g_bRateDevice) {
        return UPDATE_FullWrite(iFd, text.data(), text.size()) >= 0 ? 0 : errno;
    }
    if (ftruncate(iFd, 0) != 0) {
        return errno;
    }
    return pwrite(iFd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) ? 0 : errno;
}
#endif

void WriteRateFile(unsigned int uiValue)
{
    const int iErr = WriteRateText(UPDATE_Format("%u", uiValue));
    if (iErr != 0) {
        UPDATE_LOG_FILE("failed to write %s: %s", UPDATE_PATH_RATE, strerror(iErr));
        return;
    }
    UPDATE_StatusPublished(uiValue);
}

}  // namespace

std::mutex &UPDATE_ProgressMutex()
{
    return g_progressMutex;
}

UPDATE_PROGRESS_S UPDATE_GetProgress()
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    return g_stProgress;
}

void UPDATE_ResetProgress()
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    g_stProgress = UPDATE_PROGRESS_S{0, 0, 0};
}

void UPDATE_SetStatus(int iErrCode, int iRate, int iDone)
{
    {
        std::lock_guard<std::mutex> lock(g_progressMutex);
        if (iErrCode != 0) {
            g_stProgress.iErrCode = iErrCode;
        } else {
            g_stProgress.iRate = iRate;
            g_stProgress.iDone = iDone;
        }
    }
    UPDATE_StatusRecordChanged();
}

void UPDATE_SetRate(unsigned int uiValue)
{
    if (uiValue <= 100 && UPDATE_IsDownloadConfigured()) {
        UPDATE_MergeDownloadRate(&uiValue);
    }
    // A failure stays published: a worker that goes on after the watch has
    // given up never covers the 101.
    if (uiValue != UPDATE_RATE_FAILED && UPDATE_GetProgress().iErrCode != 0) {
        return;
    }
    WriteRateFile(uiValue);
    if (uiValue == UPDATE_RATE_FAILED) {
        UPDATE_SetStatus(-1, 0, 0);
    } else {
        UPDATE_SetStatus(0, static_cast<int>(uiValue), 0);
    }
}

void UPDATE_PublishStart()
{
    WriteRateFile(0);
}

void UPDATE_SetFailed(int iErrCode)
{
    WriteRateFile(UPDATE_RATE_FAILED);
    UPDATE_SetStatus(iErrCode != 0 ? iErrCode : -1, 0, 0);
}
