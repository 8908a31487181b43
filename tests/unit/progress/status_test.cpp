#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/cause.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/util.h"
#include "progress/progress.h"
#include "test_support.h"

extern char **environ;

namespace {

constexpr const char *PACKAGE_UPDATER_ROLE = "UPDATE_TEST_STATUS_ROLE";

// The fields of a status document as a reader sees them.
struct Doc {
    bool bValid = false;
    std::string state, component, passName, message, fromVersion, toVersion, started, updated;
    long percent = -1, bytesDone = -1, bytesTotal = -1, pass = -1, passes = -1, result = -99, pid = -1;
};

Doc Parse(const std::string &text)
{
    Doc doc;
    cJSON *pstRoot = cJSON_Parse(text.c_str());
    if (!cJSON_IsObject(pstRoot)) {
        cJSON_Delete(pstRoot);
        return doc;
    }
    auto text_of = [pstRoot](const char *pszKey, std::string *pOut) {
        const char *pszValue = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(pstRoot, pszKey));
        *pOut = pszValue != nullptr ? pszValue : "<missing>";
        return pszValue != nullptr;
    };
    auto number_of = [pstRoot](const char *pszKey, long *pOut) {
        const cJSON *pstItem = cJSON_GetObjectItemCaseSensitive(pstRoot, pszKey);
        *pOut = cJSON_IsNumber(pstItem) ? static_cast<long>(cJSON_GetNumberValue(pstItem)) : -1;
        return cJSON_IsNumber(pstItem);
    };
    doc.bValid = text_of("state", &doc.state) && text_of("component", &doc.component) &&
                 text_of("pass_name", &doc.passName) && text_of("message", &doc.message) &&
                 text_of("from_version", &doc.fromVersion) && text_of("to_version", &doc.toVersion) &&
                 text_of("started", &doc.started) && text_of("updated", &doc.updated) &&
                 number_of("percent", &doc.percent) && number_of("bytes_done", &doc.bytesDone) &&
                 number_of("bytes_total", &doc.bytesTotal) && number_of("pass", &doc.pass) &&
                 number_of("passes", &doc.passes) && number_of("result", &doc.result) && number_of("pid", &doc.pid);
    cJSON_Delete(pstRoot);
    return doc;
}

Doc Current()
{
    return Parse(ReadFile(UPDATE_PATH_STATUS));
}

bool IsIsoUtc(const std::string &text)
{
    return std::regex_match(text, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"));
}

bool Exists(const char *pszPath)
{
    struct stat stInfo;
    return lstat(pszPath, &stInfo) == 0;
}

class StatusTest : public testing::Test {
protected:
    void SetUp() override
    {
        UPDATE_ResetProgress();
        UPDATE_ResetDownloadStat();
        unlink(UPDATE_PATH_STATUS);
        unlink(UPDATE_PATH_STATUS_LAST);
        unlink(UPDATE_PATH_RATE);
        ASSERT_EQ(std::system("mkdir -p /var/runtime/log"), 0);
    }
    void TearDown() override
    {
        UPDATE_StatusEnd(0);
        UPDATE_ResetProgress();
        unlink(UPDATE_PATH_STATUS);
        unlink(UPDATE_PATH_STATUS_LAST);
    }
};

// A run from its start to its end: every step rewrites the document, which
// tells the state, the percent of the progress file, the component and its
// bytes, the pass, the versions, the process and the times.
TEST_F(StatusTest, FollowsTheRun)
{
    TempDir dir;
    const std::string package = dir / "Program.bin";
    WriteFile(package, std::string(5000, 'p'));
    struct {
        const char *pszStep;
        std::function<void()> act;
        const char *pszState;
        long percent, done, total, pass;
        const char *pszComponent;
    } steps[] = {
        {"begin", [] { UPDATE_StatusBegin(false); }, "starting", 0, 0, 0, 0, ""},
        {"fetch",
         [&] {
             UPDATE_StatusSetState(UPDATE_RUN_FETCHING);
             UPDATE_StatusSetComponent("Program.bin", 0);
             UPDATE_StatusWatchFile(package.c_str());
         },
         // The file there is an earlier run's: none of its bytes are shown.
         "fetching", 0, 0, 0, 0, "Program.bin"},
        {"fetch goes on",
         [&package] {
             WriteFile(package, std::string(5000, 'p'));
             // The heartbeat looks at the file.
             std::this_thread::sleep_for(std::chrono::milliseconds(1600));
         },
         "fetching", 0, 5000, 0, 0, "Program.bin"},
        {"fetched", [] { UPDATE_StatusSetComponent("Program.bin", 5000); UPDATE_StatusSetBytes(5000); },
         "fetching", 0, 5000, 5000, 0, "Program.bin"},
        {"check",
         [] {
             UPDATE_StatusSetState(UPDATE_RUN_CHECKING);
             UPDATE_StatusSetVersions("B1016P05", "B1016P06");
         },
         "checking", 0, 5000, 5000, 0, "Program.bin"},
        {"pass", [] { UPDATE_StatusSetPass(1, 2, "uImage.bin"); UPDATE_StatusSetState(UPDATE_RUN_WRITING); },
         "writing", 0, 5000, 5000, 1, "Program.bin"},
        {"write", [] { UPDATE_StatusSetComponent("uImage.bin", 4096); }, "writing", 0, 0, 4096, 1, "uImage.bin"},
        {"written", [] { UPDATE_StatusSetBytes(4096); UPDATE_SetRate(60); }, "writing", 60, 4096, 4096, 1,
         "uImage.bin"},
        {"second pass", [] { UPDATE_StatusSetPass(2, 2, "Program.bin"); UPDATE_SetRate(65); }, "writing", 65, 4096,
         4096, 2, "uImage.bin"},
        {"finish", [] { UPDATE_StatusSetState(UPDATE_RUN_FINISHING); UPDATE_SetRate(99); UPDATE_SetRate(100); },
         "finishing", 100, 4096, 4096, 2, "uImage.bin"},
        {"end", [] { UPDATE_StatusEnd(0); }, "done", 100, 4096, 4096, 2, "uImage.bin"},
    };
    std::string started;
    for (const auto &step : steps) {
        step.act();
        Doc doc = Current();
        ASSERT_TRUE(doc.bValid) << step.pszStep << ": " << ReadFile(UPDATE_PATH_STATUS);
        EXPECT_EQ(doc.state, step.pszState) << step.pszStep;
        EXPECT_EQ(doc.percent, step.percent) << step.pszStep;
        if (Exists(UPDATE_PATH_RATE)) {
            EXPECT_EQ(std::to_string(doc.percent), ReadFile(UPDATE_PATH_RATE)) << step.pszStep;
        }
        EXPECT_EQ(doc.component, step.pszComponent) << step.pszStep;
        EXPECT_EQ(doc.bytesDone, step.done) << step.pszStep;
        EXPECT_EQ(doc.bytesTotal, step.total) << step.pszStep;
        EXPECT_EQ(doc.pass, step.pass) << step.pszStep;
        EXPECT_EQ(doc.result, 0) << step.pszStep;
        EXPECT_EQ(doc.message, "") << step.pszStep;
        EXPECT_EQ(doc.pid, static_cast<long>(getpid())) << step.pszStep;
        EXPECT_TRUE(IsIsoUtc(doc.started) && IsIsoUtc(doc.updated)) << doc.started << " " << doc.updated;
        if (started.empty()) {
            started = doc.started;
        }
        EXPECT_EQ(doc.started, started) << step.pszStep;
    }
    Doc doc = Current();
    EXPECT_EQ(doc.passes, 2);
    EXPECT_EQ(doc.passName, "Program.bin");
    EXPECT_EQ(doc.fromVersion, "B1016P05");
    EXPECT_EQ(doc.toVersion, "B1016P06");
    // The final document is kept over the reboot, and nothing writes after
    // the end.
    EXPECT_EQ(ReadFile(UPDATE_PATH_STATUS_LAST), ReadFile(UPDATE_PATH_STATUS));
    UPDATE_SetRate(20);
    EXPECT_EQ(Current().state, "done");
}

// However a run fails, the document says failed with the run's code, from
// the failure on; a step that named no cause shows the code and where the log
// is, whatever lines were logged around the failure.
TEST_F(StatusTest, FailureKeepsItsCode)
{
    struct {
        const char *pszLine;
        std::function<void()> fail;
        long result;
        long percent;
    } cases[] = {
        {"update check crc failed.", [] { UPDATE_SetFailed(-4); }, -4, 101},
        {"Download failed err is[4]", [] { UPDATE_SetRate(101); }, -1, 101},
        {"compare version failed.", [] { UPDATE_SetFailed(0); }, -1, 101},
        // A stall publishes nothing: the run's end gives the code.
        {"Update failed. System reboot soon...", [] { UPDATE_StatusEnd(-5); }, -5, 20},
    };
    for (const auto &c : cases) {
        UPDATE_ResetProgress();
        UPDATE_StatusBegin(false);
        testing::internal::CaptureStdout();
        UPDATE_SetRate(20);
        UPDATE_LOG("a line before");
        UPDATE_LOG("\r\n%s\n", c.pszLine);
        c.fail();
        Doc failed = Current();
        UPDATE_LOG("err:%ld!", c.result);
        UPDATE_StatusEnd(static_cast<int>(c.result));
        testing::internal::GetCapturedStdout();
        Doc end = Current();
        const std::string message =
            "the update failed with result " + std::to_string(c.result) + "; /var/log/update.log says why";
        for (const Doc &doc : {failed, end}) {
            ASSERT_TRUE(doc.bValid) << c.pszLine;
            EXPECT_EQ(doc.state, "failed") << c.pszLine;
            EXPECT_EQ(doc.result, c.result) << c.pszLine;
            EXPECT_EQ(doc.message, message) << c.pszLine;
            EXPECT_EQ(doc.percent, c.percent) << c.pszLine;
        }
        EXPECT_EQ(ReadFile(UPDATE_PATH_STATUS_LAST), ReadFile(UPDATE_PATH_STATUS)) << c.pszLine;
    }
}

// The text of the document's "error" object, "-" when it has none.
std::string ErrorOf(const std::string &text)
{
    cJSON *pstRoot = cJSON_Parse(text.c_str());
    const cJSON *pstError = cJSON_GetObjectItemCaseSensitive(pstRoot, "error");
    char *pszError = pstError != nullptr ? cJSON_PrintUnformatted(pstError) : nullptr;
    std::string error = pszError != nullptr ? pszError : "-";
    cJSON_free(pszError);
    cJSON_Delete(pstRoot);
    return error;
}

// The document's result is always one of the run's named codes; its cause
// is the first one a failing step named, as a key with parameters (numbers
// where they are counts) and the English sentence made from them.
TEST_F(StatusTest, FailureShowsTheRunsCodeAndFirstCause)
{
    struct {
        const char *pszCase;
        std::function<void()> fail;
        int iEnd;  // the run's end
        long result;
        const char *pszError;
        const char *pszMessage;
    } cases[] = {
        {"a fetch that fails",
         [] { UPDATE_SetFailed(UPDATE_Fail(-1, UPDATE_CAUSE_FETCH_FAILED, {"TFTP", "127.0.0.1", "3"})); }, -1, -1,
         R"({"key":"fetch_failed","params":{"transport":"TFTP","server":"127.0.0.1","tries":3}})",
         "TFTP from 127.0.0.1: no answer after 3 tries"},
        {"a refused package",
         [] { UPDATE_SetFailed(UPDATE_Fail(-2, UPDATE_CAUSE_VERSION_NOT_NEWER, {"B1016P04", "B1016P05"})); }, -2, -2,
         R"({"key":"version_not_newer","params":{"package":"B1016P04","device":"B1016P05"}})",
         "package version B1016P04 is not newer than the device's B1016P05"},
        {"a board not listed",
         [] {
             UPDATE_SetFailed(UPDATE_Fail(-3, UPDATE_CAUSE_BOARD_NOT_LISTED, {"NVR-HI3536-16CH", "NVR-A, NVR-B"}));
         },
         -3, -3, R"({"key":"board_not_listed","params":{"board":"NVR-HI3536-16CH","boards":"NVR-A, NVR-B"}})",
         "the device's board NVR-HI3536-16CH is not in the package's list (NVR-A, NVR-B)"},
        {"an image too big: the first cause stays",
         [] {
             (void)UPDATE_Fail(0, UPDATE_CAUSE_IMAGE_TOO_BIG, {"uImage.bin", "kernel", "9000000", "8257536"});
             UPDATE_LOG("update failed! please try again!, ulRet=-6");
             UPDATE_SetFailed(UPDATE_Fail(-6, UPDATE_CAUSE_WRITE_FAILED, {"uImage.bin", "kernel"}));
         },
         -6, -6,
         R"({"key":"image_too_big","params":{"image":"uImage.bin","partition":"kernel","need_bytes":9000000,"have_bytes":8257536}})",
         "uImage.bin needs 9000000 bytes, partition kernel has 8257536 bytes in its good blocks"},
        {"a write that fails",
         [] { UPDATE_SetFailed(UPDATE_Fail(-1, UPDATE_CAUSE_READBACK_DIFFERS, {"/dev/mtd5"})); }, -1, -1,
         R"({"key":"readback_differs","params":{"partition":"/dev/mtd5"}})",
         "partition /dev/mtd5 does not read back as its image"},
        {"a tool's exit status",
         [] { UPDATE_SetFailed(UPDATE_Fail(1, UPDATE_CAUSE_TOOL_FAILED, {"nandwrite", "1"})); }, 1, -1,
         R"({"key":"tool_failed","params":{"tool":"nandwrite","status":1}})", "nandwrite ended with exit status 1"},
        {"a cause without parameters", [] { UPDATE_SetFailed(UPDATE_Fail(-4, UPDATE_CAUSE_CRC_MISMATCH)); }, -4, -4,
         R"({"key":"crc_mismatch","params":{}})", "the package's CRC does not match the one in its head"},
        // No cause named: the result and where the log is, never a line that
        // was logged.
        {"no cause", [] { UPDATE_SetFailed(-4); }, -4, -4,
         R"({"key":"failed","params":{"line":"the update failed with result -4; /var/log/update.log says why"}})",
         "the update failed with result -4; /var/log/update.log says why"},
        // Exit statuses of a package's updater that carry a code, and ones
        // that do not.
        {"exit status 252", [] { UPDATE_SetFailed(252); }, 252, -4,
         R"({"key":"failed","params":{"line":"the update failed with result -4; /var/log/update.log says why"}})",
         "the update failed with result -4; /var/log/update.log says why"},
        {"exit status 126", [] { UPDATE_SetFailed(126); }, 126, -1,
         R"({"key":"failed","params":{"line":"the update failed with result -1; /var/log/update.log says why"}})",
         "the update failed with result -1; /var/log/update.log says why"},
        // A run that ends failed without a failure published before.
        {"exit status 255 at the end", [] {}, 255, -1,
         R"({"key":"failed","params":{"line":"the update failed with result -1; /var/log/update.log says why"}})",
         "the update failed with result -1; /var/log/update.log says why"},
    };
    for (const auto &c : cases) {
        UPDATE_ResetProgress();
        UPDATE_StatusBegin(false);
        testing::internal::CaptureStdout();
        UPDATE_LOG("the line before");
        c.fail();
        UPDATE_LOG("a line after the failure");
        UPDATE_StatusEnd(c.iEnd);
        testing::internal::GetCapturedStdout();
        const std::string text = ReadFile(UPDATE_PATH_STATUS);
        const Doc doc = Parse(text);
        ASSERT_TRUE(doc.bValid) << c.pszCase;
        EXPECT_EQ(doc.state, "failed") << c.pszCase;
        EXPECT_EQ(doc.result, c.result) << c.pszCase;
        EXPECT_EQ(ErrorOf(text), c.pszError) << c.pszCase;
        EXPECT_EQ(doc.message, c.pszMessage) << c.pszCase;
        EXPECT_EQ(ReadFile(UPDATE_PATH_STATUS_LAST), text) << c.pszCase;
    }
    // A run that succeeds shows no cause, also after a failed one.
    UPDATE_ResetProgress();
    UPDATE_StatusBegin(false);
    UPDATE_StatusEnd(0);
    EXPECT_EQ(ErrorOf(ReadFile(UPDATE_PATH_STATUS)), "-");
    EXPECT_EQ(Current().message, "");
}

// A number of the document, -1 when it has none.
double NumberOf(const std::string &text, const char *pszKey)
{
    cJSON *pstRoot = cJSON_Parse(text.c_str());
    const cJSON *pstItem = cJSON_GetObjectItemCaseSensitive(pstRoot, pszKey);
    const double dValue = cJSON_IsNumber(pstItem) ? cJSON_GetNumberValue(pstItem) : -1;
    cJSON_Delete(pstRoot);
    return dValue;
}

std::string TextOf(const std::string &text, const char *pszKey)
{
    cJSON *pstRoot = cJSON_Parse(text.c_str());
    const char *pszValue = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(pstRoot, pszKey));
    std::string value = pszValue != nullptr ? pszValue : "-";
    cJSON_Delete(pstRoot);
    return value;
}

// The progress of a run moves with the bytes of each phase and never falls:
// the fetch as its file grows, the check, and each image's erase, write and
// read-back; it is 100 only when the run is done, and a failed run never
// shows it full. The last document says when the device reboots.
TEST_F(StatusTest, ProgressMovesWithThePhasesAndTheEndTellsTheReboot)
{
    TempDir dir;
    const std::string package = dir / "Program.bin";
    constexpr uint64_t IMAGE = 1 << 20;
    for (const int iResult : {0, -1}) {
        struct {
            const char *pszStep;
            std::function<void()> act;
            const char *pszPhase;
        } steps[] = {
            {"begin", [] { UPDATE_StatusBegin(true); }, "fetch"},
            {"fetch",
             [&] {
                 UPDATE_StatusSetState(UPDATE_RUN_FETCHING);
                 UPDATE_StatusSetComponent(UPDATE_STATUS_PACKAGE, 0);
                 UPDATE_StatusWatchFile(package.c_str());
             },
             "fetch"},
            {"fetched", [&] { WriteFile(package, std::string(2 * IMAGE, 'p')); UPDATE_StatusFetched(package.c_str()); },
             "fetch"},
            {"check", [] { UPDATE_StatusSetState(UPDATE_RUN_CHECKING); }, "check"},
            {"the pass's images known", [] { UPDATE_StatusPlan(3 * 2 * IMAGE); UPDATE_StatusSetState(UPDATE_RUN_WRITING); },
             "write"},
            {"erase",
             [] {
                 UPDATE_StatusSetComponent("uImage.bin", IMAGE);
                 UPDATE_StatusPhase(UPDATE_PHASE_ERASE, IMAGE);
                 UPDATE_StatusSetBytes(0);
             },
             "erase"},
            {"write", [] { UPDATE_StatusPhase(UPDATE_PHASE_WRITE, IMAGE); UPDATE_StatusSetBytes(IMAGE / 2); }, "write"},
            {"written", [] { UPDATE_StatusSetBytes(IMAGE); }, "write"},
            {"read back", [] { UPDATE_StatusPhase(UPDATE_PHASE_VERIFY, IMAGE); UPDATE_StatusSetBytes(IMAGE); }, "verify"},
            {"second image",
             [] {
                 UPDATE_StatusSetComponent("Program.bin", IMAGE);
                 UPDATE_StatusPhase(UPDATE_PHASE_ERASE, IMAGE);
                 UPDATE_StatusPhase(UPDATE_PHASE_WRITE, IMAGE);
                 UPDATE_StatusPhase(UPDATE_PHASE_VERIFY, IMAGE);
                 UPDATE_StatusSetBytes(IMAGE);
             },
             "verify"},
            {"finish", [] { UPDATE_StatusSetState(UPDATE_RUN_FINISHING); }, "finish"},
        };
        UPDATE_ResetProgress();
        double dBefore = 0;
        std::string previous;
        for (const auto &step : steps) {
            step.act();
            const std::string text = ReadFile(UPDATE_PATH_STATUS);
            const double dProgress = NumberOf(text, "progress");
            EXPECT_GE(dProgress, dBefore) << step.pszStep << ": " << text << " after " << previous;
            EXPECT_LT(dProgress, 100) << step.pszStep;
            EXPECT_EQ(TextOf(text, "phase"), step.pszPhase) << step.pszStep;
            EXPECT_EQ(NumberOf(text, "reboot_in_s"), -1) << step.pszStep;
            dBefore = dProgress;
            previous = text;
        }
        // Every phase moved it: most of the run lies behind.
        EXPECT_GT(dBefore, 90) << previous;
        UPDATE_StatusEnd(iResult, 9);
        const std::string text = ReadFile(UPDATE_PATH_STATUS);
        EXPECT_EQ(Current().state, iResult == 0 ? "done" : "failed");
        EXPECT_EQ(NumberOf(text, "reboot_in_s"), 9) << text;
        if (iResult == 0) {
            EXPECT_EQ(NumberOf(text, "progress"), 100) << text;
        } else {
            EXPECT_GE(NumberOf(text, "progress"), dBefore) << text;
            EXPECT_LT(NumberOf(text, "progress"), 100) << text;
        }
        EXPECT_EQ(ReadFile(UPDATE_PATH_STATUS_LAST), text);
    }
}

// The run's end ends the status on every way out, also where none began
// (a run that ended at its address check) or it ended already: those
// change nothing.
TEST_F(StatusTest, EndsOnce)
{
    (void)unlink(UPDATE_PATH_STATUS);
    UPDATE_StatusEnd(-1);
    EXPECT_NE(access(UPDATE_PATH_STATUS, F_OK), 0);
    UPDATE_StatusBegin(false);
    UPDATE_StatusEnd(0);
    UPDATE_StatusEnd(-4);
    EXPECT_EQ(Current().state, "done");
    EXPECT_EQ(ReadFile(UPDATE_PATH_STATUS_LAST), ReadFile(UPDATE_PATH_STATUS));
}

// A reader that polls while the document is rewritten again and again finds
// a whole document every time, and no new file is left behind.
TEST_F(StatusTest, ReaderNeverSeesAPart)
{
    UPDATE_StatusBegin(false);
    std::atomic<bool> bStop{false};
    std::atomic<int> iReads{0};
    std::atomic<int> iBroken{0};
    std::string broken;
    std::thread reader([&] {
        while (!bStop) {
            const std::string text = ReadFile(UPDATE_PATH_STATUS);
            if (!Parse(text).bValid) {
                if (iBroken++ == 0) {
                    broken = text;
                }
            }
            ++iReads;
        }
    });
    for (int i = 0; i < 3000; ++i) {
        UPDATE_StatusSetComponent(i % 2 == 0 ? "uImage.bin" : "a longer component name of the run", 4096);
        UPDATE_SetRate(static_cast<unsigned int>(i % 100));
    }
    bStop = true;
    reader.join();
    UPDATE_StatusEnd(0);
    EXPECT_GT(iReads.load(), 0);
    EXPECT_EQ(iBroken.load(), 0) << broken;
    for (const std::string &name : Listing("/tmp")) {
        EXPECT_EQ(name.find(".update_status"), std::string::npos) << name;
    }
    for (const std::string &name : Listing("/var/runtime/log")) {
        EXPECT_EQ(name.find(".update_last"), std::string::npos) << name;
    }
}

// A link at the document's place is replaced, never written through; texts
// of any bytes still make a valid document.
TEST_F(StatusTest, NeverWritesThroughALinkAndStaysValid)
{
    TempDir dir;
    const std::string victim = dir / "victim";
    WriteFile(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), UPDATE_PATH_STATUS), 0);
    UPDATE_StatusBegin(false);
    UPDATE_StatusSetVersions("B1016\xff\xfe\xed\xa0\x80\xc0\xaf", "caf\xc3\xa9 \"quoted\"\n\x01\xf0\x9f\x98\x80");
    EXPECT_EQ(ReadFile(victim), "keep");
    struct stat stInfo;
    ASSERT_EQ(lstat(UPDATE_PATH_STATUS, &stInfo), 0);
    EXPECT_TRUE(S_ISREG(stInfo.st_mode));
    EXPECT_EQ(stInfo.st_mode & 0777, 0644u);
    Doc doc = Current();
    ASSERT_TRUE(doc.bValid) << ReadFile(UPDATE_PATH_STATUS);
    EXPECT_EQ(doc.fromVersion, "B1016???????");  // bytes, a surrogate, an overlong form
    EXPECT_EQ(doc.toVersion, "caf\xc3\xa9 \"quoted\"\n\x01\xf0\x9f\x98\x80");
}

// Only a live run of an updater above this process is continued: whatever
// else lies at the document's place, a new run begins.
TEST_F(StatusTest, BeginsANewRunUnlessAnUpdaterAboveShowsOne)
{
    TempDir dir;
    const std::string other = UPDATE_Format("{\"state\":\"writing\",\"percent\":20,\"pass\":1,\"passes\":2,"
                                            "\"pass_name\":\"uImage.bin\",\"pid\":%d,\"started\":\"2001-01-01T00:00:00Z\"}",
                                            static_cast<int>(getpid()));
    const std::string notAbove = UPDATE_Format(
        "{\"state\":\"writing\",\"percent\":20,\"pass\":1,\"passes\":2,\"pid\":%d,\"started\":\"2001-01-01T00:00:00Z\"}",
        999999);
    struct {
        const char *pszWhat;
        std::function<void()> place;
    } cases[] = {
        {"nothing", [] {}},
        {"this process's own document", [&] { WriteFile(UPDATE_PATH_STATUS, other); }},
        {"a process that is not above", [&] { WriteFile(UPDATE_PATH_STATUS, notAbove); }},
        {"a link to a document", [&] {
             WriteFile(dir / "doc", other);
             ASSERT_EQ(symlink((dir / "doc").c_str(), UPDATE_PATH_STATUS), 0);
         }},
        {"no JSON", [] { WriteFile(UPDATE_PATH_STATUS, "{\"state\":\"writing\",\"pid\":"); }},
    };
    for (const auto &c : cases) {
        unlink(UPDATE_PATH_STATUS);
        c.place();
        UPDATE_StatusBegin(false);
        Doc doc = Current();
        ASSERT_TRUE(doc.bValid) << c.pszWhat;
        EXPECT_EQ(doc.state, "starting") << c.pszWhat;
        EXPECT_NE(doc.started, "2001-01-01T00:00:00Z") << c.pszWhat;
        EXPECT_EQ(doc.pass, 0) << c.pszWhat;
        EXPECT_EQ(doc.percent, 0) << c.pszWhat;
        UPDATE_StatusEnd(0);
    }
}

// An idle run is still rewritten: at least two new documents within four
// seconds (a reader takes a document older than a few seconds for a dead
// run).
TEST_F(StatusTest, HeartbeatRewritesAnIdleRun)
{
    UPDATE_StatusBegin(false);
    struct stat stInfo;
    ASSERT_EQ(stat(UPDATE_PATH_STATUS, &stInfo), 0);
    ino_t lastIno = stInfo.st_ino;
    const std::string firstUpdated = Current().updated;
    int iRewrites = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < end && iRewrites < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (stat(UPDATE_PATH_STATUS, &stInfo) == 0 && stInfo.st_ino != lastIno) {
            lastIno = stInfo.st_ino;
            ++iRewrites;
        }
    }
    EXPECT_GE(iRewrites, 2);
    EXPECT_EQ(Current().state, "starting");
    EXPECT_NE(Current().updated, firstUpdated);
}

// The package's updater as a process of its own below this one: it is run
// by the test below with the role set in its environment.
TEST(StatusPackageUpdater, Pass)
{
    if (getenv(PACKAGE_UPDATER_ROLE) == nullptr) {
        GTEST_SKIP() << "runs only as the package's updater of StatusTest.HandOverShowsOneRun";
    }
    UPDATE_StatusBegin(false);
    UPDATE_StatusSetState(UPDATE_RUN_FETCHING);
    UPDATE_StatusSetPass(1, 1, "All.bin");  // the updater above counts the passes
    UPDATE_StatusSetComponent("uImage.bin", 4096);
    UPDATE_SetRate(60);
    // Long enough for the updater above to beat twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    UPDATE_StatusSetBytes(4096);
    UPDATE_SetRate(99);
    UPDATE_SetRate(100);
    UPDATE_StatusSetState(UPDATE_RUN_FINISHING);
    UPDATE_StatusEnd(0);
    Doc doc = Current();
    EXPECT_EQ(doc.state, "writing");
    EXPECT_FALSE(Exists(UPDATE_PATH_STATUS_LAST));
}

// The installed updater hands a pass over: the package's updater continues
// the document (same start, same pass, shown as writing, never done), this
// process leaves it alone meanwhile, then goes on from its percent.
TEST_F(StatusTest, HandOverShowsOneRun)
{
    UPDATE_StatusBegin(false);
    UPDATE_StatusSetPass(1, 2, "uImage.bin");
    UPDATE_StatusSetState(UPDATE_RUN_WRITING);
    UPDATE_StatusSetComponent("Update.bin", 0);
    UPDATE_SetRate(20);
    const Doc before = Current();
    UPDATE_StatusHandOver(true);

    // The child is this test program, run again under the same emulator.
    char szSelf[4096];
    ssize_t lLen = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    ASSERT_GT(lLen, 0);
    szSelf[lLen] = '\0';
    std::vector<std::string> words;
    if (const char *pszEmulator = getenv("UPDATE_TEST_EMULATOR")) {
        words.push_back(pszEmulator);
    }
    words.push_back(szSelf);
    words.push_back("--gtest_filter=StatusPackageUpdater.Pass");
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    setenv(PACKAGE_UPDATER_ROLE, "1", 1);
    pid_t child = -1;
    ASSERT_EQ(posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    unsetenv(PACKAGE_UPDATER_ROLE);

    std::vector<Doc> seen;
    int iStatus = 0;
    for (;;) {
        Doc doc = Current();
        if (doc.bValid && (seen.empty() || doc.updated != seen.back().updated || doc.pid != seen.back().pid ||
                           doc.percent != seen.back().percent)) {
            seen.push_back(doc);
        }
        if (waitpid(child, &iStatus, WNOHANG) == child) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    // From the child's first progress on, every document is the child's.
    bool bChildWrites = false;
    int iChildDocs = 0;
    for (const Doc &doc : seen) {
        bChildWrites = bChildWrites || (doc.pid == child && doc.percent == 60);
        if (bChildWrites) {
            EXPECT_EQ(doc.pid, child) << doc.state << " " << doc.percent << " " << doc.updated;
            ++iChildDocs;
        }
        if (doc.pid == child) {
            EXPECT_EQ(doc.state, "writing");
            EXPECT_EQ(doc.started, before.started);
            EXPECT_EQ(doc.pass, 1);
            EXPECT_EQ(doc.passes, 2);
            EXPECT_EQ(doc.passName, "uImage.bin");
        }
    }
    EXPECT_GE(iChildDocs, 2);  // its progress and its own heartbeat

    UPDATE_StatusHandOver(false);
    Doc after = Current();
    EXPECT_EQ(after.pid, static_cast<long>(getpid()));
    EXPECT_EQ(after.percent, 100);  // as the progress file shows
    EXPECT_EQ(ReadFile(UPDATE_PATH_RATE), "100");
    EXPECT_EQ(after.state, "writing");
    UPDATE_StatusSetPass(2, 2, "Program.bin");
    UPDATE_StatusSetState(UPDATE_RUN_FINISHING);
    UPDATE_StatusEnd(0);
    EXPECT_EQ(Current().state, "done");
    EXPECT_EQ(Current().started, before.started);
}

}  // namespace
