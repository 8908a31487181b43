// Slave-chip images and the slave chip's generation boundary.
#include "common/log.h"
#include "flash/flash.h"

// Not part of this build yet: writing refuses, and no boundary is crossed.
int UPDATE_UpdateSlaveImages(const UPDATE_DRIVER_CTX_S *pstCtx)
{
    (void)pstCtx;
    UPDATE_LOG("slave-chip images are not available in this build");
    return -1;
}

int UPDATE_NeedSlaveUbootUp()
{
    return 0;
}

int UPDATE_NeedSlaveUbootDown()
{
    return 0;
}
