#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/io.h"
#include "package/package.h"
#include "package_test_support.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class PackageReader : public testing::Test {
protected:
    TempDir m_dir;
    std::string m_pkg = m_dir / "Program.bin";
};

TEST_F(PackageReader, ReadsTheTableAndLeavesEveryOtherPositionAbsent)
{
    SoundPackage().Write(m_pkg);
    uint32_t ulCount = 0;
    CaptureStdout();
    UniqueFileTable table(UPDATE_ReadFileTable(m_pkg.c_str(), &ulCount));
    EXPECT_EQ(GetCapturedStdout(), "sub image count 3\n");
    ASSERT_TRUE(table);
    EXPECT_EQ(ulCount, 3u);
    EXPECT_STREQ(table[0].szFileName, "one");
    EXPECT_EQ(table[0].ulFileLength, 1000u);
    EXPECT_EQ(table[0].ulFileOffset, 4096u);
    EXPECT_EQ(table[0].ulFlashOffset, 0x100u);
    EXPECT_EQ(table[2].ulFileOffset, 5396u);
    // Profile positions up to 13 index the table safely and read as absent.
    for (uint32_t i = 3; i < UPDATE_MAX_FILE_COUNT; ++i) {
        EXPECT_EQ(table[i].ulFileLength, 0u) << i;
        EXPECT_EQ(table[i].szFileName[0], '\0') << i;
    }
}

// A name reaches log lines and the console: its control characters come out
// escaped, one line whatever the package holds.
TEST_F(PackageReader, NamesWithControlCharactersAreEscaped)
{
    RawPackage pkg = SoundPackage();
    UPDATE_CopyField(pkg.entries[1].szFileName, "two\n2026-01-01 00:00:00[x.cpp 1]forged\x1b[31m");
    memset(pkg.entries[2].szFileName, '\a', UPDATE_FILE_NAME_SIZE - 1);
    pkg.Write(m_pkg);
    CaptureStdout();
    UniqueFileTable table(UPDATE_ReadFileTable(m_pkg.c_str()));
    GetCapturedStdout();
    ASSERT_TRUE(table);
    EXPECT_STREQ(table[0].szFileName, "one");
    EXPECT_STREQ(table[1].szFileName, "two\\n2026-01-01 00:00:00[x.cpp 1]forged\\x1b[31m");
    // Cut to its field, still free of control characters.
    EXPECT_EQ(strlen(table[2].szFileName), UPDATE_FILE_NAME_SIZE - 1);
    EXPECT_EQ(strchr(table[2].szFileName, '\a'), nullptr);
}

TEST_F(PackageReader, RefusesAnEmptyOrOversizedTable)
{
    for (uint32_t ulCount : {0u, 15u, 0xFFFFFFFFu}) {
        RawPackage pkg = SoundPackage();
        pkg.ulFileCount = ulCount;
        pkg.Write(m_pkg);
        CaptureStdout();
        UniqueFileTable table(UPDATE_ReadFileTable(m_pkg.c_str()));
        EXPECT_EQ(GetCapturedStdout(), "Read image file failed. BinFile:" + m_pkg + "\n") << ulCount;
        EXPECT_FALSE(table) << ulCount;
    }
    // 14 entries end at 4068, inside the head: the largest table.
    RawPackage pkg = SoundPackage();
    pkg.ulFileCount = 14;
    pkg.Write(m_pkg);
    CaptureStdout();
    EXPECT_TRUE(UniqueFileTable(UPDATE_ReadFileTable(m_pkg.c_str())));
    GetCapturedStdout();

    CaptureStdout();
    EXPECT_FALSE(UniqueFileTable(UPDATE_ReadFileTable((m_dir / "missing.bin").c_str())));
    EXPECT_EQ(GetCapturedStdout(), "Get patifition failed. BinFile:" + (m_dir / "missing.bin") + "\n");
}

// A package whose head is cut, or with an entry outside the data area, is
// refused whole: a cut image is never written as if whole, and an updater
// entry never shrinks into an absent one.
TEST_F(PackageReader, RefusesEntriesOutsideTheDataArea)
{
    const std::string refusal = "Read image file failed. BinFile:" + m_pkg + "\n";
    struct {
        const char *pszWhat;
        void (*pfnShape)(RawPackage *);
    } cases[] = {
        {"data area ends inside the last entry", [](RawPackage *p) { p->data.resize(1000 + 300 + 20); }},
        {"entry starts past the end", [](RawPackage *p) { p->entries[2].ulFileOffset = 0xFFFFFFF0u; }},
        {"entry length wraps", [](RawPackage *p) { p->entries[1].ulFileLength = 0xFFFFFFFFu; }},
        {"entry starts inside the head", [](RawPackage *p) { p->entries[0].ulFileOffset = 2048; }},
        {"name fills its field", [](RawPackage *p) { memset(p->entries[1].szFileName, 'n', UPDATE_FILE_NAME_SIZE); }},
    };
    for (const auto &c : cases) {
        RawPackage pkg = SoundPackage();
        c.pfnShape(&pkg);
        pkg.Write(m_pkg);
        CaptureStdout();
        UniqueFileTable table(UPDATE_ReadFileTable(m_pkg.c_str()));
        std::string out = GetCapturedStdout();
        EXPECT_FALSE(table) << c.pszWhat;
        EXPECT_NE(out.find(refusal), std::string::npos) << c.pszWhat << ": " << out;
    }

    // A file that ends inside its head has no data area at all.
    WriteFile(m_pkg, SoundPackage().Bytes().substr(0, UPDATE_FILE_TABLE_OFFSET + UPDATE_FILE_ENTRY_SIZE + 20));
    CaptureStdout();
    EXPECT_FALSE(UniqueFileTable(UPDATE_ReadFileTable(m_pkg.c_str())));
    EXPECT_NE(GetCapturedStdout().find(refusal), std::string::npos);

    // Absent entries may point anywhere.
    RawPackage pkg = SoundPackage();
    pkg.ulFileCount = 4;
    pkg.entries.push_back(Entry("absent", 0, 12));
    pkg.Write(m_pkg);
    CaptureStdout();
    UniqueFileTable table(UPDATE_ReadFileTable(m_pkg.c_str()));
    GetCapturedStdout();
    ASSERT_TRUE(table);
    EXPECT_STREQ(table[3].szFileName, "absent");
}

// The one head decoder of the updater's reader and the package tool: the
// faults in the order it looks for them, each with the count known once read.
TEST_F(PackageReader, HeadDecoderFaultsInOrder)
{
    struct {
        const char *pszWhat;
        uint32_t ulCount;
        uint64_t ullFileSize;
        int iFault;
        const char *pszReason;
    } cases[] = {
        {"sound", 3, 5446, UPDATE_HEAD_OK, ""},
        {"ends before the count", 3, 2050, UPDATE_HEAD_NO_COUNT, "ends before the file count"},
        {"count 0 in a cut head", 0, 3000, UPDATE_HEAD_BAD_COUNT, "file count 0 is not between 1 and 14"},
        {"count 15", 15, 5446, UPDATE_HEAD_BAD_COUNT, "file count 15"},
        {"cut head", 3, 4095, UPDATE_HEAD_SHORT, "ends inside the 4096-byte package head"},
        {"last entry cut", 3, 5445, UPDATE_HEAD_BAD_ENTRY, "entry 2 (offset 5396, length 50) runs past the end"},
    };
    for (const auto &c : cases) {
        RawPackage pkg = SoundPackage();
        pkg.ulFileCount = c.ulCount;
        pkg.version = std::string(UPDATE_VERSION_INFO_SIZE, 'v');  // judged by the caller, not here
        const std::string bytes = pkg.Bytes();
        UPDATE_PACKAGE_HEAD_S stHead;
        memset(&stHead, 0x55, sizeof(stHead));
        std::string reason;
        EXPECT_EQ(UPDATE_DecodePackageHead(reinterpret_cast<const unsigned char *>(bytes.data()), c.ullFileSize,
                                           &stHead, &reason),
                  c.iFault)
            << c.pszWhat;
        EXPECT_NE(reason.find(c.pszReason), std::string::npos) << c.pszWhat << ": " << reason;
        EXPECT_EQ(stHead.ulFileCount, c.iFault == UPDATE_HEAD_NO_COUNT ? 0u : c.ulCount) << c.pszWhat;
        EXPECT_EQ(std::string(stHead.szVersionInfo, UPDATE_VERSION_INFO_SIZE), pkg.version) << c.pszWhat;
        EXPECT_STREQ(stHead.szCompatList, "BOARD") << c.pszWhat;
        if (c.iFault == UPDATE_HEAD_OK) {
            EXPECT_STREQ(stHead.astFile[1].szFileName, "two");
            EXPECT_EQ(stHead.astFile[2].ulFileOffset, 5396u);
            EXPECT_EQ(stHead.astFile[3].ulFileLength, 0u);
            EXPECT_EQ(stHead.astFile[3].szFileName[0], '\0');
        }
    }
}

// The one read loop: a range read at its offsets, cut by the end of the file
// or by the chunk handler, the descriptor's position left alone.
TEST_F(PackageReader, ReadRangeStopsAtTheEndOrWhenTold)
{
    std::string content;
    for (int i = 0; i < 1000; ++i) {
        content += static_cast<char>('a' + i % 26);
    }
    WriteFile(m_pkg, content);
    UniqueFd fd(open(m_pkg.c_str(), O_RDONLY));
    struct {
        uint64_t ullFrom, ullLength;
        int iStopAfter;  // chunks handed over before the handler says stop; 0 never
        int iRet;
        std::string got;
    } cases[] = {
        {0, 1000, 0, 0, content},
        {990, 100, 0, 0, content.substr(990)},       // the file ends first
        {1000, 5, 0, 0, ""},
        {5, 0, 0, 0, ""},
        {100, 300, 2, 7, content.substr(100, 128)},  // 64-byte chunks, stopped after two
    };
    for (const auto &c : cases) {
        unsigned char aucBuf[64];
        std::string got;
        int iChunks = 0;
        uint64_t ullRead = 12345;
        int iRet = UPDATE_ReadRange(
            fd.get(), c.ullFrom, c.ullLength, aucBuf, sizeof(aucBuf),
            [&](const unsigned char *pucData, size_t ulLength) {
                got.append(reinterpret_cast<const char *>(pucData), ulLength);
                return ++iChunks == c.iStopAfter ? 7 : 0;
            },
            &ullRead);
        EXPECT_EQ(iRet, c.iRet) << c.ullFrom;
        EXPECT_EQ(got, c.got) << c.ullFrom;
        EXPECT_EQ(ullRead, c.got.size()) << c.ullFrom;
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0) << c.ullFrom;
    }
    unsigned char aucBuf[64];
    uint32_t ulCrc = 0xFFFFFFFFu;
    ASSERT_EQ(UPDATE_CrcMpeg2Range(fd.get(), 10, 500, aucBuf, sizeof(aucBuf), &ulCrc), 0);
    EXPECT_EQ(ulCrc, DataCrc(content.substr(10, 500)));
    // A descriptor that cannot be read leaves the running CRC alone.
    UniqueFd dir(open(m_dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(UPDATE_CrcMpeg2Range(dir.get(), 0, 10, aucBuf, sizeof(aucBuf), &ulCrc), -1);
    EXPECT_EQ(ulCrc, DataCrc(content.substr(10, 500)));
}

TEST_F(PackageReader, VersionHead)
{
    RawPackage pkg = SoundPackage();
    pkg.Write(m_pkg);
    char szVersion[UPDATE_VERSION_INFO_SIZE];
    char szCompat[UPDATE_COMPAT_LIST_SIZE];
    UniqueFd fd(open(m_pkg.c_str(), O_RDONLY));
    ASSERT_EQ(UPDATE_ReadVersionHead(fd.get(), szVersion, szCompat), 0);
    EXPECT_EQ(std::string(szVersion), pkg.version);
    EXPECT_STREQ(szCompat, "BOARD");

    // A file shorter than the two fields is read as far as it goes.
    WriteFile(m_pkg, "INNER$x$B2016$1");
    memset(szCompat, 0, sizeof(szCompat));
    fd.reset(open(m_pkg.c_str(), O_RDONLY));
    EXPECT_EQ(UPDATE_ReadVersionHead(fd.get(), szVersion, szCompat), 0);
    EXPECT_EQ(std::string(szVersion, 15), "INNER$x$B2016$1");

    // A descriptor that cannot be read.
    fd.reset(open(m_dir.path().c_str(), O_RDONLY));
    CaptureStdout();
    EXPECT_EQ(UPDATE_ReadVersionHead(fd.get(), szVersion, szCompat), -1);
    EXPECT_EQ(GetCapturedStdout(), "Read version file failed!\n");
}

TEST_F(PackageReader, CrcCoversTheDataAreaOnly)
{
    RawPackage pkg = SoundPackage();
    uint32_t ulCrc = DataCrc(pkg.data);
    pkg.Write(m_pkg);
    UniqueFd fd(open(m_pkg.c_str(), O_RDONLY));
    uint32_t ulCounted = 0;
    ASSERT_EQ(UPDATE_CountCrc(fd.get(), &ulCounted), 0);
    EXPECT_EQ(ulCounted, ulCrc);
    EXPECT_EQ(UPDATE_CheckCrc(ulCrc, m_pkg.c_str()), 0);
    EXPECT_EQ(UPDATE_CheckCrc(ulCrc ^ 1, m_pkg.c_str()), -1);

    pkg.version = "changed head";
    pkg.compat = "OTHER";
    pkg.Write(m_pkg);
    EXPECT_EQ(UPDATE_CheckCrc(ulCrc, m_pkg.c_str()), 0);

    pkg.data[77] ^= 0x10;
    pkg.Write(m_pkg);
    EXPECT_EQ(UPDATE_CheckCrc(ulCrc, m_pkg.c_str()), -1);

    // A package without data has the CRC of nothing.
    WriteFile(m_pkg, std::string(UPDATE_PACKAGE_HEAD_SIZE, '\0'));
    EXPECT_EQ(UPDATE_CheckCrc(0xFFFFFFFFu, m_pkg.c_str()), 0);
    EXPECT_EQ(UPDATE_CheckCrc(0, (m_dir / "missing.bin").c_str()), -1);
}

// A data area longer than the 256 KiB buffer is read in several rounds.
TEST_F(PackageReader, CrcOfALargeDataArea)
{
    RawPackage pkg;
    for (int i = 0; i < 700000; ++i) {
        pkg.data += static_cast<char>(i * 7 + i / 251);
    }
    pkg.Write(m_pkg);
    EXPECT_EQ(UPDATE_CheckCrc(DataCrc(pkg.data), m_pkg.c_str()), 0);
}

// pkgtool's two threads, each over half of the data area, join to the same
// CRC, whatever the halves.
TEST_F(PackageReader, CrcOnTwoThreads)
{
    for (size_t ulData : {0u, 1u, 262143u, 262144u, 262145u, 524289u, 700001u}) {
        RawPackage pkg;
        for (size_t i = 0; i < ulData; ++i) {
            pkg.data += static_cast<char>(i * 13 + i / 509);
        }
        pkg.Write(m_pkg);
        UniqueFd fd(open(m_pkg.c_str(), O_RDONLY));
        uint32_t ulCrc = 0;
        ASSERT_EQ(UPDATE_CountCrcTwoThreads(fd.get(), &ulCrc), 0) << ulData;
        EXPECT_EQ(ulCrc, DataCrc(pkg.data)) << ulData;
    }
}

TEST_F(PackageReader, Unpack)
{
    RawPackage pkg = SoundPackage();
    pkg.Write(m_pkg);
    std::string out = m_dir / "out.bin";
    struct {
        uint32_t ulOffset;
        uint32_t ulLength;
        std::string want;
    } cases[] = {
        {5096, 300, std::string(300, 'b')},
        {4096, 0, ""},                                    // absent: an empty file
        {5396, 50000, std::string(50, 'c')},              // the package ends early
        {4096, 1001, std::string(1000, 'a') + "b"},       //
        {0xFFFFFF00u, 10, ""},                            // past the end: nothing to copy
    };
    for (const auto &c : cases) {
        WriteFile(out, "old content");
        EXPECT_EQ(UPDATE_UnpackFile(m_pkg.c_str(), c.ulOffset, c.ulLength, out.c_str()), 0) << c.ulOffset;
        EXPECT_EQ(ReadFile(out), c.want) << c.ulOffset;
    }
    CaptureStdout();
    EXPECT_EQ(UPDATE_UnpackFile((m_dir / "missing.bin").c_str(), 4096, 1, out.c_str()), -1);
    EXPECT_EQ(UPDATE_UnpackFile(m_pkg.c_str(), 4096, 1, (m_dir / "no/such/dir").c_str()), -1);
    EXPECT_EQ(GetCapturedStdout(), "Get Binfile: " + (m_dir / "missing.bin") + " failed\nopen pszUnpackFileName file:" +
                                       (m_dir / "no/such/dir") + ". fail\n");
}

TEST(PackagePlace, BinFileDir)
{
    struct {
        const char *pszPath;
        size_t ulSize;
        int iRet;
        const char *pszDir;
    } cases[] = {
        {"/tmp/Program.bin", 512, 0, "/tmp/"},
        {"Program.bin", 512, 0, "."},
        {"/mnt/usb/Program.bin", 512, 0, "/mnt/usb/"},
        // The folder of the file that was checked, never of an earlier
        // "Program.bin" in the path.
        {"/a/Program.bin/b/Program.bin", 512, 0, "/a/Program.bin/b/"},
        {"/tmp/Program.bin.d/Program.bin", 512, 0, "/tmp/Program.bin.d/"},
        {"/mnt/usb/update.bin", 512, -1, ""},
        {"/mnt/usb/Program.bin.old", 512, -1, ""},
        {"/mnt/usbProgram.bin", 512, -1, ""},
        {"/mnt/usb/Program.bin", 9, -1, ""},   // prefix of 9 does not fit
        {"/mnt/usb/Program.bin", 10, 0, "/mnt/usb/"},
        {"Program.bin", 1, -1, ""},
    };
    for (const auto &c : cases) {
        char szDir[512] = {};
        CaptureStdout();
        EXPECT_EQ(UPDATE_GetBinFileDir(c.pszPath, szDir, c.ulSize), c.iRet) << c.pszPath << " " << c.ulSize;
        GetCapturedStdout();
        EXPECT_STREQ(szDir, c.pszDir) << c.pszPath;
    }
    char szDir[512];
    CaptureStdout();
    UPDATE_GetBinFileDir("/mnt/usb/update.bin", szDir, sizeof(szDir));
    UPDATE_GetBinFileDir("/mnt/usb/Program.bin", szDir, 5);
    EXPECT_EQ(GetCapturedStdout(),
              "update invalid bin file /mnt/usb/update.bin (no Program.bin).\n"
              "update invalid bin file /mnt/usb/Program.bin (unexpected size 9, max 4).\n");
}

TEST(PackagePlace, FileSystemAndRelocation)
{
    TempDir dir;
    std::string disk = dir / "Program.bin";
    WriteFile(disk, "x");
    struct statfs stFs = {};
    ASSERT_EQ(statfs(disk.c_str(), &stFs), 0);
    bool bTmpIsRam = static_cast<uint32_t>(stFs.f_type) == 0x01021994u;

    CaptureStdout();
    EXPECT_EQ(UPDATE_CheckFileFs(disk.c_str()), bTmpIsRam ? 1 : 0);
    EXPECT_EQ(UPDATE_NeedRelocate(disk.c_str()), bTmpIsRam ? 0 : 1);
    // The RAM package never moves, whatever holds /tmp.
    EXPECT_EQ(UPDATE_NeedRelocate("/tmp/Program.bin"), 0);
    EXPECT_EQ(UPDATE_CheckFileFs("/proc/self/no-such-file"), 0);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("update check fs of file /proc/self/no-such-file error No such file or directory."),
              std::string::npos);
    if (!bTmpIsRam) {
        EXPECT_NE(out.find("update file " + disk + " in fs 0x"), std::string::npos);
        EXPECT_NE(out.find("(neither 0x1021994 nor 0x858458f6)."), std::string::npos);
    }

    // /dev/shm is tmpfs where it exists.
    if (statfs("/dev/shm", &stFs) == 0 && static_cast<uint32_t>(stFs.f_type) == 0x01021994u) {
        EXPECT_EQ(UPDATE_CheckFileFs("/dev/shm"), 1);
        EXPECT_EQ(UPDATE_NeedRelocate("/dev/shm"), 0);
    }
}

}  // namespace

namespace {

// Offsets of 2 GiB and more stay positive on every build, the 32-bit device
// included: the head is read, the entry found and unpacked from past 2^31.
TEST(PackageReaderLarge, EntryPastTwoGiB)
{
    TempDir dir;
    const std::string pkgPath = dir / "Program.bin";
    const uint32_t ulOffset = 0x80001000u;
    RawPackage pkg;
    pkg.version = "INNER$tag$B2016$0";
    pkg.compat = "BOARD";
    pkg.ulFileCount = 1;
    pkg.entries = {Entry("far", 4, ulOffset)};
    pkg.Write(pkgPath);
    {
        UniqueFd fd(open(pkgPath.c_str(), O_WRONLY));
        ASSERT_TRUE(fd);
        ASSERT_EQ(pwrite(fd.get(), "FAR!", 4, static_cast<off_t>(ulOffset)), 4);  // the rest is a hole
    }
    CaptureStdout();
    UniqueFileTable table(UPDATE_ReadFileTable(pkgPath.c_str()));
    GetCapturedStdout();
    ASSERT_TRUE(table);
    EXPECT_EQ(table[0].ulFileOffset, ulOffset);
    ASSERT_EQ(UPDATE_UnpackFile(pkgPath.c_str(), ulOffset, 4, (dir / "far").c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "far"), "FAR!");
}

}  // namespace
