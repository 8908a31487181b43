// The capability file reader on any document, held in memory, and the
// configuration information written from what it read.
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/io.h"
#include "custom/custom_internal.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    static MemFile xml("devcap.xml");
    // The writer claims its path anew each time, as it does in "/tmp":
    // give it a real folder of its own.
    static const std::string cfg = [] {
        char szDir[] = "/tmp/fuzz_devcap.XXXXXX";
        if (mkdtemp(szDir) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        return std::string(szDir) + "/cfginfo.txt";
    }();
    xml.Fill(pucData, ulSize);

    uint32_t aulSupport[UPDATE_LANG_WORDS] = {0xA5A5A5A5u, 0xA5A5A5A5u, 0xA5A5A5A5u, 0xA5A5A5A5u};
    uint8_t ucDefault = 0xA5;
    int iRet = update_comm_ReadXmlLanguage(xml.Path(), aulSupport, &ucDefault);
    FUZZ_CHECK(iRet == 0 || iRet == -1);
    if (iRet != 0) {
        // Nothing is handed out on failure.
        FUZZ_CHECK(ucDefault == 0xA5 && aulSupport[0] == 0xA5A5A5A5u);
        return 0;
    }
    FUZZ_CHECK(ucDefault < UPDATE_LANG_COUNT && update_comm_IsLangSupported(aulSupport, ucDefault));
    FUZZ_CHECK(update_comm_WriteLanguageCfg(cfg.c_str(), aulSupport, ucDefault) == 0);
    char szHead[5] = {};
    UniqueFd fd(open(cfg.c_str(), O_RDONLY | O_CLOEXEC));
    FUZZ_CHECK(fd && pread(fd.get(), szHead, 4, 0) == 4 && strcmp(szHead, "@@\r\n") == 0);
    return 0;
}
