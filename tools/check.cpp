#include "pkgtool_internal.h"
int PKGTOOL_CheckPackage(const PKGTOOL_CHECK_S &) { return 1; }
