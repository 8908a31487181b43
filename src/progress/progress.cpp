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
// Told of every change of the record: the watch's pause ends at the end.
std::condition_variable g_progressChanged;

constexpr int WATCH_IDLE_LIMIT = 600;

// How long a finished watch waits for the worker's last steps (record file,
// clean-up) before the run goes on without them.
constexpr auto WORKER_END_WAIT = std::chrono::seconds(30);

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
    g_progressChanged.notify_all();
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
// the procedure. The thread is joined once it has ended, so that it is gone
// (its thread-local state, the TLS library's included, torn down) before the
// process's exit handlers run; one that never ends is let go.
struct UPDATE_WORKER_S {
    ~UPDATE_WORKER_S()
    {
        if (bJoinable) {
            (void)pthread_detach(thread);
        }
    }
    UPDATE_PROCEDURE_FN pfnProcedure;
    UPDATE_RequestPtr request;
    std::mutex mutex;
    std::condition_variable ended;
    bool bEnded = false;
    pthread_t thread{};
    bool bJoinable = false;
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
    std::lock_guard<std::mutex> lock(worker->mutex);
    if (pthread_create(&worker->thread, nullptr, RunWorker, pHolder) != 0) {
        delete pHolder;
        return -1;
    }
    worker->bJoinable = true;
    *pWorker = worker;
    return 0;
}

void UPDATE_WaitWorkerEnd(const UPDATE_WorkerPtr &worker)
{
    std::unique_lock<std::mutex> lock(worker->mutex);
    if (!worker->ended.wait_for(lock, WORKER_END_WAIT, [&worker] { return worker->bEnded; }) || !worker->bJoinable) {
        return;
    }
    worker->bJoinable = false;
    lock.unlock();
    (void)pthread_join(worker->thread, nullptr);
}

namespace {

// The watch's end: an error, done, or 100. Read under the mutex.
bool RecordEnded()
{
    return g_stProgress.iErrCode != 0 || g_stProgress.iDone == 1 || g_stProgress.iRate >= 100;
}

void DefaultPause(std::unique_lock<std::mutex> &lock)
{
    UPDATE_WatchPause(lock, std::chrono::seconds(1));
}

UPDATE_WATCH_PAUSE_FN g_pfnWatchPause = DefaultPause;

}  // namespace

void UPDATE_WatchPause(std::unique_lock<std::mutex> &lock, std::chrono::milliseconds tLongest)
{
    g_progressChanged.wait_for(lock, tLongest, RecordEnded);
}

UPDATE_WATCH_PAUSE_FN UPDATE_SetWatchPause(UPDATE_WATCH_PAUSE_FN pfnPause)
{
    UPDATE_WATCH_PAUSE_FN pfnOld = g_pfnWatchPause;
    g_pfnWatchPause = pfnPause != nullptr ? pfnPause : DefaultPause;
    return pfnOld;
}

// The poll stays once a second (the stall limit counts polls); only its
// pause ends early, when the worker ends.
int UPDATE_Watch()
{
    UPDATE_LOG("Begin to start watch!");
    int iBest = 0;
    int iIdle = 0;
    std::unique_lock<std::mutex> lock(g_progressMutex);
    do {
        const UPDATE_PROGRESS_S stNow = g_stProgress;
        if (stNow.iErrCode != 0) {
            lock.unlock();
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
        g_pfnWatchPause(lock);
    } while (iIdle <= WATCH_IDLE_LIMIT);
    lock.unlock();
    // A stall is a failure like any other: other programs see 101.
    (void)UPDATE_Fail(0, UPDATE_CAUSE_STALLED, {UPDATE_Format("%d", WATCH_IDLE_LIMIT).c_str()});
    UPDATE_SetFailed(UPDATE_ERR_STALL);
    return UPDATE_ERR_STALL;
}
