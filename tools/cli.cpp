// The package tool's command line: the command table, and everything drawn
// from it: the parser (getopt_long), the one-line answers to a mistake, the
// help, the manual page and the bash completion file. Nothing below the
// command line calls into this file.
#include <cjson/cJSON.h>
#include <getopt.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/util.h"
#include "pkgtool.h"
#include "pkgtool_commands.h"

#ifndef PKGTOOL_VERSION
// This must be a string literal, not a variable or a number, because ManualPage pastes it between
// two other literals at compile time.
#define PKGTOOL_VERSION "unknown"
#endif

namespace {

// The words of a command line, parsed: the values of each option by its
// long name (a flag has one empty value), then the operands.
struct ARGS_S {
    // Parse creates a key only when the option is given and then adds a value at once, so a vector
    // in here has at least one element.
    std::map<std::string, std::vector<std::string>> values;
    std::vector<std::string> operands;

    // For a flag, presence is the whole answer; its stored value is just an empty text.
    bool Has(const char *pszName) const { return values.count(pszName) != 0; }
    // Null means the option was not given. The pointer leads into the string held by this object,
    // so it stays valid only while the object lives and its values are left alone; back() needs no
    // test because no key is stored without a value.
    const char *Last(const char *pszName) const
    {
        auto it = values.find(pszName);
        return it == values.end() ? nullptr : it->second.back().c_str();
    }
    // Meant for repeatable options: it returns a copy in command line order, empty when the option
    // was not given, so callers can loop over it without a test.
    std::vector<std::string> All(const char *pszName) const
    {
        auto it = values.find(pszName);
        return it == values.end() ? std::vector<std::string>() : it->second;
    }
};

// One option of a command. The same row feeds the parser, the usage line, the help, the manual
// page and the completion file, so a change here shows up in all of them.
struct OPTION_S {
    const char *pszLong;
    char cShort;            // 0: none
    const char *pszValue;   // the value's name; null: a flag
    // Parse does not look at this. A command that cannot do without an option tests for it in its
    // Run function, as RunSign does for "key".
    bool bNeeded;           // shown without brackets in the usage line
    // Parse refuses a second use when this is false; when it is true the values pile up in order
    // and are read with All.
    bool bMany;             // may be given more than once
    // Null marks a row that OptionsOf made from an image; OptionHelp then builds the text from the
    // image instead.
    const char *pszHelp;
};

// Declared ahead because RUN_F takes a COMMAND_S while COMMAND_S holds a RUN_F.
struct COMMAND_S;
using RUN_F = int (*)(const COMMAND_S &stCmd, const ARGS_S &stArgs);

// One row per command.
struct COMMAND_S {
    const char *pszName;
    // May be null, but only together with a ulOptions of 0.
    const OPTION_S *pstOptions;
    size_t ulOptions;
    // When set, OptionsOf appends one option per image row, so the parser and the help know them
    // without their being listed in the table.
    bool bImages;            // takes --IMAGE PATH for every image of the profile
    const char *pszOperands; // the words after the options, for the usage line
    // Parse enforces both bounds before the Run function is called, so that function may index its
    // operands up to this count without a test.
    int iMinOperands;
    int iMaxOperands;
    const char *pszSummary;
    const char *pszExample;
    // Runs after a successful Parse; what it returns becomes the exit status of the program.
    RUN_F pfnRun;
};

// Printed below the help of a command that takes images and in the notes of the manual page. The
// index range is written out here, while the error messages compute it from UPDATE_MAX_FILE_COUNT,
// so the two have to be changed together.
const char RELEASE_NOTE[] =
    "Numbers are decimal or 0x hexadecimal; INDEX is 0 to 13. A PATH containing '@' followed by a number needs an "
    "explicit @FLASHOFFSET.";

const OPTION_S g_astCreate[] = {
    {"output", 'o', "FILE", true, false, "the package to write (it appears only when it is whole)"},
    {"from", 0, "DESCRIPTION", false, false,
     "a release description file (JSON, as pkgtool describe writes it); the other options add to it"},
    {"inner", 0, "TEXT", true, false, "the image inner version"},
    {"pub", 0, "VERSION", true, false, "the image public version, in the device's version grammar"},
    {"tag", 0, "TEXT", false, false, "the version text's second field (not read by the device)"},
    {"board", 0, "NAME", true, true, "a compatible board type"},
    {"entry", 0, "INDEX=PATH[@FLASHOFFSET]", false, true, "an image by file table position"},
    {"count", 0, "N", false, false, "the file table's entry count (default: the highest position + 1)"},
    {"key", 0, "PRIVATE", false, false, "signs the package as it is made"},
    {"floor", 0, "VERSION", false, false,
     "the rollback floor: the lowest public version a device with keys may take after the package"},
    {"cpu", 0, "CPU", false, false, "the board's CPU, for the updater's check (default: the device's)"},
    {"force", 0, nullptr, false, false, "builds a package a device would refuse, with a warning per reason"},
    {"json", 0, nullptr, false, false, "the summary as the JSON document of list --json"},
};
const OPTION_S g_astList[] = {
    {"json", 0, nullptr, false, false, "one JSON document instead of the text"},
    {"updater", 0, "UPDATER", false, false,
     "the device's updater binary: the keys it trusts now, beside those of the package's updater"},
};
const OPTION_S g_astVerify[] = {
    {"json", 0, nullptr, false, false, "one JSON document instead of the text"},
    {"key", 0, "PUBLIC", false, true, "requires a valid signature by one of these keys"},
    {"sha256", 0, nullptr, false, false, "also gives the SHA-256 of every entry (a second read)"},
};
const OPTION_S g_astCheck[] = {
    {"json", 0, nullptr, false, false, "one JSON document instead of the text"},
    {"board", 0, "NAME", true, false, "the device's board type"},
    {"from", 0, "VERSION", false, false, "the device's public version (none: the version is not judged)"},
    {"key", 0, "PUBLIC", false, true, "a key the device trusts"},
    {"updater", 0, "UPDATER", false, false,
     "the device's updater binary: the keys it trusts now, beside those the package's updater will trust"},
    {"cpu", 0, "CPU", false, false, "the board's CPU, for the check of --updater (default: the device's)"},
};
const OPTION_S g_astSign[] = {
    {"key", 0, "PRIVATE", true, false, "the signing key"},
    {"floor", 0, "VERSION", false, false, "sets the rollback floor before signing"},
    {"cpu", 0, "CPU", false, false, "the board's CPU, for the updater's check (default: the device's)"},
    {"force", 0, nullptr, false, false, "signs a package a device would refuse, with a warning per reason"},
};
const OPTION_S g_astKeys[] = {
    {"json", 0, nullptr, false, false, "one JSON document instead of the text"},
};

// The array length is deduced from the reference, so a row added to a table is counted by itself,
// and passing a plain pointer fails to compile instead of giving a wrong count.
template <size_t N>
constexpr size_t Count(const OPTION_S (&)[N])
{
    return N;
}

// Declared before the table because its rows point at these functions, while some of them, through
// FindCommand and CommandNames, read the table in turn.
int RunCreate(const COMMAND_S &stCmd, const ARGS_S &stArgs);
int RunList(const COMMAND_S &, const ARGS_S &stArgs);
int RunVerify(const COMMAND_S &, const ARGS_S &stArgs);
int RunCheck(const COMMAND_S &stCmd, const ARGS_S &stArgs);
int RunExtract(const COMMAND_S &stCmd, const ARGS_S &stArgs);
int RunKeygen(const COMMAND_S &, const ARGS_S &stArgs);
int RunSign(const COMMAND_S &stCmd, const ARGS_S &stArgs);
int RunKeys(const COMMAND_S &, const ARGS_S &stArgs);
int RunDescribe(const COMMAND_S &, const ARGS_S &stArgs);
int RunHelp(const COMMAND_S &, const ARGS_S &stArgs);

const COMMAND_S g_astCommands[] = {
    {"create", g_astCreate, Count(g_astCreate), true, "", 0, 0,
     "makes a package from image files, named (--kernel, ...) or by file table position, or from a release "
     "description; refuses what a device would refuse",
     "pkgtool create -o Program.bin --inner NVRHI3536B1016P06 --pub B1016P06 --board NVR-HI3536-16CH "
     "--kernel uImage.bin --program program.img --updater update",
     RunCreate},
    {"list", g_astList, Count(g_astList), false, "FILE", 1, 1,
     "shows the head, the signature block, the keys the package's updater trusts and every entry with its image, "
     "partition, size and SHA-256",
     "pkgtool list Program.bin", RunList},
    {"verify", g_astVerify, Count(g_astVerify), false, "FILE", 1, 1,
     "checks the data area's CRC at the speed of a read and names the signer; with --key it requires a valid "
     "signature by one of the keys, as a device with those keys built in does",
     "pkgtool verify --key signing.pub Program.bin", RunVerify},
    {"check", g_astCheck, Count(g_astCheck), false, "FILE", 1, 1,
     "answers whether a device of that board, on that version, holding those keys (or the keys of that updater), "
     "accepts the package, and what a full update writes",
     "pkgtool check Program.bin --board NVR-HI3536-16CH --from B1016P05 --updater update", RunCheck},
    {"extract", nullptr, 0, false, "FILE IMAGE|INDEX OUT", 3, 3,
     "copies one entry, named by its image or its file table position, into a file",
     "pkgtool extract Program.bin kernel uImage.bin", RunExtract},
    {"describe", nullptr, 0, false, "FILE", 1, 1,
     "writes the release description of a package (or of the document of list --json) that create --from reads",
     "pkgtool describe Program.bin > release.json", RunDescribe},
    {"keygen", nullptr, 0, false, "PRIVATE PUBLIC", 2, 2,
     "writes a new Ed25519 key pair as PEM files (the private one mode 0600, never over a file)",
     "pkgtool keygen signing.key signing.pub", RunKeygen},
    {"sign", g_astSign, Count(g_astSign), false, "FILE", 1, 1,
     "adds or replaces the package's signature block and names the key it replaced; refuses what a device would "
     "refuse",
     "pkgtool sign --key signing.key Program.bin", RunSign},
    {"keys", g_astKeys, Count(g_astKeys), false, "UPDATER", 1, 1,
     "lists the key ids an updater binary trusts and its downgrade policy, read from the binary",
     "pkgtool keys build/armv7/update", RunKeys},
    {"help", nullptr, 0, false, "[COMMAND]", 0, 1, "shows the help of every command, or of one",
     "pkgtool help create", RunHelp},
};

// The separator goes in front of a word once there is text before it, so {"a", "b"} with ", "
// gives "a, b" and an empty list gives an empty text.
std::string Join(const std::vector<std::string> &words, const char *pszSeparator)
{
    std::string text;
    for (const std::string &word : words) {
        text += (text.empty() ? "" : pszSeparator) + word;
    }
    return text;
}

// ---- the table, as text

std::vector<OPTION_S> OptionsOf(const COMMAND_S &stCmd)
{
    // For a command without options this is a null pointer plus 0, which C++ allows and which
    // yields an empty vector.
    std::vector<OPTION_S> options(stCmd.pstOptions, stCmd.pstOptions + stCmd.ulOptions);
    if (stCmd.bImages) {
        for (const PKGTOOL_IMAGE_S &stImage : PKGTOOL_ImageRows()) {
            // The null help text is what tells OptionHelp to describe the image. The rows go
            // behind the fixed ones, and Parse relies on the order staying as returned, since it
            // turns a position into getopt's value and back.
            options.push_back({stImage.pszName, 0, "PATH[@FLASHOFFSET]", false, false, nullptr});
        }
    }
    return options;
}

// The short form wins where there is one: "output" becomes "-o FILE", "json" becomes "--json".
std::string OptionWord(const OPTION_S &stOpt)
{
    std::string word = stOpt.cShort != 0 ? std::string("-") + stOpt.cShort : "--" + std::string(stOpt.pszLong);
    return stOpt.pszValue != nullptr ? word + " " + stOpt.pszValue : word;
}

// "pkgtool create -o FILE --inner TEXT ... [--IMAGE PATH[@FLASHOFFSET] ...]"
std::string Synopsis(const COMMAND_S &stCmd)
{
    std::string text = "pkgtool " + std::string(stCmd.pszName);
    for (size_t i = 0; i < stCmd.ulOptions; ++i) {
        const OPTION_S &stOpt = stCmd.pstOptions[i];
        // The dots go inside the brackets: the optional, repeatable "entry" of create gives "
        // [--entry INDEX=PATH[@FLASHOFFSET] ...]", while the needed "board" gives " --board NAME
        // ..." without outer brackets.
        const std::string word = OptionWord(stOpt) + (stOpt.bMany ? " ..." : "");
        text += stOpt.bNeeded ? " " + word : " [" + word + "]";
    }
    // One placeholder stands for all the image options, which keeps the usage line short;
    // PrintCommandHelp lists them one by one.
    if (stCmd.bImages) {
        text += " [--IMAGE PATH[@FLASHOFFSET] ...]";
    }
    return stCmd.pszOperands[0] != '\0' ? text + " " + stCmd.pszOperands : text;
}

// What an image is, for the help of create.
std::string ImageHelp(const PKGTOOL_IMAGE_S &stImage)
{
    // Null when the image has no partition of its own to name; the two conditionals below then
    // print nothing in place of the partition text.
    const UPDATE_FLASH_PART_S *pstPart = PKGTOOL_ImagePart(stImage);
    return UPDATE_Format("entry %u, %s%s%s", PKGTOOL_ImageIndex(stImage), PKGTOOL_ImageUseText(stImage.iUse),
                         pstPart != nullptr ? " in partition " : "", pstPart != nullptr ? pstPart->szPartName : "");
}

// The lookup result is dereferenced untested. That holds because only OptionsOf makes rows with a
// null help text, and it takes their names from the image rows themselves.
std::string OptionHelp(const OPTION_S &stOpt)
{
    return stOpt.pszHelp != nullptr ? stOpt.pszHelp : ImageHelp(*PKGTOOL_FindImage(stOpt.pszLong));
}

// The stream is a parameter, but --help and the help command both pass stdout: help that was asked
// for is output, whereas the short usage after a mistake goes to stderr.
void PrintCommandHelp(const COMMAND_S &stCmd, FILE *pstOut)
{
    fprintf(pstOut, "usage: %s\n%s\n", Synopsis(stCmd).c_str(), stCmd.pszSummary);
    const std::vector<OPTION_S> options = OptionsOf(stCmd);
    if (!options.empty()) {
        fputs("options:\n", pstOut);
    }
    for (const OPTION_S &stOpt : options) {
        // Unlike OptionWord this shows both forms, as in "-o, --output FILE".
        std::string word = (stOpt.cShort != 0 ? std::string("-") + stOpt.cShort + ", " : "") + "--" + stOpt.pszLong;
        if (stOpt.pszValue != nullptr) {
            word += " " + std::string(stOpt.pszValue);
        }
        // The option is padded to 34 columns so the texts line up; a longer one is not cut, it
        // only pushes its text to the right.
        fprintf(pstOut, "  %-34s %s%s\n", word.c_str(), OptionHelp(stOpt).c_str(), stOpt.bMany ? " (repeatable)" : "");
    }
    if (stCmd.bImages) {
        fprintf(pstOut, "%s\nCPUs: %s\n", RELEASE_NOTE, Join(PKGTOOL_CpuNames(), ", ").c_str());
    }
    fprintf(pstOut, "example:\n  %s\n", stCmd.pszExample);
}

// A short list of the commands comes first, then the full help of each, so the whole reference is
// in one output.
void PrintHelp(FILE *pstOut)
{
    fputs("pkgtool: makes, examines, signs and checks update packages with the updater's own rules.\n"
          "usage: pkgtool COMMAND [OPTION ...] [WORD ...]\n       pkgtool --version\ncommands:\n",
          pstOut);
    for (const COMMAND_S &stCmd : g_astCommands) {
        fprintf(pstOut, "  %-9s %s\n", stCmd.pszName, stCmd.pszSummary);
    }
    fputs("Every command takes --help; pkgtool help COMMAND shows its options.\n\n", pstOut);
    for (const COMMAND_S &stCmd : g_astCommands) {
        PrintCommandHelp(stCmd, pstOut);
        fputs("\n", pstOut);
    }
}

std::vector<std::string> CommandNames();

// A mistake: its one line, then the short usage; exit status 2.
int Mistake(const COMMAND_S *pstCmd, const std::string &line)
{
    // Standard output is buffered and standard error is not, so flushing first keeps the text
    // already printed ahead of the error when both go to the same place.
    fflush(stdout);
    // Without a command, when none was given or its name is unknown, the usage lists the command
    // names instead of one synopsis.
    if (pstCmd != nullptr) {
        PKGTOOL_Fail("%s: %s", pstCmd->pszName, line.c_str());
        fprintf(stderr, "usage: %s\n(pkgtool help %s shows every option)\n", Synopsis(*pstCmd).c_str(),
                pstCmd->pszName);
    } else {
        PKGTOOL_Fail("%s", line.c_str());
        fprintf(stderr, "usage: pkgtool %s ...\n(pkgtool help shows every command)\n",
                Join(CommandNames(), " | ").c_str());
    }
    // Returned so that callers can write "return Mistake(...)"; 2 sets a wrong command line apart
    // from 1, a command that failed.
    return 2;
}

std::vector<std::string> CommandNames()
{
    std::vector<std::string> names;
    for (const COMMAND_S &stCmd : g_astCommands) {
        names.emplace_back(stCmd.pszName);
    }
    return names;
}

// The match is exact, so unlike long options a command cannot be abbreviated. The pointer leads
// into the constant table and stays valid for the whole run.
const COMMAND_S *FindCommand(const std::string &name)
{
    for (const COMMAND_S &stCmd : g_astCommands) {
        if (name == stCmd.pszName) {
            return &stCmd;
        }
    }
    return nullptr;
}

// ---- the parser

constexpr int OPTION_BASE = 256;  // getopt_long's value of option i: OPTION_BASE + i
// Just below OPTION_BASE, so it cannot meet an option's position, and above the ASCII letters used
// as short options. With the base at 256, 'o' (111) and position 0 (256) can share one return
// value of getopt_long.
constexpr int OPTION_HELP = 255;

// Parses the words after the command's name: -1 when the words are a
// command line of the command, else the exit status (2 after a mistake, 0
// after --help).
int Parse(const COMMAND_S &stCmd, int argc, char *argv[], ARGS_S *pstArgs)
{
    const std::vector<OPTION_S> options = OptionsOf(stCmd);
    std::vector<struct option> longs;
    std::string shorts = ":";  // a missing value is told apart from an unknown option
    for (size_t i = 0; i < options.size(); ++i) {
        longs.push_back({options[i].pszLong, options[i].pszValue != nullptr ? required_argument : no_argument, nullptr,
                         OPTION_BASE + static_cast<int>(i)});
        if (options[i].cShort != 0) {
            shorts += std::string(1, options[i].cShort) + (options[i].pszValue != nullptr ? ":" : "");
        }
    }
    longs.push_back({"help", no_argument, nullptr, OPTION_HELP});
    longs.push_back({nullptr, 0, nullptr, 0});
    std::vector<std::string> known = {"--help"};
    for (const OPTION_S &stOpt : options) {
        known.push_back("--" + std::string(stOpt.pszLong));
    }

    opterr = 0;
    optind = 0;  // a fresh scan: the tests run several command lines in one process
    int iOpt = 0;
    while ((iOpt = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
        if (iOpt == OPTION_HELP) {
            PrintCommandHelp(stCmd, stdout);
            return 0;
        }
        const char *pszWord = argv[optind - 1];
        if (iOpt == '?' || iOpt == ':') {
            // The word getopt stopped at: the last one, or the one before a
            // value that is missing.
            std::string word = pszWord;
            if (optopt != 0 && optopt < OPTION_BASE) {
                word = std::string("-") + static_cast<char>(optopt);
            }
            if (iOpt == ':') {
                const int iIndex = optopt - OPTION_BASE;
                const OPTION_S *pstOpt = nullptr;
                if (iIndex >= 0 && static_cast<size_t>(iIndex) < options.size()) {
                    pstOpt = &options[static_cast<size_t>(iIndex)];
                }
                for (const OPTION_S &stOpt : options) {
                    pstOpt = optopt == stOpt.cShort ? &stOpt : pstOpt;
                }
                return Mistake(&stCmd, word.substr(0, word.find('=')) + " needs a value" +
                                           (pstOpt != nullptr ? " (" + std::string(pstOpt->pszValue) + ")" : ""));
            }
            const std::string name = word.substr(0, word.find('='));
            std::string matches;
            for (const std::string &candidate : known) {
                if (name.size() > 2 && candidate.compare(0, name.size(), name) == 0) {
                    matches += (matches.empty() ? "" : ", ") + candidate;
                }
            }
            if (matches.find(',') != std::string::npos) {
                return Mistake(&stCmd, "ambiguous option " + name + ": " + matches);
            }
            return Mistake(&stCmd, "unknown option " + name + PKGTOOL_Nearest(name, known));
        }
        const OPTION_S *pstOpt = iOpt >= OPTION_BASE ? &options[static_cast<size_t>(iOpt - OPTION_BASE)] : nullptr;
        for (const OPTION_S &stShort : options) {
            pstOpt = iOpt == stShort.cShort ? &stShort : pstOpt;
        }
        const OPTION_S &stOpt = *pstOpt;
        std::vector<std::string> &values = pstArgs->values[stOpt.pszLong];
        if (!values.empty() && !stOpt.bMany) {
            return Mistake(&stCmd, "--" + std::string(stOpt.pszLong) + " is given twice");
        }
        if (stOpt.pszValue != nullptr && (optarg == nullptr || optarg[0] == '\0')) {
            // An unset variable in a release script, never "none".
            return Mistake(&stCmd, "--" + std::string(stOpt.pszLong) + " is empty (expected " + stOpt.pszValue + ")");
        }
        values.emplace_back(optarg != nullptr ? optarg : "");
    }
    pstArgs->operands.assign(argv + optind, argv + argc);
    const int iCount = static_cast<int>(pstArgs->operands.size());
    if (iCount < stCmd.iMinOperands) {
        return Mistake(&stCmd, iCount == 0 ? std::string(stCmd.pszOperands) + " is missing"
                                           : UPDATE_Format("%s needs %d words, got %d", stCmd.pszOperands,
                                                           stCmd.iMinOperands, iCount));
    }
    if (iCount > stCmd.iMaxOperands) {
        return Mistake(&stCmd, "unexpected word " + pstArgs->operands[static_cast<size_t>(stCmd.iMaxOperands)]);
    }
    for (const std::string &operand : pstArgs->operands) {
        if (operand.empty()) {
            return Mistake(&stCmd, std::string("an empty word among ") + stCmd.pszOperands);
        }
    }
    return -1;
}

// ---- the commands' words

// PATH[@FLASHOFFSET]; the last '@' starts the offset when a number follows.
bool ParsePath(const std::string &text, UPDATE_PACK_ENTRY_S *pstEntry)
{
    pstEntry->path = text;
    pstEntry->ulFlashOffset = 0;
    size_t ulAt = text.rfind('@');
    unsigned long long ullOffset = 0;
    if (ulAt != std::string::npos && PKGTOOL_ParseNumber(text.substr(ulAt + 1), UINT32_MAX, &ullOffset)) {
        pstEntry->ulFlashOffset = static_cast<uint32_t>(ullOffset);
        pstEntry->path.resize(ulAt);
    }
    // Refuses an empty value and one like "@5", where nothing is left in front of the offset.
    return !pstEntry->path.empty();
}

// The CPU of --cpu (the device's without one); null after a mistake.
const PKGTOOL_CPU_S *CpuOf(const COMMAND_S &stCmd, const char *pszName, int *piStatus)
{
    // Without a name the CPU this build was configured for is looked up. When the lookup fails,
    // Mistake has printed the reason and its status is passed on through piStatus, which is
    // otherwise left untouched.
    const PKGTOOL_CPU_S *pstCpu = PKGTOOL_FindCpu(pszName != nullptr ? pszName : UPDATE_BOARD_CPU);
    if (pstCpu == nullptr) {
        *piStatus = Mistake(&stCmd, UPDATE_Format("unknown CPU %s", pszName) +
                                        PKGTOOL_Nearest(pszName, PKGTOOL_CpuNames()) + "; known: " +
                                        Join(PKGTOOL_CpuNames(), ", "));
    }
    return pstCpu;
}

int RunCreate(const COMMAND_S &stCmd, const ARGS_S &stArgs)
{
    UPDATE_PACK_SPEC_S stSpec;
    std::string cpu;
    const char *pszFrom = stArgs.Last("from");
    if (pszFrom != nullptr) {
        std::string reason;
        const int iStatus = PKGTOOL_ReadDescription(pszFrom, &stSpec, &cpu, &reason);
        if (iStatus != 0) {
            PKGTOOL_Fail("%s", reason.c_str());  // one line: the description's mistake, not the command line's
            return iStatus;
        }
    }
    // The flags add to the description, or replace its single values.
    const std::pair<const char *, std::string *> texts[] = {
        {"inner", &stSpec.inner}, {"pub", &stSpec.pub},           {"tag", &stSpec.tag},
        {"key", &stSpec.signingKey}, {"cpu", &cpu}, {"floor", &stSpec.floor}};
    for (const auto &text : texts) {
        if (stArgs.Has(text.first)) {
            *text.second = stArgs.Last(text.first);
        }
    }
    for (const std::string &board : stArgs.All("board")) {
        stSpec.boards.push_back(board);
    }
    // An image the flags give replaces the description's image at its place.
    const size_t ulDescribed = stSpec.entries.size();
    auto replaceDescribed = [&](uint32_t ulIndex) {
        auto itEnd = stSpec.entries.begin() + static_cast<std::ptrdiff_t>(std::min(ulDescribed, stSpec.entries.size()));
        stSpec.entries.erase(std::remove_if(stSpec.entries.begin(), itEnd,
                                            [&](const UPDATE_PACK_ENTRY_S &stOld) { return stOld.ulIndex == ulIndex; }),
                             itEnd);
    };
    for (const PKGTOOL_IMAGE_S &stImage : PKGTOOL_ImageRows()) {
        if (!stArgs.Has(stImage.pszName)) {
            continue;
        }
        UPDATE_PACK_ENTRY_S stEntry = {PKGTOOL_ImageIndex(stImage), "", 0, ""};
        if (!ParsePath(stArgs.Last(stImage.pszName), &stEntry)) {
            return Mistake(&stCmd, UPDATE_Format("bad --%s %s: expected PATH[@FLASHOFFSET]", stImage.pszName,
                                                 stArgs.Last(stImage.pszName)));
        }
        replaceDescribed(stEntry.ulIndex);
        stSpec.entries.push_back(stEntry);
    }
    for (const std::string &value : stArgs.All("entry")) {
        UPDATE_PACK_ENTRY_S stEntry = {0, "", 0, ""};
        const size_t ulEq = value.find('=');
        if (ulEq == std::string::npos || !PKGTOOL_ParseIndex(value.substr(0, ulEq), &stEntry.ulIndex) ||
            !ParsePath(value.substr(ulEq + 1), &stEntry)) {
            return Mistake(&stCmd, UPDATE_Format("bad --entry %s: expected INDEX=PATH[@FLASHOFFSET] with INDEX 0 to %u",
                                                 value.c_str(), UPDATE_MAX_FILE_COUNT - 1));
        }
        replaceDescribed(stEntry.ulIndex);
        stSpec.entries.push_back(stEntry);
    }
    if (stArgs.Has("count")) {
        unsigned long long ullCount = 0;
        if (!PKGTOOL_ParseNumber(stArgs.Last("count"), UPDATE_MAX_FILE_COUNT, &ullCount) || ullCount == 0) {
            return Mistake(&stCmd, UPDATE_Format("bad --count %s: expected 1 to %u", stArgs.Last("count"),
                                                 UPDATE_MAX_FILE_COUNT));
        }
        stSpec.ulFileCount = static_cast<uint32_t>(ullCount);
    }
    const char *pszOut = stArgs.Last("output");
    if (pszOut == nullptr) {
        return Mistake(&stCmd, "-o FILE is missing");
    }
    for (const char *pszNeeded : {"inner", "pub"}) {
        if (pszFrom == nullptr && !stArgs.Has(pszNeeded)) {
            return Mistake(&stCmd, UPDATE_Format("--%s is missing (or --from DESCRIPTION)", pszNeeded));
        }
    }
    int iStatus = 0;
    PKGTOOL_RULES_S stRules;
    stRules.pstCpu = CpuOf(stCmd, cpu.empty() ? nullptr : cpu.c_str(), &iStatus);
    stRules.bForce = stArgs.Has("force");
    if (stRules.pstCpu == nullptr) {
        return iStatus;
    }
    // What the request needs, from the description or the flags: named as
    // the description's field when there is one.
    const struct {
        bool bMissing;
        const char *pszField;
        const char *pszFlag;
    } astNeeded[] = {
        {stSpec.inner.empty(), "\"inner\"", "--inner TEXT"},
        {stSpec.pub.empty(), "\"pub\"", "--pub VERSION"},
        {stSpec.boards.empty(), "\"boards\"", "--board NAME"},
        {stSpec.entries.empty(), "\"images\" (or \"entries\")", "--IMAGE PATH or --entry INDEX=PATH"},
    };
    for (const auto &stNeeded : astNeeded) {
        if (!stNeeded.bMissing) {
            continue;
        }
        if (pszFrom == nullptr) {
            return Mistake(&stCmd, UPDATE_Format("%s is missing", stNeeded.pszFlag));
        }
        PKGTOOL_Fail("%s: %s is missing (or %s)", pszFrom, stNeeded.pszField, stNeeded.pszFlag);
        return 2;
    }
    return PKGTOOL_Create(stSpec, pszOut, stRules, stArgs.Has("json"));
}

// Only for commands whose row asks for at least one operand, since operands[0] is read without a
// test. The pointer is good as long as stArgs is, which outlives the Run function.
const char *FirstOperand(const ARGS_S &stArgs)
{
    return stArgs.operands[0].c_str();
}

int RunList(const COMMAND_S &, const ARGS_S &stArgs)
{
    return PKGTOOL_ListPackage(FirstOperand(stArgs), stArgs.Has("json"), stArgs.Last("updater"));
}

int RunVerify(const COMMAND_S &, const ARGS_S &stArgs)
{
    return PKGTOOL_VerifyPackage(FirstOperand(stArgs), stArgs.Has("json"), stArgs.All("key"), stArgs.Has("sha256"));
}

int RunCheck(const COMMAND_S &stCmd, const ARGS_S &stArgs)
{
    PKGTOOL_CHECK_S stCheck;
    stCheck.pszFile = FirstOperand(stArgs);
    stCheck.pszBoard = stArgs.Last("board");
    stCheck.pszFrom = stArgs.Last("from");
    stCheck.pszUpdater = stArgs.Last("updater");
    stCheck.keys = stArgs.All("key");
    stCheck.bJson = stArgs.Has("json");
    if (stCheck.pszBoard == nullptr) {
        return Mistake(&stCmd, "--board NAME is missing");
    }
    int iStatus = 0;
    stCheck.pstCpu = CpuOf(stCmd, stArgs.Last("cpu"), &iStatus);
    return stCheck.pstCpu == nullptr ? iStatus : PKGTOOL_CheckPackage(stCheck);
}

int RunExtract(const COMMAND_S &stCmd, const ARGS_S &stArgs)
{
    uint32_t ulIndex = 0;
    const std::string &which = stArgs.operands[1];
    const PKGTOOL_IMAGE_S *pstImage = PKGTOOL_FindImage(which);
    if (pstImage != nullptr) {
        ulIndex = PKGTOOL_ImageIndex(*pstImage);
    } else if (!PKGTOOL_ParseIndex(which, &ulIndex)) {
        std::vector<std::string> names;
        for (const PKGTOOL_IMAGE_S &stImage : PKGTOOL_ImageRows()) {
            names.emplace_back(stImage.pszName);
        }
        const bool bNumber = which.find_first_not_of("0123456789") == std::string::npos;
        return Mistake(&stCmd, bNumber ? UPDATE_Format("index %s is not between 0 and %u", which.c_str(),
                                                       UPDATE_MAX_FILE_COUNT - 1)
                                       : "no image is named " + which + PKGTOOL_Nearest(which, names) +
                                             "; images: " + Join(names, ", "));
    }
    return PKGTOOL_ExtractEntry(FirstOperand(stArgs), ulIndex, stArgs.operands[2].c_str());
}

int RunDescribe(const COMMAND_S &, const ARGS_S &stArgs)
{
    return PKGTOOL_Describe(FirstOperand(stArgs));
}

int RunKeygen(const COMMAND_S &, const ARGS_S &stArgs)
{
    // The order follows the row's "PRIVATE PUBLIC": the first path is for the private key.
    return PKGTOOL_Keygen(FirstOperand(stArgs), stArgs.operands[1].c_str());
}

int RunSign(const COMMAND_S &stCmd, const ARGS_S &stArgs)
{
    if (!stArgs.Has("key")) {
        return Mistake(&stCmd, "--key PRIVATE is missing");
    }
    int iStatus = 0;
    PKGTOOL_RULES_S stRules;
    // Unlike create there is no description to fall back on, so a missing option goes to CpuOf
    // directly as null.
    stRules.pstCpu = CpuOf(stCmd, stArgs.Last("cpu"), &iStatus);
    stRules.bForce = stArgs.Has("force");
    return stRules.pstCpu == nullptr ? iStatus
                                     : PKGTOOL_SignPackage(stArgs.Last("key"), FirstOperand(stArgs), stRules,
                                                           stArgs.Has("floor") ? stArgs.Last("floor") : nullptr);
}

int RunKeys(const COMMAND_S &, const ARGS_S &stArgs)
{
    return PKGTOOL_ShowKeys(FirstOperand(stArgs), stArgs.Has("json"));
}

int RunHelp(const COMMAND_S &stCmd, const ARGS_S &stArgs)
{
    // The row allows zero operands, so this test must come before operands[0] is read.
    if (stArgs.operands.empty()) {
        PrintHelp(stdout);
        return 0;
    }
    const COMMAND_S *pstTopic = FindCommand(stArgs.operands[0]);
    if (pstTopic == nullptr) {
        return Mistake(&stCmd,
                       "unknown command " + stArgs.operands[0] + PKGTOOL_Nearest(stArgs.operands[0], CommandNames()));
    }
    PrintCommandHelp(*pstTopic, stdout);
    return 0;
}

// ---- the manual page and the completion file

// A text for roff: backslashes and minus signs escaped, no line starting
// with a control character.
std::string Roff(const std::string &text)
{
    std::string out;
    for (char c : text) {
        // Roff reads a backslash as the start of an escape and may typeset a bare '-' as a hyphen,
        // so "-o" becomes "\-o", which prints as a real minus sign and can be copied into a shell.
        out += c == '\\' ? "\\e" : c == '-' ? "\\-" : std::string(1, c);
    }
    // A '.' or "'" at the start of a line would be read as a request; the zero-width "\&" in front
    // turns ".x" into plain text. Only the first character is looked at, so the text must be a
    // single line.
    return !out.empty() && (out[0] == '.' || out[0] == '\'') ? "\\&" + out : out;
}

std::string ManualPage()
{
    // The fixed parts are written with their roff escapes already in place and must not pass
    // through Roff, which would escape the backslashes again; only texts from the tables go
    // through it.
    std::string page = ".TH PKGTOOL 1 \"\" \"pkgtool " PKGTOOL_VERSION "\" \"User Commands\"\n"
                       ".SH NAME\npkgtool \\- make, examine, sign and check update packages\n"
                       ".SH SYNOPSIS\n.B pkgtool\n.I COMMAND\n[\\fIOPTION\\fR ...] [\\fIWORD\\fR ...]\n.br\n"
                       ".B pkgtool \\-\\-version\n"
                       ".SH DESCRIPTION\npkgtool makes the update packages of the updater and examines them with "
                       "the updater's own format code, board profile and acceptance rules, so that it refuses "
                       "what a device would refuse.\n.SH COMMANDS\n";
    for (const COMMAND_S &stCmd : g_astCommands) {
        page += ".SS \"" + Roff(stCmd.pszName) + "\"\n.B " + Roff(Synopsis(stCmd)) + "\n.PP\n" +
                Roff(stCmd.pszSummary) + ".\n";
        // Uses the same list as the parser, so the image options of create appear on the page as
        // well.
        for (const OPTION_S &stOpt : OptionsOf(stCmd)) {
            page += ".TP\n.B " + Roff((stOpt.cShort != 0 ? std::string("-") + stOpt.cShort + ", " : "") + "--" +
                                      stOpt.pszLong) +
                    (stOpt.pszValue != nullptr ? " \" " + Roff(stOpt.pszValue) + "\"" : "") + "\n" +
                    Roff(OptionHelp(stOpt)) + (stOpt.bMany ? " (repeatable)" : "") + ".\n";
        }
        // ".nf" turns off filling, so the example keeps its own line instead of being wrapped into
        // a paragraph.
        page += ".PP\nExample:\n.RS\n.nf\n" + Roff(stCmd.pszExample) + "\n.fi\n.RE\n";
    }
    page += ".SH NOTES\n" + Roff(RELEASE_NOTE) + "\nCPUs: " + Roff(Join(PKGTOOL_CpuNames(), ", ")) +
            ".\n.SH \"EXIT STATUS\"\n0 success, 1 failure (the reason on standard error), 2 a wrong command line "
            "(one line naming the mistake, then the command's usage).\n";
    return page;
}

std::string BashCompletion()
{
    std::string commands;
    std::string cases;
    for (const COMMAND_S &stCmd : g_astCommands) {
        commands += (commands.empty() ? "" : " ") + std::string(stCmd.pszName);
        // Both forms of an option are offered: the list of create starts "--help --output -o
        // --from".
        std::string words = "--help";
        for (const OPTION_S &stOpt : OptionsOf(stCmd)) {
            words += " --" + std::string(stOpt.pszLong);
            if (stOpt.cShort != 0) {
                words += std::string(" -") + stOpt.cShort;
            }
        }
        // One arm of the shell's case statement, such as "list) opts=\"--help --json\" ;;". Names
        // go into the script unquoted by this code, so they have to stay free of characters
        // special to the shell.
        cases += "    " + std::string(stCmd.pszName) + ") opts=\"" + words + "\" ;;\n";
    }
    // The generated function decides in order: the first word is completed from the commands, an
    // unknown command gets no suggestions, help gets the command names, the word after --cpu gets
    // the CPU names, a word starting with '-' gets the options, and anything else gets file names.
    // The narrower tests must stay ahead of the last two, which would otherwise answer for them.
    return "# bash completion for pkgtool, generated from its command table.\n"
           "_pkgtool()\n{\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} opts\n"
           "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
           "        COMPREPLY=($(compgen -W \"" + commands + " --help --version\" -- \"$cur\"))\n"
           "        return\n    fi\n"
           "    case ${COMP_WORDS[1]} in\n" + cases +
           "    *) return ;;\n    esac\n"
           "    if [ \"${COMP_WORDS[1]}\" = help ]; then\n"
           "        COMPREPLY=($(compgen -W \"" + commands + "\" -- \"$cur\"))\n        return\n    fi\n"
           "    if [ \"$prev\" = --cpu ]; then\n"
           "        COMPREPLY=($(compgen -W \"" + Join(PKGTOOL_CpuNames(), " ") + "\" -- \"$cur\"))\n"
           "        return\n    fi\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
           "    else\n        COMPREPLY=($(compgen -f -- \"$cur\"))\n    fi\n}\n"
           "complete -o filenames -F _pkgtool pkgtool\n";
}

std::string JsonText(const PKGTOOL_JSON &doc)
{
    std::unique_ptr<char, void (*)(void *)> text(cJSON_Print(doc.get()), cJSON_free);
    return text ? std::string(text.get()) + "\n" : std::string();
}

// The flash layout of the updater's profile: one row per partition it
// names, by its position in the layout. The simulated board cuts its flash
// to it.
std::string FlashLayout()
{
    PKGTOOL_JSON doc(cJSON_CreateArray());
    const UPDATE_FLASH_PART_S *pstParts = PKGTOOL_Board()->pstLayout->astPart;
    for (int i = 0; i < UPDATE_FLASH_PART_NUM; ++i) {
        const UPDATE_FLASH_PART_S &stPart = pstParts[i];
        const std::string name(stPart.szPartName, strnlen(stPart.szPartName, sizeof(stPart.szPartName)));
        if (name.empty()) {
            continue;
        }
        cJSON *pstRow = cJSON_CreateObject();
        cJSON_AddNumberToObject(pstRow, "position", i);
        cJSON_AddStringToObject(pstRow, "name", name.c_str());
        cJSON_AddNumberToObject(pstRow, "offset", stPart.ulPartOffset);
        cJSON_AddNumberToObject(pstRow, "size", stPart.ulPartSize);
        cJSON_AddNumberToObject(pstRow, "block_size", stPart.ulBlockSize);
        cJSON_AddItemToArray(doc.get(), pstRow);
    }
    return JsonText(doc);
}

// A cell of a Markdown table.
std::string Cell(const std::string &text)
{
    std::string out;
    for (char c : text) {
        out += c == '|' ? "\\|" : std::string(1, c);
    }
    return out;
}

// The release description's format and the fields of the JSON documents,
// from the tables the tool reads and writes them with.
std::string Documents()
{
    std::string page =
        "# pkgtool's release description and JSON documents\n\n"
        "Written by `pkgtool --documents FILE` from the tables that the tool reads the description and writes the "
        "documents with; the build writes it, and a test holds this copy and every document the commands print "
        "against them.\n\n"
        "## The release description\n\n"
        "`pkgtool create --from FILE` reads it and `pkgtool describe` writes it: one JSON object. Relative paths are "
        "taken from the file's folder. A field of the wrong type, an unknown field, an empty text or a missing "
        "required field is refused with one line naming the file and the field, exit status 2, and nothing is "
        "written. Flags given beside `--from` add to the description or replace its values; a required field may "
        "come from its flag.\n\n";
    for (const PKGTOOL_FIELD_TABLE_S &stTable : PKGTOOL_DescriptionTables()) {
        page += "### Fields of " + std::string(stTable.pszTitle) +
                "\n\n| Field | Type | Required | Meaning |\n|---|---|---|---|\n";
        for (size_t i = 0; i < stTable.ulRows; ++i) {
            const PKGTOOL_FIELD_S &stField = stTable.pstRows[i];
            static const char *const s_apszTypes[] = {"text", "list of texts", "whole number",
                                                      "object: image name to a path or an image object",
                                                      "list of entry objects"};
            const char *pszNeed = stField.iNeed == PKGTOOL_FIELD_REQUIRED   ? "yes"
                                  : stField.iNeed == PKGTOOL_FIELD_OPTIONAL ? "no"
                                                                            : "one image at least, here or beside";
            page += "| `" + std::string(stField.pszName) + "` | " + s_apszTypes[stField.iType] + " | " + pszNeed +
                    " | " + Cell(stField.pszMeaning) + " |\n";
        }
        page += "\n";
    }
    page += "An image may also be given as its path alone: `\"kernel\": \"uImage.bin\"`.\n\n"
            "## The JSON documents\n\n"
            "`--json` prints one document on standard output. Every document starts with `\"format\": \"" PKGTOOL_FORMAT
            "\"`, and a thing has the same name in all of them. A path names a field inside objects with `.`, an "
            "array's items with `[]` and any member with `*`.\n\n";
    for (const PKGTOOL_DOCUMENT_S &stDoc : PKGTOOL_DocumentFields()) {
        page += "### " + std::string(stDoc.pszName) + "\n\n" + stDoc.pszSummary +
                ".\n\n| Field | Type | Meaning |\n|---|---|---|\n";
        for (const PKGTOOL_DOC_FIELD_S &stField : stDoc.rows) {
            page += "| `" + std::string(stField.pszPath) + "` | " + Cell(stField.pszTypes) + " | " +
                    Cell(stField.pszMeaning) + " |\n";
        }
        page += "\n";
    }
    page.pop_back();
    return page;
}

// --manual-page FILE, --bash-completion FILE, --image-table FILE,
// --flash-layout FILE and --documents FILE: the build writes them.
int Generate(const char *pszWhat, const char *pszPath)
{
    const std::string text = strcmp(pszWhat, "--manual-page") == 0       ? ManualPage()
                             : strcmp(pszWhat, "--bash-completion") == 0 ? BashCompletion()
                             : strcmp(pszWhat, "--flash-layout") == 0    ? FlashLayout()
                             : strcmp(pszWhat, "--documents") == 0       ? Documents()
                                                                         : JsonText(PKGTOOL_JSON(PKGTOOL_ImagesJson()));
    PKGTOOL_OUTPUT out;
    std::string reason;
    if (!out.Open(pszPath, &reason) ||
        UPDATE_FullWrite(out.Fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        !out.Commit(&reason)) {
        PKGTOOL_Fail("%s", reason.empty() ? UPDATE_Format("cannot write %s", pszPath).c_str() : reason.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int UPDATE_PkgtoolMain(int argc, char *argv[])
{
    if (argc < 2) {
        return Mistake(nullptr, "no command given");
    }
    const std::string command = argv[1];
    if (command == "--version" || command == "-V") {
        printf("pkgtool %s\n", PKGTOOL_VERSION);
        return 0;
    }
    if (command == "--help" || command == "-h") {
        PrintHelp(stdout);
        return 0;
    }
    if ((command == "--manual-page" || command == "--bash-completion" || command == "--image-table" ||
         command == "--flash-layout" || command == "--documents") &&
        argc == 3) {
        return Generate(argv[1], argv[2]);
    }
    const COMMAND_S *pstCmd = FindCommand(command);
    if (pstCmd == nullptr) {
        std::vector<std::string> known = CommandNames();
        known.insert(known.end(), {"--help", "--version"});
        return Mistake(nullptr, (command[0] == '-' ? "unknown option " : "unknown command ") + command +
                                    PKGTOOL_Nearest(command, known));
    }
    ARGS_S stArgs;
    const int iStatus = Parse(*pstCmd, argc - 1, argv + 1, &stArgs);
    return iStatus >= 0 ? iStatus : pstCmd->pfnRun(*pstCmd, stArgs);
}
