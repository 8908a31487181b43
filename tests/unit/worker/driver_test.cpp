// The component driver's pure parts: the passes of a request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "worker/worker_internal.h"

namespace {

std::vector<std::string> Passes(uint32_t ulBits, uint32_t ulSupport = 0x7FF)
{
    std::vector<std::string> names;
    for (const UPDATE_PASS_S &stPass : UPDATE_CutPasses(ulBits, ulSupport)) {
        names.push_back(std::string(stPass.pszName) + "=" + std::to_string(stPass.ulUpdateType));
    }
    return names;
}

TEST(CutPasses, FullSetFirstThenOneBitEach)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(Passes(0x0A3), V({"All.bin=163"}));
    EXPECT_EQ(Passes(0x0A7), V({"All.bin=163", "Uboot.bin=4"}));
    EXPECT_EQ(Passes(0x003), V({"uImage.bin=1", "Program.bin=2"}));
    EXPECT_EQ(Passes(0x708), V({"Config.bin=8", "SlaveUboot.bin=256", "SlaveKernel.bin=512", "SlaveProgram.bin=1024"}));
    EXPECT_EQ(Passes(0x800, 0x8FF), V({"TvConfig.bin=2048"}));
    // A board without the web control and OEM: its members of the full set.
    EXPECT_EQ(Passes(0x003, 0x01F), V({"All.bin=163"}));
    EXPECT_EQ(Passes(0x001, 0x01F), V({"uImage.bin=1"}));
}

}  // namespace
