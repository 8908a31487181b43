// The acceptance check of a package: board compatibility and version.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/device.h"
#include "common/log.h"
#include "common/result.h"
#include "common/util.h"
#include "package/package.h"
#include "package/package_internal.h"

char g_szLocalPubVersion[UPDATE_VERSION_COPY_LEN];
char g_szLocalNewVersion[UPDATE_VERSION_COPY_LEN];
char g_szLocalInnerVersion[UPDATE_VERSION_COPY_LEN];
char g_szImagePubVersion[UPDATE_VERSION_COPY_LEN];

namespace {

constexpr size_t MAX_COMPAT_ENTRIES = 64;
constexpr size_t COMPAT_ENTRY_LEN = 19;

// The head texts come from the package: a text that fills its whole field
// is ended at the field's last byte so that nothing reads past the field.
void TerminateField(char *pszField, size_t ulSize)
{
    if (strnlen(pszField, ulSize) == ulSize) {
        pszField[ulSize - 1] = '\0';
    }
}

// Cuts the next '$'-separated field off *ppszText, in place; an empty field
// between two '$' counts. nullptr after the last field.
char *NextField(char **ppszText)
{
    char *pszField = *ppszText;
    if (pszField == nullptr) {
        return nullptr;
    }
    char *pszSep = strchr(pszField, '$');
    if (pszSep != nullptr) {
        *pszSep = '\0';
        *ppszText = pszSep + 1;
    } else {
        *ppszText = nullptr;
    }
    return pszField;
}

// atoi on a signed 32-bit value: out-of-range values saturate.
int32_t ParseCrcSum(const char *pszText)
{
    long long llValue = strtoll(pszText, nullptr, 10);
    if (llValue > INT32_MAX) {
        return INT32_MAX;
    }
    if (llValue < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(llValue);
}

}  // namespace

void UPDATE_ParseVersionInfo(char *pszVersionInfo, UPDATE_VERSION_FIELDS_S *pstFields)
{
    TerminateField(pszVersionInfo, UPDATE_VERSION_INFO_SIZE);
    char *pszRest = pszVersionInfo;
    UPDATE_CopyField(pstFields->szInner, NextField(&pszRest));
    UPDATE_CopyField(pstFields->szTag, NextField(&pszRest));
    UPDATE_CopyField(pstFields->szPub, NextField(&pszRest));
    UPDATE_CopyField(pstFields->szCrcSum, NextField(&pszRest));
    pstFields->ulCrcNum = static_cast<uint32_t>(ParseCrcSum(pstFields->szCrcSum));
}

int UPDATE_CheckBoardCompat(char *pszCompatList, const char *pszBoardType)
{
    TerminateField(pszCompatList, UPDATE_COMPAT_LIST_SIZE);
    char *pszRest = pszCompatList;
    for (size_t i = 0; i < MAX_COMPAT_ENTRIES; ++i) {
        char *pszEntry = NextField(&pszRest);
        if (pszEntry == nullptr) {
            break;
        }
        char szEntry[COMPAT_ENTRY_LEN + 1];
        UPDATE_CopyField(szEntry, pszEntry);
        UPDATE_LOG_FILE("Get compatible board type: %s, pszBoardType: %s", UPDATE_EscapeControl(szEntry).c_str(),
                        pszBoardType);
        if (strncmp(szEntry, pszBoardType, COMPAT_ENTRY_LEN) == 0) {
            UPDATE_LOG_FILE("Board Compatible");
            return 0;
        }
    }
    UPDATE_LOG("Board type is not compatible.");
    return -1;
}

int UPDATE_CheckUpdateValid(uint16_t usForceFlag, char *pszVersionInfo, char *pszCompatList, uint32_t *puCrcNum)
{
    char szPub[UPDATE_VERSION_LEN];
    char szNew[UPDATE_VERSION_LEN];
    char szInn[UPDATE_VERSION_LEN];
    char szDate[UPDATE_BUILD_DATE_LEN];
    char szTime[UPDATE_BUILD_TIME_LEN];
    *puCrcNum = 0;
    if (UPDATE_CheckHeadTexts(pszVersionInfo, pszCompatList) != 0) {
        UPDATE_LOG("Read version file failed!");
        return UPDATE_ERR_VERSION;
    }
    if (UPDATE_GetVersionInfo(szPub, szNew, szInn, szDate, szTime) != 0) {
        UPDATE_LOG_FILE("get Currentversion failed!");
        return UPDATE_ERR_VERSION;
    }
    UPDATE_CopyField(g_szLocalPubVersion, szPub);
    UPDATE_CopyField(g_szLocalNewVersion, szNew);
    UPDATE_CopyField(g_szLocalInnerVersion, szInn);

    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_ParseVersionInfo(pszVersionInfo, &stFields);
    UPDATE_CopyField(g_szImagePubVersion, stFields.szPub);
    *puCrcNum = stFields.ulCrcNum;
    UPDATE_LOG_FILE("crcSum:%s, *puCrcNum:%u", UPDATE_EscapeControl(stFields.szCrcSum).c_str(), *puCrcNum);

    char szBoardType[UPDATE_PROC_TEXT_LEN];
    UPDATE_GetBoardType(szBoardType, sizeof(szBoardType));
    return UPDATE_JudgePackage(usForceFlag, pszCompatList, szBoardType, szPub, szInn, &stFields);
}

int UPDATE_JudgePackage(uint16_t usForceFlag, char *pszCompatList, const char *pszBoardType, const char *pszLocalPub,
                        const char *pszLocalInner, const UPDATE_VERSION_FIELDS_S *pstImage)
{
    if (UPDATE_CheckBoardCompat(pszCompatList, pszBoardType) != 0) {
        return UPDATE_ERR_BOARD;
    }
    if (usForceFlag == 1) {
        return 0;
    }
    UPDATE_LOG_FILE("BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: %s, "
                    "\nImage PubVersion: %s",
                    pszBoardType, pszLocalInner, UPDATE_EscapeControl(pstImage->szInner).c_str(), pszLocalPub,
                    UPDATE_EscapeControl(pstImage->szPub).c_str());
    if (ver_cmp_Compare(pstImage->szPub, pszLocalPub) > 0) {
        return 0;
    }
    UPDATE_LOG("Local version bigger than or equal as update version, not need update!");
    return UPDATE_ERR_VERSION;
}
