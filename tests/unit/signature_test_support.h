// Signing keys and a signer for the signature tests, through libcrypto as
// the package tool signs.
#pragma once

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

#include "package/package.h"

class TestKey {
public:
    TestKey() : m_pstKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free)
    {
        size_t ulLength = UPDATE_SIG_KEY_SIZE;
        EVP_PKEY_get_raw_public_key(m_pstKey.get(), m_aucPublic, &ulLength);
        UPDATE_KeyId(m_aucPublic, m_aucKeyId);
    }
    const unsigned char *Public() const { return m_aucPublic; }
    const unsigned char *KeyId() const { return m_aucKeyId; }

    // The 128-byte block of this key over a package's bytes: SHA-256 of the
    // bytes with the block zeroed, behind the magic, signed.
    std::string Block(std::string bytes) const
    {
        std::memset(&bytes[UPDATE_SIG_BLOCK_OFFSET], 0, UPDATE_SIG_BLOCK_SIZE);
        unsigned char aucDigest[UPDATE_SHA256_SIZE];
        UPDATE_Sha256(bytes.data(), bytes.size(), aucDigest);
        unsigned char aucMessage[UPDATE_SIG_MESSAGE_SIZE];
        UPDATE_SigMessage(aucDigest, aucMessage);
        UPDATE_SIG_BLOCK_S stBlock = {};
        std::memcpy(stBlock.aucKeyId, m_aucKeyId, sizeof(stBlock.aucKeyId));
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        size_t ulSig = UPDATE_SIG_SIZE;
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_pstKey.get());
        EVP_DigestSign(ctx.get(), stBlock.aucSig, &ulSig, aucMessage, sizeof(aucMessage));
        unsigned char aucBlock[UPDATE_SIG_BLOCK_SIZE];
        UPDATE_WriteSigBlock(&stBlock, aucBlock);
        return std::string(reinterpret_cast<char *>(aucBlock), sizeof(aucBlock));
    }
    // The package's bytes with this key's block in place.
    std::string Sign(std::string bytes) const
    {
        return bytes.replace(UPDATE_SIG_BLOCK_OFFSET, UPDATE_SIG_BLOCK_SIZE, Block(bytes));
    }

private:
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> m_pstKey;
    unsigned char m_aucPublic[UPDATE_SIG_KEY_SIZE] = {};
    unsigned char m_aucKeyId[UPDATE_SIG_KEY_ID_SIZE] = {};
};
