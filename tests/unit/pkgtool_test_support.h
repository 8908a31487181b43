// Runs of the package tool's command line from the tests, with what it
// printed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkgtool.h"
#include "test_support.h"

struct PKGTOOL_RUN_S {
    int iStatus;
    std::string out;
    std::string err;
};

inline PKGTOOL_RUN_S Pkgtool(std::vector<std::string> args)
{
    args.insert(args.begin(), "pkgtool");
    Argv argv(std::move(args));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int iStatus = UPDATE_PkgtoolMain(argv.argc(), argv.argv());
    std::string out = testing::internal::GetCapturedStdout();
    return {iStatus, out, testing::internal::GetCapturedStderr()};
}
