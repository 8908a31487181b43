// The answer of the console confirmation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "worker/worker.h"

namespace {

std::string Answer(const std::string &input)
{
    int aiPipe[2];
    EXPECT_EQ(pipe(aiPipe), 0);
    EXPECT_EQ(write(aiPipe[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(aiPipe[1]);
    int iSaved = dup(STDIN_FILENO);
    dup2(aiPipe[0], STDIN_FILENO);
    close(aiPipe[0]);
    char szBuf[512];
    memset(szBuf, 'Z', sizeof(szBuf));
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_ReadLine(szBuf), 0);
    testing::internal::GetCapturedStdout();
    dup2(iSaved, STDIN_FILENO);
    close(iSaved);
    return szBuf;
}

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
    EXPECT_EQ(Answer(longer + "\r"), std::string(511, 'a'));
}

}  // namespace
