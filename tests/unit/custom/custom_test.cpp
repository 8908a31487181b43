// The customization's parsing and choices: the language configuration of
// the capability file, the manufacturing information merge and the check of
// the customization archive. The full runs with the device tools are board
// scenarios (tests/board/test_custom.py).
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

// ---- language configuration ----------------------------------------------

std::string Devcap(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n" + body + "</DevCap>\n";
}

std::string CfgFile(const std::string &lines)
{
    return "@@\r\nE_CONFIG_VER:1.00\r\n" + lines + "$$\r\n";
}

TEST(Language, CapabilityFileCases)
{
    const char *pszNone = nullptr;
    struct {
        const char *pszName;
        const char *pszDevcap;  // null: no capability file
        int iRet;
        const char *pszMessage;  // logged (success: the configuration file written)
        std::string file;
    } cases[] = {
        {"languages 0 and 1, default 1", "<ACustomCfg SupportLanguage=\"3,0,0,0\"/><CurLanguage>1</CurLanguage>", 0,
         "", CfgFile("DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n")},
        {"word 0 all ones, default 31", "<ACustomCfg SupportLanguage=\"4294967295\"/><CurLanguage>31</CurLanguage>", 0,
         "", CfgFile("DEFAULT_LANGUAGE:VN\r\nSUPPORT_LANGUAGE:ffffffff,0,0,0\r\n")},
        {"default outside the set", "<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>2</CurLanguage>", -1,
         "Default language(2) is not in support language(3/0/0/0).\n", ""},
        {"no CurLanguage element", "<ACustomCfg SupportLanguage=\"3\"/>", -1,
         "Current language node is NULL.\nDefault language(255) is not in support language(3/0/0/0).\n", ""},
        {"neither element", "<Other/>", -1,
         "A custom node is NULL.\nCurrent language node is NULL.\nDefault and support language are inexistence.\n",
         ""},
        {"only the low 8 bits of the default", "<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>257</CurLanguage>", 0,
         "", CfgFile("DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n")},
        {"numbers beyond the fourth ignored",
         "<ACustomCfg SupportLanguage=\"1,2,4,8,16\"/><CurLanguage>0</CurLanguage>", 0, "",
         CfgFile("DEFAULT_LANGUAGE:ZH\r\nSUPPORT_LANGUAGE:1,2,4,8\r\n")},
        {"empty pieces skipped, elements found at any depth",
         "<A><B><ACustomCfg SupportLanguage=\",,0,,8192,\"/></B><C><CurLanguage>45</CurLanguage></C></A>", 0, "",
         CfgFile("DEFAULT_LANGUAGE:45\r\nSUPPORT_LANGUAGE:0,2000,0,0\r\n")},
        {"no SupportLanguage attribute", "<ACustomCfg/><CurLanguage>0</CurLanguage>", -1,
         "Default language(0) is not in support language(0/0/0/0).\n", ""},
        {"empty capability file", "", -1, "XmlNode is NULL.\n", ""},
        {"capability file that is not XML", "not xml", -1, "XmlNode is NULL.\n", ""},
        {"no capability file", pszNone, -1, "/var/devcap/devcap.xml inexistence\n", ""},
    };
    DeviceFiles root;
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        if (c.pszDevcap == nullptr) {
            root.Remove("/var/devcap/devcap.xml");
        } else {
            root.Put("/var/devcap/devcap.xml", c.pszDevcap[0] == '<' ? Devcap(c.pszDevcap) : c.pszDevcap);
        }
        uint32_t aulSet[UPDATE_LANG_WORDS] = {7, 7, 7, 7};
        uint8_t ucDefault = 7;
        CaptureStdout();
        int iRet = update_comm_GetXmlLanguage(aulSet, &ucDefault);
        std::string output = GetCapturedStdout();
        ASSERT_EQ(iRet, c.iRet);
        if (iRet != 0) {
            EXPECT_EQ(output, c.pszMessage);
            EXPECT_EQ(std::vector<uint32_t>(aulSet, aulSet + 4), std::vector<uint32_t>(4, 7)) << "set touched";
            EXPECT_EQ(ucDefault, 7) << "default touched";
            continue;
        }
        ASSERT_EQ(update_comm_WriteLanguageCfg((dir / "cfg").c_str(), aulSet, ucDefault), 0);
        EXPECT_EQ(ReadFile(dir / "cfg"), c.file);
    }
}

TEST(Language, AbbreviationsAndSet)
{
    struct {
        uint32_t ulLang;
        const char *pszName;
    } names[] = {{0, "ZH"}, {1, "EN"}, {2, "ZH_TW"}, {23, "DU"}, {26, "BUL"}, {31, "VN"},
                 // no abbreviation: the number itself
                 {32, "32"}, {100, "100"}, {127, "127"}, {128, ""}, {255, ""}};
    for (const auto &n : names) {
        EXPECT_STREQ(update_comm_GetLangName(n.ulLang), n.pszName) << n.ulLang;
    }

    const uint32_t aulSet[UPDATE_LANG_WORDS] = {0x80000001u, 0, 0, 0x80000000u};
    for (uint32_t ulLang : {0u, 31u, 127u}) {
        EXPECT_EQ(update_comm_IsLangSupported(aulSet, ulLang), 1) << ulLang;
    }
    for (uint32_t ulLang : {1u, 32u, 96u, 128u, 255u, 0xFFFFFFFFu}) {
        EXPECT_EQ(update_comm_IsLangSupported(aulSet, ulLang), 0) << ulLang;
    }
    EXPECT_EQ(update_comm_IsAllZero(aulSet, 4), 0);
    EXPECT_EQ(update_comm_IsAllZero(aulSet + 1, 2), 1);

    uint32_t aulNums[3] = {9, 9, 9};
    EXPECT_EQ(update_comm_ParseNumList("", 3, aulNums), 0);
    EXPECT_EQ(update_comm_ParseNumList(",,5,,6,7,8", 2, aulNums), 2);
    EXPECT_EQ(std::vector<uint32_t>(aulNums, aulNums + 3), (std::vector<uint32_t>{5, 6, 9}));
}

// ---- manufacturing information merge ---------------------------------------

TEST(ManuInfo, MergesTheDeviceIdentityLines)
{
    DeviceFiles root;
    root.Put("/proc/nvram", "DEVICE_SERIAL_NUMBER:SIM1\nMAC_ADDRESS:00:11:22:33:44:55\n");
    TempDir dir;
    const std::string longLine = "NOTE:" + std::string(1200, 'a') + "\n";
    const std::string nul("NAME:a\0b\n", 9);
    const std::string input = "DEVICE_SERIAL_NUMBER:ABC\n"
                              "OTHER_KEY:1\n"
                              "MAC_ADDRESS_2:xx\n"         // the key counts as MAC_ADDRESS
                              "BOARD_SERIAL_NUMBER:B7\n"   // /proc/nvram has no such line
                              "::DEVICE_SERIAL_NUMBER:y\n" // leading colons skipped
                              " MAC_ADDRESS:blank\n"       // keys start the line
                              "XMAC_ADDRESS:q\n"
                              "DEVICE_SERIAL_NUMBER\n" +   // no colon: the whole line is the key
                              longLine + nul + "LAST:no line end";
    WriteFile(dir / "in", input);
    CaptureStdout();
    ASSERT_EQ(UPDATE_AdaptManuInfo((dir / "in").c_str(), (dir / "out").c_str()), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(ReadFile(dir / "out"), "DEVICE_SERIAL_NUMBER:SIM1\n"
                                     "OTHER_KEY:1\n"
                                     "MAC_ADDRESS:00:11:22:33:44:55\n"
                                     "BOARD_SERIAL_NUMBER:B7\n"
                                     "DEVICE_SERIAL_NUMBER:SIM1\n"
                                     " MAC_ADDRESS:blank\n"
                                     "XMAC_ADDRESS:q\n"
                                     "DEVICE_SERIAL_NUMBER:SIM1\n" +
                                         longLine + nul + "LAST:no line end");
    EXPECT_EQ(ReadFile(dir / "in"), input);

    // The merge holds the device's identity: readable by root alone.
    struct stat stInfo;
    ASSERT_EQ(stat((dir / "out").c_str(), &stInfo), 0);
    EXPECT_EQ(stInfo.st_mode & 07777, 0600u);

    // An old result is replaced, not appended to, and a link in its place is
    // replaced, not written through.
    WriteFile(dir / "in", "OTHER_KEY:2\n");
    ASSERT_EQ(UPDATE_AdaptManuInfo((dir / "in").c_str(), (dir / "out").c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "out"), "OTHER_KEY:2\n");
    WriteFile(dir / "victim", "keep");
    ASSERT_EQ(unlink((dir / "out").c_str()), 0);
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "out").c_str()), 0);
    ASSERT_EQ(UPDATE_AdaptManuInfo((dir / "in").c_str(), (dir / "out").c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "victim"), "keep");
    EXPECT_EQ(ReadFile(dir / "out"), "OTHER_KEY:2\n");
}

TEST(ManuInfo, MissingInputOrUnwritableOutputFails)
{
    TempDir dir;
    const std::string in = dir / "in", out = dir / "out";
    CaptureStdout();
    EXPECT_EQ(UPDATE_AdaptManuInfo(in.c_str(), out.c_str()), -1);
    EXPECT_EQ(GetCapturedStdout(), "Read MaunInfoFile: " + in + " failed\n");
    EXPECT_NE(access(out.c_str(), F_OK), 0);

    WriteFile(in, "A:1\n");
    const std::string noDir = dir / "none/out";
    CaptureStdout();
    EXPECT_EQ(UPDATE_AdaptManuInfo(in.c_str(), noDir.c_str()), -1);
    EXPECT_EQ(GetCapturedStdout(), "Write MaunInfoFile: " + noDir + " failed\n");
}

// A command that would not fit its 512-byte buffer is refused, never cut.
TEST(CustomCommands, TooLongForTheBufferIsRefused)
{
    TempDir dir;
    std::string deep = dir.path();
    while (deep.size() < UPDATE_CUSTOM_CMD_SIZE) {
        deep += "/" + std::string(100, 'd');
    }
    ASSERT_EQ(std::system(("mkdir -p '" + deep + "'").c_str()), 0);
    const std::string cfg = deep + "/cfginfo.txt", archive = deep + "/custom.zip";
    WriteFile(cfg, "@@\r\n$$\r\n");
    WriteFile(archive, ReadFile(cfg));
    ASSERT_EQ(UPDATE_LogOpen("/var/log/update.log"), 0);
    EXPECT_EQ(UPDATE_LoadCfgInfo(cfg.c_str()), -1);
    EXPECT_EQ(UPDATE_LoadCustom(archive.c_str()), -1);
    UPDATE_LogClose();
    std::string log = ReadFile("/var/log/update.log");
    EXPECT_THAT(log, HasSubstr("does not fit its 512-byte buffer, not run."));
    EXPECT_THAT(log, HasSubstr("tar file " + archive + " failed."));
    EXPECT_THAT(log, testing::Not(HasSubstr("loadtools")));
    EXPECT_NE(access("/tmp/oem", F_OK), 0);
}

// ---- customization archive check -------------------------------------------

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
        {"outside the oem folder", Zip({oem, {"cfginfo.txt"}}), "entry cfginfo.txt is not under oem/"},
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
