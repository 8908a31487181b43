// The board scenarios' entry into the console confirmation of a boot loader
// update (call_main.h): asks once on this process's standard input and
// output.
//
//   confirm_call confirm
#include "call_main.h"
#include "worker/worker.h"

namespace {

int Confirm(const std::vector<std::string> &, std::string *)
{
    UPDATE_RUN_S stRun = {};
    return UPDATE_Confirm(&stRun);
}

}  // namespace

const BOARD_PROGRAM_S g_stBoardProgram = {"confirm_call", false, nullptr, nullptr, {{"confirm", 0, Confirm}}};
