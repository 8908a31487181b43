// The run lock: taken when free, refused while another updater holds it,
// refused on a lock file that is not the updater's own, and shared with the
// processes that inherit it (the re-executed image, the package's updater),
// together with its note. The lock is process-wide: each case runs in a
// child process of its own.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <fcntl.h>

#include "common/paths.h"
#include "common/run_lock.h"

namespace {

// The result of fn() in a fresh child (the exit status), or -100.
int InChild(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        _exit(fn() & 0xFF);
    }
    int iStatus = 0;
    if (pid < 0 || waitpid(pid, &iStatus, 0) != pid || !WIFEXITED(iStatus)) {
        return -100;
    }
    return static_cast<signed char>(WEXITSTATUS(iStatus));
}

class RunLockTest : public testing::Test {
protected:
    void SetUp() override
    {
        unlink(UPDATE_RunLockPath());
        unsetenv(UPDATE_ENV_RUN_LOCK_FD);
    }
    void TearDown() override { unlink(UPDATE_RunLockPath()); }
};

TEST_F(RunLockTest, OneHolderAtATime)
{
    struct CASE_S {
        const char *pszName;
        std::function<void()> prepare;  // the lock file as an earlier process left it
        int iExpected;
    } astCases[] = {
        {"no lock file", [] {}, UPDATE_RUN_LOCK_HELD},
        {"a free lock file of an earlier run",
         [] { close(open(UPDATE_RunLockPath(), O_RDWR | O_CREAT, 0600)); }, UPDATE_RUN_LOCK_HELD},
        // Nothing left at the name keeps an update from running: it is
        // moved aside or removed, never followed.
        {"a link in its place", [] { ASSERT_EQ(symlink("/etc/passwd", UPDATE_RunLockPath()), 0); },
         UPDATE_RUN_LOCK_HELD},
        {"a second name of another file",
         [] {
             const std::string other = std::string(UPDATE_RunLockPath()) + ".other";
             close(open(other.c_str(), O_RDWR | O_CREAT, 0600));
             ASSERT_EQ(link(other.c_str(), UPDATE_RunLockPath()), 0);
             unlink(other.c_str());
             ASSERT_EQ(link(UPDATE_RunLockPath(), other.c_str()), 0);
         },
         UPDATE_RUN_LOCK_HELD},
        {"a folder in its place", [] { ASSERT_EQ(mkdir(UPDATE_RunLockPath(), 0700), 0); }, UPDATE_RUN_LOCK_HELD},
        {"a FIFO in its place", [] { ASSERT_EQ(mkfifo(UPDATE_RunLockPath(), 0666), 0); }, UPDATE_RUN_LOCK_HELD},
    };
    for (const CASE_S &stCase : astCases) {
        unlink(UPDATE_RunLockPath());
        rmdir(UPDATE_RunLockPath());
        stCase.prepare();
        EXPECT_EQ(InChild([] { return UPDATE_TakeRunLock(); }), stCase.iExpected) << stCase.pszName;
        struct stat stInfo;
        EXPECT_EQ(lstat(UPDATE_RunLockPath(), &stInfo), 0) << stCase.pszName;
        EXPECT_TRUE(S_ISREG(stInfo.st_mode) && stInfo.st_nlink == 1) << stCase.pszName;
        unlink((std::string(UPDATE_RunLockPath()) + ".other").c_str());
    }
}

TEST_F(RunLockTest, HeldByAnotherUpdaterWhateverTheDescriptorsNumber)
{
    // An updater holds the lock through its own open of the file.
    int iHolder = open(UPDATE_RunLockPath(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(iHolder, 0);
    ASSERT_EQ(flock(iHolder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(InChild([] { return UPDATE_TakeRunLock(); }), UPDATE_RUN_LOCK_BUSY);
    // A descriptor of another open of the file, named in the environment as
    // if inherited, does not share the holder's lock.
    EXPECT_EQ(InChild([] {
                  int iFd = open(UPDATE_RunLockPath(), O_RDWR);
                  setenv(UPDATE_ENV_RUN_LOCK_FD, std::to_string(iFd).c_str(), 1);
                  return UPDATE_TakeRunLock();
              }),
              UPDATE_RUN_LOCK_BUSY);
    close(iHolder);
    EXPECT_EQ(InChild([] { return UPDATE_TakeRunLock(); }), UPDATE_RUN_LOCK_HELD);
}

// The holder's descriptor goes over an exec and into the package's updater:
// the process that inherits it holds the same lock and reads and writes the
// same note; any other process finds the lock taken.
TEST_F(RunLockTest, InheritedWithItsNote)
{
    EXPECT_EQ(InChild([] {
                  if (UPDATE_TakeRunLock() != UPDATE_RUN_LOCK_HELD || UPDATE_GetRunNote() != "") {
                      return 1;
                  }
                  UPDATE_SetRunNote("/dev/mtd4\n");
                  UPDATE_KeepRunLockOverExec();
                  // What the re-executed image or the package's updater does.
                  setenv("LOCK", UPDATE_RunLockPath(), 1);
                  pid_t pid = fork();
                  if (pid == 0) {
                      execl("/bin/sh", "sh", "-c",
                            "test \"$(cat \"$LOCK\")\" = /dev/mtd4 && "
                            "printf '/dev/mtd4\\n/dev/mtd5\\n' > /proc/self/fd/$UPDATE_RUN_LOCK_FD",
                            static_cast<char *>(nullptr));
                      _exit(127);
                  }
                  int iStatus = 0;
                  waitpid(pid, &iStatus, 0);
                  if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) {
                      return 2;
                  }
                  if (UPDATE_GetRunNote() != "/dev/mtd4\n/dev/mtd5\n") {
                      return 3;
                  }
                  // A child that inherits the descriptor takes the lock too.
                  return InChild([] { return UPDATE_TakeRunLock(); }) == UPDATE_RUN_LOCK_HELD ? 0 : 4;
              }),
              0);
    // A fresh run starts with an empty note.
    EXPECT_EQ(InChild([] {
                  return UPDATE_TakeRunLock() == UPDATE_RUN_LOCK_HELD && UPDATE_GetRunNote().empty() ? 0 : 1;
              }),
              0);
}

}  // namespace
