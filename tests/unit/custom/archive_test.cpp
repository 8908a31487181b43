// The check of the customization archive (custom/archive.cpp). The full runs
// with the device tools are board scenarios (tests/board/test_custom.py).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/log.h"
#include "custom/custom.h"
#include "custom/custom_internal.h"
#include "test_support.h"
#include "zip_test_support.h"

namespace {

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The check of one archive written at path, with the room given (0: the
// room of the device's "/tmp"): its result, with what it logged.
int Checked(const std::string &path, const std::string &archive, uint64_t ullRoom, std::string *pLog,
            uint64_t *pullLargest = nullptr)
{
    // Writing the archive afresh for each call lets every case of a table share one path. A case
    // therefore never sees bytes of the one before it.
    WriteFile(path, archive);
    EXPECT_EQ(UPDATE_LogOpen("/var/log/update.log"), 0);
    // Zero is a selector here, not a size: it picks the call that finds the room by itself. A case
    // that needs a limit passes one above zero, so a room of no bytes at all cannot be tried
    // through this helper.
    const int iRet = ullRoom == 0 ? UPDATE_CheckCustomArchive(path.c_str(), pullLargest)
                                  : UPDATE_CheckArchiveIn(path.c_str(), ullRoom, pullLargest);
    // The log is closed before it is read back, and the copy in pLog outlives the file.
    UPDATE_LogClose();
    *pLog = ReadFile("/var/log/update.log");
    // Removed so that no line of this case can be taken for one of the next: accepted cases
    // compare the whole log with an empty text.
    unlink("/var/log/update.log");
    return iRet;
}

TEST(CustomArchive, RefusesEntriesThatWouldLeaveTheFolder)
{
    const ZipEntry oem{"oem/manuinfo.txt"};
    struct {
        const char *pszName;
        std::string archive;
        const char *pszReason;  // null: accepted
    } cases[] = {
        {"oem files", Zip({{"oem/"}, {"oem/sub/", 040755}, oem, {"oem/res.zip"}, {"oem/..x"}, {"oem/x.."}}),
         nullptr},
        {"a file of a packer that gives no type", Zip({{"oem/cfginfo.txt", 0}}), nullptr},
        // Left packed: only "oem/*" is unpacked.
        {"beside the oem folder", Zip({oem, {"readme.txt"}, {"__MACOSX/"}, {"__MACOSX/oem/._manuinfo.txt"}}), nullptr},
        {"a device", Zip({{"oem/dev", 020644}}), "entry oem/dev is not a regular file"},
        {"a FIFO", Zip({{"oem/fifo", 010644}}), "entry oem/fifo is not a regular file"},
        {"a comment", WithComment(Zip({oem}), "made by hand"), nullptr},
        {"an end record's bytes in the data", Zip({{"oem/a", 0100644, "", true, std::string("PK\x05\x06", 4)}}),
         nullptr},
        // The comment hides an end record that would lead an unpacker to a
        // central directory of its own: with or without one that agrees with
        // the file's end, the end is ambiguous.
        {"a second end record", WithComment(Zip({oem}), Zip({oem}).substr(Zip({oem}).size() - 22)),
         "second end record in the archive's tail"},
        {"two end records that agree with the end",
         WithComment(WithComment(Zip({oem}), Zip({oem}).substr(Zip({oem}).size() - 22)), ""),
         "second end record in the archive's tail"},
        {"a comment that runs past the end", Zip({oem}).substr(0, Zip({oem}).size() - 2) + std::string("\x05\x00xy", 4),
         "no zip end record"},
        {"a ZIP64 locator in the tail", Zip({{"oem/a", 0100644, "", true, std::string("PK\x06\x07", 4) + "rest"}}),
         "ZIP64 record in the archive's tail"},
        {"no entries", Zip({}), nullptr},
        {"parent folder", Zip({oem, {"../evil"}}), "entry ../evil would leave the folder"},
        {"parent inside the name", Zip({{"oem/../../evil"}}), "would leave the folder"},
        {"parent with backslashes", Zip({{"oem\\..\\..\\evil"}}), "would leave the folder"},
        {"absolute name", Zip({{"/etc/evil"}}), "entry /etc/evil would leave the folder"},
        {"empty name", Zip({{""}}), "would leave the folder"},
        {"NUL in the name", Zip({{std::string("oem/a\0/../../x", 14)}}), "would leave the folder"},
        {"symbolic link", Zip({{"oem/link", 0120777}, {"oem/link/passwd"}}), "entry oem/link is a link"},
        {"local name differs", Zip({{"oem/a", 0100644, "../evil"}}), "local header of entry oem/a differs"},
        {"unlisted local entry first", Zip({{"../evil", 0100644, "", false}, oem}),
         "is not where the entry before it ends"},
        {"unlisted local entry last", Zip({oem, {"../evil", 0100644, "", false}}),
         "data between the entries and the central directory"},
        {"junk before the entries", Zip({oem}, "junk"), "is not where the entry before it ends"},
        {"not a zip archive", "not a zip archive at all", "no zip end record"},
        {"empty file", "", "no zip end record"},
    };
    TempDir dir;
    const std::string path = dir / "custom.zip";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        std::string log;
        const int iRet = Checked(path, c.archive, 0, &log);
        if (c.pszReason == nullptr) {
            EXPECT_EQ(iRet, 0);
            EXPECT_EQ(log, "");
        } else {
            EXPECT_EQ(iRet, -1);
            EXPECT_THAT(log, HasSubstr("Custom file " + path + " refused: "));
            EXPECT_THAT(log, HasSubstr(c.pszReason));
        }
    }
    EXPECT_EQ(UPDATE_CheckCustomArchive((dir / "missing.zip").c_str()), -1);
}

}  // namespace

namespace {

// What the entries unpack to is bounded before anything is unpacked: each
// entry's ratio (above a floor that small files stay under) and the total,
// against the room given.
TEST(CustomArchive, RefusesArchivesThatUnpackTooMuch)
{
    std::string random(300000, '\0');
    for (size_t i = 0; i < random.size(); ++i) {
        // Takes bits 13 to 20 of the product, so byte 1 is 187 and byte 2 is 119, the same on
        // every run. Such data hardly shrinks, which keeps the entry far below the ratio limit and
        // leaves the total as the one thing these cases test.
        random[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    // Both runs of zeros shrink far beyond 100 to 1. The 500000 bytes pass because of the floor,
    // the 3145728 bytes do not, and the room of 1 GiB keeps the total out of the matter. The
    // stored pair tests the edge of the total: 1500 + 1500 = 3000 bytes is one more than 2999.
    struct {
        const char *pszName;
        std::string archive;
        uint64_t ullRoom;
        const char *pszReason;  // null: accepted
    } cases[] = {
        {"a small file of zeros", DeflatedZip("oem/a", std::string(500000, '\0')), 1u << 30, nullptr},
        {"a bomb entry", DeflatedZip("oem/a", std::string(3u << 20, '\0')), 1u << 30,
         "more than 100 times its size"},
        {"a file that fits", DeflatedZip("oem/a", random), 400000, nullptr},
        {"more than the room", DeflatedZip("oem/a", random), 200000, "the entries unpack to 300000 bytes, more than"},
        {"stored entries above the room", Zip({{"oem/a", 0100644, "", true, std::string(1500, 'a')},
                                               {"oem/b", 0100644, "", true, std::string(1500, 'b')}}),
         2999, "the entries unpack to 3000 bytes, more than 2999"},
    };
    TempDir dir;
    const std::string path = dir / "custom.zip";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        std::string log;
        // Starts at zero so that a value above it proves that the check filled it in. It is looked
        // at for accepted archives alone.
        uint64_t ullLargest = 0;
        const int iRet = Checked(path, c.archive, c.ullRoom, &log, &ullLargest);
        if (c.pszReason == nullptr) {
            EXPECT_EQ(iRet, 0) << log;
            EXPECT_GT(ullLargest, 0u);
        } else {
            // The ratio of one entry and the total of all give the same result, so the logged
            // reason has to tell which limit was met.
            EXPECT_EQ(iRet, UPDATE_ARCHIVE_TOO_LARGE);
            EXPECT_THAT(log, HasSubstr(c.pszReason));
        }
    }
}

}  // namespace
