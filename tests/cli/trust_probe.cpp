// A program whose build holds a trust record of a test key, with downgrades
// allowed, for pkgtool keys: it reads the record as it reads a keyed
// updater's.
#include "package/package.h"

int main()
{
    return UPDATE_TrustedKeyCount() == 1 && UPDATE_TrustedKeys() != nullptr ? 0 : 1;
}
