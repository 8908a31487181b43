// Package signatures: the block in the head, the one-read scan of CRC and
// digest, Ed25519 verification through libcrypto, and the device's check
// against the keys built into this updater.
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/cause.h"
#include "common/io.h"
#include "common/log.h"
#include "common/util.h"
#include "package/package.h"
#include "package/package_internal.h"

namespace {

// The used fields lie end to end up to this offset. The rest of the block must be zero, which
// UPDATE_ReadSigBlock checks and UPDATE_WriteSigBlock ensures.
constexpr size_t SIG_TAIL_OFFSET = UPDATE_SIG_MAGIC_SIZE + UPDATE_SIG_KEY_ID_SIZE + UPDATE_SIG_SIZE;  // 80

// libcrypto's contexts are opaque and need their own free function; as a deleter it also runs on
// the early error returns.
struct MdCtxFree {
    void operator()(EVP_MD_CTX *pstCtx) const { EVP_MD_CTX_free(pstCtx); }
};
using UniqueMdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct PkeyFree {
    void operator()(EVP_PKEY *pstKey) const { EVP_PKEY_free(pstKey); }
};
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Stops at the first non-zero byte; an empty range counts as all zero.
bool AllZero(const unsigned char *pucData, size_t ulLength)
{
    for (size_t i = 0; i < ulLength; ++i) {
        if (pucData[i] != 0) {
            return false;
        }
    }
    return true;
}

std::string KeyIdText(const unsigned char *pucKeyId)
{
    char szId[UPDATE_KEY_ID_TEXT_SIZE];
    UPDATE_FormatKeyId(pucKeyId, szId);
    return szId;
}

// Why a package is refused, as the log names it.
std::string RefusalText(int iVerdict, const UPDATE_SIG_BLOCK_S &stBlock)
{
    // The first two texts name no key because UPDATE_ReadSigBlock fills the block only after its
    // checks pass. The default covers UPDATE_SIG_BAD, where the key id is known.
    switch (iVerdict) {
    case UPDATE_SIG_UNSIGNED:
        return "the package is not signed; this updater requires a signature by one of its trusted keys";
    case UPDATE_SIG_MALFORMED:
        return "the package has no valid signature block at offset 1920";
    case UPDATE_SIG_UNKNOWN_KEY:
        return "the package is signed by key " + KeyIdText(stBlock.aucKeyId) + ", which this updater does not trust";
    default:
        return "the signature by key " + KeyIdText(stBlock.aucKeyId) +
               " does not match the package: it was changed after signing";
    }
}

// Logs the refusal and names it as the cause.
int Refused(const std::string &reason)
{
    // The reason is passed as an argument, not as the format, because it can hold a file path with
    // a percent sign in it.
    UPDATE_LOG("package signature refused: %s", reason.c_str());
    return UPDATE_Fail(UPDATE_PKG_SIG_REFUSED, UPDATE_CAUSE_SIGNATURE_REFUSED, {reason.c_str()});
}

}  // namespace

// Returns 0 for a well-formed block, 1 for a blank one and -1 for anything else. The output is
// written only on 0, and the input must hold UPDATE_SIG_BLOCK_SIZE bytes.
int UPDATE_ReadSigBlock(const unsigned char *pucBlock, UPDATE_SIG_BLOCK_S *pstBlock)
{
    // The blank test comes first: a block of zeros would otherwise fail the magic comparison and
    // be reported as malformed instead of unsigned.
    if (AllZero(pucBlock, UPDATE_SIG_BLOCK_SIZE)) {
        return 1;
    }
    if (memcmp(pucBlock, UPDATE_SIG_MAGIC, UPDATE_SIG_MAGIC_SIZE) != 0 ||
        !AllZero(pucBlock + SIG_TAIL_OFFSET, UPDATE_SIG_BLOCK_SIZE - SIG_TAIL_OFFSET)) {
        return -1;
    }
    memcpy(pstBlock->aucKeyId, pucBlock + UPDATE_SIG_MAGIC_SIZE, UPDATE_SIG_KEY_ID_SIZE);
    memcpy(pstBlock->aucSig, pucBlock + UPDATE_SIG_MAGIC_SIZE + UPDATE_SIG_KEY_ID_SIZE, UPDATE_SIG_SIZE);
    return 0;
}

void UPDATE_WriteSigBlock(const UPDATE_SIG_BLOCK_S *pstBlock, unsigned char *pucBlock)
{
    // Clearing the whole block first leaves the tail zero; stale bytes there would make
    // UPDATE_ReadSigBlock reject the block.
    memset(pucBlock, 0, UPDATE_SIG_BLOCK_SIZE);
    memcpy(pucBlock, UPDATE_SIG_MAGIC, UPDATE_SIG_MAGIC_SIZE);
    memcpy(pucBlock + UPDATE_SIG_MAGIC_SIZE, pstBlock->aucKeyId, UPDATE_SIG_KEY_ID_SIZE);
    memcpy(pucBlock + UPDATE_SIG_MAGIC_SIZE + UPDATE_SIG_KEY_ID_SIZE, pstBlock->aucSig, UPDATE_SIG_SIZE);
}

int UPDATE_Sha256(const void *pvData, size_t ulLength, unsigned char *pucDigest)
{
    unsigned int uiLength = 0;
    return EVP_Digest(pvData, ulLength, pucDigest, &uiLength, EVP_sha256(), nullptr) == 1 &&
                   uiLength == UPDATE_SHA256_SIZE
               ? 0
               : -1;
}

// The id is the leading bytes of the SHA-256 of the raw public key. Being cut short, it can be
// shared by two keys, so it selects candidates and proves nothing by itself.
void UPDATE_KeyId(const unsigned char *pucKey, unsigned char *pucKeyId)
{
    unsigned char aucDigest[UPDATE_SHA256_SIZE] = {};
    (void)UPDATE_Sha256(pucKey, UPDATE_SIG_KEY_SIZE, aucDigest);
    memcpy(pucKeyId, aucDigest, UPDATE_SIG_KEY_ID_SIZE);
}

void UPDATE_FormatKeyId(const unsigned char *pucKeyId, char *pszText)
{
    for (size_t i = 0; i < UPDATE_SIG_KEY_ID_SIZE; ++i) {
        // Size 3 leaves room for two digits and the terminator, which the next round overwrites.
        // Bytes 0x0a, 0xff give "0a" at 0, then "ff" at 2, so "0aff". The buffer needs two
        // characters per id byte plus one.
        snprintf(pszText + 2 * i, 3, "%02x", pucKeyId[i]);
    }
}

// The signature covers this short message, the magic followed by the package digest, not the file
// itself. A signer must build the same bytes or verification fails.
void UPDATE_SigMessage(const unsigned char *pucDigest, unsigned char *pucMessage)
{
    memcpy(pucMessage, UPDATE_SIG_MAGIC, UPDATE_SIG_MAGIC_SIZE);
    memcpy(pucMessage + UPDATE_SIG_MAGIC_SIZE, pucDigest, UPDATE_SHA256_SIZE);
}

int UPDATE_VerifySig(const unsigned char *pucKey, const unsigned char *pucMessage, size_t ulLength,
                     const unsigned char *pucSig)
{
    UniquePkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pucKey, UPDATE_SIG_KEY_SIZE));
    UniqueMdCtx ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing; libcrypto also wants
    // the message in one EVP_DigestVerify call, without updates.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return -1;
    }
    // EVP_DigestVerify has separate results for a mismatch and for an error; anything but 1
    // becomes -1, so an error can't pass as a match.
    return EVP_DigestVerify(ctx.get(), pucSig, UPDATE_SIG_SIZE, pucMessage, ulLength) == 1 ? 0 : -1;
}

// Fills the head and the CRC, and the digest only when bDigest is set. On -1 the reason is set and
// the scan may be partly filled, so its contents must not be used.
int UPDATE_ScanPackage(int iFd, bool bDigest, UPDATE_PACKAGE_SCAN_S *pstScan, std::string *pReason)
{
    uint64_t ullFileSize = 0;
    if (UPDATE_CheckPackageFile(iFd, &ullFileSize, pReason) != 0) {
        return -1;
    }
    std::vector<unsigned char> buffer(UPDATE_PACKAGE_BUF_SIZE);
    size_t ulHead = 0;
    if (UPDATE_ReadRange(iFd, 0, UPDATE_PACKAGE_HEAD_SIZE, buffer.data(), buffer.size(),
                         [&](const unsigned char *pucData, size_t ulLength) {
                             // ulHead carries the write position between calls, so the head may
                             // come in pieces; its final value also exposes a file that ends
                             // early.
                             memcpy(pstScan->aucHead + ulHead, pucData, ulLength);
                             ulHead += ulLength;
                             return 0;
                         }) != 0 ||
        ulHead != UPDATE_PACKAGE_HEAD_SIZE) {
        *pReason = UPDATE_Format("the package's %u-byte head cannot be read", UPDATE_PACKAGE_HEAD_SIZE);
        return -1;
    }
    UniqueMdCtx ctx;
    if (bDigest) {
        ctx.reset(EVP_MD_CTX_new());
        unsigned char aucHead[UPDATE_PACKAGE_HEAD_SIZE];
        memcpy(aucHead, pstScan->aucHead, sizeof(aucHead));
        // The signature can't cover its own bytes, so the digest takes the block as zeros and
        // stays the same when the block is filled in. This is done on a copy because
        // UPDATE_VerifyPackageSig still needs the real block from aucHead.
        memset(aucHead + UPDATE_SIG_BLOCK_OFFSET, 0, UPDATE_SIG_BLOCK_SIZE);
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
            EVP_DigestUpdate(ctx.get(), aucHead, sizeof(aucHead)) != 1) {
            *pReason = "SHA-256 is not available";
            return -1;
        }
    }
    // Each chunk of the data area meets the CRC and the hash while it is
    // still in the cache: one read of the file for both.
    uint32_t ulCrc = 0xFFFFFFFFu;
    // Reading starts behind the head: the CRC covers just the data area, while the digest has
    // already taken the head above.
    const int iRet = UPDATE_ReadRange(
        iFd, UPDATE_PACKAGE_HEAD_SIZE, UINT64_MAX, buffer.data(), buffer.size(),
        [&](const unsigned char *pucData, size_t ulLength) {
            ulCrc = UPDATE_CrcMpeg2(pucData, ulLength, ulCrc);
            // Without bDigest the context is null, and the short circuit keeps it from being used.
            // A hash failure returns 1, so the code below can tell it from a negative read error.
            return !bDigest || EVP_DigestUpdate(ctx.get(), pucData, ulLength) == 1 ? 0 : 1;
        });
    if (iRet != 0) {
        *pReason = iRet < 0 ? "the package cannot be read to its end" : "SHA-256 of the package failed";
        return -1;
    }
    pstScan->ulCrc = ulCrc;
    unsigned int uiLength = 0;
    if (bDigest && (EVP_DigestFinal_ex(ctx.get(), pstScan->aucDigest, &uiLength) != 1 ||
                    uiLength != UPDATE_SHA256_SIZE)) {
        *pReason = "SHA-256 of the package failed";
        return -1;
    }
    return 0;
}

// Needs a scan made with bDigest set. For a well-formed block pstBlock is filled whatever the
// verdict, so the caller can name the key.
int UPDATE_VerifyPackageSig(const UPDATE_PACKAGE_SCAN_S *pstScan, const unsigned char (*paucKeys)[UPDATE_SIG_KEY_SIZE],
                            size_t ulKeyCount, UPDATE_SIG_BLOCK_S *pstBlock)
{
    const int iBlock = UPDATE_ReadSigBlock(pstScan->aucHead + UPDATE_SIG_BLOCK_OFFSET, pstBlock);
    if (iBlock != 0) {
        return iBlock == 1 ? UPDATE_SIG_UNSIGNED : UPDATE_SIG_MALFORMED;
    }
    unsigned char aucMessage[UPDATE_SIG_MESSAGE_SIZE];
    UPDATE_SigMessage(pstScan->aucDigest, aucMessage);
    // Stays the verdict when no key has the block's id, also for an empty key list.
    int iVerdict = UPDATE_SIG_UNKNOWN_KEY;
    // Key ids are short: every key that has the block's id is tried.
    for (size_t i = 0; i < ulKeyCount; ++i) {
        unsigned char aucKeyId[UPDATE_SIG_KEY_ID_SIZE];
        UPDATE_KeyId(paucKeys[i], aucKeyId);
        if (memcmp(aucKeyId, pstBlock->aucKeyId, sizeof(aucKeyId)) != 0) {
            continue;
        }
        if (UPDATE_VerifySig(paucKeys[i], aucMessage, sizeof(aucMessage), pstBlock->aucSig) == 0) {
            return UPDATE_SIG_VALID;
        }
        // A failed match is remembered but doesn't end the loop, since a later key with the same
        // id may still verify.
        iVerdict = UPDATE_SIG_BAD;
    }
    return iVerdict;
}

const char *UPDATE_SigVerdictText(int iVerdict)
{
    switch (iVerdict) {
    case UPDATE_SIG_VALID:
        return "valid";
    case UPDATE_SIG_UNSIGNED:
        return "not signed";
    case UPDATE_SIG_MALFORMED:
        return "no valid signature block";
    case UPDATE_SIG_UNKNOWN_KEY:
        return "signed by an unknown key";
    default:
        return "does not match: changed after signing";
    }
}

void UPDATE_LogTrustedKeys()
{
    const size_t ulCount = UPDATE_TrustedKeyCount();
    if (ulCount == 0) {
        UPDATE_LOG_FILE("package signatures: not required (no trusted key built in)");
        return;
    }
    std::string ids;
    for (size_t i = 0; i < ulCount; ++i) {
        unsigned char aucKeyId[UPDATE_SIG_KEY_ID_SIZE];
        UPDATE_KeyId(UPDATE_TrustedKeys()[i], aucKeyId);
        ids += (i == 0 ? "" : ", ") + KeyIdText(aucKeyId);
    }
    if (UPDATE_DowngradeAllowed()) {
        UPDATE_LOG_FILE("package signatures: required, trusted key ids: %s; lab build (UPDATE_ALLOW_DOWNGRADE): -f "
                        "and 'T' versions may go back, no rollback floor",
                        ids.c_str());
    } else {
        UPDATE_LOG_FILE("package signatures: required, trusted key ids: %s", ids.c_str());
    }
}

int UPDATE_CheckPackage(const char *pszBinFile, uint32_t ulCrcNum, bool bCheckCrc, const char *pszVersionInfo,
                        const char *pszCompatList, char *pszFloor)
{
    char szFloor[UPDATE_FLOOR_SIZE] = {};
    // A caller that doesn't want the floor gets a local buffer, so the field is still checked
    // below.
    if (pszFloor == nullptr) {
        pszFloor = szFloor;
    }
    pszFloor[0] = '\0';
    // With no trusted key built in, the signature isn't looked at: the CRC is checked on request
    // and the floor stays empty.
    if (UPDATE_TrustedKeyCount() == 0) {
        if (!bCheckCrc) {
            return 0;
        }
        return UPDATE_CheckCrc(ulCrcNum, pszBinFile) == 0 ? 0 : UPDATE_PKG_CRC_BAD;
    }
    std::string reason;
    auto stScan = std::make_unique<UPDATE_PACKAGE_SCAN_S>();
    UniqueFd fd(UPDATE_OpenPackage(pszBinFile));
    if (!fd) {
        reason = UPDATE_Format("%s cannot be opened: %s", pszBinFile, strerror(errno));
    }
    // When the open failed, the short circuit skips the scan and keeps the reason set above.
    if (!fd || UPDATE_ScanPackage(fd.get(), true, stScan.get(), &reason) != 0) {
        return Refused(reason);
    }
    fd.reset();
    UPDATE_SIG_BLOCK_S stBlock = {};
    const int iVerdict = UPDATE_VerifyPackageSig(stScan.get(), UPDATE_TrustedKeys(), UPDATE_TrustedKeyCount(), &stBlock);
    if (iVerdict != UPDATE_SIG_VALID) {
        return Refused(RefusalText(iVerdict, stBlock));
    }
    // Ties the head the caller read earlier to the one just verified. A caller passing
    // pszVersionInfo must pass pszCompatList too.
    if (pszVersionInfo != nullptr &&
        (memcmp(stScan->aucHead, pszVersionInfo, UPDATE_VERSION_INFO_SIZE) != 0 ||
         memcmp(stScan->aucHead + UPDATE_VERSION_INFO_SIZE, pszCompatList, UPDATE_COMPAT_LIST_SIZE) != 0)) {
        return Refused("the package changed after its head was read");
    }
    UPDATE_LOG_FILE("package signature valid: key %s", KeyIdText(stBlock.aucKeyId).c_str());
    // Read only after the verdict, from the scanned head, so the floor is a value the signature
    // covers.
    if (UPDATE_ReadFloorField(stScan->aucHead + UPDATE_FLOOR_OFFSET, pszFloor) != 0) {
        return Refused(UPDATE_Format("the rollback floor at offset %u is not a version", UPDATE_FLOOR_OFFSET));
    }
    if (!bCheckCrc) {
        return 0;
    }
    UPDATE_LOG_FILE("Read head crc: %u, count file crc: %u.", ulCrcNum, stScan->ulCrc);
    // A CRC mismatch has its own code and doesn't go through Refused, as the signature was valid.
    return ulCrcNum == stScan->ulCrc ? 0 : UPDATE_PKG_CRC_BAD;
}
