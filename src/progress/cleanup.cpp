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
    std::string cmd = UPDATE_Format("rm -rf %s", UPDATE_PATH_PACKAGE);
    if (UPDATE_WorkDir()[0] != '\0') {
        cmd += " " + UPDATE_ShellQuote(UPDATE_WorkPath(UPDATE_WORK_PS_RESULT));
    }
    (void)UPDATE_ExecCmd(cmd.c_str());
}

void UPDATE_CleanUp()
{
    UPDATE_RemoveTmpFiles();
    (void)UPDATE_ExecCmd(UPDATE_Format("rm -rf %s", UPDATE_PATH_RATE).c_str());
}
