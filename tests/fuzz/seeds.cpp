// Writes the starting corpus of every fuzz target from the unit tests'
// fixtures: the packages the package and pkgtool tests build, the version
// and board pairs, command lines and the flash applets' words.
//
// Usage: fuzz_seeds DIR   (one folder per target under DIR)
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "package_test_support.h"
#include "pkgtool.h"
#include "zip_test_support.h"

namespace {

// Set by main before the first seeder runs; Seed and Packages build their paths from it.
std::string g_root;

// Writes one corpus file, DIR/target/name. The result of mkdir is ignored because the folder
// already exists from a target's second seed on. It makes a single level, so g_root has to exist
// first.
void Seed(const std::string &target, const std::string &name, const std::string &bytes)
{
    std::string dir = g_root + "/" + target;
    mkdir(dir.c_str(), 0755);
    WriteFile(dir + "/" + name, bytes);
}

// Puts one NUL between words and none after the last, the form FUZZ_Words splits: {"B2017",
// "B2016"} becomes 11 bytes. An empty last word leaves just a closing NUL; FUZZ_Words then returns
// one word, and the version target gets the second back with resize(2).
std::string Joined(const std::vector<std::string> &words)
{
    std::string bytes;
    for (size_t i = 0; i < words.size(); ++i) {
        // The separator is built by count because the literal "\0" would convert to an empty
        // string.
        bytes += (i > 0 ? std::string(1, '\0') : std::string()) + words[i];
    }
    return bytes;
}

// A package as pkgtool makes it, with the updater at position 8.
std::string Made(const std::string &tmp)
{
    WriteFile(tmp + "/Uboot.bin", std::string(300, 'u'));
    WriteFile(tmp + "/uImage.bin", std::string(200, 'k') + "end");
    WriteFile(tmp + "/Update.bin", "#!updater");
    UPDATE_PACK_SPEC_S stSpec;
    stSpec.inner = "IMG-INNER";
    stSpec.tag = "T1";
    stSpec.pub = "B2016P06";
    stSpec.boards = {"OTHER", "DVC-M430"};
    stSpec.entries = {{3, tmp + "/uImage.bin", 0x40000}, {0, tmp + "/Uboot.bin", 0}, {8, tmp + "/Update.bin", 1024}};
    std::string reason;
    std::string out = tmp + "/Program.bin";
    // A failure ends the whole program with status 1, so the run cannot pass with this seed
    // absent.
    if (UPDATE_WritePackage(stSpec, out.c_str(), &reason) != 0) {
        fprintf(stderr, "fuzz_seeds: %s\n", reason.c_str());
        exit(1);
    }
    return ReadFile(out);
}

void Packages()
{
    // Collected first because each package is written several times: once as it is, and again
    // behind a leading byte for the pkgtool target.
    std::vector<std::pair<std::string, std::string>> packages;
    packages.push_back({"sound", SoundPackage().Bytes()});
    // The inputs and output of Made get a folder of their own beside the corpus folders; nothing
    // here removes it.
    std::string tmp = g_root + "/.pkgtool";
    mkdir(tmp.c_str(), 0755);
    packages.push_back({"pkgtool", Made(tmp)});
    for (uint32_t ulCount : {0u, 14u, 15u}) {
        RawPackage pkg = SoundPackage();
        pkg.ulFileCount = ulCount;
        packages.push_back({"count" + std::to_string(ulCount), pkg.Bytes()});
    }
    RawPackage cut = SoundPackage();
    // This sets the data area to 120 bytes before Bytes() lays the package out, while "head-only"
    // below cuts the finished bytes at 2300.
    cut.data.resize(120);
    packages.push_back({"cut", cut.Bytes()});
    packages.push_back({"head-only", SoundPackage().Bytes().substr(0, 2300)});
    packages.push_back({"ten-bytes", "INNER$t$B2"});
    for (const auto &pkg : packages) {
        Seed("package", pkg.first, pkg.second);
        // The leading byte takes the values 0, 3, 8 and 13. to_string prints it as a number, so
        // the last one for "sound" is named "sound-13".
        for (char cIndex : {'\0', '\3', '\x08', '\x0d'}) {
            Seed("pkgtool", pkg.first + "-" + std::to_string(cIndex), std::string(1, cIndex) + pkg.second);
        }
    }
}

void Versions()
{
    const char *const apszPairs[][2] = {
        {"B2017", "B2016"},          {"B2016", "B2016"},           {"B2016P06", "B2016P05"},
        {"B2016P05L02", "B2016P05L01"}, {"E2016", "B2016"},        {"B2010T", "B2016"},
        {"B2016P05C00203", "B2016P05C00102"}, {"B2015P05C00203", "B2015P05C00102"},
        {"B2016P05L03C00102", "B2016L03C00102"}, {"X2016", "B2016C0"}, {"2016-03-07", "V1.0"},
        {"1999-12-31", ""},
    };
    // Names carry the row number, so a row put in the middle renames the seeds after it. The
    // tables below count the same way.
    int i = 0;
    for (const auto &pair : apszPairs) {
        Seed("version", "pair" + std::to_string(i++), Joined({pair[0], pair[1]}));
    }
}

void Compat()
{
    // The second pair agrees in its first 20 characters and differs only in the 21st, which a
    // comparison cut at 20 would miss. The third has empty names around the real one.
    const char *const apszCases[][2] = {
        {"DVC-M430", "OTHER$DVC-M430"},
        {"ABCDEFGHIJKLMNOPQRS-1", "ABCDEFGHIJKLMNOPQRS-2"},
        {"BOARD", "$$BOARD$"},
        {"B", "INNER$tag$B2016$-123456"},
    };
    int i = 0;
    for (const auto &c : apszCases) {
        Seed("compat", "case" + std::to_string(i++), Joined({c[0], c[1]}));
    }
    // Seventy names, B0 to B69, each with its own '$': 270 bytes in all. The board looked for,
    // B66, is the 67th, so a reader that stops early does not reach it.
    std::string many;
    for (int j = 0; j < 70; ++j) {
        many += "B" + std::to_string(j) + "$";
    }
    Seed("compat", "many", Joined({"B66", many}));
    // The list has no separator and, in a buffer of UPDATE_COMPAT_LIST_SIZE bytes, would leave no
    // room for an ending NUL.
    Seed("compat", "full", Joined({"X", std::string(UPDATE_COMPAT_LIST_SIZE, 'x')}));
}

// Signature blocks: zero, a block of the fuzz target's key id, the end of a
// long board list.
void SigBlocks()
{
    const std::string keyId("\x39\xf7\x13\xd0\xa6\x44\x25\x3f", 8);
    Seed("sigblock", "unsigned", std::string(UPDATE_SIG_BLOCK_SIZE, '\0') + "data");
    // The parts add up to one block: 8 + 8 + 64 + 48 = 128 bytes, and "data" lands in the data
    // area. A changed length would shift that border. The 64 's' bytes are only a filler
    // signature, as the target demands that no input verifies.
    Seed("sigblock", "signed", "PKGSIG01" + keyId + std::string(64, 's') + std::string(48, '\0') + "data");
    // 70 + 5 + 53 = 128 bytes, so this input ends with the block and its data area is empty.
    Seed("sigblock", "board-list", std::string(70, 'B') + "$LAST" + std::string(53, '\0'));
}

void CommandLines()
{
    const std::vector<std::vector<std::string>> lines = {
        {"-tftp", "10.0.0.1", "all"},
        {"-tftp", "10.0.0.1", "all", "-loop"},
        {"-tftp", "10.0.0.1"},
        {"-tftp", "10.0.0.1", "Program.bin", "all"},
        {"-fix", "1"},
        {"-wait", "-local", "/mnt/usb", "all"},
        {"-ftp", "192.168.1.2", "-u", "user", "-p", "secret", "-path", "fw", "uImage", "program", "-f"},
        {"-skyfile", "https://example.invalid/Program.bin", "all", "-c"},
        {"-web", "x", "y"},
        {"-v", "all"},
        {"all", "-v"},
        {"-tftp", "-h", "slaveuboot", "u-boot.bin", "config.img", "tvconfig"},
        {"-local", std::string(600, 'p'), "-d", "activex.img"},
    };
    int i = 0;
    for (const auto &line : lines) {
        Seed("option", "line" + std::to_string(i++), Joined(line));
    }
}

void FlashArgs()
{
    // The first row writes 16 in three ways: decimal, hexadecimal and, by C's prefix rule, octal
    // 020. 4294967295 is the largest 32-bit value and 4294967296 one past it. "-g" alone is an
    // option without its value.
    const std::vector<std::vector<std::string>> flashcp = {
        {"-g", "16", "-l", "0x10", "-o", "020", "src", "dev"},
        {"-o", "0X20000", "src", "dev"},
        {"src", "dev", "-l", "4294967295"},
        {"-l", "4294967296", "src", "dev"},
        {"-v", "src", "dev"},
        {"-g"},
        {"-h"},
    };
    int i = 0;
    for (const auto &words : flashcp) {
        // The leading byte tells the two applets' seeds apart: 0 here, 1 for eraseall below.
        Seed("flash_args", "flashcp" + std::to_string(i++), std::string(1, '\0') + Joined(words));
    }
    Seed("flash_args", "eraseall", std::string(1, '\1') + Joined({"/dev/mtd4", "extra"}));
}

void SlaveCommands()
{
    const std::string probe = "sf probe 0;";
    // Besides well-formed lists, these hold a bootm with three addresses after only two reads, a
    // ';' inside quotes and one behind a backslash, and addresses without 0x. The target skips its
    // second fix-up for a value with a quote or backslash, so the fifth value meets only the other
    // checks.
    const std::vector<std::string> values = {
        probe + "sf read 0x61000000 0x100000 0x300000;sf read 0x62000000 0x400000 0x400000;bootm 0x61000000 0x62000000",
        probe + "sf read 0x91000000 0x0 0x1;sf read 0x92000000 0x1 0x2;sf read 0x93000000 0x2 0x3;"
                "bootm 0x91000000 0x92000000 0x93000000",
        probe + "sf read 0x91000000 0x0 0x1;sf read 0x92000000 0x1 0x2;bootm 0x91000000 0x92000000 0x93000000",
        probe + "sf read 0x1 0x0 0x1;sf read 0x92000000 0x1 0x2;bootm 0x1 0x92000000",
        "echo 'a;b';sf read 0x1 2 3;sf read\\;x 0x2 4 5;bootm 0x1 0x2",
        " \tbootm\t\t0x1  0x2 \t",
        "bootm 61000000 0X62000000 0x63000000",
        "a;b;c",
    };
    int i = 0;
    for (const std::string &value : values) {
        // The target takes the first byte modulo 3 as the layout, so 0, 1 and 2 reach each case,
        // the layout that does not exist included.
        for (char cLayout : {'\0', '\1', '\2'}) {
            Seed("slave_cmd", "value" + std::to_string(i) + "-" + std::to_string(cLayout), cLayout + value);
        }
        // Advanced once per value, so the three layouts of a value share its number.
        ++i;
    }
}

void Customization()
{
    // The language list varies from one number to several, to empty pieces between commas, to no
    // attribute at all.
    const std::vector<std::string> documents = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n  <ACustomCfg SupportLanguage=\"3,0,0,0\"/>\n"
        "  <CurLanguage>1</CurLanguage>\n</DevCap>\n",
        "<ACustomCfg SupportLanguage=\"4294967295\"/><CurLanguage>31</CurLanguage>",
        "<ACustomCfg SupportLanguage=\"3\"/><CurLanguage>2</CurLanguage>",
        "<ACustomCfg SupportLanguage=\"1,2,4,8,16\"/><CurLanguage>0</CurLanguage>",
        "<A><B><ACustomCfg SupportLanguage=\",,0,,8192,\"/></B><C><CurLanguage>45</CurLanguage></C></A>",
        "<ACustomCfg/><CurLanguage>257</CurLanguage>",
    };
    int i = 0;
    for (const std::string &document : documents) {
        Seed("devcap", "doc" + std::to_string(i++), document);
    }
    // Near misses of the keys: a leading "::", blank or X, and a key without a colon. The last
    // line has no line end.
    Seed("manuinfo", "identity",
         "DEVICE_SERIAL_NUMBER:ABC\nVENDOR:x\nMAC_ADDRESS_2:xx\n::DEVICE_SERIAL_NUMBER:y\n MAC_ADDRESS:blank\n"
         "XMAC_ADDRESS:q\nDEVICE_SERIAL_NUMBER\nBOARD_SERIAL_NUMBER:1");
    // Both the 700-byte line and the 600-byte value are there to outgrow a fixed line buffer; the
    // key after the long line must still start a line.
    Seed("manuinfo", "long-line", std::string(700, 'l') + "\nMAC_ADDRESS:" + std::string(600, 'm') + "\n");
    Seed("manuinfo", "plain", "VENDOR:x\r\nMODEL:y\r\n");

    const ZipEntry oem{"oem/manuinfo.txt"};
    // 040755 is octal: the directory type bit 040000 with permissions 0755.
    Seed("archive", "sound", Zip({{"oem/"}, oem, {"oem/res/", 040755}, {"oem/res/logo.bin"}}));
    // Within the runs' 8 KiB inputs, far past the ratio bound.
    Seed("archive", "bomb", DeflatedZip("oem/bomb.bin", std::string(4u << 20, '\0')));
    // The same key twice, with different values.
    Seed("archive", "deflated", DeflatedZip("oem/cfginfo.txt", "LANGUAGE:1\nLANGUAGE:2\n"));
    // A second end record hidden in the comment, leading to a directory of
    // its own.
    const std::string plain = Zip({oem});
    // A zip end record without a comment is 22 bytes, so this copies the whole record only while
    // plain's own comment is empty.
    Seed("archive", "two-end-records", WithComment(plain, plain.substr(plain.size() - 22)));
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    // Both steps come before the seeders, which take their paths from g_root. An existing DIR is
    // fine, but its parent must be there because mkdir makes no parents.
    g_root = argv[1];
    mkdir(g_root.c_str(), 0755);
    Packages();
    Versions();
    Compat();
    SigBlocks();
    CommandLines();
    FlashArgs();
    SlaveCommands();
    Customization();
    return 0;
}
