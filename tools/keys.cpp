// Signing keys and signatures of the package tool, and the keys an updater
// binary trusts. A signature is checked by the package module's own
// verification, the one the updater runs.
#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/io.h"
#include "common/log.h"
#include "common/util.h"
#include "pkgtool_keys.h"

namespace {

struct BioFree {
    void operator()(BIO *pstBio) const { BIO_free(pstBio); }
};
using UniqueBio = std::unique_ptr<BIO, BioFree>;

// Frees the digest context on every way out of Sign, the failing ones included.
struct MdCtxFree {
    void operator()(EVP_MD_CTX *pstCtx) const { EVP_MD_CTX_free(pstCtx); }
};

// The PEM text that a write into a memory BIO produced.
std::string BioText(BIO *pstBio)
{
    // The pointer received here leads into the BIO's own buffer, so the text is copied into a
    // string before the caller's BIO is freed. An empty BIO gives an empty string.
    char *pszData = nullptr;
    long lLength = BIO_get_mem_data(pstBio, &pszData);
    return lLength > 0 ? std::string(pszData, static_cast<size_t>(lLength)) : std::string();
}

bool IsEd25519(EVP_PKEY *pstKey)
{
    // The null test lets callers hand over the result of a PEM read directly, even when that read
    // failed.
    return pstKey != nullptr && EVP_PKEY_get_base_id(pstKey) == EVP_PKEY_ED25519;
}

bool RawPublic(EVP_PKEY *pstKey, unsigned char *pucRaw)
{
    // Goes in as the room at pucRaw and comes back as the length written, so pucRaw must have
    // UPDATE_SIG_KEY_SIZE bytes and any other length counts as failure.
    size_t ulLength = UPDATE_SIG_KEY_SIZE;
    return EVP_PKEY_get_raw_public_key(pstKey, pucRaw, &ulLength) == 1 && ulLength == UPDATE_SIG_KEY_SIZE;
}

}  // namespace

// Derives the binary id from the raw public key, then formats it as text. Sign puts the same
// binary id into the block, so the text from here can be compared with the one PKGTOOL_SignatureOf
// shows.
std::string PKGTOOL_KeyIdOf(const unsigned char *pucRaw)
{
    unsigned char aucId[UPDATE_SIG_KEY_ID_SIZE];
    UPDATE_KeyId(pucRaw, aucId);
    char szId[UPDATE_KEY_ID_TEXT_SIZE];
    UPDATE_FormatKeyId(aucId, szId);
    return szId;
}


// Must succeed before KeyId or Sign is used: it fills both m_key and the raw public key those two
// read. A file that opens but holds no Ed25519 key also drops a key loaded earlier.
bool PKGTOOL_SIGNING_KEY::Load(const char *pszPath, std::string *pReason)
{
    UniqueBio bio(BIO_new_file(pszPath, "r"));
    if (!bio) {
        *pReason = UPDATE_Format("cannot read the private key %s: %s", pszPath, strerror(errno));
        return false;
    }
    // With no callback given, OpenSSL's default one asks for the passphrase on the terminal if the
    // PEM is encrypted.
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
    return PKGTOOL_KeyIdOf(m_aucPublic);
}

// Scans the package, checks that it may be signed, signs a message built from the scan's digest
// and writes the block in place. The write is the last step, so a refusal before it leaves the
// file as it was. iFd must be open for reading and writing.
bool PKGTOOL_SIGNING_KEY::Sign(int iFd, std::string *pReason) const
{
    auto stScan = std::make_unique<UPDATE_PACKAGE_SCAN_S>();
    if (UPDATE_ScanPackage(iFd, true, stScan.get(), pReason) != 0) {
        return false;
    }
    const char *pszList = reinterpret_cast<const char *>(stScan->aucHead + UPDATE_VERSION_INFO_SIZE);
    // The signature block lies inside the board list's field, so a longer list would have its tail
    // overwritten by the block. strnlen keeps the count within the field when the list has no
    // terminator.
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
    // A head without CRC text is refused by itself, whatever number the parse left in ulCrcNum.
    if (stFields.szCrcSum[0] == '\0' || stFields.ulCrcNum != stScan->ulCrc) {
        *pReason = UPDATE_Format("CRC mismatch: the head gives %s, the data area has 0x%08X; not signed",
                                 stFields.szCrcSum, stScan->ulCrc);
        return false;
    }
    unsigned char aucMessage[UPDATE_SIG_MESSAGE_SIZE];
    UPDATE_SigMessage(stScan->aucDigest, aucMessage);
    UPDATE_SIG_BLOCK_S stBlock = {};
    // Names the signing key in the block, from the public half that Load stored.
    UPDATE_KeyId(m_aucPublic, stBlock.aucKeyId);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    size_t ulSig = sizeof(stBlock.aucSig);
    // Ed25519 does its own hashing, so no digest is named here and the message is signed in one
    // call instead of being fed in pieces. ulSig goes in as the room in aucSig and comes back as
    // the length made.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), stBlock.aucSig, &ulSig, aucMessage, sizeof(aucMessage)) != 1 ||
        ulSig != UPDATE_SIG_SIZE) {
        *pReason = "the signature cannot be made";
        return false;
    }
    unsigned char aucBlock[UPDATE_SIG_BLOCK_SIZE];
    UPDATE_WriteSigBlock(&stBlock, aucBlock);
    // pwrite puts the block at its fixed offset without moving the descriptor's file position. A
    // short write counts as failure.
    if (pwrite(iFd, aucBlock, sizeof(aucBlock), UPDATE_SIG_BLOCK_OFFSET) != static_cast<ssize_t>(sizeof(aucBlock))) {
        *pReason = UPDATE_Format("cannot write the signature block: %s", strerror(errno));
        return false;
    }
    return true;
}

// Makes both PEM texts in memory and touches no file. The three results are assigned only after
// every step has succeeded, so a failure leaves the caller's strings unchanged. No cipher is
// passed, so the private PEM is not encrypted.
bool PKGTOOL_NewKeyPair(std::string *pPrivatePem, std::string *pPublicPem, std::string *pKeyId)
{
    PKGTOOL_PKEY key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    UniqueBio privatePem(BIO_new(BIO_s_mem()));
    UniqueBio publicPem(BIO_new(BIO_s_mem()));
    unsigned char aucRaw[UPDATE_SIG_KEY_SIZE];
    if (!key || !privatePem || !publicPem ||
        PEM_write_bio_PrivateKey(privatePem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_PUBKEY(publicPem.get(), key.get()) != 1 || !RawPublic(key.get(), aucRaw)) {
        return false;
    }
    *pPrivatePem = BioText(privatePem.get());
    *pPublicPem = BioText(publicPem.get());
    *pKeyId = PKGTOOL_KeyIdOf(aucRaw);
    return true;
}

// The key at pKey is meaningful only when this returns true.
bool PKGTOOL_LoadPublicKey(const char *pszPath, PKGTOOL_RAW_KEY *pKey, std::string *pReason)
{
    UniqueBio bio(BIO_new_file(pszPath, "r"));
    if (!bio) {
        *pReason = UPDATE_Format("cannot read the public key %s: %s", pszPath, strerror(errno));
        return false;
    }
    PKGTOOL_PKEY key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!IsEd25519(key.get()) || !RawPublic(key.get(), pKey->data())) {
        *pReason = UPDATE_Format("%s is not an Ed25519 public key in PEM form", pszPath);
        return false;
    }
    return true;
}

// Appends to pKeys in the order of the paths and stops at the first bad one, so after a failure
// the keys read before it are still in the vector.
bool PKGTOOL_LoadPublicKeys(const std::vector<std::string> &paths, std::vector<PKGTOOL_RAW_KEY> *pKeys,
                            std::string *pReason)
{
    for (const std::string &path : paths) {
        PKGTOOL_RAW_KEY key;
        if (!PKGTOOL_LoadPublicKey(path.c_str(), &key, pReason)) {
            return false;
        }
        pKeys->push_back(key);
    }
    return true;
}

// Describes the block in the head without checking the signature; that takes
// PKGTOOL_VerifySignature. An iBlock of 0 means a block was read, 1 that the package is unsigned,
// and any other value that the bytes there are something else.
PKGTOOL_SIG_VIEW_S PKGTOOL_SignatureOf(const UPDATE_PACKAGE_HEAD_S &stHead)
{
    // The block's offset counts from the start of the package, while szCompatList begins after the
    // version info, so that size is subtracted to get the place within the list.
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

// True means only that the package could be scanned. Whether the signature holds is in *piVerdict,
// which the caller must examine; on false, neither *piVerdict nor *pulCrc is set.
bool PKGTOOL_VerifySignature(int iFd, const std::vector<PKGTOOL_RAW_KEY> &keys, uint32_t *pulCrc, int *piVerdict,
                             std::string *pReason)
{
    std::vector<unsigned char> raw;
    for (const PKGTOOL_RAW_KEY &key : keys) {
        // The verification takes one contiguous array of rows of UPDATE_SIG_KEY_SIZE bytes, so the
        // keys are laid end to end: key 1 starts at byte UPDATE_SIG_KEY_SIZE.
        raw.insert(raw.end(), key.begin(), key.end());
    }
    auto stScan = std::make_unique<UPDATE_PACKAGE_SCAN_S>();
    if (UPDATE_ScanPackage(iFd, true, stScan.get(), pReason) != 0) {
        return false;
    }
    UPDATE_SIG_BLOCK_S stBlock = {};
    const auto *paucKeys = reinterpret_cast<const unsigned char (*)[UPDATE_SIG_KEY_SIZE]>(raw.data());
    *piVerdict = UPDATE_VerifyPackageSig(stScan.get(), paucKeys, keys.size(), &stBlock);
    *pulCrc = stScan->ulCrc;
    return true;
}

bool PKGTOOL_ReadUpdaterTrust(const char *pszPath, PKGTOOL_UPDATER_TRUST_S *pstTrust, std::string *pReason)
{
    UniqueFd fd(open(pszPath, O_RDONLY | O_CLOEXEC));
    struct stat stStat = {};
    if (!fd || fstat(fd.get(), &stStat) != 0) {
        *pReason = UPDATE_Format("cannot read the updater %s: %s", pszPath, strerror(errno));
        return false;
    }
    // The size is taken only from a regular file; anything else gets an empty buffer, in which no
    // record can be found.
    std::vector<unsigned char> bytes(S_ISREG(stStat.st_mode) ? static_cast<size_t>(stStat.st_size) : 0);
    // A file that shrank after fstat gives fewer bytes than expected and is refused rather than
    // searched in part.
    if (UPDATE_FullRead(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        *pReason = UPDATE_Format("cannot read the updater %s: %s", pszPath, strerror(errno));
        return false;
    }
    if (PKGTOOL_ReadTrustRecord(bytes.data(), bytes.size(), pstTrust)) {
        return true;
    }
    *pReason = UPDATE_Format("%s holds no trust record: it is not an updater of this build's kind", pszPath);
    return false;
}

// Searches the raw bytes without interpreting the executable's format. pstTrust is written only
// when a record is accepted.
bool PKGTOOL_ReadTrustRecord(const unsigned char *pucBytes, size_t ulLength, PKGTOOL_UPDATER_TRUST_S *pstTrust)
{
    // The first well-formed record: the magic, a count, a policy of 0 or 1,
    // two zero bytes and room for the keys.
    static const char s_szMagic[] = UPDATE_TRUST_RECORD_MAGIC;
    const unsigned char *pucEnd = pucBytes + ulLength;
    for (const unsigned char *pucAt = pucBytes;;) {
        // The size less one leaves out the literal's terminating zero. When nothing is found, the
        // search returns pucEnd, so the remaining length is 0 and the next test ends the loop; the
        // same test stops a magic too close to the end before bytes 8 to 11 are read.
        pucAt = std::search(pucAt, pucEnd, s_szMagic, s_szMagic + sizeof(s_szMagic) - 1);
        if (pucEnd - pucAt < static_cast<ptrdiff_t>(UPDATE_TRUST_RECORD_HEAD_SIZE)) {
            return false;
        }
        const size_t ulCount = pucAt[8];
        // The count is limited before it is multiplied. A count of 2 needs the head and two keys'
        // bytes before pucEnd; a count of 0 is accepted and gives an empty key list.
        if (ulCount <= UPDATE_TRUST_RECORD_MAX_KEYS && pucAt[9] <= 1 && pucAt[10] == 0 && pucAt[11] == 0 &&
            static_cast<size_t>(pucEnd - pucAt) >= UPDATE_TRUST_RECORD_HEAD_SIZE + ulCount * UPDATE_SIG_KEY_SIZE) {
            pstTrust->bAllowDowngrade = pucAt[9] == 1;
            pstTrust->keys.resize(ulCount);
            for (size_t i = 0; i < ulCount; ++i) {
                memcpy(pstTrust->keys[i].data(), pucAt + UPDATE_TRUST_RECORD_HEAD_SIZE + i * UPDATE_SIG_KEY_SIZE,
                       UPDATE_SIG_KEY_SIZE);
            }
            return true;
        }
        // The magic can also stand in the binary as ordinary data, so a match that fails the
        // checks is passed by one byte and the search goes on.
        ++pucAt;
    }
}

// Accepts a floor that is not above the public version pszPub; a floor equal to it passes.
bool PKGTOOL_CheckFloor(const std::string &floor, const char *pszPub, std::string *pReason)
{
    unsigned char aucField[UPDATE_FLOOR_SIZE] = {};
    char szFloor[UPDATE_FLOOR_SIZE];
    // The field starts out zeroed and the copy is bounded, so an overlong floor cannot overrun it
    // before the next test refuses it. A floor that passes is shorter than the field and so keeps
    // a zero after it.
    memcpy(aucField, floor.data(), std::min(floor.size(), sizeof(aucField)));
    if (floor.empty() || floor.size() >= UPDATE_FLOOR_SIZE || UPDATE_ReadFloorField(aucField, szFloor) != 0) {
        *pReason = UPDATE_Format("bad --floor %s: expected a public version of at most %u characters", floor.c_str(),
                                 UPDATE_FLOOR_SIZE - 1);
        return false;
    }
    int iOrder = 0;
    // The comparison logs what it compared, a line for the device's console
    // and never for the tool's output.
    UniqueFile sink(fopen("/dev/null", "we"));
    // The console is a setting shared with the rest of the process. It is put back right after the
    // comparison, before sink closes, so the log never holds a closed stream. If /dev/null cannot
    // be opened, the line goes to stderr.
    FILE *pstPrevious = UPDATE_LogSetConsole(sink ? sink.get() : stderr);
    const int iCompared = ver_cmp_CompareStrict(pszPub, szFloor, &iOrder);
    UPDATE_LogSetConsole(pstPrevious);
    if (iCompared != 0 || iOrder < 0) {
        *pReason = UPDATE_Format("the rollback floor %s is above the package's public version %s, or not comparable "
                                 "with it",
                                 szFloor, pszPub);
        return false;
    }
    return true;
}

// Tells three cases apart: bytes that are no version, an empty field (no floor), and the floor
// itself.
std::string PKGTOOL_FloorText(const UPDATE_PACKAGE_HEAD_S &stHead)
{
    char szFloor[UPDATE_FLOOR_SIZE];
    if (UPDATE_ReadFloorField(reinterpret_cast<const unsigned char *>(stHead.szFloor), szFloor) != 0) {
        return "not a version (the bytes at offset 4068)";
    }
    return szFloor[0] == '\0' ? "none" : szFloor;
}
