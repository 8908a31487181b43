// Entry of the board scenarios into the customization steps, which run in an
// update only from the component driver. It acts only inside the simulated
// board. Prints what the call printed, then "result=N".
//
//   custom_call [--log FILE] custom ARCHIVE | language
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "custom/custom.h"

int main(int argc, char *argv[])
{
    if (access("/proc/boardsim", F_OK) != 0) {
        fprintf(stderr, "custom_call: runs only inside the simulated board\n");
        return 2;
    }
    int iFirst = 1;
    if (argc > 2 && strcmp(argv[1], "--log") == 0) {
        if (UPDATE_LogOpen(argv[2]) != 0) {
            fprintf(stderr, "custom_call: cannot open %s\n", argv[2]);
            return 2;
        }
        iFirst = 3;
    }
    const std::string verb = iFirst < argc ? argv[iFirst] : "";
    int iRet = 0;
    if (verb == "custom" && argc - iFirst == 2) {
        iRet = UPDATE_LoadCustom(argv[iFirst + 1]);
    } else if (verb == "language" && argc - iFirst == 1) {
        UPDATE_LoadLanguageCfg();
    } else {
        fprintf(stderr, "custom_call: unknown call\n");
        return 2;
    }
    UPDATE_LogClose();
    printf("result=%d\n", iRet);
    fflush(stdout);
    return 0;
}
