// The package tool's command line: the command table, the usage text drawn
// from it, and the arguments of each command.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "pkgtool.h"
#include "pkgtool_internal.h"

namespace {

// One row per command; a command of its own file adds its row here.
const PKGTOOL_COMMAND_S g_astCommands[] = {
    {"create",
     "-o FILE --inner TEXT --pub TEXT [--tag TEXT] --board NAME [--board NAME ...]\n"
     "         [--IMAGE PATH[@FLASHOFFSET] ...] [--entry INDEX=PATH[@FLASHOFFSET] ...] [--count N]\n"
     "         [--key PRIVATE] [--floor VERSION]",
     "makes a package from image files, named (--kernel, ...) or by file table position; with --key "
     "it is signed as it is made; --floor sets the rollback floor, the lowest public version a device "
     "with keys may take after it",
     "pkgtool create -o Program.bin --inner INN-1 --pub B2016P06 --board DVC-M430 \\\n"
     "                --kernel uImage.bin --program program.img --updater update",
     PKGTOOL_RunCreate},
    {"list", "[--json] FILE",
     "shows the head, the signature block and every entry with its image, partition and size",
     "pkgtool list Program.bin", PKGTOOL_RunList},
    {"verify", "[--json] [--key PUBLIC]... FILE",
     "checks the data area's CRC and names the signer; with --key it requires a valid signature by one "
     "of the keys, as a device with those keys built in does",
     "pkgtool verify --key signing.pub Program.bin", PKGTOOL_RunVerify},
    {"check", "[--json] FILE --board NAME [--from VERSION] [--key PUBLIC]...",
     "answers whether a device of that board, on that version (and holding those keys), accepts the "
     "package, and what a full update writes",
     "pkgtool check Program.bin --board DVC-M430 --from B2016P05", PKGTOOL_RunCheck},
    {"extract", "FILE INDEX OUT", "copies one entry into a file", "pkgtool extract Program.bin 3 uImage.bin",
     PKGTOOL_RunExtract},
    {"keygen", "PRIVATE PUBLIC",
     "writes a new Ed25519 key pair as PEM files (the private one mode 0600, never over a file)",
     "pkgtool keygen signing.key signing.pub", PKGTOOL_RunKeygen},
    {"sign", "--key PRIVATE [--floor VERSION] FILE",
     "adds or replaces the package's signature block; --floor sets the rollback floor before signing",
     "pkgtool sign --key signing.key Program.bin", PKGTOOL_RunSign},
};

void PrintUsage(FILE *pstOut)
{
    fputs("usage:\n", pstOut);
    for (const PKGTOOL_COMMAND_S &stCmd : g_astCommands) {
        fprintf(pstOut, "  pkgtool %s %s\n", stCmd.pszName, stCmd.pszArgs);
    }
    fputs("INDEX is 0 to 13; numbers are decimal or 0x hexadecimal. A PATH containing '@'\n"
          "followed by a number needs an explicit @FLASHOFFSET.\n"
          "IMAGE names an image by where the updater's board profile puts it:\n",
          pstOut);
    for (const PKGTOOL_IMAGE_S &stImage : PKGTOOL_ImageRows()) {
        const UPDATE_FLASH_PART_S *pstPart = PKGTOOL_ImagePart(stImage);
        fprintf(pstOut, "  --%-14s entry %2u, %s%s%s\n", stImage.pszName, PKGTOOL_ImageIndex(stImage),
                PKGTOOL_ImageUseText(stImage.iUse), pstPart != nullptr ? " in partition " : "",
                pstPart != nullptr ? pstPart->szPartName : "");
    }
    fputs("commands:\n", pstOut);
    for (const PKGTOOL_COMMAND_S &stCmd : g_astCommands) {
        fprintf(pstOut, "  %-8s %s\n    e.g. %s\n", stCmd.pszName, stCmd.pszSummary, stCmd.pszExample);
    }
}

// INDEX=PATH[@FLASHOFFSET]; the last '@' starts the offset when a number
// follows it.
bool ParseEntry(const std::string &text, UPDATE_PACK_ENTRY_S *pstEntry)
{
    size_t ulEq = text.find('=');
    if (ulEq == std::string::npos || !PKGTOOL_ParseIndex(text.substr(0, ulEq), &pstEntry->ulIndex)) {
        return false;
    }
    pstEntry->path = text.substr(ulEq + 1);
    pstEntry->ulFlashOffset = 0;
    size_t ulAt = pstEntry->path.rfind('@');
    unsigned long long ullOffset = 0;
    if (ulAt != std::string::npos && PKGTOOL_ParseNumber(pstEntry->path.substr(ulAt + 1), UINT32_MAX, &ullOffset)) {
        pstEntry->ulFlashOffset = static_cast<uint32_t>(ullOffset);
        pstEntry->path.resize(ulAt);
    }
    return !pstEntry->path.empty();
}

// The usage on standard error after a wrong command line: exit status 2.
int Usage()
{
    fflush(stdout);
    PrintUsage(stderr);
    return 2;
}

}  // namespace

void PKGTOOL_Fail(const char *pszFmt, ...)
{
    va_list args;
    va_start(args, pszFmt);
    UPDATE_ToolErrorV("pkgtool: ", pszFmt, args);
    va_end(args);
    fputs("\n", stderr);
}

bool PKGTOOL_ParseNumber(const std::string &text, unsigned long long ullMax, unsigned long long *pullValue)
{
    const char *pszText = text.c_str();
    int iBase = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        iBase = 16;
        pszText += 2;
    }
    if (*pszText == '\0' || !isxdigit(static_cast<unsigned char>(*pszText))) {
        return false;  // no sign, no blank, no empty number
    }
    errno = 0;
    char *pszEnd = nullptr;
    unsigned long long ullValue = strtoull(pszText, &pszEnd, iBase);
    if (errno != 0 || *pszEnd != '\0' || ullValue > ullMax) {
        return false;
    }
    *pullValue = ullValue;
    return true;
}

bool PKGTOOL_ParseIndex(const std::string &text, uint32_t *pulIndex)
{
    unsigned long long ullValue = 0;
    if (!PKGTOOL_ParseNumber(text, UPDATE_MAX_FILE_COUNT - 1, &ullValue)) {
        return false;
    }
    *pulIndex = static_cast<uint32_t>(ullValue);
    return true;
}

int PKGTOOL_RunCreate(int argc, char *argv[])
{
    UPDATE_PACK_SPEC_S stSpec;
    const char *pszOut = nullptr;
    bool bInner = false;
    bool bPub = false;
    for (int i = 0; i < argc; ++i) {
        std::string word = argv[i];
        if (i + 1 >= argc) {
            PKGTOOL_Fail("%s needs a value", word.c_str());
            return 2;
        }
        std::string value = argv[++i];
        if (word == "-o") {
            pszOut = argv[i];
        } else if (word == "--inner") {
            stSpec.inner = value;
            bInner = true;
        } else if (word == "--pub") {
            stSpec.pub = value;
            bPub = true;
        } else if (word == "--tag") {
            stSpec.tag = value;
        } else if (word == "--board") {
            stSpec.boards.push_back(value);
        } else if (word.rfind("--", 0) == 0 && PKGTOOL_FindImage(word.substr(2)) != nullptr) {
            const uint32_t ulIndex = PKGTOOL_ImageIndex(*PKGTOOL_FindImage(word.substr(2)));
            UPDATE_PACK_ENTRY_S stEntry;
            if (!ParseEntry(std::to_string(ulIndex) + "=" + value, &stEntry)) {
                PKGTOOL_Fail("bad %s %s: expected PATH[@FLASHOFFSET]", word.c_str(), value.c_str());
                return 2;
            }
            stSpec.entries.push_back(stEntry);
        } else if (word == "--entry") {
            UPDATE_PACK_ENTRY_S stEntry;
            if (!ParseEntry(value, &stEntry)) {
                PKGTOOL_Fail("bad --entry %s: expected INDEX=PATH[@FLASHOFFSET] with INDEX 0 to %u", value.c_str(),
                             UPDATE_MAX_FILE_COUNT - 1);
                return 2;
            }
            stSpec.entries.push_back(stEntry);
        } else if (word == "--key") {
            stSpec.signingKey = value;
        } else if (word == "--floor") {
            stSpec.floor = value;
        } else if (word == "--count") {
            unsigned long long ullCount = 0;
            if (!PKGTOOL_ParseNumber(value, UPDATE_MAX_FILE_COUNT, &ullCount) || ullCount == 0) {
                PKGTOOL_Fail("bad --count %s: expected 1 to %u", value.c_str(), UPDATE_MAX_FILE_COUNT);
                return 2;
            }
            stSpec.ulFileCount = static_cast<uint32_t>(ullCount);
        } else {
            PKGTOOL_Fail("unknown option %s", word.c_str());
            return 2;
        }
    }
    if (pszOut == nullptr || !bInner || !bPub) {
        PKGTOOL_Fail("create needs -o FILE, --inner TEXT and --pub TEXT");
        return 2;
    }
    std::string reason;
    if (UPDATE_WritePackage(stSpec, pszOut, &reason) != 0) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    return 0;
}

// The words of a command that takes one FILE and flags: true when they are
// exactly that, with the file in *ppszFile.
bool FileAndJson(int argc, char *argv[], const char **ppszFile, bool *pbJson)
{
    *ppszFile = nullptr;
    *pbJson = false;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--json") == 0) {
            *pbJson = true;
        } else if (*ppszFile == nullptr && argv[i][0] != '-') {
            *ppszFile = argv[i];
        } else {
            return false;
        }
    }
    return *ppszFile != nullptr;
}

int PKGTOOL_RunList(int argc, char *argv[])
{
    const char *pszFile = nullptr;
    bool bJson = false;
    return FileAndJson(argc, argv, &pszFile, &bJson) ? PKGTOOL_ListPackage(pszFile, bJson) : Usage();
}

int PKGTOOL_RunVerify(int argc, char *argv[])
{
    // --key PUBLIC pairs, then the words of FileAndJson.
    std::vector<std::string> keys;
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--key") == 0) {
            if (i + 1 >= argc) {
                PKGTOOL_Fail("--key needs a value");
                return 2;
            }
            keys.push_back(argv[++i]);
        } else {
            rest.push_back(argv[i]);
        }
    }
    const char *pszFile = nullptr;
    bool bJson = false;
    return FileAndJson(static_cast<int>(rest.size()), rest.data(), &pszFile, &bJson)
               ? PKGTOOL_VerifyPackage(pszFile, bJson, keys)
               : Usage();
}

int PKGTOOL_RunCheck(int argc, char *argv[])
{
    PKGTOOL_CHECK_S stCheck;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--json") {
            stCheck.bJson = true;
            continue;
        }
        if (word == "--board" || word == "--from" || word == "--key") {
            if (i + 1 >= argc) {
                PKGTOOL_Fail("%s needs a value", word.c_str());
                return 2;
            }
            if (word == "--key") {
                stCheck.keys.emplace_back(argv[++i]);
            } else {
                (word == "--board" ? stCheck.pszBoard : stCheck.pszFrom) = argv[++i];
            }
            continue;
        }
        if (stCheck.pszFile != nullptr || word.rfind("-", 0) == 0) {
            PKGTOOL_Fail("unknown word %s", word.c_str());
            return Usage();
        }
        stCheck.pszFile = argv[i];
    }
    if (stCheck.pszFile == nullptr || stCheck.pszBoard == nullptr) {
        PKGTOOL_Fail("check needs FILE and --board NAME");
        return Usage();
    }
    return PKGTOOL_CheckPackage(stCheck);
}

int PKGTOOL_RunExtract(int argc, char *argv[])
{
    if (argc != 3) {
        return Usage();
    }
    uint32_t ulIndex = 0;
    if (!PKGTOOL_ParseIndex(argv[1], &ulIndex)) {
        PKGTOOL_Fail("index %s is not between 0 and %u", argv[1], UPDATE_MAX_FILE_COUNT - 1);
        return 2;
    }
    return PKGTOOL_ExtractEntry(argv[0], ulIndex, argv[2]);
}

int UPDATE_PkgtoolMain(int argc, char *argv[])
{
    const char *pszCommand = argc >= 2 ? argv[1] : "";
    for (const PKGTOOL_COMMAND_S &stCmd : g_astCommands) {
        if (strcmp(pszCommand, stCmd.pszName) == 0) {
            return stCmd.pfnRun(argc - 2, argv + 2);
        }
    }
    if (strcmp(pszCommand, "-h") == 0 || strcmp(pszCommand, "--help") == 0 || strcmp(pszCommand, "help") == 0) {
        PrintUsage(stdout);
        return 0;
    }
    return Usage();
}
