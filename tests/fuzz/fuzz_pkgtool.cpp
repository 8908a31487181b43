// pkgtool's readers on any package: list, verify and check (in text and
// JSON) and the extraction of one entry (chosen by the input's first byte)
// into the device root's /tmp.
#include <sys/stat.h>

#include <cstring>

#include "fuzz_support.h"
#include "pkgtool.h"

namespace {

const char *const OUT_DIR = "/tmp/fuzz-pkgtool";
const char *const OUT_FILE = "/tmp/fuzz-pkgtool/out.bin";

int Run(std::vector<std::string> words)
{
    words.insert(words.begin(), "pkgtool");
    FuzzArgv argv(std::move(words));
    return UPDATE_PkgtoolMain(argv.argc(), argv.argv());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    FUZZ_RequireDeviceRoot((*argv)[0]);
    FUZZ_QuietStdout();
    mkdir(OUT_DIR, 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    if (ulSize == 0) {
        return 0;
    }
    static MemFile pkg("package");
    pkg.Fill(pucData + 1, ulSize - 1);

    int iList = Run({"list", pkg.Path()});
    int iVerify = Run({"verify", pkg.Path()});
    FUZZ_CHECK(iList == 0 || iList == 1);
    FUZZ_CHECK(iVerify == 0 || iVerify == 1);
    // A package that verifies can be listed.
    FUZZ_CHECK(iVerify != 0 || iList == 0);
    FUZZ_CHECK(Run({"list", "--json", pkg.Path()}) == iList);
    FUZZ_CHECK(Run({"verify", "--json", pkg.Path()}) == iVerify);
    int iCheck = Run({"check", pkg.Path(), "--board", "DVC-M430", "--from", "B2016P05"});
    FUZZ_CHECK(iCheck == 0 || iCheck == 1);
    // A package the device would accept has a CRC that holds.
    FUZZ_CHECK(iCheck != 0 || iVerify == 0);
    FUZZ_CHECK(Run({"check", "--json", pkg.Path(), "--board", "DVC-M430"}) <= 1);

    unlink(OUT_FILE);
    int iExtract = Run({"extract", pkg.Path(), std::to_string(pucData[0] % 16), OUT_FILE});
    FUZZ_CHECK(iExtract >= 0 && iExtract <= 2);
    struct stat stOut = {};
    // Nothing is left behind by a refusal.
    FUZZ_CHECK(iExtract == 0 || stat(OUT_FILE, &stOut) != 0);
    return 0;
}
