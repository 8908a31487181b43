/*
 * Replaces entries under /proc with chosen text and checks what the device getters make of it:
 * board type, U-Boot version, root file system kind and number of MTD lines. The getters take no
 * path, so the tests write at the real absolute paths and need a root where /proc can be written.
 * Each test sets up its own entries and also covers the entry being absent.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "common/device.h"
#include "test_support.h"

namespace {

TEST(ProcFacts, BoardTypeAndUbootVersion)
{
    DeviceFiles root;
    char szText[UPDATE_PROC_TEXT_LEN];
    root.Put("/proc/board_type", "DVC-M430-Z08@64-K\nsecond line\n");
    root.Put("/proc/uboot_rev", "U-Boot 2010.06 (r1)\n");
    EXPECT_EQ(UPDATE_GetBoardType(szText, sizeof(szText)), 0);
    EXPECT_STREQ(szText, "DVC-M430-Z08@64-K");
    EXPECT_EQ(UPDATE_GetUbootVersion(szText, sizeof(szText)), 0);
    EXPECT_STREQ(szText, "U-Boot 2010.06 (r1)");

    // no line end: every character is kept; a long line is cut to the buffer
    root.Put("/proc/board_type", "NOLF");
    UPDATE_GetBoardType(szText, sizeof(szText));
    EXPECT_STREQ(szText, "NOLF");
    // Of the 300 characters 127 remain, as the last byte of the buffer holds the ending NUL.
    root.Put("/proc/board_type", std::string(300, 'b') + "\n");
    UPDATE_GetBoardType(szText, sizeof(szText));
    EXPECT_EQ(std::string(szText), std::string(127, 'b'));

    // missing or empty entries read as "Unknown"
    root.Put("/proc/board_type", "");
    // The buffer still holds the 127 characters from before, so this also shows that a failing
    // getter overwrites old text.
    EXPECT_EQ(UPDATE_GetBoardType(szText, sizeof(szText)), -1);
    EXPECT_STREQ(szText, "Unknown");
    root.Remove("/proc/uboot_rev");
    EXPECT_EQ(UPDATE_GetUbootVersion(szText, sizeof(szText)), -1);
    EXPECT_STREQ(szText, "Unknown");
}

TEST(ProcFacts, RootFileSystemProbes)
{
    DeviceFiles root;
    // The probes return 0 for "named" and -1 for "not named", so their results must not be used as
    // booleans. They look at the whole line, not just at rootfstype=: in the fifth row data=jffs2
    // is enough for a 0. UBI has no probe here; it is the kind left when the three others fail.
    struct {
        const char *pszCmdline;
        int iYaffs2, iJffs2, iSquashfs;
        UPDATE_ROOT_FS_E eKind;
    } cases[] = {
        {"mem=256M console=ttyAMA0 root=/dev/mtdblock4 rootfstype=yaffs2\n", 0, -1, -1, UPDATE_ROOT_FS_YAFFS2},
        {"root=/dev/mtdblock4 rootfstype=jffs2 rw\n", -1, 0, -1, UPDATE_ROOT_FS_JFFS2},
        {"root=/dev/mtdblock4 rootfstype=squashfs\n", -1, -1, 0, UPDATE_ROOT_FS_SQUASHFS},
        {"ubi.mtd=4 root=ubi0:rootfs rootfstype=ubifs\n", -1, -1, -1, UPDATE_ROOT_FS_UBI},
        // the first named kind wins, in the order yaffs2, jffs2, squashfs
        {"rootfstype=squashfs data=jffs2\n", -1, 0, 0, UPDATE_ROOT_FS_JFFS2},
        {"rootfstype=jffs2 old=yaffs2\n", 0, 0, -1, UPDATE_ROOT_FS_YAFFS2},
        // only the first line counts
        {"console=ttyAMA0\nrootfstype=yaffs2\n", -1, -1, -1, UPDATE_ROOT_FS_UBI},
    };
    for (const auto &c : cases) {
        // Rewritten for every row, so a getter that kept its first answer would fail from the
        // second row on.
        root.Put("/proc/cmdline", c.pszCmdline);
        EXPECT_EQ(UPDATE_IsRootFsYaffs2(), c.iYaffs2) << c.pszCmdline;
        EXPECT_EQ(UPDATE_IsRootFsJffs2(), c.iJffs2) << c.pszCmdline;
        EXPECT_EQ(UPDATE_IsRootFsSquashfs(), c.iSquashfs) << c.pszCmdline;
        EXPECT_EQ(UPDATE_GetRootFs(), c.eKind) << c.pszCmdline;
    }
    // An unreadable command line names no kind: a UBI root.
    root.Remove("/proc/cmdline");
    EXPECT_EQ(UPDATE_IsRootFsYaffs2(), -1);
    EXPECT_EQ(UPDATE_IsRootFsJffs2(), -1);
    EXPECT_EQ(UPDATE_IsRootFsSquashfs(), -1);
    EXPECT_EQ(UPDATE_GetRootFs(), UPDATE_ROOT_FS_UBI);
}

TEST(MtdCount, LinesBeginningWithMtd)
{
    unlink("/proc/mtd");
    // mtd0, mtd1 and mtd12 make 3. The "mtd" behind 600 x's sits inside a line; a reader that
    // takes long lines in pieces must not count a later piece as a new line.
    WriteFile("/proc/mtd", "dev:    size   erasesize  name\nmtd0: 08000000 00020000 \"chip\"\nmtd1: 000c0000 00020000 "
                           "\"uboot\"\n" + std::string(600, 'x') + "mtd is no line start\nmtd12: 1 2 \"rest\"\n");
    EXPECT_EQ(UPDATE_GetMtdCount(), 3);
    unlink("/proc/mtd");
    // Captured and dropped, so that anything printed about the missing file stays out of the test
    // output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetMtdCount(), 0);
    testing::internal::GetCapturedStdout();
}

}  // namespace
