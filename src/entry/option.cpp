// The update request: command-line words, usage text, address check and
// package names.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "common/component.h"
#include "common/log.h"
#include "common/util.h"
#include "common/request.h"
#include "entry/entry.h"
#include "flash/flash.h"

namespace {

// The command line as one table: each row gives an option's words, its
// effect on the request, the argument count it allows as the first word
// (program name included) and its line of the usage text. The parser and
// the usage printer walk it; the component words come from the component
// table.
enum OPTION_EFFECT_E {
    OPT_VALUE,     // the next word is copied into the field (cut to its size, always terminated)
    OPT_SET,       // the 16-bit field takes iValue
    OPT_INFO,      // an information request: usInfoType takes iValue, nothing is updated
    OPT_LOOP,      // no update of the package's updater is added
    OPT_PASS_ON,   // a count rule only: the word itself is passed on like an unknown one
};
enum OPTION_USAGE_E { USAGE_NONE, USAGE_PROTOCOL, USAGE_OPTION };

constexpr int KEEP_TRANS = -1;
constexpr unsigned SETS_PATH = 1u;    // usPathSet := 1
constexpr unsigned SETS_REBOOT = 2u;  // usReboot := 1
constexpr int ANY_COUNT = 0x7fffffff;

struct OPTION_ROW_S {
    const char *apszWords[3];
    OPTION_EFFECT_E eEffect;
    size_t ulFieldOffset;
    size_t ulFieldSize;
    int iValue;  // OPT_VALUE: the transfer type it sets (or KEEP_TRANS); OPT_SET, OPT_INFO: the value
    unsigned uiFlags;
    int iMinArgs;  // 0: no count rule
    int iMaxArgs;
    OPTION_USAGE_E eUsage;
    const char *pszUsage;
};

// The request is a plain record: a field is its offset and its size.
static_assert(std::is_standard_layout<UPDATE_OPTION_S>::value, "the request is a plain record");
#define OPTION_FIELD(name) offsetof(UPDATE_OPTION_S, name), sizeof(UPDATE_OPTION_S::name)

const OPTION_ROW_S g_astOptions[] = {
    {{"-tftp"}, OPT_VALUE, OPTION_FIELD(szRemoteAddr), UPDATE_TRANS_TFTP, 0, 4, 10, USAGE_PROTOCOL,
     "        -tftp           load remote file with tftp protocol"},
    {{"-ftp"}, OPT_VALUE, OPTION_FIELD(szRemoteAddr), UPDATE_TRANS_FTP, 0, 4, 14, USAGE_PROTOCOL,
     "        -ftp            load remote file with  ftp protocol"},
    {{"-local"}, OPT_VALUE, OPTION_FIELD(szPath), UPDATE_TRANS_LOCAL, SETS_PATH | SETS_REBOOT, 3, ANY_COUNT,
     USAGE_PROTOCOL, "        -local          load file from local path"},
    {{"-skyfile"}, OPT_VALUE, OPTION_FIELD(szUrl), UPDATE_TRANS_HTTP, 0, 4, 10, USAGE_PROTOCOL,
     "        -skyfile        load file from cloud"},
    {{"-u", "-username"}, OPT_VALUE, OPTION_FIELD(szUserName), KEEP_TRANS, 0, 0, 0, USAGE_OPTION,
     "        -username ftp username to be used"},
    {{"-p", "-password"}, OPT_VALUE, OPTION_FIELD(szPassword), KEEP_TRANS, 0, 0, 0, USAGE_OPTION,
     "        -password ftp password to be used"},
    {{"-reboot", "-r"}, OPT_SET, OPTION_FIELD(usReboot), 1, 0, 0, 0, USAGE_OPTION,
     "        -reboot   reboot  device after update"},
    {{"-wait", "-w"}, OPT_SET, OPTION_FIELD(usReboot), 0, 0, 0, 0, USAGE_OPTION,
     "        -wait     not reboot device after update"},
    {{"-force", "-f"}, OPT_SET, OPTION_FIELD(usForceFlag), 1, 0, 0, 0, USAGE_OPTION,
     "        -force    force update and ignore version"},
    {{"-path", "-P"}, OPT_VALUE, OPTION_FIELD(szPath), KEEP_TRANS, SETS_PATH, 0, 0, USAGE_OPTION,
     "        -path     path of files in tftp or ftp server"},
    {{"-help", "-h"}, OPT_INFO, 0, 0, UPDATE_INFO_HELP, 0, 0, 0, USAGE_OPTION, "        -help     print help"},
    {{"-version", "-ver", "-v"}, OPT_INFO, 0, 0, UPDATE_INFO_VERSION, 0, 0, 0, USAGE_NONE, nullptr},
    {{"-i", "-innerversion"}, OPT_INFO, 0, 0, UPDATE_INFO_INNER_VERSION, 0, 0, 0, USAGE_NONE, nullptr},
    {{"-d", "-debug"}, OPT_SET, OPTION_FIELD(usDebug), 1, 0, 0, 0, USAGE_NONE, nullptr},
    {{"-check", "-c"}, OPT_SET, OPTION_FIELD(usCheckOnly), 1, 0, 0, 0, USAGE_NONE, nullptr},
    {{"-loop"}, OPT_LOOP, 0, 0, 0, 0, 0, 0, USAGE_NONE, nullptr},
    {{"-fix"}, OPT_SET, OPTION_FIELD(usFixEnv), 1, 0, 3, 3, USAGE_NONE, nullptr},
    {{"0"}, OPT_SET, OPTION_FIELD(usFixArg), 0, 0, 0, 0, USAGE_NONE, nullptr},
    {{"1"}, OPT_SET, OPTION_FIELD(usFixArg), 1, 0, 0, 0, USAGE_NONE, nullptr},
    {{"-web"}, OPT_PASS_ON, 0, 0, 0, 0, 3, ANY_COUNT, USAGE_NONE, nullptr},
};

#undef OPTION_FIELD

const OPTION_ROW_S *FindOption(const char *pszWord)
{
    for (const OPTION_ROW_S &stRow : g_astOptions) {
        for (const char *pszName : stRow.apszWords) {
            if (pszName != nullptr && strcmp(pszWord, pszName) == 0) {
                return &stRow;
            }
        }
    }
    return nullptr;
}

// The row's effect on the request; pszValue is the next word (nullptr at the
// end of the line: the effect applies and the field keeps what it had).
// True when an information word was met.
bool ApplyOption(const OPTION_ROW_S &stRow, const char *pszValue, UPDATE_OPTION_S *pstOption)
{
    char *pcField = reinterpret_cast<char *>(pstOption) + stRow.ulFieldOffset;
    switch (stRow.eEffect) {
    case OPT_VALUE:
        if (stRow.iValue != KEEP_TRANS) {
            pstOption->usTransType = static_cast<uint16_t>(stRow.iValue);
        }
        if ((stRow.uiFlags & SETS_REBOOT) != 0) {
            pstOption->usReboot = 1;
        }
        if ((stRow.uiFlags & SETS_PATH) != 0) {
            pstOption->usPathSet = 1;
        }
        if (pszValue != nullptr) {
            UPDATE_CopyField(pcField, stRow.ulFieldSize, pszValue);
        }
        return false;
    case OPT_SET: {
        const uint16_t usValue = static_cast<uint16_t>(stRow.iValue);
        static_assert(sizeof(usValue) == sizeof(pstOption->usReboot), "the flags are 16-bit fields");
        memcpy(pcField, &usValue, sizeof(usValue));
        return false;
    }
    case OPT_INFO:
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
    const OPTION_ROW_S *pstRow = FindOption(pszFirst);
    return pstRow != nullptr && pstRow->iMinArgs != 0 && (argc < pstRow->iMinArgs || argc > pstRow->iMaxArgs);
}

void PrintUsageRows(OPTION_USAGE_E eUsage)
{
    for (const OPTION_ROW_S &stRow : g_astOptions) {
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
        return -1;
    }

    const uint32_t ulSupport = g_pstUpdateBoard != nullptr ? g_pstUpdateBoard->ulSupportMask : 0;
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
        const OPTION_ROW_S *pstRow = FindOption(pszWord);
        const UPDATE_COMPONENT_S *pstComponent = pstRow == nullptr ? UPDATE_FindComponentWord(pszWord) : nullptr;

        if (pstRow != nullptr && pstRow->eEffect != OPT_PASS_ON) {
            bInfoWord = ApplyOption(*pstRow, pszValue, pstOption) || bInfoWord;
            bLoop = bLoop || pstRow->eEffect == OPT_LOOP;
            bTakesValue = pstRow->eEffect == OPT_VALUE;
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
                return -1;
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
    return bUnknown ? -1 : 0;
}

void UPDATE_PrintUsage()
{
    const uint32_t ulSupport = g_pstUpdateBoard != nullptr ? g_pstUpdateBoard->ulSupportMask : 0;
    UPDATE_PRINT("Update %s\n", UPDATE_VERSION_STRING);
    UPDATE_PRINT("update software of device.\n\n");
    UPDATE_PRINT("Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n");
    UPDATE_PRINT("Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n");
    UPDATE_PRINT("PROTOCOL:");
    PrintUsageRows(USAGE_PROTOCOL);
    UPDATE_PRINT("FILE:");
    for (const UPDATE_COMPONENT_S &stRow : UPDATE_ComponentRows()) {
        if (stRow.pszUsage != nullptr && (!stRow.bUsageIfSupported || (ulSupport & stRow.ulBits) != 0)) {
            UPDATE_PRINT("%s", stRow.pszUsage);
        }
    }
    UPDATE_PRINT("OPTION:");
    PrintUsageRows(USAGE_OPTION);
}

int UPDATE_CheckRemoteAddr(const UPDATE_OPTION_S *pstOption)
{
    if (pstOption->usTransType == UPDATE_TRANS_LOCAL || pstOption->usTransType == UPDATE_TRANS_HTTP) {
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
