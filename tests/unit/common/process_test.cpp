// The process runners: the shell runner's status decoding, the runner of the
// flash tools (command line limits and splitting, exit statuses, signals,
// stops and continues, failed execs), what children inherit, and the reader
// of a command's first line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>

#include "common/io.h"
#include "common/log.h"
#include "common/process.h"

namespace {

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A script that writes each of its arguments as "[word]" lines to a file, so
// a test sees exactly which words reached the program.
class ExecRunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char szDir[] = "/tmp/exec_test.XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        m_dir = szDir;
        m_script = m_dir + "/args";
        m_out = m_dir + "/out";
        std::ofstream(m_script) << "#!/bin/sh\nfor a; do printf '[%s]\\n' \"$a\"; done > " << m_out << "\n";
        ASSERT_EQ(chmod(m_script.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Runs the line and returns the result with the console output.
    int Run(const std::string &line, std::string *pOutput)
    {
        testing::internal::CaptureStdout();
        int iRet = UPDATE_ExecArgs(line.c_str());
        *pOutput = testing::internal::GetCapturedStdout();
        return iRet;
    }

    std::string m_dir;
    std::string m_script;
    std::string m_out;
};

TEST_F(ExecRunnerTest, SplitsAtRunsOfBlanksAndTabsWithoutQuoting)
{
    std::string output;
    EXPECT_EQ(Run(" \t" + m_script + "  a\t\tb 'c d' \t", &output), 0);
    EXPECT_EQ(ReadFile(m_out), "[a]\n[b]\n['c]\n[d']\n");
    EXPECT_EQ(output, "");
}

TEST_F(ExecRunnerTest, Limits)
{
    const std::string word63(63, 'w');
    const std::string word64(64, 'w');
    auto words = [&](int iCount) {
        std::string line = m_script;
        for (int i = 1; i < iCount; ++i) {
            line += " x";
        }
        return line;
    };
    auto padded = [&](size_t ulLen) {
        std::string line = m_script + ' ';
        line += std::string(ulLen - line.size(), 'p');  // one long word would break the word limit first
        for (size_t i = m_script.size() + 60; i < line.size(); i += 60) {
            line[i] = ' ';
        }
        return line;
    };
    struct CASE_S {
        const char *pszName;
        std::string line;
        int iResult;
        std::string message;  // empty: the program ran
    };
    const std::vector<CASE_S> cases = {
        {"30 words", words(30), 0, ""},
        {"31 words", words(31), -1, "Invalid argument: arg num 30 arg len 1\n"},
        {"word of 63", m_script + " " + word63, 0, ""},
        {"word of 64", m_script + " a " + word64, -1, "Invalid argument: arg num 2 arg len 64\n"},
        {"line of 511", padded(511), 0, ""},
        {"line of 512", padded(512), -1, "Invalid argument: cmd len 512\n"},
    };
    for (const CASE_S &stCase : cases) {
        SCOPED_TRACE(stCase.pszName);
        unlink(m_out.c_str());
        std::string output;
        EXPECT_EQ(Run(stCase.line, &output), stCase.iResult);
        EXPECT_EQ(output, stCase.message);
        EXPECT_EQ(access(m_out.c_str(), F_OK) == 0, stCase.message.empty());
    }
}

TEST_F(ExecRunnerTest, WordsKeepTheirBlanks)
{
    ASSERT_EQ(UPDATE_ExecWords({m_script, "a b", "\tc"}), 0);
    EXPECT_EQ(ReadFile(m_out), "[a b]\n[\tc]\n");

    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_ExecWords({m_script, std::string(64, 'w')}), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid argument: arg num 1 arg len 64\n");
    testing::internal::CaptureStdout();
    std::vector<std::string> many(31, "x");
    many[0] = m_script;
    EXPECT_EQ(UPDATE_ExecWords(many), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid argument: arg num 30 arg len 1\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_ExecWords({m_script, std::string(250, 'a'), std::string(250, 'b')}), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid argument: cmd len " +
                                                          std::to_string(m_script.size() + 502) + "\n");
}

int RunArgv(std::vector<std::string> words, std::string *pOutput)
{
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    int iRet = UPDATE_ExecArgv(argv.data());
    *pOutput = testing::internal::GetCapturedStdout();
    return iRet;
}

TEST(ExecArgvTest, ExitStatusAndSignal)
{
    std::string output;
    EXPECT_EQ(RunArgv({"/bin/sh", "-c", "exit 0"}, &output), 0);
    EXPECT_EQ(RunArgv({"/bin/sh", "-c", "exit 7"}, &output), 7);
    EXPECT_EQ(RunArgv({"/bin/sh", "-c", "exit 255"}, &output), 255);
    EXPECT_EQ(output, "");

    EXPECT_EQ(RunArgv({"/bin/sh", "-c", "kill -TERM $$"}, &output), -1);
    EXPECT_TRUE(output.find(" killed by signal 15\n") != std::string::npos) << output;
    EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
}

TEST(ExecArgvTest, StopAndContinueThenExitStatus)
{
    std::string output;
    // A background helper of the same shell wakes it up again; the shell
    // then lingers so that the continue is seen before the exit.
    EXPECT_EQ(RunArgv({"/bin/sh", "-c", "(sleep 0.2; kill -CONT $$) & kill -STOP $$; sleep 0.5; exit 3"}, &output),
              3);
    size_t ulStop = output.find(" stopped by signal 19\n");
    size_t ulCont = output.find(" continued by signal\n");
    ASSERT_NE(ulStop, std::string::npos) << output;
    ASSERT_NE(ulCont, std::string::npos) << output;
    EXPECT_LT(ulStop, ulCont);
    const std::string pid = output.substr(0, output.find(' '));
    EXPECT_EQ(output, pid + " stopped by signal 19\n" + pid + " continued by signal\n");
}

TEST(ExecArgvTest, FailedExecEndsWithOneAndLeavesTheParentsStreamsAlone)
{
    char szPath[] = "/tmp/exec_stream.XXXXXX";
    int iFd = mkstemp(szPath);
    ASSERT_GE(iFd, 0);
    FILE *pstFile = fdopen(iFd, "w");
    ASSERT_NE(pstFile, nullptr);
    fputs("pending", pstFile);  // still in the stream's buffer

    std::string output;
    // No search through PATH: a bare name is not found.
    EXPECT_EQ(RunArgv({"sh", "-c", "exit 0"}, &output), 1);
    EXPECT_EQ(output, "Failed to exe cmd No such file or directory\n");
    EXPECT_EQ(RunArgv({"/nonexistent/tool"}, &output), 1);
    EXPECT_EQ(output, "Failed to exe cmd No such file or directory\n");

    fclose(pstFile);
    EXPECT_EQ(ReadFile(szPath), "pending");
    unlink(szPath);
}

TEST(ExecCmd, StatusDecoding)
{
    struct {
        const char *cmd;
        int iRet;
    } cases[] = {
        {"true", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -KILL $$", -1}, {"kill -TERM $$", -1},
        {"/no/such/program 2>/dev/null", 127},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDATE_ExecCmd(c.cmd), c.iRet) << c.cmd;
    }
}

// Neither the log stream nor any other descriptor of the updater reaches the
// programs it starts, through the shell or without it.
TEST(Children, InheritOnlyTheStandardStreams)
{
    ASSERT_EQ(UPDATE_LogOpen("/var/log/update.log"), 0);
    UniqueFd plain(open("/tmp/plain", O_RDWR | O_CREAT, 0600));  // opened without close-on-exec
    ASSERT_TRUE(plain);
    int iLogFd = -1;
    for (int iFd = 3; iFd < 64; ++iFd) {
        char szLink[256] = {};
        std::string fdPath = "/proc/self/fd/" + std::to_string(iFd);
        ssize_t n = readlink(fdPath.c_str(), szLink, sizeof(szLink) - 1);
        if (n > 0 && std::string(szLink) == "/var/log/update.log") {
            iLogFd = iFd;
        }
    }
    ASSERT_GE(iLogFd, 3);
    for (int iFd : {iLogFd, plain.get()}) {
        std::string probe = "test ! -e /proc/$$/fd/" + std::to_string(iFd);
        EXPECT_EQ(UPDATE_ExecCmd(probe.c_str()), 0) << iFd;
        EXPECT_EQ(UPDATE_ExecWords({"/bin/sh", "-c", probe}), 0) << iFd;
    }
    UPDATE_LogClose();
}

// A tool's line is logged once, as it wrote it, after the log's prefix; the
// command that starts the package's updater leaves that updater's standard
// error its own, since it logs its tools' lines itself.
TEST(Children, ToolLinesLoggedOnceAsWritten)
{
    ASSERT_EQ(UPDATE_LogOpen("/var/log/update.log"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(UPDATE_ExecCmd("echo 'tool: said \033[2Kthis' >&2"), 0);
    EXPECT_EQ(UPDATE_ExecCmdKeeping("echo 'package updater: logged by itself' >&2", -1), 0);
    const std::string shown = testing::internal::GetCapturedStderr();
    UPDATE_LogClose();
    const std::string log = ReadFile("/var/log/update.log");
    unlink("/var/log/update.log");
    EXPECT_NE(log.find("]tool: said \\x1b[2Kthis\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("sh: "), std::string::npos) << log;
    EXPECT_EQ(log.find("package updater"), std::string::npos) << log;
    // Both reach the console: the tool's escaped, the other as it came.
    EXPECT_EQ(shown, "tool: said \\x1b[2Kthis\npackage updater: logged by itself\n");
}

// What a child gets of the caller's environment: the search paths of
// programs and libraries with only root's folders, the clock's zone and the
// language; nothing that changes how a program is loaded or a shell reads.
TEST(Children, EnvironmentKeepsPathsZoneAndLanguageOnly)
{
    ASSERT_EQ(mkdir("/tmp/open_lib", 0777), 0);
    ASSERT_EQ(chmod("/tmp/open_lib", 0777), 0);
    const struct {
        const char *pszName;
        const char *pszValue;
        const char *pszSeen;  // null: not passed on
    } cases[] = {
        {"LD_LIBRARY_PATH", "/tmp/open_lib:lib:/usr/lib:/nonexistent:/lib", "/usr/lib:/lib"},
        {"TZ", "CST-8", "CST-8"},
        {"LANG", "C.UTF-8", "C.UTF-8"},
        {"LC_TIME", "C", "C"},
        {"LC_ALL", "C.UTF-8", "C.UTF-8"},
        {"LD_PRELOAD", "/tmp/open_lib/x.so", nullptr},
        {"LD_AUDIT", "/tmp/open_lib/x.so", nullptr},
        {"LD_BIND_NOW", "1", nullptr},
        {"BASH_ENV", "/tmp/x", nullptr},
        {"ENV", "/tmp/x", nullptr},
        {"IFS", "/", nullptr},
        {"SOMETHING_ELSE", "x", nullptr},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(setenv(c.pszName, c.pszValue, 1), 0);
    }
    ASSERT_EQ(UPDATE_ExecWords({"/bin/sh", "-c", "/usr/bin/env > /tmp/child_env"}), 0);
    const std::string env = "\n" + ReadFile("/tmp/child_env");
    for (const auto &c : cases) {
        const std::string line = "\n" + std::string(c.pszName) + "=";
        if (c.pszSeen == nullptr) {
            EXPECT_EQ(env.find(line), std::string::npos) << c.pszName;
        } else {
            EXPECT_NE(env.find(line + c.pszSeen + "\n"), std::string::npos) << c.pszName << env;
        }
        unsetenv(c.pszName);
    }
    rmdir("/tmp/open_lib");
    unlink("/tmp/child_env");
}

TEST(ReadCmdLine, FirstLineOnly)
{
    char szLine[8];
    EXPECT_EQ(UPDATE_ReadCmdLine("printf 'one\ntwo\n'", szLine, sizeof(szLine)), 0);
    EXPECT_STREQ(szLine, "one\n");
    EXPECT_EQ(UPDATE_ReadCmdLine("echo 0123456789", szLine, sizeof(szLine)), 0);
    EXPECT_STREQ(szLine, "0123456");  // cut to the buffer
    EXPECT_EQ(UPDATE_ReadCmdLine("true", szLine, sizeof(szLine)), -2);
    EXPECT_STREQ(szLine, "");
}

}  // namespace
