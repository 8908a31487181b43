#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry/entry.h"
#include "flash/flash.h"
#include "test_support.h"

namespace {

struct Parsed {
    int iRet;
    UPDATE_OPTION_S stOption;
    // A copy, because the buffer that the parser writes to ends with Parse.
    std::string passOn;
};

Parsed Parse(std::vector<std::string> words)
{
    words.insert(words.begin(), "update");
    Argv args(std::move(words));
    Parsed p{};
    char szPassOn[UPDATE_PASS_ON_SIZE] = {};
    p.iRet = UPDATE_ParseOption(args.argc(), args.argv(), &p.stOption, szPassOn);
    p.passOn = szPassOn;
    return p;
}

// What "all" selects in an ordinary run. The updater bit comes on top and "-loop" takes it away
// again.
constexpr uint16_t ALL_PLUS_UPDATER = UPDATE_COMP_ALL | UPDATE_COMP_UPDATER;

// One command line with the fields it should give. The type, transfer and address are compared
// even when the result is -1, as a request to be handed over keeps what was parsed.
struct ParseCase {
    const char *name;
    std::vector<std::string> words;
    int iRet;
    uint16_t usUpdateType;
    uint16_t usTransType;
    const char *remote;
    const char *passOn;
};

TEST(ParseOption, WordTable)
{
    const ParseCase cases[] = {
        {"tftp all", {"-tftp", "10.0.0.1", "all"}, 0, ALL_PLUS_UPDATER, UPDATE_TRANS_TFTP, "10.0.0.1", ""},
        {"loop drops updater bit", {"-tftp", "10.0.0.1", "all", "-loop"}, 0, UPDATE_COMP_ALL, 0, "10.0.0.1", ""},
        {"count rule: tftp with address only", {"-tftp", "10.0.0.1"}, UPDATE_PARSE_COUNT_FAILED, 0, 0, "", ""},
        {"count rule: ftp too many", {"-ftp", "1.1.1.1", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
         UPDATE_PARSE_COUNT_FAILED, 0, 0, "", ""},
        {"count rule: fix with two words", {"-fix", "1", "0"}, UPDATE_PARSE_COUNT_FAILED, 0, 0, "", ""},
        {"unknown word goes to hand-over", {"-tftp", "10.0.0.1", "Program.bin", "all"}, UPDATE_PARSE_PASS_ON,
         ALL_PLUS_UPDATER, 0, "10.0.0.1", "Program.bin "},
        {"web is passed on", {"-web", "x"}, UPDATE_PARSE_PASS_ON, UPDATE_COMP_UPDATER, 0, "", "-web x "},
        {"value is never parsed", {"-tftp", "-h", "all"}, 0, ALL_PLUS_UPDATER, 0, "-h", ""},
        {"unsupported keyword adds nothing", {"-tftp", "1.1.1.1", "tvconfig"}, 0, UPDATE_COMP_UPDATER, 0, "1.1.1.1",
         ""},
        {"aliases", {"-ftp", "1.2.3.4", "program.img", "u-boot.bin", "config", "activex.img", "slavekernel"}, 0,
         UPDATE_COMP_PROGRAM | UPDATE_COMP_UBOOT | UPDATE_COMP_CONFIG | UPDATE_COMP_ACTIVEX |
             UPDATE_COMP_SLAVE_KERNEL | UPDATE_COMP_UPDATER,
         UPDATE_TRANS_FTP, "1.2.3.4", ""},
        {"info word clears, later keyword selects again", {"-v", "all"}, 0, UPDATE_COMP_ALL, 0, "", ""},
        {"info word after keyword wins", {"all", "-v"}, 0, 0, 0, "", ""},
        {"value word at the end", {"all", "-tftp"}, 0, ALL_PLUS_UPDATER, 0, "", ""},
        {"address cut to 31", {"-tftp", std::string(40, '1'), "all"}, 0, ALL_PLUS_UPDATER, 0,
         "1111111111111111111111111111111", ""},
        {"skyfile", {"-skyfile", "https://h/p", "all"}, 0, ALL_PLUS_UPDATER, UPDATE_TRANS_HTTP, "", ""},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = Parse(c.words);
        EXPECT_EQ(p.iRet, c.iRet);
        EXPECT_EQ(p.stOption.usUpdateType, c.usUpdateType);
        EXPECT_EQ(p.stOption.usTransType, c.usTransType);
        EXPECT_STREQ(p.stOption.szRemoteAddr, c.remote);
        EXPECT_EQ(p.passOn, c.passOn);
    }
}

// Covers the fields that the word table leaves out: first the defaults, then the options that
// change them, and last the cases where the order of words decides.
TEST(ParseOption, DefaultsAndFlags)
{
    // The transfer option with its address is one word short, so parsing stops before any option
    // is applied and the defaults can be seen alone.
    Parsed p = Parse({"-tftp", "1.1.1.1"});  // fails the count rule: defaults only
    EXPECT_EQ(p.stOption.usInfoType, UPDATE_INFO_HELP);
    EXPECT_EQ(p.stOption.usReboot, 1);
    EXPECT_STREQ(p.stOption.szUserName, "admin");
    EXPECT_STREQ(p.stOption.szPassword, UPDATE_DEFAULT_FTP_PASSWORD);

    // Mixes short and long spellings. The password holds a blank, a semicolon and a quote, and
    // must arrive unchanged: a value is taken whole, with no shell-like splitting.
    p = Parse({"-ftp", "1.1.1.1", "all", "-u", "bob", "-password", "p w;'x", "-f", "-c", "-P", "/srv/fw"});
    EXPECT_EQ(p.iRet, 0);
    EXPECT_STREQ(p.stOption.szUserName, "bob");
    EXPECT_STREQ(p.stOption.szPassword, "p w;'x");
    EXPECT_EQ(p.stOption.usForceFlag, 1);
    EXPECT_EQ(p.stOption.usCheckOnly, 1);
    EXPECT_EQ(p.stOption.usPathSet, 1);
    EXPECT_STREQ(p.stOption.szPath, "/srv/fw");

    p = Parse({"-fix", "1"});
    EXPECT_EQ(p.iRet, 0);
    EXPECT_EQ(p.stOption.usFixEnv, 1);
    // The value after "-fix" is stored as a number next to the flag. Exactly one value is allowed;
    // the word table has the refusal of two.
    EXPECT_EQ(p.stOption.usFixArg, 1);

    // -local forces a reboot even after -wait; -wait after it wins.
    EXPECT_EQ(Parse({"-wait", "-local", "/mnt", "all"}).stOption.usReboot, 1);
    // The same two options as above in the other order: the later word decides about the reboot.
    EXPECT_EQ(Parse({"-local", "/mnt", "all", "-w"}).stOption.usReboot, 0);

    p = Parse({"-i"});
    // A word that asks for information clears the components, so a question about the version
    // cannot start an update.
    EXPECT_EQ(p.stOption.usUpdateType, 0);
    EXPECT_EQ(p.stOption.usInfoType, UPDATE_INFO_INNER_VERSION);
    EXPECT_EQ(Parse({"-ver"}).stOption.usInfoType, UPDATE_INFO_VERSION);
    EXPECT_EQ(Parse({"-d", "-tftp", "1.1.1.1", "uImage"}).stOption.usDebug, 1);
}

TEST(ParseOption, PassOnThatDoesNotFitIsRefused)
{
    std::vector<std::string> words = {"-local", "/mnt", "all", "-f", "-fix", "1", "-skyfile", "http://h/p"};
    for (int i = 0; i < 40; ++i) {
        words.push_back(std::string(20, static_cast<char>('a' + i % 26)));
    }
    Parsed p = Parse(words);
    EXPECT_EQ(p.iRet, UPDATE_PARSE_REFUSED);
    EXPECT_EQ(p.passOn, "");
    // Back to the defaults, as for a command line that fails its count.
    EXPECT_EQ(p.stOption.usTransType, UPDATE_TRANS_TFTP);
    EXPECT_STREQ(p.stOption.szPath, "");
    // The whole request: no force, repair or URL of the refused line is kept.
    EXPECT_EQ(p.stOption.usForceFlag, 0);
    EXPECT_EQ(p.stOption.usFixEnv, 0);
    EXPECT_EQ(p.stOption.usFixArg, 0);
    EXPECT_STREQ(p.stOption.szUrl, "");

    // A word holding a blank would reach the package's updater as two.
    p = Parse({"-local", "/mnt", "all", "two words", "-f"});
    EXPECT_EQ(p.iRet, UPDATE_PARSE_REFUSED);
    EXPECT_EQ(p.passOn, "");
    EXPECT_EQ(p.stOption.usTransType, UPDATE_TRANS_TFTP);
    EXPECT_EQ(p.stOption.usForceFlag, 0);

    // 511 characters fit exactly.
    words = {"-local", "/mnt", std::string(510, 'x')};
    p = Parse(words);
    EXPECT_EQ(p.iRet, UPDATE_PARSE_PASS_ON);
    EXPECT_EQ(p.passOn.size(), 511u);
}

std::string Usage(const UPDATE_BOARD_S *pstBoard = nullptr)
{
    testing::internal::CaptureStdout();
    UPDATE_PrintUsage(pstBoard);
    return testing::internal::GetCapturedStdout();
}

TEST(PrintUsage, ExactText)
{
    const std::string want =
        "Update v2.01\n"
        "update software of device.\n\n"
        "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n"
        "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n"
        "PROTOCOL:\n"
        "        -tftp           load remote file with tftp protocol\n"
        "        -ftp            load remote file with  ftp protocol\n"
        "        -local          load file from local path\n"
        "        -skyfile        load file from cloud\n"
        "FILE:\n"
        "        all             update uImage, program and webctrl of device\n"
        "        uImage          update uImage  of device\n"
        "        program         update program of device\n"
        "        config          update config of device\n"
        "        u-boot          update u-boot  of device\n"
        "        activex         update activex and logo of device\n"
        "        slaveuboot      update slave uboot of device\n"
        "        slavekernel     update slave kernel of device\n"
        "        slaveprogram    update slave program of device\n"
        "OPTION:\n"
        "        -username ftp username to be used\n"
        "        -password ftp password to be used\n"
        "        -reboot   reboot  device after update\n"
        "        -wait     not reboot device after update\n"
        "        -force    force update and ignore version\n"
        "        -path     path of files in tftp or ftp server\n"
        "        -help     print help\n";
    EXPECT_EQ(Usage(), want);

    // A board without a slave chip shows no slave lines.
    std::string text = Usage(UPDATE_GetBoard(0));
    EXPECT_EQ(text.find("slave"), std::string::npos);
    EXPECT_NE(text.find("activex and logo of device\nOPTION:\n"), std::string::npos);
}

TEST(CheckIpAddr, Syntax)
{
    // The check counts digits and parts and leaves their value alone, so 999 passes. In these
    // cases (j) reports an empty or too long part in front of a dot, and (i) a too long last part
    // or a wrong number of parts. Any character but a digit or a dot, a blank at the end included,
    // fails without a message.
    struct {
        const char *addr;
        int iRet;
        const char *message;
    } cases[] = {
        {"192.168.0.5", 0, ""},
        {"999.999.999.999", 0, ""},
        {"192.168.1", -1, "ip address  error(i)\n"},
        {"1.1.1.1234", -1, "ip address  error(i)\n"},
        {"1.1.1.1.", -1, "ip address  error(i)\n"},
        {"192..168.1", -1, "ip address  error(j)\n"},
        {"1234.1.1.1", -1, "ip address  error(j)\n"},
        {".1.1.1", -1, "ip address  error(j)\n"},
        {"10.0.0.x", -1, ""},
        {"10.0.0.1 ", -1, ""},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CheckIpAddr(c.addr), c.iRet) << c.addr;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.addr;
    }
}

TEST(CheckRemoteAddr, ByTransfer)
{
    UPDATE_OPTION_S stOption{};
    stOption.usTransType = UPDATE_TRANS_LOCAL;
    EXPECT_EQ(UPDATE_CheckRemoteAddr(&stOption), 0);
    stOption.usTransType = UPDATE_TRANS_HTTP;
    EXPECT_EQ(UPDATE_CheckRemoteAddr(&stOption), 0);

    stOption.usTransType = UPDATE_TRANS_TFTP;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckRemoteAddr(&stOption), -1);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::StartsWith("Update v2.01\n"));

    strcpy(stOption.szRemoteAddr, "10.0.0.x");
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckRemoteAddr(&stOption), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid remote address: 10.0.0.x\n");

    strcpy(stOption.szRemoteAddr, "10.0.0.1");
    EXPECT_EQ(UPDATE_CheckRemoteAddr(&stOption), 0);
}

}  // namespace
