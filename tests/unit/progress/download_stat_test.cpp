// The download status file (progress/download_stat.cpp).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/paths.h"
#include "common/util.h"
#include "progress/progress.h"
#include "test_support.h"

namespace {
// The status file holds exactly the last text written, and nothing else.
TEST(DownloadStat, RewrittenWhole)
{
    UPDATE_ResetDownloadStat();
    {
        std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
        g_stDownloadStat.ulStat = 0;
        g_stDownloadStat.ulRate = 95;
    }
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(ReadFile(UPDATE_PATH_DOWNLOAD_STAT), "Stat:0,DownladRate:95");
    {
        std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
        g_stDownloadStat.ulRate = 5;
    }
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(ReadFile(UPDATE_PATH_DOWNLOAD_STAT), "Stat:0,DownladRate:5");
    unsigned int uiRate = 99, uiStat = 99;
    UPDATE_ReadDownloadStat(&uiRate, &uiStat);
    EXPECT_EQ(uiRate, 5u);
    EXPECT_EQ(uiStat, 0u);
    unlink(UPDATE_PATH_DOWNLOAD_STAT);
    UPDATE_ReadDownloadStat(&uiRate, &uiStat);
    EXPECT_EQ(uiStat, 4u);
    EXPECT_EQ(uiRate, 0u);
}

}  // namespace
