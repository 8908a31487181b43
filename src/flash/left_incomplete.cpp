// The partitions that a run's writes have left incomplete: a partition is
// noted before its erase and crossed off once its write has succeeded (read
// back whole where the writer reads it back). The list lives in the run's note (common/run_lock.h), so that the
// package's updater's writes count for the updater that started it.
#include <mutex>
#include <string>

#include "common/run_lock.h"
#include "flash/flash.h"

namespace {

std::mutex g_noteMutex;

struct PART_NAME_S {
    UPDATE_MTD_MAP_S UPDATE_BOARD_S::*pMap;
    const char *pszName;
    bool bBoot;  // the device needs it to boot
};

const PART_NAME_S g_astPartNames[] = {
    {&UPDATE_BOARD_S::stKernel, "kernel", true},
    {&UPDATE_BOARD_S::stProgram, "program", true},
    {&UPDATE_BOARD_S::stUboot, "boot loader", true},
    {&UPDATE_BOARD_S::stSlaveKernel, "slave kernel", true},
    {&UPDATE_BOARD_S::stSlaveProgram, "slave program", true},
    {&UPDATE_BOARD_S::stSlaveUboot, "slave boot loader", true},
    {&UPDATE_BOARD_S::stActiveX, "web", false},
    {&UPDATE_BOARD_S::stConfig, "config", false},
    {&UPDATE_BOARD_S::stTvConfig, "tvconfig", false},
};

// The note holds one device per line.
void Change(const char *pszMtd, bool bAdd)
{
    if (pszMtd == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_noteMutex);
    const std::string line = std::string(pszMtd) + "\n";
    std::string note = UPDATE_GetRunNote();
    size_t ulAt = 0;
    while (ulAt < note.size() && note.compare(ulAt, line.size(), line) != 0) {
        ulAt = note.find('\n', ulAt);
        ulAt = ulAt == std::string::npos ? note.size() : ulAt + 1;
    }
    const bool bFound = ulAt < note.size();
    if (bAdd && !bFound) {
        UPDATE_SetRunNote(note + line);
    } else if (!bAdd && bFound) {
        UPDATE_SetRunNote(note.erase(ulAt, line.size()));
    }
}

}  // namespace

void UPDATE_NoteWriteStart(const char *pszMtd)
{
    Change(pszMtd, true);
}

void UPDATE_NoteWriteDone(const char *pszMtd)
{
    Change(pszMtd, false);
}

int UPDATE_GetIncomplete(std::string *pNames)
{
    std::string note;
    {
        std::lock_guard<std::mutex> lock(g_noteMutex);
        note = UPDATE_GetRunNote();
    }
    pNames->clear();
    const UPDATE_BOARD_S *pstBoard = UPDATE_SelectedBoard();
    int iBoot = 0;
    for (size_t ulAt = 0; ulAt < note.size();) {
        size_t ulEnd = note.find('\n', ulAt);
        if (ulEnd == std::string::npos) {
            ulEnd = note.size();
        }
        const std::string device = note.substr(ulAt, ulEnd - ulAt);
        ulAt = ulEnd + 1;
        const char *pszName = "partition";
        for (const PART_NAME_S &stPart : g_astPartNames) {
            if (pstBoard != nullptr && UPDATE_IsMapDev(pstBoard->*stPart.pMap, device.c_str())) {
                pszName = stPart.pszName;
                iBoot += stPart.bBoot ? 1 : 0;
                break;
            }
        }
        *pNames += (pNames->empty() ? "" : ", ") + std::string(pszName) + " (" + device + ")";
    }
    return iBoot;
}
