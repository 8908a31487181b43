// Progress of an update run: the progress record and its file, the worker
// thread and the watch, the download status record with its file and its
// folding into the progress, and the clean-up of the run's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/request.h"

struct UPDATE_PROGRESS_S {
    int32_t iErrCode;  // last non-zero error reported; 0 while none
    int32_t iRate;     // last progress percentage
    int32_t iDone;     // 1: finished without writing anything
};

#define UPDATE_RATE_FAILED 101u

// Guards the progress record and the download status record. Usable from
// process start.
std::mutex &UPDATE_ProgressMutex();

// Copy of the record taken under the mutex.
UPDATE_PROGRESS_S UPDATE_GetProgress();
// Clears the record (process entry).
void UPDATE_ResetProgress();

void UPDATE_SetStatus(int iErrCode, int iRate, int iDone);
// Publishes a value in the progress file and the record; values up to 100
// are folded with the download's percentage while a download is configured.
void UPDATE_SetRate(unsigned int uiValue);
// Publishes 101 and stores the error code (-1 for 0) in one step: a watch
// never sees the failure without its code.
void UPDATE_SetFailed(int iErrCode);

// Publishes 0 at the start of a run, before anything else: a reader never
// takes an earlier run's value (a 101) for the new run's.
void UPDATE_PublishStart();

int UPDATE_StartThread(void *(*pfnProc)(void *), void *pArg);

// The worker thread's lifetime: one procedure run on the request on its own
// thread. The request lives as long as either thread holds it.
using UPDATE_RequestPtr = std::shared_ptr<UPDATE_OPTION_S>;
using UPDATE_PROCEDURE_FN = int (*)(const UPDATE_OPTION_S *pstOption);
struct UPDATE_WORKER_S;
using UPDATE_WorkerPtr = std::shared_ptr<UPDATE_WORKER_S>;
// Starts the procedure on the worker thread and hands out the worker: 0, or
// non-zero when it could not start (the procedure then never runs).
int UPDATE_StartWorker(UPDATE_PROCEDURE_FN pfnProcedure, const UPDATE_RequestPtr &request, UPDATE_WorkerPtr *pWorker);
// The watch ends at rate 100 or at a failure, while the procedure may still
// write the record file and remove its files: the run waits here for the
// procedure's end, at most 30 seconds, and for its thread to be gone.
void UPDATE_WaitWorkerEnd(const UPDATE_WorkerPtr &worker);
// 0 when the worker finished, its error code, or -5 after about ten minutes
// without a new best rate.
int UPDATE_Watch();
// The watch's pause between two polls, entered and left with the progress
// mutex held: the default waits up to one second, and ends as soon as the
// record shows the worker's end (an error, done, or 100), so that the run
// goes on at once. Tests put another in its place (null: the default).
using UPDATE_WATCH_PAUSE_FN = void (*)(std::unique_lock<std::mutex> &lock);
UPDATE_WATCH_PAUSE_FN UPDATE_SetWatchPause(UPDATE_WATCH_PAUSE_FN pfnPause);
// The default pause, waiting at most tLongest.
void UPDATE_WatchPause(std::unique_lock<std::mutex> &lock, std::chrono::milliseconds tLongest);

void UPDATE_RemoveTmpFiles();
void UPDATE_CleanUp();
// At the end of an update run, in the process that runs as the relocated
// copy (the run's first updater): removes the instance count's output. The
// relocated copy, the package's updater and the customization archive and
// folder are left where they are. Any other process leaves the names to
// that one.
void UPDATE_RemoveRunFiles();

// ---------------------------------------------------------------------------
// Download status of the HTTP(S) download.

struct UPDATE_DOWNLOAD_STAT_S {
    double dTotal;
    double dNow;
    uint32_t ulRate;
    uint32_t ulStat;
    char szSrcUrl[256];
    char szDstPath[128];
};

enum UPDATE_DOWNLOAD_STATE_E : uint32_t {
    UPDATE_DL_RUNNING = 0,  // running, or finished successfully
    UPDATE_DL_INIT = 1,
    UPDATE_DL_TOO_SMALL = 2,
    UPDATE_DL_FAILED = 4,
    UPDATE_DL_UNREADABLE = 5,
};

// Written under UPDATE_ProgressMutex().
extern UPDATE_DOWNLOAD_STAT_S g_stDownloadStat;

void UPDATE_ResetDownloadStat();
// True when this process downloads the package over HTTP(S).
bool UPDATE_IsDownloadConfigured();
// Clears the record to state 1 and writes that state to the status file.
// 0, or -1 with "Invalid param.", "failed to open" or "failed to write".
int UPDATE_InitDownloadStat(UPDATE_DOWNLOAD_STAT_S *pstStat);
// Writes the record's state and rate to the status file under an exclusive
// lock, then publishes progress 0 (folded). 0 or -1.
int UPDATE_WriteDownloadStat();
// State and rate from the status file: a missing file is state 4 with rate
// 0; a file that cannot be opened leaves both unchanged.
void UPDATE_ReadDownloadStat(unsigned int *puiRate, unsigned int *puiStat);
// Folds the download's percentage into a progress value, or turns it into
// 101 when the download failed.
void UPDATE_MergeDownloadRate(unsigned int *puiValue);
// Removes the downloaded package and the status file after a failed
// download.
void UPDATE_RemoveDownloadFiles();

// ---------------------------------------------------------------------------
// Status document of a run: "/tmp/update_status.json", rewritten whole
// (a new file renamed over the old one) at every change of the progress
// record and at least every second while the run is alive; the final one is
// kept as "/var/runtime/log/update_last.json". Outside a run nothing is
// written.

enum UPDATE_RUN_STATE_E {
    UPDATE_RUN_STARTING,
    UPDATE_RUN_FETCHING,
    UPDATE_RUN_CHECKING,
    UPDATE_RUN_WRITING,
    UPDATE_RUN_FINISHING,
    UPDATE_RUN_DONE,
    UPDATE_RUN_FAILED,
};

// The phases of a run's work, as the document's `phase` names them.
enum UPDATE_PHASE_E {
    UPDATE_PHASE_FETCH,
    UPDATE_PHASE_CHECK,
    UPDATE_PHASE_ERASE,
    UPDATE_PHASE_WRITE,
    UPDATE_PHASE_VERIFY,
    UPDATE_PHASE_FINISH,
};

// The component of the fetch and the package check.
inline constexpr const char UPDATE_STATUS_PACKAGE[] = "package";

// The name of a state as the document gives it.
const char *UPDATE_RunStateName(UPDATE_RUN_STATE_E eState);

// Begins the status of this process's run and its heartbeat. A document of
// a run that an updater above this process is showing (it handed over to
// this one) is continued: its start, pass, percent and component stay, and
// the work of this process shows as that run's writing. bReboots: this
// process reboots the device at its end, so it ends such a run too.
void UPDATE_StatusBegin(bool bReboots);
// Ends the status with the run's result: failed for a non-zero result;
// done for 0 unless an updater above this process goes on with the run.
// iRebootIn (not negative): the seconds until the device reboots. The
// final document is also kept in UPDATE_PATH_STATUS_LAST. Later changes
// write nothing.
void UPDATE_StatusEnd(int iResult, int iRebootIn = -1);

// A state of the fetch, the check, the writing or the finish also begins
// that phase.
void UPDATE_StatusSetState(UPDATE_RUN_STATE_E eState);
// A phase of the work begins, of ullBytes bytes (an image's erase, write or
// read-back: the image's length; a check: the package's); the one before it
// is done. A fetch and a write show their bytes (the file, the flash tool),
// the others move at the run's rate until they end.
void UPDATE_StatusPhase(UPDATE_PHASE_E ePhase, uint64_t ullBytes);
// The bytes of the work still to come after the phase in progress (the
// erase, write and read-back of the pass's images).
void UPDATE_StatusPlan(uint64_t ullBytes);
// The image or step in progress and its size in bytes (0: unknown); its
// bytes done start at 0.
void UPDATE_StatusSetComponent(const char *pszComponent, uint64_t ullTotal);
void UPDATE_StatusSetBytes(uint64_t ullDone);
// The component's bytes done are what the flash tool now running has read
// (of the package), until the next component or UPDATE_StatusSetBytes.
void UPDATE_StatusWatchProgram();
// The file a fetch fills: its size is the bytes done until the next
// component, and the HTTP download's length gives the total.
void UPDATE_StatusWatchFile(const char *pszPath);
// The fetch is complete: the size of the file it filled is its bytes done
// and total.
void UPDATE_StatusFetched(const char *pszPath);
// Pass uiPass (from 1) of uiPasses, named pszName.
void UPDATE_StatusSetPass(unsigned int uiPass, unsigned int uiPasses, const char *pszName);
void UPDATE_StatusSetVersions(const char *pszFrom, const char *pszTo);
// Around the run of the package's updater: once that updater writes the
// document, this process leaves it alone until the launch returns, then
// takes over its percent and its error line.
void UPDATE_StatusHandOver(bool bRunning);

// One run's status from its begin to its end, whichever way the run ends:
// the scope begins the status, and ends it (and closes the log) when it
// ends, with the result given to End or, when none was given, as a failure.
class UPDATE_RunScope {
public:
    explicit UPDATE_RunScope(bool bReboots) { UPDATE_StatusBegin(bReboots); }
    ~UPDATE_RunScope();
    UPDATE_RunScope(const UPDATE_RunScope &) = delete;
    UPDATE_RunScope &operator=(const UPDATE_RunScope &) = delete;
    // Ends the status with the result (once; later calls change nothing)
    // and returns it; iRebootIn as for UPDATE_StatusEnd.
    int End(int iResult, int iRebootIn = -1);

private:
    bool m_bEnded = false;
};
