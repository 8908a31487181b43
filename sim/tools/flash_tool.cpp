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
    std::string dir = board::StateDir() + "/flash_tool";
    if (!board::MakeDirs(dir))
        return call.Finish(call.Error("cannot create %s", dir.c_str()));
    bool ok = board::CopyRange(call, argv[2], 0, nullptr, dir + "/" + board::BaseName(argv[2]));
    return call.Finish(ok ? 0 : 1);
}
