// Progress record and file, the worker thread and its watch.
#include "progress/progress.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/cause.h"
#include "common/io.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/result.h"
#include "common/trust.h"
#include "common/util.h"
#include "progress/progress_internal.h"

namespace {

std::mutex g_progressMutex;
UPDATE_PROGRESS_S g_stProgress = {0, 0, 0};

constexpr int WATCH_IDLE_LIMIT = 600;

// How long a finished watch waits for the worker's last steps (record file,
// clean-up) before the run goes on without them.
constexpr auto WORKER_END_WAIT = std::chrono::seconds(30);

// The progress file holds the last value as decimal text. It is replaced
// whole, like the status document: whatever another user put at the name
// (a folder, a file holding "101") is moved aside, never written through.
// A device node there (only root makes one: a recorder of the values) takes
// every value as it comes.
void WriteRateFile(unsigned int uiValue)
{
    const std::string text = UPDATE_Format("%u", uiValue);
    struct stat stInfo;
    int iErr = 0;
    if (lstat(UPDATE_PATH_RATE, &stInfo) == 0 && S_ISCHR(stInfo.st_mode) && stInfo.st_uid == 0) {
        UniqueFd fd(open(UPDATE_PATH_RATE, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        iErr = fd && UPDATE_FullWrite(fd.get(), text.data(), text.size()) >= 0 ? 0 : errno;
    } else {
        iErr = UPDATE_ReplaceFile(UPDATE_PATH_RATE, text, 0644, false);
    }
    if (iErr == ENOSPC) {
        // A full "/tmp" has no room for a new file: the run's own file is
        // rewritten in place, so that a failure still shows.
        std::string reason;
        UniqueFd fd(UPDATE_ClaimName(UPDATE_PATH_RATE, UPDATE_CLAIM_OWN_FILE, 0644, &reason));
        iErr = fd && ftruncate(fd.get(), 0) == 0 && UPDATE_FullWrite(fd.get(), text.data(), text.size()) >= 0
                   ? 0
                   : ENOSPC;
    }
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

void UPDATE_SetFailed(int iErrCode)
{
    WriteRateFile(UPDATE_RATE_FAILED);
    UPDATE_SetStatus(iErrCode != 0 ? iErrCode : -1, 0, 0);
}

int UPDATE_StartThread(void *(*pfnProc)(void *), void *pArg)
{
    pthread_attr_t stAttr;
    if (pthread_attr_init(&stAttr) != 0) {
        return -1;
    }
    int iRet = pthread_attr_setdetachstate(&stAttr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (iRet == 0) {
        iRet = pthread_create(&thread, &stAttr, pfnProc, pArg);
    }
    pthread_attr_destroy(&stAttr);
    return iRet == 0 ? 0 : -1;
}

// What the worker shares with the main thread: the request, and the end of
// the procedure.
struct UPDATE_WORKER_S {
    UPDATE_PROCEDURE_FN pfnProcedure;
    UPDATE_RequestPtr request;
    std::mutex mutex;
    std::condition_variable ended;
    bool bEnded = false;
};

namespace {

// The worker holds its own reference: after a stall time-out the main thread
// goes on to the reboot while the worker may still read the request.
void *RunWorker(void *pArg)
{
    std::unique_ptr<UPDATE_WorkerPtr> holder(static_cast<UPDATE_WorkerPtr *>(pArg));
    UPDATE_WORKER_S &stWorker = **holder;
    stWorker.pfnProcedure(stWorker.request.get());
    std::lock_guard<std::mutex> lock(stWorker.mutex);
    stWorker.bEnded = true;
    stWorker.ended.notify_all();
    return nullptr;
}

}  // namespace

int UPDATE_StartWorker(UPDATE_PROCEDURE_FN pfnProcedure, const UPDATE_RequestPtr &request, UPDATE_WorkerPtr *pWorker)
{
    UPDATE_WorkerPtr worker(new (std::nothrow) UPDATE_WORKER_S());
    if (!worker) {
        return -1;
    }
    worker->pfnProcedure = pfnProcedure;
    worker->request = request;
    auto *pHolder = new (std::nothrow) UPDATE_WorkerPtr(worker);
    if (pHolder == nullptr) {
        return -1;
    }
    int iRet = UPDATE_StartThread(RunWorker, pHolder);
    if (iRet != 0) {
        delete pHolder;
        return iRet;
    }
    *pWorker = worker;
    return 0;
}

void UPDATE_WaitWorkerEnd(const UPDATE_WorkerPtr &worker)
{
    std::unique_lock<std::mutex> lock(worker->mutex);
    worker->ended.wait_for(lock, WORKER_END_WAIT, [&worker] { return worker->bEnded; });
}

int UPDATE_Watch()
{
    UPDATE_LOG("Begin to start watch!");
    int iBest = 0;
    int iIdle = 0;
    do {
        UPDATE_PROGRESS_S stNow = UPDATE_GetProgress();
        if (stNow.iErrCode != 0) {
            UPDATE_LOG("err:%d!", stNow.iErrCode);
            return stNow.iErrCode;
        }
        if (stNow.iDone == 1 || stNow.iRate >= 100) {
            return 0;
        }
        if (stNow.iRate > iBest) {
            iBest = stNow.iRate;
            iIdle = 0;
        } else {
            ++iIdle;
        }
        UPDATE_Sleep(1);
    } while (iIdle <= WATCH_IDLE_LIMIT);
    // A stall is a failure like any other: other programs see 101.
    (void)UPDATE_Fail(0, UPDATE_CAUSE_STALLED, {UPDATE_Format("%d", WATCH_IDLE_LIMIT).c_str()});
    UPDATE_SetFailed(UPDATE_ERR_STALL);
    return UPDATE_ERR_STALL;
}
