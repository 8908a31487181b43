// Signing keys and signatures of the package tool: keygen, sign, the
// signature of create --key and the key checks of verify --key. The
// signature is checked by the package module's own verification, the one
// the updater runs.
#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/util.h"
#include "pkgtool_internal.h"

namespace {

struct BioFree {
    void operator()(BIO *pstBio) const { BIO_free(pstBio); }
};
using UniqueBio = std::unique_ptr<BIO, BioFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX *pstCtx) const { EVP_MD_CTX_free(pstCtx); }
};

// The PEM text that a write into a memory BIO produced.
std::string BioText(BIO *pstBio)
{
    char *pszData = nullptr;
    long lLength = BIO_get_mem_data(pstBio, &pszData);
    return lLength > 0 ? std::string(pszData, static_cast<size_t>(lLength)) : std::string();
}

bool IsEd25519(EVP_PKEY *pstKey)
{
    return pstKey != nullptr && EVP_PKEY_get_base_id(pstKey) == EVP_PKEY_ED25519;
}

bool RawPublic(EVP_PKEY *pstKey, unsigned char *pucRaw)
{
    size_t ulLength = UPDATE_SIG_KEY_SIZE;
    return EVP_PKEY_get_raw_public_key(pstKey, pucRaw, &ulLength) == 1 && ulLength == UPDATE_SIG_KEY_SIZE;
}

std::string KeyIdOf(const unsigned char *pucRaw)
{
    unsigned char aucId[UPDATE_SIG_KEY_ID_SIZE];
    UPDATE_KeyId(pucRaw, aucId);
    char szId[UPDATE_KEY_ID_TEXT_SIZE];
    UPDATE_FormatKeyId(aucId, szId);
    return szId;
}

}  // namespace

bool PKGTOOL_SIGNING_KEY::Load(const char *pszPath, std::string *pReason)
{
    UniqueBio bio(BIO_new_file(pszPath, "r"));
    if (!bio) {
        *pReason = UPDATE_Format("cannot read the private key %s: %s", pszPath, strerror(errno));
        return false;
    }
    m_key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!IsEd25519(m_key.get()) || !RawPublic(m_key.get(), m_aucPublic)) {
        *pReason = UPDATE_Format("%s is not an Ed25519 private key in PEM form", pszPath);
        m_key.reset();
        return false;
    }
    return true;
}

std::string PKGTOOL_SIGNING_KEY::KeyId() const
{
    return KeyIdOf(m_aucPublic);
}

bool PKGTOOL_SIGNING_KEY::Sign(int iFd, std::string *pReason) const
{
    auto stScan = std::make_unique<UPDATE_PACKAGE_SCAN_S>();
    char szReason[160] = {};
    if (UPDATE_ScanPackage(iFd, true, stScan.get(), szReason, sizeof(szReason)) != 0) {
        *pReason = szReason;
        return false;
    }
    const char *pszList = reinterpret_cast<const char *>(stScan->aucHead + UPDATE_VERSION_INFO_SIZE);
    if (strnlen(pszList, UPDATE_COMPAT_LIST_SIZE) > UPDATE_SIGNED_COMPAT_MAX_LEN) {
        *pReason = UPDATE_Format("the board list runs into the signature block at offset %u: a signed package's "
                                 "list has at most %u characters",
                                 UPDATE_SIG_BLOCK_OFFSET, UPDATE_SIGNED_COMPAT_MAX_LEN);
        return false;
    }
    // The CRC is part of what is signed: a package whose CRC does not hold
    // is not signed.
    char szVersion[UPDATE_VERSION_INFO_SIZE];
    memcpy(szVersion, stScan->aucHead, sizeof(szVersion));
    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_ParseVersionInfo(szVersion, &stFields);
    if (stFields.szCrcSum[0] == '\0' || stFields.ulCrcNum != stScan->ulCrc) {
        *pReason = UPDATE_Format("CRC mismatch: the head gives %s, the data area has 0x%08X; not signed",
                                 stFields.szCrcSum, stScan->ulCrc);
        return false;
    }
    unsigned char aucMessage[UPDATE_SIG_MESSAGE_SIZE];
    UPDATE_SigMessage(stScan->aucDigest, aucMessage);
    UPDATE_SIG_BLOCK_S stBlock = {};
    UPDATE_KeyId(m_aucPublic, stBlock.aucKeyId);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    size_t ulSig = sizeof(stBlock.aucSig);
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), stBlock.aucSig, &ulSig, aucMessage, sizeof(aucMessage)) != 1 ||
        ulSig != UPDATE_SIG_SIZE) {
        *pReason = "the signature cannot be made";
        return false;
    }
    unsigned char aucBlock[UPDATE_SIG_BLOCK_SIZE];
    UPDATE_WriteSigBlock(&stBlock, aucBlock);
    if (pwrite(iFd, aucBlock, sizeof(aucBlock), UPDATE_SIG_BLOCK_OFFSET) != static_cast<ssize_t>(sizeof(aucBlock))) {
        *pReason = UPDATE_Format("cannot write the signature block: %s", strerror(errno));
        return false;
    }
    return true;
}

bool PKGTOOL_LoadPublicKey(const char *pszPath, unsigned char *pucRaw, std::string *pReason)
{
    UniqueBio bio(BIO_new_file(pszPath, "r"));
    if (!bio) {
        *pReason = UPDATE_Format("cannot read the public key %s: %s", pszPath, strerror(errno));
        return false;
    }
    PKGTOOL_PKEY key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!IsEd25519(key.get()) || !RawPublic(key.get(), pucRaw)) {
        *pReason = UPDATE_Format("%s is not an Ed25519 public key in PEM form", pszPath);
        return false;
    }
    return true;
}

PKGTOOL_SIG_VIEW_S PKGTOOL_SignatureOf(const UPDATE_PACKAGE_HEAD_S &stHead)
{
    const unsigned char *pucBlock =
        reinterpret_cast<const unsigned char *>(stHead.szCompatList) + (UPDATE_SIG_BLOCK_OFFSET - UPDATE_VERSION_INFO_SIZE);
    UPDATE_SIG_BLOCK_S stBlock = {};
    PKGTOOL_SIG_VIEW_S stView = {UPDATE_ReadSigBlock(pucBlock, &stBlock), "", ""};
    if (stView.iBlock == 0) {
        char szId[UPDATE_KEY_ID_TEXT_SIZE];
        UPDATE_FormatKeyId(stBlock.aucKeyId, szId);
        stView.keyId = szId;
        stView.text = "key " + stView.keyId + " (" UPDATE_SIG_MAGIC " block at offset 1920)";
    } else {
        stView.text = stView.iBlock == 1 ? "none (unsigned)" : "none (the bytes at offset 1920 are not a signature block)";
    }
    return stView;
}

bool PKGTOOL_VerifySignature(int iFd, const std::vector<std::string> &keyPaths, uint32_t *pulCrc, int *piVerdict,
                             std::string *pReason)
{
    std::unique_ptr<unsigned char[][UPDATE_SIG_KEY_SIZE]> keys(new unsigned char[keyPaths.size()][UPDATE_SIG_KEY_SIZE]);
    for (size_t i = 0; i < keyPaths.size(); ++i) {
        if (!PKGTOOL_LoadPublicKey(keyPaths[i].c_str(), keys[i], pReason)) {
            return false;
        }
    }
    auto stScan = std::make_unique<UPDATE_PACKAGE_SCAN_S>();
    char szReason[160] = {};
    if (UPDATE_ScanPackage(iFd, true, stScan.get(), szReason, sizeof(szReason)) != 0) {
        *pReason = szReason;
        return false;
    }
    UPDATE_SIG_BLOCK_S stBlock = {};
    *piVerdict = UPDATE_VerifyPackageSig(stScan.get(), keys.get(), keyPaths.size(), &stBlock);
    *pulCrc = stScan->ulCrc;
    return true;
}

int PKGTOOL_RunKeygen(int argc, char *argv[])
{
    if (argc != 2) {
        PKGTOOL_Fail("keygen needs PRIVATE and PUBLIC");
        return 2;
    }
    const char *pszPrivate = argv[0];
    const char *pszPublic = argv[1];
    PKGTOOL_PKEY key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    UniqueBio privatePem(BIO_new(BIO_s_mem()));
    UniqueBio publicPem(BIO_new(BIO_s_mem()));
    if (!key || !privatePem || !publicPem ||
        PEM_write_bio_PrivateKey(privatePem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_PUBKEY(publicPem.get(), key.get()) != 1) {
        PKGTOOL_Fail("cannot make an Ed25519 key pair");
        return 1;
    }
    // The private key never replaces a file, and nobody else may read it.
    UniqueFd fd(open(pszPrivate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        PKGTOOL_Fail("cannot create the private key %s: %s", pszPrivate, strerror(errno));
        return 1;
    }
    const std::string privateText = BioText(privatePem.get());
    const std::string publicText = BioText(publicPem.get());
    std::string reason;
    PKGTOOL_OUTPUT out;
    bool bDone = fchmod(fd.get(), 0600) == 0 &&
                 UPDATE_FullWrite(fd.get(), privateText.data(), privateText.size()) ==
                     static_cast<ssize_t>(privateText.size()) &&
                 fsync(fd.get()) == 0;
    if (!bDone) {
        reason = UPDATE_Format("cannot write the private key %s: %s", pszPrivate, strerror(errno));
    } else {
        bDone = out.Open(pszPublic, &reason) &&
                UPDATE_FullWrite(out.Fd(), publicText.data(), publicText.size()) ==
                    static_cast<ssize_t>(publicText.size()) &&
                out.Commit(&reason);
        if (!bDone && reason.empty()) {
            reason = UPDATE_Format("cannot write the public key %s: %s", pszPublic, strerror(errno));
        }
    }
    if (!bDone) {
        // No half pair is left behind.
        (void)unlink(pszPrivate);
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    unsigned char aucRaw[UPDATE_SIG_KEY_SIZE];
    if (RawPublic(key.get(), aucRaw)) {
        printf("key id %s\n", KeyIdOf(aucRaw).c_str());
    }
    return 0;
}

bool PKGTOOL_CheckFloor(const std::string &floor, const char *pszPub, std::string *pReason)
{
    unsigned char aucField[UPDATE_FLOOR_SIZE] = {};
    char szFloor[UPDATE_FLOOR_SIZE];
    memcpy(aucField, floor.data(), std::min(floor.size(), sizeof(aucField)));
    if (floor.empty() || floor.size() >= UPDATE_FLOOR_SIZE || UPDATE_ReadFloorField(aucField, szFloor) != 0) {
        *pReason = UPDATE_Format("bad --floor %s: expected a public version of at most %u characters", floor.c_str(),
                                 UPDATE_FLOOR_SIZE - 1);
        return false;
    }
    int iOrder = 0;
    if (ver_cmp_CompareStrict(pszPub, szFloor, &iOrder) != 0 || iOrder < 0) {
        *pReason = UPDATE_Format("the rollback floor %s is above the package's public version %s, or not comparable "
                                 "with it",
                                 szFloor, pszPub);
        return false;
    }
    return true;
}

std::string PKGTOOL_FloorText(const UPDATE_PACKAGE_HEAD_S &stHead)
{
    char szFloor[UPDATE_FLOOR_SIZE];
    if (UPDATE_ReadFloorField(reinterpret_cast<const unsigned char *>(stHead.szFloor), szFloor) != 0) {
        return "not a version (the bytes at offset 4068)";
    }
    return szFloor[0] == '\0' ? "none" : szFloor;
}

int PKGTOOL_RunSign(int argc, char *argv[])
{
    const char *pszKey = nullptr;
    const char *pszFloor = nullptr;
    const char *pszPath = nullptr;
    for (int i = 0; i < argc; ++i) {
        const bool bValue = i + 1 < argc && (strcmp(argv[i], "--key") == 0 || strcmp(argv[i], "--floor") == 0);
        if (bValue) {
            (strcmp(argv[i], "--key") == 0 ? pszKey : pszFloor) = argv[i + 1];
            ++i;
        } else if (pszPath == nullptr && argv[i][0] != '-') {
            pszPath = argv[i];
        } else {
            pszKey = nullptr;
            break;
        }
    }
    if (pszKey == nullptr || pszPath == nullptr) {
        PKGTOOL_Fail("sign needs --key PRIVATE [--floor VERSION] FILE");
        return 2;
    }
    PKGTOOL_SIGNING_KEY key;
    std::string reason;
    if (!key.Load(pszKey, &reason)) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    PKGTOOL_PACKAGE_S stPkg;
    if (!PKGTOOL_LoadPackage(pszPath, &stPkg, &reason)) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    if (pszFloor != nullptr && !PKGTOOL_CheckFloor(pszFloor, stPkg.stFields.szPub, &reason)) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 2;
    }
    // The signed package is written beside the old one and renamed over it:
    // what is signed is the copy's own bytes.
    PKGTOOL_OUTPUT out;
    std::vector<unsigned char> buffer(UPDATE_PACKAGE_BUF_SIZE);
    constexpr int WRITE_FAILED = 1;
    int iRet = -1;
    if (out.Open(pszPath, &reason)) {
        iRet = UPDATE_ReadRange(stPkg.fd.get(), 0, UINT64_MAX, buffer.data(), buffer.size(),
                                [&](const unsigned char *pucData, size_t ulLength) {
                                    return UPDATE_FullWrite(out.Fd(), pucData, ulLength) ==
                                                   static_cast<ssize_t>(ulLength)
                                               ? 0
                                               : WRITE_FAILED;
                                });
        if (iRet != 0) {
            reason = UPDATE_Format("cannot copy %s: %s", pszPath, strerror(errno));
        }
    }
    unsigned char aucFloor[UPDATE_FLOOR_SIZE] = {};
    if (iRet == 0 && pszFloor != nullptr) {
        memcpy(aucFloor, pszFloor, strlen(pszFloor));
        if (pwrite(out.Fd(), aucFloor, sizeof(aucFloor), UPDATE_FLOOR_OFFSET) != static_cast<ssize_t>(sizeof(aucFloor))) {
            reason = UPDATE_Format("cannot write the rollback floor: %s", strerror(errno));
            iRet = -1;
        }
    }
    if (iRet != 0 || !key.Sign(out.Fd(), &reason) || !out.Commit(&reason)) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    printf("%s: signed by key %s\n", pszPath, key.KeyId().c_str());
    return 0;
}
