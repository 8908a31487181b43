#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "common/io.h"
#include "common/trust.h"
#include "test_support.h"

namespace {

constexpr uid_t OTHER_USER = 65534;

// What a file at a fixed name may be, and whether the updater trusts it.
TEST(TrustedFile, OnlyRootsOwnRegularFilesInFoldersOnlyRootChanges)
{
    struct {
        const char *pszCase;
        bool (*make)(const TempDir &dir);  // makes dir/f; false when this system cannot
        bool bTrusted;
    } cases[] = {
        {"root's file", [](const TempDir &d) { WriteFile(d / "f", "x"); return true; }, true},
        {"a link to root's file",
         [](const TempDir &d) {
             WriteFile(d / "g", "x");
             return symlink("g", (d / "f").c_str()) == 0;
         },
         false},
        {"a folder", [](const TempDir &d) { return mkdir((d / "f").c_str(), 0700) == 0; }, false},
        {"a FIFO", [](const TempDir &d) { return mkfifo((d / "f").c_str(), 0600) == 0; }, false},
        {"writable by others",
         [](const TempDir &d) {
             WriteFile(d / "f", "x");
             return chmod((d / "f").c_str(), 0666) == 0;
         },
         false},
        {"another user's",
         [](const TempDir &d) {
             WriteFile(d / "f", "x");
             return chown((d / "f").c_str(), OTHER_USER, OTHER_USER) == 0;
         },
         false},
        {"in a folder others may write",
         [](const TempDir &d) {
             WriteFile(d / "f", "x");
             return chmod(d.path().c_str(), 0777) == 0;
         },
         false},
        {"in another user's folder",
         [](const TempDir &d) {
             WriteFile(d / "f", "x");
             return chown(d.path().c_str(), OTHER_USER, OTHER_USER) == 0;
         },
         false},
        {"missing", [](const TempDir &) { return true; }, false},
    };
    for (const auto &c : cases) {
        TempDir dir;
        if (!c.make(dir)) {
            // A user namespace (tests run without root) maps no other user.
            std::cerr << c.pszCase << ": cannot be set up here, not checked\n";
            continue;
        }
        std::string reason;
        EXPECT_EQ(UPDATE_CheckTrustedPath((dir / "f").c_str(), &reason) == 0, c.bTrusted) << c.pszCase << ": " << reason;
        EXPECT_EQ(reason.empty(), c.bTrusted) << c.pszCase;
    }
}

TEST(TrustedFile, AFileInAStickyFolderIsTrusted)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    WriteFile(dir / "f", "x");
    std::string reason;
    EXPECT_EQ(UPDATE_CheckTrustedPath((dir / "f").c_str(), &reason), 0) << reason;
}

// Whatever lies at the name, the new file is a file of its own: a planted
// link is removed, never written through.
TEST(CreateFresh, NeverWritesThroughWhatWasPlanted)
{
    TempDir dir;
    WriteFile(dir / "target", "keep");
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "f").c_str()), 0);
    std::string reason;
    UniqueFd fd(UPDATE_CreateFresh((dir / "f").c_str(), 0600, &reason));
    ASSERT_TRUE(fd) << reason;
    ASSERT_EQ(UPDATE_FullWrite(fd.get(), "new", 3), 3);
    EXPECT_EQ(ReadFile(dir / "target"), "keep");
    EXPECT_EQ(ReadFile(dir / "f"), "new");
    struct stat stInfo;
    ASSERT_EQ(lstat((dir / "f").c_str(), &stInfo), 0);
    EXPECT_TRUE(S_ISREG(stInfo.st_mode));
    EXPECT_EQ(stInfo.st_mode & 0777, 0600u);
    EXPECT_EQ(UPDATE_CheckTrustedPath((dir / "f").c_str(), &reason), 0) << reason;
}

}  // namespace
