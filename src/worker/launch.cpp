// Hand-over helpers: the one encoder of the package updater's command line
// (its words from the option and component tables), the extraction of the
// package's updater into "/tmp/busybox" and its launch.
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "common/component.h"
#include "common/log.h"
#include "common/options.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/run_lock.h"
#include "common/trust.h"
#include "common/util.h"
#include "package/package.h"
#include "progress/progress.h"
#include "worker/worker.h"

namespace {

// A launch command holds at most this many characters.
constexpr size_t LAUNCH_CMD_MAX = 511;

// True when the running program is a package's updater itself, started
// from "/tmp/busybox".
bool RunsAsPackageUpdater()
{
    char szLink[UPDATE_SELF_PATH_SIZE];
    return UPDATE_ReadSelfPath(szLink) == 0 && strcmp(szLink, UPDATE_PATH_PKG_UPDATER) == 0;
}

}  // namespace

int UPDATE_AppendPara(char *pszPara, const char *pszText)
{
    size_t ulLen = strnlen(pszPara, UPDATE_PARA_SIZE);
    size_t ulAdd = strlen(pszText);
    if (ulLen + ulAdd >= UPDATE_PARA_SIZE) {
        UPDATE_LOG("update parameters do not fit in %u characters: refused", UPDATE_PARA_SIZE - 1);
        return -1;
    }
    memcpy(pszPara + ulLen, pszText, ulAdd + 1);
    return 0;
}

namespace {

// Every word of the parameter text is followed by one blank.
int AppendWord(char *pszPara, const char *pszWord)
{
    return UPDATE_AppendPara(pszPara, UPDATE_Format("%s ", pszWord).c_str());
}

}  // namespace

int UPDATE_EncodeType(uint32_t ulType, int iDefault, char *pszPara)
{
    // Only a set that has a word of its own is named; the TV configuration
    // has one too, so that a pass of it is handed over as what it is.
    const UPDATE_COMPONENT_S *pstRow = UPDATE_FindComponent(ulType);
    if (pstRow != nullptr && pstRow->pszHandOver != nullptr) {
        return AppendWord(pszPara, pstRow->pszHandOver);
    }
    return iDefault == 0 ? AppendWord(pszPara, UPDATE_FindComponent(UPDATE_COMP_ALL)->pszHandOver) : 0;
}

int UPDATE_EncodeFlag(uint16_t usForceFlag, uint16_t usReboot, char *pszPara)
{
    // The component driver's convention: each flag with a leading blank.
    const char *pszForce = UPDATE_OptionWord(UPDATE_OPT_SET, offsetof(UPDATE_OPTION_S, usForceFlag), 1);
    const char *pszReboot = UPDATE_OptionWord(UPDATE_OPT_SET, offsetof(UPDATE_OPTION_S, usReboot), usReboot == 1 ? 1 : 0);
    if (usForceFlag == 1 && UPDATE_AppendPara(pszPara, UPDATE_Format(" %s", pszForce).c_str()) != 0) {
        return -1;
    }
    return UPDATE_AppendPara(pszPara, UPDATE_Format(" %s", pszReboot).c_str());
}

int UPDATE_EncodeHandOver(const UPDATE_HANDOVER_S &stWords, char *pszPara)
{
    if (UPDATE_EncodeType(stWords.ulType & ~static_cast<uint32_t>(UPDATE_COMP_UPDATER), stWords.iDefault, pszPara) !=
        0) {
        return -1;
    }
    // The flags by the words of the option table that set them.
    const struct {
        bool bSaid;
        size_t ulField;
        int iValue;
    } astFlags[] = {
        {stWords.bForce, offsetof(UPDATE_OPTION_S, usForceFlag), 1},
        {stWords.iReboot >= 0, offsetof(UPDATE_OPTION_S, usReboot), stWords.iReboot},
        {stWords.bCheckOnly, offsetof(UPDATE_OPTION_S, usCheckOnly), 1},
    };
    for (const auto &stFlag : astFlags) {
        const char *pszWord = UPDATE_OptionWord(UPDATE_OPT_SET, stFlag.ulField, stFlag.iValue);
        if (stFlag.bSaid && AppendWord(pszPara, pszWord) != 0) {
            return -1;
        }
    }
    return stWords.pszPassOn != nullptr ? UPDATE_AppendPara(pszPara, stWords.pszPassOn) : 0;
}

int RelocateUpdate(const UPDATE_FILE_ENTRY_S *pstEntry, const char *pszBinFile)
{
    UPDATE_LOG_FILE("replace update ......");
    UPDATE_LOG_FILE("read FileName:%s, FileLength:%d, FileOffset: %d, pszBinFile: %s", pstEntry->szFileName,
                    static_cast<int>(pstEntry->ulFileLength), static_cast<int>(pstEntry->ulFileOffset), pszBinFile);
    const char *pszHost = UPDATE_PATH_PKG_UPDATER;
    // A package's updater that meets words it does not know would replace
    // itself: the chain of hand-overs ends here.
    if (RunsAsPackageUpdater()) {
        UPDATE_LOG_FILE("the package's updater is already running");
        UPDATE_LOG_FILE("unpack update to %s failed.", pszHost);
        return -1;
    }
    // Extracted into a name claimed for the run: a file of root's in the
    // sticky "/tmp", which nobody else can swap between the extraction and
    // its start.
    if (UPDATE_ClaimPath(pszHost, UPDATE_CLAIM_FILE, 0700) != 0 ||
        UPDATE_UnpackFile(pszBinFile, pstEntry->ulFileOffset, pstEntry->ulFileLength, pszHost) != 0) {
        UPDATE_LOG_FILE("unpack update to %s failed.", pszHost);
        (void)UPDATE_RemoveName(pszHost);  // a part of it would only hold memory
        return -1;
    }
    return 0;
}

int UPDATE_BuildLaunchCmd(const char *pszDir, const char *pszPara, std::string *pCmd)
{
    const char *pszHost = UPDATE_PATH_PKG_UPDATER;
    // The package is local; -loop makes its updater write the components
    // itself instead of handing over again.
    std::string cmd = UPDATE_Format("chmod +x %s;%s update %s %s", pszHost, pszHost,
                                    UPDATE_OptionWord(UPDATE_OPT_VALUE, offsetof(UPDATE_OPTION_S, szPath),
                                                      UPDATE_TRANS_LOCAL),
                                    UPDATE_ShellQuote(pszDir).c_str());
    // Words are kept apart by blanks only: a passed-on word may hold any
    // other character, and stays one quoted word.
    for (const std::string &word : UPDATE_SplitWords(pszPara, " ")) {
        cmd += ' ';
        cmd += UPDATE_ShellQuote(word);
    }
    cmd += ' ';
    cmd += UPDATE_OptionWord(UPDATE_OPT_LOOP, 0, 0);
    if (cmd.size() > LAUNCH_CMD_MAX) {
        UPDATE_LOG("launch command of %u characters is longer than %u: refused", static_cast<unsigned>(cmd.size()),
                   static_cast<unsigned>(LAUNCH_CMD_MAX));
        return -1;
    }
    *pCmd = cmd;
    return 0;
}

int UPDATE_LaunchUpdate(const char *pszDir, const char *pszPara)
{
    std::string cmd;
    if (UPDATE_BuildLaunchCmd(pszDir, pszPara, &cmd) != 0) {
        return -1;
    }
    // Passed-on words may hold control characters: the log shows them
    // escaped, one line per message.
    const std::string shown = UPDATE_EscapeControl(cmd.c_str());
    UPDATE_LOG_FILE("%s", shown.c_str());
    UPDATE_LOG("Launch update cmd (%s)\n", shown.c_str());
    // The package's updater continues the run's status while it runs, under
    // this run's lock.
    UPDATE_StatusSetComponent(UPDATE_SubImageName(UPDATE_COMP_UPDATER), 0);
    UPDATE_StatusHandOver(true);
    int iRet = UPDATE_ExecCmdKeeping(cmd.c_str(), UPDATE_RunLockFd());
    UPDATE_StatusHandOver(false);
    if (iRet != 0) {
        UPDATE_LOG("Launch update cmd (%s) failed\n", shown.c_str());
    }
    return iRet;
}
