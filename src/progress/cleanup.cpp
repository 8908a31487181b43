// The daemon stop and the removal of the run's temporary files.
#include <string>

#include "common/paths.h"
#include "common/process.h"
#include "common/util.h"
#include "progress/progress.h"

int g_iUpdateDaemonsKilled = 0;

void UPDATE_KillDaemons()
{
    g_iUpdateDaemonsKilled = 1;
    (void)UPDATE_ExecCmd("killall daemon core");
    UPDATE_Sleep(1);
}

void UPDATE_RemoveTmpFiles()
{
    (void)UPDATE_ExecCmd(UPDATE_Format("rm -rf %s %s", UPDATE_PATH_PACKAGE, UPDATE_PATH_PS_RESULT).c_str());
}

void UPDATE_CleanUp()
{
    UPDATE_RemoveTmpFiles();
    (void)UPDATE_ExecCmd(UPDATE_Format("rm -rf %s", UPDATE_PATH_RATE).c_str());
}
