// Stand-in for the platform's /usr/sbin/nandwrite_mboot, which writes the
// boot loader into its partition /dev/mtd1:
//   nandwrite_mboot [-g OFFSET] [-l LENGTH] [-m] FILE
// The last page is padded with 0xFF; -m marks a failing block bad and goes on.
#include <getopt.h>

#include "nand_writer.h"

int main(int argc, char **argv)
{
    board::ToolCall call("nandwrite_mboot", argc, argv);
    board::NandJob job;
    job.device = "/dev/mtd1";
    job.pad = true;
    int opt;
    while ((opt = getopt(argc, argv, "mg:l:")) != -1) {
        switch (opt) {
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
            return call.Finish(call.Error("usage: nandwrite_mboot [-g OFFSET] [-l LENGTH] [-m] FILE"));
        }
    }
    if (argc - optind != 1)
        return call.Finish(call.Error("usage: nandwrite_mboot [-g OFFSET] [-l LENGTH] [-m] FILE"));
    if (call.MustFail())
        return call.FinishFailed();
    job.file = argv[optind];
    return call.Finish(board::WriteNand(call, job));
}
