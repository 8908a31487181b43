// The slave chip's boot command ("slave_bootcmd") for its memory layout.
#include "common/log.h"
#include "nvram/nvram.h"

// Not part of this build yet: refuses, nothing is written.
int update_nvram_UpdateEnv(uint8_t ucSlaveType)
{
    (void)ucSlaveType;
    UPDATE_PRINT("environment repair is not available in this build");
    return -1;
}
