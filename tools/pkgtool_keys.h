// The package tool's keys: signing packages, reading public keys, the
// signature block of a package, its verification with the package module's
// own check, and the keys an updater binary trusts.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "package/package.h"

struct PKGTOOL_PKEY_FREE {
    void operator()(EVP_PKEY *pstKey) const { EVP_PKEY_free(pstKey); }
};
using PKGTOOL_PKEY = std::unique_ptr<EVP_PKEY, PKGTOOL_PKEY_FREE>;
// A raw Ed25519 public key.
using PKGTOOL_RAW_KEY = std::array<unsigned char, UPDATE_SIG_KEY_SIZE>;

// An Ed25519 private key (PEM) that signs packages.
class PKGTOOL_SIGNING_KEY {
public:
    bool Load(const char *pszPath, std::string *pReason);
    std::string KeyId() const;
    // Signs the package open read-write at iFd in place: its board list must
    // end before the block and its CRC must hold; the block is then written
    // over bytes 1920 to 2047.
    bool Sign(int iFd, std::string *pReason) const;

private:
    PKGTOOL_PKEY m_key;
    unsigned char m_aucPublic[UPDATE_SIG_KEY_SIZE] = {};
};

// A new Ed25519 key pair as PEM texts, with the key id.
bool PKGTOOL_NewKeyPair(std::string *pPrivatePem, std::string *pPublicPem, std::string *pKeyId);
// The raw 32 bytes of an Ed25519 public key file (PEM).
bool PKGTOOL_LoadPublicKey(const char *pszPath, PKGTOOL_RAW_KEY *pKey, std::string *pReason);
// The raw keys of public key files.
bool PKGTOOL_LoadPublicKeys(const std::vector<std::string> &paths, std::vector<PKGTOOL_RAW_KEY> *pKeys,
                            std::string *pReason);
// A key's id as the updater prints it (16 hexadecimal digits).
std::string PKGTOOL_KeyIdOf(const unsigned char *pucRaw);

// What the 128 bytes at offset 1920 of a package hold, for list and verify:
// iBlock as UPDATE_ReadSigBlock gives it, the key id of a block, and a
// phrase ("key ... (PKGSIG01 block at offset 1920)", "none (unsigned)", ...).
struct PKGTOOL_SIG_VIEW_S {
    int iBlock;
    std::string keyId;
    std::string text;
};
PKGTOOL_SIG_VIEW_S PKGTOOL_SignatureOf(const UPDATE_PACKAGE_HEAD_S &stHead);
// A rollback floor for a package of public version pszPub: a version of the
// grammar that fits the head's field and is not above pszPub. true, or
// false with the reason.
bool PKGTOOL_CheckFloor(const std::string &floor, const char *pszPub, std::string *pReason);
// The head's floor field as text: the floor, "none", or a note that the
// bytes are not a floor.
std::string PKGTOOL_FloorText(const UPDATE_PACKAGE_HEAD_S &stHead);
// The signature of an open package against raw public keys, from one read
// that also gives the data-area CRC: true with the verdict
// (UPDATE_SIG_VERDICT_E), or false with the reason when the file cannot be
// read.
bool PKGTOOL_VerifySignature(int iFd, const std::vector<PKGTOOL_RAW_KEY> &keys, uint32_t *pulCrc, int *piVerdict,
                             std::string *pReason);

// What an updater binary trusts, from the trust record its build embedded
// (UPDATE_TRUST_RECORD_MAGIC): the raw keys, and whether it lets a package
// go below its version (the build's UPDATE_ALLOW_DOWNGRADE).
struct PKGTOOL_UPDATER_TRUST_S {
    std::vector<PKGTOOL_RAW_KEY> keys;
    bool bAllowDowngrade = false;
};
bool PKGTOOL_ReadUpdaterTrust(const char *pszPath, PKGTOOL_UPDATER_TRUST_S *pstTrust, std::string *pReason);
// The same from the bytes of a binary: false when they hold no record.
bool PKGTOOL_ReadTrustRecord(const unsigned char *pucBytes, size_t ulLength, PKGTOOL_UPDATER_TRUST_S *pstTrust);
