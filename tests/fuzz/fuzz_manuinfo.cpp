// The manufacturing information merge on any customer file, in the device
// root's /tmp, against the device's own identity lines in /proc/nvram.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "custom/custom_internal.h"
#include "fuzz_support.h"

namespace {

const char *const OUT_FILE = "/tmp/fuzz-manuinfo/manuinfoTmp.txt";

std::string Contents(const char *pszPath)
{
    std::ifstream in(pszPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    FUZZ_RequireDeviceRoot((*argv)[0]);
    FUZZ_QuietStdout();
    mkdir("/tmp/fuzz-manuinfo", 0755);
    unlink("/proc/nvram");
    std::ofstream("/proc/nvram") << "DEVICE_SERIAL_NUMBER:SIM1\nMAC_ADDRESS:00:11:22:33:44:55\n"
                                    "BOARD_SERIAL_NUMBER:BRD7\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    static MemFile in("manuinfo.txt");
    in.Fill(pucData, ulSize);
    FUZZ_CHECK(UPDATE_AdaptManuInfo(in.Path(), OUT_FILE) == 0);
    const std::string input(reinterpret_cast<const char *>(pucData), ulSize);
    const std::string output = Contents(OUT_FILE);
    // A file that names no identity key is copied as it is; the customer's
    // file itself is never changed.
    if (input.find("DEVICE_SERIAL_NUMBER") == std::string::npos && input.find("MAC_ADDRESS") == std::string::npos &&
        input.find("BOARD_SERIAL_NUMBER") == std::string::npos && input.find('\0') == std::string::npos) {
        FUZZ_CHECK(output == input);
    }
    FUZZ_CHECK(in.Size() == static_cast<off_t>(ulSize));
    return 0;
}
