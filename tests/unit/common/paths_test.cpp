#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "common/paths.h"
#include "test_support.h"

namespace {

bool Exists(const std::string &path)
{
    struct stat stInfo;
    return lstat(path.c_str(), &stInfo) == 0;
}

// The run's work folder: made private, taken over only by a program that
// runs from one, removed only by the run that made it.
TEST(WorkDir, PrivateAndRemovedByItsRunOnly)
{
    UPDATE_SetWorkDir("");
    ASSERT_EQ(UPDATE_CreateWorkDir(), 0);
    const std::string dir = UPDATE_WorkDir();
    struct stat stInfo;
    ASSERT_EQ(lstat(dir.c_str(), &stInfo), 0);
    EXPECT_TRUE(S_ISDIR(stInfo.st_mode));
    EXPECT_EQ(stInfo.st_mode & 07777, 0700u);
    EXPECT_EQ(dir.compare(0, 12, "/tmp/update."), 0);
    EXPECT_EQ(UPDATE_WorkPath("busybox"), dir + "/busybox");

    // The package's updater started from it uses it but leaves it to the
    // run; the relocated copy is the run itself.
    const struct {
        std::string exe;
        int iRet;
        bool bRemoves;
    } cases[] = {
        {dir + "/busybox", 0, false},
        {dir + "/memupdate", 0, true},
        {dir + "/other", -1, false},
        {"/tmp/busybox", -1, false},
        {"/usr/bin/update", -1, false},
    };
    for (const auto &c : cases) {
        UPDATE_SetWorkDir("");
        EXPECT_EQ(UPDATE_AdoptWorkDir(c.exe.c_str()), c.iRet) << c.exe;
        EXPECT_EQ(std::string(UPDATE_WorkDir()), c.iRet == 0 ? dir : "") << c.exe;
        if (!c.bRemoves) {
            UPDATE_RemoveWorkDir();
            EXPECT_TRUE(Exists(dir)) << c.exe;
        }
    }
    ASSERT_EQ(UPDATE_AdoptWorkDir((dir + "/memupdate").c_str()), 0);
    UPDATE_RemoveWorkDir();
    EXPECT_FALSE(Exists(dir));
    EXPECT_STREQ(UPDATE_WorkDir(), "");
}

// A folder that another user could have made or can change is never taken
// for the run's own.
TEST(WorkDir, OnlyAPrivateFolderOfRootsIsTakenOver)
{
    const struct {
        const char *pszCase;
        int (*spoil)(const std::string &dir);
    } cases[] = {
        {"open to others", [](const std::string &d) { return chmod(d.c_str(), 0755); }},
        {"another user's", [](const std::string &d) { return chown(d.c_str(), 65534, 65534); }},
        {"a link to a private folder",
         [](const std::string &d) {
             const std::string real = d + "-real";
             return rename(d.c_str(), real.c_str()) == 0 ? symlink(real.c_str(), d.c_str()) : -1;
         }},
    };
    for (const auto &c : cases) {
        UPDATE_SetWorkDir("");
        ASSERT_EQ(UPDATE_CreateWorkDir(), 0);
        const std::string dir = UPDATE_WorkDir();
        UPDATE_SetWorkDir("");
        if (c.spoil(dir) != 0) {
            std::cerr << c.pszCase << ": cannot be set up here, not checked\n";  // no other user in a user namespace
        } else {
            EXPECT_EQ(UPDATE_AdoptWorkDir((dir + "/busybox").c_str()), -1) << c.pszCase;
            EXPECT_STREQ(UPDATE_WorkDir(), "") << c.pszCase;
        }
        std::system(("rm -rf '" + dir + "' '" + dir + "-real'").c_str());
    }
}

}  // namespace
