// The boot loader environment copies on "/dev/mtd2" and "/dev/mtd7": each
// copy re-sealed with the CRC of its own data.
#include "common/log.h"
#include "nvram/nvram.h"

// Not part of this build yet: refuses, nothing is erased.
int update_nvram_UpdateEnvCrc()
{
    UPDATE_LOG("environment re-sealing is not available in this build");
    return -1;
}
