// Stand-in for the device tool that writes a named resource image:
//   flash_tool w FILE
// A copy of FILE is kept as STATE/flash_tool/<file name>.
#include <cstring>

#include "tool_common.h"

int main(int argc, char **argv)
{
    board::ToolCall call("flash_tool", argc, argv);
    if (argc != 3 || std::strcmp(argv[1], "w") != 0)
        return call.Finish(call.Error("usage: flash_tool w FILE"));
    if (call.MustFail())
        return call.FinishFailed();
    return board::KeepAndFinish(call, argv[2], 0, nullptr, "flash_tool", board::BaseName(argv[2]));
}
