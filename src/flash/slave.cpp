// The slave chip's generation boundary; the slave images are rows of the
// write table.
#include <cstring>

#include "common/log.h"
#include "flash/flash.h"
#include "package/package.h"

namespace {

// Characters 1-2 of a public version name the product line, 3-4 its value.
constexpr const char *SLAVE_LINE = "31";
constexpr const char *SLAVE_BOUNDARY = "19";

// Characters 3-4 of a version sort before the boundary.
bool BelowBoundary(const char *pszVersion)
{
    return strlen(pszVersion) < 3 || strncmp(pszVersion + 3, SLAVE_BOUNDARY, 2) < 0;
}

bool OfSlaveLine(const char *pszLocalPub)
{
    return strlen(pszLocalPub) >= 1 && strncmp(pszLocalPub + 1, SLAVE_LINE, 2) == 0;
}

int NeedSlaveUboot(const UPDATE_RUN_S &stRun, bool bUp)
{
    if (!OfSlaveLine(stRun.szLocalPub)) {
        return 0;
    }
    const bool bDeviceBelow = BelowBoundary(stRun.szLocalPub);
    const bool bImageBelow = BelowBoundary(stRun.szImagePub);
    if (bUp ? (bDeviceBelow && !bImageBelow) : (!bDeviceBelow && bImageBelow)) {
        UPDATE_LOG("\nneed to update slave uboot");
        return 1;
    }
    return 0;
}

}  // namespace

int UPDATE_NeedSlaveUbootUp(const UPDATE_RUN_S &stRun)
{
    return NeedSlaveUboot(stRun, true);
}

int UPDATE_NeedSlaveUbootDown(const UPDATE_RUN_S &stRun)
{
    return NeedSlaveUboot(stRun, false);
}
