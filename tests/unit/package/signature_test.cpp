#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/io.h"
#include "package/package.h"
#include "package_test_support.h"
#include "signature_test_support.h"

namespace {

std::string Hex(const unsigned char *pucData, size_t ulLength)
{
    std::string text;
    char szByte[3];
    for (size_t i = 0; i < ulLength; ++i) {
        snprintf(szByte, sizeof(szByte), "%02x", pucData[i]);
        text += szByte;
    }
    return text;
}

std::vector<unsigned char> FromHex(const std::string &hex)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

const unsigned char *Bytes(const std::string &text)
{
    return reinterpret_cast<const unsigned char *>(text.data());
}

// A small package as the packer writes it (its CRC text matching its data
// area), unsigned.
std::string PlainPackage(std::string data = std::string(5000, 'k') + "program")
{
    RawPackage pkg;
    pkg.data = std::move(data);
    pkg.version = "INNER$tag$V2.00.R12$" + std::to_string(static_cast<int32_t>(DataCrc(pkg.data)));
    pkg.compat = "BOARD$DVC-M430";
    pkg.ulFileCount = 9;
    pkg.entries.resize(9);
    pkg.entries[3] = Entry("uImage.bin", 5000, 4096);
    return pkg.Bytes();
}

class PackageSignature : public ::testing::Test {
protected:
    // The scan of bytes written as a package file.
    UPDATE_PACKAGE_SCAN_S Scan(const std::string &bytes, int *piRet = nullptr)
    {
        WriteFile(m_path, bytes);
        UniqueFd fd(UPDATE_OpenPackage(m_path.c_str()));
        auto stScan = std::make_unique<UPDATE_PACKAGE_SCAN_S>();
        std::string reason;
        const int iRet = UPDATE_ScanPackage(fd.get(), true, stScan.get(), &reason);
        if (piRet != nullptr) {
            *piRet = iRet;
        } else {
            EXPECT_EQ(iRet, 0) << reason;
        }
        return *stScan;
    }

    TempDir m_dir;
    std::string m_path = m_dir / "Program.bin";
};

// The key id and the signature scheme against the published Ed25519 test
// vector (RFC 8032, test 2): plain Ed25519 over the message, nothing hashed
// in front of it.
TEST_F(PackageSignature, KeyIdAndSchemeFollowThePublishedVector)
{
    const std::vector<unsigned char> key = FromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    std::vector<unsigned char> sig = FromHex(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    unsigned char aucKeyId[UPDATE_SIG_KEY_ID_SIZE];
    UPDATE_KeyId(key.data(), aucKeyId);
    char szId[UPDATE_KEY_ID_TEXT_SIZE];
    UPDATE_FormatKeyId(aucKeyId, szId);
    EXPECT_STREQ(szId, "39f713d0a644253f");  // the first 8 bytes of SHA-256 of the raw key

    const unsigned char ucMessage = 0x72;
    EXPECT_EQ(UPDATE_VerifySig(key.data(), &ucMessage, 1, sig.data()), 0);
    const unsigned char ucOther = 0x73;
    EXPECT_EQ(UPDATE_VerifySig(key.data(), &ucOther, 1, sig.data()), -1);
    sig[63] ^= 1;
    EXPECT_EQ(UPDATE_VerifySig(key.data(), &ucMessage, 1, sig.data()), -1);
}

TEST_F(PackageSignature, BlockReader)
{
    UPDATE_SIG_BLOCK_S stBlock = {};
    for (size_t i = 0; i < UPDATE_SIG_KEY_ID_SIZE; ++i) {
        stBlock.aucKeyId[i] = static_cast<unsigned char>(0xA0 + i);
    }
    for (size_t i = 0; i < UPDATE_SIG_SIZE; ++i) {
        stBlock.aucSig[i] = static_cast<unsigned char>(i + 1);
    }
    unsigned char aucBlock[UPDATE_SIG_BLOCK_SIZE];
    UPDATE_WriteSigBlock(&stBlock, aucBlock);
    const std::string block(reinterpret_cast<char *>(aucBlock), sizeof(aucBlock));
    ASSERT_EQ(block.substr(0, 8), "PKGSIG01");
    EXPECT_EQ(Hex(aucBlock + 8, 8), "a0a1a2a3a4a5a6a7");
    EXPECT_EQ(aucBlock[16], 1);
    EXPECT_EQ(aucBlock[79], 64);
    EXPECT_EQ(block.substr(80), std::string(48, '\0'));

    struct Case {
        const char *pszWhat;
        std::string block;
        int iWant;
    } astCases[] = {
        {"a block", block, 0},
        {"all zero (unsigned)", std::string(128, '\0'), 1},
        {"another magic", std::string("PKGSIG02") + block.substr(8), -1},
        {"a byte in the zero tail", block.substr(0, 127) + "x", -1},
        {"the end of a long board list", std::string(60, 'B') + std::string(68, '\0'), -1},
        {"zero but one byte", std::string(127, '\0') + "\x01", -1},
    };
    for (const Case &c : astCases) {
        UPDATE_SIG_BLOCK_S stRead = {};
        EXPECT_EQ(UPDATE_ReadSigBlock(Bytes(c.block), &stRead), c.iWant) << c.pszWhat;
        if (c.iWant == 0) {
            EXPECT_EQ(memcmp(&stRead, &stBlock, sizeof(stRead)), 0) << c.pszWhat;
        }
    }
}

// The digest covers every byte of the file but the 128 bytes of the block,
// which count as zero; the scan's CRC is the data area's, read in the same
// pass.
TEST_F(PackageSignature, SignedRange)
{
    const std::string plain = PlainPackage();
    const UPDATE_PACKAGE_SCAN_S stBase = Scan(plain);
    unsigned char aucWant[UPDATE_SHA256_SIZE];
    ASSERT_EQ(UPDATE_Sha256(plain.data(), plain.size(), aucWant), 0);  // the block is zero already
    EXPECT_EQ(Hex(stBase.aucDigest, 32), Hex(aucWant, 32));
    EXPECT_EQ(stBase.ulCrc, DataCrc(plain.substr(UPDATE_PACKAGE_HEAD_SIZE)));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(stBase.aucHead), 4096), plain.substr(0, 4096));

    // Inside the block: the digest stays.
    for (size_t ulAt : {1920u, 1927u, 1990u, 2047u}) {
        std::string bytes = plain;
        bytes[ulAt] = 'x';
        EXPECT_EQ(Hex(Scan(bytes).aucDigest, 32), Hex(stBase.aucDigest, 32)) << ulAt;
    }
    // Everywhere else, the head included: the digest changes.
    const size_t aulOutside[] = {
        0,      // inner version
        30,     // crcSum text
        300,    // board list
        1919,   // last byte before the block
        2048,   // file count
        2052 + 3 * 144 + 128,  // an entry's length
        4095,   // last byte of the head
        4096,   // first byte of the data area
        plain.size() - 1,
    };
    for (size_t ulAt : aulOutside) {
        std::string bytes = plain;
        bytes[ulAt] ^= 0x01;
        EXPECT_NE(Hex(Scan(bytes).aucDigest, 32), Hex(stBase.aucDigest, 32)) << ulAt;
    }
    // A byte appended is signed too.
    EXPECT_NE(Hex(Scan(plain + "x").aucDigest, 32), Hex(stBase.aucDigest, 32));
    // Larger than one buffer: the chunks join into the digest of the whole.
    std::string big = plain + std::string(3 * UPDATE_PACKAGE_BUF_SIZE + 17, 'd');
    ASSERT_EQ(UPDATE_Sha256(big.data(), big.size(), aucWant), 0);
    const UPDATE_PACKAGE_SCAN_S stBig = Scan(big);
    EXPECT_EQ(Hex(stBig.aucDigest, 32), Hex(aucWant, 32));
    EXPECT_EQ(stBig.ulCrc, DataCrc(big.substr(UPDATE_PACKAGE_HEAD_SIZE)));

    int iRet = 0;
    Scan(plain.substr(0, 4095), &iRet);
    EXPECT_EQ(iRet, -1) << "a file shorter than the head";
}

TEST_F(PackageSignature, Verdicts)
{
    const TestKey keyA, keyB, keyC;
    unsigned char aaucTrusted[2][UPDATE_SIG_KEY_SIZE];
    memcpy(aaucTrusted[0], keyA.Public(), UPDATE_SIG_KEY_SIZE);
    memcpy(aaucTrusted[1], keyB.Public(), UPDATE_SIG_KEY_SIZE);

    const std::string plain = PlainPackage();
    const std::string byA = keyA.Sign(plain);
    std::string pubEdited = byA;
    pubEdited.replace(pubEdited.find("V2.00.R12"), 9, "V9.00.R12");
    std::string dataEdited = byA;
    dataEdited[5000] = 'X';
    std::string blockZeroed = byA;
    blockZeroed.replace(UPDATE_SIG_BLOCK_OFFSET, UPDATE_SIG_BLOCK_SIZE, std::string(UPDATE_SIG_BLOCK_SIZE, '\0'));
    std::string sigFlipped = byA;
    sigFlipped[UPDATE_SIG_BLOCK_OFFSET + 40] ^= 0x10;
    std::string idOfB = byA;
    idOfB.replace(UPDATE_SIG_BLOCK_OFFSET + 8, 8, reinterpret_cast<const char *>(keyB.KeyId()), 8);
    // The data area changed and its CRC text fixed up, the block kept.
    std::string crcFixedUp = PlainPackage(std::string(5000, 'X') + "program");
    crcFixedUp.replace(UPDATE_SIG_BLOCK_OFFSET, UPDATE_SIG_BLOCK_SIZE, byA, UPDATE_SIG_BLOCK_OFFSET,
                       UPDATE_SIG_BLOCK_SIZE);

    struct Case {
        const char *pszWhat;
        std::string bytes;
        size_t ulKeys;
        int iWant;
    } astCases[] = {
        {"signed by the first key", byA, 2, UPDATE_SIG_VALID},
        {"signed by the second key", keyB.Sign(plain), 2, UPDATE_SIG_VALID},
        {"re-signed over another block", keyB.Sign(byA), 2, UPDATE_SIG_VALID},
        {"unsigned", plain, 2, UPDATE_SIG_UNSIGNED},
        {"signed by a third key", keyC.Sign(plain), 2, UPDATE_SIG_UNKNOWN_KEY},
        {"signed, no key trusted", byA, 0, UPDATE_SIG_UNKNOWN_KEY},
        {"public version edited", pubEdited, 2, UPDATE_SIG_BAD},
        {"data area changed", dataEdited, 2, UPDATE_SIG_BAD},
        {"data area changed, CRC fixed up", crcFixedUp, 2, UPDATE_SIG_BAD},
        {"block zeroed", blockZeroed, 2, UPDATE_SIG_UNSIGNED},
        {"signature bit flipped", sigFlipped, 2, UPDATE_SIG_BAD},
        {"key id of another trusted key", idOfB, 2, UPDATE_SIG_BAD},
    };
    for (const Case &c : astCases) {
        const UPDATE_PACKAGE_SCAN_S stScan = Scan(c.bytes);
        UPDATE_SIG_BLOCK_S stBlock = {};
        EXPECT_EQ(UPDATE_VerifyPackageSig(&stScan, aaucTrusted, c.ulKeys, &stBlock), c.iWant) << c.pszWhat;
    }
}

// Without a key built in, the device's check is the CRC check of old: a
// check without the CRC reads nothing, a signature block is not looked at.
TEST_F(PackageSignature, DeviceCheckWithoutKeys)
{
    if (UPDATE_TrustedKeyCount() != 0) {
        GTEST_SKIP() << "this build holds trusted keys";
    }
    const TestKey key;
    const std::string plain = PlainPackage();
    const uint32_t ulCrc = DataCrc(plain.substr(UPDATE_PACKAGE_HEAD_SIZE));
    struct Case {
        const char *pszWhat;
        std::string bytes;
        bool bCheckCrc;
        int iWant;
    } astCases[] = {
        {"unsigned", plain, true, 0},
        {"signed", key.Sign(plain), true, 0},
        {"garbage in the block", plain.substr(0, 1920) + std::string(128, 'g') + plain.substr(2048), true, 0},
        {"data changed", plain.substr(0, 5000) + "X" + plain.substr(5001), true, UPDATE_PKG_CRC_BAD},
        {"data changed, CRC not asked for", plain.substr(0, 5000) + "X" + plain.substr(5001), false, 0},
    };
    for (const Case &c : astCases) {
        WriteFile(m_path, c.bytes);
        EXPECT_EQ(UPDATE_CheckPackage(m_path.c_str(), ulCrc, c.bCheckCrc), c.iWant) << c.pszWhat;
    }
    EXPECT_EQ(UPDATE_CheckPackage((m_dir / "missing.bin").c_str(), ulCrc, false), 0);
}

}  // namespace
