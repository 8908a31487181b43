/*
 * Runs pkgtool's commands in a temporary directory and checks exit status, error text, listed
 * output and the files left behind. A fixture writes three small inputs and supplies a valid
 * create command, which the tests extend or alter. Packages made that way are read back by the
 * updater's own functions, by list, verify and extract, or as raw bytes that are then damaged on
 * purpose. The refusal tests also compare the directory before and after, so a failed run has to
 * leave neither a partial output nor a changed one.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "common/io.h"
#include "common/request.h"
#include "package/package.h"
#include "pkgtool_test_support.h"
#include "package_test_support.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// GoogleTest builds a new fixture for each test, so files made by one test are never seen by
// another. The path members are built from m_dir in their initializers, and members initialize in
// declaration order, so m_dir has to stay first.
class PkgtoolTest : public testing::Test {
protected:
    TempDir m_dir;
    std::string m_pkg = m_dir / "Program.bin";
    std::string m_uboot = m_dir / "Uboot.bin";
    std::string m_kernel = m_dir / "uImage.bin";
    std::string m_updater = m_dir / "Update.bin";

    void SetUp() override
    {
        // The three sizes differ, 3000, 300003 and 9 bytes, which makes every later length and
        // offset traceable to one input. The kernel ends in different bytes from its body, so a
        // copy with the wrong tail does not compare equal.
        WriteFile(m_uboot, std::string(3000, 'u'));
        WriteFile(m_kernel, std::string(300000, 'k') + "end");
        WriteFile(m_updater, "#!updater");
    }

    // Gives a complete, acceptable create command with extra appended at the end. Tests overwrite
    // args[2] to change the output path, so "-o" and its value must stay the second and third
    // items. Entries are given as 3, 0, 8 on purpose, out of index order. Indexes such as 1 and 5
    // are left free, so a test can add them without a duplicate.
    std::vector<std::string> Create(std::initializer_list<std::string> extra = {}) const
    {
        std::vector<std::string> args = {"create", "-o", m_pkg, "--inner", "IMG-INNER", "--tag", "T1",
                                         "--pub", "B2016P06", "--board", "OTHER", "--board", "DVC-M430",
                                         "--entry", "3=" + m_kernel + "@0x40000", "--entry", "0=" + m_uboot,
                                         "--entry", "8=" + m_updater + "@1024", "--force"};  // a script as updater
        args.insert(args.end(), extra);
        return args;
    }
};

// What pkgtool makes, the updater's own readers accept.
TEST_F(PkgtoolTest, UpdaterAcceptsWhatItMakes)
{
    PKGTOOL_RUN_S result = Pkgtool(Create());
    ASSERT_EQ(result.iStatus, 0) << result.err;

    DeviceFiles root;
    // The board given here equals the second --board of Create(), not the first, so acceptance
    // depends on more than the first name in the compatible list.
    root.Device("B2016P05", "DVC-M430");
    char szVersion[UPDATE_VERSION_INFO_SIZE] = {};
    char szCompat[UPDATE_COMPAT_LIST_SIZE] = {};
    UniqueFd fd(open(m_pkg.c_str(), O_RDONLY));
    // The calls feed one another: the head gives the version and compatible texts, the validity
    // check takes those and fills in the CRC and szImagePub, and the CRC check then compares that
    // value with the package.
    ASSERT_EQ(UPDATE_ReadVersionHead(fd.get(), szVersion, szCompat), 0);
    uint32_t ulCrc = 0;
    // Keeps what the readers print out of the test output. GoogleTest allows one stdout capture at
    // a time, so this one has to be closed by GetCapturedStdout before another begins.
    CaptureStdout();
    UPDATE_RUN_S stRun = {};
    EXPECT_EQ(UPDATE_CheckUpdateValid(&stRun, 0, szVersion, szCompat, &ulCrc), 0);
    uint32_t ulCount = 0;
    UniqueFileTable table(UPDATE_ReadFileTable(m_pkg.c_str(), &ulCount));
    GetCapturedStdout();
    EXPECT_STREQ(stRun.szImagePub, "B2016P06");
    EXPECT_EQ(UPDATE_CheckCrc(ulCrc, m_pkg.c_str()), 0);

    ASSERT_TRUE(table);
    // Without --count the count is the highest index plus one: entry 8 gives 9, although only
    // three positions are filled.
    EXPECT_EQ(ulCount, 9u);
    // Data follows the 4096-byte head in index order with no padding, whatever the order of the
    // options: entry 0 starts at 4096, entry 3 at 4096 + 3000 = 7096, and entry 8 at 7096 + 300003
    // = 307099. Positions 2 and 13 are empty, and 13 lies beyond the count of 9 yet can still be
    // read.
    struct {
        uint32_t ulIndex;
        const char *pszName;
        uint32_t ulLength, ulOffset, ulFlash;
    } want[] = {
        {0, "Uboot.bin", 3000, 4096, 0},
        {3, "uImage.bin", 300003, 7096, 0x40000},
        {8, "Update.bin", 9, 307099, 1024},
        {2, "", 0, 0, 0},
        {13, "", 0, 0, 0},
    };
    for (const auto &w : want) {
        EXPECT_STREQ(table[w.ulIndex].szFileName, w.pszName) << w.ulIndex;
        EXPECT_EQ(table[w.ulIndex].ulFileLength, w.ulLength) << w.ulIndex;
        EXPECT_EQ(table[w.ulIndex].ulFileOffset, w.ulOffset) << w.ulIndex;
        EXPECT_EQ(table[w.ulIndex].ulFlashOffset, w.ulFlash) << w.ulIndex;
    }
    std::string out = m_dir / "busybox";
    ASSERT_EQ(UPDATE_UnpackFile(m_pkg.c_str(), table[3].ulFileOffset, table[3].ulFileLength, out.c_str()), 0);
    EXPECT_EQ(ReadFile(out), ReadFile(m_kernel));
}

// Checks the exact columns of list, so a change of width or wording there has to be made here too.
// A count of 12 exceeds the 9 that the entries need, which makes position 11 a listed row with no
// file.
TEST_F(PkgtoolTest, ListVerifyExtract)
{
    ASSERT_EQ(Pkgtool(Create({"--count", "12"})).iStatus, 0);
    PKGTOOL_RUN_S list = Pkgtool({"list", m_pkg});
    EXPECT_EQ(list.iStatus, 0);
    // The search text stops at the last separator because the CRC that follows it depends on the
    // data.
    EXPECT_NE(list.out.find("version info:   IMG-INNER$T1$B2016P06$"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("compatible:     OTHER$DVC-M430\n"), std::string::npos);
    EXPECT_NE(list.out.find("file count:     12\n"), std::string::npos);
    // Each entry with the image the updater's profile reads there, its
    // partition, device and size.
    EXPECT_NE(list.out.find("    3  uImage.bin                           300003       7096   0x00040000  kernel        "
                            "kernel          /dev/mtd4     8388608\n"),
              std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("   11                                            0          0   0x00000000  slave-uboot   "
                            "uboot_slave     /dev/mtd9      524288\n"),
              std::string::npos);
    EXPECT_NE(list.out.find("    7                                            0          0   0x00000000  logo          "
                            "bootlogo_non.gz flash_tool     524288\n"),
              std::string::npos);
    // The offset was given as decimal 1024 and is shown as 0x00000400. This row has an image name
    // but dashes for partition, device and size, while row 6 below has no image name either.
    EXPECT_NE(list.out.find("    8  Update.bin                                9     307099   0x00000400  updater       "
                            "-               -                   -\n"),
              std::string::npos);
    EXPECT_NE(list.out.find("    6                                            0          0   0x00000000  -             "
                            "-               -                   -\n"),
              std::string::npos);

    PKGTOOL_RUN_S verify = Pkgtool({"verify", m_pkg});
    EXPECT_EQ(verify.iStatus, 0) << verify.err;
    EXPECT_EQ(verify.err, "");

    std::string out = m_dir / "out.bin";
    EXPECT_EQ(Pkgtool({"extract", m_pkg, "3", out}).iStatus, 0);
    EXPECT_EQ(ReadFile(out), ReadFile(m_kernel));
    // The index may be hexadecimal too: 0x8 picks the same entry as 8. The output exists from the
    // previous extract and is longer, so the exact comparison also shows that it was replaced, not
    // overwritten in part.
    EXPECT_EQ(Pkgtool({"extract", m_pkg, "0x8", out}).iStatus, 0);
    EXPECT_EQ(ReadFile(out), "#!updater");
}

// The CRC of the data area is written as the signed decimal atoi reads back.
TEST_F(PkgtoolTest, HighCrcIsWrittenNegative)
{
    std::string data = m_dir / "data.bin";
    std::string content = "x";
    // Grows the content until bit 31 of its CRC is set, since only then is the value negative as a
    // signed 32-bit number.
    while ((DataCrc(content) & 0x80000000u) == 0) {
        content += 'x';
    }
    WriteFile(data, content);
    ASSERT_EQ(Pkgtool({"create", "-o", m_pkg, "--inner", "i", "--pub", "B2016", "--board", "B", "--entry",
                       "1=" + data})
                  .iStatus,
              0);
    std::string head = ReadFile(m_pkg).substr(0, UPDATE_VERSION_INFO_SIZE);
    // Going through c_str() cuts the fixed-size field at its first zero byte. No --tag was given,
    // so the tag is empty and two separators stand side by side.
    EXPECT_EQ(std::string(head.c_str()), "i$$B2016$" + std::to_string(static_cast<int32_t>(DataCrc(content))));
    EXPECT_NE(head.find("$-"), std::string::npos);
    EXPECT_EQ(Pkgtool({"verify", m_pkg}).iStatus, 0);
}

// Each case is a full command line that must fail with a "pkgtool: " message while the directory
// and an existing package stay unchanged. The first five are written out because they lack
// something; the others start from a valid command and spoil one thing.
TEST_F(PkgtoolTest, RefusalsWriteNothing)
{
    std::string dirEntry = "1=" + m_dir.path();
    std::vector<std::vector<std::string>> cases = {
        {"create", "-o", m_pkg, "--pub", "B2016", "--board", "B", "--entry", "0=" + m_uboot},   // no --inner
        {"create", "-o", m_pkg, "--inner", "i", "--pub", "B2016", "--entry", "0=" + m_uboot},   // no board
        {"create", "-o", m_pkg, "--inner", "i", "--pub", "B2016", "--board", "B"},               // no entry
        {"create", "-o", m_pkg, "--inner", "i", "--pub", "B2016", "--board", "B", "--entry"},    // no value
        {"create", "-o", m_pkg, "--inner", "i", "--pub", "B2016", "--board", "B", "--bogus", "1"},
    };
    // Create() already passes --force, so the cases built here must be refused even with it.
    auto refused = [&](std::initializer_list<std::string> extra) {
        std::vector<std::string> args = Create();
        args.insert(args.end(), extra);
        cases.push_back(args);
    };
    refused({"--entry", "14=" + m_uboot});         // index out of range
    refused({"--entry", "x=" + m_uboot});          // not a number
    refused({"--entry", "-1=" + m_uboot});
    refused({"--entry", "3=" + m_uboot});          // index given twice
    refused({"--entry", "5=" + m_dir / "nope"});   // missing file
    refused({"--entry", dirEntry});                // not a regular file
    refused({"--entry", "5="});
    refused({"--entry", "5=" + m_uboot + "@0x100000000"});  // would be a missing file "...@0x100000000"
    refused({"--count", "8"});                     // below the highest index + 1
    refused({"--count", "15"});
    refused({"--count", "0"});
    refused({"--pub", "B2016$1"});                 // would split the version text
    refused({"--board", "A$B"});
    refused({"--board", ""});
    refused({"--inner", std::string(129, 'i')});
    refused({"--tag", std::string(33, 't')});
    // Inner 120, tag 2, pub 120 and three separators make 245 characters. A signed 32-bit CRC can
    // take 11 more, which fills 256 and leaves no room for the terminating zero.
    refused({"--inner", std::string(120, 'i'), "--pub", std::string(120, 'p')});  // 256 bytes overflow
    {
        std::vector<std::string> args = Create();
        // Create() already names two boards, so 63 more make 65.
        for (int i = 0; i < 63; ++i) {
            args.insert(args.end(), {"--board", "B" + std::to_string(i)});
        }
        cases.push_back(args);  // 65 boards
    }
    {
        std::vector<std::string> args = Create();
        args[2] = m_dir / "missing-dir/Program.bin";
        cases.push_back(args);
    }

    // The old package has to exist before the listing is taken, so that its name belongs to the
    // expected set and its content can be checked after each run.
    WriteFile(m_pkg, "previous package");
    std::set<std::string> before = Listing(m_dir.path());
    for (const auto &args : cases) {
        PKGTOOL_RUN_S result = Pkgtool(args);
        std::string shown;
        for (const std::string &arg : args) {
            // Some arguments are over a hundred characters long; they are shortened for the
            // failure message only.
            shown += arg.substr(0, 60) + " ";
        }
        EXPECT_NE(result.iStatus, 0) << shown;
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(result.err.rfind("pkgtool: ", 0), 0u) << shown << "\n" << result.err;
        EXPECT_EQ(Listing(m_dir.path()), before) << shown;
        EXPECT_EQ(ReadFile(m_pkg), "previous package") << shown;
    }
}

// An output path that exists and is no regular file is refused: a FIFO, a
// directory or a symbolic link there stays what it was.
TEST_F(PkgtoolTest, OutputMustBeNewOrARegularFile)
{
    ASSERT_EQ(Pkgtool(Create()).iStatus, 0);
    const std::string fifo = m_dir / "fifo", dir = m_dir / "dir", link = m_dir / "link";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    WriteFile(m_dir / "target", "target");
    ASSERT_EQ(symlink((m_dir / "target").c_str(), link.c_str()), 0);
    for (const std::string &out : {fifo, dir, link}) {
        std::vector<std::string> create = Create();
        create[2] = out;
        // Both commands that write a file are tried on each path. The create command includes
        // --force, which does not lift this refusal.
        for (const auto &args : {create, std::vector<std::string>{"extract", m_pkg, "3", out}}) {
            PKGTOOL_RUN_S result = Pkgtool(args);
            EXPECT_EQ(result.iStatus, 1) << args[0] << " " << out;
            EXPECT_NE(result.err.find("exists and is not a regular file"), std::string::npos) << result.err;
        }
    }
    struct stat stStat = {};
    // lstat looks at the path itself. With stat the link would be followed and reported as the
    // regular file it points to.
    EXPECT_TRUE(lstat(fifo.c_str(), &stStat) == 0 && S_ISFIFO(stStat.st_mode));
    EXPECT_TRUE(lstat(dir.c_str(), &stStat) == 0 && S_ISDIR(stStat.st_mode));
    EXPECT_TRUE(lstat(link.c_str(), &stStat) == 0 && S_ISLNK(stStat.st_mode));
    EXPECT_EQ(ReadFile(m_dir / "target"), "target");
    // . and .., the three inputs, the package and the four outputs: no temporary file left
    EXPECT_EQ(Listing(m_dir.path()).size(), 2u + 3u + 1u + 4u);
}

// Damages a good package in one way at a time and expects verify to name that reason. Extract then
// shows the two failure codes: 1 when the package or a path is at fault, 2 when the request itself
// is wrong.
TEST_F(PkgtoolTest, VerifyAndExtractRefuseBrokenPackages)
{
    ASSERT_EQ(Pkgtool(Create()).iStatus, 0);
    std::string good = ReadFile(m_pkg);
    std::string bad = m_dir / "bad.bin";
    // Changes only the count, stored as a little-endian 32-bit number in the head. The head is
    // outside the CRC, so the refusal comes from the count and not from a mismatch.
    auto withCount = [&](uint32_t ulCount) {
        std::string bytes = good;
        UPDATE_StoreLe32(ulCount, reinterpret_cast<unsigned char *>(&bytes[UPDATE_FILE_COUNT_OFFSET]));
        return bytes;
    };
    std::string flipped = good;
    // Byte 5000 lies in entry 0, which covers 4096 to 7095. Flipping one bit keeps every length
    // valid, so only the CRC can show the change.
    flipped[5000] ^= 1;
    std::string noCrc = good;
    // Both replacements keep the length, so the rest of the head does not move. The new text has
    // three fields where a package made by create has four, the CRC being the last.
    noCrc.replace(0, UPDATE_VERSION_INFO_SIZE, std::string(UPDATE_VERSION_INFO_SIZE, '\0'));
    noCrc.replace(0, 5, "i$t$p");
    struct {
        const char *pszWhat;
        std::string bytes;
        const char *pszReason;
    } cases[] = {
        {"data changed", flipped, "CRC mismatch"},
        {"cut short", good.substr(0, good.size() - 1), "runs past the end of the file"},
        {"head only", good.substr(0, 4000), "shorter than the 4096-byte package head"},
        {"count 0", withCount(0), "file count 0 is not between 1 and 14"},
        {"count 15", withCount(15), "file count 15"},
        {"no crc field", noCrc, "the version text has no CRC field"},
    };
    for (const auto &c : cases) {
        WriteFile(bad, c.bytes);
        PKGTOOL_RUN_S result = Pkgtool({"verify", bad});
        EXPECT_EQ(result.iStatus, 1) << c.pszWhat;
        EXPECT_NE(result.err.find(c.pszReason), std::string::npos) << c.pszWhat << ": " << result.err;
    }
    EXPECT_EQ(Pkgtool({"verify", m_dir / "missing.bin"}).iStatus, 1);

    // A head change is not covered by the CRC.
    std::string renamed = good;
    renamed[0] = 'J';
    WriteFile(bad, renamed);
    EXPECT_EQ(Pkgtool({"verify", bad}).iStatus, 0);

    std::string out = m_dir / "out.bin";
    EXPECT_EQ(Pkgtool({"extract", m_pkg, "2", out}).iStatus, 1);   // absent
    EXPECT_EQ(Pkgtool({"extract", m_pkg, "9", out}).iStatus, 1);   // beyond the count
    EXPECT_EQ(Pkgtool({"extract", m_pkg, "14", out}).iStatus, 2);  // no such position
    // The last entry ends at 307099 + 9 = 307108, so dropping one byte cuts entry 8.
    WriteFile(bad, good.substr(0, good.size() - 1));
    EXPECT_EQ(Pkgtool({"extract", bad, "8", out}).iStatus, 1);     // cut short
    EXPECT_EQ(Pkgtool({"extract", m_pkg, "8", m_dir / "no/dir"}).iStatus, 1);
    // The extracts to this path all failed, and none may leave the file behind.
    EXPECT_EQ(Listing(m_dir.path()).count("out.bin"), 0u);

    EXPECT_EQ(Pkgtool({}).iStatus, 2);
    EXPECT_EQ(Pkgtool({"list"}).iStatus, 2);
    EXPECT_EQ(Pkgtool({"frobnicate", m_pkg}).iStatus, 2);
    EXPECT_EQ(Pkgtool({"--help"}).iStatus, 0);
}

// An "@" in a path is legal, so only a trailing "@" with a number counts as a flash offset. In
// "v@2/a.bin" the text after it is no number, so the whole is a path and the offset is 0; "b@7@0"
// is the file "b@7" at offset 0.
TEST_F(PkgtoolTest, EntryPathsAndOffsets)
{
    std::string atDir = m_dir / "v@2";
    mkdir(atDir.c_str(), 0755);
    WriteFile(atDir + "/a.bin", "AAA");
    WriteFile(m_dir / "b@7", "BB");
    ASSERT_EQ(Pkgtool({"create", "-o", m_pkg, "--inner", "i", "--pub", "B2016P06", "--board", "B", "--entry",
                       "0=" + atDir + "/a.bin", "--entry", "1=" + m_dir / "b@7@0", "--entry",
                       "2=" + m_uboot + "@4294967295"})
                  .iStatus,
              0);
    CaptureStdout();
    UniqueFileTable table(UPDATE_ReadFileTable(m_pkg.c_str()));
    GetCapturedStdout();
    ASSERT_TRUE(table);
    EXPECT_STREQ(table[0].szFileName, "a.bin");
    EXPECT_EQ(table[0].ulFlashOffset, 0u);
    EXPECT_STREQ(table[1].szFileName, "b@7");
    EXPECT_EQ(table[1].ulFileLength, 2u);
    // 4294967295 is the largest 32-bit value and must be stored unchanged; one more, 0x100000000,
    // is among the refused cases above.
    EXPECT_EQ(table[2].ulFlashOffset, 0xFFFFFFFFu);
}

}  // namespace

namespace {

// extract takes an image's name as well as its position; a name it does not
// know is a mistake naming the nearest one.
TEST_F(PkgtoolTest, ExtractByName)
{
    ASSERT_EQ(Pkgtool(Create()).iStatus, 0);
    const struct {
        const char *pszWhich;
        int iStatus;
        std::string bytes;  // of the output; "" when none is written
        const char *pszErr;
    } cases[] = {
        {"kernel", 0, ReadFile(m_kernel), ""},
        {"3", 0, ReadFile(m_kernel), ""},
        {"uboot", 0, ReadFile(m_uboot), ""},
        {"updater", 0, ReadFile(m_updater), ""},
        {"program", 1, "", "entry 4 is absent"},
        {"kernal", 2, "", "pkgtool: extract: no image is named kernal (did you mean kernel?); images: uboot, "},
        {"14", 2, "", "pkgtool: extract: index 14 is not between 0 and 13"},
    };
    // The output is removed before each run, otherwise a file from an earlier success would hide
    // that a failing case wrote none. Empty bytes mean no file is expected, which works because
    // none of the inputs is empty. An empty pszErr is found in any text, so successful rows put no
    // condition on stderr.
    for (const auto &c : cases) {
        const std::string out = m_dir / "out.bin";
        unlink(out.c_str());
        PKGTOOL_RUN_S run = Pkgtool({"extract", m_pkg, c.pszWhich, out});
        EXPECT_EQ(run.iStatus, c.iStatus) << c.pszWhich << run.err;
        EXPECT_EQ(Listing(m_dir.path()).count("out.bin") != 0, !c.bytes.empty()) << c.pszWhich;
        if (!c.bytes.empty()) {
            EXPECT_EQ(ReadFile(out), c.bytes) << c.pszWhich;
        }
        EXPECT_NE(run.err.find(c.pszErr), std::string::npos) << c.pszWhich << ": " << run.err;
    }
}

}  // namespace
