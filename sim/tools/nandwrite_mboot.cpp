// Stand-in for the platform's /usr/sbin/nandwrite_mboot, which writes the
// boot loader into its partition /dev/mtd1:
//   nandwrite_mboot [-g OFFSET] [-l LENGTH] [-m] FILE
// The last page is padded with 0xFF; -m marks a failing block bad and goes on.
#include "nand_writer.h"

int main(int argc, char **argv)
{
    board::ToolCall call("nandwrite_mboot", argc, argv);
    board::NandJob job;
    job.device = "/dev/mtd1";
    job.pad = true;
    int operands = 0;
    if (!board::ParseNandOptions(call, argc, argv, "mg:l:", &job, &operands) || argc - operands != 1)
        return call.Finish(call.Error("usage: nandwrite_mboot [-g OFFSET] [-l LENGTH] [-m] FILE"));
    if (call.MustFail())
        return call.FinishFailed();
    job.file = argv[operands];
    return call.Finish(board::WriteNand(call, job));
}
