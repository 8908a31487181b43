#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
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

// The watch's pause is replaced by a step of a scripted worker: the pause
// counts the polls and plays the worker's reports at given polls.
struct Script {
    int iSleeps = 0;
    int iAt = -1;
    void (*pfnAct)() = nullptr;
};
Script g_script;

void ScriptedPause(std::unique_lock<std::mutex> &lock)
{
    lock.unlock();
    ++g_script.iSleeps;
    if (g_script.iSleeps == g_script.iAt && g_script.pfnAct != nullptr) {
        g_script.pfnAct();
    }
    lock.lock();
}

class WatchTest : public testing::Test {
protected:
    void SetUp() override
    {
        UPDATE_ResetProgress();
        UPDATE_ResetDownloadStat();
        g_script = Script();
        m_pfnOld = UPDATE_SetWatchPause(ScriptedPause);
    }
    void TearDown() override
    {
        UPDATE_SetWatchPause(m_pfnOld);
        UPDATE_ResetProgress();
    }
    int Watch()
    {
        testing::internal::CaptureStdout();
        int iRet = UPDATE_Watch();
        m_console = testing::internal::GetCapturedStdout();
        return iRet;
    }
    UPDATE_WATCH_PAUSE_FN m_pfnOld = nullptr;
    std::string m_console;
};

TEST_F(WatchTest, EndsOnCompletionOrDone)
{
    g_script.iAt = 3;
    g_script.pfnAct = [] { UPDATE_SetRate(100); };
    EXPECT_EQ(Watch(), 0);
    EXPECT_EQ(g_script.iSleeps, 3);
    EXPECT_EQ(ReadFile(UPDATE_PATH_RATE), "100");
    EXPECT_EQ(m_console, "Begin to start watch!\n");

    UPDATE_ResetProgress();
    g_script = Script();
    UPDATE_SetStatus(0, 0, 1);  // check-only worker
    EXPECT_EQ(Watch(), 0);
    EXPECT_EQ(g_script.iSleeps, 0);
}

TEST_F(WatchTest, ReportsErrorsBeforeCompletion)
{
    UPDATE_SetRate(100);
    UPDATE_SetFailed(-4);
    EXPECT_EQ(ReadFile(UPDATE_PATH_RATE), "101");
    EXPECT_EQ(Watch(), -4);
    EXPECT_EQ(m_console, "Begin to start watch!\nerr:-4!\n");

    // A failure stays: later progress does not clear it.
    UPDATE_SetRate(50);
    EXPECT_EQ(UPDATE_GetProgress().iErrCode, -4);

    UPDATE_ResetProgress();
    UPDATE_SetFailed(0);
    EXPECT_EQ(Watch(), -1);
}

TEST_F(WatchTest, StallsAfter601PollsWithoutRise)
{
    EXPECT_EQ(Watch(), -5);
    EXPECT_EQ(g_script.iSleeps, 601);
    // Published as a failure, which a worker still running cannot cover.
    EXPECT_EQ(ReadFile(UPDATE_PATH_RATE), "101");
    EXPECT_EQ(UPDATE_GetProgress().iErrCode, -5);
    UPDATE_SetRate(100);
    EXPECT_EQ(ReadFile(UPDATE_PATH_RATE), "101");

    // 20 seen at the second poll, then nothing: 601 idle polls after it.
    UPDATE_ResetProgress();
    g_script = Script();
    g_script.iAt = 1;
    g_script.pfnAct = [] { UPDATE_SetRate(20); };
    EXPECT_EQ(Watch(), -5);
    EXPECT_EQ(g_script.iSleeps, 2 + 601);

    // A report of the same value is no rise.
    UPDATE_ResetProgress();
    g_script = Script();
    g_script.iAt = 300;
    g_script.pfnAct = [] { UPDATE_SetRate(0); };
    EXPECT_EQ(Watch(), -5);
    EXPECT_EQ(g_script.iSleeps, 601);
}

// The end of the worker ends the watch's pause at once: with pauses of two
// minutes, only the wake can end the watch before the test's deadline of
// one. The report comes once the watch is in its pause.
std::mutex g_pausing;
std::condition_variable g_pausingSeen;
bool g_bPausing = false;

void LongPause(std::unique_lock<std::mutex> &lock)
{
    {
        std::lock_guard<std::mutex> seen(g_pausing);
        g_bPausing = true;
    }
    g_pausingSeen.notify_all();
    UPDATE_WatchPause(lock, std::chrono::minutes(2));
}

TEST_F(WatchTest, TheWorkersEndWakesThePause)
{
    UPDATE_SetWatchPause(LongPause);
    struct {
        const char *pszEnd;
        void (*pfnEnd)();
        int iResult;
    } cases[] = {
        {"rate 100", [] { UPDATE_SetRate(100); }, 0},
        {"done", [] { UPDATE_SetStatus(0, 0, 1); }, 0},
        {"failure", [] { UPDATE_SetFailed(-4); }, -4},
    };
    for (const auto &c : cases) {
        UPDATE_ResetProgress();
        g_bPausing = false;
        testing::internal::CaptureStdout();
        // A watch that sleeps through the end is left behind, not waited for.
        auto result = std::make_shared<std::promise<int>>();
        std::future<int> watch = result->get_future();
        std::thread([result] { result->set_value(UPDATE_Watch()); }).detach();
        {
            std::unique_lock<std::mutex> seen(g_pausing);
            ASSERT_TRUE(g_pausingSeen.wait_for(seen, std::chrono::seconds(60), [] { return g_bPausing; }))
                << c.pszEnd;
        }
        std::thread worker(c.pfnEnd);
        worker.join();
        const bool bEnded = watch.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(bEnded) << c.pszEnd << ": the watch slept through the worker's end";
        EXPECT_EQ(watch.get(), c.iResult) << c.pszEnd;
    }
}

class DownloadFoldTest : public WatchTest {
protected:
    void SetUp() override
    {
        WatchTest::SetUp();
        std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
        strcpy(g_stDownloadStat.szSrcUrl, "http://127.0.0.1/Program.bin");
    }
    void TearDown() override
    {
        UPDATE_ResetDownloadStat();
        unlink(UPDATE_PATH_DOWNLOAD_STAT);
        WatchTest::TearDown();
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

// The worker's end is its thread's end: once the wait returns, what the
// thread kept for itself (a TLS library's state torn down at thread exit)
// is gone, so the process's exit handlers never run beside it.
std::atomic<int> g_iThreadStateFreed{0};
struct ThreadState {
    ~ThreadState() { ++g_iThreadStateFreed; }
};

int ProcedureWithThreadState(const UPDATE_OPTION_S *)
{
    thread_local ThreadState stState;
    (void)&stState;
    return 0;
}

TEST(Worker, ItsThreadIsGoneWhenTheWaitReturns)
{
    for (int iRun = 1; iRun <= 50; ++iRun) {
        UPDATE_WorkerPtr worker;
        ASSERT_EQ(UPDATE_StartWorker(ProcedureWithThreadState, std::make_shared<UPDATE_OPTION_S>(), &worker), 0);
        UPDATE_WaitWorkerEnd(worker);
        ASSERT_EQ(g_iThreadStateFreed, iRun);
    }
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
