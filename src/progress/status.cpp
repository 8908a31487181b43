// The status document of a run for the device's own programs: what the run
// is doing, how far it is, what failed and why, and that it is still alive.
//
// The document is replaced whole (common/trust), so a reader sees the previous
// document or the next, never a part. A heartbeat thread (heartbeat.cpp)
// rewrites it every second while nothing changes, and it alone looks at the
// bytes that a fetch or a flash tool has done. When the installed updater hands a pass
// over to the package's updater, that process continues the same document:
// it keeps the run's start, pass and percent, and the installed updater
// stops writing as soon as the other one has written; when the pass
// returns, the installed updater takes the other's percent, result and
// cause back.
#include <cjson/cJSON.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "common/cause.h"
#include "common/device.h"
#include "common/io.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/result.h"
#include "common/trust.h"
#include "common/util.h"
#include "progress/progress.h"
#include "progress/progress_internal.h"
#include "progress/status_internal.h"

namespace {

const char *const g_apszStateNames[] = {"starting", "fetching", "checking", "writing", "finishing", "done", "failed"};
const char *const g_apszPhaseNames[] = {"fetch", "check", "erase", "write", "verify", "finish"};

// The heartbeat (every half second) rewrites a document older than
// BEAT_MIN or one whose progress moved by PROGRESS_STEP: a document is never
// more than about a second old.
constexpr auto BEAT_MIN = std::chrono::milliseconds(900);
constexpr double PROGRESS_STEP = 0.5;
// The progress of a run that has not ended stays below this; done is 100.
constexpr double PROGRESS_CAP = 99.0;
// Before the package's images are known, the work after the fetch is taken
// for this many times the package: its check, and the erase, write and read
// back of images about as large as the package.
constexpr double REST_PER_PACKAGE = 4.0;
// A fetch of a size not yet known is taken for at least this many bytes.
constexpr double FETCH_GUESS = 8.0 * 1024 * 1024;
// A step that shows no bytes of its own (a check, an erase, a read-back)
// moves at the run's rate up to this share of its bytes, the rest at its end.
constexpr double GUESSED_SHARE = 0.9;
// ... and at no less than this rate (bytes a second) while the run's own is
// not yet known.
constexpr double RATE_FLOOR = 256.0 * 1024;
// The time left is shown once the rate has this many samples.
constexpr int RATE_STEADY = 3;
// A document read back is never larger than this.
constexpr size_t DOC_LIMIT = 16384;
// Every reader of the device may read the documents.
constexpr unsigned DOC_MODE = 0644;

// The fields of the document, as written, in the order written. Texts are
// made valid UTF-8 when written; a number read back that is missing is -1.
struct DOC_S {
    std::string state;
    long long llPercent = 0;
    std::string component;
    long long llBytesDone = 0;
    long long llBytesTotal = 0;
    long long llPass = 0;
    long long llPasses = 0;
    std::string passName;
    long long llResult = 0;
    std::string message;
    UPDATE_CAUSE_S error;  // key and parameters of the cause
    double dProgress = 0;  // 0.0-100.0, never falling within a run
    std::string phase;
    long long llRate = 0;       // bytes a second, smoothed
    long long llEta = -1;       // seconds left; -1: not yet known
    long long llRebootIn = -1;  // seconds to the reboot; -1: none announced
    std::string fromVersion;
    std::string toVersion;
    long long llPid = 0;
    std::string started;
    std::string updated;
};

// Which fields an updater takes from another's document.
enum FIELD_TAKEN_E : unsigned {
    TAKEN_NEVER = 0,
    TAKEN_CONTINUING = 1,  // by the package's updater from the run of the updater above it
    TAKEN_RETURNING = 2,   // by the installed updater from its package's updater once that pass returns
};

struct FIELD_S {
    const char *pszName;
    std::string DOC_S::*pText;  // a text field, or null
    long long DOC_S::*pNumber;  // a number field, or null
    unsigned uiTaken;           // FIELD_TAKEN_E
};

const FIELD_S g_astFields[] = {
    {"state", &DOC_S::state, nullptr, TAKEN_NEVER},
    {"percent", nullptr, &DOC_S::llPercent, TAKEN_CONTINUING | TAKEN_RETURNING},
    {"component", &DOC_S::component, nullptr, TAKEN_CONTINUING},
    {"bytes_done", nullptr, &DOC_S::llBytesDone, TAKEN_NEVER},
    {"bytes_total", nullptr, &DOC_S::llBytesTotal, TAKEN_NEVER},
    {"pass", nullptr, &DOC_S::llPass, TAKEN_CONTINUING},
    {"passes", nullptr, &DOC_S::llPasses, TAKEN_CONTINUING},
    {"pass_name", &DOC_S::passName, nullptr, TAKEN_CONTINUING},
    {"result", nullptr, &DOC_S::llResult, TAKEN_RETURNING},
    {"message", &DOC_S::message, nullptr, TAKEN_NEVER},
    {"from_version", &DOC_S::fromVersion, nullptr, TAKEN_CONTINUING},
    {"to_version", &DOC_S::toVersion, nullptr, TAKEN_CONTINUING},
    {"pid", nullptr, &DOC_S::llPid, TAKEN_NEVER},
    {"started", &DOC_S::started, nullptr, TAKEN_CONTINUING},
    {"updated", &DOC_S::updated, nullptr, TAKEN_NEVER},
};

struct STATUS_S {
    bool bActive = false;
    bool bContinued = false;  // the run of an updater above this process
    bool bEndsRun = true;     // this process's end is the run's end
    UPDATE_RUN_STATE_E eState = UPDATE_RUN_STARTING;
    // The fields that the steps set (percent, component, bytes, pass,
    // result, cause, versions, start); the others are filled in when written.
    DOC_S stDoc;
    UPDATE_BYTE_SOURCE_S stBytes;  // where the component's bytes done come from
    bool bPassAdopted = false;
    bool bHandOver = false;
    bool bLeftToOther = false;  // the package's updater writes the document
    std::chrono::steady_clock::time_point lastWrite;
    double dWritten = 0;  // the progress last written
    // The progress: the run's work is counted in bytes, each phase's share
    // of what is left moved as its bytes are done.
    UPDATE_PHASE_E ePhase = UPDATE_PHASE_FETCH;
    double dPhaseBytes = 0;  // the phase's bytes; 0: a fetch of a size not yet known
    double dCounted = 0;     // of them counted
    double dLeft = 0;        // bytes of the run's work left, the phase's included
    double dPackage = 0;
    std::chrono::steady_clock::time_point phaseSince;
    std::chrono::steady_clock::time_point rateSince;
    double dRateBytes = 0;  // counted since rateSince
    double dRate = 0;       // bytes a second, smoothed
    int iRateSamples = 0;
};

std::mutex g_statusMutex;
STATUS_S g_stStatus;
// Room kept for the document (common/trust), held from the status's begin to its end.
UPDATE_ROOM_S g_room;

struct JsonDeleter {
    void operator()(cJSON *pstItem) const { cJSON_Delete(pstItem); }
};
using UniqueJson = std::unique_ptr<cJSON, JsonDeleter>;
struct JsonTextDeleter {
    void operator()(char *pszText) const { cJSON_free(pszText); }
};
using UniqueJsonText = std::unique_ptr<char, JsonTextDeleter>;

// The fields of a document text: false when it is no JSON object.
bool ParseDocument(const std::string &text, DOC_S *pstDoc)
{
    UniqueJson doc(cJSON_ParseWithLength(text.data(), text.size()));
    if (!cJSON_IsObject(doc.get())) {
        return false;
    }
    for (const FIELD_S &stField : g_astFields) {
        const cJSON *pstItem = cJSON_GetObjectItemCaseSensitive(doc.get(), stField.pszName);
        if (stField.pText != nullptr) {
            const char *pszValue = cJSON_GetStringValue(pstItem);
            (*pstDoc).*stField.pText = pszValue != nullptr ? pszValue : "";
        } else {
            (*pstDoc).*stField.pNumber =
                cJSON_IsNumber(pstItem) ? static_cast<long long>(cJSON_GetNumberValue(pstItem)) : -1;
        }
    }
    const cJSON *pstProgress = cJSON_GetObjectItemCaseSensitive(doc.get(), "progress");
    pstDoc->dProgress = cJSON_IsNumber(pstProgress) ? cJSON_GetNumberValue(pstProgress) : 0;
    const cJSON *pstError = cJSON_GetObjectItemCaseSensitive(doc.get(), "error");
    const char *pszKey = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(pstError, "key"));
    if (pszKey != nullptr) {
        pstDoc->error.key = pszKey;
        pstDoc->error.text = pstDoc->message;
        const cJSON *pstParam = nullptr;
        cJSON_ArrayForEach(pstParam, cJSON_GetObjectItemCaseSensitive(pstError, "params"))
        {
            const char *pszText = cJSON_GetStringValue(pstParam);
            pstDoc->error.params.emplace_back(pstParam->string,
                                              pszText != nullptr ? pszText
                                                                 : UPDATE_Format("%.0f", cJSON_GetNumberValue(pstParam)));
        }
    }
    return true;
}

// The document at the status path when it is this user's and parses.
bool ReadDocument(DOC_S *pstDoc)
{
    std::string text;
    return UPDATE_ReadWhole(UPDATE_PATH_STATUS, DOC_LIMIT, &text) && ParseDocument(text, pstDoc);
}

bool AddText(cJSON *pstObject, const char *pszName, const std::string &text)
{
    return cJSON_AddStringToObject(pstObject, pszName, UPDATE_ValidUtf8(text).c_str()) != nullptr;
}

bool AddNumber(cJSON *pstObject, const char *pszName, double dValue)
{
    return cJSON_AddNumberToObject(pstObject, pszName, dValue) != nullptr;
}

// The fields after percent (how far, in which phase, how fast) and after
// message (the cause as key and parameters; a parameter of digits only is
// a number); a field not known is left out.
bool AddFieldsAfter(cJSON *pstDoc, const DOC_S &stDoc, const char *pszName)
{
    if (strcmp(pszName, "percent") == 0) {
        return AddNumber(pstDoc, "progress", static_cast<double>(static_cast<long long>(stDoc.dProgress * 10)) / 10) &&
               AddText(pstDoc, "phase", stDoc.phase) &&
               AddNumber(pstDoc, "rate_bytes_s", static_cast<double>(stDoc.llRate)) &&
               (stDoc.llEta < 0 || AddNumber(pstDoc, "eta_s", static_cast<double>(stDoc.llEta)));
    }
    if (strcmp(pszName, "message") != 0 || stDoc.error.key.empty()) {
        return true;
    }
    cJSON *pstError = cJSON_AddObjectToObject(pstDoc, "error");
    cJSON *pstParams = pstError != nullptr && AddText(pstError, "key", stDoc.error.key)
                           ? cJSON_AddObjectToObject(pstError, "params")
                           : nullptr;
    bool bOk = pstParams != nullptr;
    for (const auto &param : stDoc.error.params) {
        const std::string &value = param.second;
        bOk = bOk && (!value.empty() && value.size() < 16 && value.find_first_not_of("0123456789") == std::string::npos
                          ? AddNumber(pstParams, param.first.c_str(), strtod(value.c_str(), nullptr))
                          : AddText(pstParams, param.first.c_str(), value));
    }
    return bOk;
}

// The document's text, one line.
std::string WriteDocument(const DOC_S &stDoc)
{
    UniqueJson doc(cJSON_CreateObject());
    if (!doc) {
        return std::string();
    }
    for (const FIELD_S &stField : g_astFields) {
        const bool bOk = (stField.pText != nullptr
                              ? AddText(doc.get(), stField.pszName, stDoc.*stField.pText)
                              : AddNumber(doc.get(), stField.pszName, static_cast<double>(stDoc.*stField.pNumber))) &&
                         AddFieldsAfter(doc.get(), stDoc, stField.pszName);
        if (!bOk) {
            return std::string();
        }
    }
    if (stDoc.llRebootIn >= 0 && !AddNumber(doc.get(), "reboot_in_s", static_cast<double>(stDoc.llRebootIn))) {
        return std::string();
    }
    UniqueJsonText text(cJSON_PrintUnformatted(doc.get()));
    return text ? std::string(text.get()) + "\n" : std::string();
}

// Takes the fields marked uiTaken from another updater's document: a text
// where it has one, a number where it has one (not negative, except the
// result).
void TakeFields(const DOC_S &stOther, unsigned uiTaken, DOC_S *pstDoc)
{
    for (const FIELD_S &stField : g_astFields) {
        if ((stField.uiTaken & uiTaken) == 0) {
            continue;
        }
        if (stField.pText != nullptr) {
            if (!(stOther.*stField.pText).empty()) {
                (*pstDoc).*stField.pText = stOther.*stField.pText;
            }
        } else if (stOther.*stField.pNumber >= 0 || stField.pNumber == &DOC_S::llResult) {
            (*pstDoc).*stField.pNumber = stOther.*stField.pNumber;
        }
    }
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

// Counts the phase's bytes done so far: the progress moves by the share of
// what is left that they are, so it never falls and reaches the cap only
// when nothing is left.
void Advance(STATUS_S &stStatus, double dDone)
{
    const double dNew = dDone - stStatus.dCounted;
    if (dNew <= 0) {
        return;
    }
    stStatus.dCounted = dDone;
    const double dLeft = std::max(stStatus.dLeft, dNew);
    double &dProgress = stStatus.stDoc.dProgress;
    dProgress += (PROGRESS_CAP - dProgress) * dNew / dLeft;
    stStatus.dLeft = dLeft - dNew;
    stStatus.dRateBytes += dNew;
}

double Seconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// Moves the progress by what the phase has done: a fetch and a write by
// their bytes, the other phases at the run's rate until their end.
void RefreshProgress(STATUS_S &stStatus)
{
    if (IsFinal(stStatus.eState) || UPDATE_GetProgress().iErrCode != 0) {
        return;  // a failed run stays where it failed
    }
    const DOC_S &stDoc = stStatus.stDoc;
    const double dDone = static_cast<double>(std::max(0LL, stDoc.llBytesDone));
    switch (stStatus.ePhase) {
    case UPDATE_PHASE_FETCH: {
        const double dTotal =
            stDoc.llBytesTotal > 0 ? static_cast<double>(stDoc.llBytesTotal) : std::max(FETCH_GUESS, 2 * dDone);
        stStatus.dLeft = std::max(0.0, dTotal - stStatus.dCounted) + REST_PER_PACKAGE * dTotal;
        Advance(stStatus, std::min(dDone, dTotal));
        break;
    }
    case UPDATE_PHASE_WRITE:
        Advance(stStatus, std::min(dDone, stStatus.dPhaseBytes));
        break;
    case UPDATE_PHASE_FINISH:
        break;
    default:
        Advance(stStatus, std::min(GUESSED_SHARE * stStatus.dPhaseBytes,
                                   std::max(stStatus.dRate, RATE_FLOOR) *
                                       Seconds(std::chrono::steady_clock::now() - stStatus.phaseSince)));
        break;
    }
}

// A rate sample at most once a second, smoothed.
void SampleRate(STATUS_S &stStatus)
{
    const auto now = std::chrono::steady_clock::now();
    const double dSeconds = Seconds(now - stStatus.rateSince);
    if (dSeconds < 1) {
        return;
    }
    const double dSample = stStatus.dRateBytes / dSeconds;
    stStatus.dRate = stStatus.iRateSamples == 0 ? dSample : 0.7 * stStatus.dRate + 0.3 * dSample;
    ++stStatus.iRateSamples;
    stStatus.dRateBytes = 0;
    stStatus.rateSince = now;
}

// Builds the document of the status as it is now. A failure whose step named
// no cause shows its result and where the log is.
std::string BuildDocument(STATUS_S &stStatus)
{
    const UPDATE_PROGRESS_S stProgress = UPDATE_GetProgress();
    const UPDATE_RUN_STATE_E eShown = ShownState(stStatus, stProgress);
    DOC_S stDoc = stStatus.stDoc;
    if (eShown == UPDATE_RUN_FAILED) {
        if (stDoc.llResult == 0) {
            stDoc.llResult = UPDATE_RunResult(stProgress.iErrCode != 0 ? stProgress.iErrCode : UPDATE_ERR_FAILED);
        }
        stDoc.error = UPDATE_FirstCause();
        if (stDoc.error.key.empty()) {
            stDoc.error = UPDATE_MakeCause(
                UPDATE_CAUSE_FAILED,
                {UPDATE_Format("the update failed with result %lld; %s says why", stDoc.llResult, UPDATE_PATH_LOG)
                     .c_str()});
        }
        stDoc.message = stDoc.error.text;
    } else {
        // Result and cause belong to a failed run only.
        stDoc.llResult = 0;
        stDoc.message.clear();
        stDoc.error = UPDATE_CAUSE_S();
    }
    stDoc.phase = g_apszPhaseNames[stStatus.ePhase];
    // An ended run has no rate and no time left.
    stDoc.llRate = IsFinal(eShown) ? 0 : static_cast<long long>(stStatus.dRate);
    if (stStatus.iRateSamples >= RATE_STEADY && stDoc.llRate > 0 && stStatus.ePhase != UPDATE_PHASE_FINISH) {
        stDoc.llEta = static_cast<long long>(stStatus.dLeft / stStatus.dRate + 0.5);
    }
    stDoc.state = g_apszStateNames[eShown];
    stDoc.llPid = static_cast<long long>(getpid());
    stDoc.updated = UPDATE_IsoTime(time(nullptr));
    return WriteDocument(stDoc);
}

// Writes the document of the status; the caller holds g_statusMutex. The
// text written, empty when nothing was written.
std::string WriteLocked(STATUS_S &stStatus)
{
    std::string text = BuildDocument(stStatus);
    if (text.empty() || UPDATE_ReplaceFile(UPDATE_PATH_STATUS, text, DOC_MODE, false, &g_room) != 0) {
        return std::string();
    }
    stStatus.lastWrite = std::chrono::steady_clock::now();
    stStatus.dWritten = stStatus.stDoc.dProgress;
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
    RefreshProgress(g_stStatus);
    if (!g_stStatus.bLeftToOther) {
        (void)WriteLocked(g_stStatus);
    }
}

// True when the document read is this run's, written by another process
// (the package's updater this one handed over to).
bool WrittenByOther(const STATUS_S &stStatus, const DOC_S &stOther)
{
    return stOther.llPid != static_cast<long long>(getpid()) && stOther.started == stStatus.stDoc.started;
}

}  // namespace

void UPDATE_StatusBeat()
{
    std::lock_guard<std::mutex> lock(g_statusMutex);
    STATUS_S &stStatus = g_stStatus;
    if (!stStatus.bActive || stStatus.bLeftToOther) {
        return;
    }
    DOC_S stOther;
    if (stStatus.bHandOver && ReadDocument(&stOther) && WrittenByOther(stStatus, stOther)) {
        stStatus.bLeftToOther = true;
        return;
    }
    const bool bChanged = UPDATE_RefreshBytes(stStatus.stBytes, &stStatus.stDoc.llBytesDone, &stStatus.stDoc.llBytesTotal);
    RefreshProgress(stStatus);
    SampleRate(stStatus);
    if (bChanged || stStatus.stDoc.dProgress - stStatus.dWritten >= PROGRESS_STEP ||
        std::chrono::steady_clock::now() - stStatus.lastWrite >= BEAT_MIN) {
        (void)WriteLocked(stStatus);
    }
}

const char *UPDATE_RunStateName(UPDATE_RUN_STATE_E eState)
{
    return g_apszStateNames[eState];
}

void UPDATE_StatusBegin(bool bReboots)
{
    UPDATE_HeartbeatStop();
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        STATUS_S &stStatus = g_stStatus;
        stStatus = STATUS_S();
        stStatus.bActive = true;
        stStatus.phaseSince = stStatus.rateSince = std::chrono::steady_clock::now();
        UPDATE_ClearCause();
        stStatus.stDoc.started = UPDATE_IsoTime(time(nullptr));
        DOC_S stAbove;
        if (ReadDocument(&stAbove) && !stAbove.state.empty() && stAbove.state != g_apszStateNames[UPDATE_RUN_DONE] &&
            stAbove.state != g_apszStateNames[UPDATE_RUN_FAILED] && UPDATE_IsAncestor(static_cast<long>(stAbove.llPid))) {
            DOC_S &stDoc = stStatus.stDoc;
            stStatus.bContinued = true;
            stStatus.ePhase = UPDATE_PHASE_CHECK;
            TakeFields(stAbove, TAKEN_CONTINUING, &stDoc);
            stDoc.dProgress = std::min(stAbove.dProgress, PROGRESS_CAP);
            stStatus.bPassAdopted = stDoc.llPass > 0 && stDoc.llPasses > 0;
            if (!stStatus.bPassAdopted) {
                stDoc.llPass = 0;
                stDoc.llPasses = 0;
                stDoc.passName.clear();
            }
        }
        stStatus.bEndsRun = !stStatus.bContinued || bReboots;
        // Room for the document, taken while there is some: the end of the
        // run is published however full "/tmp" gets.
        (void)UPDATE_ReserveRoom(UPDATE_PATH_STATUS, &g_room);
        (void)WriteLocked(stStatus);
    }
    UPDATE_HeartbeatStart();
}

void UPDATE_StatusEnd(int iResult, int iRebootIn)
{
    UPDATE_HeartbeatStop();
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        STATUS_S &stStatus = g_stStatus;
        if (!stStatus.bActive) {
            return;
        }
        if (iResult != 0) {
            stStatus.eState = UPDATE_RUN_FAILED;
            // The code of the package's updater, taken back, is the run's.
            if (stStatus.stDoc.llResult == 0) {
                stStatus.stDoc.llResult = UPDATE_RunResult(iResult);
            }
        } else if (stStatus.bEndsRun) {
            stStatus.eState = UPDATE_RUN_DONE;
            stStatus.ePhase = UPDATE_PHASE_FINISH;
            stStatus.stDoc.dProgress = 100;
        }
        stStatus.stDoc.llRebootIn = iRebootIn;
        stStatus.bLeftToOther = false;
        (void)WriteLocked(stStatus);
        if (IsFinal(stStatus.eState)) {
            // The run's own end, whether "/tmp" took it or not.
            const std::string text = BuildDocument(stStatus);
            int iErr = text.empty() ? EIO : UPDATE_ReplaceFile(UPDATE_PATH_STATUS_LAST, text, DOC_MODE, true);
            if (iErr != 0) {
                failure = strerror(iErr);
            }
        }
        UPDATE_ReleaseRoom(&g_room);
        stStatus.bActive = false;
    }
    if (!failure.empty()) {
        UPDATE_LOG_FILE("failed to keep the last status in %s: %s", UPDATE_PATH_STATUS_LAST, failure.c_str());
    }
}

void UPDATE_StatusSetState(UPDATE_RUN_STATE_E eState)
{
    static const signed char aiPhases[] = {-1, UPDATE_PHASE_FETCH, UPDATE_PHASE_CHECK, UPDATE_PHASE_WRITE,
                                           UPDATE_PHASE_FINISH, -1, -1};
    if (aiPhases[eState] >= 0) {
        UPDATE_StatusPhase(static_cast<UPDATE_PHASE_E>(aiPhases[eState]), 0);
    }
    Change([eState](STATUS_S &stStatus) {
        if (!IsFinal(eState)) {
            stStatus.eState = eState;
        }
    });
}

void UPDATE_StatusPhase(UPDATE_PHASE_E ePhase, uint64_t ullBytes)
{
    Change([ePhase, ullBytes](STATUS_S &stStatus) {
        if (ePhase == UPDATE_PHASE_CHECK && stStatus.ePhase == UPDATE_PHASE_CHECK) {
            return;  // the check of a pass goes on with the package's
        }
        if (stStatus.ePhase != UPDATE_PHASE_FETCH && UPDATE_GetProgress().iErrCode == 0) {
            Advance(stStatus, stStatus.dPhaseBytes);  // the phase that ends is done
        }
        // The package an updater above this one fetched is only checked here.
        stStatus.ePhase = ePhase == UPDATE_PHASE_FETCH && stStatus.bContinued ? UPDATE_PHASE_CHECK : ePhase;
        stStatus.dPhaseBytes = static_cast<double>(ePhase == UPDATE_PHASE_CHECK ? stStatus.dPackage : ullBytes);
        stStatus.dCounted = 0;
        stStatus.phaseSince = std::chrono::steady_clock::now();
    });
}

void UPDATE_StatusPlan(uint64_t ullBytes)
{
    std::lock_guard<std::mutex> lock(g_statusMutex);
    STATUS_S &stStatus = g_stStatus;
    stStatus.dLeft = static_cast<double>(ullBytes) + std::max(0.0, stStatus.dPhaseBytes - stStatus.dCounted);
}

void UPDATE_StatusSetComponent(const char *pszComponent, uint64_t ullTotal)
{
    Change([pszComponent, ullTotal](STATUS_S &stStatus) {
        stStatus.stDoc.component = pszComponent != nullptr ? pszComponent : "";
        stStatus.stDoc.llBytesTotal = static_cast<long long>(ullTotal);
        stStatus.stDoc.llBytesDone = 0;
        stStatus.stBytes.eFrom = UPDATE_BYTES_SET;
        stStatus.stBytes.file.clear();
    });
}

void UPDATE_StatusSetBytes(uint64_t ullDone)
{
    Change([ullDone](STATUS_S &stStatus) {
        stStatus.stDoc.llBytesDone = static_cast<long long>(ullDone);
        stStatus.stBytes.eFrom = UPDATE_BYTES_SET;
    });
}

void UPDATE_StatusWatchFile(const char *pszPath)
{
    Change([pszPath](STATUS_S &stStatus) {
        stStatus.stBytes.file = pszPath != nullptr ? pszPath : "";
        stStatus.stBytes.eFrom = stStatus.stBytes.file.empty() ? UPDATE_BYTES_SET : UPDATE_BYTES_FILE;
        // The clock of the file times, so that a write just after this is
        // never older.
        (void)clock_gettime(CLOCK_REALTIME_COARSE, &stStatus.stBytes.stSince);
    });
}

void UPDATE_StatusWatchProgram()
{
    Change([](STATUS_S &stStatus) { stStatus.stBytes.eFrom = UPDATE_BYTES_PROGRAM; });
}

void UPDATE_StatusFetched(const char *pszPath)
{
    struct stat stInfo;
    const uint64_t ullSize = pszPath != nullptr && stat(pszPath, &stInfo) == 0 ? static_cast<uint64_t>(stInfo.st_size) : 0;
    Change([ullSize](STATUS_S &stStatus) {
        stStatus.stBytes.file.clear();
        stStatus.stBytes.eFrom = UPDATE_BYTES_SET;
        stStatus.stDoc.llBytesDone = static_cast<long long>(ullSize);
        stStatus.stDoc.llBytesTotal = static_cast<long long>(ullSize);
        const double dSize = static_cast<double>(ullSize);
        RefreshProgress(stStatus);
        if (stStatus.ePhase == UPDATE_PHASE_CHECK) {
            stStatus.dPhaseBytes = dSize;  // an updater above fetched it: checked here
        }
        stStatus.dPackage = dSize;
        stStatus.dLeft = REST_PER_PACKAGE * dSize;
    });
}

void UPDATE_StatusSetPass(unsigned int uiPass, unsigned int uiPasses, const char *pszName)
{
    Change([uiPass, uiPasses, pszName](STATUS_S &stStatus) {
        if (stStatus.bPassAdopted) {
            return;  // the updater above counts the passes of the run
        }
        stStatus.stDoc.llPass = uiPass;
        stStatus.stDoc.llPasses = uiPasses;
        stStatus.stDoc.passName = pszName != nullptr ? pszName : "";
    });
}

void UPDATE_StatusSetVersions(const char *pszFrom, const char *pszTo)
{
    Change([pszFrom, pszTo](STATUS_S &stStatus) {
        stStatus.stDoc.fromVersion = pszFrom != nullptr ? pszFrom : "";
        stStatus.stDoc.toVersion = pszTo != nullptr ? pszTo : "";
    });
}

void UPDATE_StatusHandOver(bool bRunning)
{
    std::lock_guard<std::mutex> lock(g_statusMutex);
    STATUS_S &stStatus = g_stStatus;
    if (!stStatus.bActive) {
        return;
    }
    DOC_S stOther;
    if (!bRunning && ReadDocument(&stOther) && WrittenByOther(stStatus, stOther)) {
        // Our own cause, where one was named before, stays the first.
        TakeFields(stOther, TAKEN_RETURNING, &stStatus.stDoc);
        if (!stOther.error.key.empty()) {
            UPDATE_KeepCause(stOther.error);
        }
        stStatus.stDoc.dProgress = std::max(stStatus.stDoc.dProgress, std::min(stOther.dProgress, PROGRESS_CAP));
    }
    stStatus.bHandOver = bRunning;
    stStatus.bLeftToOther = false;
    (void)WriteLocked(stStatus);
}

void UPDATE_StatusPublished(unsigned int uiValue)
{
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_stStatus.stDoc.llPercent = uiValue;
}

void UPDATE_StatusRecordChanged()
{
    Change([](STATUS_S &) {});
}
