// Manufacturing information, configuration information, boot logo and
// resource archive from the package's customization archive. The archive is
// checked as "/tmp/custom.zip" and its "oem" folder unpacked into "/tmp/oem",
// both names claimed for the run (root's alone in the sticky "/tmp": nobody
// else can swap a file between the check and the use, nor look into the
// folder), and each part is handed to the platform's loading and writing
// tools by the names they know.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>

#include "common/cause.h"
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
    return UPDATE_Format("%s/%s", UPDATE_PATH_OEM_DIR, pszFileName);
}

std::string TmpPath(const char *pszFileName)
{
    return UPDATE_Format("%s/%s", UPDATE_PATH_TMP, pszFileName);
}

// Writes the named file of "/tmp" to its flash area with "flash_tool w":
// the tool's result, or -1 when the command does not fit.
int WriteTmpFile(const char *pszFileName)
{
    std::string cmd;
    if (!BuildCmd(&cmd, "flash_tool w %s", UPDATE_ShellQuote(TmpPath(pszFileName)).c_str())) {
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
    // The merge holds the device's identity: a new file of root's alone,
    // never one that was put in its place.
    std::string reason;
    UniqueFd out(UPDATE_ClaimName(pszOutFile, UPDATE_CLAIM_FILE, 0600, &reason));
    if (!out) {
        UPDATE_LOG_FILE("%s", reason.c_str());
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

int UPDATE_LoadLogoFile(const char *pszFileName)
{
    if (!Exists(OemPath(pszFileName))) {
        return 0;
    }
    // mv renames the file over the name claimed for it.
    std::string cmd;
    if (UPDATE_ClaimPath(TmpPath(pszFileName).c_str(), UPDATE_CLAIM_FILE, 0600) != 0 ||
        !BuildCmd(&cmd, "mv %s/%s %s/", UPDATE_PATH_OEM_DIR, UPDATE_ShellQuote(pszFileName).c_str(), UPDATE_PATH_TMP)) {
        return -1;
    }
    (void)UPDATE_ExecCmd(cmd.c_str());
    return WriteTmpFile(pszFileName);
}

int UPDATE_LoadResFile(const char *pszFileName)
{
    if (!Exists(OemPath(pszFileName))) {
        return 0;
    }
    // tar writes into the name claimed for it.
    std::string cmd;
    if (UPDATE_ClaimPath(TmpPath(RES_PACKED).c_str(), UPDATE_CLAIM_FILE, 0600) != 0 ||
        !BuildCmd(&cmd, "cd %s;tar zcvf %s/%s %s;cd -", UPDATE_PATH_OEM_DIR, UPDATE_PATH_TMP, RES_PACKED,
                  UPDATE_ShellQuote(pszFileName).c_str())) {
        return -1;
    }
    (void)UPDATE_ExecCmd(cmd.c_str());
    return WriteTmpFile(RES_PACKED);
}

int UPDATE_LoadCustom(const char *pszCustomFile)
{
    // Only the claimed "/tmp/custom.zip" is checked and unpacked, and only
    // its "oem" folder, into the claimed "/tmp/oem": nobody can swap the
    // archive after the check or place files in the way. What lies outside
    // "oem" (a Mac archiver's "__MACOSX", a readme) is left packed.
    const char *pszArchive = UPDATE_PATH_CUSTOM_ZIP;
    const char *pszOem = UPDATE_PATH_OEM_DIR;
    std::string cmd;
    std::string reason;
    int iRet = -1;
    UniqueFd oem;
    if (UPDATE_CopyToClaimed(pszCustomFile, pszArchive, 0600) == 0 &&
        BuildCmd(&cmd, "mkdir -p %s;unzip %s 'oem/*' -d %s", pszOem, pszArchive, UPDATE_PATH_TMP)) {
        UPDATE_LOG_FILE("%s .", cmd.c_str());
        // unzip alone cannot be trusted with names that leave the folder, nor
        // with sizes: no file it writes grows past the largest the archive
        // announces.
        uint64_t ullLargest = 0;
        const int iCheck = UPDATE_CheckCustomArchive(pszArchive, &ullLargest);
        if (iCheck == UPDATE_ARCHIVE_TOO_LARGE) {
            UPDATE_LOG("customization archive refused: it unpacks to more than this device can hold");
            return UPDATE_Fail(UPDATE_CUSTOM_REFUSED, UPDATE_CAUSE_ARCHIVE_TOO_LARGE);
        }
        if (iCheck == 0) {
            oem.reset(UPDATE_ClaimName(pszOem, UPDATE_CLAIM_FOLDER, 0700, &reason));
            iRet = oem ? UPDATE_ExecCmdBounded(cmd.c_str(), std::max<uint64_t>(ullLargest, 1)) : -1;
            if (!oem) {
                UPDATE_LOG_FILE("%s", reason.c_str());
            }
        }
    }
    // An unpacker may give the folder the mode the archive names: it stays
    // root's alone.
    if (oem && fchmod(oem.get(), 0700) != 0) {
        iRet = -1;
    }
    if (iRet != 0) {
        UPDATE_LOG_FILE("tar file %s failed.", pszCustomFile);
        return iRet;
    }
    const std::string oemDir = pszOem;
    if (UPDATE_LoadManuInfo((oemDir + "/" + UPDATE_OEM_MANU_INFO).c_str()) != 0) {
        UPDATE_LOG_FILE("UPDATE_LoadManuInfo failed.");
    }
    if (UPDATE_LoadCfgInfo((oemDir + "/" + UPDATE_OEM_CFG_INFO).c_str()) != 0) {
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
