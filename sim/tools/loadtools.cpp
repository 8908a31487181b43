// Stand-in for the device tool that loads manufacturing or configuration
// information:
//   loadtools FILE ManuInfo|CfgInfo
// A copy of FILE is kept as STATE/loadtools/<kind> (the last one loaded).
#include <cstring>

#include "tool_common.h"

int main(int argc, char **argv)
{
    board::ToolCall call("loadtools", argc, argv);
    if (argc != 3 || (std::strcmp(argv[2], "ManuInfo") != 0 && std::strcmp(argv[2], "CfgInfo") != 0))
        return call.Finish(call.Error("usage: loadtools FILE ManuInfo|CfgInfo"));
    if (call.MustFail())
        return call.FinishFailed();
    return board::KeepAndFinish(call, argv[1], 0, nullptr, "loadtools", argv[2]);
}
