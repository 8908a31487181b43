// The slave boot command fix-up on any value: the first byte chooses the
// memory layout (0, 1, or one that does not exist), the rest is the value of
// "slave_bootcmd" as the nvram record holds it (at most 1023 characters; the
// splitter alone also sees longer texts).
#include <cstring>

#include "fuzz_support.h"
#include "nvram/slave_cmd.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_QuietStdout();
    return 0;
}

namespace {

// The value in a record's field: cut to 1023 characters and ended.
void FillValue(const uint8_t *pucData, size_t ulSize, char (&szValue)[UPDATE_SLAVE_CMD_LEN])
{
    memset(szValue, 0, sizeof(szValue));
    memcpy(szValue, pucData, ulSize < sizeof(szValue) - 1 ? ulSize : sizeof(szValue) - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    if (ulSize == 0) {
        return 0;
    }
    const uint8_t ucLayout = static_cast<uint8_t>(pucData[0] % 3);
    ++pucData;
    --ulSize;

    // The splitter on the text as it comes, longer than a value included.
    std::string text(reinterpret_cast<const char *>(pucData), ulSize);
    char *apcList[UPDATE_SLAVE_CMD_LIST_LEN] = {};
    int iCount = update_nvram_SplitCmd(&text[0], apcList);
    FUZZ_CHECK(iCount >= 0);
    if (strlen(text.c_str()) >= UPDATE_SLAVE_CMD_LEN) {
        FUZZ_CHECK(iCount == 0);
    }
    for (int i = 0; i < iCount && i < UPDATE_SLAVE_CMD_LIST_LEN; ++i) {
        FUZZ_CHECK(apcList[i] >= text.data() && apcList[i] <= text.data() + text.size());
    }

    char szValue[UPDATE_SLAVE_CMD_LEN];
    FillValue(pucData, ulSize, szValue);
    char *apcWords[UPDATE_SLAVE_CMD_LIST_LEN] = {};
    int iWords = update_nvram_ParseLine(szValue, apcWords);
    FUZZ_CHECK(iWords >= 0 && iWords <= UPDATE_SLAVE_CMD_MAX_ARGS && apcWords[iWords] == nullptr);

    FillValue(pucData, ulSize, szValue);
    uint32_t aulAddr[3] = {};
    int iBootm = update_nvram_ParseBootm(szValue, &aulAddr[0], &aulAddr[1], &aulAddr[2]);
    FUZZ_CHECK(iBootm == 0 || iBootm == -1);

    FillValue(pucData, ulSize, szValue);
    char szNew[UPDATE_SLAVE_CMD_LEN];
    memset(szNew, 'X', sizeof(szNew));
    int bChanged = -1;
    int iRet = update_nvram_ProcSlaveBootCmd(szValue, szNew, &bChanged, ucLayout);
    FUZZ_CHECK(iRet == 0 || iRet == -1);
    FUZZ_CHECK(bChanged == 0 || bChanged == 1);
    if (bChanged == 1) {
        FUZZ_CHECK(iRet == 0 && strnlen(szNew, sizeof(szNew)) < sizeof(szNew));
        // Without quotes or escapes the rebuilt list splits as the old one
        // did, and a second fix-up for the same layout finds it correct.
        const std::string rebuilt = szNew;
        if (rebuilt.find_first_of("'\\") == std::string::npos &&
            std::string(reinterpret_cast<const char *>(pucData), ulSize).find_first_of("'\\") == std::string::npos) {
            char szAgain[UPDATE_SLAVE_CMD_LEN] = {};
            memcpy(szAgain, rebuilt.c_str(), rebuilt.size());
            char szNewer[UPDATE_SLAVE_CMD_LEN];
            int bAgain = -1;
            FUZZ_CHECK(update_nvram_ProcSlaveBootCmd(szAgain, szNewer, &bAgain, ucLayout) == 0);
            FUZZ_CHECK(bAgain == 0);
        }
    }
    return 0;
}
