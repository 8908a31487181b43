// The removal of the run's temporary files and of the progress file.
#include <string>

#include "common/paths.h"
#include "common/process.h"
#include "common/util.h"
#include "progress/progress.h"

void UPDATE_RemoveTmpFiles()
{
    (void)UPDATE_ExecCmd(UPDATE_Format("rm -rf %s %s", UPDATE_PATH_PACKAGE, UPDATE_PATH_PS_RESULT).c_str());
}

void UPDATE_CleanUp()
{
    UPDATE_RemoveTmpFiles();
    (void)UPDATE_ExecCmd(UPDATE_Format("rm -rf %s", UPDATE_PATH_RATE).c_str());
}
