// Parts of the flash module that this build does not carry yet. Each refuses
// with a clear message and never reports success.
#include "common/log.h"
#include "flash/flash.h"

int UPDATE_LoadImage(const UPDATE_OPTION_S *pstOption)
{
    (void)pstOption;
    UPDATE_LOG("single-image mode is not available in this build");
    return -1;
}
