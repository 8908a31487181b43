// One updater at a time: an exclusive lock on one file, taken before the
// relocation into RAM and held by the run until it ends. The re-executed
// image and the package's updater of a hand-over inherit the very lock (its
// descriptor, named in the environment); every other updater, whatever its
// name, finds it taken.
#pragma once

#include <string>

enum UPDATE_RUN_LOCK_E {
    UPDATE_RUN_LOCK_HELD = 0,   // this process holds the lock
    UPDATE_RUN_LOCK_BUSY = 1,   // another updater holds it
    UPDATE_RUN_LOCK_FAILED = -1 // the lock file cannot be used (logged)
};

// Takes the lock, or takes over the one inherited from the updater that
// started this process.
int UPDATE_TakeRunLock();
// The lock file: in "/run" when the system has one that only root can
// write, else in "/tmp".
const char *UPDATE_RunLockPath();
// The descriptor of the lock this process holds, -1 when it holds none.
// Children do not inherit it, except the package's updater (the process
// runner's UPDATE_ExecCmdKeeping).
int UPDATE_RunLockFd();
// Keeps the lock over this process's own execv (the relocation).
void UPDATE_KeepRunLockOverExec();

// The run's note: a short text kept in the lock file, so that what the
// package's updater notes reaches the updater that started it. Replaced
// whole; empty when this process holds no lock or nothing is noted. A fresh
// lock (not inherited) starts with an empty note.
void UPDATE_SetRunNote(const std::string &text);
std::string UPDATE_GetRunNote();
