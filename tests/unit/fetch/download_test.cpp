// The header rules of the HTTP(S) download (fetch/download.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/request.h"
#include "fetch/fetch.h"
#include "fetch/fetch_internal.h"

namespace {
// One pass's header lines through the callback: false when it refused one.
bool Judge(curl_off_t llResumeFrom, const std::vector<std::string> &lines)
{
    UPDATE_HTTP_PASS_S stPass = {llResumeFrom, 0, -1, false};
    testing::internal::CaptureStdout();
    bool bTaken = true;
    for (std::string line : lines) {
        line += "\r\n";
        if (UPDATE_CurlHeader(&line[0], 1, line.size(), &stPass) != line.size()) {
            bTaken = false;
            break;
        }
    }
    testing::internal::GetCapturedStdout();
    return bTaken;
}

TEST(CurlHeader, AResumedPassMustContinueTheStoredPart)
{
    const std::string ok = "HTTP/1.1 206 Partial Content";
    const std::string range = "Content-Range: bytes 120000-299999/300000";
    struct {
        const char *pszCase;
        curl_off_t llResumeFrom;
        std::vector<std::string> lines;
        bool bTaken;
    } cases[] = {
        {"first pass", 0, {"HTTP/1.1 200 OK", "Content-Length: 300000", ""}, true},
        {"the rest", 120000, {ok, range, ""}, true},
        {"lower-case name", 120000, {"HTTP/2 206", "content-range: bytes 120000-299999/300000", ""}, true},
        {"after a redirect and 100", 120000,
         {"HTTP/1.1 302 Found", "Location: /b", "", "HTTP/1.1 100 Continue", "", ok, range, ""}, true},
        {"whole file with 200", 120000, {"HTTP/1.1 200 OK", "Content-Length: 300000", ""}, false},
        {"206 from elsewhere", 120000, {ok, "Content-Range: bytes 0-299999/300000", ""}, false},
        {"206 without a range", 120000, {ok, ""}, false},
        {"error page", 120000, {"HTTP/1.1 404 Not Found", "Content-Length: 300", ""}, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Judge(c.llResumeFrom, c.lines), c.bTaken) << c.pszCase;
    }
}

// The passes of a download as the server shaped them, and what the download
// makes of them: whether a pass is followed by another, and the length of
// the whole file once the last pass ended well (below 10240 bytes the file
// is taken as no package).
TEST(DownloadPasses, TheWholeFileIsJudgedNotTheLastPass)
{
    struct {
        const char *pszCase;
        std::vector<UPDATE_PASS_END_S> passes;
        double dWhole;  // -2: the last pass failed, nothing to judge
    } cases[] = {
        {"one pass", {{CURLE_OK, 300000, 300000}}, 300000},
        {"stalled at 40 %, resumed", {{CURLE_OPERATION_TIMEDOUT, 300000, 120000}, {CURLE_OK, 180000, 180000}},
         300000},
        {"stalled 5000 bytes before the end", {{CURLE_OPERATION_TIMEDOUT, 300000, 295000}, {CURLE_OK, 5000, 5000}},
         300000},
        {"two stalls", {{CURLE_OPERATION_TIMEDOUT, 300000, 100}, {CURLE_OPERATION_TIMEDOUT, 299900, 294900},
                        {CURLE_OK, 5000, 5000}},
         300000},
        {"connection reset after 3 MiB, resumed", {{CURLE_RECV_ERROR, 8388608, 3145728}, {CURLE_OK, 5242880, 5242880}},
         8388608},
        {"body cut short, then a reset, resumed", {{CURLE_PARTIAL_FILE, 300000, 1000}, {CURLE_RECV_ERROR, 299000, 9000},
                                                   {CURLE_OK, 290000, 290000}},
         300000},
        {"reset before the first byte", {{CURLE_RECV_ERROR, 300000, 0}}, -2},
        {"a 300-byte error page", {{CURLE_OK, 300, 300}}, 300},
        {"no length announced", {{CURLE_OK, -1, 300000}}, -1},
        {"stall before the first byte", {{CURLE_OPERATION_TIMEDOUT, 300000, 0}}, -2},
        {"other failure", {{CURLE_WRITE_ERROR, 300000, 1000}}, -2},
    };
    for (const auto &c : cases) {
        curl_off_t llStored = 0;
        size_t ulPass = 0;
        for (; ulPass + 1 < c.passes.size(); ++ulPass) {
            EXPECT_TRUE(UPDATE_NeedNextPass(c.passes[ulPass])) << c.pszCase << ", pass " << ulPass;
            llStored += static_cast<curl_off_t>(c.passes[ulPass].dSize);
        }
        const UPDATE_PASS_END_S &stLast = c.passes.back();
        EXPECT_FALSE(UPDATE_NeedNextPass(stLast)) << c.pszCase;
        if (c.dWhole == -2) {
            EXPECT_NE(stLast.iCurl, CURLE_OK) << c.pszCase;
        } else {
            EXPECT_EQ(UPDATE_WholeLength(llStored, stLast), c.dWhole) << c.pszCase;
        }
    }
}

}  // namespace
