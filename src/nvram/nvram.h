// Boot environment: environment copies, slave boot command, nvram device.
#pragma once

#include <cstdint>

struct UPDATE_RUN_S;

// Rewrites the slave boot command for memory layout 0 or 1 (the repair run
// and the slave generation boundary): 0 when it is correct or was rewritten,
// else the failing step's result.
int update_nvram_UpdateEnv(uint8_t ucSlaveType);
// Re-seals both boot loader environment copies with the CRC of their data,
// at the environment size of the run's package version (read by the
// acceptance check). 0 or -1.
int update_nvram_UpdateEnvCrc(const UPDATE_RUN_S &stRun);

// One request to the nvram driver: a boot loader variable by name. Callers
// clear the whole record before filling in the name.
struct UPDATE_NVRAM_ENV_S {
    char szName[64];
    char szValue[1024];
};
static_assert(sizeof(UPDATE_NVRAM_ENV_S) == 1088, "nvram request is 1088 bytes");

#define HAL_NVRAM_IOC_GET 0x40614u
#define HAL_NVRAM_IOC_SET 0x40615u

// Fills szValue with the variable named in szName. 0, or -2 (logged).
int update_nvram_GetEnv(UPDATE_NVRAM_ENV_S *pstEnv);
// Stores szValue as the variable named in szName. 0, or -2 (logged).
int update_nvram_SetEnv(const UPDATE_NVRAM_ENV_S *pstEnv);
// The same store for the flash writer, reported on the console only. 0 or -1.
int SetEnvToFlash(const UPDATE_NVRAM_ENV_S *pstEnv);
// 1 when the boot environment copies must be re-sealed for a new environment
// size, else 0. Reads the run's versions (of the acceptance check), the board
// type and the running boot loader version.
int update_nvram_NeedUpdateEnvCrc(const UPDATE_RUN_S &stRun);
