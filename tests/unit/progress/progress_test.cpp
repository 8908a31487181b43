#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/io.h"
#include "common/paths.h"
#include "common/util.h"
#include "progress/progress.h"
#include "test_support.h"

namespace {

class DownloadFoldTest : public testing::Test {
protected:
    void SetUp() override
    {
        UPDATE_ResetProgress();
        UPDATE_ResetDownloadStat();
        std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
        strcpy(g_stDownloadStat.szSrcUrl, "http://127.0.0.1/Program.bin");
    }
    void TearDown() override
    {
        UPDATE_ResetDownloadStat();
        unlink(UPDATE_PATH_DOWNLOAD_STAT);
        UPDATE_ResetProgress();
    }
};

TEST_F(DownloadFoldTest, FoldsHealthyDownloadsOnly)
{
    struct {
        const char *stat;
        unsigned int value;
        const char *want;
        int iErr;
    } cases[] = {
        {"Stat:0,DownladRate:60", 40, "50", 0},
        {"Stat:1,DownladRate:0", 99, "49", 0},
        {"Stat:0,DownladRate:100", 100, "100", 0},
        {"Stat:0,DownladRate:60", 101, "101", -1},
        {"Stat:2,DownladRate:100", 40, "101", -1},
        {nullptr, 40, "101", -1},  // no status file: a failed download
    };
    for (const auto &c : cases) {
        UPDATE_ResetProgress();
        unlink(UPDATE_PATH_DOWNLOAD_STAT);
        if (c.stat != nullptr) {
            WriteFile(UPDATE_PATH_DOWNLOAD_STAT, c.stat);
        }
        testing::internal::CaptureStdout();
        UPDATE_SetRate(c.value);
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ReadFile(UPDATE_PATH_RATE), c.want) << (c.stat ? c.stat : "none") << " " << c.value;
        EXPECT_EQ(UPDATE_GetProgress().iErrCode, c.iErr);
        if (c.stat != nullptr && strncmp(c.stat, "Stat:2", 6) == 0) {
            EXPECT_EQ(console, "Download failed err is[2]\n");
        }
    }
}

// A poll of the record sees a failure only with its code: never the bare -1
// of the published 101 first.
TEST(SetFailed, CodeArrivesWithTheFailure)
{
    for (int iRun = 0; iRun < 2000; ++iRun) {
        UPDATE_ResetProgress();
        std::atomic<bool> bStarted{false};
        int iSeen = 0;
        std::thread poller([&] {
            bStarted = true;
            while ((iSeen = UPDATE_GetProgress().iErrCode) == 0) {
            }
        });
        while (!bStarted) {
        }
        UPDATE_SetFailed(-4);
        poller.join();
        ASSERT_EQ(iSeen, -4) << "run " << iRun;
    }
    EXPECT_EQ(ReadFile(UPDATE_PATH_RATE), "101");
    UPDATE_ResetProgress();
}

}  // namespace

namespace {

// The progress file is one file rewritten in place: a reader that keeps it
// open sees every value through its own descriptor, and what stood at the
// name before the run (here a second link of the name) is not written
// through.
TEST(RateFile, RewrittenInPlaceThroughTheRunsOwnFile)
{
    UPDATE_ResetProgress();
    unlink(UPDATE_PATH_RATE);
    WriteFile(UPDATE_PATH_RATE, "101");
    ASSERT_EQ(link(UPDATE_PATH_RATE, "/tmp/rate_other_name"), 0);
    UPDATE_PublishStart();
    EXPECT_EQ(ReadFile("/tmp/rate_other_name"), "101");
    UniqueFd reader(open(UPDATE_PATH_RATE, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader);
    char acText[8];
    for (unsigned int uiValue : {20u, 100u, 5u}) {
        UPDATE_SetRate(uiValue);
        const ssize_t lGot = pread(reader.get(), acText, sizeof(acText), 0);
        ASSERT_GT(lGot, 0);
        EXPECT_EQ(std::string(acText, static_cast<size_t>(lGot)), std::to_string(uiValue));
    }
    struct stat stInfo;
    ASSERT_EQ(lstat(UPDATE_PATH_RATE, &stInfo), 0);
    EXPECT_EQ(stInfo.st_mode & 07777, 0644u);
    EXPECT_EQ(stInfo.st_nlink, 1u);
    unlink("/tmp/rate_other_name");
    unlink(UPDATE_PATH_RATE);
    UPDATE_ResetProgress();
}

}  // namespace
