// The fetch commands of TFTP and FTP (fetch/load.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/request.h"
#include "fetch/fetch.h"
#include "fetch/fetch_internal.h"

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

}  // namespace
