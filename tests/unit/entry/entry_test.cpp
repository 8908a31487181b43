#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/log.h"
#include "entry/entry.h"
#include "flash/flash.h"
#include "test_support.h"

namespace {

std::string Report(uint16_t usUpdateType)
{
    UPDATE_OPTION_S stOption{};
    stOption.usUpdateType = usUpdateType;
    testing::internal::CaptureStdout();
    UPDATE_ReportResult(&stOption);
    return testing::internal::GetCapturedStdout();
}

TEST(ReportResult, Table)
{
    // The full set gives one line for everything, also with the U-Boot bit added, but nothing at
    // all once the updater bit is in it. Smaller sets give a line per component in a fixed order:
    // uImage comes before uboot. The TV configuration bit adds no line.
    struct {
        uint16_t usType;
        const char *want;
    } cases[] = {
        {UPDATE_COMP_ALL | UPDATE_COMP_UPDATER, ""},
        {UPDATE_COMP_ALL, "update all success!\n"},
        {UPDATE_COMP_ALL | UPDATE_COMP_UBOOT, "update all success!\n"},
        {UPDATE_COMP_UIMAGE | UPDATE_COMP_UBOOT, "update uImage success!\nupdate uboot success!\n"},
        {UPDATE_COMP_PROGRAM | UPDATE_COMP_CONFIG | UPDATE_COMP_BOOTLOGO,
         "update program success!\nupdate config success!\nupdate bootlogo success!\n"},
        {UPDATE_COMP_ACTIVEX | UPDATE_COMP_OEM, "update activex success!\nupdate oem success!\n"},
        {UPDATE_COMP_SLAVE_UBOOT | UPDATE_COMP_SLAVE_KERNEL | UPDATE_COMP_SLAVE_PROGRAM | UPDATE_COMP_TVCONFIG,
         "update slave_uboot success!\nupdate slave_kernel success!\nupdate slave_program success!\n"},
    };
    for (const auto &c : cases) {
        // The failing set is printed in hex, where its bits can be read off.
        EXPECT_EQ(Report(c.usType), c.want) << std::hex << c.usType;
    }
}

TEST(LogStart, PasswordNeverWritten)
{
    TempDir dir;
    ASSERT_EQ(UPDATE_LogOpen((dir / "update.log").c_str()), 0);

    Argv args = {"update", "-ftp", "1.2.3.4", "all", "-p", "s3cr3t", "-password", "t0p;s3cr3t", "-u", "bob"};
    UPDATE_OPTION_S stOption{};
    char szPassOn[UPDATE_PASS_ON_SIZE] = {};
    ASSERT_EQ(UPDATE_ParseOption(args.argc(), args.argv(), &stOption, szPassOn), 0);
    ASSERT_STREQ(stOption.szPassword, "t0p;s3cr3t");

    testing::internal::CaptureStdout();
    UPDATE_LogStart(args.argc(), args.argv(), &stOption);
    std::string console = testing::internal::GetCapturedStdout();
    UPDATE_LogClose();
    std::string log = ReadFile(dir / "update.log");

    EXPECT_EQ(console, "Start update process: update -ftp 1.2.3.4 all -p ****** -password ****** -u bob \n");
    EXPECT_NE(log.find("]Start update process: update -ftp 1.2.3.4 all -p ****** -password ****** -u bob \n"),
              std::string::npos);
    EXPECT_NE(log.find("]TransType:1, UpdateType:227, ForceFlag:0, remote:1.2.3.4, user:bob, password:******\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(console.find("s3cr3t"), std::string::npos);
}

// A word of the command line cannot forge a line of the log: its control
// characters are written escaped.
TEST(LogStart, ControlCharactersEscaped)
{
    ASSERT_EQ(UPDATE_LogOpen("/var/log/update.log"), 0);
    Argv args = {"update", "-tftp", "1.2.3.4", "all", "x\n2026-01-01 00:00:00[forged.cpp 1]fake\tline\x01"};
    UPDATE_OPTION_S stOption{};
    char szPassOn[UPDATE_PASS_ON_SIZE] = {};
    UPDATE_ParseOption(args.argc(), args.argv(), &stOption, szPassOn);
    testing::internal::CaptureStdout();
    UPDATE_LogStart(args.argc(), args.argv(), &stOption);
    std::string console = testing::internal::GetCapturedStdout();
    UPDATE_LogClose();
    std::string log = ReadFile("/var/log/update.log");
    EXPECT_EQ(console,
              "Start update process: update -tftp 1.2.3.4 all "
              "x\\n2026-01-01 00:00:00[forged.cpp 1]fake\\tline\\x01 \n");
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00[forged"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

}  // namespace

namespace {

// Every user can read a process's command line: the password leaves the
// argument vector as soon as it is parsed, whichever run follows.
TEST(Entry, PasswordIsWipedFromTheArgumentVector)
{
    // A word to pass on and a refused address: a hand-over run that ends at
    // the address check, before anything is fetched (on a board).
    DeviceFiles files;
    files.Put("/proc/board_type", "NVR-HI3536-16CH\n");
    Argv args = {"update", "-ftp", "x", "-u", "bob", "-p", "s3cr3t", "W", "-password", "more"};
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_Main(args.argc(), args.argv()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid remote address: x\n");
    const std::vector<std::string> seen(args.argv(), args.argv() + args.argc());
    EXPECT_EQ(seen, std::vector<std::string>({"update", "-ftp", "x", "-u", "bob", "-p", "", "W", "-password", ""}));
    // The words keep their room, all of it cleared.
    EXPECT_EQ(std::string(args.argv()[6], 6), std::string(6, '\0'));
}

}  // namespace
