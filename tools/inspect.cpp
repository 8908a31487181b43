// The package inspector: reads a package with the updater's own decoder and
// readers, and shows, checks or unpacks what it holds.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "pkgtool_internal.h"

namespace {

// The head has no member for the signature block: it lies in the tail of the compatibility list
// field. That field begins in the file right after the version text, so the version text's size is
// taken off the file offset to get the position inside the field.
const unsigned char *SigBlock(const UPDATE_PACKAGE_HEAD_S &stHead)
{
    return reinterpret_cast<const unsigned char *>(stHead.szCompatList) +
           (UPDATE_SIG_BLOCK_OFFSET - UPDATE_VERSION_INFO_SIZE);
}

std::string KeyIdText(const UPDATE_SIG_BLOCK_S &stBlock)
{
    char szId[UPDATE_KEY_ID_TEXT_SIZE];
    UPDATE_FormatKeyId(stBlock.aucKeyId, szId);
    return szId;
}

// What the 128 bytes at offset 1920 hold.
std::string SignatureText(const UPDATE_PACKAGE_HEAD_S &stHead)
{
    // The block is used only in case 0, where the reader has recognised it. The two other texts
    // both begin with none, and PKGTOOL_VerifyPackage relies on this to tell them from a signed
    // package.
    UPDATE_SIG_BLOCK_S stBlock = {};
    switch (UPDATE_ReadSigBlock(SigBlock(stHead), &stBlock)) {
    case 0:
        return "key " + KeyIdText(stBlock) + " (" UPDATE_SIG_MAGIC " block at offset 1920)";
    case 1:
        return "none (unsigned)";
    default:
        return "none (the bytes at offset 1920 are not a signature block)";
    }
}

// The signature against the given public keys, from one read of the file
// that also gives the CRC. 0, or 1 after the reason.
int VerifySigned(const char *pszPath, PKGTOOL_PACKAGE_S &stPkg, const std::vector<std::string> &keyPaths,
                 uint32_t *pulCrc)
{
    // The keys sit in one array of fixed-size rows, the form UPDATE_VerifyPackageSig takes. They
    // are loaded before the scan, so a bad key file is reported without first reading the whole
    // package.
    std::unique_ptr<unsigned char[][UPDATE_SIG_KEY_SIZE]> keys(new unsigned char[keyPaths.size()][UPDATE_SIG_KEY_SIZE]);
    std::string reason;
    for (size_t i = 0; i < keyPaths.size(); ++i) {
        if (!PKGTOOL_LoadPublicKey(keyPaths[i].c_str(), keys[i], &reason)) {
            PKGTOOL_Fail("%s", reason.c_str());
            return 1;
        }
    }
    auto stScan = std::make_unique<UPDATE_PACKAGE_SCAN_S>();
    char szReason[160] = {};
    // One pass gives both the data for the signature check and the CRC, so the two results
    // describe the same bytes.
    if (UPDATE_ScanPackage(stPkg.fd.get(), true, stScan.get(), szReason, sizeof(szReason)) != 0) {
        PKGTOOL_Fail("%s: %s", pszPath, szReason);
        return 1;
    }
    UPDATE_SIG_BLOCK_S stBlock = {};
    const int iVerdict = UPDATE_VerifyPackageSig(stScan.get(), keys.get(), keyPaths.size(), &stBlock);
    if (iVerdict != UPDATE_SIG_VALID) {
        // The key ID is added where it helps to find the right key: when the signer is not among
        // the given keys, or when its signature does not match. Other verdicts are printed without
        // one.
        const std::string who = iVerdict == UPDATE_SIG_UNKNOWN_KEY || iVerdict == UPDATE_SIG_BAD
                                    ? " (key " + KeyIdText(stBlock) + ")"
                                    : "";
        PKGTOOL_Fail("signature refused: %s%s", UPDATE_SigVerdictText(iVerdict), who.c_str());
        return 1;
    }
    // This line is printed before the caller compares the CRC, so it can be followed by a CRC
    // mismatch. The CRC is handed over only on this path.
    printf("signature: key %s, valid\n", KeyIdText(stBlock).c_str());
    *pulCrc = stScan->ulCrc;
    return 0;
}

}  // namespace

// Fills the descriptor, file size and decoded head, in that order, since each step uses the one
// before. Each failure prints its own reason, so callers just return 1. When it returns true, both
// head texts are terminated strings.
bool PKGTOOL_LoadPackage(const char *pszPath, PKGTOOL_PACKAGE_S *pstPkg)
{
    pstPkg->fd.reset(UPDATE_OpenPackage(pszPath));
    if (!pstPkg->fd) {
        PKGTOOL_Fail("cannot open %s: %s", pszPath, strerror(errno));
        return false;
    }
    char szReason[160];
    if (UPDATE_CheckPackageFile(pstPkg->fd.get(), &pstPkg->ullFileSize, szReason, sizeof(szReason)) != 0) {
        PKGTOOL_Fail("%s: %s", pszPath, szReason);
        return false;
    }
    unsigned char aucHead[UPDATE_PACKAGE_HEAD_SIZE] = {};
    // Only a read error is caught here. A file shorter than the head leaves the rest of the buffer
    // zero, and the decoder, which is given the real file size, reports it as too short.
    if (UPDATE_FullRead(pstPkg->fd.get(), aucHead, sizeof(aucHead)) < 0) {
        PKGTOOL_Fail("cannot read %s: %s", pszPath, strerror(errno));
        return false;
    }
    UPDATE_PACKAGE_HEAD_S &stHead = pstPkg->stHead;
    switch (UPDATE_DecodePackageHead(aucHead, pstPkg->ullFileSize, &stHead, szReason, sizeof(szReason))) {
    case UPDATE_HEAD_OK:
        break;
    // Both codes mean that the file ends inside the head and share one message; the remaining
    // failures print the reason the decoder wrote.
    case UPDATE_HEAD_NO_COUNT:
    case UPDATE_HEAD_SHORT:
        PKGTOOL_Fail("%s is shorter than the %u-byte package head", pszPath, UPDATE_PACKAGE_HEAD_SIZE);
        return false;
    default:
        PKGTOOL_Fail("%s", szReason);
        return false;
    }
    // The code that follows prints and parses these two fields as C strings, so a field with no
    // terminator would let it run past the end of the field.
    if (UPDATE_CheckHeadTexts(stHead.szVersionInfo, stHead.szCompatList) != 0) {
        PKGTOOL_Fail("the version text or the compatibility list is not terminated inside its field");
        return false;
    }
    return true;
}

// Shows what the head says without checking it: neither the CRC nor the signature is compared with
// the data here.
int PKGTOOL_ListPackage(const char *pszPath)
{
    PKGTOOL_PACKAGE_S stPkg;
    if (!PKGTOOL_LoadPackage(pszPath, &stPkg)) {
        return 1;
    }
    const UPDATE_PACKAGE_HEAD_S &stHead = stPkg.stHead;
    char szVersion[UPDATE_VERSION_INFO_SIZE];
    // The parser gets a copy, so the version text printed below is the head's own, whatever
    // parsing does to its argument.
    memcpy(szVersion, stHead.szVersionInfo, sizeof(szVersion));
    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_ParseVersionInfo(szVersion, &stFields);

    printf("version info:   %s\n", stHead.szVersionInfo);
    printf("inner version:  %s\n", stFields.szInner);
    printf("tag:            %s\n", stFields.szTag);
    printf("pub version:    %s\n", stFields.szPub);
    printf("crc:            %s (0x%08X)\n", stFields.szCrcSum, stFields.ulCrcNum);
    printf("compatible:     %s\n", stHead.szCompatList);
    printf("signature:      %s\n", SignatureText(stHead).c_str());
    printf("file count:     %u\n", stHead.ulFileCount);
    printf("%5s  %-32s %10s %10s %12s\n", "index", "name", "length", "offset", "flash offset");
    // Each counted slot gets a row, also one of length 0, so the index shown is the number
    // PKGTOOL_ExtractEntry takes.
    for (uint32_t i = 0; i < stHead.ulFileCount; ++i) {
        const UPDATE_FILE_ENTRY_S &stEntry = stHead.astFile[i];
        printf("%5u  %-32s %10u %10u   0x%08X\n", i, stEntry.szFileName, stEntry.ulFileLength, stEntry.ulFileOffset,
               stEntry.ulFlashOffset);
    }
    return 0;
}

// Checks the signature if keys are given, then the CRC in either case. The first failure ends the
// run, so a refused signature leaves the CRC uncompared.
int PKGTOOL_VerifyPackage(const char *pszPath, const std::vector<std::string> &keyPaths)
{
    PKGTOOL_PACKAGE_S stPkg;
    if (!PKGTOOL_LoadPackage(pszPath, &stPkg)) {
        return 1;
    }
    const std::string signature = SignatureText(stPkg.stHead);
    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_ParseVersionInfo(stPkg.stHead.szVersionInfo, &stFields);
    if (stFields.szCrcSum[0] == '\0') {
        PKGTOOL_Fail("the version text has no CRC field");
        return 1;
    }
    uint32_t ulCrc = 0;
    // Both routes fill ulCrc. With keys it comes from the signature scan; without, the data is
    // read by the two-thread count and the signature is only described.
    if (!keyPaths.empty()) {
        if (VerifySigned(pszPath, stPkg, keyPaths, &ulCrc) != 0) {
            return 1;
        }
    } else {
        // Only the text of a signed package begins with "key ", and it alone gets the remark that
        // nothing was checked. An unsigned one prints "signature: none (unsigned)".
        printf("signature: %s%s\n", signature.c_str(),
               signature.compare(0, 4, "key ") == 0 ? ", not checked (no --key given)" : "");
        if (UPDATE_CountCrcTwoThreads(stPkg.fd.get(), &ulCrc) != 0) {
            PKGTOOL_Fail("cannot read the data area of %s", pszPath);
            return 1;
        }
    }
    if (ulCrc != stFields.ulCrcNum) {
        PKGTOOL_Fail("CRC mismatch: the head gives %s (0x%08X), the data area has 0x%08X", stFields.szCrcSum,
                     stFields.ulCrcNum, ulCrc);
        return 1;
    }
    printf("%s: OK (CRC 0x%08X, %u entries)\n", pszPath, ulCrc, stPkg.stHead.ulFileCount);
    return 0;
}

// Writes one entry to pszOut by way of a temporary path. The package is loaded first because the
// entry's offset and length come from its decoded head.
int PKGTOOL_ExtractEntry(const char *pszPath, uint32_t ulIndex, const char *pszOut)
{
    PKGTOOL_PACKAGE_S stPkg;
    if (!PKGTOOL_LoadPackage(pszPath, &stPkg)) {
        return 1;
    }
    const UPDATE_FILE_ENTRY_S &stEntry = stPkg.stHead.astFile[ulIndex];
    // Length 0 marks a slot with nothing to unpack, so it is refused before any output is opened.
    if (ulIndex >= stPkg.stHead.ulFileCount || stEntry.ulFileLength == 0) {
        PKGTOOL_Fail("entry %u is absent from %s", ulIndex, pszPath);
        return 1;
    }
    PKGTOOL_OUTPUT out;
    std::string reason;
    if (!out.Open(pszOut, &reason)) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    if (UPDATE_UnpackFile(pszPath, stEntry.ulFileOffset, stEntry.ulFileLength, out.TempPath()) != 0) {
        PKGTOOL_Fail("cannot unpack entry %u into %s", ulIndex, pszOut);
        return 1;
    }
    // The unpacked data counts as the output only after this commit, and a commit that fails makes
    // the whole command fail.
    if (!out.Commit(&reason)) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    return 0;
}
