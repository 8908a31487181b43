// The command line of the update command: words separated by NUL bytes after
// the program name, through the parser, the address check and the package
// names.
#include <cstring>

#include "common/request.h"
#include "entry/entry.h"
#include "fetch/fetch.h"
#include "flash/flash.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_QuietStdout();
    if (UPDATE_SelectedBoard() == nullptr) {
        abort();
    }
    return 0;
}

namespace {

template <size_t N>
bool Ended(const char (&szField)[N])
{
    return strnlen(szField, N) < N;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    std::vector<std::string> words = FUZZ_Words(pucData, ulSize, 40);
    words.insert(words.begin(), "update");
    FuzzArgv argv(words);

    UPDATE_OPTION_S stOption = {};
    char szPassOn[UPDATE_PASS_ON_SIZE] = {};
    int iRet = UPDATE_ParseOption(argv.argc(), argv.argv(), &stOption, szPassOn);
    FUZZ_CHECK(iRet == UPDATE_PARSE_RUN || iRet == UPDATE_PARSE_PASS_ON || iRet == UPDATE_PARSE_COUNT_FAILED ||
               iRet == UPDATE_PARSE_REFUSED);
    FUZZ_CHECK(Ended(stOption.szRemoteAddr) && Ended(stOption.szUserName) && Ended(stOption.szPassword) &&
               Ended(stOption.szPath) && Ended(stOption.szUrl));
    FUZZ_CHECK(strnlen(szPassOn, sizeof(szPassOn)) < sizeof(szPassOn));
    // Unknown words reach the pass-on text whole: it is a sequence of the
    // command line's own words, each followed by one blank.
    FUZZ_CHECK((iRet == UPDATE_PARSE_PASS_ON) == (szPassOn[0] != '\0'));
    if (szPassOn[0] != '\0') {
        FUZZ_CHECK(szPassOn[strlen(szPassOn) - 1] == ' ');
    }
    FUZZ_CHECK((stOption.usUpdateType & ~0xFFFu) == 0);
    FUZZ_CHECK((stOption.usUpdateType & ~(UPDATE_SelectedBoard()->ulSupportMask | UPDATE_COMP_UPDATER)) == 0);

    (void)UPDATE_CheckRemoteAddr(&stOption);
    char szRemote[UPDATE_PATH_SIZE];
    char szLocal[UPDATE_PATH_SIZE];
    UPDATE_GetPackagePath(&stOption, szRemote, szLocal);
    FUZZ_CHECK(Ended(szRemote) && Ended(szLocal));
    UPDATE_LogStart(argv.argc(), argv.argv(), &stOption);
    return 0;
}
