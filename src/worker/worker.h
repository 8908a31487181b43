// Update worker: the worker's update procedure, the single-image mode, the
// hand-over run, the component driver, and the hand-over helpers that the driver and the
// hand-over run share.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/request.h"

struct UPDATE_FILE_ENTRY_S;

// The hand-over run (after the entry checked the address): refuses the
// single-image mode, fetches and checks the package and starts its own
// updater with the passed-on words. It begins the run's status, which the
// caller ends with the result. The package and its updater stay in place:
// the package's updater reads them, and its own clean-up removes the
// package.
int UPDATE_GetFileAndLaunch(const UPDATE_OPTION_S *pstOption, const char *pszPassOn);
// The parameter text of the hand-over run (a buffer of UPDATE_PARA_SIZE
// bytes; UPDATE_EncodeHandOver): the component keyword (none for a set
// without one), "-f", "-w" when the request does not reboot, "-c", then the
// passed-on words. 0, or -1 when it would not fit.
int UPDATE_EncodePara(const UPDATE_OPTION_S *pstOption, const char *pszPassOn, char *pszPara);

// The worker thread of an update run: one procedure run on the request on a
// thread of its own, which the main thread watches and, once the procedure
// has returned, joins. The request lives as long as either thread holds it.
using UPDATE_RequestPtr = std::shared_ptr<UPDATE_OPTION_S>;
using UPDATE_PROCEDURE_FN = int (*)(const UPDATE_OPTION_S *pstOption);
struct UPDATE_WORKER_S;
using UPDATE_WorkerPtr = std::shared_ptr<UPDATE_WORKER_S>;
// Starts a joinable thread on pfnProc with pArg: 0, or -1 when it cannot.
int UPDATE_StartThread(void *(*pfnProc)(void *), void *pArg, pthread_t *pThread);
// Starts the procedure on the worker thread and hands out the worker: 0, or
// -1 when it could not start (the procedure then never runs).
int UPDATE_StartWorker(UPDATE_PROCEDURE_FN pfnProcedure, const UPDATE_RequestPtr &request, UPDATE_WorkerPtr *pWorker);
// Waits for the worker's return, polling the progress record once a second:
// the first error code the record holds, else the procedure's result; or -5
// (published as a failure) after about ten minutes without a new best rate,
// the worker then still running.
int UPDATE_Watch(UPDATE_WORKER_S &stWorker);
// Joins the worker once its procedure has returned: true; false while it
// still runs (after a stall), when nothing it may use can be torn down.
bool UPDATE_EndWorker(UPDATE_WORKER_S &stWorker);
// The watch's pause between two polls, entered and left with the worker's
// lock held: the default waits up to one second, and ends as soon as the
// procedure returns. Tests put another in its place (null: the default).
using UPDATE_WATCH_PAUSE_FN = void (*)(UPDATE_WORKER_S &stWorker, std::unique_lock<std::mutex> &lock);
UPDATE_WATCH_PAUSE_FN UPDATE_SetWatchPause(UPDATE_WATCH_PAUSE_FN pfnPause);
// The default pause, waiting at most tLongest.
void UPDATE_WatchPause(UPDATE_WORKER_S &stWorker, std::unique_lock<std::mutex> &lock,
                       std::chrono::milliseconds tLongest);

// The worker's update procedure; reports through the progress record.
int UPDATE_LoadUpdate(const UPDATE_OPTION_S *pstOption);
// Single-image (debug) mode, on the main thread: fetches one raw image and
// writes it at the start of its partition. 0, -1, or the writer's non-zero
// result.
int UPDATE_LoadImage(const UPDATE_OPTION_S *pstOption);
// The file's size in bytes, or -1.
int UPDATE_GetFileSize(const char *pszPath);
// 0 when the user answered "yes" or "y" on the console, -1 otherwise; the
// answer is kept in the run.
int UPDATE_Confirm(UPDATE_RUN_S *pstRun);
// Reads one answer (at most 511 characters) into pszBuf (512 bytes). 0.
int UPDATE_ReadLine(char *pszBuf);

// The component driver: cuts the request into passes and runs each. 0, or
// the failing pass's result.
int update_comm_UpdateComponents(UPDATE_DRIVER_CTX_S *pstCtx);

// Hand-over helpers. The parameter text is a buffer of UPDATE_PARA_SIZE
// bytes of the words after the package's folder, each followed by one
// blank; the encoders append to it and refuse (-1) what would not fit.
#define UPDATE_PARA_SIZE 512
// Appends pszText to the parameter text: 0, or -1 (logged) when it would
// not fit.
int UPDATE_AppendPara(char *pszPara, const char *pszText);
// Appends the component keyword of exactly ulType; a set without one is
// "all" when iDefault is 0, else not named.
int UPDATE_EncodeType(uint32_t ulType, int iDefault, char *pszPara);
// Appends " -f" when forced, then " -r" or " -w" (the component driver's
// parameter text, after UPDATE_EncodeType).
int UPDATE_EncodeFlag(uint16_t usForceFlag, uint16_t usReboot, char *pszPara);
// What the package's updater is told besides its package, in the hand-over
// run's convention (each word followed by a blank).
struct UPDATE_HANDOVER_S {
    uint32_t ulType;        // the component set (the updater bit is never handed over)
    int iDefault;           // UPDATE_EncodeType's default flag
    bool bForce;            // "-f"
    int iReboot;            // 1: "-r", 0: "-w", -1: neither
    bool bCheckOnly;        // "-c"
    const char *pszPassOn;  // the passed-on words, each followed by a blank; null: none
};
// Appends the keyword, then the flags (their words from the option table),
// then the passed-on words.
int UPDATE_EncodeHandOver(const UPDATE_HANDOVER_S &stWords, char *pszPara);
// Extracts the package's updater image into "/tmp/busybox". 0 or -1.
int RelocateUpdate(const UPDATE_FILE_ENTRY_S *pstEntry, const char *pszBinFile);
// Runs the package's updater with the parameter text and waits for it: 0, or
// the runner's failure code. Every word is quoted as one argument; a command
// that would not fit in 511 characters is refused (-1), never cut.
int UPDATE_LaunchUpdate(const char *pszDir, const char *pszPara);
