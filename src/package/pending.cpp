// Parts of the package module that this build does not carry yet.
#include "common/log.h"
#include "package/package.h"

void UPDATE_ShowVersion(int iMode)
{
    (void)iMode;
    UPDATE_PRINT("version report is not available in this build");
}
