/*
 * Holds one constant table of update components and answers lookups in it by bits or by
 * command-line word. The lookups scan the rows from the top, return the first match and give null
 * when there is none. Returned rows and names point into static data, so callers neither free nor
 * change them.
 */
#include "common/component.h"

#include <cstring>

namespace {

// Rows are filled by position, so the values must follow the field order of UPDATE_COMPONENT_S.
// Words left out become null; the u-boot row uses all three places, and a fourth word would need a
// larger UPDATE_COMPONENT_WORDS. The names in a row may differ on purpose of use: slaveuboot is
// handed over under that word but reported as slave_uboot.
const UPDATE_COMPONENT_S g_astComponents[] = {
    {UPDATE_COMP_ALL, "All.bin", {"all"}, "all", "all",
     "        all             update uImage, program and webctrl of device", false, nullptr, nullptr},
    {UPDATE_COMP_UIMAGE, "uImage.bin", {"uImage"}, "uImage", "uImage",
     "        uImage          update uImage  of device", false, "uImage", "kernel"},
    {UPDATE_COMP_PROGRAM, "Program.bin", {"program", "program.img"}, "program", "program",
     "        program         update program of device", false, "program.img", "program"},
    {UPDATE_COMP_CONFIG, "Config.bin", {"config", "config.img"}, "config", "config",
     "        config          update config of device", false, nullptr, "config"},
    {UPDATE_COMP_UBOOT, "Uboot.bin", {"u-boot", "u-boot.bin", "uboot"}, "uboot", "uboot",
     "        u-boot          update u-boot  of device", false, "u-boot.bin", "uboot"},
    {UPDATE_COMP_ACTIVEX, "Activex.bin", {"activex", "activex.img"}, "activex", "activex",
     "        activex         update activex and logo of device", false, "activex.img", "web"},
    {UPDATE_COMP_SLAVE_UBOOT, "SlaveUboot.bin", {"slaveuboot"}, "slaveuboot", "slave_uboot",
     "        slaveuboot      update slave uboot of device", true, "u-boot_slave.bin", "slave-uboot"},
    {UPDATE_COMP_SLAVE_KERNEL, "SlaveKernel.bin", {"slavekernel"}, "slavekernel", "slave_kernel",
     "        slavekernel     update slave kernel of device", true, "uImage_slave", "slave-kernel"},
    {UPDATE_COMP_SLAVE_PROGRAM, "SlaveProgram.bin", {"slaveprogram"}, "slaveprogram", "slave_program",
     "        slaveprogram    update slave program of device", true, "program_slave.img", "slave-program"},
    // Written by the customization step, never selected by a word.
    {UPDATE_COMP_BOOTLOGO, "Bootlog.bin", {}, nullptr, "bootlogo", nullptr, false, nullptr, "logo"},
    // Added by the command line to every run that a person starts.
    {UPDATE_COMP_UPDATER, "Update.bin", {}, nullptr, nullptr, nullptr, false, nullptr, "updater"},
    // Part of the full set only: the customization archive.
    {UPDATE_COMP_OEM, "Oem.bin", {}, nullptr, "oem", nullptr, false, nullptr, "custom"},
    {UPDATE_COMP_TVCONFIG, "TvConfig.bin", {"tvconfig", "tvconfig.img"}, "tvconfig", nullptr, nullptr, false,
     nullptr, "tvconfig"},
};

}  // namespace

UPDATE_ROWS_S<UPDATE_COMPONENT_S> UPDATE_ComponentRows()
{
    return UPDATE_Rows(g_astComponents);
}

const UPDATE_COMPONENT_S *UPDATE_FindComponent(uint32_t ulBits)
{
    for (const UPDATE_COMPONENT_S &stRow : UPDATE_ComponentRows()) {
        // The whole value is compared, not tested bit by bit, so a mask combining two components
        // finds no row unless some row has exactly that mask.
        if (stRow.ulBits == ulBits) {
            return &stRow;
        }
    }
    return nullptr;
}

const UPDATE_COMPONENT_S *UPDATE_FindComponentWord(const char *pszWord)
{
    for (const UPDATE_COMPONENT_S &stRow : UPDATE_ComponentRows()) {
        for (const char *pszRowWord : stRow.apszWords) {
            // The null test skips unused word places, including whole rows without words. pszWord
            // itself goes straight to strcmp and must not be null.
            if (pszRowWord != nullptr && strcmp(pszWord, pszRowWord) == 0) {
                return &stRow;
            }
        }
    }
    return nullptr;
}

const char *UPDATE_SubImageName(uint32_t ulBits)
{
    const UPDATE_COMPONENT_S *pstRow = UPDATE_FindComponent(ulBits);
    return pstRow != nullptr ? pstRow->pszSubImage : nullptr;
}
