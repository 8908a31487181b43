// Stand-in for the platform's /usr/sbin/nandwrite:
//   nandwrite [-p] [-o] [-m] [-g OFFSET] [-l LENGTH] DEVICE FILE
// -p pads the last page with 0xFF, -o takes the input as page + OOB records,
// -m marks a block bad when writing it fails and goes on, -g and -l choose the
// byte range of FILE. Options and operands may come in any order.
#include <getopt.h>

#include "nand_writer.h"

int main(int argc, char **argv)
{
    board::ToolCall call("nandwrite", argc, argv);
    board::NandJob job;
    int opt;
    while ((opt = getopt(argc, argv, "pomg:l:")) != -1) {
        switch (opt) {
        case 'p': job.pad = true; break;
        case 'o': job.withOob = true; break;
        case 'm': job.markBad = true; break;
        case 'g':
            if (!board::ParseNumber(optarg, &job.offset))
                return call.Finish(call.Error("bad offset '%s'", optarg));
            break;
        case 'l':
            if (!board::ParseNumber(optarg, &job.length))
                return call.Finish(call.Error("bad length '%s'", optarg));
            job.hasLength = true;
            break;
        default:
            return call.Finish(call.Error("usage: nandwrite [-p] [-o] [-m] [-g OFFSET] [-l LENGTH] DEVICE FILE"));
        }
    }
    if (argc - optind != 2)
        return call.Finish(call.Error("usage: nandwrite [-p] [-o] [-m] [-g OFFSET] [-l LENGTH] DEVICE FILE"));
    if (call.MustFail())
        return call.FinishFailed();
    job.device = argv[optind];
    job.file = argv[optind + 1];
    return call.Finish(board::WriteNand(call, job));
}
