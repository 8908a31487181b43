#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/io.h"
#include "common/trust.h"
#include "test_support.h"

namespace {

constexpr uid_t OTHER_USER = 65534;

std::vector<std::string> ListDir(const std::string &path)
{
    std::vector<std::string> names;
    if (DIR *pstDir = opendir(path.c_str())) {
        while (struct dirent *pstEntry = readdir(pstDir)) {
            if (strcmp(pstEntry->d_name, ".") != 0 && strcmp(pstEntry->d_name, "..") != 0) {
                names.push_back(pstEntry->d_name);
            }
        }
        closedir(pstDir);
    }
    return names;
}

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
        {"a second name in another folder",
         [](const TempDir &d) {
             WriteFile(d / "f", "x");
             return mkdir((d / "sub").c_str(), 0700) == 0 && link((d / "f").c_str(), (d / "sub/g").c_str()) == 0;
         },
         false},
        {"a second name beside it",
         [](const TempDir &d) {
             WriteFile(d / "f", "x");
             return link((d / "f").c_str(), (d / "old.bin").c_str()) == 0;
         },
         false},
        {"the second name of a hand-over pass",
         [](const TempDir &d) {
             WriteFile(d / "f", "x");
             return link((d / "f").c_str(), (d / "lnAll.bin").c_str()) == 0;
         },
         true},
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

// Whatever stands at a fixed name, the claim makes the run's own file or
// folder there with exactly the mode asked for; what another user put there
// is moved aside whole, what is of the run's own user removed, and neither is
// followed nor written through.
TEST(ClaimName, MakesTheRunsOwnWhateverStoodThere)
{
    struct {
        const char *pszCase;
        bool (*make)(const TempDir &dir);  // makes dir/n; false when this system cannot
        bool bMovedAside;                  // else removed (or kept), or nothing was there
    } cases[] = {
        {"nothing", [](const TempDir &) { return true; }, false},
        {"the run's own leftover", [](const TempDir &d) { WriteFile(d / "n", "old"); return true; }, false},
        {"a link to root's file", [](const TempDir &d) { return symlink((d / "keep").c_str(), (d / "n").c_str()) == 0; },
         false},
        {"a second name of root's file", [](const TempDir &d) { return link((d / "keep").c_str(), (d / "n").c_str()) == 0; },
         false},
        {"a FIFO", [](const TempDir &d) { return mkfifo((d / "n").c_str(), 0666) == 0; }, false},
        {"a folder with a link in it",
         [](const TempDir &d) {
             return mkdir((d / "n").c_str(), 0700) == 0 && chmod((d / "n").c_str(), 0777) == 0 &&
                    symlink((d / "keep").c_str(), (d / "n/x").c_str()) == 0;
         },
         false},
        {"a file others may write",
         [](const TempDir &d) {
             WriteFile(d / "n", "evil");
             return chmod((d / "n").c_str(), 0666) == 0;
         },
         false},
        {"another user's file",
         [](const TempDir &d) {
             WriteFile(d / "n", "evil");
             return chown((d / "n").c_str(), OTHER_USER, OTHER_USER) == 0;
         },
         true},
        {"another user's folder with a link in it",
         [](const TempDir &d) {
             return mkdir((d / "n").c_str(), 0777) == 0 && symlink((d / "keep").c_str(), (d / "n/x").c_str()) == 0 &&
                    lchown((d / "n/x").c_str(), OTHER_USER, OTHER_USER) == 0 &&
                    chown((d / "n").c_str(), OTHER_USER, OTHER_USER) == 0;
         },
         true},
    };
    for (UPDATE_CLAIM_E eClaim : {UPDATE_CLAIM_FILE, UPDATE_CLAIM_FOLDER, UPDATE_CLAIM_OWN_FILE}) {
        for (const auto &c : cases) {
            TempDir dir;
            ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
            WriteFile(dir / "keep", "root's");
            if (!c.make(dir)) {
                std::cerr << c.pszCase << ": cannot be set up here, not checked\n";
                continue;
            }
            const bool bFolder = eClaim == UPDATE_CLAIM_FOLDER;
            std::string reason;
            UniqueFd fd(UPDATE_ClaimName((dir / "n").c_str(), eClaim, bFolder ? 0700 : 0644, &reason));
            ASSERT_TRUE(fd) << c.pszCase << ": " << reason;
            struct stat stInfo;
            ASSERT_EQ(lstat((dir / "n").c_str(), &stInfo), 0);
            EXPECT_EQ(bFolder ? S_ISDIR(stInfo.st_mode) : S_ISREG(stInfo.st_mode), true) << c.pszCase;
            EXPECT_EQ(stInfo.st_uid, geteuid()) << c.pszCase;
            EXPECT_EQ(stInfo.st_nlink, bFolder ? 2u : 1u) << c.pszCase;
            EXPECT_EQ(stInfo.st_mode & 07777, bFolder ? 0700u : 0644u) << c.pszCase;
            const bool bKept = eClaim == UPDATE_CLAIM_OWN_FILE && strcmp(c.pszCase, "the run's own leftover") == 0;
            if (!bFolder) {
                EXPECT_EQ(ReadFile(dir / "n"), bKept ? "old" : "") << c.pszCase;
            }
            EXPECT_EQ(ReadFile(dir / "keep"), "root's") << c.pszCase;
            size_t ulAside = 0;
            for (const std::string &name : ListDir(dir.path())) {
                ulAside += name.find(".n.aside.") == 0 ? 1 : 0;
            }
            EXPECT_EQ(ulAside, c.bMovedAside ? 1u : 0u) << c.pszCase;
        }
    }
}

// A racer that re-makes the name in a tight loop (a link to root's file, as
// soon as the name is free) cannot make the claim give up: the run's own
// file is swapped in with one step, and then holds the name.
TEST(ClaimName, HoldsAgainstARacerThatKeepsMakingTheName)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    WriteFile(dir / "keep", "root's");
    const std::string name = dir / "n";
    const std::string target = dir / "keep";
    std::atomic<bool> stop(false);
    std::atomic<bool> made(false);
    std::thread racer([&] {
        while (!stop) {
            if (symlink(target.c_str(), name.c_str()) == 0) {
                made = true;
            }
        }
    });
    for (int i = 0; i < 300; ++i) {
        for (UPDATE_CLAIM_E eClaim : {UPDATE_CLAIM_FILE, UPDATE_CLAIM_FOLDER}) {
            std::string reason;
            UniqueFd fd(UPDATE_ClaimName(name.c_str(), eClaim, 0600, &reason));
            ASSERT_TRUE(fd) << "claim " << i << ": " << reason;
            struct stat stName;
            struct stat stFd;
            ASSERT_EQ(lstat(name.c_str(), &stName), 0);
            ASSERT_EQ(fstat(fd.get(), &stFd), 0);
            EXPECT_EQ(stName.st_ino, stFd.st_ino) << "claim " << i;
            ASSERT_EQ(eClaim == UPDATE_CLAIM_FOLDER ? rmdir(name.c_str()) : unlink(name.c_str()), 0);
        }
    }
    stop = true;
    racer.join();
    EXPECT_TRUE(made);  // the racer did get the name between the claims
    EXPECT_EQ(ReadFile(dir / "keep"), "root's");
    // Nothing is left beside it but what the racer made.
    for (const std::string &entry : ListDir(dir.path())) {
        EXPECT_TRUE(entry == "keep" || entry == "n") << entry;
    }
}

TEST(ClaimName, RefusesAFolderOthersMayChange)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    std::string reason;
    EXPECT_EQ(UPDATE_ClaimName((dir / "n").c_str(), UPDATE_CLAIM_FILE, 0600, &reason), -1);
    EXPECT_NE(reason.find("can be changed by another user"), std::string::npos) << reason;
    EXPECT_TRUE(ListDir(dir.path()).empty());
}

// The removal follows no link: a folder whose entries lead elsewhere goes
// with its links, while what they lead to stays.
TEST(RemoveName, FollowsNothing)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "outside").c_str(), 0700), 0);
    WriteFile(dir / "outside/f", "root's");
    ASSERT_EQ(mkdir((dir / "n").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "n/sub").c_str(), 0700), 0);
    WriteFile(dir / "n/sub/a", "x");
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "n/sub/to-outside").c_str()), 0);
    ASSERT_EQ(symlink((dir / "outside/f").c_str(), (dir / "n/to-file").c_str()), 0);
    EXPECT_EQ(UPDATE_RemoveName((dir / "n").c_str()), 0);
    EXPECT_NE(access((dir / "n").c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(dir / "outside/f"), "root's");
    // A link at the name itself is removed as a link.
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "l").c_str()), 0);
    EXPECT_EQ(UPDATE_RemoveName((dir / "l").c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "outside/f"), "root's");
    EXPECT_EQ(UPDATE_RemoveName((dir / "missing").c_str()), 0);
}

// A tree of any depth goes with a few descriptors: the walk holds no
// descriptor per level.
TEST(RemoveName, ADeepTreeWithinADescriptorLimit)
{
    TempDir dir;
    const std::string top = dir / "n";
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    {
        UniqueFd fd(open(top.c_str(), O_RDONLY | O_DIRECTORY));
        for (int iLevel = 0; iLevel < 10000 && fd; ++iLevel) {
            ASSERT_EQ(mkdirat(fd.get(), "d", 0700), 0) << iLevel;
            if (iLevel % 1000 == 0) {
                UniqueFd file(openat(fd.get(), "f", O_WRONLY | O_CREAT, 0600));
                ASSERT_EQ(symlinkat("/", fd.get(), "l"), 0);
                ASSERT_EQ(mkdirat(fd.get(), "e", 0700), 0);  // an empty folder beside the way down
            }
            fd = UniqueFd(openat(fd.get(), "d", O_RDONLY | O_DIRECTORY));
        }
        ASSERT_TRUE(fd);
    }
    struct rlimit stSaved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &stSaved), 0);
    struct rlimit stLimit = stSaved;
    stLimit.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &stLimit), 0);
    const int iRet = UPDATE_RemoveName(top.c_str());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &stSaved), 0);
    EXPECT_EQ(iRet, 0);
    EXPECT_NE(access(top.c_str(), F_OK), 0);
}

// With no room left for a new file, the text goes through the room
// reserved for it, again and again: what was swapped out is the next room.
TEST(ReplaceFile, AFullFileSystemStillTakesTheTextThroughItsRoom)
{
    TempDir dir;
    const std::string small = dir / "small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    if (mount("room", small.c_str(), "tmpfs", 0, "size=64k,mode=1777") != 0) {
        GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
    }
    const std::string name = small + "/doc";
    UPDATE_ROOM_S stRoom;
    ASSERT_EQ(UPDATE_ReserveRoom(name.c_str(), &stRoom), 0);
    EXPECT_EQ(UPDATE_ReplaceFile(name.c_str(), "first", 0644, false, &stRoom), 0);
    {
        UniqueFd fill(open((small + "/fill").c_str(), O_WRONLY | O_CREAT, 0600));
        const std::string block(4096, 'x');
        while (write(fill.get(), block.data(), block.size()) > 0) {
        }
    }
    EXPECT_NE(UPDATE_ReplaceFile(name.c_str(), "without room", 0644, false), 0);
    for (const char *pszText : {"second", "a third, longer text", "4"}) {
        EXPECT_EQ(UPDATE_ReplaceFile(name.c_str(), pszText, 0644, false, &stRoom), 0) << pszText;
        EXPECT_EQ(ReadFile(name), pszText);
        struct stat stInfo;
        ASSERT_EQ(lstat(name.c_str(), &stInfo), 0);
        EXPECT_EQ(stInfo.st_mode & 07777, 0644u);
    }
    UPDATE_ReleaseRoom(&stRoom);
    for (const std::string &entry : ListDir(small)) {
        EXPECT_TRUE(entry == "doc" || entry == "fill") << entry;
    }
    ASSERT_EQ(umount(small.c_str()), 0);
}

// The file is replaced whole; a folder or a link at the name is moved aside
// or replaced, never written through.
TEST(ReplaceFile, WhateverStandsAtTheName)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    WriteFile(dir / "keep", "root's");
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0777), 0);
    ASSERT_EQ(symlink((dir / "keep").c_str(), (dir / "link").c_str()), 0);
    WriteFile(dir / "file", "101");
    for (const char *pszName : {"folder", "link", "file", "missing"}) {
        EXPECT_EQ(UPDATE_ReplaceFile((dir / pszName).c_str(), "42", 0644, false), 0) << pszName;
        struct stat stInfo;
        ASSERT_EQ(lstat((dir / pszName).c_str(), &stInfo), 0) << pszName;
        EXPECT_TRUE(S_ISREG(stInfo.st_mode)) << pszName;
        EXPECT_EQ(stInfo.st_mode & 07777, 0644u) << pszName;
        EXPECT_EQ(ReadFile(dir / pszName), "42") << pszName;
    }
    EXPECT_EQ(ReadFile(dir / "keep"), "root's");
}

}  // namespace
