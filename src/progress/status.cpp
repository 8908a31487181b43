// The status document of a run for the device's own programs: what the run
// is doing, how far it is, what failed, and that it is still alive.
//
// The document is written whole into a new file of the same folder (created
// exclusively, never through a link) and renamed over the old one, so a
// reader sees the previous document or the next, never a part. A heartbeat
// thread rewrites it every second while nothing changes. When the installed
// updater hands a pass over to the package's updater, that process continues
// the same document: it keeps the run's start, pass and percent, and the
// installed updater stops writing as soon as the other one has written.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "common/io.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/trust.h"
#include "common/util.h"
#include "progress/progress.h"
#include "progress/progress_internal.h"

namespace {

const char *const g_apszStateNames[] = {"starting", "fetching", "checking", "writing", "finishing", "done", "failed"};

// The heartbeat wakes this often, and rewrites a document older than
// BEAT_MIN: a document is never more than about 1.5 s old.
constexpr auto BEAT_PERIOD = std::chrono::seconds(1);
constexpr auto BEAT_MIN = std::chrono::milliseconds(500);
// A document read back is never larger than this.
constexpr size_t DOC_LIMIT = 16384;
// Generations of parents looked at for the updater that handed over.
constexpr int ANCESTOR_DEPTH = 64;

struct STATUS_S {
    bool bActive = false;
    bool bContinued = false;  // the run of an updater above this process
    bool bEndsRun = true;     // this process's end is the run's end
    UPDATE_RUN_STATE_E eState = UPDATE_RUN_STARTING;
    unsigned int uiPercent = 0;
    std::string component;
    uint64_t ullDone = 0;
    uint64_t ullTotal = 0;
    std::string watchFile;
    unsigned int uiPass = 0;
    unsigned int uiPasses = 0;
    std::string passName;
    bool bPassAdopted = false;
    int iResult = 0;
    std::string message;
    std::string fromVersion;
    std::string toVersion;
    std::string started;
    bool bHandOver = false;
    bool bLeftToOther = false;  // the package's updater writes the document
    std::chrono::steady_clock::time_point lastWrite;
};

std::mutex g_statusMutex;
STATUS_S g_stStatus;

// The last message logged, the run's error line once it fails.
std::mutex g_lineMutex;
std::string g_lastLine;

struct JsonDeleter {
    void operator()(cJSON *pstItem) const { cJSON_Delete(pstItem); }
};
using UniqueJson = std::unique_ptr<cJSON, JsonDeleter>;
struct JsonTextDeleter {
    void operator()(char *pszText) const { cJSON_free(pszText); }
};
using UniqueJsonText = std::unique_ptr<char, JsonTextDeleter>;

std::string Trimmed(const char *pszText)
{
    const char *pszWhite = " \t\r\n";
    std::string text = pszText;
    size_t ulFirst = text.find_first_not_of(pszWhite);
    if (ulFirst == std::string::npos) {
        return std::string();
    }
    return text.substr(ulFirst, text.find_last_not_of(pszWhite) - ulFirst + 1);
}

void KeepLine(const char *pszMessage)
{
    std::string line = Trimmed(pszMessage);
    if (line.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_lineMutex);
    g_lastLine = std::move(line);
}

std::string LastLine()
{
    std::lock_guard<std::mutex> lock(g_lineMutex);
    return g_lastLine;
}

// Texts of the package and the log may hold any byte: every byte that is not
// part of a valid UTF-8 sequence becomes '?', so that the document is valid
// JSON for every reader. Control characters are escaped by the library.
std::string ValidUtf8(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char ucLead = static_cast<unsigned char>(text[i]);
        const size_t ulLen = ucLead < 0x80 ? 1 : ucLead < 0xC2 ? 0 : ucLead < 0xE0 ? 2 : ucLead < 0xF0 ? 3 : ucLead < 0xF5 ? 4 : 0;
        bool bValid = ulLen != 0 && i + ulLen <= text.size();
        for (size_t k = 1; bValid && k < ulLen; ++k) {
            bValid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (bValid && ulLen > 2) {
            // No overlong form, no surrogate, nothing above U+10FFFF.
            const unsigned char ucNext = static_cast<unsigned char>(text[i + 1]);
            bValid = !(ucLead == 0xE0 && ucNext < 0xA0) && !(ucLead == 0xED && ucNext >= 0xA0) &&
                     !(ucLead == 0xF0 && ucNext < 0x90) && !(ucLead == 0xF4 && ucNext >= 0x90);
        }
        if (bValid) {
            out.append(text, i, ulLen);
            i += ulLen;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}

std::string IsoTime(time_t tWhen)
{
    struct tm stTm = {};
    gmtime_r(&tWhen, &stTm);
    char szText[32];
    if (strftime(szText, sizeof(szText), "%Y-%m-%dT%H:%M:%SZ", &stTm) == 0) {
        return std::string();
    }
    return szText;
}

// The document replaced whole (a new file of the same folder renamed over
// it; whatever else stands at the name moved aside). bDurable: the data and
// the rename reach the medium first (the kept copy must outlive a reboot).
// 0, or the error number.
int WriteReplacing(const char *pszPath, const std::string &text, bool bDurable)
{
    return UPDATE_ReplaceFile(pszPath, text, 0644, bDurable);
}

// The document at pszPath, when it is a regular file of this user of a
// sane size and parses; else nothing.
UniqueJson ReadDocument(const char *pszPath)
{
    UniqueFd fd(open(pszPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat stInfo;
    if (!fd || fstat(fd.get(), &stInfo) != 0 || !S_ISREG(stInfo.st_mode) || stInfo.st_uid != geteuid() ||
        stInfo.st_size <= 0 || static_cast<size_t>(stInfo.st_size) > DOC_LIMIT) {
        return UniqueJson();
    }
    std::string text(static_cast<size_t>(stInfo.st_size), '\0');
    ssize_t lRead = UPDATE_FullRead(fd.get(), &text[0], text.size());
    if (lRead <= 0) {
        return UniqueJson();
    }
    UniqueJson doc(cJSON_ParseWithLength(text.data(), static_cast<size_t>(lRead)));
    return cJSON_IsObject(doc.get()) ? std::move(doc) : UniqueJson();
}

std::string TextOf(const cJSON *pstDoc, const char *pszKey)
{
    const char *pszValue = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(pstDoc, pszKey));
    return pszValue != nullptr ? pszValue : std::string();
}

long NumberOf(const cJSON *pstDoc, const char *pszKey)
{
    const cJSON *pstItem = cJSON_GetObjectItemCaseSensitive(pstDoc, pszKey);
    return cJSON_IsNumber(pstItem) ? static_cast<long>(cJSON_GetNumberValue(pstItem)) : -1;
}

// The parent of a process, from its stat line ("pid (name) state ppid ...",
// the name may hold anything): -1 when unknown.
long ParentOf(long lPid)
{
    UniqueFile file(fopen(UPDATE_Format("/proc/%ld/stat", lPid).c_str(), "re"));
    char szLine[512];
    if (!file || fgets(szLine, sizeof(szLine), file.get()) == nullptr) {
        return -1;
    }
    const char *pszEnd = strrchr(szLine, ')');
    long lParent = -1;
    if (pszEnd == nullptr || sscanf(pszEnd + 1, " %*c %ld", &lParent) != 1) {
        return -1;
    }
    return lParent;
}

bool IsAncestor(long lPid)
{
    if (lPid <= 1) {
        return false;
    }
    long lNow = static_cast<long>(getppid());
    for (int i = 0; i < ANCESTOR_DEPTH && lNow > 1; ++i) {
        if (lNow == lPid) {
            return true;
        }
        lNow = ParentOf(lNow);
    }
    return false;
}

bool IsFinal(UPDATE_RUN_STATE_E eState)
{
    return eState == UPDATE_RUN_DONE || eState == UPDATE_RUN_FAILED;
}

// The state a reader sees. The work of an updater that continues another's
// run is that run's writing; only the process that ends the run shows its
// finishing.
UPDATE_RUN_STATE_E ShownState(const STATUS_S &stStatus, const UPDATE_PROGRESS_S &stProgress)
{
    if (IsFinal(stStatus.eState)) {
        return stStatus.eState;
    }
    if (stProgress.iErrCode != 0) {
        return UPDATE_RUN_FAILED;
    }
    if (stStatus.bContinued && (stStatus.eState < UPDATE_RUN_WRITING ||
                                (stStatus.eState == UPDATE_RUN_FINISHING && !stStatus.bEndsRun))) {
        return UPDATE_RUN_WRITING;
    }
    return stStatus.eState;
}

// Bytes of the fetch: the size of the file it fills; while an HTTP download
// runs, the bytes before its current pass and that pass's length.
void FetchBytes(const STATUS_S &stStatus, uint64_t *pullDone, uint64_t *pullTotal)
{
    struct stat stInfo;
    const uint64_t ullSize =
        stat(stStatus.watchFile.c_str(), &stInfo) == 0 ? static_cast<uint64_t>(stInfo.st_size) : 0;
    *pullDone = ullSize;
    *pullTotal = stStatus.ullTotal;
    if (!UPDATE_IsDownloadConfigured()) {
        return;
    }
    double dNow = 0;
    double dTotal = 0;
    {
        std::lock_guard<std::mutex> lock(UPDATE_ProgressMutex());
        dNow = g_stDownloadStat.dNow;
        dTotal = g_stDownloadStat.dTotal;
    }
    if (dTotal > 0) {
        const uint64_t ullBefore = ullSize > static_cast<uint64_t>(dNow) ? ullSize - static_cast<uint64_t>(dNow) : 0;
        *pullTotal = ullBefore + static_cast<uint64_t>(dTotal);
    }
}

// Builds the document of the status as it is now; a run seen failing for the
// first time takes the last logged line as its error line.
std::string BuildDocument(STATUS_S &stStatus)
{
    const UPDATE_PROGRESS_S stProgress = UPDATE_GetProgress();
    const UPDATE_RUN_STATE_E eShown = ShownState(stStatus, stProgress);
    int iResult = stStatus.iResult;
    if (eShown == UPDATE_RUN_FAILED) {
        if (iResult == 0) {
            iResult = stProgress.iErrCode != 0 ? stProgress.iErrCode : -1;
        }
        if (stStatus.message.empty()) {
            stStatus.message = LastLine();
        }
    }
    uint64_t ullDone = stStatus.ullDone;
    uint64_t ullTotal = stStatus.ullTotal;
    if (!stStatus.watchFile.empty()) {
        FetchBytes(stStatus, &ullDone, &ullTotal);
    }

    UniqueJson doc(cJSON_CreateObject());
    cJSON *pstDoc = doc.get();
    if (pstDoc == nullptr) {
        return std::string();
    }
    bool bOk = cJSON_AddStringToObject(pstDoc, "state", g_apszStateNames[eShown]) != nullptr &&
               cJSON_AddNumberToObject(pstDoc, "percent", stStatus.uiPercent) != nullptr &&
               cJSON_AddStringToObject(pstDoc, "component", ValidUtf8(stStatus.component).c_str()) != nullptr &&
               cJSON_AddNumberToObject(pstDoc, "bytes_done", static_cast<double>(ullDone)) != nullptr &&
               cJSON_AddNumberToObject(pstDoc, "bytes_total", static_cast<double>(ullTotal)) != nullptr &&
               cJSON_AddNumberToObject(pstDoc, "pass", stStatus.uiPass) != nullptr &&
               cJSON_AddNumberToObject(pstDoc, "passes", stStatus.uiPasses) != nullptr &&
               cJSON_AddStringToObject(pstDoc, "pass_name", ValidUtf8(stStatus.passName).c_str()) != nullptr &&
               cJSON_AddNumberToObject(pstDoc, "result", iResult) != nullptr &&
               cJSON_AddStringToObject(pstDoc, "message", ValidUtf8(stStatus.message).c_str()) != nullptr &&
               cJSON_AddStringToObject(pstDoc, "from_version", ValidUtf8(stStatus.fromVersion).c_str()) != nullptr &&
               cJSON_AddStringToObject(pstDoc, "to_version", ValidUtf8(stStatus.toVersion).c_str()) != nullptr &&
               cJSON_AddNumberToObject(pstDoc, "pid", static_cast<double>(getpid())) != nullptr &&
               cJSON_AddStringToObject(pstDoc, "started", stStatus.started.c_str()) != nullptr &&
               cJSON_AddStringToObject(pstDoc, "updated", IsoTime(time(nullptr)).c_str()) != nullptr;
    if (!bOk) {
        return std::string();
    }
    UniqueJsonText text(cJSON_PrintUnformatted(pstDoc));
    return text ? std::string(text.get()) + "\n" : std::string();
}

// Writes the document of the status; the caller holds g_statusMutex. The
// text written, empty when nothing was written.
std::string WriteLocked(STATUS_S &stStatus)
{
    std::string text = BuildDocument(stStatus);
    if (text.empty() || WriteReplacing(UPDATE_PATH_STATUS, text, false) != 0) {
        return std::string();
    }
    stStatus.lastWrite = std::chrono::steady_clock::now();
    return text;
}

// Applies a change to an active status and writes the document.
template <typename CHANGE>
void Change(CHANGE change)
{
    std::lock_guard<std::mutex> lock(g_statusMutex);
    if (!g_stStatus.bActive) {
        return;
    }
    change(g_stStatus);
    if (!g_stStatus.bLeftToOther) {
        (void)WriteLocked(g_stStatus);
    }
}

// True when the document on disk is this run's, written by another process
// (the package's updater this one handed over to).
bool WrittenByOther(const STATUS_S &stStatus, const cJSON *pstDoc)
{
    return pstDoc != nullptr && NumberOf(pstDoc, "pid") != static_cast<long>(getpid()) &&
           TextOf(pstDoc, "started") == stStatus.started;
}

void Beat()
{
    std::lock_guard<std::mutex> lock(g_statusMutex);
    STATUS_S &stStatus = g_stStatus;
    if (!stStatus.bActive || stStatus.bLeftToOther) {
        return;
    }
    if (stStatus.bHandOver && WrittenByOther(stStatus, ReadDocument(UPDATE_PATH_STATUS).get())) {
        stStatus.bLeftToOther = true;
        return;
    }
    if (std::chrono::steady_clock::now() - stStatus.lastWrite >= BEAT_MIN) {
        (void)WriteLocked(stStatus);
    }
}

// The heartbeat thread of a run: started by the status's begin, stopped by
// its end, and at the latest when the process exits.
class Heartbeat {
public:
    ~Heartbeat() { Stop(); }

    void Start()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bRunning) {
            return;
        }
        m_bStop = false;
        m_bRunning = pthread_create(&m_thread, nullptr, &Heartbeat::Run, this) == 0;
    }

    void Stop()
    {
        {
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
            lock.unlock();
            Beat();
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

Heartbeat g_heartbeat;

}  // namespace

const char *UPDATE_RunStateName(UPDATE_RUN_STATE_E eState)
{
    return g_apszStateNames[eState];
}

void UPDATE_StatusBegin(bool bReboots)
{
    g_heartbeat.Stop();
    {
        std::lock_guard<std::mutex> lock(g_lineMutex);
        g_lastLine.clear();
    }
    (void)UPDATE_SetLogHook(KeepLine);
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        STATUS_S &stStatus = g_stStatus;
        stStatus = STATUS_S();
        stStatus.bActive = true;
        stStatus.started = IsoTime(time(nullptr));
        UniqueJson doc = ReadDocument(UPDATE_PATH_STATUS);
        const std::string state = doc ? TextOf(doc.get(), "state") : std::string();
        if (doc && !state.empty() && state != g_apszStateNames[UPDATE_RUN_DONE] &&
            state != g_apszStateNames[UPDATE_RUN_FAILED] && IsAncestor(NumberOf(doc.get(), "pid"))) {
            const cJSON *pstDoc = doc.get();
            stStatus.bContinued = true;
            stStatus.started = TextOf(pstDoc, "started");
            const long lPercent = NumberOf(pstDoc, "percent");
            stStatus.uiPercent = lPercent > 0 ? static_cast<unsigned int>(lPercent) : 0;
            stStatus.component = TextOf(pstDoc, "component");
            const long lPass = NumberOf(pstDoc, "pass");
            const long lPasses = NumberOf(pstDoc, "passes");
            if (lPasses > 0 && lPass > 0) {
                stStatus.uiPass = static_cast<unsigned int>(lPass);
                stStatus.uiPasses = static_cast<unsigned int>(lPasses);
                stStatus.passName = TextOf(pstDoc, "pass_name");
                stStatus.bPassAdopted = true;
            }
            stStatus.fromVersion = TextOf(pstDoc, "from_version");
            stStatus.toVersion = TextOf(pstDoc, "to_version");
        }
        stStatus.bEndsRun = !stStatus.bContinued || bReboots;
        (void)WriteLocked(stStatus);
    }
    g_heartbeat.Start();
}

void UPDATE_StatusEnd(int iResult)
{
    g_heartbeat.Stop();
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        STATUS_S &stStatus = g_stStatus;
        if (!stStatus.bActive) {
            return;
        }
        if (iResult != 0) {
            stStatus.eState = UPDATE_RUN_FAILED;
            stStatus.iResult = iResult;
        } else if (stStatus.bEndsRun) {
            stStatus.eState = UPDATE_RUN_DONE;
        }
        stStatus.bLeftToOther = false;
        const std::string text = WriteLocked(stStatus);
        if (IsFinal(stStatus.eState)) {
            int iErr = text.empty() ? EIO : WriteReplacing(UPDATE_PATH_STATUS_LAST, text, true);
            if (iErr != 0) {
                failure = strerror(iErr);
            }
        }
        stStatus.bActive = false;
    }
    (void)UPDATE_SetLogHook(nullptr);
    if (!failure.empty()) {
        UPDATE_LOG_FILE("failed to keep the last status in %s: %s", UPDATE_PATH_STATUS_LAST, failure.c_str());
    }
}

void UPDATE_StatusSetState(UPDATE_RUN_STATE_E eState)
{
    Change([eState](STATUS_S &stStatus) {
        if (!IsFinal(eState)) {
            stStatus.eState = eState;
        }
    });
}

void UPDATE_StatusSetComponent(const char *pszComponent, uint64_t ullTotal)
{
    Change([pszComponent, ullTotal](STATUS_S &stStatus) {
        stStatus.component = pszComponent != nullptr ? pszComponent : "";
        stStatus.ullTotal = ullTotal;
        stStatus.ullDone = 0;
        stStatus.watchFile.clear();
    });
}

void UPDATE_StatusSetBytes(uint64_t ullDone)
{
    Change([ullDone](STATUS_S &stStatus) { stStatus.ullDone = ullDone; });
}

void UPDATE_StatusWatchFile(const char *pszPath)
{
    Change([pszPath](STATUS_S &stStatus) { stStatus.watchFile = pszPath != nullptr ? pszPath : ""; });
}

void UPDATE_StatusFetched(const char *pszPath)
{
    struct stat stInfo;
    const uint64_t ullSize = pszPath != nullptr && stat(pszPath, &stInfo) == 0 ? static_cast<uint64_t>(stInfo.st_size) : 0;
    Change([ullSize](STATUS_S &stStatus) {
        stStatus.watchFile.clear();
        stStatus.ullDone = ullSize;
        stStatus.ullTotal = ullSize;
    });
}

void UPDATE_StatusSetPass(unsigned int uiPass, unsigned int uiPasses, const char *pszName)
{
    Change([uiPass, uiPasses, pszName](STATUS_S &stStatus) {
        if (stStatus.bPassAdopted) {
            return;  // the updater above counts the passes of the run
        }
        stStatus.uiPass = uiPass;
        stStatus.uiPasses = uiPasses;
        stStatus.passName = pszName != nullptr ? pszName : "";
    });
}

void UPDATE_StatusSetVersions(const char *pszFrom, const char *pszTo)
{
    Change([pszFrom, pszTo](STATUS_S &stStatus) {
        stStatus.fromVersion = pszFrom != nullptr ? pszFrom : "";
        stStatus.toVersion = pszTo != nullptr ? pszTo : "";
    });
}

void UPDATE_StatusHandOver(bool bRunning)
{
    std::lock_guard<std::mutex> lock(g_statusMutex);
    STATUS_S &stStatus = g_stStatus;
    if (!stStatus.bActive) {
        return;
    }
    if (!bRunning) {
        UniqueJson doc = ReadDocument(UPDATE_PATH_STATUS);
        if (WrittenByOther(stStatus, doc.get())) {
            const long lPercent = NumberOf(doc.get(), "percent");
            if (lPercent >= 0) {
                stStatus.uiPercent = static_cast<unsigned int>(lPercent);
            }
            const std::string message = TextOf(doc.get(), "message");
            if (!message.empty() && stStatus.message.empty()) {
                stStatus.message = message;
            }
        }
    }
    stStatus.bHandOver = bRunning;
    stStatus.bLeftToOther = false;
    (void)WriteLocked(stStatus);
}

void UPDATE_StatusPublished(unsigned int uiValue)
{
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_stStatus.uiPercent = uiValue;
}

void UPDATE_StatusRecordChanged()
{
    Change([](STATUS_S &) {});
}
