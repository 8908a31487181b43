// The removal of the run's temporary files and of the progress file: each
// name removed without following anything.
#include <cstring>

#include "common/paths.h"
#include "common/trust.h"
#include "progress/progress.h"

void UPDATE_RemoveTmpFiles()
{
    (void)UPDATE_RemoveName(UPDATE_PATH_PACKAGE);
    (void)UPDATE_RemoveName(UPDATE_PATH_PS_RESULT);
}

void UPDATE_CleanUp()
{
    UPDATE_RemoveTmpFiles();
    (void)UPDATE_RemoveName(UPDATE_PATH_RATE);
}

void UPDATE_RemoveRunFiles()
{
    char szLink[UPDATE_SELF_PATH_SIZE];
    if (UPDATE_ReadSelfPath(szLink) != 0 || strcmp(szLink, UPDATE_PATH_MEM_UPDATE) != 0) {
        return;  // not the run's first updater: the names are its
    }
    // The relocated copy, the package's updater, the customization archive
    // and folder stay where other programs and older packages expect them:
    // root's, which nobody else can change in the sticky "/tmp", and claimed
    // anew by the next run.
    (void)UPDATE_RemoveName(UPDATE_PATH_PS_RESULT);
}
