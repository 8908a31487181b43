// Manufacturing information, configuration information, boot logo and
// resource archive from the package's customization archive.
#include "common/log.h"
#include "custom/custom.h"

// Not part of this build yet: refuses, nothing is loaded.
int UPDATE_LoadCustom(const char *pszCustomFile)
{
    (void)pszCustomFile;
    UPDATE_LOG_FILE("customization is not available in this build");
    return -1;
}
