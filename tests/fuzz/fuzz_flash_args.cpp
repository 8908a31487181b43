// The command lines of the flash applets: the first byte chooses flashcp or
// flash_eraseall, the rest are words separated by NUL bytes after the applet
// name.
#include <cstring>

#include "flash/flash_internal.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    if (ulSize == 0) {
        return 0;
    }
    const bool bErase = (pucData[0] & 1) != 0;
    std::vector<std::string> words = FUZZ_Words(pucData + 1, ulSize - 1, 16);
    words.insert(words.begin(), bErase ? "flash_eraseall" : "flashcp");
    FuzzArgv argv(words);
    const int argc = argv.argc();

    if (bErase) {
        const char *pszDevice = nullptr;
        FUZZ_CHECK(UPDATE_FlashEraseallParseArgs(argc, argv.argv(), &pszDevice) == 0);
        FUZZ_CHECK(argc > 1 ? pszDevice == argv.argv()[1] : pszDevice == nullptr);
        return 0;
    }
    FLASHCP_ARGS_S stArgs;
    int iRet = UPDATE_FlashcpParseArgs(argc, argv.argv(), &stArgs);
    FUZZ_CHECK(iRet == 0 || iRet == -1);
    if (iRet == 0) {
        // The operands are words of the command line itself.
        for (const char *pszOperand : {stArgs.pszFile, stArgs.pszDevice}) {
            bool bFound = pszOperand == nullptr;
            for (int i = 1; i < argc && !bFound; ++i) {
                bFound = argv.argv()[i] == pszOperand;
            }
            FUZZ_CHECK(bFound);
        }
    }
    return 0;
}
