// The slave chip's generation boundary.
#include <gtest/gtest.h>

#include "common/util.h"
#include "flash/flash.h"
#include "package/package.h"

namespace {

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
        UPDATE_RUN_S stRun = {};
        UPDATE_CopyField(stRun.szLocalPub, c.pszDevice);
        UPDATE_CopyField(stRun.szImagePub, c.pszImage);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_NeedSlaveUbootUp(stRun), c.iUp) << c.pszDevice << " -> " << c.pszImage;
        EXPECT_EQ(UPDATE_NeedSlaveUbootDown(stRun), c.iDown) << c.pszDevice << " -> " << c.pszImage;
        testing::internal::GetCapturedStdout();
    }
}

}  // namespace
