// Bad packages through every reader: the updater's (as its worker reads a
// package: version head and acceptance check, file table, CRC, unpacking of
// its updater) and pkgtool's (list, verify, extract). Each is refused
// promptly, with its reason, and nothing is written.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/io.h"
#include "common/request.h"
#include "package/package.h"
#include "package_test_support.h"
#include "pkgtool_test_support.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Builds one valid package in memory and derives broken ones from it, alongside a 10-byte stub, a
// directory, a device and a FIFO. A shared table pairs each maker with the messages expected from
// both programs. The tests run the makers in a fresh input folder, hand the path to the updater's
// functions and to pkgtool, and search the captured output. The unbroken package is read first as
// a control, so a refusal can be put down to the change made. This index ties the builder to the
// updater's reading; the pkgtool calls spell it as "8".
constexpr uint32_t UPDATER_INDEX = 8;

// A package the device accepts: a kernel at 3 and the updater at 8.
RawPackage Sound()
{
    RawPackage pkg;
    // The data must be final before the version line below, which carries its CRC. It holds 700
    // kernel bytes and 9 updater bytes.
    pkg.data = std::string(700, 'k') + "#!updater";
    // The CRC is written as a signed decimal, so 0xFFFFFFFF would appear as -1.
    pkg.version = "INNER$tag$B2016P06$" + std::to_string(static_cast<int32_t>(DataCrc(pkg.data)));
    // The test device's board is the second name, so a match has to get past the first.
    pkg.compat = "OTHER$DVC-M430";
    // The count covers index 8, the highest one used; the other slots keep their default entries.
    pkg.ulFileCount = 9;
    pkg.entries.resize(9);
    pkg.entries[3] = Entry("uImage.bin", 700, 4096);
    // The data starts after the 4096-byte head, so the updater lies at 4096 + 700 = 4796 and ends
    // at 4805, exactly the file's size.
    pkg.entries[UPDATER_INDEX] = Entry("Update.bin", 9, 4796);
    return pkg;
}

// The updater's reading of a package, step by step: 0 when it would go on to
// write, else the number of the refusing step.
int UpdaterReads(const std::string &path, const std::string &out)
{
    UniqueFd fd(UPDATE_OpenPackage(path.c_str()));
    char szVersion[UPDATE_VERSION_INFO_SIZE] = {};
    char szCompat[UPDATE_COMPAT_LIST_SIZE] = {};
    if (!fd || UPDATE_ReadVersionHead(fd.get(), szVersion, szCompat) != 0) {
        return 1;
    }
    uint32_t ulCrc = 0;
    UPDATE_RUN_S stRun = {};
    // This step also yields the expected CRC, which the check further down compares with the file,
    // so it has to come first.
    if (UPDATE_CheckUpdateValid(&stRun, 0, szVersion, szCompat, &ulCrc) != 0) {
        return 2;
    }
    UniqueFileTable table(UPDATE_ReadFileTable(path.c_str()));
    if (!table) {
        return 3;
    }
    if (UPDATE_CheckCrc(ulCrc, path.c_str()) != 0) {
        return 4;
    }
    const UPDATE_FILE_ENTRY_S &stUpdater = table[UPDATER_INDEX];
    if (UPDATE_UnpackFile(path.c_str(), stUpdater.ulFileOffset, stUpdater.ulFileLength, out.c_str()) != 0) {
        return 5;
    }
    return 0;
}

class BadPackage : public testing::Test {
protected:
    // The device runs B2016P05 and the package brings B2016P06 for the same board, so neither
    // version nor board stands in the way of the cases built on Sound().
    void SetUp() override { m_device.Device("B2016P05", "DVC-M430"); }

    DeviceFiles m_device;
    TempDir m_in;   // the bad packages
    TempDir m_out;  // where the readers would write
};

// The table outlives a single test while the folders do not, so a case holds a maker instead of a
// finished path. Both messages are matched as substrings.
struct CASE_S {
    const char *pszWhat;
    std::function<std::string(const TempDir &)> make;  // the package's path
    const char *pszUpdater;                             // the updater's refusal
    const char *pszPkgtool;                             // pkgtool's reason
};

std::string Written(const TempDir &dir, const char *pszName, const std::string &bytes)
{
    WriteFile(dir / pszName, bytes);
    return dir / pszName;
}

// Changes only the declared count; the nine entries and the data stay as they were, so the CRC
// still fits.
std::string WithCount(uint32_t ulCount)
{
    RawPackage pkg = Sound();
    pkg.ulFileCount = ulCount;
    return pkg.Bytes();
}

// Expected in the five cases that keep the version and compatibility texts of Sound().
const char *const TABLE_REFUSED = "Read image file failed. BinFile:";

const std::vector<CASE_S> &Cases()
{
    static const std::vector<CASE_S> cases = {
        {"file count 0", [](const TempDir &d) { return Written(d, "count0", WithCount(0)); }, TABLE_REFUSED,
         "file count 0 is not between 1 and 14"},
        {"file count 15", [](const TempDir &d) { return Written(d, "count15", WithCount(15)); }, TABLE_REFUSED,
         "file count 15 is not between 1 and 14"},
        {"entry past the end",
         [](const TempDir &d) {
             RawPackage pkg = Sound();
             // One byte too many: 4796 + 10 = 4806, past the 4805 bytes of the file. The data and
             // its CRC are unchanged.
             pkg.entries[UPDATER_INDEX].ulFileLength = 10;
             return Written(d, "past", pkg.Bytes());
         },
         TABLE_REFUSED, "entry 8 (offset 4796, length 10) runs past the end of the file (4805 bytes)"},
        {"10-byte file", [](const TempDir &d) { return Written(d, "ten", "INNER$t$B2"); },
         "Board type is not compatible.", "is shorter than the 4096-byte package head"},
        {"directory",
         [](const TempDir &d) {
             mkdir((d / "dir").c_str(), 0755);
             return d / "dir";
         },
         "Read version file failed!", "the package is not a regular file"},
        {"/dev/zero", [](const TempDir &) { return std::string("/dev/zero"); }, "Board type is not compatible.",
         "the package is not a regular file"},
        {"FIFO",
         [](const TempDir &d) {
             mkfifo((d / "fifo").c_str(), 0644);
             return d / "fifo";
         },
         "Board type is not compatible.", "the package is not a regular file"},
        {"version text without its end",
         [](const TempDir &d) {
             RawPackage pkg = Sound();
             // Fills the whole field, leaving no room for the terminating NUL.
             pkg.version = std::string(UPDATE_VERSION_INFO_SIZE, 'v');
             return Written(d, "version", pkg.Bytes());
         },
         "Read version file failed!", "not terminated inside its field"},
        {"compatibility list without its end",
         [](const TempDir &d) {
             RawPackage pkg = Sound();
             // "DVC-M430$" has 9 characters, so the text fills the field exactly. The device's own
             // board comes first, which keeps a board mismatch from being the reason for refusal.
             pkg.compat = "DVC-M430$" + std::string(UPDATE_COMPAT_LIST_SIZE - 9, 'c');
             return Written(d, "compat", pkg.Bytes());
         },
         "Read version file failed!", "not terminated inside its field"},
        {"file name without its end",
         [](const TempDir &d) {
             RawPackage pkg = Sound();
             memset(pkg.entries[3].szFileName, 'n', UPDATE_FILE_NAME_SIZE);
             return Written(d, "name", pkg.Bytes());
         },
         TABLE_REFUSED, "the name of entry 3 does not end inside its 128 bytes"},
        {"sparse 4 GiB",
         [](const TempDir &d) {
             std::string path = Written(d, "sparse", Sound().Bytes());
             // Growing the file leaves a hole, so hardly any disk space is used and the head stays
             // valid. The shift needs a 64-bit operand: 1 << 32 overflows an int. EXPECT is used
             // because ASSERT cannot return from a lambda with a result.
             EXPECT_EQ(truncate(path.c_str(), 1ll << 32), 0);
             return path;
         },
         TABLE_REFUSED, "the package has 4294967296 bytes; a package ends before 4 GiB"},
    };
    return cases;
}

TEST_F(BadPackage, TheSoundPackageIsRead)
{
    std::string pkg = Written(m_in, "Program.bin", Sound().Bytes());
    CaptureStdout();
    EXPECT_EQ(UpdaterReads(pkg, m_out / "busybox"), 0);
    GetCapturedStdout();
    EXPECT_EQ(ReadFile(m_out / "busybox"), "#!updater");
    for (const char *pszCommand : {"list", "verify"}) {
        EXPECT_EQ(Pkgtool({pszCommand, pkg}).iStatus, 0) << pszCommand;
    }
    EXPECT_EQ(Pkgtool({"extract", pkg, "8", m_out / "extracted"}).iStatus, 0);
}

TEST_F(BadPackage, EveryReaderRefusesWithoutWriting)
{
    for (const CASE_S &stCase : Cases()) {
        const std::string pkg = stCase.make(m_in);
        // Taken before any reader runs; comparing it again at the end of the case reveals a new
        // name in the output folder, even a partly written file.
        const std::set<std::string> before = Listing(m_out.path());

        CaptureStdout();
        int iStep = UpdaterReads(pkg, m_out / "busybox");
        std::string out = GetCapturedStdout();
        EXPECT_NE(iStep, 0) << stCase.pszWhat;
        EXPECT_NE(out.find(stCase.pszUpdater), std::string::npos) << stCase.pszWhat << ":\n" << out;

        for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
                 {"list", pkg}, {"verify", pkg}, {"extract", pkg, "8", m_out / "extracted"}}) {
            PKGTOOL_RUN_S result = Pkgtool(args);
            EXPECT_EQ(result.iStatus, 1) << stCase.pszWhat << ": " << args[0];
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(result.err.rfind("pkgtool: ", 0), 0u) << stCase.pszWhat << ": " << result.err;
            EXPECT_NE(result.err.find(stCase.pszPkgtool), std::string::npos)
                << stCase.pszWhat << ": " << args[0] << ": " << result.err;
        }
        EXPECT_EQ(Listing(m_out.path()), before) << stCase.pszWhat;
    }
}

// What is not a package file is refused by each reader on its own, before a
// byte is read: none waits for a FIFO's writer or reads /dev/zero or a sparse
// file to its end.
TEST_F(BadPackage, NoReaderReadsWhatIsNotAPackageFile)
{
    for (const CASE_S &stCase : Cases()) {
        const std::string what = stCase.pszWhat;
        // These names must equal those in Cases(); a renamed case would silently drop out of this
        // test.
        if (what != "directory" && what != "/dev/zero" && what != "FIFO" && what != "sparse 4 GiB") {
            continue;
        }
        const std::string pkg = stCase.make(m_in);
        CaptureStdout();
        EXPECT_FALSE(UniqueFileTable(UPDATE_ReadFileTable(pkg.c_str()))) << what;
        EXPECT_EQ(UPDATE_CheckCrc(0, pkg.c_str()), -1) << what;
        // The range 4096 to 4196 lies within the sparse file, so its refusal cannot come from the
        // range.
        EXPECT_EQ(UPDATE_UnpackFile(pkg.c_str(), 4096, 100, (m_out / "unpacked").c_str()), -1) << what;
        UniqueFd fd(UPDATE_OpenPackage(pkg.c_str()));
        uint32_t ulCrc = 0;
        // Opening succeeds even for these four; the refusal is expected from the CRC count that
        // follows.
        EXPECT_TRUE(fd) << what;
        EXPECT_EQ(UPDATE_CountCrc(fd.get(), &ulCrc), -1) << what;
        std::string out = GetCapturedStdout();
        EXPECT_NE(out.find("read head file failed!"), std::string::npos) << what << ":\n" << out;
        EXPECT_NE(out.find("Get Binfile: " + pkg + " failed"), std::string::npos) << what << ":\n" << out;
        EXPECT_NE(access((m_out / "unpacked").c_str(), F_OK), 0) << what;
    }
}

}  // namespace
