// The worker thread of an update run and the watch over it on the main
// thread.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "common/cause.h"
#include "common/log.h"
#include "common/result.h"
#include "common/util.h"
#include "progress/progress.h"
#include "worker/worker.h"

// What the worker shares with the main thread: the request, and the end of
// the procedure with its result. A thread never joined (it stalled) is let
// go with the last reference.
struct UPDATE_WORKER_S {
    ~UPDATE_WORKER_S()
    {
        if (bJoinable) {
            (void)pthread_detach(thread);
        }
    }
    UPDATE_PROCEDURE_FN pfnProcedure = nullptr;
    UPDATE_RequestPtr request;
    pthread_t thread{};
    bool bJoinable = false;  // started and not yet joined; the main thread's alone
    std::mutex mutex;
    std::condition_variable ended;
    bool bEnded = false;
    int iResult = 0;
};

namespace {

constexpr int WATCH_IDLE_LIMIT = 600;

// The worker holds its own reference: after a stall time-out the main thread
// goes on to the run's end while the worker may still read the request.
void *RunWorker(void *pArg)
{
    std::unique_ptr<UPDATE_WorkerPtr> holder(static_cast<UPDATE_WorkerPtr *>(pArg));
    UPDATE_WORKER_S &stWorker = **holder;
    const int iResult = stWorker.pfnProcedure(stWorker.request.get());
    std::lock_guard<std::mutex> lock(stWorker.mutex);
    stWorker.iResult = iResult;
    stWorker.bEnded = true;
    stWorker.ended.notify_all();
    return nullptr;
}

void DefaultPause(UPDATE_WORKER_S &stWorker, std::unique_lock<std::mutex> &lock)
{
    UPDATE_WatchPause(stWorker, lock, std::chrono::seconds(1));
}

UPDATE_WATCH_PAUSE_FN g_pfnWatchPause = DefaultPause;

}  // namespace

int UPDATE_StartThread(void *(*pfnProc)(void *), void *pArg, pthread_t *pThread)
{
    pthread_attr_t stAttr;
    if (pthread_attr_init(&stAttr) != 0) {
        return -1;
    }
    int iRet = pthread_attr_setdetachstate(&stAttr, PTHREAD_CREATE_JOINABLE);
    if (iRet == 0) {
        iRet = pthread_create(pThread, &stAttr, pfnProc, pArg);
    }
    pthread_attr_destroy(&stAttr);
    return iRet == 0 ? 0 : -1;
}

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
    if (UPDATE_StartThread(RunWorker, pHolder, &worker->thread) != 0) {
        delete pHolder;
        return -1;
    }
    worker->bJoinable = true;
    *pWorker = worker;
    return 0;
}

bool UPDATE_EndWorker(UPDATE_WORKER_S &stWorker)
{
    {
        std::lock_guard<std::mutex> lock(stWorker.mutex);
        if (!stWorker.bEnded) {
            return false;
        }
    }
    // Ended: the thread only leaves now (its thread-local state, a TLS
    // library's included, torn down), and is gone once joined.
    if (stWorker.bJoinable) {
        stWorker.bJoinable = false;
        (void)pthread_join(stWorker.thread, nullptr);
    }
    return true;
}

void UPDATE_WatchPause(UPDATE_WORKER_S &stWorker, std::unique_lock<std::mutex> &lock,
                       std::chrono::milliseconds tLongest)
{
    stWorker.ended.wait_for(lock, tLongest, [&stWorker] { return stWorker.bEnded; });
}

UPDATE_WATCH_PAUSE_FN UPDATE_SetWatchPause(UPDATE_WATCH_PAUSE_FN pfnPause)
{
    UPDATE_WATCH_PAUSE_FN pfnOld = g_pfnWatchPause;
    g_pfnWatchPause = pfnPause != nullptr ? pfnPause : DefaultPause;
    return pfnOld;
}

// The poll stays once a second (the stall limit counts polls); only its
// pause ends early, when the worker returns. The values the worker
// publishes (100, or done for a check-only run) are no end: its last steps
// (the record file, the floor, the removal of its files) come after them.
int UPDATE_Watch(UPDATE_WORKER_S &stWorker)
{
    UPDATE_LOG("Begin to start watch!");
    int iBest = 0;
    int iIdle = 0;
    std::unique_lock<std::mutex> lock(stWorker.mutex);
    do {
        if (stWorker.bEnded) {
            const int iResult = stWorker.iResult;
            lock.unlock();
            const int iErrCode = UPDATE_GetProgress().iErrCode;
            const int iRet = iErrCode != 0 ? iErrCode : iResult;
            if (iRet != 0) {
                UPDATE_LOG("err:%d!", iRet);
            }
            return iRet;
        }
        const int iRate = UPDATE_GetProgress().iRate;
        if (iRate > iBest) {
            iBest = iRate;
            iIdle = 0;
        } else {
            ++iIdle;
        }
        g_pfnWatchPause(stWorker, lock);
    } while (iIdle <= WATCH_IDLE_LIMIT);
    lock.unlock();
    // A stall is a failure like any other: other programs see 101.
    (void)UPDATE_Fail(0, UPDATE_CAUSE_STALLED, {UPDATE_Format("%d", WATCH_IDLE_LIMIT).c_str()});
    UPDATE_SetFailed(UPDATE_ERR_STALL);
    return UPDATE_ERR_STALL;
}
