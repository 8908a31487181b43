// The signature block reader and the verdict on a package: the first 128
// bytes of the input are the block at file offset 1920, the rest the data
// area of a package whose other head bytes are zero. No input is ever read
// as validly signed (that would be a forged signature), a block that reads
// as one writes back to the same bytes, and only zeros read as unsigned.
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "package/package.h"

namespace {

// The public key of the published Ed25519 test vector (RFC 8032, test 2).
const unsigned char g_aaucKey[1][UPDATE_SIG_KEY_SIZE] = {
    {0x3d, 0x40, 0x17, 0xc3, 0xe8, 0x43, 0x89, 0x5a, 0x92, 0xb7, 0x0a, 0xa7, 0x4d, 0x1b, 0x7e, 0xbc,
     0x9c, 0x98, 0x2c, 0xcf, 0x2e, 0xc4, 0x96, 0x8c, 0xc0, 0xcd, 0x55, 0xf1, 0x2a, 0xf4, 0x66, 0x0c},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    unsigned char aucBlock[UPDATE_SIG_BLOCK_SIZE] = {};
    const size_t ulBlock = ulSize < sizeof(aucBlock) ? ulSize : sizeof(aucBlock);
    memcpy(aucBlock, pucData, ulBlock);

    UPDATE_SIG_BLOCK_S stBlock = {};
    const int iRet = UPDATE_ReadSigBlock(aucBlock, &stBlock);
    FUZZ_CHECK(iRet == 0 || iRet == 1 || iRet == -1);
    bool bZero = true;
    for (unsigned char ucByte : aucBlock) {
        bZero = bZero && ucByte == 0;
    }
    FUZZ_CHECK((iRet == 1) == bZero);
    if (iRet == 0) {
        unsigned char aucAgain[UPDATE_SIG_BLOCK_SIZE];
        UPDATE_WriteSigBlock(&stBlock, aucAgain);
        FUZZ_CHECK(memcmp(aucAgain, aucBlock, sizeof(aucBlock)) == 0);
    }

    static MemFile pkg("sigblock");
    std::unique_ptr<unsigned char[]> file(new unsigned char[UPDATE_PACKAGE_HEAD_SIZE + (ulSize - ulBlock)]());
    memcpy(file.get() + UPDATE_SIG_BLOCK_OFFSET, aucBlock, sizeof(aucBlock));
    memcpy(file.get() + UPDATE_PACKAGE_HEAD_SIZE, pucData + ulBlock, ulSize - ulBlock);
    pkg.Fill(file.get(), UPDATE_PACKAGE_HEAD_SIZE + (ulSize - ulBlock));
    auto stScan = std::make_unique<UPDATE_PACKAGE_SCAN_S>();
    std::string reason;
    FUZZ_CHECK(UPDATE_ScanPackage(pkg.Fd(), true, stScan.get(), &reason) == 0);
    FUZZ_CHECK(memcmp(stScan->aucHead + UPDATE_SIG_BLOCK_OFFSET, aucBlock, sizeof(aucBlock)) == 0);
    UPDATE_SIG_BLOCK_S stSeen = {};
    const int iVerdict = UPDATE_VerifyPackageSig(stScan.get(), g_aaucKey, 1, &stSeen);
    FUZZ_CHECK(iVerdict != UPDATE_SIG_VALID);
    FUZZ_CHECK((iVerdict == UPDATE_SIG_UNSIGNED) == (iRet == 1));
    FUZZ_CHECK((iVerdict == UPDATE_SIG_MALFORMED) == (iRet == -1));
    return 0;
}
