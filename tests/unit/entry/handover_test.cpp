// The hand-over run (worker/handover.cpp), through the command line: its
// parameter text and what it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/paths.h"
#include "common/util.h"
#include "entry/entry.h"
#include "flash/flash.h"
#include "test_support.h"
#include "worker/worker.h"
#include "worker/worker_internal.h"

namespace {

TEST(EncodePara, KeywordFlagsThenPassedOnWords)
{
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
        ASSERT_EQ(UPDATE_ParseOption(args.argc(), args.argv(), &stOption, szPassOn), UPDATE_PARSE_PASS_ON);
        char szPara[UPDATE_PARA_SIZE] = {};
        ASSERT_EQ(UPDATE_EncodePara(&stOption, szPassOn, szPara), 0);
        EXPECT_STREQ(szPara, c.pszPara);
    }
}

// The package's updater, started with the launch's words, parses the
// request this updater was given (less the updater bit and the transfer),
// and the words it does not know either: the two encoders and the parser
// share one table of words.
TEST(EncodePara, PackageUpdaterParsesTheSameRequest)
{
    const std::vector<std::vector<std::string>> lines = {
        {"-tftp", "10.0.0.1", "all", "-wait", "-force", "W"},
        {"-ftp", "10.0.0.1", "uImage", "-c", "-u", "bob", "W", "X"},
        {"-local", "/mnt/", "program", "W"},  // -local reboots
    };
    for (const std::vector<std::string> &line : lines) {
        SCOPED_TRACE(line[2]);
        std::vector<std::string> words = {"update"};
        words.insert(words.end(), line.begin(), line.end());
        Argv args(words);
        UPDATE_OPTION_S stGiven{};
        char szPassOn[UPDATE_PASS_ON_SIZE] = {};
        ASSERT_EQ(UPDATE_ParseOption(args.argc(), args.argv(), &stGiven, szPassOn), UPDATE_PARSE_PASS_ON);
        char szPara[UPDATE_PARA_SIZE] = {};
        ASSERT_EQ(UPDATE_EncodePara(&stGiven, szPassOn, szPara), 0);
        std::string cmd;
        ASSERT_EQ(UPDATE_BuildLaunchCmd("/tmp/", szPara, &cmd), 0);

        // The words after "update", unquoted (none of these needs more).
        std::vector<std::string> launched = {"update"};
        std::string rest = cmd.substr(cmd.find(" update ") + 8);
        for (std::string word : UPDATE_SplitWords(rest.c_str(), " ")) {
            if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') {
                word = word.substr(1, word.size() - 2);
            }
            launched.push_back(word);
        }
        Argv again(launched);
        UPDATE_OPTION_S stLaunched{};
        char szPassedOn[UPDATE_PASS_ON_SIZE] = {};
        ASSERT_EQ(UPDATE_ParseOption(again.argc(), again.argv(), &stLaunched, szPassedOn), UPDATE_PARSE_PASS_ON);
        EXPECT_EQ(stLaunched.usTransType, UPDATE_TRANS_LOCAL);
        EXPECT_STREQ(stLaunched.szPath, "/tmp/");
        EXPECT_EQ(stLaunched.usUpdateType, stGiven.usUpdateType & ~UPDATE_COMP_UPDATER);
        EXPECT_EQ(stLaunched.usForceFlag, stGiven.usForceFlag);
        EXPECT_EQ(stLaunched.usCheckOnly, stGiven.usCheckOnly);
        EXPECT_EQ(stLaunched.usReboot, stGiven.usReboot);
        EXPECT_STREQ(szPassedOn, szPassOn);
    }
}

// The single-image mode has no word to be handed over with: such a request
// is refused before anything is fetched.
TEST(HandOver, SingleImageRequestIsRefusedBeforeTheFetch)
{
    Argv args = {"update", "-tftp", "10.0.0.1", "all", "-d", "W"};
    UPDATE_OPTION_S stOption{};
    char szPassOn[UPDATE_PASS_ON_SIZE] = {};
    ASSERT_EQ(UPDATE_ParseOption(args.argc(), args.argv(), &stOption, szPassOn), UPDATE_PARSE_PASS_ON);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetFileAndLaunch(&stOption, szPassOn), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "single-image mode (-d) with words to pass on cannot be handed over: refused\n");
    EXPECT_EQ(ReadFile(UPDATE_PATH_RATE), "101");
    EXPECT_NE(access(UPDATE_PATH_PACKAGE, F_OK), 0);
    unlink(UPDATE_PATH_RATE);
}

}  // namespace
