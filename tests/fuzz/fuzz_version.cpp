// The version grammar and the comparison: an image version and a board
// version, separated by a NUL byte. Also the build-date suffix of the
// version report.
#include <cstring>

#include "common/util.h"
#include "fuzz_support.h"
#include "package/package.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_QuietStdout();
    return 0;
}

namespace {

void CheckParse(const char *pszVersion)
{
    char szType[6];
    char szValue[10];
    int iCFlag = -1;
    int iValid = ver_cmp_Parse(pszVersion, szType, szValue, &iCFlag);
    FUZZ_CHECK(iValid == 0 || iValid == 1);
    FUZZ_CHECK(strlen(szType) == 5 && strlen(szValue) == 9);
    FUZZ_CHECK(iCFlag == 0 || iCFlag == 1);
    if (iValid == 1) {
        FUZZ_CHECK(strchr("012345", szValue[0]) != nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    std::vector<std::string> words = FUZZ_Words(pucData, ulSize, 2);
    words.resize(2);
    const char *pszImage = words[0].c_str();
    const char *pszBoard = words[1].c_str();
    CheckParse(pszImage);
    CheckParse(pszBoard);

    int iOrder = ver_cmp_Compare(pszImage, pszBoard);
    FUZZ_CHECK(iOrder >= -1 && iOrder <= 1);
    // A version never counts as newer than itself unless it ends in 'T'.
    const size_t ulLen = words[0].size();
    if (ulLen == 0 || pszImage[ulLen - 1] != 'T') {
        FUZZ_CHECK(ver_cmp_Compare(pszImage, pszImage) != 1);
    }

    char szSuffix[UPDATE_DATE_SUFFIX_LEN];
    char szTarget[UPDATE_VERSION_LEN];
    UPDATE_CopyField(szTarget, pszBoard);
    UPDATE_GetDateSuffix(pszImage, szSuffix, szTarget, sizeof(szTarget));
    FUZZ_CHECK(strnlen(szSuffix, sizeof(szSuffix)) < sizeof(szSuffix));
    FUZZ_CHECK(strnlen(szTarget, sizeof(szTarget)) < sizeof(szTarget));
    return 0;
}
