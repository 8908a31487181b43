#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/component.h"

namespace {

// Bit i names the i-th sub-image of the package; the full set is its own
// pass. A hand-over word must be one the package's updater reads as the same
// component.
TEST(Components, EveryBitNamedOnceAndHandedOverAsItself)
{
    const struct {
        uint32_t ulBits;
        const char *pszSubImage;
    } cases[] = {
        {0x001, "uImage.bin"},     {0x002, "Program.bin"},     {0x004, "Uboot.bin"},        {0x008, "Config.bin"},
        {0x010, "Bootlog.bin"},    {0x020, "Activex.bin"},     {0x040, "Update.bin"},       {0x080, "Oem.bin"},
        {0x100, "SlaveUboot.bin"}, {0x200, "SlaveKernel.bin"}, {0x400, "SlaveProgram.bin"}, {0x800, "TvConfig.bin"},
        {0x0A3, "All.bin"},
    };
    for (const auto &c : cases) {
        ASSERT_STREQ(UPDATE_SubImageName(c.ulBits), c.pszSubImage) << std::hex << c.ulBits;
    }
    EXPECT_EQ(UPDATE_SubImageName(0x003), nullptr);
    EXPECT_EQ(UPDATE_SubImageName(0), nullptr);

    size_t ulRows = 0;
    for (const UPDATE_COMPONENT_S &stRow : UPDATE_ComponentRows()) {
        ++ulRows;
        EXPECT_EQ(UPDATE_FindComponent(stRow.ulBits), &stRow) << "bits " << std::hex << stRow.ulBits;
        for (const char *pszWord : stRow.apszWords) {
            if (pszWord != nullptr) {
                EXPECT_EQ(UPDATE_FindComponentWord(pszWord), &stRow) << pszWord;
            }
        }
        if (stRow.pszHandOver != nullptr) {
            EXPECT_EQ(UPDATE_FindComponentWord(stRow.pszHandOver), &stRow) << stRow.pszHandOver;
        }
    }
    EXPECT_EQ(ulRows, sizeof(cases) / sizeof(cases[0]));
    // Words are exact and case-sensitive.
    for (const char *pszWord : {"UIMAGE", "Program", "all ", "", "Uboot.bin"}) {
        EXPECT_EQ(UPDATE_FindComponentWord(pszWord), nullptr) << pszWord;
    }
}

}  // namespace
