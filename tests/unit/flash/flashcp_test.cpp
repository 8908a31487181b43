// The flashcp command line: option letters, number bases, refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/flash_internal.h"
#include "test_support.h"

namespace {

struct PARSED_S {
    int iResult;
    FLASHCP_ARGS_S stArgs;  // its operand pointers are copied below
    std::string file;       // "(none)" when missing
    std::string device;
    std::string errors;
};

// Runs the parser on the words as a command line and keeps everything a case may check, including
// what went to stderr.
PARSED_S Parse(std::vector<std::string> words)
{
    // The parser gets a full argv, so the program name takes slot 0 and the first tested word slot
    // 1.
    words.insert(words.begin(), "flashcp");
    Argv argv(std::move(words));
    PARSED_S stParsed = {};
    testing::internal::CaptureStderr();
    stParsed.iResult = UPDATE_FlashcpParseArgs(argv.argc(), argv.argv(), &stParsed.stArgs);
    stParsed.errors = testing::internal::GetCapturedStderr();
    // A null operand becomes "(none)", since a std::string cannot be built from a null pointer.
    stParsed.file = stParsed.stArgs.pszFile != nullptr ? stParsed.stArgs.pszFile : "(none)";
    stParsed.device = stParsed.stArgs.pszDevice != nullptr ? stParsed.stArgs.pszDevice : "(none)";
    // The operands point into the local argv, which ends with this function; cleared here, they
    // cannot be used dangling.
    stParsed.stArgs.pszFile = stParsed.stArgs.pszDevice = nullptr;
    return stParsed;
}

const char *const USAGE = "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n";

// The prefix picks the base: "16", "0x10" and "020" all give 16. 4294967295 is the largest value
// that fits 32 bits. Options may follow the operands, and an option not given leaves 0.
TEST(FlashcpArgs, NumbersInEveryBase)
{
    struct CASE_S {
        std::vector<std::string> words;
        uint32_t ulFileOffset, ulLength, ulFlashOffset;
    };
    const std::vector<CASE_S> cases = {
        {{"-g", "16", "-l", "0x10", "-o", "020", "src", "dev"}, 16, 16, 16},
        {{"-o", "0X20000", "src", "dev"}, 0, 0, 0x20000},
        {{"src", "dev", "-l", "4294967295"}, 0, 0xFFFFFFFFu, 0},
        {{"src", "dev"}, 0, 0, 0},
    };
    for (const CASE_S &stCase : cases) {
        PARSED_S stParsed = Parse(stCase.words);
        ASSERT_EQ(stParsed.iResult, 0) << stCase.words[0];
        EXPECT_EQ(stParsed.stArgs.ulFileOffset, stCase.ulFileOffset);
        EXPECT_EQ(stParsed.stArgs.ulLength, stCase.ulLength);
        EXPECT_EQ(stParsed.stArgs.ulFlashOffset, stCase.ulFlashOffset);
        EXPECT_EQ(stParsed.file, "src");
        EXPECT_EQ(stParsed.device, "dev");
        EXPECT_EQ(stParsed.errors, "");
    }
}

// Too few operands are no parse error: the result is 0 and the device pointer stays null, so
// whoever uses the arguments must expect that.
TEST(FlashcpArgs, MissingOperandsAreLeftForTheOpen)
{
    PARSED_S stParsed = Parse({"-l", "5", "only"});
    ASSERT_EQ(stParsed.iResult, 0);
    EXPECT_EQ(stParsed.file, "only");
    EXPECT_EQ(stParsed.device, "(none)");
}

// Option errors print the usage line, number errors quote the rejected text. A number must be used
// up entirely: "12abc" fails at the "a", and "09" is octal by its leading 0, where 9 is no digit.
// 0x100000000 is one more than 32 bits hold and is refused, not wrapped to 0.
TEST(FlashcpArgs, Refusals)
{
    struct CASE_S {
        std::vector<std::string> words;
        std::string errors;
    };
    const std::vector<CASE_S> cases = {
        {{"-h"}, USAGE},
        {{"-v", "src", "dev"}, USAGE},
        {{"src", "dev", "-g"}, USAGE},
        {{"-l", "12abc", "src", "dev"}, "update: invalid number '12abc'\n"},
        {{"-o", "-1", "src", "dev"}, "update: invalid number '-1'\n"},
        {{"-g", "", "src", "dev"}, "update: invalid number ''\n"},
        {{"-l", "0x100000000", "src", "dev"}, "update: invalid number '0x100000000'\n"},
        {{"-o", "09", "src", "dev"}, "update: invalid number '09'\n"},
    };
    for (const CASE_S &stCase : cases) {
        PARSED_S stParsed = Parse(stCase.words);
        // The modulo keeps the index valid for the one-word case: 1 % 1 is 0, so "-h" is printed
        // twice.
        EXPECT_EQ(stParsed.iResult, -1) << stCase.words[0] << ' ' << stCase.words[1 % stCase.words.size()];
        EXPECT_EQ(stParsed.errors, stCase.errors);
    }
}

}  // namespace
