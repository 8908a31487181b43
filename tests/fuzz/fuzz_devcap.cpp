// The capability file reader on any document, held in memory, and the
// configuration information written from what it read.
#include <cstring>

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
    static MemFile cfg("cfginfo.txt");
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
    cfg.Fill(nullptr, 0);
    FUZZ_CHECK(update_comm_WriteLanguageCfg(cfg.Path(), aulSupport, ucDefault) == 0);
    char szHead[5] = {};
    FUZZ_CHECK(pread(cfg.Fd(), szHead, 4, 0) == 4 && strcmp(szHead, "@@\r\n") == 0);
    return 0;
}
