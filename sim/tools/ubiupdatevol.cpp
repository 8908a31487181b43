// Stand-in for the platform's /usr/sbin/ubiupdatevol:
//   ubiupdatevol VOLUME --skip OFFSET -s LENGTH FILE
// The board has no UBI volumes: the byte range of FILE is kept as the volume's
// content in STATE/ubi/<volume name>.
#include <getopt.h>

#include "tool_common.h"

int main(int argc, char **argv)
{
    board::ToolCall call("ubiupdatevol", argc, argv);
    static const option longopts[] = {{"skip", required_argument, nullptr, 'k'},
                                      {"size", required_argument, nullptr, 's'},
                                      {nullptr, 0, nullptr, 0}};
    uint64_t skip = 0, size = 0;
    bool hasSize = false;
    int opt;
    while ((opt = getopt_long(argc, argv, "s:", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'k':
            if (!board::ParseNumber(optarg, &skip))
                return call.Finish(call.Error("bad --skip value '%s'", optarg));
            break;
        case 's':
            if (!board::ParseNumber(optarg, &size))
                return call.Finish(call.Error("bad -s value '%s'", optarg));
            hasSize = true;
            break;
        default:
            return call.Finish(call.Error("usage: ubiupdatevol VOLUME --skip OFFSET -s LENGTH FILE"));
        }
    }
    if (argc - optind != 2)
        return call.Finish(call.Error("usage: ubiupdatevol VOLUME --skip OFFSET -s LENGTH FILE"));
    if (call.MustFail())
        return call.FinishFailed();
    return board::KeepAndFinish(call, argv[optind + 1], skip, hasSize ? &size : nullptr, "ubi",
                                board::BaseName(argv[optind]));
}
