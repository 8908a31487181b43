// The pure parts of the update flow: the encoders of the package updater's
// command line, the launch command, the passes of a request, the answer of
// the confirmation, the slave generation boundary and the MTD count.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/paths.h"
#include "entry/entry.h"
#include "flash/flash.h"
#include "package/package.h"
#include "common/util.h"
#include "test_support.h"
#include "worker/worker.h"
#include "worker/worker_internal.h"

namespace {

// Encodes into an empty buffer, so a type without a keyword comes back as "". Even then the
// encoder has to return 0: no keyword is a valid result, not an error.
std::string Type(uint32_t ulType, int iDefault)
{
    char szPara[UPDATE_PARA_SIZE] = {};
    EXPECT_EQ(UPDATE_EncodeType(ulType, iDefault, szPara), 0);
    return szPara;
}

// The mask is matched as a whole, not bit by bit: 0x0A3 is "all ", while 0x083, which lacks 0x020,
// has no entry. For an entry in the table iDefault changes nothing. The blank at the end of each
// keyword separates it from whatever is appended next.
TEST(EncodeType, KeywordOnlyForTheTabledSets)
{
    const struct {
        uint32_t ulType;
        const char *pszWord;
    } cases[] = {
        {0x001, "uImage "},      {0x002, "program "},      {0x004, "uboot "},        {0x008, "config "},
        {0x020, "activex "},     {0x100, "slaveuboot "},   {0x200, "slavekernel "}, {0x400, "slaveprogram "},
        {0x800, "tvconfig "},    {0x0A3, "all "},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Type(c.ulType, 0), c.pszWord) << std::hex << c.ulType;
        EXPECT_EQ(Type(c.ulType, 1), c.pszWord) << std::hex << c.ulType;
    }
    // Two keywords, the boot logo alone, nothing: "all " by default, else
    // no keyword at all.
    for (uint32_t ulType : {0x003u, 0x010u, 0x083u, 0x000u}) {
        EXPECT_EQ(Type(ulType, 0), "all ") << std::hex << ulType;
        EXPECT_EQ(Type(ulType, 1), "") << std::hex << ulType;
    }
}

// The flags go behind the text already in szPara, each with a blank in front. One of -w and -r is
// written for each combination, and -f, if set, comes before it.
TEST(EncodeFlag, ForceThenRebootOrWait)
{
    const struct {
        uint16_t usForce, usReboot;
        const char *pszWant;
    } cases[] = {{0, 0, " -w"}, {0, 1, " -r"}, {1, 0, " -f -w"}, {1, 1, " -f -r"}};
    for (const auto &c : cases) {
        char szPara[UPDATE_PARA_SIZE] = "all ";
        ASSERT_EQ(UPDATE_EncodeFlag(c.usForce, c.usReboot, szPara), 0);
        EXPECT_EQ(std::string(szPara), std::string("all ") + c.pszWant);
    }
}

// The result has a fixed order, whatever the order of the request: keyword, flags, -c, then the
// unknown words. "-wait -force" becomes "-f -w", and "W -check all -w" becomes "all -w -c W ". The
// unknown words are copied as they are, "$(x)" included; quoting is left to UPDATE_BuildLaunchCmd.
TEST(EncodePara, KeywordFlagsThenPassedOnWords)
{
    UPDATE_InitBoard(&g_pstUpdateBoard);
    const struct {
        std::vector<std::string> words;
        const char *pszPara;
    } cases[] = {
        {{"update", "-tftp", "10.0.0.1", "all", "-wait", "-force", "W;1", "$(x)"}, "all -f -w W;1 $(x) "},
        // A check-only request stays one: the package's updater that knows
        // the word must not write the flash.
        {{"update", "-tftp", "10.0.0.1", "all", "-c", "W"}, "all -c W "},
        {{"update", "-tftp", "10.0.0.1", "W", "-check", "all", "-w"}, "all -w -c W "},
    };
    for (const auto &c : cases) {
        Argv args(c.words);
        UPDATE_OPTION_S stOption{};
        char szPassOn[UPDATE_PASS_ON_SIZE] = {};
        // -1 is the wanted result here: the parser met words it does not know and collected them
        // in szPassOn, which UPDATE_EncodePara then takes up.
        ASSERT_EQ(UPDATE_ParseOption(args.argc(), args.argv(), &stOption, szPassOn), -1);
        char szPara[UPDATE_PARA_SIZE] = {};
        ASSERT_EQ(UPDATE_EncodePara(&stOption, szPassOn, szPara), 0);
        EXPECT_STREQ(szPara, c.pszPara);
    }
}

// The single-image mode has no word to be handed over with: such a request
// is refused before anything is fetched.
TEST(HandOver, SingleImageRequestIsRefusedBeforeTheFetch)
{
    UPDATE_InitBoard(&g_pstUpdateBoard);
    Argv args = {"update", "-tftp", "10.0.0.1", "all", "-d", "W"};
    UPDATE_OPTION_S stOption{};
    char szPassOn[UPDATE_PASS_ON_SIZE] = {};
    ASSERT_EQ(UPDATE_ParseOption(args.argc(), args.argv(), &stOption, szPassOn), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetFileAndLaunch(&stOption, szPassOn), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "single-image mode (-d) with words to pass on cannot be handed over: refused\n");
    // The refusal is still reported through the rate file, while the absent package shows that no
    // fetch took place.
    EXPECT_EQ(ReadFile(UPDATE_PATH_RATE), "101");
    EXPECT_NE(access(UPDATE_PATH_PACKAGE, F_OK), 0);
    // Removed so that later tests do not find this run's rate.
    unlink(UPDATE_PATH_RATE);
}

// The fill takes 510 characters and "y" makes 511, which with the terminator uses up the 512
// bytes. "z" has no room left and must be refused without touching the text.
TEST(AppendPara, RefusesWhatWouldNotFit)
{
    char szPara[UPDATE_PARA_SIZE] = {};
    const std::string fill(UPDATE_PARA_SIZE - 2, 'x');
    ASSERT_EQ(UPDATE_AppendPara(szPara, fill.c_str()), 0);
    ASSERT_EQ(UPDATE_AppendPara(szPara, "y"), 0);  // 511 characters
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_AppendPara(szPara, "z"), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(strlen(szPara), UPDATE_PARA_SIZE - 1u);  // unchanged, still terminated
}

// The parameter text is split at blanks, with double and trailing blanks giving no empty words,
// and each word is put in single quotes, where the shell leaves backquotes, $(...) and ; alone. An
// apostrophe closes the quotes, is added escaped, and opens them again: it's becomes 'it'\''s'.
// The closing -loop is added by the builder itself.
TEST(LaunchCmd, EveryWordQuotedAsOneArgument)
{
    std::string cmd;
    ASSERT_EQ(UPDATE_BuildLaunchCmd("/mnt/it's/", "all  -w it's `x` $(y);z ", &cmd), 0);
    // The package's updater runs from the run's private work folder.
    const std::string host = "'" + UPDATE_WorkPath(UPDATE_WORK_PKG_UPDATER) + "'";
    EXPECT_EQ(cmd, "chmod +x " + host + ";" + host +
                       " update -local '/mnt/it'\\''s/' 'all' '-w' 'it'\\''s' '`x`' '$(y);z' -loop");
}

TEST(LaunchCmd, LongerThan511IsRefusedNeverCut)
{
    const std::string host = "'" + UPDATE_WorkPath(UPDATE_WORK_PKG_UPDATER) + "'";
    const std::string prefix = "chmod +x " + host + ";" + host + " update -local '/tmp/' ";
    const std::string suffix = " -loop";
    // One word that makes the command exactly 511 characters, then 512.
    for (size_t ulExtra : {0u, 1u}) {
        // The 2 stands for the quotes the builder puts around the word. The length is computed
        // because the work folder's path is part of the prefix.
        std::string word(511 - prefix.size() - suffix.size() - 2 + ulExtra, 'w');
        std::string cmd;
        testing::internal::CaptureStdout();
        int iRet = UPDATE_BuildLaunchCmd("/tmp/", word.c_str(), &cmd);
        testing::internal::GetCapturedStdout();
        if (ulExtra == 0) {
            ASSERT_EQ(iRet, 0);
            EXPECT_EQ(cmd.size(), 511u);
            EXPECT_EQ(cmd.substr(cmd.size() - 6), " -loop");
        } else {
            EXPECT_EQ(iRet, -1);
            EXPECT_EQ(cmd, "");
        }
    }
}

// Renders each pass as name=type with the type in decimal, so 0x0A3 shows as 163. The default
// support mask leaves out 0x800; the TvConfig case has to pass its own.
std::vector<std::string> Passes(uint32_t ulBits, uint32_t ulSupport = 0x7FF)
{
    std::vector<std::string> names;
    for (const UPDATE_PASS_S &stPass : UPDATE_CutPasses(ulBits, ulSupport)) {
        names.push_back(std::string(stPass.pszName) + "=" + std::to_string(stPass.ulUpdateType));
    }
    return names;
}

// 0x0A7 contains the full set 0x0A3, so that becomes one pass and the remaining bit 4 a second.
// 0x003 is only part of the set and is cut into single bits. With support 0x01F the set shrinks to
// 0x0A3 & 0x01F = 0x003, so the same request now is the full set, and its pass still carries 163.
TEST(CutPasses, FullSetFirstThenOneBitEach)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(Passes(0x0A3), V({"All.bin=163"}));
    EXPECT_EQ(Passes(0x0A7), V({"All.bin=163", "Uboot.bin=4"}));
    EXPECT_EQ(Passes(0x003), V({"uImage.bin=1", "Program.bin=2"}));
    EXPECT_EQ(Passes(0x708), V({"Config.bin=8", "SlaveUboot.bin=256", "SlaveKernel.bin=512", "SlaveProgram.bin=1024"}));
    EXPECT_EQ(Passes(0x800, 0x8FF), V({"TvConfig.bin=2048"}));
    // A board without the web control and OEM: its members of the full set.
    EXPECT_EQ(Passes(0x003, 0x01F), V({"All.bin=163"}));
    EXPECT_EQ(Passes(0x001, 0x01F), V({"uImage.bin=1"}));
}

// Feeds the input to UPDATE_ReadLine through a pipe put in place of stdin. All of it is written
// before anything is read, which works only while the input fits the pipe's buffer; the longest
// here is 601 bytes.
std::string Answer(const std::string &input)
{
    int aiPipe[2];
    EXPECT_EQ(pipe(aiPipe), 0);
    EXPECT_EQ(write(aiPipe[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // With the write end still open, a line without an ending would leave the reader waiting
    // forever.
    close(aiPipe[1]);
    int iSaved = dup(STDIN_FILENO);
    dup2(aiPipe[0], STDIN_FILENO);
    close(aiPipe[0]);
    char szBuf[512];
    // Filled with non-zero bytes so that a missing terminator shows up in the result.
    memset(szBuf, 'Z', sizeof(szBuf));
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_ReadLine(szBuf), 0);
    testing::internal::GetCapturedStdout();
    // Puts the real stdin back for the tests that follow.
    dup2(iSaved, STDIN_FILENO);
    close(iSaved);
    return szBuf;
}

// An arrow key arrives as three bytes, escape, "[" and a letter, which must vanish together.
// Without the escape only the "[" and the control byte 0x01 are dropped, and "A" stays as typed.
TEST(ReadLine, EditsAndEnds)
{
    EXPECT_EQ(Answer("yes\r"), "yes");
    EXPECT_EQ(Answer("y"), "y");                           // the end of input ends the line
    EXPECT_EQ(Answer("y\nno\n"), "y");                     // a line from a pipe
    EXPECT_EQ(Answer("\x08\x08yes\r"), "yes");             // backspace at the start
    EXPECT_EQ(Answer("yez\x08s\r"), "yes");
    EXPECT_EQ(Answer("\x1b[Ay\x1b[D\x1b[Be\x1b[Cs\r"), "yes");  // arrow keys
    EXPECT_EQ(Answer("[A\x01y\r"), "Ay");                  // no escape: "A" is a character
    EXPECT_EQ(Answer(""), "");
    const std::string longer(600, 'a');
    // 511 characters and the terminator fill the 512-byte buffer; the other 89 are dropped, and
    // the call still returns 0.
    EXPECT_EQ(Answer(longer + "\r"), std::string(511, 'a'));
}

TEST(SlaveBoundary, UpAndDown)
{
    const struct {
        const char *pszDevice, *pszImage;
        int iUp, iDown;
    } cases[] = {
        {"B3118P05", "B3119P05", 1, 0}, {"B3119P05", "B3118P05", 0, 1}, {"B3119P05", "B3120P05", 0, 0},
        {"B3117P05", "B3118P05", 0, 0}, {"B1018P05", "B1019P05", 0, 0}, {"Unknown", "B3119P05", 0, 0},
        {"B31", "B3119P05", 1, 0},
    };
    for (const auto &c : cases) {
        // The versions are passed through globals, which keep the last case's values after the
        // test.
        UPDATE_CopyField(g_szLocalPubVersion, c.pszDevice);
        UPDATE_CopyField(g_szImagePubVersion, c.pszImage);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_NeedSlaveUbootUp(), c.iUp) << c.pszDevice << " -> " << c.pszImage;
        EXPECT_EQ(UPDATE_NeedSlaveUbootDown(), c.iDown) << c.pszDevice << " -> " << c.pszImage;
        testing::internal::GetCapturedStdout();
    }
}

TEST(MtdCount, LinesBeginningWithMtd)
{
    // The test replaces /proc/mtd itself, so it needs a /proc in which files can be deleted and
    // created.
    unlink("/proc/mtd");
    // mtd0, mtd1 and mtd12 count, the "dev:" header does not. The 600 x put an "mtd" deep inside a
    // long line: a reader that takes lines in pieces must not mistake a later piece for a new
    // line.
    WriteFile("/proc/mtd", "dev:    size   erasesize  name\nmtd0: 08000000 00020000 \"chip\"\nmtd1: 000c0000 00020000 "
                           "\"uboot\"\n" + std::string(600, 'x') + "mtd is no line start\nmtd12: 1 2 \"rest\"\n");
    EXPECT_EQ(UPDATE_GetMtdCount(), 3);
    unlink("/proc/mtd");
    testing::internal::CaptureStdout();
    // Without the file the count is 0, not a negative error value.
    EXPECT_EQ(UPDATE_GetMtdCount(), 0);
    testing::internal::GetCapturedStdout();
}

TEST(GetFileSize, SizeOrMinusOne)
{
    TempDir dir;
    WriteFile(dir / "image", std::string(12345, 'i'));
    EXPECT_EQ(UPDATE_GetFileSize((dir / "image").c_str()), 12345);
    EXPECT_EQ(UPDATE_GetFileSize((dir / "missing").c_str()), -1);
}

}  // namespace
