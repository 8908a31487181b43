// Stand-in for the platform's /usr/sbin/nandwrite:
//   nandwrite [-p] [-o] [-m] [-g OFFSET] [-l LENGTH] DEVICE FILE
// -p pads the last page with 0xFF, -o takes the input as page + OOB records,
// -m marks a block bad when writing it fails and goes on, -g and -l choose the
// byte range of FILE. Options and operands may come in any order.
#include "nand_writer.h"

int main(int argc, char **argv)
{
    board::ToolCall call("nandwrite", argc, argv);
    board::NandJob job;
    int operands = 0;
    if (!board::ParseNandOptions(call, argc, argv, "pomg:l:", &job, &operands) || argc - operands != 2)
        return call.Finish(call.Error("usage: nandwrite [-p] [-o] [-m] [-g OFFSET] [-l LENGTH] DEVICE FILE"));
    if (call.MustFail())
        return call.FinishFailed();
    job.device = argv[operands];
    job.file = argv[operands + 1];
    return call.Finish(board::WriteNand(call, job));
}
