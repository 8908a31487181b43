// The update request: command-line words, usage text, address check and
// package names.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/component.h"
#include "common/log.h"
#include "common/options.h"
#include "common/util.h"
#include "common/request.h"
#include "entry/entry.h"
#include "fetch/fetch.h"
#include "flash/flash.h"

namespace {

// The row's effect on the request; pszValue is the next word (nullptr at the
// end of the line: the effect applies and the field keeps what it had).
// True when an information word was met.
bool ApplyOption(const UPDATE_OPTION_ROW_S &stRow, const char *pszValue, UPDATE_OPTION_S *pstOption)
{
    char *pcField = reinterpret_cast<char *>(pstOption) + stRow.ulFieldOffset;
    switch (stRow.eEffect) {
    case UPDATE_OPT_VALUE:
        if (stRow.iValue != UPDATE_OPTION_KEEP_TRANS) {
            pstOption->usTransType = static_cast<uint16_t>(stRow.iValue);
        }
        if ((stRow.uiFlags & UPDATE_OPTION_SETS_REBOOT) != 0) {
            pstOption->usReboot = 1;
        }
        if ((stRow.uiFlags & UPDATE_OPTION_SETS_PATH) != 0) {
            pstOption->usPathSet = 1;
        }
        if (pszValue != nullptr) {
            UPDATE_CopyField(pcField, stRow.ulFieldSize, pszValue);
        }
        return false;
    case UPDATE_OPT_SET: {
        const uint16_t usValue = static_cast<uint16_t>(stRow.iValue);
        static_assert(sizeof(usValue) == sizeof(pstOption->usReboot), "the flags are 16-bit fields");
        memcpy(pcField, &usValue, sizeof(usValue));
        return false;
    }
    case UPDATE_OPT_INFO:
        pstOption->usUpdateType = 0;
        pstOption->usInfoType = static_cast<uint16_t>(stRow.iValue);
        return true;
    default:
        return false;
    }
}

void SetDefaults(UPDATE_OPTION_S *pstOption)
{
    pstOption->usUpdateType = 0;
    pstOption->usInfoType = UPDATE_INFO_HELP;
    pstOption->usTransType = UPDATE_TRANS_TFTP;
    pstOption->usPathSet = 0;
    pstOption->usCheckOnly = 0;
    pstOption->usReboot = 1;
    pstOption->usDebug = 0;
    UPDATE_CopyField(pstOption->szUserName, UPDATE_DEFAULT_FTP_USER);
    UPDATE_CopyField(pstOption->szPassword, UPDATE_DEFAULT_FTP_PASSWORD);
    pstOption->szRemoteAddr[0] = '\0';
    pstOption->szPath[0] = '\0';
}

bool FailsCountRule(int argc, const char *pszFirst)
{
    const UPDATE_OPTION_ROW_S *pstRow = UPDATE_FindOption(pszFirst);
    return pstRow != nullptr && pstRow->iMinArgs != 0 && (argc < pstRow->iMinArgs || argc > pstRow->iMaxArgs);
}

void PrintUsageRows(UPDATE_OPTION_USAGE_E eUsage)
{
    for (const UPDATE_OPTION_ROW_S &stRow : UPDATE_OptionRows()) {
        if (stRow.eUsage == eUsage) {
            UPDATE_PRINT("%s", stRow.pszUsage);
        }
    }
}

}  // namespace

int UPDATE_ParseOption(int argc, char *argv[], UPDATE_OPTION_S *pstOption, char szPassOn[UPDATE_PASS_ON_SIZE])
{
    SetDefaults(pstOption);
    if (argc >= 2 && FailsCountRule(argc, argv[1])) {
        return UPDATE_PARSE_COUNT_FAILED;
    }

    const UPDATE_BOARD_S *pstBoard = UPDATE_SelectedBoard();
    const uint32_t ulSupport = pstBoard != nullptr ? pstBoard->ulSupportMask : 0;
    bool bInfoWord = false;
    bool bLoop = false;
    bool bUnknown = false;
    size_t ulPassOnLen = strlen(szPassOn);

    for (int i = 1; i < argc; ++i) {
        const char *pszWord = argv[i];
        // A value word at the very end has no value: its effect applies and
        // the field keeps what it had.
        const char *pszValue = i + 1 < argc ? argv[i + 1] : nullptr;
        bool bTakesValue = false;
        const UPDATE_OPTION_ROW_S *pstRow = UPDATE_FindOption(pszWord);
        const UPDATE_COMPONENT_S *pstComponent = pstRow == nullptr ? UPDATE_FindComponentWord(pszWord) : nullptr;

        if (pstRow != nullptr && pstRow->eEffect != UPDATE_OPT_PASS_ON) {
            bInfoWord = ApplyOption(*pstRow, pszValue, pstOption) || bInfoWord;
            bLoop = bLoop || pstRow->eEffect == UPDATE_OPT_LOOP;
            bTakesValue = pstRow->eEffect == UPDATE_OPT_VALUE;
        } else if (pstComponent != nullptr) {
            pstOption->usUpdateType |= static_cast<uint16_t>(pstComponent->ulBits & ulSupport);
        } else {
            // Passed on whole or not at all: a command line whose unknown
            // words do not fit, or hold a blank (the pass-on text keeps
            // its words apart by blanks, so such a word would reach the
            // package's updater as two), is refused like one that fails
            // its count.
            size_t ulWordLen = strlen(pszWord);
            const bool bBlank = strchr(pszWord, ' ') != nullptr;
            if (bBlank || ulPassOnLen + ulWordLen + 1 > UPDATE_PASS_ON_SIZE - 1) {
                UPDATE_PRINT(bBlank ? "A word to pass on holds a blank, command line refused."
                                    : "Too many words to pass on, command line refused.");
                memset(szPassOn, 0, UPDATE_PASS_ON_SIZE);
                *pstOption = UPDATE_OPTION_S{};
                SetDefaults(pstOption);
                return UPDATE_PARSE_REFUSED;
            }
            memcpy(szPassOn + ulPassOnLen, pszWord, ulWordLen);
            ulPassOnLen += ulWordLen;
            szPassOn[ulPassOnLen++] = ' ';
            szPassOn[ulPassOnLen] = '\0';
            bUnknown = true;
        }
        if (bTakesValue && pszValue != nullptr) {
            ++i;
        }
    }

    if (!bInfoWord && !bLoop) {
        pstOption->usUpdateType |= UPDATE_COMP_UPDATER;
    }
    return bUnknown ? UPDATE_PARSE_PASS_ON : UPDATE_PARSE_RUN;
}

void UPDATE_PrintUsage(const UPDATE_BOARD_S *pstBoard)
{
    if (pstBoard == nullptr) {
        pstBoard = UPDATE_SelectedBoard();
    }
    const uint32_t ulSupport = pstBoard != nullptr ? pstBoard->ulSupportMask : 0;
    UPDATE_PRINT("Update %s\n", UPDATE_VERSION_STRING);
    UPDATE_PRINT("update software of device.\n\n");
    UPDATE_PRINT("Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n");
    UPDATE_PRINT("Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n");
    UPDATE_PRINT("PROTOCOL:");
    PrintUsageRows(UPDATE_USAGE_PROTOCOL);
    UPDATE_PRINT("FILE:");
    for (const UPDATE_COMPONENT_S &stRow : UPDATE_ComponentRows()) {
        if (stRow.pszUsage != nullptr && (!stRow.bUsageIfSupported || (ulSupport & stRow.ulBits) != 0)) {
            UPDATE_PRINT("%s", stRow.pszUsage);
        }
    }
    UPDATE_PRINT("OPTION:");
    PrintUsageRows(UPDATE_USAGE_OPTION);
}

int UPDATE_CheckRemoteAddr(const UPDATE_OPTION_S *pstOption)
{
    if (!UPDATE_FindTransport(pstOption->usTransType).bNeedsAddress) {
        return 0;
    }
    if (pstOption->szRemoteAddr[0] == '\0') {
        UPDATE_PrintUsage();
        return -1;
    }
    if (UPDATE_CheckIpAddr(pstOption->szRemoteAddr) != 0) {
        UPDATE_LOG("invalid remote address: %s", pstOption->szRemoteAddr);
        return -1;
    }
    return 0;
}

int UPDATE_CheckIpAddr(const char *pszAddr)
{
    int iDots = 0;
    int iDigits = 0;
    for (const char *p = pszAddr; *p != '\0'; ++p) {
        if (*p == '.') {
            if (iDigits == 0 || iDigits > 3) {
                UPDATE_LOG("ip address  error(j)");
                return -1;
            }
            ++iDots;
            iDigits = 0;
        } else if (*p >= '0' && *p <= '9') {
            ++iDigits;
        } else {
            return -1;
        }
    }
    if (iDots == 3 && iDigits >= 1 && iDigits <= 3) {
        return 0;
    }
    UPDATE_LOG("ip address  error(i)");
    return -1;
}
