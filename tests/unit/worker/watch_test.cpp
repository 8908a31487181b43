// The worker thread and the watch over it: the watch ends on the worker's
// return, whatever the worker has published before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/paths.h"
#include "common/request.h"
#include "progress/progress.h"
#include "test_support.h"
#include "worker/worker.h"

namespace {

// The worker's procedure waits at a gate that the test opens, and returns
// the scripted result.
std::mutex g_gateMutex;
std::condition_variable g_gateOpened;
bool g_bGateOpen = false;
int g_iProcedureResult = 0;

int GatedProcedure(const UPDATE_OPTION_S *)
{
    std::unique_lock<std::mutex> lock(g_gateMutex);
    g_gateOpened.wait(lock, [] { return g_bGateOpen; });
    return g_iProcedureResult;
}

void OpenGate()
{
    {
        std::lock_guard<std::mutex> lock(g_gateMutex);
        g_bGateOpen = true;
    }
    g_gateOpened.notify_all();
}

// The watch's pause counts the polls and, at the given poll, plays the
// worker's reports and lets it return (then waits for that return), so
// that a watch of ten minutes takes no time.
struct Script {
    int iPolls = 0;
    int iAt = -1;
    void (*pfnReports)() = nullptr;
};
Script g_script;

void ScriptedPause(UPDATE_WORKER_S &stWorker, std::unique_lock<std::mutex> &lock)
{
    ++g_script.iPolls;
    if (g_script.iPolls != g_script.iAt) {
        return;
    }
    lock.unlock();
    if (g_script.pfnReports != nullptr) {
        g_script.pfnReports();
    }
    OpenGate();
    lock.lock();
    UPDATE_WatchPause(stWorker, lock, std::chrono::seconds(60));
}

class WatchTest : public testing::Test {
protected:
    void SetUp() override
    {
        UPDATE_ResetProgress();
        UPDATE_ResetDownloadStat();
        g_script = Script();
        g_bGateOpen = false;
        g_iProcedureResult = 0;
        m_pfnOld = UPDATE_SetWatchPause(ScriptedPause);
        ASSERT_EQ(UPDATE_StartWorker(GatedProcedure, std::make_shared<UPDATE_OPTION_S>(), &m_worker), 0);
    }
    void TearDown() override
    {
        OpenGate();
        // Joined once it has returned.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!UPDATE_EndWorker(*m_worker) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        UPDATE_SetWatchPause(m_pfnOld);
        UPDATE_ResetProgress();
    }
    int Watch()
    {
        testing::internal::CaptureStdout();
        int iRet = UPDATE_Watch(*m_worker);
        m_console = testing::internal::GetCapturedStdout();
        return iRet;
    }
    UPDATE_WATCH_PAUSE_FN m_pfnOld = nullptr;
    UPDATE_WorkerPtr m_worker;
    std::string m_console;
};

// 100 or done, published before the worker's last steps, do not end the
// watch; a failure ends it with its code once the worker returned.
TEST_F(WatchTest, EndsOnTheWorkersReturn)
{
    struct {
        const char *pszCase;
        void (*pfnReports)();
        int iProcedure;
        int iResult;
        const char *pszRate;
    } cases[] = {
        {"100, then the record file", [] { UPDATE_SetRate(100); }, 0, 0, "100"},
        {"done (check-only)", [] { UPDATE_SetStatus(0, 0, 1); }, 0, 0, nullptr},
        {"failure -4", [] { UPDATE_SetFailed(-4); }, -4, -4, "101"},
        {"failure without a code", [] { UPDATE_SetFailed(0); }, -4, -1, "101"},
        {"a result never published", nullptr, -2, -2, nullptr},
    };
    for (const auto &c : cases) {
        TearDown();
        SetUp();
        (void)unlink(UPDATE_PATH_RATE);
        g_iProcedureResult = c.iProcedure;
        if (c.pfnReports != nullptr && c.iResult == 0) {
            c.pfnReports();  // published at once: no end yet
            g_script.iAt = 3;
        } else {
            g_script.pfnReports = c.pfnReports;
            g_script.iAt = 2;
        }
        EXPECT_EQ(Watch(), c.iResult) << c.pszCase;
        EXPECT_EQ(g_script.iPolls, g_script.iAt) << c.pszCase;
        EXPECT_TRUE(UPDATE_EndWorker(*m_worker)) << c.pszCase;
        EXPECT_EQ(m_console, c.iResult == 0 ? std::string("Begin to start watch!\n")
                                            : "Begin to start watch!\nerr:" + std::to_string(c.iResult) + "!\n")
            << c.pszCase;
        if (c.pszRate != nullptr) {
            EXPECT_EQ(ReadFile(UPDATE_PATH_RATE), c.pszRate) << c.pszCase;
        }
    }
}

TEST_F(WatchTest, StallsAfter601PollsWithoutRise)
{
    EXPECT_EQ(Watch(), -5);
    EXPECT_EQ(g_script.iPolls, 601);
    // The worker still runs: it is not joined.
    EXPECT_FALSE(UPDATE_EndWorker(*m_worker));
    // Published as a failure, which a worker still running cannot cover.
    EXPECT_EQ(ReadFile(UPDATE_PATH_RATE), "101");
    EXPECT_EQ(UPDATE_GetProgress().iErrCode, -5);
    UPDATE_SetRate(100);
    EXPECT_EQ(ReadFile(UPDATE_PATH_RATE), "101");

    struct {
        const char *pszCase;
        int iAt;
        unsigned uiValue;
        int iPolls;
    } cases[] = {
        {"20 at the second poll, then nothing", 1, 20, 2 + 601},
        {"a report of the same value is no rise", 300, 0, 601},
    };
    for (const auto &c : cases) {
        TearDown();
        SetUp();
        static unsigned s_uiValue;
        s_uiValue = c.uiValue;
        // The value comes from the pause at the given poll; the worker never
        // returns during the watch.
        static int s_iAt;
        s_iAt = c.iAt;
        UPDATE_SetWatchPause([](UPDATE_WORKER_S &, std::unique_lock<std::mutex> &lock) {
            if (++g_script.iPolls == s_iAt) {
                lock.unlock();
                UPDATE_SetRate(s_uiValue);
                lock.lock();
            }
        });
        EXPECT_EQ(Watch(), -5) << c.pszCase;
        EXPECT_EQ(g_script.iPolls, c.iPolls) << c.pszCase;
    }
}

// The worker's return ends the watch's pause at once: with pauses of two
// minutes, only the wake can end the watch before the test's deadline of
// one. The worker returns once the watch is in its pause.
std::mutex g_pausing;
std::condition_variable g_pausingSeen;
bool g_bPausing = false;

void LongPause(UPDATE_WORKER_S &stWorker, std::unique_lock<std::mutex> &lock)
{
    {
        std::lock_guard<std::mutex> seen(g_pausing);
        g_bPausing = true;
    }
    g_pausingSeen.notify_all();
    UPDATE_WatchPause(stWorker, lock, std::chrono::minutes(2));
}

TEST_F(WatchTest, TheWorkersReturnWakesThePause)
{
    UPDATE_SetWatchPause(LongPause);
    g_bPausing = false;
    testing::internal::CaptureStdout();
    // A watch that sleeps through the end is left behind, not waited for.
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> watch = result->get_future();
    UPDATE_WorkerPtr worker = m_worker;
    std::thread([result, worker] { result->set_value(UPDATE_Watch(*worker)); }).detach();
    {
        std::unique_lock<std::mutex> seen(g_pausing);
        ASSERT_TRUE(g_pausingSeen.wait_for(seen, std::chrono::seconds(60), [] { return g_bPausing; }));
    }
    UPDATE_SetRate(100);
    OpenGate();
    const bool bEnded = watch.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(bEnded) << "the watch slept through the worker's return";
    EXPECT_EQ(watch.get(), 0);
}

// The worker's end is its thread's end: once the run's end has it, what the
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

TEST(Worker, ItsThreadIsGoneOnceEnded)
{
    const UPDATE_WATCH_PAUSE_FN pfnOld = UPDATE_SetWatchPause(nullptr);
    for (int iRun = 1; iRun <= 50; ++iRun) {
        UPDATE_WorkerPtr worker;
        ASSERT_EQ(UPDATE_StartWorker(ProcedureWithThreadState, std::make_shared<UPDATE_OPTION_S>(), &worker), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_Watch(*worker), 0);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(UPDATE_EndWorker(*worker));
        ASSERT_EQ(g_iThreadStateFreed, iRun);
    }
    UPDATE_SetWatchPause(pfnOld);
}

}  // namespace
