// Entry of the board scenarios into the customization steps, which run in an
// update only from the component driver (call_main.h).
//
//   custom_call [--log FILE] custom ARCHIVE | language
#include "call_main.h"
#include "custom/custom.h"

namespace {

int Custom(const std::vector<std::string> &words, std::string *)
{
    return UPDATE_LoadCustom(words[0].c_str());
}

int Language(const std::vector<std::string> &, std::string *)
{
    UPDATE_LoadLanguageCfg();
    return 0;
}

}  // namespace

const BOARD_PROGRAM_S g_stBoardProgram = {"custom_call", false, nullptr, nullptr,
                                          {{"custom", 1, Custom}, {"language", 0, Language}}};
