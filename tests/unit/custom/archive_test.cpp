// The check of the customization archive (custom/archive.cpp). The full runs
// with the device tools are board scenarios (tests/board/test_custom.py).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/log.h"
#include "custom/custom.h"
#include "custom/custom_internal.h"
#include "test_support.h"

namespace {

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

void Put16(std::string *pOut, uint32_t ulValue)
{
    pOut->push_back(static_cast<char>(ulValue & 0xFF));
    pOut->push_back(static_cast<char>((ulValue >> 8) & 0xFF));
}

void Put32(std::string *pOut, uint32_t ulValue)
{
    Put16(pOut, ulValue & 0xFFFF);
    Put16(pOut, ulValue >> 16);
}

struct ZipEntry {
    ZipEntry(std::string entryName, uint32_t ulEntryMode = 0100644, std::string local = "", bool bInDir = true,
             std::string entryData = "x")
        : name(std::move(entryName)), ulMode(ulEntryMode), localName(std::move(local)), bListed(bInDir),
          data(std::move(entryData))
    {
    }
    std::string name;
    uint32_t ulMode;
    std::string localName;  // empty: the same as name
    bool bListed;           // in the central directory
    std::string data;
};

// A zip archive of stored entries, made by Unix, with what no packer writes
// when asked: junk before the entries, a local name of its own, entries that
// the central directory does not list.
std::string Zip(const std::vector<ZipEntry> &entries, const std::string &lead = "")
{
    std::string out = lead, dir;
    uint16_t usListed = 0;
    for (const ZipEntry &e : entries) {
        const std::string &local = e.localName.empty() ? e.name : e.localName;
        uint32_t ulCrc = crc32(0, reinterpret_cast<const Bytef *>(e.data.data()), static_cast<uInt>(e.data.size()));
        uint32_t ulOffset = static_cast<uint32_t>(out.size());
        Put32(&out, 0x04034b50);
        Put16(&out, 20), Put16(&out, 0), Put16(&out, 0), Put32(&out, 0);
        Put32(&out, ulCrc), Put32(&out, e.data.size()), Put32(&out, e.data.size());
        Put16(&out, local.size()), Put16(&out, 0);
        out += local + e.data;
        if (!e.bListed) {
            continue;
        }
        ++usListed;
        Put32(&dir, 0x02014b50);
        Put16(&dir, 0x031E), Put16(&dir, 20), Put16(&dir, 0), Put16(&dir, 0), Put32(&dir, 0);
        Put32(&dir, ulCrc), Put32(&dir, e.data.size()), Put32(&dir, e.data.size());
        Put16(&dir, e.name.size()), Put16(&dir, 0), Put16(&dir, 0), Put16(&dir, 0), Put16(&dir, 0);
        Put32(&dir, e.ulMode << 16), Put32(&dir, ulOffset);
        dir += e.name;
    }
    uint32_t ulDirOffset = static_cast<uint32_t>(out.size());
    out += dir;
    Put32(&out, 0x06054b50);
    Put16(&out, 0), Put16(&out, 0), Put16(&out, usListed), Put16(&out, usListed);
    Put32(&out, dir.size()), Put32(&out, ulDirOffset), Put16(&out, 0);
    return out;
}

// The archive with a comment: its length in the end record, its text after
// it.
std::string WithComment(std::string zip, const std::string &comment)
{
    zip[zip.size() - 2] = static_cast<char>(comment.size() & 0xFF);
    zip[zip.size() - 1] = static_cast<char>(comment.size() >> 8);
    return zip + comment;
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
        {"a comment", WithComment(Zip({oem}), "made by hand"), "the archive has a comment"},
        // The comment hides an end record that would lead an unpacker to a
        // central directory of its own.
        {"a second end record", WithComment(Zip({oem}), Zip({oem}).substr(Zip({oem}).size() - 22)),
         "second end record in the archive's tail"},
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
        WriteFile(path, c.archive);
        ASSERT_EQ(UPDATE_LogOpen("/var/log/update.log"), 0);
        int iRet = UPDATE_CheckCustomArchive(path.c_str());
        UPDATE_LogClose();
        std::string log = ReadFile("/var/log/update.log");
        unlink("/var/log/update.log");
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
