// The fetch commands of TFTP and FTP, the package's paths by transport and
// the one fetch from a server (fetch/load.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/cause.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/request.h"
#include "common/util.h"
#include "fetch/fetch.h"
#include "fetch/fetch_internal.h"
#include "test_support.h"

namespace {

std::string LoadCmd(uint16_t usType, const char *pszAddr, const char *pszUser, const char *pszPassword,
                    const char *pszRemote, int *piRet, std::string *pConsole = nullptr)
{
    char szCmd[UPDATE_LOAD_CMD_SIZE];
    memset(szCmd, 'x', sizeof(szCmd));
    testing::internal::CaptureStdout();
    *piRet = UPDATE_GetLoadCmd(usType, pszAddr, pszUser, pszPassword, pszRemote, "", szCmd);
    std::string console = testing::internal::GetCapturedStdout();
    if (pConsole != nullptr) {
        *pConsole = console;
    }
    return szCmd;
}

TEST(GetLoadCmd, QuotesEveryRequestValue)
{
    int iRet = -1;
    EXPECT_EQ(LoadCmd(UPDATE_TRANS_TFTP, "192.168.0.5", "", "", "fw/Program.bin", &iRet),
              "mkdir -p /tmp && tftp -g -r 'fw/Program.bin' -l /tmp/Program.bin '192.168.0.5' -b 8192");
    EXPECT_EQ(iRet, 0);
    // FTP goes through libcurl: no command, so no password on a command line.
    EXPECT_EQ(LoadCmd(UPDATE_TRANS_FTP, "10.0.0.1", "ad min", "it's $x;`y`", "Program.bin", &iRet), "");
    EXPECT_EQ(iRet, 0);
    EXPECT_EQ(LoadCmd(UPDATE_TRANS_LOCAL, "", "", "", "/mnt/usb/Program.bin", &iRet), "");
    EXPECT_EQ(iRet, 0);
}

// A command fills at most 511 characters of its buffer; a longer one is
// refused whole, never cut.
TEST(GetLoadCmd, RefusesACommandBeyond511Characters)
{
    int iRet = -1;
    const size_t ulFixed = LoadCmd(UPDATE_TRANS_TFTP, "127.0.0.1", "", "", "", &iRet).size();
    const std::string fits(UPDATE_LOAD_CMD_SIZE - 1 - ulFixed, 'a');
    EXPECT_EQ(LoadCmd(UPDATE_TRANS_TFTP, "127.0.0.1", "", "", fits.c_str(), &iRet).size(), 511u);
    EXPECT_EQ(iRet, 0);

    const std::string over = fits + "a";
    std::string console;
    EXPECT_EQ(LoadCmd(UPDATE_TRANS_TFTP, "127.0.0.1", "", "", over.c_str(), &iRet, &console), "");
    EXPECT_EQ(iRet, -1);
    EXPECT_EQ(console, "load command refused: 512 characters, at most 511\n");
}

TEST(GetPackagePath, Table)
{
    struct {
        uint16_t usPathSet;
        uint16_t usTransType;
        const char *remote;
        const char *local;
    } cases[] = {
        {1, UPDATE_TRANS_TFTP, "/fw/Program.bin", "/tmp/Program.bin"},
        {1, UPDATE_TRANS_FTP, "/fw/Program.bin", "/tmp/Program.bin"},
        {1, UPDATE_TRANS_LOCAL, "/fw/Program.bin", "/fw/Program.bin"},
        {1, UPDATE_TRANS_HTTP, "/fw/Program.bin", "/fw/Program.bin"},
        {0, UPDATE_TRANS_HTTP, "/tmp/Program.bin", "/tmp/Program.bin"},
        {0, UPDATE_TRANS_TFTP, "Program.bin", "/tmp/Program.bin"},
        {0, UPDATE_TRANS_LOCAL, "Program.bin", "/tmp/Program.bin"},
    };
    for (const auto &c : cases) {
        UPDATE_OPTION_S stOption{};
        stOption.usPathSet = c.usPathSet;
        stOption.usTransType = c.usTransType;
        strcpy(stOption.szPath, "/fw");
        char szRemote[UPDATE_PATH_SIZE];
        char szLocal[UPDATE_PATH_SIZE];
        UPDATE_GetPackagePath(&stOption, szRemote, szLocal);
        EXPECT_STREQ(szRemote, c.remote);
        EXPECT_STREQ(szLocal, c.local);
    }

    // A directory of 511 characters: both texts are cut, never overrun.
    UPDATE_OPTION_S stOption{};
    stOption.usPathSet = 1;
    stOption.usTransType = UPDATE_TRANS_LOCAL;
    memset(stOption.szPath, 'd', 511);
    char szRemote[UPDATE_PATH_SIZE];
    char szLocal[UPDATE_PATH_SIZE];
    UPDATE_GetPackagePath(&stOption, szRemote, szLocal);
    EXPECT_EQ(strlen(szRemote), 511u);
    EXPECT_EQ(strlen(szLocal), 511u);
}

// A stand-in TFTP client found through PATH: it notes its words, fills the
// file after -l with the bytes that CLIENT_MODE names and ends with the
// status named there.
const char *const CLIENT_BIN = "/tmp/fetch-bin";
const char *const CLIENT_CALLS = "/tmp/fetch-calls";
const char *const CLIENT_MODE = "/tmp/fetch-mode";
const char *const LOG = "/tmp/fetch-test.log";

void NoSleep(unsigned int) {}

class ServerFetch : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(std::system((std::string("mkdir -p ") + CLIENT_BIN).c_str()), 0);
        const std::string client = std::string(CLIENT_BIN) + "/tftp";
        WriteFile(client, std::string("#!/bin/sh\n"
                                      "echo \"$*\" >> ") + CLIENT_CALLS + "\n"
                                      "while [ $# -gt 0 ]; do [ \"$1\" = -l ] && out=$2; shift; done\n"
                                      "read bytes status < " + CLIENT_MODE + "\n"
                                      "head -c \"$bytes\" /dev/zero > \"$out\" || exit 1\n"
                                      "exit \"$status\"\n");
        ASSERT_EQ(chmod(client.c_str(), 0755), 0);
        const char *pszPath = getenv("PATH");
        m_path = pszPath != nullptr ? pszPath : "/usr/bin:/bin";
        setenv("PATH", (std::string(CLIENT_BIN) + ":" + m_path).c_str(), 1);
        m_pfnSleep = UPDATE_SetSleepHook(NoSleep);
        unlink(LOG);
        ASSERT_EQ(UPDATE_LogOpen(LOG), 0);
        UPDATE_ClearCause();
    }
    void TearDown() override
    {
        UPDATE_LogClose();
        UPDATE_SetSleepHook(m_pfnSleep);
        setenv("PATH", m_path.c_str(), 1);
        UPDATE_ClearCause();
        std::system((std::string("rm -rf ") + CLIENT_BIN + " " + CLIENT_CALLS + " " + CLIENT_MODE + " " + LOG +
                     " /tmp/Program.bin /tmp/uImage").c_str());
    }

private:
    std::string m_path;
    UPDATE_SLEEP_FN m_pfnSleep = nullptr;
};

// The package and a raw image come through the same tries, each with its
// own command and lines: a failure is tried three times and names its
// cause, a client stopped at the bound is not tried again, and the file
// made for the client stays only when it was brought in whole.
TEST_F(ServerFetch, PackageAndImageByTftp)
{
    const char *const NO_ANSWER = "TFTP from 10.0.0.5: no answer after 3 tries";
    struct {
        const char *pszCase;
        bool bImage;
        uint64_t ullMost;
        const char *pszMode;  // the client's bytes and status
        int iResult;
        size_t ulTries;
        const char *pszConsole;
        const char *pszCause;  // its text
    } cases[] = {
        {"package", false, 0, "100 0", 0, 1, "loading Program.bin....\ndone!\n", ""},
        {"image", true, 0, "100 0", 0, 1, "\n", ""},
        {"package not on the server", false, 0, "10 1", -1, 3,
         "loading Program.bin....\nload bin file failed! please try again!\n", NO_ANSWER},
        {"image not on the server", true, 0, "10 1", -1, 3, "\nload image file failed! please try again!\n",
         NO_ANSWER},
        {"image beyond its partition", true, 1000, "5000 0", UPDATE_FETCH_TOO_LARGE, 1,
         "\nfetch refused: more than 1000 bytes, the most this board can take or /tmp can hold; the partial file "
         "is removed\n",
         "the fetch is larger than 1000 bytes, the most the device can take"},
    };
    UPDATE_OPTION_S stRequest{};
    stRequest.usTransType = UPDATE_TRANS_TFTP;
    strcpy(stRequest.szRemoteAddr, "10.0.0.5");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pszCase);
        unlink(CLIENT_CALLS);
        WriteFile(CLIENT_MODE, std::string(c.pszMode) + "\n");
        UPDATE_ClearCause();
        char szLocal[UPDATE_PATH_SIZE];
        strcpy(szLocal, c.bImage ? "/tmp/uImage" : UPDATE_PATH_PACKAGE);
        const char *pszRemote = c.bImage ? "fw/uImage" : "Program.bin";
        testing::internal::CaptureStdout();
        const int iRet = UPDATE_Fetch(stRequest, {pszRemote, szLocal, c.ullMost, c.bImage});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.pszConsole);
        EXPECT_EQ(iRet, c.iResult);
        const std::string words = std::string("-g -r ") + pszRemote + " -l " + szLocal + " 10.0.0.5 -b 8192\n";
        std::string calls;
        for (size_t ulTry = 0; ulTry < c.ulTries; ++ulTry) {
            calls += words;
        }
        EXPECT_EQ(ReadFile(CLIENT_CALLS), calls);
        EXPECT_EQ(UPDATE_FirstCause().text, c.pszCause);
        EXPECT_EQ(access(szLocal, F_OK) == 0, c.iResult == 0);
        // The package's command makes "/tmp" first; the image's is the client
        // alone.
        const std::string shown = std::string(c.bImage ? "" : "mkdir -p /tmp && ") + "tftp -g -r '" + pszRemote +
                                  "' -l " + szLocal + " '10.0.0.5' -b 8192\n";
        EXPECT_NE(ReadFile(LOG).find("]loading cmd: " + shown), std::string::npos) << ReadFile(LOG);
    }
}

}  // namespace
