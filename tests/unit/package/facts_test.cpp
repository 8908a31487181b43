/*
 * Checks how the device's version file is read and how its values are shown to the user. The tests
 * write small device files through DeviceFiles, call the reader or the report, and compare the
 * strings and the exact console text. The build date links the parts: the reader extracts it, the
 * suffix routine shortens it to six digits, and the report appends it to the new version. Files
 * have to be in place before the call, since each call reads them again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "package/package.h"
#include "package_test_support.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// One reading of the version file, made by the constructor. The buffers have no initial values, so
// whatever a test finds in them was written by the reader.
struct Facts {
    char szPub[UPDATE_VERSION_LEN];
    char szNew[UPDATE_VERSION_LEN];
    char szInn[UPDATE_VERSION_LEN];
    char szDate[UPDATE_BUILD_DATE_LEN];
    char szTime[UPDATE_BUILD_TIME_LEN];
    int iRet;

    Facts()
    {
        CaptureStdout();
        iRet = UPDATE_GetVersionInfo(szPub, szNew, szInn, szDate, szTime);
        GetCapturedStdout();
    }
};

TEST(VersionFile, Lines)
{
    DeviceFiles root;
    // A file in which no line matches is still read successfully: the versions become "Unknown",
    // while date and time stay empty.
    struct {
        const char *pszFile;
        const char *pszPub, *pszNew, *pszInn, *pszDate, *pszTime;
    } cases[] = {
        {"PUB:B2016P05\nNEW:B2016P06\nINN:IN-1\nBUILD:2016-03-07 12:34:56\n", "B2016P05", "B2016P06", "IN-1",
         "2016-03-07", "12:34:56"},
        // first word only, blanks skipped, a later line replaces an earlier
        {"PUB:  B1 trailing words\nPUB:B2\nother line\n", "B2", "Unknown", "Unknown", "", ""},
        // prefixes are compared exactly, at the start of the line
        {"pub:x\n PUB:y\nPUBX\nBUILD:\nNEW:\n", "Unknown", "Unknown", "Unknown", "", ""},
        // a date or time word longer than its field is cut
        {"BUILD:2016-03-07-extra 12:34:56.789\n", "Unknown", "Unknown", "Unknown", "2016-03-07", "12:34:56"},
        {"BUILD:2016-03-07\n", "Unknown", "Unknown", "Unknown", "2016-03-07", ""},
    };
    for (const auto &c : cases) {
        root.Put("/program/.version", c.pszFile);
        // Constructed after the file is written, because the reading happens right here.
        Facts facts;
        EXPECT_EQ(facts.iRet, 0) << c.pszFile;
        EXPECT_STREQ(facts.szPub, c.pszPub) << c.pszFile;
        EXPECT_STREQ(facts.szNew, c.pszNew) << c.pszFile;
        EXPECT_STREQ(facts.szInn, c.pszInn) << c.pszFile;
        EXPECT_STREQ(facts.szDate, c.pszDate) << c.pszFile;
        EXPECT_STREQ(facts.szTime, c.pszTime) << c.pszFile;
    }
}

TEST(VersionFile, ProgramFileFirstThenRootFile)
{
    DeviceFiles root;
    root.Put("/.version", "PUB:ROOT\n");
    root.Put("/program/.version", "PUB:PROGRAM\n");
    // The temporary lives until the comparison is done, so its buffer may be passed directly;
    // keeping the pointer longer would leave it dangling.
    EXPECT_STREQ(Facts().szPub, "PROGRAM");
    root.Remove("/program/.version");
    EXPECT_STREQ(Facts().szPub, "ROOT");
    root.Remove("/.version");

    // The "x" values show that a failed reading overwrites old content with the defaults instead
    // of leaving it.
    char szPub[UPDATE_VERSION_LEN] = "x", szNew[UPDATE_VERSION_LEN], szInn[UPDATE_VERSION_LEN];
    char szDate[UPDATE_BUILD_DATE_LEN] = "x", szTime[UPDATE_BUILD_TIME_LEN] = "x";
    CaptureStdout();
    EXPECT_EQ(UPDATE_GetVersionInfo(szPub, szNew, szInn, szDate, szTime), -1);
    EXPECT_EQ(GetCapturedStdout(), "open version file error\n");
    EXPECT_STREQ(szPub, "Unknown");
    EXPECT_STREQ(szNew, "Unknown");
    EXPECT_STREQ(szInn, "Unknown");
    EXPECT_STREQ(szDate, "");
    EXPECT_STREQ(szTime, "");
}

// A line longer than 127 characters is read in pieces: the value keeps the
// first piece's word (123 characters).
TEST(VersionFile, LongValue)
{
    DeviceFiles root;
    root.Put("/program/.version", "PUB:" + std::string(200, 'v') + "\n");
    // The first piece holds 127 characters, and "PUB:" takes four of them, leaving 123. The
    // remaining pieces begin with "v", match no prefix and change nothing.
    EXPECT_EQ(std::string(Facts().szPub), std::string(123, 'v'));
}

TEST(DateSuffix, Formats)
{
    // The suffix is the year modulo 100, then month and day with at least two digits each. Reading
    // stops at the first part that is no number, so "2016-xx-07" loses its day as well. A leading
    // minus makes the year negative: -2099 gives -99, and ".-99255255" has ten characters, one
    // more than is kept.
    struct {
        const char *pszDate;
        const char *pszSuffix;
    } cases[] = {
        {"2016-03-07", ".160307"}, {"1999-12-31", ".991231"}, {"2000-1-2", ".000102"},
        {"", ".000000"},           {"2016", ".160000"},       {"2016-xx-07", ".160000"},
        {"garbage", ".000000"},    {"-2016-03-07", ".-160307"},
        {"-2099-255-255", ".-9925525"},  // cut to 9 characters
    };
    for (const auto &c : cases) {
        char szSuffix[UPDATE_DATE_SUFFIX_LEN];
        char szTarget[UPDATE_VERSION_LEN] = "B2016";
        EXPECT_EQ(UPDATE_GetDateSuffix(c.pszDate, szSuffix, szTarget, sizeof(szTarget)), 0) << c.pszDate;
        EXPECT_STREQ(szSuffix, c.pszSuffix) << c.pszDate;
        // The same text goes to two places: alone into szSuffix and appended to what the target
        // already holds.
        EXPECT_EQ(std::string(szTarget), "B2016" + std::string(szSuffix)) << c.pszDate;
    }
    // a target without room keeps what fits and is terminated
    char szSuffix[UPDATE_DATE_SUFFIX_LEN];
    // Eight bytes hold seven characters and the terminator: "B2016" takes five, so only ".1" of
    // the suffix fits and the call reports -1.
    char szSmall[8] = "B2016";
    EXPECT_EQ(UPDATE_GetDateSuffix("2016-03-07", szSuffix, szSmall, sizeof(szSmall)), -1);
    EXPECT_STREQ(szSmall, "B2016.1");
}

TEST(ShowVersion, Reports)
{
    DeviceFiles root;
    root.Put("/program/.version", "PUB:B2016P05\nNEW:B2016P06\nINN:IN-1\nBUILD:2016-03-07 12:34:56\n");
    root.Put("/proc/board_type", "DVC-M430\n");
    root.Put("/proc/uboot_rev", "U-2010\n");

    CaptureStdout();
    // With 20 the full report is printed, with 0 only the inner version. The date suffix goes on
    // the new version alone, not on the current one.
    UPDATE_ShowVersion(20);
    EXPECT_EQ(GetCapturedStdout(),
              "Current version: B2016P05\n"
              "New Pub version: B2016P06.160307\n"
              "Inerversion: IN-1\n"
              "Board type: DVC-M430\n"
              "Uboot version: U-2010\n"
              "Build date: 2016-03-07 12:34:56\n");
    CaptureStdout();
    UPDATE_ShowVersion(0);
    EXPECT_EQ(GetCapturedStdout(), "Inerversion: IN-1\n");

    // the longest value keeps its whole suffix
    root.Put("/program/.version", "NEW:" + std::string(123, 'n') + "\nBUILD:2016-03-07 1\n");
    CaptureStdout();
    UPDATE_ShowVersion(20);
    // The suffix adds seven characters to the 123, so 130 must come out uncut, more than one piece
    // of the file's line can hold.
    EXPECT_NE(GetCapturedStdout().find("New Pub version: " + std::string(123, 'n') + ".160307\n"),
              std::string::npos);

    root.Remove("/program/.version");
    CaptureStdout();
    // A missing version file does not stop the report: the error comes first, then the defaults,
    // with an empty date giving ".000000". Board and boot loader lines come from other files and
    // stay intact. The two blanks after "Build date:" surround the empty date.
    UPDATE_ShowVersion(20);
    EXPECT_EQ(GetCapturedStdout(),
              "open version file error\n"
              "Current version: Unknown\n"
              "New Pub version: Unknown.000000\n"
              "Inerversion: Unknown\n"
              "Board type: DVC-M430\n"
              "Uboot version: U-2010\n"
              "Build date:  \n");
}

}  // namespace
