// Update worker: progress record and file, worker thread and watch, shell
// command runner and the small shell helpers; the update procedure.
#pragma once

#include <cstdint>
#include <mutex>

struct UPDATE_OPTION_S;

struct UPDATE_PROGRESS_S {
    int32_t iErrCode;  // last non-zero error reported; 0 while none
    int32_t iRate;     // last progress percentage
    int32_t iDone;     // 1: finished without writing anything
};

#define UPDATE_RATE_FAILED 101u
#define UPDATE_RATE_FILE "/tmp/update_rate.log"

// Guards the progress record and the download status record. Usable from
// process start.
std::mutex &UPDATE_ProgressMutex();

// Copy of the record taken under the mutex.
UPDATE_PROGRESS_S UPDATE_GetProgress();
// Clears the record (process entry).
void UPDATE_ResetProgress();

void UPDATE_SetStatus(int iErrCode, int iRate, int iDone);
void UPDATE_SetRate(unsigned int uiValue);
void UPDATE_SetFailed(int iErrCode);

int UPDATE_InitMutex();
int UPDATE_StartThread(void *(*pfnProc)(void *), void *pArg);
int UPDATE_Watch();

// The pause used by the watch and the daemon stop; tests replace it.
using UPDATE_SLEEP_FN = void (*)(unsigned int uiSeconds);
UPDATE_SLEEP_FN UPDATE_SetSleepHook(UPDATE_SLEEP_FN pfnSleep);
void UPDATE_Sleep(unsigned int uiSeconds);

// Runs the text with the system shell: 0, the exit code (1..255), or -1 when
// the shell could not start or the command ended by a signal.
int UPDATE_ExecCmd(const char *pszCmd);

// Set once the device's daemons have been stopped in this process.
extern int g_iUpdateDaemonsKilled;
void UPDATE_KillDaemons();
void UPDATE_RemoveTmpFiles();
void UPDATE_CleanUp();

// The worker's update procedure; reports through the progress record.
int UPDATE_LoadUpdate(const UPDATE_OPTION_S *pstOption);
