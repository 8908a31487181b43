// Manufacturing information, configuration information, boot logo and
// resource archive from the package's customization archive. The archive is
// checked and unpacked in the run's private work folder (its files lie under
// a top-level "oem" folder), where nobody else can swap a file between the
// check and the use, and each part is handed to the platform's loading and
// writing tools.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/io.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/trust.h"
#include "common/util.h"
#include "custom/custom.h"
#include "custom/custom_internal.h"

namespace {

constexpr const char LOGO_FILE[] = "bootlogo_non.gz";
constexpr const char RES_FILE[] = "res.zip";
constexpr const char RES_PACKED[] = "res_compress.tar.gz";

// The identity keys of the merge, in the order they are tested, each with the
// command whose first output line replaces a line with that key.
struct MANU_KEY_S {
    const char *pszKey;
    const char *pszCmd;
};
constexpr MANU_KEY_S MANU_KEYS[] = {
    {"DEVICE_SERIAL_NUMBER", "cat /proc/nvram | grep DEVICE_SERIAL_NUMBER"},
    {"MAC_ADDRESS", "cat /proc/nvram | grep MAC_ADDRESS"},
    {"BOARD_SERIAL_NUMBER", "cat /proc/nvram | grep BOARD_SERIAL_NUMBER"},
};

// Formats a command into *pCmd; false (logged) when it would not fit its
// buffer: a command is refused, never cut.
bool BuildCmd(std::string *pCmd, const char *pszFmt, ...) __attribute__((format(printf, 2, 3)));
bool BuildCmd(std::string *pCmd, const char *pszFmt, ...)
{
    va_list args;
    va_start(args, pszFmt);
    *pCmd = UPDATE_FormatV(pszFmt, args);
    va_end(args);
    if (pCmd->size() >= UPDATE_CUSTOM_CMD_SIZE) {
        UPDATE_LOG_FILE("Command of %zu bytes does not fit its %d-byte buffer, not run.", pCmd->size(),
                        UPDATE_CUSTOM_CMD_SIZE);
        pCmd->clear();
        return false;
    }
    return true;
}

bool Exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::string OemPath(const char *pszFileName)
{
    return UPDATE_WorkPath(UPDATE_WORK_OEM_DIR) + "/" + pszFileName;
}

// Writes the named file of the work folder to its flash area with
// "flash_tool w": the tool's result, or -1 when the command does not fit.
int WriteWorkFile(const char *pszFileName)
{
    std::string cmd;
    if (!BuildCmd(&cmd, "flash_tool w %s", UPDATE_ShellQuote(UPDATE_WorkPath(pszFileName)).c_str())) {
        return -1;
    }
    UPDATE_LOG_FILE("%s", cmd.c_str());
    return UPDATE_ExecCmd(cmd.c_str());
}

// Reads one piece of a line: up to ulSize - 1 characters, ending after a
// line end. Returns the piece's length (NUL characters included), 0 at the
// end of the file.
size_t ReadPiece(FILE *pstFile, char *pszPiece, size_t ulSize)
{
    size_t ulLen = 0;
    while (ulLen + 1 < ulSize) {
        int iChar = getc(pstFile);
        if (iChar == EOF) {
            break;
        }
        pszPiece[ulLen++] = static_cast<char>(iChar);
        if (iChar == '\n') {
            break;
        }
    }
    pszPiece[ulLen] = '\0';
    return ulLen;
}

// The command of the identity key that the piece's key begins with, or null.
// The key is the text before the first ":" once leading ":" are skipped.
const char *KeyCommand(const char *pszPiece, size_t ulLen)
{
    size_t ulStart = 0;
    while (ulStart < ulLen && pszPiece[ulStart] == ':') {
        ++ulStart;
    }
    size_t ulEnd = ulStart;
    while (ulEnd < ulLen && pszPiece[ulEnd] != ':' && pszPiece[ulEnd] != '\0') {
        ++ulEnd;
    }
    for (const MANU_KEY_S &stKey : MANU_KEYS) {
        size_t ulKeyLen = strlen(stKey.pszKey);
        if (ulEnd - ulStart >= ulKeyLen && memcmp(pszPiece + ulStart, stKey.pszKey, ulKeyLen) == 0) {
            return stKey.pszCmd;
        }
    }
    return nullptr;
}

// "loadtools FILE KIND": loads the information file of that kind; the
// command's result.
int RunLoadtools(const char *pszFile, const char *pszKind)
{
    std::string cmd;
    if (!BuildCmd(&cmd, "loadtools %s %s", UPDATE_ShellQuote(pszFile).c_str(), pszKind)) {
        return -1;
    }
    UPDATE_LOG_FILE("%s", cmd.c_str());
    return UPDATE_ExecCmd(cmd.c_str());
}

}  // namespace

int UPDATE_AdaptManuInfo(const char *pszInFile, const char *pszOutFile)
{
    // Only read: the customer's file is never modified.
    UniqueFile in(fopen(pszInFile, "re"));
    if (!in) {
        UPDATE_LOG("Read MaunInfoFile: %s failed", pszInFile);
        return -1;
    }
    std::string cmd;
    if (!BuildCmd(&cmd, "rm -rf %s", UPDATE_ShellQuote(pszOutFile).c_str())) {
        UPDATE_LOG("Write MaunInfoFile: %s failed", pszOutFile);
        return -1;
    }
    (void)UPDATE_ExecCmd(cmd.c_str());
    // The merge holds the device's identity: a new file of root's alone,
    // never one that was put in its place.
    UniqueFd out(open(pszOutFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        UPDATE_LOG("Write MaunInfoFile: %s failed", pszOutFile);
        return -1;
    }

    char szPiece[UPDATE_MANU_LINE_SIZE];
    char szDevice[UPDATE_MANU_LINE_SIZE];
    while (size_t ulLen = ReadPiece(in.get(), szPiece, sizeof(szPiece))) {
        const char *pszWrite = szPiece;
        size_t ulWrite = ulLen;
        const char *pszKeyCmd = KeyCommand(szPiece, ulLen);
        if (pszKeyCmd != nullptr && UPDATE_ReadCmdLine(pszKeyCmd, szDevice, sizeof(szDevice)) == 0) {
            pszWrite = szDevice;
            ulWrite = strlen(szDevice);
        }
        if (UPDATE_FullWrite(out.get(), pszWrite, ulWrite) < 0) {
            UPDATE_LOG("Write MaunInfoFile: %s failed", pszOutFile);
            return -1;
        }
    }
    if (ferror(in.get())) {
        UPDATE_LOG("Read MaunInfoFile: %s failed", pszInFile);
        return -1;
    }
    return 0;
}

int UPDATE_LoadManuInfo(const char *pszManuInfoFile)
{
    UPDATE_LOG_FILE("UPDATE_LoadManuInfo file : %s.", pszManuInfoFile);
    if (!Exists(pszManuInfoFile)) {
        return 0;
    }
    const std::string merged = OemPath(UPDATE_OEM_MANU_MERGED);
    if (UPDATE_AdaptManuInfo(pszManuInfoFile, merged.c_str()) != 0) {
        UPDATE_LOG_FILE("UPDATE_AdaptManuInfo file failed: %s.", pszManuInfoFile);
        return -1;
    }
    return RunLoadtools(merged.c_str(), "ManuInfo");
}

int UPDATE_LoadCfgInfo(const char *pszCfgFile)
{
    if (!Exists(pszCfgFile)) {
        return 0;
    }
    return RunLoadtools(pszCfgFile, "CfgInfo");
}

int UPDATE_CopyToWork(const char *pszSource, const char *pszName)
{
    const std::string target = UPDATE_WorkPath(pszName);
    if (target.empty()) {
        return -1;
    }
    if (target == pszSource) {
        return 0;
    }
    UniqueFd in(open(pszSource, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::string reason;
    UniqueFd out(UPDATE_ClaimName(target.c_str(), UPDATE_CLAIM_FILE, 0600, &reason));
    if (!in || !out) {
        UPDATE_LOG_FILE("%s cannot be copied into the work folder: %s", pszSource, in ? reason.c_str() : "unreadable");
        return -1;
    }
    char acBuf[64 * 1024];
    for (;;) {
        ssize_t lGot = UPDATE_FullRead(in.get(), acBuf, sizeof(acBuf));
        if (lGot < 0 || (lGot > 0 && UPDATE_FullWrite(out.get(), acBuf, static_cast<size_t>(lGot)) != lGot)) {
            UPDATE_LOG_FILE("%s cannot be copied into the work folder", pszSource);
            return -1;
        }
        if (lGot == 0) {
            return 0;
        }
    }
}

int UPDATE_LoadLogoFile(const char *pszFileName)
{
    std::string source = OemPath(pszFileName);
    if (!Exists(source)) {
        return 0;
    }
    std::string cmd;
    if (BuildCmd(&cmd, "mv %s %s", UPDATE_ShellQuote(source).c_str(),
                 UPDATE_ShellQuote(UPDATE_WorkPath(pszFileName)).c_str())) {
        (void)UPDATE_ExecCmd(cmd.c_str());
    }
    return WriteWorkFile(pszFileName);
}

int UPDATE_LoadResFile(const char *pszFileName)
{
    if (!Exists(OemPath(pszFileName))) {
        return 0;
    }
    std::string cmd;
    if (BuildCmd(&cmd, "cd %s;tar zcvf %s %s;cd -", UPDATE_ShellQuote(UPDATE_WorkPath(UPDATE_WORK_OEM_DIR)).c_str(),
                 UPDATE_ShellQuote(UPDATE_WorkPath(RES_PACKED)).c_str(), UPDATE_ShellQuote(pszFileName).c_str())) {
        (void)UPDATE_ExecCmd(cmd.c_str());
    }
    return WriteWorkFile(RES_PACKED);
}

int UPDATE_LoadCustom(const char *pszCustomFile)
{
    // Only the copy in the work folder is checked and unpacked, and only
    // there: nobody can swap it after the check or place files in the way.
    const std::string archive = UPDATE_WorkPath(UPDATE_WORK_CUSTOM_ZIP);
    const std::string oem = UPDATE_WorkPath(UPDATE_WORK_OEM_DIR);
    std::string cmd;
    int iRet = -1;
    if (!archive.empty() && UPDATE_CopyToWork(pszCustomFile, UPDATE_WORK_CUSTOM_ZIP) == 0 &&
        BuildCmd(&cmd, "mkdir -p %s;unzip %s -d %s", UPDATE_ShellQuote(oem).c_str(),
                 UPDATE_ShellQuote(archive).c_str(), UPDATE_ShellQuote(UPDATE_WorkDir()).c_str())) {
        UPDATE_LOG_FILE("%s .", cmd.c_str());
        // unzip alone cannot be trusted with names that leave the folder.
        iRet = UPDATE_CheckCustomArchive(archive.c_str()) == 0 ? UPDATE_ExecCmd(cmd.c_str()) : -1;
    }
    if (iRet != 0) {
        UPDATE_LOG_FILE("tar file %s failed.", pszCustomFile);
        return iRet;
    }
    if (UPDATE_LoadManuInfo((oem + "/" + UPDATE_OEM_MANU_INFO).c_str()) != 0) {
        UPDATE_LOG_FILE("UPDATE_LoadManuInfo failed.");
    }
    if (UPDATE_LoadCfgInfo((oem + "/" + UPDATE_OEM_CFG_INFO).c_str()) != 0) {
        UPDATE_LOG_FILE("UPDATE_LoadCfgInfo failed.");
    }
    if (UPDATE_LoadLogoFile(LOGO_FILE) != 0) {
        UPDATE_LOG_FILE("UPDATE_LoadLogoFile %s failed.", LOGO_FILE);
    }
    if (UPDATE_LoadResFile(RES_FILE) != 0) {
        UPDATE_LOG_FILE("UPDATE_LoadLogoFile %s failed.", RES_FILE);
    }
    return 0;
}
