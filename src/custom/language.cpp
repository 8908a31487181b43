// The language configuration from the device capability file.
#include "common/log.h"
#include "custom/custom.h"

// Not part of this build yet: nothing is loaded.
void UPDATE_LoadLanguageCfg()
{
    UPDATE_LOG_FILE("language configuration is not available in this build");
}
