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

// The words that take a value: the next word is copied into the field (cut to
// the field's size, always terminated) and is not parsed itself.
constexpr int KEEP_TRANS = -1;
constexpr unsigned SETS_PATH = 1u;    // usPathSet := 1
constexpr unsigned SETS_REBOOT = 2u;  // usReboot := 1

struct VALUE_OPTION_S {
    const char *apszNames[2];
    int iTransType;  // the transfer type the word sets, or KEEP_TRANS
    size_t ulFieldOffset;
    size_t ulFieldSize;
    unsigned uiFlags;
};

// The request is a plain record: a field is its offset and its size.
static_assert(std::is_standard_layout<UPDATE_OPTION_S>::value, "the request is a plain record");
#define OPTION_FIELD(name) offsetof(UPDATE_OPTION_S, name), sizeof(UPDATE_OPTION_S::name)

const VALUE_OPTION_S g_astValueOptions[] = {
    {{"-tftp"}, UPDATE_TRANS_TFTP, OPTION_FIELD(szRemoteAddr), 0},
    {{"-ftp"}, UPDATE_TRANS_FTP, OPTION_FIELD(szRemoteAddr), 0},
    {{"-local"}, UPDATE_TRANS_LOCAL, OPTION_FIELD(szPath), SETS_PATH | SETS_REBOOT},
    {{"-skyfile"}, UPDATE_TRANS_HTTP, OPTION_FIELD(szUrl), 0},
    {{"-path", "-P"}, KEEP_TRANS, OPTION_FIELD(szPath), SETS_PATH},
    {{"-u", "-username"}, KEEP_TRANS, OPTION_FIELD(szUserName), 0},
    {{"-p", "-password"}, KEEP_TRANS, OPTION_FIELD(szPassword), 0},
};

#undef OPTION_FIELD

const VALUE_OPTION_S *FindValueOption(const char *pszWord)
{
    for (const VALUE_OPTION_S &stOption : g_astValueOptions) {
        for (const char *pszName : stOption.apszNames) {
            if (pszName != nullptr && strcmp(pszWord, pszName) == 0) {
                return &stOption;
            }
        }
    }
    return nullptr;
}

// The word's effect on the request; the value, when there is one, goes into
// the word's field.
void ApplyValueOption(const VALUE_OPTION_S &stValueOption, const char *pszValue, UPDATE_OPTION_S *pstOption)
{
    if (stValueOption.iTransType != KEEP_TRANS) {
        pstOption->usTransType = static_cast<uint16_t>(stValueOption.iTransType);
    }
    if ((stValueOption.uiFlags & SETS_REBOOT) != 0) {
        pstOption->usReboot = 1;
    }
    if ((stValueOption.uiFlags & SETS_PATH) != 0) {
        pstOption->usPathSet = 1;
    }
    if (pszValue != nullptr) {
        char *pszField = reinterpret_cast<char *>(pstOption) + stValueOption.ulFieldOffset;
        UPDATE_CopyField(pszField, stValueOption.ulFieldSize, pszValue);
    }
}

// Argument counts (program name included) allowed for a first argument.
struct COUNT_RULE_S {
    const char *pszWord;
    int iMin;
    int iMax;
};

const COUNT_RULE_S g_astCountRules[] = {
    {"-tftp", 4, 10}, {"-ftp", 4, 14}, {"-web", 3, 0x7fffffff},
    {"-local", 3, 0x7fffffff}, {"-skyfile", 4, 10}, {"-fix", 3, 3},
};

bool Is(const char *pszWord, const char *pszA, const char *pszB = nullptr, const char *pszC = nullptr)
{
    return strcmp(pszWord, pszA) == 0 || (pszB != nullptr && strcmp(pszWord, pszB) == 0) ||
           (pszC != nullptr && strcmp(pszWord, pszC) == 0);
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
    for (const COUNT_RULE_S &stRule : g_astCountRules) {
        if (strcmp(pszFirst, stRule.pszWord) == 0) {
            return argc < stRule.iMin || argc > stRule.iMax;
        }
    }
    return false;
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

        if (const VALUE_OPTION_S *pstValueOption = FindValueOption(pszWord)) {
            ApplyValueOption(*pstValueOption, pszValue, pstOption);
            bTakesValue = true;
        } else if (Is(pszWord, "-version", "-ver", "-v")) {
            pstOption->usUpdateType = 0;
            pstOption->usInfoType = UPDATE_INFO_VERSION;
            bInfoWord = true;
        } else if (Is(pszWord, "-i", "-innerversion")) {
            pstOption->usUpdateType = 0;
            pstOption->usInfoType = UPDATE_INFO_INNER_VERSION;
            bInfoWord = true;
        } else if (Is(pszWord, "-d", "-debug")) {
            pstOption->usDebug = 1;
        } else if (Is(pszWord, "-help", "-h")) {
            pstOption->usUpdateType = 0;
            pstOption->usInfoType = UPDATE_INFO_HELP;
            bInfoWord = true;
        } else if (Is(pszWord, "-check", "-c")) {
            pstOption->usCheckOnly = 1;
        } else if (Is(pszWord, "-reboot", "-r")) {
            pstOption->usReboot = 1;
        } else if (Is(pszWord, "-wait", "-w")) {
            pstOption->usReboot = 0;
        } else if (Is(pszWord, "-force", "-f")) {
            pstOption->usForceFlag = 1;
        } else if (const UPDATE_COMPONENT_S *pstComponent = UPDATE_FindComponentWord(pszWord)) {
            pstOption->usUpdateType |= static_cast<uint16_t>(pstComponent->ulBits & ulSupport);
        } else if (Is(pszWord, "-loop")) {
            bLoop = true;
        } else if (Is(pszWord, "-fix")) {
            pstOption->usFixEnv = 1;
        } else if (Is(pszWord, "0")) {
            pstOption->usFixArg = 0;
        } else if (Is(pszWord, "1")) {
            pstOption->usFixArg = 1;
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
    UPDATE_PRINT("        -tftp           load remote file with tftp protocol");
    UPDATE_PRINT("        -ftp            load remote file with  ftp protocol");
    UPDATE_PRINT("        -local          load file from local path");
    UPDATE_PRINT("        -skyfile        load file from cloud");
    UPDATE_PRINT("FILE:");
    for (const UPDATE_COMPONENT_S &stRow : UPDATE_ComponentRows()) {
        if (stRow.pszUsage != nullptr && (!stRow.bUsageIfSupported || (ulSupport & stRow.ulBits) != 0)) {
            UPDATE_PRINT("%s", stRow.pszUsage);
        }
    }
    UPDATE_PRINT("OPTION:");
    UPDATE_PRINT("        -username ftp username to be used");
    UPDATE_PRINT("        -password ftp password to be used");
    UPDATE_PRINT("        -reboot   reboot  device after update");
    UPDATE_PRINT("        -wait     not reboot device after update");
    UPDATE_PRINT("        -force    force update and ignore version");
    UPDATE_PRINT("        -path     path of files in tftp or ftp server");
    UPDATE_PRINT("        -help     print help");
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
