// Entry of the board scenarios into the package fetch, until the worker's
// procedure calls it. It acts only inside the simulated board (its kernel
// module is loaded) or a test root of tests/support/isolate, since it writes
// /tmp/Program.bin and the update log. The log stream is
// "/var/log/update.log", opened as an update run opens it. Prints what the
// call printed, then a line feed and "result=N" (some messages end without
// a line end); "version" adds the head and the list read, as text.
//
//   fetch_call load|version TYPE ADDR USER PASSWORD REMOTE URL
//   fetch_call download URL
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/paths.h"
#include "common/util.h"
#include "fetch/fetch.h"
#include "package/package.h"

namespace {

constexpr int BAD_CALL = 2;

bool InsideTestDevice()
{
    return access("/proc/boardsim", F_OK) == 0 || access("/.update-test-root", F_OK) == 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (!InsideTestDevice()) {
        fprintf(stderr, "fetch_call: runs only inside the simulated board or a test root\n");
        return BAD_CALL;
    }
    std::vector<std::string> words(argv + 1, argv + argc);
    const bool bLoad = words.size() == 7 && (words[0] == "load" || words[0] == "version");
    const bool bDownload = words.size() == 2 && words[0] == "download";
    if (!bLoad && !bDownload) {
        fprintf(stderr, "fetch_call: unknown call\n");
        return BAD_CALL;
    }
    if (UPDATE_LogOpen(UPDATE_PATH_LOG) != 0) {
        fprintf(stderr, "fetch_call: cannot open %s\n", UPDATE_PATH_LOG);
        return BAD_CALL;
    }
    int iRet = 0;
    char szHead[UPDATE_VERSION_INFO_SIZE + 1] = {};
    char szList[UPDATE_COMPAT_LIST_SIZE + 1] = {};
    if (bDownload) {
        iRet = UPDATE_DownloadFile(words[1].c_str());
    } else {
        const uint16_t usType = static_cast<uint16_t>(strtoul(words[1].c_str(), nullptr, 0));
        const char *apszArgs[6];
        for (size_t i = 0; i < 6; ++i) {
            apszArgs[i] = words[i + 2].c_str();
        }
        if (words[0] == "load") {
            iRet = UPDATE_LoadBinFile(usType, apszArgs[0], apszArgs[1], apszArgs[2], apszArgs[3], apszArgs[4]);
        } else {
            iRet = UPDATE_GetVersion(usType, apszArgs[0], apszArgs[1], apszArgs[2], apszArgs[3], apszArgs[4],
                                     szHead, szList);
        }
    }
    UPDATE_LogClose();
    printf("\nresult=%d\n", iRet);
    if (words[0] == "version") {
        printf("head=%s\nlist=%s\n", UPDATE_EscapeControl(szHead).c_str(), UPDATE_EscapeControl(szList).c_str());
    }
    fflush(stdout);
    return 0;
}
