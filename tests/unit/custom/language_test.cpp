// The language configuration of the capability file (custom/language.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "custom/custom.h"
#include "custom/custom_internal.h"
#include "test_support.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Puts the body under one root element, so that a case may list several elements side by side and
// still be well-formed XML.
std::string Devcap(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n" + body + "</DevCap>\n";
}

// The frame around the expected lines: "@@" opens the file, the version line follows and "$$"
// closes it, all with CRLF ends. The comparison is exact, so a plain line feed would fail.
std::string CfgFile(const std::string &lines)
{
    return "@@\r\nE_CONFIG_VER:1.00\r\n" + lines + "$$\r\n";
}

// Each case goes through both halves: the capability file is read into a set and a default, and on
// success these are written out as a configuration file and compared.
TEST(Language, CapabilityFileCases)
{
    const char *pszNone = nullptr;
    // Language n is bit n % 32 of word n / 32. The capability file gives the words in decimal, the
    // configuration file in hex: 8192 is 1 << 13 and comes out as 2000, and in word 1 it stands
    // for language 32 + 13 = 45. The default keeps its low 8 bits, so 257 becomes 1, which is EN.
    // Without a CurLanguage element it is 255, which no set of 128 bits can hold.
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
            // The file of the case before is still there, so its absence has to be made.
            root.Remove("/var/devcap/devcap.xml");
        } else {
            // Bodies that start with "<" get the XML frame; the others are written as they stand,
            // to reach the parser as broken input. For an empty text the first character is the
            // terminator, so the test of it is valid.
            root.Put("/var/devcap/devcap.xml", c.pszDevcap[0] == '<' ? Devcap(c.pszDevcap) : c.pszDevcap);
        }
        // Sevens mark the outputs as untouched. Zeros would not do, as a failed call that cleared
        // them would go unnoticed.
        uint32_t aulSet[UPDATE_LANG_WORDS] = {7, 7, 7, 7};
        uint8_t ucDefault = 7;
        CaptureStdout();
        int iRet = update_comm_GetXmlLanguage(aulSet, &ucDefault);
        std::string output = GetCapturedStdout();
        // An assertion that ends the test, because the branch below relies on the result being the
        // expected one.
        ASSERT_EQ(iRet, c.iRet);
        if (iRet != 0) {
            // The whole output is compared, so the order of the messages counts too, as where both
            // elements are absent.
            EXPECT_EQ(output, c.pszMessage);
            EXPECT_EQ(std::vector<uint32_t>(aulSet, aulSet + 4), std::vector<uint32_t>(4, 7)) << "set touched";
            EXPECT_EQ(ucDefault, 7) << "default touched";
            continue;
        }
        // All successful cases write to the same file, so text left over from a longer one would
        // show in the comparison.
        ASSERT_EQ(update_comm_WriteLanguageCfg((dir / "cfg").c_str(), aulSet, ucDefault), 0);
        EXPECT_EQ(ReadFile(dir / "cfg"), c.file);
    }
}

TEST(Language, AbbreviationsAndSet)
{
    // Numbers up to 127 without an abbreviation give their decimal text; from 128 on, beyond the
    // four words of a set, the name is empty.
    struct {
        uint32_t ulLang;
        const char *pszName;
    } names[] = {{0, "ZH"}, {1, "EN"}, {2, "ZH_TW"}, {23, "DU"}, {26, "BUL"}, {31, "VN"},
                 // no abbreviation: the number itself
                 {32, "32"}, {100, "100"}, {127, "127"}, {128, ""}, {255, ""}};
    for (const auto &n : names) {
        EXPECT_STREQ(update_comm_GetLangName(n.ulLang), n.pszName) << n.ulLang;
    }

    // Word 0 has bits 0 and 31 set, word 3 its bit 31, which is language 3 * 32 + 31 = 127.
    const uint32_t aulSet[UPDATE_LANG_WORDS] = {0x80000001u, 0, 0, 0x80000000u};
    for (uint32_t ulLang : {0u, 31u, 127u}) {
        EXPECT_EQ(update_comm_IsLangSupported(aulSet, ulLang), 1) << ulLang;
    }
    // 1, 32 and 96 are clear bits next to set ones or at the start of a word. From 128 on the word
    // index would be 4 or more, past the end of the array, so these must be answered without
    // reading it.
    for (uint32_t ulLang : {1u, 32u, 96u, 128u, 255u, 0xFFFFFFFFu}) {
        EXPECT_EQ(update_comm_IsLangSupported(aulSet, ulLang), 0) << ulLang;
    }
    EXPECT_EQ(update_comm_IsAllZero(aulSet, 4), 0);
    // Words 1 and 2 alone are zero: the count given sets the range, not the size of the set.
    EXPECT_EQ(update_comm_IsAllZero(aulSet + 1, 2), 1);

    // The third nine guards the limit: with room for two numbers, 5 and 6 are stored, the result
    // is 2, and the rest of the list must not reach this element.
    uint32_t aulNums[3] = {9, 9, 9};
    EXPECT_EQ(update_comm_ParseNumList("", 3, aulNums), 0);
    EXPECT_EQ(update_comm_ParseNumList(",,5,,6,7,8", 2, aulNums), 2);
    EXPECT_EQ(std::vector<uint32_t>(aulNums, aulNums + 3), (std::vector<uint32_t>{5, 6, 9}));
}
}  // namespace
