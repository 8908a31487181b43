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

bool OfSlaveLine()
{
    return strlen(g_szLocalPubVersion) >= 1 && strncmp(g_szLocalPubVersion + 1, SLAVE_LINE, 2) == 0;
}

int NeedSlaveUboot(bool bUp)
{
    if (!OfSlaveLine()) {
        return 0;
    }
    const bool bDeviceBelow = BelowBoundary(g_szLocalPubVersion);
    const bool bImageBelow = BelowBoundary(g_szImagePubVersion);
    if (bUp ? (bDeviceBelow && !bImageBelow) : (!bDeviceBelow && bImageBelow)) {
        UPDATE_LOG("\nneed to update slave uboot");
        return 1;
    }
    return 0;
}

}  // namespace

int UPDATE_NeedSlaveUbootUp()
{
    return NeedSlaveUboot(true);
}

int UPDATE_NeedSlaveUbootDown()
{
    return NeedSlaveUboot(false);
}
