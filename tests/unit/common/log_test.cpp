/*
 * Runs the logging macros against a log file in a temporary folder and compares what reaches the
 * file with what reaches standard output. Capture does one such round and StripPrefix removes the
 * changing time and line number, so the tables can hold fixed text. The open log is state shared
 * by the whole process, so a test that opens it closes it again.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/log.h"
#include "test_support.h"

namespace {

struct Written {
    std::string log;
    std::string console;
};

// Runs write with a fresh log open and returns both outputs. The log is closed before it is read,
// so buffered text is in the file, and the folder lives until the result is built.
template <typename F>
Written Capture(F write)
{
    TempDir dir;
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // one.
    EXPECT_EQ(UPDATE_LogOpen((dir / "update.log").c_str()), 0);
    testing::internal::CaptureStdout();
    write();
    std::string console = testing::internal::GetCapturedStdout();
    UPDATE_LogClose();
    return {ReadFile(dir / "update.log"), console};
}

// Drops the "date time[file line]" prefix of every log line.
std::string StripPrefix(const std::string &log)
{
    // The pattern holds this source file's name, so renaming the file breaks the comparisons.
    static const std::regex prefix(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[log_test\.cpp \d+\])");
    return std::regex_replace(log, prefix, "");
}

TEST(Log, LinePrefix)
{
    Written w = Capture([] { UPDATE_LOG("hello %d", 5); });
    EXPECT_TRUE(std::regex_match(w.log, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[log_test\.cpp \d+\]hello 5\n)")))
        << w.log;
    EXPECT_EQ(w.console, "hello 5\n");
}

TEST(Log, LineEndsAndRouting)
{
    // The writers are plain function pointers, so their lambdas cannot capture. A line end is
    // judged by the format string: "%s" with "x\n" still gets one added, giving two.
    struct {
        const char *name;
        void (*write)();
        const char *log;
        const char *console;
    } cases[] = {
        {"end added", [] { UPDATE_LOG("a"); }, "a\n", "a\n"},
        {"own end kept", [] { UPDATE_LOG("a\n"); }, "a\n", "a\n"},
        {"two ends kept", [] { UPDATE_LOG("a\n\n"); }, "a\n\n", "a\n\n"},
        {"value's end does not count", [] { UPDATE_LOG("%s", "x\n"); }, "x\n\n", "x\n\n"},
        {"no end", [] { UPDATE_LOG_NOLF("a"); UPDATE_LOG("b"); }, "ab\n", "ab\n"},
        {"log only", [] { UPDATE_LOG_FILE("f"); }, "f\n", ""},
        {"log only without end", [] { UPDATE_LOG_FILE_NOLF("f"); }, "f", ""},
        {"console only", [] { UPDATE_PRINT("c"); }, "", "c\n"},
        {"console only without end", [] { UPDATE_PRINT_NOLF("c"); }, "", "c"},
        {"url credentials masked", [] { UPDATE_LOG("get %s", "https://u:pw@h/p?t=x"); },
         "get https://******@h/p?t=******\n", "get https://******@h/p?t=******\n"},
    };
    for (const auto &c : cases) {
        Written w = Capture(c.write);
        EXPECT_EQ(StripPrefix(w.log), c.log) << c.name;
        EXPECT_EQ(w.console, c.console) << c.name;
    }
}

TEST(Log, ClosedStreamWritesConsoleOnly)
{
    // Makes the test independent of what ran before it.
    UPDATE_LogClose();
    testing::internal::CaptureStdout();
    UPDATE_LOG_FILE("nowhere");
    UPDATE_LOG("console");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "console\n");
    EXPECT_FALSE(UPDATE_LogIsOpen());
}

TEST(Log, AppendsToAnExistingLog)
{
    TempDir dir;
    WriteFile(dir / "update.log", "old\n");
    ASSERT_EQ(UPDATE_LogOpen((dir / "update.log").c_str()), 0);
    UPDATE_LOG_FILE("new");
    UPDATE_LogClose();
    // The old line has no prefix, and only the new one had any to strip.
    EXPECT_EQ(StripPrefix(ReadFile(dir / "update.log")), "old\nnew\n");
    EXPECT_EQ(UPDATE_LogOpen((dir / "no/such/dir/update.log").c_str()), -1);
}

}  // namespace
