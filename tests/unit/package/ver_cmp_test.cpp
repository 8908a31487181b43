// The version grammar and comparison (package/ver_cmp.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/log.h"
#include "package/package.h"
#include "package_test_support.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST(VerCmpParse, Grammar)
{
    struct {
        const char *pszVersion;
        int iValid;
        const char *pszType;
        const char *pszValue;
        int iCFlag;
    } cases[] = {
        // every accepted shape
        {"B2016", 1, "20000", "416000000", 0},
        {"B2016P05", 1, "20000", "416050000", 0},
        {"B2016P05L03", 1, "20000", "416050300", 0},
        {"B2016P05L03C00102", 1, "20001", "416050302", 0},  // 'C' after 'L': no flag
        {"B2016P05C00102", 1, "20001", "416050002", 1},
        {"B2016L03", 1, "20000", "416000300", 0},
        {"B2016L03C00102", 1, "20001", "416000302", 0},
        {"B2016C00102", 1, "20001", "416000002", 1},
        {"B2016C00102anything", 1, "20001", "416000002", 1},  // ignored after 'C'
        // release letters
        {"D3101", 1, "31000", "001000000", 0},
        {"A3101", 1, "31000", "101000000", 0},
        {"T3101", 1, "31000", "201000000", 0},
        {"C3101", 1, "31000", "301000000", 0},
        {"R3101", 1, "31000", "401000000", 0},
        {"E3101", 1, "31000", "501000000", 0},
        {"F3101", 1, "31000", "501000000", 0},
        // cut short: missing characters keep their '0'
        {"B20", 1, "20000", "400000000", 0},
        {"B2016P5", 1, "20000", "416500000", 0},
        {"B2016C0", 1, "20000", "416000000", 1},
        // invalid
        {"", 0, "", "", 0},
        {"X2016", 0, "", "", 0},
        {"b2016", 0, "", "", 0},
        {"G2016", 0, "", "", 0},
        {"B2016X", 0, "", "", 0},
        {"B2016P05X", 0, "", "", 0},
        {"B2016P05P06", 0, "", "", 0},
        {"B2016L03P05", 0, "", "", 0},
        {"B2016L03L04", 0, "", "", 0},
        {"B2016L03X", 0, "", "", 0},
    };
    for (const auto &c : cases) {
        char szType[6] = {};
        char szValue[10] = {};
        int iCFlag = -1;
        EXPECT_EQ(ver_cmp_Parse(c.pszVersion, szType, szValue, &iCFlag), c.iValid) << c.pszVersion;
        if (c.iValid == 1) {
            EXPECT_STREQ(szType, c.pszType) << c.pszVersion;
            EXPECT_STREQ(szValue, c.pszValue) << c.pszVersion;
            EXPECT_EQ(iCFlag, c.iCFlag) << c.pszVersion;
        }
    }
}

TEST(VerCmpCompare, Rules)
{
    struct {
        const char *pszImage;
        const char *pszBoard;
        int iWant;
    } cases[] = {
        {"B2017", "B2016", 1},
        {"B2016", "B2016", 0},
        {"B2015", "B2016", -1},
        {"B2016P06", "B2016P05", 1},
        {"B2016P05L02", "B2016P05L01", 1},
        {"E2016", "B2016", 1},  // release order
        {"R2016", "B2016", 0},  // B and R share their order
        // 'T' at the end of either side always proceeds
        {"B2010T", "B2016", 1},
        {"B2010", "B2016P05T", 1},
        {"XT", "garbage", 1},
        // another type never proceeds, whatever its value
        {"B2199", "B2016", -1},
        {"B2099", "B2116", -1},
        {"B2016P05C00203", "B2016P05C00102", -1},  // full width: the 'C' code counts
        // board value below "41600": type 1-2 and value 0-6 only
        {"B2015P05C00203", "B2015P05C00102", 0},
        {"B2015P06C00203", "B2015P05C00102", 1},
        {"B2016P05", "B2016P05C00102", 0},  // 'C' flags differ, board has it: narrow
        {"B2016P06", "B2016P05C00102", 1},
        {"B2016P05C00102", "B2016P05", -1},  // image has it: full width, types differ
        // invalid versions are refused
        {"X2016", "B2016", 0},
        {"B2016", "B2016Q", 0},
        {"", "B2016", 0},
    };
    for (const auto &c : cases) {
        CaptureStdout();
        EXPECT_EQ(ver_cmp_Compare(c.pszImage, c.pszBoard), c.iWant) << c.pszImage << " vs " << c.pszBoard;
        GetCapturedStdout();
    }
    CaptureStdout();
    ver_cmp_Compare("X2016", "B2016");
    ver_cmp_Compare("B2016", "Y2016");
    ver_cmp_Compare("B2016P05C00102", "B2016");
    EXPECT_EQ(GetCapturedStdout(),
              "Invalid img version X2016\n"
              "Invalid board version Y2016\n"
              "Image version B2016P05C00102 (Type 20001, Value 416050002, C 1), "
              "Board version B2016 (Type 20000, Value 416000000, C 0)\n");
}

}  // namespace
