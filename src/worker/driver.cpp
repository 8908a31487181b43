// The component driver: passes, the hard link that keeps the package, and
// the per-component procedure.
#include "common/log.h"
#include "worker/worker.h"

// Not part of this build yet: refuses, nothing is written.
int update_comm_UpdateComponents(UPDATE_DRIVER_CTX_S *pstCtx)
{
    (void)pstCtx;
    UPDATE_LOG("component update is not available in this build");
    return -1;
}
