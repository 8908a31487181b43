// The images a package carries, named for the people who build packages,
// and where the updater's board profile puts each of them.
#include <cstdio>
#include <cstdlib>

#include "pkgtool_view.h"

namespace {

using BOARD = UPDATE_BOARD_S;

const PKGTOOL_IMAGE_S g_astImages[] = {
    {"uboot", &BOARD::stUboot, nullptr, UPDATE_POS_UBOOT, PKGTOOL_IMAGE_WRITTEN},
    {"config", &BOARD::stConfig, nullptr, UPDATE_POS_CONFIG, PKGTOOL_IMAGE_ERASED},
    {"kernel", &BOARD::stKernel, nullptr, UPDATE_POS_KERNEL, PKGTOOL_IMAGE_WRITTEN},
    {"program", &BOARD::stProgram, nullptr, UPDATE_POS_PROGRAM, PKGTOOL_IMAGE_WRITTEN},
    {"web", &BOARD::stActiveX, nullptr, UPDATE_POS_ACTIVEX, PKGTOOL_IMAGE_WRITTEN},
    {"logo", &BOARD::stLogoNon, nullptr, UPDATE_POS_LOGO_NON, PKGTOOL_IMAGE_LOGO},
    {"updater", nullptr, UPDATE_UpdaterFileIdx, -1, PKGTOOL_IMAGE_RUN},
    {"custom", nullptr, UPDATE_CustomFileIdx, -1, PKGTOOL_IMAGE_APPLIED},
    {"slave-uboot", &BOARD::stSlaveUboot, nullptr, UPDATE_POS_SLAVE_UBOOT, PKGTOOL_IMAGE_WRITTEN},
    {"slave-kernel", &BOARD::stSlaveKernel, nullptr, UPDATE_POS_SLAVE_KERNEL, PKGTOOL_IMAGE_WRITTEN},
    {"slave-program", &BOARD::stSlaveProgram, nullptr, UPDATE_POS_SLAVE_PROGRAM, PKGTOOL_IMAGE_WRITTEN},
};

}  // namespace

PKGTOOL_IMAGE_ROWS_S PKGTOOL_ImageRows()
{
    return {g_astImages, g_astImages + sizeof(g_astImages) / sizeof(g_astImages[0])};
}

const UPDATE_BOARD_S *PKGTOOL_Board()
{
    static const UPDATE_BOARD_S *s_pstBoard = [] {
        const UPDATE_BOARD_S *pstBoard = nullptr;
        if (UPDATE_InitBoard(&pstBoard) != 0) {
            // The tables are built in: without the selected profile there is
            // nothing this tool could answer.
            fputs("pkgtool: the updater's tables have no selected board profile\n", stderr);
            abort();
        }
        return pstBoard;
    }();
    return s_pstBoard;
}

uint32_t PKGTOOL_ImageIndex(const PKGTOOL_IMAGE_S &stImage)
{
    const UPDATE_BOARD_S &stBoard = *PKGTOOL_Board();
    return stImage.pMap != nullptr ? (stBoard.*stImage.pMap).ulFileIdx : stImage.pfnIndex(stBoard);
}

const PKGTOOL_IMAGE_S *PKGTOOL_FindImage(const std::string &name)
{
    for (const PKGTOOL_IMAGE_S &stImage : PKGTOOL_ImageRows()) {
        if (name == stImage.pszName) {
            return &stImage;
        }
    }
    return nullptr;
}

const PKGTOOL_IMAGE_S *PKGTOOL_ImageAt(uint32_t ulIndex)
{
    for (const PKGTOOL_IMAGE_S &stImage : PKGTOOL_ImageRows()) {
        if (PKGTOOL_ImageIndex(stImage) == ulIndex) {
            return &stImage;
        }
    }
    return nullptr;
}

const UPDATE_FLASH_PART_S *PKGTOOL_ImagePart(const PKGTOOL_IMAGE_S &stImage)
{
    if (stImage.iPos < 0) {
        return nullptr;
    }
    const UPDATE_FLASH_PART_S &stPart = PKGTOOL_Board()->pstLayout->astPart[stImage.iPos];
    return stPart.ulPartSize != 0 ? &stPart : nullptr;
}

const char *PKGTOOL_ImageDevice(const PKGTOOL_IMAGE_S &stImage)
{
    return stImage.pMap != nullptr ? (PKGTOOL_Board()->*stImage.pMap).pszDevName : nullptr;
}
