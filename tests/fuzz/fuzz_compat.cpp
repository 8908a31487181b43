// The compatibility check of a package head: a board type, a NUL byte, then
// the compatibility list (cut or padded to its 1792-byte field, so a list
// without an end inside its field is tried too). The version text of the
// same head is split by the same rules.
#include <cstring>

#include "common/util.h"
#include "fuzz_support.h"
#include "package/package.h"
#include "package/package_internal.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    const uint8_t *pucNul = static_cast<const uint8_t *>(memchr(pucData, 0, ulSize));
    const size_t ulBoardLen = pucNul != nullptr ? static_cast<size_t>(pucNul - pucData) : ulSize;
    std::string board(reinterpret_cast<const char *>(pucData), ulBoardLen);
    const uint8_t *pucList = pucNul != nullptr ? pucNul + 1 : pucData + ulSize;
    const size_t ulListLen = static_cast<size_t>(pucData + ulSize - pucList);

    char szCompat[UPDATE_COMPAT_LIST_SIZE] = {};
    memcpy(szCompat, pucList, ulListLen < sizeof(szCompat) ? ulListLen : sizeof(szCompat));
    char szCopy[UPDATE_COMPAT_LIST_SIZE];
    memcpy(szCopy, szCompat, sizeof(szCopy));
    int iRet = UPDATE_CheckBoardCompat(szCompat, board.c_str());
    FUZZ_CHECK(iRet == 0 || iRet == -1);
    // A board listed first, within the first 19 characters, always matches.
    if (board.size() <= 19 && board.find('$') == std::string::npos && !board.empty()) {
        char szList[UPDATE_COMPAT_LIST_SIZE] = {};
        std::string list = board + "$" + std::string(szCopy, strnlen(szCopy, sizeof(szCopy) - 1));
        UPDATE_CopyField(szList, list.c_str());
        FUZZ_CHECK(UPDATE_CheckBoardCompat(szList, board.c_str()) == 0);
    }

    char szVersion[UPDATE_VERSION_INFO_SIZE] = {};
    memcpy(szVersion, pucList, ulListLen < sizeof(szVersion) ? ulListLen : sizeof(szVersion));
    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_ParseVersionInfo(szVersion, &stFields);
    FUZZ_CHECK(strnlen(stFields.szCrcSum, sizeof(stFields.szCrcSum)) < sizeof(stFields.szCrcSum));
    return 0;
}
