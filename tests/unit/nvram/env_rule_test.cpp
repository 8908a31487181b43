// The board rule that decides whether the boot environment copies are
// re-sealed for a new environment size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvram/env_rule.h"

namespace {

// The checks apply in this order: software line, excluded board, image version, running boot
// loader. An earlier one settles the result, so an old image gives 1 even with boot loader
// "U9999".
TEST(NvramEnvRule, Table)
{
    struct CASE_S {
        const char *pszInner;
        const char *pszImagePub;
        const char *pszBoard;
        const char *pszUboot;
        int iResult;
        const char *pszLog;
    };
    // Two accepted software lines; the first still matches with ".1.2" behind it, while "C78" in
    // place of "C77" does not.
    const char *const LINE_A = "TKSQD415M208C77.1.2";
    const char *const LINE_B = "PLWQD415M104C62";
    const std::vector<CASE_S> cases = {
        // Another software line: never.
        {"TKSQD415M208C78", "B2021P40", "NVR", "U01", 0, ""},
        {"", "B2021P40", "NVR", "U01", 0, ""},
        // The two excluded boards, exactly; a longer name is another board.
        {LINE_A, "B2021P40", "DVC-M430-Z08@64-K", "U01", 0, ""},
        {LINE_B, "B2021P40", "DVC-M430-Z08@32-K", "U01", 0, ""},
        {LINE_A, "B2021P40", "DVC-M430-Z08@64-KX", "U9999", 1, "Image need to update env\n"},
        // Image below 22.15.
        {LINE_A, "B2021P40", "NVR", "U9999", 1, "Image need to update env\n"},
        {LINE_B, "B2022P14", "NVR", "U9999", 1, "Image need to update env\n"},
        {LINE_A, "B2022", "NVR", "U9999", 1, "Image need to update env\n"},
        {LINE_A, "B20", "Unknown", "Unknown", 1, "Image need to update env\n"},
        // 22.15 or later: the running boot loader decides on characters 2-3.
        {LINE_A, "B2022P15", "NVR", "UB57", 1, "Local need to update env\n"},
        {LINE_A, "B2022P15", "NVR", "UB58", 0, ""},
        {LINE_B, "B2023", "NVR", "UB60x", 0, ""},
        {LINE_A, "B2023", "NVR", "U", 1, "Local need to update env\n"},
        {LINE_A, "B2023", "Unknown", "Unknown", 0, ""},  // "kn" compares above "58"
    };
    for (const CASE_S &stCase : cases) {
        SCOPED_TRACE(std::string(stCase.pszInner) + " " + stCase.pszImagePub + " " + stCase.pszBoard + " " +
                     stCase.pszUboot);
        testing::internal::CaptureStdout();
        EXPECT_EQ(update_nvram_EnvRule(stCase.pszInner, stCase.pszImagePub, stCase.pszBoard, stCase.pszUboot),
                  stCase.iResult);
        // The log tells which check asked for the update: "Image" for the version, "Local" for the
        // boot loader. A result of 0 must print nothing.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), stCase.pszLog);
    }
}

}  // namespace

namespace {

// From B2022P15 on the size is 0x20000, before it 0x80000. The pair after "B20" is compared first:
// "23" is above "22", so B2023 needs no more, while "22" leaves it to the pair after "P". Missing
// characters sort low: in B2022P1 the "1" is below "15", which gives 0x80000, and so does an empty
// version.
TEST(NvramEnvSize, VersionBoundaryTwoCharactersAtATime)
{
    const std::vector<std::pair<const char *, uint32_t>> cases = {
        {"B2022P15", 0x20000}, {"B2023", 0x20000},    {"B2099P00", 0x20000}, {"B2022P99", 0x20000},
        {"B2022P14", 0x80000}, {"B2022", 0x80000},    {"B2019P30", 0x80000}, {"B2021P99", 0x80000},
        {"B20", 0x80000},      {"", 0x80000},         {"B2022P1", 0x80000},
    };
    for (const auto &stCase : cases) {
        EXPECT_EQ(update_nvram_EnvSize(stCase.first), stCase.second) << stCase.first;
    }
}

}  // namespace
