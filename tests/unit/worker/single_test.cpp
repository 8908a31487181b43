// The single-image mode's pure parts.
#include <gtest/gtest.h>

#include <string>

#include "worker/worker.h"
#include "test_support.h"

namespace {

// The size expected is the 12345 bytes just written, and a path never created in the directory has
// to give -1.
TEST(GetFileSize, SizeOrMinusOne)
{
    TempDir dir;
    WriteFile(dir / "image", std::string(12345, 'i'));
    EXPECT_EQ(UPDATE_GetFileSize((dir / "image").c_str()), 12345);
    EXPECT_EQ(UPDATE_GetFileSize((dir / "missing").c_str()), -1);
}

}  // namespace
