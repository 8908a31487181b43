// The package tool's answers for the people who build packages: named
// images, the fit of an image in its partition, and pkgtool check, whose
// acceptance answers must be the device's own.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <memory>
#include <string>
#include <vector>

#include "common/io.h"
#include "common/request.h"
#include "flash/flash.h"
#include "package/package.h"
#include "package_test_support.h"
#include "pkgtool_commands.h"
#include "pkgtool_test_support.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

struct JsonDelete {
    void operator()(cJSON *pstJson) const { cJSON_Delete(pstJson); }
};
using Json = std::unique_ptr<cJSON, JsonDelete>;

std::vector<std::string> Strings(const cJSON *pstArray, const char *pszField = nullptr)
{
    std::vector<std::string> out;
    const cJSON *pstItem = nullptr;
    cJSON_ArrayForEach(pstItem, pstArray)
    {
        const cJSON *pstText = pszField != nullptr ? cJSON_GetObjectItem(pstItem, pszField) : pstItem;
        out.push_back(cJSON_IsString(pstText) ? pstText->valuestring : "?");
    }
    return out;
}

// The detail text of one rule of a check document ("" when it has none).
std::string RuleDetail(const cJSON *pstDoc, const char *pszRule)
{
    const cJSON *pstRule = cJSON_GetObjectItem(cJSON_GetObjectItem(pstDoc, "checks"), pszRule);
    const cJSON *pstDetail = cJSON_GetObjectItem(pstRule, "detail");
    return cJSON_IsString(pstDetail) ? pstDetail->valuestring : "";
}

class PkgtoolCheck : public testing::Test {
protected:
    TempDir m_dir;
    std::string m_pkg = m_dir / "Program.bin";

    std::string Image(const std::string &name, size_t ulSize, char cFill = 'i')
    {
        const std::string path = m_dir / name;
        WriteFile(path, std::string(ulSize, cFill));
        return path;
    }
    // A package of pub version PUB for the boards DVC-M430 and OTHER with the
    // named images given, made even where a device would refuse it (check
    // is to say so).
    PKGTOOL_RUN_S Make(const std::string &pub, std::vector<std::string> images)
    {
        std::vector<std::string> args = {"create", "-o", m_pkg, "--inner", "INN", "--pub", pub,
                                         "--board", "DVC-M430", "--board", "OTHER", "--force"};
        args.insert(args.end(), images.begin(), images.end());
        return Pkgtool(args);
    }
    Json CheckJson(std::vector<std::string> extra, int *piStatus)
    {
        std::vector<std::string> args = {"check", "--json", m_pkg};
        args.insert(args.end(), extra.begin(), extra.end());
        PKGTOOL_RUN_S run = Pkgtool(args);
        *piStatus = run.iStatus;
        Json doc(cJSON_Parse(run.out.c_str()));
        EXPECT_TRUE(doc) << run.out << run.err;
        return doc;
    }
};

// Every name lands at the position the updater's profile reads it from, the
// positions the package format gives for the selected board.
TEST_F(PkgtoolCheck, NamedImagesLandWhereTheProfileReadsThem)
{
    const struct {
        const char *pszName;
        uint32_t ulIndex;
    } cases[] = {
        {"uboot", 0},   {"config", 2},  {"kernel", 3},       {"program", 4},       {"web", 5},
        {"logo", 7},    {"updater", 8}, {"custom", 10},      {"slave-uboot", 11}, {"slave-kernel", 12},
        {"slave-program", 13},
    };
    std::vector<std::string> images;
    for (const auto &c : cases) {
        images.push_back(std::string("--") + c.pszName);
        images.push_back(Image(std::string(c.pszName) + ".img", 10 + c.ulIndex) + "@" + std::to_string(c.ulIndex));
    }
    ASSERT_EQ(Make("B2016P06", images).iStatus, 0);
    CaptureStdout();
    UniqueFileTable table(UPDATE_ReadFileTable(m_pkg.c_str()));
    GetCapturedStdout();
    ASSERT_TRUE(table);
    for (const auto &c : cases) {
        EXPECT_EQ(table[c.ulIndex].szFileName, std::string(c.pszName) + ".img") << c.pszName;
        EXPECT_EQ(table[c.ulIndex].ulFileLength, 10 + c.ulIndex) << c.pszName;
        EXPECT_EQ(table[c.ulIndex].ulFlashOffset, c.ulIndex) << c.pszName;
    }
    // A name and a position for the same entry are one entry given twice.
    PKGTOOL_RUN_S twice = Make("B2016P06", {"--kernel", Image("k", 1), "--entry", "3=" + Image("k2", 1)});
    EXPECT_EQ(twice.iStatus, 1);
    EXPECT_NE(twice.err.find("entry index 3 is given twice"), std::string::npos) << twice.err;
    EXPECT_EQ(Make("B2016P06", {"--kernel"}).iStatus, 2);
    EXPECT_EQ(Make("B2016P06", {"--kernels", Image("k", 1)}).iStatus, 2);

    // Where the write table writes an image, the names put it in the same
    // partition.
    for (const UPDATE_IMAGE_WRITE_S &stRow : UPDATE_ImageWriteRows()) {
        for (const PKGTOOL_IMAGE_S &stImage : PKGTOOL_ImageRows()) {
            if (stImage.pMap == stRow.pMap) {
                EXPECT_EQ(stImage.iPos, stRow.iPos) << stImage.pszName;
            }
        }
    }
}

// NAND keeps 2% of a partition's blocks (rounded up) for blocks gone bad;
// NOR has none to keep.
TEST_F(PkgtoolCheck, PartitionCapacityKeepsTheNandReserve)
{
    const struct {
        uint32_t ulSize, ulBlock, ulType;
        uint64_t ullCapacity;
        uint32_t ulReserve;
    } cases[] = {
        {6 * 0x20000, 0x20000, UPDATE_FLASH_NAND, 5 * 0x20000, 1},     // the boot loader: one block kept
        {50 * 0x20000, 0x20000, UPDATE_FLASH_NAND, 49 * 0x20000, 1},   // exactly 2%
        {51 * 0x20000, 0x20000, UPDATE_FLASH_NAND, 49 * 0x20000, 2},   // just above: rounded up
        {687 * 0x20000, 0x20000, UPDATE_FLASH_NAND, 673 * 0x20000, 14},
        {0, 0x20000, UPDATE_FLASH_NAND, 0, 0},
        {0x300000, 0x10000, UPDATE_FLASH_NOR, 0x300000, 0},
    };
    for (const auto &c : cases) {
        UPDATE_FLASH_PART_S stPart = {"p", 0, c.ulSize, c.ulBlock, 1};
        EXPECT_EQ(UPDATE_PartCapacity(stPart, c.ulType), c.ullCapacity) << c.ulSize;
        EXPECT_EQ(UPDATE_PartReserveBlocks(stPart, c.ulType), c.ulReserve) << c.ulSize;
    }
}

// An image fits up to the last byte of its partition's capacity; one byte
// more and check refuses the package, naming the image. The configuration
// image is never written (its partition is only erased), so it never fails.
TEST_F(PkgtoolCheck, FitCheck)
{
    const uint64_t ullKernel = 62 * 0x20000;  // kernel: 64 blocks, 2 kept
    const struct {
        const char *pszWhat;
        std::vector<std::string> images;
        int iStatus;
        const char *pszDetail;
    } cases[] = {
        {"kernel at capacity", {"--kernel", Image("k1", ullKernel)}, 0, "every image fits its partition"},
        {"kernel one byte over",
         {"--kernel", Image("k2", ullKernel + 1)},
         1,
         "kernel (entry 3, 8126465 bytes) is 1 bytes over partition kernel (8126464 usable of 8388608, 2 of 64 "
         "blocks kept for bad blocks)"},
        {"boot loader over its 5 good blocks", {"--uboot", Image("u", 5 * 0x20000 + 7)}, 1, "uboot (entry 0"},
        {"config larger than its partition", {"--config", Image("c", 0xA00000 + 1)}, 0, "every image fits"},
        {"image at no position of the profile", {"--entry", "6=" + Image("x", 1000)}, 0, "every image fits"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(Make("B2016P06", c.images).iStatus, 0) << c.pszWhat;
        int iStatus = -1;
        Json doc = CheckJson({"--board", "DVC-M430"}, &iStatus);
        ASSERT_TRUE(doc) << c.pszWhat;
        EXPECT_EQ(iStatus, c.iStatus) << c.pszWhat;
        const std::string detail = RuleDetail(doc.get(), "fit");
        EXPECT_NE(detail.find(c.pszDetail), std::string::npos) << c.pszWhat << ": " << detail;
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(doc.get(), "accepted")), c.iStatus == 0) << c.pszWhat;
    }
}

// check answers as the device's acceptance check does on a device of that
// board and version: the same package, the same facts, the same verdict.
TEST_F(PkgtoolCheck, AcceptanceAnswersAreTheDevicesOwn)
{
    ASSERT_EQ(Make("B2016P06", {"--kernel", Image("k", 1000)}).iStatus, 0);
    const struct {
        const char *pszBoard;
        const char *pszFrom;  // null: not given
        int iStatus;
        const char *pszSays;  // a line the device prints, or ""
    } cases[] = {
        {"DVC-M430", "B2016P05", 0, "Image version B2016P06"},
        {"OTHER", "B2016P05", 0, ""},
        {"DVC-M430", "B2016P06", 1, "Local version bigger than or equal as update version, not need update!"},
        {"DVC-M430", "B2016P07", 1, "not need update"},
        {"DVC-M430", "B2016P07T", 0, ""},          // a device on a 'T' version takes any package
        {"DVC-M430", "X2016P05", 1, "Invalid board version X2016P05"},
        {"DVC-M43", "B2016P05", 1, "Board type is not compatible."},
        {"DVC-M430", nullptr, 0, ""},             // the version is not judged
        {"NVR", nullptr, 1, "Board type is not compatible."},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--board", c.pszBoard};
        if (c.pszFrom != nullptr) {
            args.insert(args.end(), {"--from", c.pszFrom});
        }
        int iStatus = -1;
        Json doc = CheckJson(args, &iStatus);
        ASSERT_TRUE(doc) << c.pszBoard;
        EXPECT_EQ(iStatus, c.iStatus) << c.pszBoard << " " << (c.pszFrom ? c.pszFrom : "-");
        std::string says;
        for (const std::string &line : Strings(cJSON_GetObjectItem(doc.get(), "device_says"))) {
            says += line + "\n";
        }
        EXPECT_NE(says.find(c.pszSays), std::string::npos) << c.pszBoard << ": " << says;
        if (c.pszFrom == nullptr) {
            continue;
        }
        // The device itself, on these facts.
        DeviceFiles root;
        root.Device(c.pszFrom, c.pszBoard);
        char szVersion[UPDATE_VERSION_INFO_SIZE] = {};
        char szCompat[UPDATE_COMPAT_LIST_SIZE] = {};
        UniqueFd fd(open(m_pkg.c_str(), O_RDONLY));
        ASSERT_EQ(UPDATE_ReadVersionHead(fd.get(), szVersion, szCompat), 0);
        uint32_t ulCrc = 0;
        CaptureStdout();
        UPDATE_RUN_S stRun = {};
        const int iDevice = UPDATE_CheckUpdateValid(&stRun, 0, szVersion, szCompat, &ulCrc);
        GetCapturedStdout();
        EXPECT_EQ(iDevice == 0, c.iStatus == 0) << c.pszBoard << " " << c.pszFrom << ": device " << iDevice;
    }

    // A changed data area is refused as the device's CRC check refuses it.
    std::string bytes = ReadFile(m_pkg);
    bytes[UPDATE_PACKAGE_HEAD_SIZE + 10] ^= 1;
    WriteFile(m_pkg, bytes);
    int iStatus = -1;
    Json doc = CheckJson({"--board", "DVC-M430", "--from", "B2016P05"}, &iStatus);
    EXPECT_EQ(iStatus, 1);
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "checks"), "crc"), "ok")));
}

// What a full update writes: the full set's images that the package carries,
// the boot logo when it carries a customization archive, the slave chip's
// images that follow the main ones, and the slave boot loader only across
// the slave chip's boundary; everything else is left alone.
TEST_F(PkgtoolCheck, FullUpdateWritesAndLeavesAlone)
{
    const std::vector<std::string> all = {"--uboot", Image("u", 10), "--kernel", Image("k", 10), "--program",
                                          Image("p", 10), "--web", Image("w", 10), "--logo", Image("l", 10),
                                          "--updater", Image("up", 10), "--custom", Image("c", 10),
                                          "--slave-uboot", Image("su", 10), "--slave-kernel", Image("sk", 10)};
    const struct {
        const char *pszWhat;
        std::string pub;
        std::vector<std::string> images;
        const char *pszFrom;
        std::vector<std::string> writes;
        bool bHandOver;
    } cases[] = {
        {"everything", "B2016P06", all, "B2016P05",
         {"bootlogo_non.gz", "kernel", "program", "ActiveX", "kernel_slave"}, true},
        {"kernel alone, no updater", "B2016P06", {"--kernel", Image("k", 10)}, nullptr, {"kernel"}, false},
        {"slave line crossing its boundary", "B3119P01", all, "B3118P01",
         {"bootlogo_non.gz", "kernel", "program", "ActiveX", "kernel_slave", "uboot_slave"}, true},
        {"slave line within its generation", "B3120P01", all, "B3119P01",
         {"bootlogo_non.gz", "kernel", "program", "ActiveX", "kernel_slave"}, true},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(Make(c.pub, c.images).iStatus, 0) << c.pszWhat;
        std::vector<std::string> args = {"--board", "DVC-M430"};
        if (c.pszFrom != nullptr) {
            args.insert(args.end(), {"--from", c.pszFrom});
        }
        int iStatus = -1;
        Json doc = CheckJson(args, &iStatus);
        ASSERT_TRUE(doc) << c.pszWhat;
        EXPECT_EQ(iStatus, 0) << c.pszWhat;
        const cJSON *pstFull = cJSON_GetObjectItem(doc.get(), "full_update");
        EXPECT_EQ(Strings(cJSON_GetObjectItem(pstFull, "writes"), "partition"), c.writes) << c.pszWhat;
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(pstFull, "hand_over")), c.bHandOver) << c.pszWhat;
        // Written and left alone make up the layout, the whole chip aside.
        std::vector<std::string> left = Strings(cJSON_GetObjectItem(pstFull, "leaves"));
        EXPECT_EQ(left.size() + c.writes.size(), 15u) << c.pszWhat;
        for (const char *pszAlways : {"uboot", "env", "config", "backenv", "erasecnt"}) {
            EXPECT_NE(std::find(left.begin(), left.end(), pszAlways), left.end()) << c.pszWhat << " " << pszAlways;
        }
    }
}

// The text answer, as a person reads it.
TEST_F(PkgtoolCheck, TextAnswer)
{
    ASSERT_EQ(Make("B2016P06", {"--kernel", Image("k", 62 * 0x20000 + 1), "--updater", Image("up", 3)}).iStatus, 0);
    PKGTOOL_RUN_S run = Pkgtool({"check", m_pkg, "--board", "DVC-M430", "--from", "B2016P05"});
    EXPECT_EQ(run.iStatus, 1);
    for (const char *pszLine : {"board      ok       DVC-M430 is in the list DVC-M430$OTHER\n",
                                "version    ok       B2016P06 is newer than B2016P05\n",
                                "fit        FAILED   kernel (entry 3, 8126465 bytes) is 1 bytes over partition kernel",
                                "    3  kernel            8126465  kernel              8126464  DOES NOT FIT\n",
                                "    8  updater                 3  -                         -  run as the package's updater\n",
                                "a full update, handed over to the package's updater, writes:\n",
                                "  kernel           /dev/mtd4    from entry 3 (kernel)\n",
                                "verdict    refused\n"}) {
        EXPECT_NE(run.out.find(pszLine), std::string::npos) << pszLine << "\n" << run.out;
    }
    EXPECT_EQ(Pkgtool({"check", m_pkg}).iStatus, 2);                    // no board
    EXPECT_EQ(Pkgtool({"check", m_pkg, "--board"}).iStatus, 2);         // no value
    EXPECT_EQ(Pkgtool({"check", "--board", "B", m_pkg, m_pkg}).iStatus, 2);
    EXPECT_EQ(Pkgtool({"check", m_dir / "missing.bin", "--board", "B"}).iStatus, 1);
}

// With --key, check answers as a device built with those keys: a valid
// signature by one of them is required. Without --key, as a device without
// keys, none is.
TEST_F(PkgtoolCheck, SignatureAgainstTheKeysADeviceHolds)
{
    const std::string key1 = m_dir / "one.key", pub1 = m_dir / "one.pub";
    const std::string key2 = m_dir / "two.key", pub2 = m_dir / "two.pub";
    ASSERT_EQ(Pkgtool({"keygen", key1, pub1}).iStatus, 0);
    ASSERT_EQ(Pkgtool({"keygen", key2, pub2}).iStatus, 0);
    const std::string kernel = Image("k", 1000);
    const struct {
        const char *pszWhat;
        const char *pszSigner;  // null: unsigned
        std::vector<std::string> keys;
        int iStatus;
        std::string detail;
    } cases[] = {
        {"signed by the key held", key1.c_str(), {pub1}, 0, UPDATE_SigVerdictText(UPDATE_SIG_VALID)},
        {"signed by one of two keys held", key2.c_str(), {pub1, pub2}, 0, UPDATE_SigVerdictText(UPDATE_SIG_VALID)},
        {"signed by a key not held", key1.c_str(), {pub2}, 1, UPDATE_SigVerdictText(UPDATE_SIG_UNKNOWN_KEY)},
        {"unsigned, a key held", nullptr, {pub1}, 1, UPDATE_SigVerdictText(UPDATE_SIG_UNSIGNED)},
        {"unsigned, no key held", nullptr, {}, 0, "not required (no --key or --updater)"},
        {"signed, no key held", key1.c_str(), {}, 0, "not required (no --key or --updater)"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> images = {"--kernel", kernel};
        if (c.pszSigner != nullptr) {
            images.insert(images.end(), {"--key", c.pszSigner});
        }
        ASSERT_EQ(Make("B2016P06", images).iStatus, 0) << c.pszWhat;
        std::vector<std::string> args = {"--board", "DVC-M430", "--from", "B2016P05"};
        for (const std::string &key : c.keys) {
            args.insert(args.end(), {"--key", key});
        }
        int iStatus = -1;
        Json doc = CheckJson(args, &iStatus);
        ASSERT_TRUE(doc) << c.pszWhat;
        EXPECT_EQ(iStatus, c.iStatus) << c.pszWhat;
        const std::string detail = RuleDetail(doc.get(), "signature");
        EXPECT_NE(detail.find(c.detail), std::string::npos) << c.pszWhat << ": " << detail;
        const cJSON *pstSig = cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "checks"), "signature");
        EXPECT_EQ(cJSON_IsNull(cJSON_GetObjectItem(pstSig, "ok")), c.keys.empty()) << c.pszWhat;
    }

    // A signed package whose public version was edited afterwards: the CRC
    // still holds, the signature does not.
    ASSERT_EQ(Make("B2016P06", {"--kernel", kernel, "--key", key1}).iStatus, 0);
    std::string bytes = ReadFile(m_pkg);
    bytes.replace(bytes.find("B2016P06"), 8, "B2016P09");
    WriteFile(m_pkg, bytes);
    int iStatus = -1;
    Json doc = CheckJson({"--board", "DVC-M430", "--from", "B2016P05", "--key", pub1}, &iStatus);
    ASSERT_TRUE(doc);
    EXPECT_EQ(iStatus, 1);
    const cJSON *pstChecks = cJSON_GetObjectItem(doc.get(), "checks");
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(cJSON_GetObjectItem(pstChecks, "signature"), "ok")));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetObjectItem(pstChecks, "crc"), "ok")));
    EXPECT_EQ(Pkgtool({"check", m_pkg, "--board", "DVC-M430", "--key", m_dir / "missing.pub"}).iStatus, 1);
}

// create and verify draw a progress line on standard error only when it is
// a terminal and the package is larger than 16 MiB.
TEST_F(PkgtoolCheck, ProgressLineOnATerminalForLargePackages)
{
    const struct {
        const char *pszWhat;
        size_t ulSize;
        bool bTerminal;
        bool bShown;
    } cases[] = {
        {"large, on a terminal", PKGTOOL_PROGRESS_MIN + 1, true, true},
        {"small, on a terminal", PKGTOOL_PROGRESS_MIN - UPDATE_PACKAGE_HEAD_SIZE, true, false},
        {"large, into a pipe", PKGTOOL_PROGRESS_MIN + 1, false, false},
    };
    for (const auto &c : cases) {
        const std::string kernel = Image("big.img", c.ulSize);
        int iMaster = -1;
        int iSlave = -1;
        int aiPipe[2] = {-1, -1};
        ASSERT_EQ(openpty(&iMaster, &iSlave, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(pipe(aiPipe), 0);
        UniqueFd master(iMaster), slave(iSlave), readEnd(aiPipe[0]), writeEnd(aiPipe[1]);
        fflush(stderr);
        UniqueFd savedErr(dup(STDERR_FILENO));
        dup2(c.bTerminal ? slave.get() : writeEnd.get(), STDERR_FILENO);
        Argv create({"pkgtool", "create", "-o", m_pkg, "--inner", "i", "--pub", "B2016P06", "--board", "B",
                     "--program", kernel});
        Argv verify({"pkgtool", "verify", m_pkg});
        CaptureStdout();
        const int iCreate = UPDATE_PkgtoolMain(create.argc(), create.argv());
        const int iVerify = UPDATE_PkgtoolMain(verify.argc(), verify.argv());
        GetCapturedStdout();
        fflush(stderr);
        dup2(savedErr.get(), STDERR_FILENO);
        EXPECT_EQ(iCreate, 0) << c.pszWhat;
        EXPECT_EQ(iVerify, 0) << c.pszWhat;
        slave.reset();
        writeEnd.reset();
        std::string shown;
        char acBuf[4096];
        const int iFrom = c.bTerminal ? master.get() : readEnd.get();
        fcntl(iFrom, F_SETFL, O_NONBLOCK);
        for (ssize_t lGot; (lGot = read(iFrom, acBuf, sizeof(acBuf))) > 0;) {
            shown.append(acBuf, static_cast<size_t>(lGot));
        }
        EXPECT_EQ(shown.find("\rpkgtool: writing " + m_pkg + " 100% (16 of 16 MiB)") != std::string::npos, c.bShown)
            << c.pszWhat << ": " << shown;
        EXPECT_EQ(shown.find("\rpkgtool: verifying " + m_pkg + " 100%") != std::string::npos, c.bShown)
            << c.pszWhat << ": " << shown;
        EXPECT_EQ(shown.find("\n") != std::string::npos, c.bShown) << c.pszWhat;  // each line ended
    }
}

}  // namespace

namespace {

// The head of an executable for a CPU, as the updater's check reads it:
// ELF, little-endian, of a class and machine.
std::string ElfHead(unsigned char ucClass, uint16_t usMachine)
{
    std::string head = {'\x7f', 'E', 'L', 'F', static_cast<char>(ucClass), 1, 1};
    head.resize(16, '\0');
    head += {2, 0, static_cast<char>(usMachine & 0xff), static_cast<char>(usMachine >> 8)};
    return head + std::string(200, '\0');
}
const std::string ARMV7 = ElfHead(1, 40);
const std::string X86_64 = ElfHead(2, 62);

// The trust record of an updater that trusts the keys of the public key
// files.
std::string TrustRecord(const std::vector<std::string> &pubs)
{
    std::string record = UPDATE_TRUST_RECORD_MAGIC;
    record += {static_cast<char>(pubs.size()), 0, 0, 0};
    for (const std::string &pub : pubs) {
        PKGTOOL_RAW_KEY key;
        std::string reason;
        EXPECT_TRUE(PKGTOOL_LoadPublicKey(pub.c_str(), &key, &reason)) << reason;
        record.append(reinterpret_cast<const char *>(key.data()), key.size());
    }
    return record;
}

}  // namespace

// check names what a device cannot compare as the device does, and takes
// as the device's updater only an executable for the board's CPU that holds
// a trust record, as create takes the package's.
TEST_F(PkgtoolCheck, VersionsAndUpdatersAsTheDeviceNamesThem)
{
    const std::string kernel = Image("k", 1000);
    const std::string pub = m_dir / "k.pub";
    ASSERT_EQ(Pkgtool({"keygen", m_dir / "k.key", pub}).iStatus, 0);
    WriteFile(m_dir / "junk.txt", "release notes\n");
    WriteFile(m_dir / "x86", X86_64 + TrustRecord({pub}));
    WriteFile(m_dir / "bare", ARMV7);
    WriteFile(m_dir / "keyless", ARMV7 + TrustRecord({}));
    const struct {
        const char *pszPub;
        std::vector<std::string> args;
        const char *pszRule;
        int iStatus;
        std::string detail;
    } cases[] = {
        {"B2016P06", {"--from", "1.2.3"}, "version", 1,
         "the device's version 1.2.3 is not in the version grammar: a device reports \"Invalid board version 1.2.3\" "
         "and refuses every package"},
        {"B2016P06", {"--from", "B2O16P05"}, "version", 1,
         "the device's version B2O16P05 has a character other than a digit where a device compares it"},
        {"Q2016P06", {"--from", "B2016P05"}, "version", 1,
         "the public version Q2016P06 is not in the version grammar: a device reports \"Invalid img version "
         "Q2016P06\""},
        {"B2016P06", {"--from", "B2016P05"}, "version", 0, "B2016P06 is newer than B2016P05"},
        {"B2016P06", {"--updater", m_dir / "junk.txt"}, "updater", 1,
         "the updater " + m_dir / "junk.txt" + " is not an ELF executable: it is not an updater this board runs"},
        {"B2016P06", {"--updater", m_dir / "x86"}, "updater", 1,
         "the updater " + m_dir / "x86" + " is built for x86-64, not for the board's CPU armv7"},
        {"B2016P06", {"--updater", m_dir / "x86", "--cpu", "x86-64"}, "updater", 1,
         UPDATE_SigVerdictText(UPDATE_SIG_UNSIGNED)},
        {"B2016P06", {"--updater", m_dir / "bare"}, "updater", 1, "holds no trust record"},
        {"B2016P06", {"--updater", m_dir / "keyless"}, "updater", 0, m_dir / "keyless" + " runs on armv7"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(Make(c.pszPub, {"--kernel", kernel}).iStatus, 0) << c.pszPub;
        std::vector<std::string> args = {"--board", "DVC-M430"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int iStatus = -1;
        Json doc = CheckJson(args, &iStatus);
        ASSERT_TRUE(doc) << c.detail;
        EXPECT_EQ(iStatus, c.iStatus) << c.detail;
        // The x86-64 updater for an x86-64 board is taken: its key then
        // requires a signature the package lacks.
        const char *pszRule = c.args.size() == 4 ? "signature" : c.pszRule;
        EXPECT_NE(RuleDetail(doc.get(), pszRule).find(c.detail), std::string::npos)
            << c.detail << "\n" << RuleDetail(doc.get(), pszRule);
    }
}

// The keys before and after an update: what the device's updater trusts
// now, what the package's own updater will trust, and a warning when the
// latter does not trust the key that signed the package.
TEST_F(PkgtoolCheck, KeyRotationIsShown)
{
    std::vector<std::string> ids;
    for (const char *pszName : {"old", "new"}) {
        const std::string name = pszName;
        PKGTOOL_RUN_S run = Pkgtool({"keygen", m_dir / (name + ".key"), m_dir / (name + ".pub")});
        ASSERT_EQ(run.iStatus, 0);
        ids.push_back(run.out.substr(strlen("key id "), 16));
    }
    const std::string oldPub = m_dir / "old.pub", newPub = m_dir / "new.pub";
    const std::string device = m_dir / "device-update";
    WriteFile(device, ARMV7 + TrustRecord({oldPub}));
    const std::string lockout = "pkgtool: warning: the package's updater does not trust key " + ids[0] +
                                " that signed the package (it trusts " + ids[1] +
                                "): once it is installed, the device refuses the next release signed with that key\n";
    const struct {
        const char *pszWhat;
        std::vector<std::string> trusted;  // by the package's updater
        std::string after;
        bool bLockout;
    } cases[] = {
        {"the new key only", {newPub}, ids[1], true},
        {"both keys", {oldPub, newPub}, ids[0] + ", " + ids[1], false},
        {"no key", {}, "no key (packages need no signature)", false},
    };
    for (const auto &c : cases) {
        WriteFile(m_dir / "update", ARMV7 + TrustRecord(c.trusted));
        PKGTOOL_RUN_S made = Pkgtool({"create", "-o", m_pkg, "--inner", "I", "--pub", "B2016P06", "--board", "DVC-M430",
                                      "--kernel", Image("k", 1000), "--updater", m_dir / "update", "--key",
                                      m_dir / "old.key"});
        ASSERT_EQ(made.iStatus, 0) << made.err;
        EXPECT_EQ(made.err, c.bLockout ? lockout : "") << c.pszWhat;
        for (const char *pszCommand : {"check", "list"}) {
            std::vector<std::string> args = {pszCommand, m_pkg, "--updater", device};
            if (strcmp(pszCommand, "check") == 0) {
                args.insert(args.end(), {"--board", "DVC-M430"});
            }
            PKGTOOL_RUN_S run = Pkgtool(args);
            EXPECT_EQ(run.iStatus, 0) << pszCommand << run.err;
            EXPECT_EQ(run.err, c.bLockout ? lockout : "") << pszCommand << ", " << c.pszWhat;
            EXPECT_NE(run.out.find("now:   the device's updater " + device + " trusts " + ids[0] + "\n"),
                      std::string::npos)
                << run.out;
            EXPECT_NE(run.out.find("after: the package's updater trusts " + c.after + "\n"), std::string::npos)
                << run.out;
        }
        int iStatus = -1;
        Json doc = CheckJson({"--board", "DVC-M430", "--updater", device}, &iStatus);
        ASSERT_TRUE(doc);
        const cJSON *pstTrust = cJSON_GetObjectItem(doc.get(), "trust");
        EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(pstTrust, "lockout")), c.bLockout) << c.pszWhat;
        EXPECT_EQ(Strings(cJSON_GetObjectItem(cJSON_GetObjectItem(pstTrust, "device"), "key_ids")),
                  std::vector<std::string>{ids[0]});
    }
}
