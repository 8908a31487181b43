// The one main of every unit-test executable (one per module). The tests
// write the device's own paths (/tmp, /proc/board_type, /program/.version,
// ...), so they run only inside the device root that tests/support/isolate
// makes (ctest does that).
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    if (access("/.update-test-root", F_OK) != 0) {
        fprintf(stderr, "%s: run through ctest, or as tests/support/isolate -- %s ...\n", argv[0], argv[0]);
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
