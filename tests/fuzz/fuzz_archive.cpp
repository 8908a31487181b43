// The check of the customization archive on any file: it never reads past
// the file, and what it accepts unpacks to no more than the room it was
// given.
#include "custom/custom_internal.h"
#include "fuzz_support.h"

namespace {

constexpr uint64_t ROOM = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    FUZZ_RequireDeviceRoot((*argv)[0]);
    FUZZ_QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    static MemFile in("custom.zip");
    in.Fill(pucData, ulSize);
    uint64_t ullLargest = 0;
    if (UPDATE_CheckArchiveIn(in.Path(), ROOM, &ullLargest) == 0) {
        FUZZ_CHECK(ullLargest <= ROOM);
        // An accepted archive has an end record as its last 22 bytes.
        FUZZ_CHECK(ulSize >= 22);
    }
    return 0;
}
