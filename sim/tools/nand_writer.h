// The page-by-page NAND write shared by the nandwrite stand-ins.
#pragma once

#include <cstdint>
#include <string>

#include "tool_common.h"

namespace board {

struct NandJob {
    std::string device;
    std::string file;
    bool pad = false;      // pad the last page with 0xFF
    bool withOob = false;  // the input is a sequence of page + OOB records
    bool markBad = false;  // mark a block bad when writing it fails, go on
    uint64_t offset = 0;   // first byte of the input range
    bool hasLength = false;
    uint64_t length = 0;   // bytes of the input range (default: to the end)
};

// Parses the options of optstring (a subset of "pomg:l:") into job, the
// operands starting at argv[*operands]. False after a message on a bad one.
bool ParseNandOptions(const ToolCall &call, int argc, char **argv, const char *optstring, NandJob *job,
                      int *operands);

// Writes the job's input range to the start of the device, page by page on
// erased flash, skipping bad blocks and reading every page back. Returns 0
// when every byte is in flash, else 1 after a message.
int WriteNand(const ToolCall &call, const NandJob &job);

} // namespace board
