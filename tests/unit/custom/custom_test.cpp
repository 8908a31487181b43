// The manufacturing information merge and the customization's commands
// (custom/custom.cpp). The full runs with the device tools are board
// scenarios (tests/board/test_custom.py).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/log.h"
#include "custom/custom.h"
#include "custom/custom_internal.h"
#include "test_support.h"

namespace {

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(ManuInfo, MergesTheDeviceIdentityLines)
{
    DeviceFiles root;
    root.Put("/proc/nvram", "DEVICE_SERIAL_NUMBER:SIM1\nMAC_ADDRESS:00:11:22:33:44:55\n");
    TempDir dir;
    const std::string longLine = "NOTE:" + std::string(1200, 'a') + "\n";
    const std::string nul("NAME:a\0b\n", 9);
    const std::string input = "DEVICE_SERIAL_NUMBER:ABC\n"
                              "OTHER_KEY:1\n"
                              "MAC_ADDRESS_2:xx\n"         // the key counts as MAC_ADDRESS
                              "BOARD_SERIAL_NUMBER:B7\n"   // /proc/nvram has no such line
                              "::DEVICE_SERIAL_NUMBER:y\n" // leading colons skipped
                              " MAC_ADDRESS:blank\n"       // keys start the line
                              "XMAC_ADDRESS:q\n"
                              "DEVICE_SERIAL_NUMBER\n" +   // no colon: the whole line is the key
                              longLine + nul + "LAST:no line end";
    WriteFile(dir / "in", input);
    CaptureStdout();
    ASSERT_EQ(UPDATE_AdaptManuInfo((dir / "in").c_str(), (dir / "out").c_str()), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(ReadFile(dir / "out"), "DEVICE_SERIAL_NUMBER:SIM1\n"
                                     "OTHER_KEY:1\n"
                                     "MAC_ADDRESS:00:11:22:33:44:55\n"
                                     "BOARD_SERIAL_NUMBER:B7\n"
                                     "DEVICE_SERIAL_NUMBER:SIM1\n"
                                     " MAC_ADDRESS:blank\n"
                                     "XMAC_ADDRESS:q\n"
                                     "DEVICE_SERIAL_NUMBER:SIM1\n" +
                                         longLine + nul + "LAST:no line end");
    EXPECT_EQ(ReadFile(dir / "in"), input);

    // The merge holds the device's identity: readable by root alone.
    struct stat stInfo;
    ASSERT_EQ(stat((dir / "out").c_str(), &stInfo), 0);
    EXPECT_EQ(stInfo.st_mode & 07777, 0600u);

    // An old result is replaced, not appended to, and a link in its place is
    // replaced, not written through.
    WriteFile(dir / "in", "OTHER_KEY:2\n");
    ASSERT_EQ(UPDATE_AdaptManuInfo((dir / "in").c_str(), (dir / "out").c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "out"), "OTHER_KEY:2\n");
    WriteFile(dir / "victim", "keep");
    ASSERT_EQ(unlink((dir / "out").c_str()), 0);
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "out").c_str()), 0);
    ASSERT_EQ(UPDATE_AdaptManuInfo((dir / "in").c_str(), (dir / "out").c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "victim"), "keep");
    EXPECT_EQ(ReadFile(dir / "out"), "OTHER_KEY:2\n");
}

TEST(ManuInfo, MissingInputOrUnwritableOutputFails)
{
    TempDir dir;
    const std::string in = dir / "in", out = dir / "out";
    CaptureStdout();
    EXPECT_EQ(UPDATE_AdaptManuInfo(in.c_str(), out.c_str()), -1);
    EXPECT_EQ(GetCapturedStdout(), "Read MaunInfoFile: " + in + " failed\n");
    EXPECT_NE(access(out.c_str(), F_OK), 0);

    WriteFile(in, "A:1\n");
    const std::string noDir = dir / "none/out";
    CaptureStdout();
    EXPECT_EQ(UPDATE_AdaptManuInfo(in.c_str(), noDir.c_str()), -1);
    EXPECT_EQ(GetCapturedStdout(), "Write MaunInfoFile: " + noDir + " failed\n");
}

// A command that would not fit its 512-byte buffer is refused, never cut.
TEST(CustomCommands, TooLongForTheBufferIsRefused)
{
    TempDir dir;
    std::string deep = dir.path();
    while (deep.size() < UPDATE_CUSTOM_CMD_SIZE) {
        deep += "/" + std::string(100, 'd');
    }
    ASSERT_EQ(std::system(("mkdir -p '" + deep + "'").c_str()), 0);
    const std::string cfg = deep + "/cfginfo.txt", archive = deep + "/custom.zip";
    WriteFile(cfg, "@@\r\n$$\r\n");
    WriteFile(archive, ReadFile(cfg));
    ASSERT_EQ(UPDATE_LogOpen("/var/log/update.log"), 0);
    EXPECT_EQ(UPDATE_LoadCfgInfo(cfg.c_str()), -1);
    EXPECT_EQ(UPDATE_LoadCustom(archive.c_str()), -1);
    UPDATE_LogClose();
    std::string log = ReadFile("/var/log/update.log");
    EXPECT_THAT(log, HasSubstr("does not fit its 512-byte buffer, not run."));
    EXPECT_THAT(log, HasSubstr("tar file " + archive + " failed."));
    EXPECT_THAT(log, testing::Not(HasSubstr("loadtools")));
    EXPECT_NE(access("/tmp/oem", F_OK), 0);
}

}  // namespace
