// The removal of the run's temporary files and of the progress file.
#include <string>

#include "common/paths.h"
#include "common/process.h"
#include "common/util.h"
#include "progress/progress.h"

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
