// The board list and the acceptance check of a package (package/check.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/log.h"
#include "common/request.h"
#include "common/result.h"
#include "common/util.h"
#include "package/package.h"
#include "package_test_support.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The version rules with and without the guard of a keyed updater: the
// guard never lets -f or a 'T' go back, lets the same version be installed
// again and keeps every package at or above the floors.
TEST(JudgeVersion, RollbackRules)
{
    // The running version handed to the call below is B1016P05 in each row, so P04 is older, P05
    // the same and P06 newer. Two floors are kept apart: pszImageFloor goes into the image's own
    // version fields, pszDeviceFloor into the rule the device applies. 0 accepts and -2 refuses.
    struct {
        const char *pszName;
        bool bGuarded;
        uint16_t usForce;
        const char *pszImage;
        const char *pszImageFloor;
        const char *pszDeviceFloor;
        int iWant;
    } cases[] = {
        {"keyless: older with -f", false, 1, "B1016P04", "", "", 0},
        {"keyless: 'T' passes", false, 0, "B1016P04T", "", "", 0},
        {"keyless: same refused", false, 0, "B1016P05", "", "", -2},
        {"keyless: floors not looked at", false, 1, "B1016P03", "B1016P03", "B1016P09", 0},
        {"keyed: older with -f refused", true, 1, "B1016P04", "", "", -2},
        {"keyed: older 'T' refused", true, 0, "B1016P04T", "", "", -2},
        {"keyed: older refused", true, 0, "B1016P04", "", "", -2},
        {"keyed: reinstall", true, 0, "B1016P05", "", "", 0},
        {"keyed: reinstall with -f", true, 1, "B1016P05", "", "", 0},
        {"keyed: test build of the same version", true, 0, "B1016P05T", "", "", 0},
        {"keyed: newer", true, 0, "B1016P06", "", "", 0},
        {"keyed: invalid version", true, 1, "X1016P06", "", "", -2},
        {"keyed: another type", true, 1, "B1116P06", "", "", -2},
        {"keyed: newer above the device floor", true, 1, "B1016P07", "", "B1016P07", 0},
        {"keyed: newer below the device floor, -f", true, 1, "B1016P06", "", "B1016P07", -2},
        {"keyed: own floor above the package", true, 0, "B1016P06", "B1016P07", "", -2},
        {"keyed: own floor at the package", true, 0, "B1016P06", "B1016P06", "", 0},
    };
    for (const auto &c : cases) {
        // Both structures start zeroed, so an empty floor text in a row stands for no floor and
        // nothing carries over from the row before.
        UPDATE_VERSION_FIELDS_S stImage = {};
        UPDATE_CopyField(stImage.szPub, c.pszImage);
        UPDATE_CopyField(stImage.szFloor, c.pszImageFloor);
        UPDATE_ROLLBACK_S stRule = {};
        stRule.bGuarded = c.bGuarded;
        UPDATE_CopyField(stRule.szFloor, c.pszDeviceFloor);
        CaptureStdout();
        EXPECT_EQ(UPDATE_JudgeVersion(c.usForce, "B1016P05", &stImage, &stRule), c.iWant) << c.pszName;
        GetCapturedStdout();
    }
}

// The floor field: all zero is none; a version ending inside the field with
// zeros after it is a floor; anything else is refused.
TEST(JudgeVersion, FloorField)
{
    // The field reaches the reader as a bare pointer without a length, so each row has to be
    // exactly UPDATE_FLOOR_SIZE bytes. B1016P05 takes 8 of them, hence the padding of size minus
    // 8, or minus 9 when an "x" takes the last byte. std::string keeps the embedded zeros that a
    // plain literal would lose.
    struct {
        std::string field;
        int iWant;
        const char *pszFloor;
    } cases[] = {
        {std::string(UPDATE_FLOOR_SIZE, '\0'), 0, ""},
        {std::string("B1016P05") + std::string(UPDATE_FLOOR_SIZE - 8, '\0'), 0, "B1016P05"},
        {std::string("B1016P05") + std::string(UPDATE_FLOOR_SIZE - 9, '\0') + "x", -1, ""},
        {std::string("X1016P05") + std::string(UPDATE_FLOOR_SIZE - 8, '\0'), -1, ""},
        {std::string(UPDATE_FLOOR_SIZE, 'B'), -1, ""},
    };
    for (const auto &c : cases) {
        // Left uninitialised on purpose of the check below: the reader must write an empty string
        // even when it returns -1, or the comparison would read garbage.
        char szFloor[UPDATE_FLOOR_SIZE];
        EXPECT_EQ(UPDATE_ReadFloorField(reinterpret_cast<const unsigned char *>(c.field.data()), szFloor), c.iWant);
        EXPECT_STREQ(szFloor, c.pszFloor);
    }
}

TEST(BoardCompat, ListRules)
{
    // Copies the list as raw bytes, so one of the full field size arrives without a terminator.
    // Each call also checks the console: silence on a match and exactly one message on a refusal.
    auto check = [](const std::string &list, const char *pszBoard) {
        char szList[UPDATE_COMPAT_LIST_SIZE] = {};
        memcpy(szList, list.data(), std::min(list.size(), sizeof(szList)));
        CaptureStdout();
        int iRet = UPDATE_CheckBoardCompat(szList, pszBoard);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(out, iRet == 0 ? "" : "Board type is not compatible.\n");
        return iRet;
    };
    EXPECT_EQ(check("A$DVC-M430$B", "DVC-M430"), 0);
    EXPECT_EQ(check("DVC-M430", "DVC-M430"), 0);
    EXPECT_EQ(check("A$B", "DVC-M430"), -1);
    EXPECT_EQ(check("", "DVC-M430"), -1);
    EXPECT_EQ(check("DVC-M43", "DVC-M430"), -1);  // a shorter text must match in full
    EXPECT_EQ(check("DVC-M4300", "DVC-M430"), -1);
    // The empty entry between the two separators is passed over and does not end the search.
    EXPECT_EQ(check("A$$DVC-M430", "DVC-M430"), 0);
    // 19 significant characters
    EXPECT_EQ(check("ABCDEFGHIJKLMNOPQRS-entry", "ABCDEFGHIJKLMNOPQRS-board"), 0);
    // Only 18 characters agree here; the 19th is "e" against "b" and still counts, so the boards
    // differ.
    EXPECT_EQ(check("ABCDEFGHIJKLMNOPQRentry", "ABCDEFGHIJKLMNOPQRboard"), -1);

    // 64 entries are searched, the 65th is not
    std::string list;
    // Each of the 63 entries brings its own separator, so HIT appended directly is entry 64.
    // Putting B64 in front moves it to 65, one past the search limit.
    for (int i = 1; i <= 63; ++i) {
        list += "B" + std::to_string(i) + "$";
    }
    EXPECT_EQ(check(list + "HIT", "HIT"), 0);
    EXPECT_EQ(check(list + "B64$HIT", "HIT"), -1);

    // a list that fills its whole field is read up to its last byte only
    std::string full(UPDATE_COMPAT_LIST_SIZE, 'x');
    // Replaces four characters by four, so the length stays at the full field and no terminator
    // follows the last entry. That entry is a run of x's, which a board of 19 x's matches because
    // the comparison ends there.
    full.replace(0, 4, "HIT$");
    EXPECT_EQ(check(full, "HIT"), 0);
    EXPECT_EQ(check(full, std::string(19, 'x').c_str()), 0);
}

class Acceptance : public testing::Test {
protected:
    DeviceFiles m_root;

    int Check(uint16_t usForce, const std::string &version, const std::string &compat, uint32_t *pulCrc)
    {
        char szVersion[UPDATE_VERSION_INFO_SIZE] = {};
        char szCompat[UPDATE_COMPAT_LIST_SIZE] = {};
        UPDATE_CopyField(szVersion, version.c_str());
        UPDATE_CopyField(szCompat, compat.c_str());
        CaptureStdout();
        int iRet = UPDATE_CheckUpdateValid(&m_run, usForce, szVersion, szCompat, pulCrc);
        m_out = GetCapturedStdout();
        return iRet;
    }
    std::string m_out;
    UPDATE_RUN_S m_run = {};
};

TEST_F(Acceptance, OrderOfTheChecks)
{
    m_root.Device("B2016P05", "DVC-M430");
    const std::string equal = "IMG-INNER$tag$B2016P05$123";
    const std::string newer = "IMG-INNER$tag$B2016P06$123";
    // -2 is a refusal over the version and -3 one over the board. The version text has four fields
    // split by "$": inner version, tag, public version and CRC.
    struct {
        uint16_t usForce;
        const std::string &version;
        const char *pszCompat;
        int iWant;
    } cases[] = {
        {0, newer, "X$DVC-M430", 0},
        {0, equal, "DVC-M430", -2},
        {1, equal, "DVC-M430", 0},  // forced: no version comparison
        {0, newer, "OTHER", -3},
        {1, newer, "OTHER", -3},    // but never without the board
        {2, equal, "DVC-M430", -2}, // only 1 forces
    };
    for (const auto &c : cases) {
        // Reset for each row, so finding 123 afterwards proves that the CRC is handed out even
        // when the package is refused.
        uint32_t ulCrc = 0;
        EXPECT_EQ(Check(c.usForce, c.version, c.pszCompat, &ulCrc), c.iWant) << c.version << " " << c.pszCompat;
        EXPECT_EQ(ulCrc, 123u);
    }
    uint32_t ulCrc = 0;
    Check(0, equal, "DVC-M430", &ulCrc);
    EXPECT_NE(m_out.find("Local version bigger than or equal as update version, not need update!\n"),
              std::string::npos);

    // The package's texts reach the log escaped: a board entry or version
    // with a line end forges no line of its own.
    ASSERT_EQ(UPDATE_LogOpen("/var/log/update.log"), 0);
    // The line end and the escape character are real control bytes in the input. The expected log
    // texts hold them as visible characters, a backslash followed by "n" or "x1b", while the line
    // ends in those texts are the log's own.
    Check(0, "IMG\nforged$tag$B2016P06\x1b[2J$123", "X\nforged$DVC-M430", &ulCrc);
    UPDATE_LogClose();
    const std::string log = ReadFile("/var/log/update.log");
    unlink("/var/log/update.log");
    EXPECT_NE(log.find("Get compatible board type: X\\nforged, pszBoardType: DVC-M430\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Image InnerVersion: IMG\\nforged, \nLocal PubVersion"), std::string::npos) << log;
    EXPECT_NE(log.find("Image PubVersion: B2016P06\\x1b[2J\n"), std::string::npos) << log;

    // without a version file nothing else is looked at
    m_root.Remove("/program/.version");
    ulCrc = 7;
    // Forcing does not get past a missing version file. The exact output below also shows that no
    // board message was printed, although the result equals that of a version refusal.
    EXPECT_EQ(Check(1, newer, "DVC-M430", &ulCrc), -2);
    EXPECT_EQ(m_out, "open version file error\n");
}

TEST_F(Acceptance, FillsTheRunsVersionsAndTheCrc)
{
    m_root.Put("/program/.version", "PUB:B2016P05\nNEW:B2016P07\nINN:DEV-INNER\n");
    m_root.Put("/proc/board_type", "DVC-M430\n");
    uint32_t ulCrc = 0;
    EXPECT_EQ(Check(0, "IMG-INNER$tag$B2016P06$-1$ignored", "DVC-M430", &ulCrc), 0);
    EXPECT_STREQ(m_run.szLocalPub, "B2016P05");
    EXPECT_STREQ(m_run.szLocalInner, "DEV-INNER");
    EXPECT_STREQ(m_run.szImagePub, "B2016P06");
    EXPECT_EQ(ulCrc, 0xFFFFFFFFu);

    struct {
        const char *pszVersion;
        uint32_t ulCrc;
        const char *pszPub;
    } cases[] = {
        {"i$t$B2016P06$-2147483648", 0x80000000u, "B2016P06"},
        {"i$t$B2016P06$2147483648", 0x7FFFFFFFu, "B2016P06"},  // saturates
        {"i$t$B2016P06$4294967295", 0x7FFFFFFFu, "B2016P06"},
        {"i$t$B2016P06$-99999999999999", 0x80000000u, "B2016P06"},
        {"i$t$B2016P06$  42abc", 42u, "B2016P06"},
        {"i$t$B2016P06$00000000000000012", 1u, "B2016P06"},  // 16 characters used
        {"i$t$B2016P06", 0u, "B2016P06"},  // fewer than four fields: CRC 0
        {"i$$B2016P06$5", 5u, "B2016P06"},  // an empty field still counts
        {"only inner", 0u, ""},
    };
    for (const auto &c : cases) {
        Check(1, c.pszVersion, "DVC-M430", &ulCrc);
        EXPECT_EQ(ulCrc, c.ulCrc) << c.pszVersion;
        EXPECT_STREQ(m_run.szImagePub, c.pszPub) << c.pszVersion;
    }
}

// The one acceptance check of a package judges in one order: the head, the
// file table, the board list and the version rules, then the CRC. A pass
// (nothing judged but the CRC) meets the CRC of the head the run accepted.
TEST_F(Acceptance, AcceptPackageJudgesInOneOrder)
{
    m_root.Device("B2016P05", "BOARD");
    TempDir dir;
    const std::string path = dir / "Program.bin";
    const std::string data = std::string(1000, 'a') + std::string(300, 'b');
    const std::string crc = std::to_string(static_cast<int32_t>(DataCrc(data)));
    const uint32_t ulOther = DataCrc(data) + 1;
    const UPDATE_ACCEPT_POLICY_S stRun = {0, true, true, nullptr};
    const UPDATE_ACCEPT_POLICY_S stForcedPass = {1, false, false, nullptr};
    const UPDATE_ACCEPT_POLICY_S stPass = {0, true, false, &ulOther};
    struct {
        const char *pszName;
        const char *pszPub;
        const char *pszCompat;
        bool bBadData;
        uint32_t ulFileCount;
        const UPDATE_ACCEPT_POLICY_S &stPolicy;
        int iWant;
    } cases[] = {
        {"sound", "B2016P06", "X$BOARD", false, 2, stRun, 0},
        {"CRC", "B2016P06", "BOARD", true, 2, stRun, UPDATE_ERR_CRC},
        {"version before CRC", "B2016P05", "BOARD", true, 2, stRun, UPDATE_ERR_VERSION},
        {"board before CRC", "B2016P06", "OTHER", true, 2, stRun, UPDATE_ERR_BOARD},
        {"table before the board", "B2016P06", "OTHER", false, 0, stRun, UPDATE_ERR_FAILED},
        {"forced pass judges nothing", "B2016P05", "OTHER", true, 0, stForcedPass, 0},
        {"pass meets the accepted CRC", "B2016P06", "BOARD", false, 2, stPass, UPDATE_ERR_CRC},
    };
    for (const auto &c : cases) {
        RawPackage pkg;
        pkg.version = std::string("INNER$tag$") + c.pszPub + "$" + crc;
        pkg.compat = c.pszCompat;
        pkg.ulFileCount = c.ulFileCount;
        pkg.entries = {Entry("one", 1000, 4096), Entry("two", 300, 5096)};
        pkg.data = c.bBadData ? std::string(1300, 'x') : data;
        pkg.Write(path);
        UPDATE_RUN_S stRun = {};
        CaptureStdout();
        const UPDATE_ACCEPTED_S stAccepted = UPDATE_AcceptPackage(path.c_str(), c.stPolicy, &stRun);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(stAccepted.iVerdict, c.iWant) << c.pszName << "\n" << out;
        EXPECT_EQ(out.find("update check crc failed.") != std::string::npos, c.iWant == UPDATE_ERR_CRC) << c.pszName;
        if (c.iWant == 0 && c.stPolicy.bJudge) {
            ASSERT_TRUE(stAccepted.table) << c.pszName;
            EXPECT_EQ(stAccepted.table[1].ulFileLength, 300u);
            EXPECT_STREQ(stAccepted.stImage.szInner, "INNER");
            EXPECT_STREQ(stRun.szLocalPub, "B2016P05");
            EXPECT_STREQ(stRun.szLocalInner, "INNER-1");
            EXPECT_STREQ(stRun.szImagePub, "B2016P06");
        }
    }

    // A package that cannot be read is a CRC failure, as the run reports it.
    UPDATE_RUN_S stRunFacts = {};
    CaptureStdout();
    EXPECT_EQ(UPDATE_AcceptPackage((dir / "missing").c_str(), stRun, &stRunFacts).iVerdict, UPDATE_ERR_CRC);
    GetCapturedStdout();
}

}  // namespace
