// The MTD module away from flash: its reads and writes at an offset on a
// plain file, a seek failure told apart from a read or write failure, and
// the flash requests refused by a descriptor that is not an MTD device. The
// requests on real MTD are the board's (tests/board/test_flash_applets.py,
// test_boot_env.py, test_flash_writer.py).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/io.h"
#include "common/mtd.h"

namespace {

UniqueFd TempFile()
{
    char szPath[] = "/tmp/mtd_test.XXXXXX";
    UniqueFd fd(mkstemp(szPath));
    unlink(szPath);
    return fd;
}

TEST(MtdIo, ReadsAndWritesAtTheOffset)
{
    UniqueFd fd = TempFile();
    ASSERT_TRUE(fd);
    ASSERT_EQ(UPDATE_MtdWrite(fd.get(), 0, "0123456789", 10), 0);
    ASSERT_EQ(UPDATE_MtdWrite(fd.get(), 4, "ab", 2), 0);
    char szBuf[16] = {};
    EXPECT_EQ(UPDATE_MtdRead(fd.get(), 2, szBuf, 6), 6);
    EXPECT_STREQ(szBuf, "23ab67");
    // Past the end the read is short, not a failure.
    memset(szBuf, 0, sizeof(szBuf));
    EXPECT_EQ(UPDATE_MtdRead(fd.get(), 8, szBuf, 6), 2);
    EXPECT_STREQ(szBuf, "89");
}

TEST(MtdIo, SeekFailureIsToldApart)
{
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    UniqueFd readEnd(aiPipe[0]);
    UniqueFd writeEnd(aiPipe[1]);
    char c = 'x';
    EXPECT_EQ(UPDATE_MtdRead(readEnd.get(), 0, &c, 1), UPDATE_MTD_SEEK_FAILED);
    EXPECT_EQ(UPDATE_MtdWrite(writeEnd.get(), 0, &c, 1), UPDATE_MTD_SEEK_FAILED);
    EXPECT_EQ(errno, ESPIPE);
    // A write that fails after its seek is the plain failure.
    UniqueFd readOnly(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(readOnly);
    EXPECT_EQ(UPDATE_MtdWrite(readOnly.get(), 0, &c, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(MtdRequests, RefusedByAFileThatIsNotFlash)
{
    UniqueFd fd = TempFile();
    ASSERT_TRUE(fd);
    UPDATE_MTD_INFO_S stInfo = {};
    struct {
        const char *pszWhat;
        int iResult;
    } astCases[] = {
        {"info", UPDATE_MtdGetInfo(fd.get(), &stInfo)},
        {"erase", UPDATE_MtdErase(fd.get(), {0, 4096})},
        {"unlock", UPDATE_MtdUnlock(fd.get(), {0, 4096})},
        {"is-bad", UPDATE_MtdIsBad(fd.get(), 0)},
        {"mark-bad", UPDATE_MtdMarkBad(fd.get(), 0)},
    };
    for (const auto &c : astCases) {
        EXPECT_EQ(c.iResult, -1) << c.pszWhat;
    }
}

}  // namespace
