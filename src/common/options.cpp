#include "common/options.h"

#include <cstring>
#include <type_traits>

namespace {

// The request is a plain record: a field is its offset and its size.
static_assert(std::is_standard_layout<UPDATE_OPTION_S>::value, "the request is a plain record");

const UPDATE_OPTION_ROW_S g_astOptions[] = {
    {{"-tftp"}, UPDATE_OPT_VALUE, UPDATE_OPTION_FIELD(szRemoteAddr), UPDATE_TRANS_TFTP, 0, 4, 10,
     UPDATE_USAGE_PROTOCOL, "        -tftp           load remote file with tftp protocol"},
    {{"-ftp"}, UPDATE_OPT_VALUE, UPDATE_OPTION_FIELD(szRemoteAddr), UPDATE_TRANS_FTP, 0, 4, 14,
     UPDATE_USAGE_PROTOCOL, "        -ftp            load remote file with  ftp protocol"},
    {{"-local"}, UPDATE_OPT_VALUE, UPDATE_OPTION_FIELD(szPath), UPDATE_TRANS_LOCAL,
     UPDATE_OPTION_SETS_PATH | UPDATE_OPTION_SETS_REBOOT, 3, UPDATE_OPTION_ANY_COUNT, UPDATE_USAGE_PROTOCOL,
     "        -local          load file from local path"},
    {{"-skyfile"}, UPDATE_OPT_VALUE, UPDATE_OPTION_FIELD(szUrl), UPDATE_TRANS_HTTP, 0, 4, 10,
     UPDATE_USAGE_PROTOCOL, "        -skyfile        load file from cloud"},
    {{"-u", "-username"}, UPDATE_OPT_VALUE, UPDATE_OPTION_FIELD(szUserName), UPDATE_OPTION_KEEP_TRANS, 0, 0, 0,
     UPDATE_USAGE_OPTION, "        -username ftp username to be used"},
    {{"-p", "-password"}, UPDATE_OPT_VALUE, UPDATE_OPTION_FIELD(szPassword), UPDATE_OPTION_KEEP_TRANS, 0, 0, 0,
     UPDATE_USAGE_OPTION, "        -password ftp password to be used"},
    {{"-reboot", "-r"}, UPDATE_OPT_SET, UPDATE_OPTION_FIELD(usReboot), 1, 0, 0, 0, UPDATE_USAGE_OPTION,
     "        -reboot   reboot  device after update"},
    {{"-wait", "-w"}, UPDATE_OPT_SET, UPDATE_OPTION_FIELD(usReboot), 0, 0, 0, 0, UPDATE_USAGE_OPTION,
     "        -wait     not reboot device after update"},
    {{"-force", "-f"}, UPDATE_OPT_SET, UPDATE_OPTION_FIELD(usForceFlag), 1, 0, 0, 0, UPDATE_USAGE_OPTION,
     "        -force    force update and ignore version"},
    {{"-path", "-P"}, UPDATE_OPT_VALUE, UPDATE_OPTION_FIELD(szPath), UPDATE_OPTION_KEEP_TRANS,
     UPDATE_OPTION_SETS_PATH, 0, 0, UPDATE_USAGE_OPTION, "        -path     path of files in tftp or ftp server"},
    {{"-help", "-h"}, UPDATE_OPT_INFO, 0, 0, UPDATE_INFO_HELP, 0, 0, 0, UPDATE_USAGE_OPTION,
     "        -help     print help"},
    {{"-version", "-ver", "-v"}, UPDATE_OPT_INFO, 0, 0, UPDATE_INFO_VERSION, 0, 0, 0, UPDATE_USAGE_NONE, nullptr},
    {{"-i", "-innerversion"}, UPDATE_OPT_INFO, 0, 0, UPDATE_INFO_INNER_VERSION, 0, 0, 0, UPDATE_USAGE_NONE, nullptr},
    {{"-d", "-debug"}, UPDATE_OPT_SET, UPDATE_OPTION_FIELD(usDebug), 1, 0, 0, 0, UPDATE_USAGE_NONE, nullptr},
    {{"-check", "-c"}, UPDATE_OPT_SET, UPDATE_OPTION_FIELD(usCheckOnly), 1, 0, 0, 0, UPDATE_USAGE_NONE, nullptr},
    {{"-loop"}, UPDATE_OPT_LOOP, 0, 0, 0, 0, 0, 0, UPDATE_USAGE_NONE, nullptr},
    {{"-fix"}, UPDATE_OPT_SET, UPDATE_OPTION_FIELD(usFixEnv), 1, 0, 3, 3, UPDATE_USAGE_NONE, nullptr},
    {{"0"}, UPDATE_OPT_SET, UPDATE_OPTION_FIELD(usFixArg), 0, 0, 0, 0, UPDATE_USAGE_NONE, nullptr},
    {{"1"}, UPDATE_OPT_SET, UPDATE_OPTION_FIELD(usFixArg), 1, 0, 0, 0, UPDATE_USAGE_NONE, nullptr},
    {{"-web"}, UPDATE_OPT_PASS_ON, 0, 0, 0, 0, 3, UPDATE_OPTION_ANY_COUNT, UPDATE_USAGE_NONE, nullptr},
};

}  // namespace

UPDATE_ROWS_S<UPDATE_OPTION_ROW_S> UPDATE_OptionRows()
{
    return UPDATE_Rows(g_astOptions);
}

const UPDATE_OPTION_ROW_S *UPDATE_FindOption(const char *pszWord)
{
    for (const UPDATE_OPTION_ROW_S &stRow : g_astOptions) {
        for (const char *pszName : stRow.apszWords) {
            if (pszName != nullptr && strcmp(pszWord, pszName) == 0) {
                return &stRow;
            }
        }
    }
    return nullptr;
}

const char *UPDATE_OptionWord(UPDATE_OPTION_EFFECT_E eEffect, size_t ulFieldOffset, int iValue)
{
    for (const UPDATE_OPTION_ROW_S &stRow : g_astOptions) {
        if (stRow.eEffect != eEffect || stRow.ulFieldOffset != ulFieldOffset || stRow.iValue != iValue) {
            continue;
        }
        const char *pszShortest = stRow.apszWords[0];
        for (const char *pszName : stRow.apszWords) {
            if (pszName != nullptr && strlen(pszName) < strlen(pszShortest)) {
                pszShortest = pszName;
            }
        }
        return pszShortest;
    }
    return nullptr;
}

bool UPDATE_OptionTakes(const char *pszWord, size_t ulFieldOffset)
{
    const UPDATE_OPTION_ROW_S *pstRow = UPDATE_FindOption(pszWord);
    return pstRow != nullptr && pstRow->eEffect == UPDATE_OPT_VALUE && pstRow->ulFieldOffset == ulFieldOffset;
}
