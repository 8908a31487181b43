// The shared main of the board scenarios' entry programs (call_main.h).
#include "call_main.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/paths.h"

namespace {

constexpr int BAD_CALL = 2;

// The programs call the updater's steps directly, flash writes and nvram
// requests included: only where those reach the simulated board's devices
// (its kernel module is loaded), or, for a program that touches no device,
// a test root of tests/support/isolate.
bool InsideTestDevice(const BOARD_PROGRAM_S &stProgram)
{
    return access("/proc/boardsim", F_OK) == 0 ||
           (stProgram.bTestRoot && access("/.update-test-root", F_OK) == 0);
}

const BOARD_CALL_S *FindCall(const BOARD_PROGRAM_S &stProgram, const std::vector<std::string> &words)
{
    if (words.empty()) {
        return nullptr;
    }
    for (const BOARD_CALL_S &stCall : stProgram.calls) {
        if (words[0] == stCall.pszVerb && words.size() == stCall.ulWords + 1) {
            return &stCall;
        }
    }
    return nullptr;
}

}  // namespace

uint32_t BOARD_Number(const std::string &word)
{
    return static_cast<uint32_t>(strtoul(word.c_str(), nullptr, 0));
}

int main(int argc, char *argv[])
{
    const BOARD_PROGRAM_S &stProgram = g_stBoardProgram;
    const char *pszName = stProgram.pszName;
    if (!InsideTestDevice(stProgram)) {
        fprintf(stderr, "%s: runs only inside the simulated board%s\n", pszName,
                stProgram.bTestRoot ? " or a test root" : "");
        return BAD_CALL;
    }
    int iFirst = 1;
    const char *pszLog = stProgram.pszDefaultLog;
    if (argc > 2 && strcmp(argv[1], "--log") == 0) {
        pszLog = argv[2];
        iFirst = 3;
    }
    const std::vector<std::string> words(argv + iFirst, argv + argc);
    const BOARD_CALL_S *pstCall = FindCall(stProgram, words);
    if (pstCall == nullptr) {
        fprintf(stderr, "%s: unknown call\n", pszName);
        return BAD_CALL;
    }
    if (stProgram.pfnPrepare != nullptr && stProgram.pfnPrepare() != 0) {
        fprintf(stderr, "%s: set-up failed\n", pszName);
        return BAD_CALL;
    }
    if (pszLog != nullptr && UPDATE_LogOpen(pszLog) != 0) {
        fprintf(stderr, "%s: cannot open %s\n", pszName, pszLog);
        return BAD_CALL;
    }
    std::string after;
    const int iRet = pstCall->pfnRun(std::vector<std::string>(words.begin() + 1, words.end()), &after);
    UPDATE_LogClose();
    printf("\nresult=%d\n%s", iRet, after.c_str());
    fflush(stdout);
    return 0;
}
