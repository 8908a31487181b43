// Parts of the boot environment module that this build does not carry yet.
// Each refuses with a clear message and never reports success.
#include "common/log.h"
#include "nvram/nvram.h"

int update_nvram_UpdateEnv(uint8_t ucArg)
{
    (void)ucArg;
    UPDATE_PRINT("environment repair is not available in this build");
    return -1;
}
