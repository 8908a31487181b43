// Shell command runner and the shell helpers of the update run.
#include <sys/wait.h>

#include <cstdlib>

#include "worker/worker.h"

// LoadUpdate tests this so that one run kills the daemons only once.
int g_iUpdateDaemonsKilled = 0;

int UPDATE_ExecCmd(const char *pszCmd)
{
    if (pszCmd == nullptr) {
        return -1;
    }
    int iStatus = system(pszCmd);
    if (iStatus == 0) {
        return 0;
    }
    // Either system() failed or a signal ended the shell, so no exit code exists.
    if (iStatus < 0 || (iStatus & 0x7f) != 0) {
        return -1;
    }
    // Status 0x7f00, the shell's "command not found", gives 127.
    return (iStatus >> 8) & 0xff;
}

void UPDATE_KillDaemons()
{
    g_iUpdateDaemonsKilled = 1;
    int iIgnored = system("killall daemon core");
    (void)iIgnored;
    UPDATE_Sleep(1);
}

void UPDATE_RemoveTmpFiles()
{
    UPDATE_ExecCmd("rm -rf /tmp/Program.bin /tmp/psResult");
}

// A completed update calls only UPDATE_RemoveTmpFiles, which leaves the rate log.
void UPDATE_CleanUp()
{
    UPDATE_RemoveTmpFiles();
    UPDATE_ExecCmd("rm -rf /tmp/update_rate.log");
}
