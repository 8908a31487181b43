// The images a package carries, named for the people who build packages
// (by the component table), and where the updater's board profile puts
// each of them (by the write table and the profile's mappings).
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/component.h"
#include "pkgtool_view.h"

namespace {

using BOARD = UPDATE_BOARD_S;

// The images that no writing pass writes into a partition of its own, by
// component; every other image is a row of the write table.
struct OTHER_IMAGE_S {
    uint32_t ulComponent;
    UPDATE_MTD_MAP_S UPDATE_BOARD_S::*pMap;
    uint32_t (*pfnIndex)(const UPDATE_BOARD_S &stBoard);
    int iPos;
    int iUse;
};
const OTHER_IMAGE_S g_astOthers[] = {
    {UPDATE_COMP_BOOTLOGO, &BOARD::stLogoNon, nullptr, UPDATE_POS_LOGO_NON, PKGTOOL_IMAGE_LOGO},
    {UPDATE_COMP_UPDATER, nullptr, UPDATE_UpdaterFileIdx, -1, PKGTOOL_IMAGE_RUN},
    {UPDATE_COMP_OEM, nullptr, UPDATE_CustomFileIdx, -1, PKGTOOL_IMAGE_APPLIED},
};

// The rows, named by the component table, in file table order: the write
// table's images that the profile maps to a device, and the others.
std::vector<PKGTOOL_IMAGE_S> MakeRows()
{
    std::vector<PKGTOOL_IMAGE_S> rows;
    for (const UPDATE_IMAGE_WRITE_S &stWrite : UPDATE_ImageWriteRows()) {
        if ((PKGTOOL_Board()->*stWrite.pMap).pszDevName != nullptr) {
            const int iUse = (stWrite.uiFlags & UPDATE_IMAGE_ERASE_ONLY) != 0 ? PKGTOOL_IMAGE_ERASED
                                                                              : PKGTOOL_IMAGE_WRITTEN;
            rows.push_back({UPDATE_FindComponent(stWrite.ulComponent)->pszImage, stWrite.pMap, nullptr, stWrite.iPos,
                            iUse});
        }
    }
    for (const OTHER_IMAGE_S &stOther : g_astOthers) {
        rows.push_back({UPDATE_FindComponent(stOther.ulComponent)->pszImage, stOther.pMap, stOther.pfnIndex,
                        stOther.iPos, stOther.iUse});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const PKGTOOL_IMAGE_S &a, const PKGTOOL_IMAGE_S &b) {
        return PKGTOOL_ImageIndex(a) < PKGTOOL_ImageIndex(b);
    });
    return rows;
}

}  // namespace

PKGTOOL_IMAGE_ROWS_S PKGTOOL_ImageRows()
{
    static const std::vector<PKGTOOL_IMAGE_S> s_rows = MakeRows();
    return {s_rows.data(), s_rows.data() + s_rows.size()};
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
