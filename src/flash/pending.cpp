// Parts of the flash module that this build does not carry yet. Each refuses
// with a clear message and never reports success.
#include "common/log.h"
#include "flash/flash.h"

int UPDATE_FlashcpMain(int argc, char *argv[])
{
    (void)argc;
    (void)argv;
    UPDATE_AppletError("flashcp is not available in this build\n");
    return 1;
}

int UPDATE_FlashEraseallMain(int argc, char *argv[])
{
    (void)argc;
    (void)argv;
    UPDATE_AppletError("flash_eraseall is not available in this build\n");
    return 1;
}

void UPDATE_UnlockFlash()
{
}

int UPDATE_LoadImage(const UPDATE_OPTION_S *pstOption)
{
    (void)pstOption;
    UPDATE_LOG("single-image mode is not available in this build");
    return -1;
}
