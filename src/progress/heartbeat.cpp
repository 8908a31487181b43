// The status document's sources of bytes done and its heartbeat thread.
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/io.h"
#include "common/process.h"
#include "common/util.h"
#include "progress/progress.h"
#include "progress/status_internal.h"

namespace {

// The heartbeat wakes this often.
constexpr auto BEAT_PERIOD = std::chrono::milliseconds(500);

// The bytes read so far by the program now running, from its
// "/proc/PID/io" ("rchar: N"); -1 when unknown.
long long ProgramReadBytes()
{
    // Zero or less means no program is running, which the caller takes as no news and leaves the
    // bytes done as they were.
    const long lPid = UPDATE_RunningProgram();
    if (lPid <= 0) {
        return -1;
    }
    // The program may exit before this open; a null file skips the loop and the result stays -1.
    UniqueFile file(fopen(UPDATE_Format("/proc/%ld/io", lPid).c_str(), "re"));
    char szLine[128];
    long long llRead = -1;
    while (file && fgets(szLine, sizeof(szLine), file.get()) != nullptr) {
        if (sscanf(szLine, "rchar: %lld", &llRead) == 1) {
            break;
        }
    }
    return llRead;
}

bool NotOlder(const struct timespec &stWhen, const struct timespec &stSince)
{
    return stWhen.tv_sec != stSince.tv_sec ? stWhen.tv_sec > stSince.tv_sec : stWhen.tv_nsec >= stSince.tv_nsec;
}

class Heartbeat {
public:
    ~Heartbeat() { Stop(); }

    void Start()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bRunning) {
            return;
        }
        // An earlier Stop leaves this true, and a new thread would end at once without the reset.
        m_bStop = false;
        m_bRunning = pthread_create(&m_thread, nullptr, &Heartbeat::Run, this) == 0;
    }

    void Stop()
    {
        {
            // The lock ends with this block, before the join: Run needs the mutex to leave its
            // wait, so joining with it held would deadlock.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_bRunning) {
                return;
            }
            m_bStop = true;
        }
        m_wake.notify_all();
        (void)pthread_join(m_thread, nullptr);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bRunning = false;
    }

private:
    static void *Run(void *pArg)
    {
        Heartbeat *pThis = static_cast<Heartbeat *>(pArg);
        std::unique_lock<std::mutex> lock(pThis->m_mutex);
        while (!pThis->m_bStop) {
            pThis->m_wake.wait_for(lock, BEAT_PERIOD);
            if (pThis->m_bStop) {
                break;
            }
            // The beat runs unlocked, so Stop can set its flag meanwhile; the flag is tested again
            // once the lock is back.
            lock.unlock();
            UPDATE_StatusBeat();
            lock.lock();
        }
        return nullptr;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    pthread_t m_thread{};
    bool m_bRunning = false;
    bool m_bStop = false;
};

// Made at the first start, after the status's own statics: at the process's
// exit it is stopped before they go.
Heartbeat &TheHeartbeat()
{
    static Heartbeat s_heartbeat;
    return s_heartbeat;
}

}  // namespace

// Returns true when either value differs from what the caller passed in; a source of neither kind
// below changes nothing.
bool UPDATE_RefreshBytes(const UPDATE_BYTE_SOURCE_S &stSource, long long *pllDone, long long *pllTotal)
{
    const long long llDone = *pllDone;
    const long long llTotal = *pllTotal;
    if (stSource.eFrom == UPDATE_BYTES_FILE) {
        struct stat stInfo;
        // A file last modified before the watch began is a leftover, and counts as 0 bytes like a
        // missing one.
        const bool bThisRun = stat(stSource.file.c_str(), &stInfo) == 0 && NotOlder(stInfo.st_mtim, stSource.stSince);
        const long long llSize = bThisRun ? static_cast<long long>(stInfo.st_size) : 0;
        *pllDone = llSize;
        if (UPDATE_IsDownloadConfigured()) {
            double dNow = 0;
            double dTotal = 0;
            {
                std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
                dNow = g_stDownloadStat.dNow;
                dTotal = g_stDownloadStat.dTotal;
            }
            if (dTotal > 0) {
                // Bytes in the file before this transfer are added to its length: size 700, dNow
                // 200 and dTotal 500 give 500 before and a total of 1000. The floor of 0 covers a
                // dNow ahead of the file's size.
                const long long llBefore = std::max(0LL, llSize - static_cast<long long>(dNow));
                *pllTotal = llBefore + static_cast<long long>(dTotal);
            }
        }
    } else if (stSource.eFrom == UPDATE_BYTES_PROGRAM) {
        const long long llRead = ProgramReadBytes();
        // Bytes done never fall here nor are raised past the total: with 400 of 1000 done, a count
        // of 300 leaves 400 and 1200 gives 1000.
        if (llRead > 0) {
            *pllDone = std::max(*pllDone, std::min(llRead, *pllTotal));
        }
    }
    return *pllDone != llDone || *pllTotal != llTotal;
}

void UPDATE_HeartbeatStart()
{
    TheHeartbeat().Start();
}

// Waits for a beat in progress, which takes the status mutex, so the caller must not hold that
// mutex.
void UPDATE_HeartbeatStop()
{
    TheHeartbeat().Stop();
}
