// The removal of the run's temporary files and of the progress file: each
// name removed without following anything.
#include <string>

#include "common/paths.h"
#include "common/trust.h"
#include "progress/progress.h"

void UPDATE_RemoveTmpFiles()
{
    (void)UPDATE_RemoveName(UPDATE_PATH_PACKAGE);
    if (UPDATE_WorkDir()[0] != '\0') {
        (void)UPDATE_RemoveName(UPDATE_WorkPath(UPDATE_WORK_PS_RESULT).c_str());
    }
}

void UPDATE_CleanUp()
{
    UPDATE_RemoveTmpFiles();
    (void)UPDATE_RemoveName(UPDATE_PATH_RATE);
}
