/*
 * Checks the CRC routines against published check values, against a bit-by-bit calculation and
 * against themselves when the data comes in pieces. The MPEG-2 variants, including those the host
 * offers, are gathered once into a shared list, and the tests walk that list so that a new variant
 * is covered without further code. Test data comes from a seeded generator, so a failure can be
 * repeated.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "package/package.h"
#include "package/package_internal.h"

namespace {

using CrcFn = uint32_t (*)(const void *, size_t, uint32_t);

struct NamedCrc {
    const char *pszName;
    CrcFn pfn;
};

// Every method of this build that this host runs.
std::vector<NamedCrc> Mpeg2Methods()
{
    std::vector<NamedCrc> methods = {
        {"bitwise", UPDATE_CrcMpeg2Bitwise},
        {"byte table", UPDATE_CrcMpeg2ByteTable},
        {"portable", UPDATE_CrcMpeg2Portable},
        {"UPDATE_CrcMpeg2", UPDATE_CrcMpeg2},
    };
    // Room for eight host methods; the capacity is passed along and must match the array. Only the
    // returned number of entries is read.
    UPDATE_CRC_METHOD_S astHost[8];
    size_t ulCount = UPDATE_CrcMpeg2HostMethods(astHost, 8);
    for (size_t i = 0; i < ulCount; ++i) {
        methods.push_back({astHost[i].pszName, astHost[i].pfnCrc});
    }
    return methods;
}

// Filled during static initialisation, before main runs, so the functions it calls must not depend
// on anything a test sets up.
const std::vector<NamedCrc> g_astMpeg2 = Mpeg2Methods();

std::vector<unsigned char> RandomBytes(size_t ulLength, unsigned uSeed)
{
    std::mt19937 gen(uSeed);
    std::vector<unsigned char> data(ulLength);
    for (auto &ucByte : data) {
        // Keeps the low eight bits of each 32-bit draw. The standard fixes the generator's
        // sequence, so a seed gives the same bytes on every platform.
        ucByte = static_cast<unsigned char>(gen());
    }
    return data;
}

TEST(CrcMpeg2, CheckValues)
{
    EXPECT_GE(g_astMpeg2.size(), 4u);
    for (const NamedCrc &crc : g_astMpeg2) {
        SCOPED_TRACE(crc.pszName);
        EXPECT_EQ(crc.pfn("123456789", 9, 0xFFFFFFFFu), 0x0376E6E7u);
        // No data returns the running value untouched, which is what makes chaining possible.
        EXPECT_EQ(crc.pfn("", 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
    }
    EXPECT_EQ(UPDATE_Crc32(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(UPDATE_Crc32(0, "", 0), 0u);
}

// Every method, at every length around the step sizes and at odd start
// addresses, equals the bitwise definition.
TEST(CrcMpeg2, EveryMethodMatchesTheDefinition)
{
    // The seven spare bytes leave room for the highest start: 3 + 4096 = 4099 of 4103.
    std::vector<unsigned char> data = RandomBytes(4096 + 7, 1);
    const size_t aulLengths[] = {1,   3,   7,   8,   9,   15,  16,  17,  31,  63,   64,   65,  127, 128,
                                 129, 191, 192, 255, 256, 257, 511, 512, 513, 767, 768, 1000, 1041, 4096};
    for (size_t ulStart = 0; ulStart < 4; ++ulStart) {
        for (size_t ulLength : aulLengths) {
            uint32_t ulWant = UPDATE_CrcMpeg2Bitwise(data.data() + ulStart, ulLength, 0xFFFFFFFFu);
            for (const NamedCrc &crc : g_astMpeg2) {
                EXPECT_EQ(crc.pfn(data.data() + ulStart, ulLength, 0xFFFFFFFFu), ulWant)
                    << crc.pszName << " start " << ulStart << " length " << ulLength;
            }
        }
    }
}

TEST(CrcMpeg2, ChunksEqualOnePass)
{
    std::vector<unsigned char> data = RandomBytes(300000, 2);
    uint32_t ulWhole = UPDATE_CrcMpeg2Bitwise(data.data(), data.size(), 0xFFFFFFFFu);
    const size_t aulChunks[] = {1, 5, 64, 100, 4096, 262144};
    for (size_t ulChunk : aulChunks) {
        uint32_t ulCrc = 0xFFFFFFFFu;
        for (size_t ulPos = 0; ulPos < data.size(); ulPos += ulChunk) {
            // Each result becomes the next start value. The last piece is usually shorter: with
            // chunks of 262144 the second holds 37856 bytes.
            ulCrc = UPDATE_CrcMpeg2(data.data() + ulPos, std::min(ulChunk, data.size() - ulPos), ulCrc);
        }
        EXPECT_EQ(ulCrc, ulWhole) << "chunk " << ulChunk;
    }
}

TEST(Crc32, ChainsAndMatchesZlibDefinition)
{
    std::vector<unsigned char> data = RandomBytes(10000, 3);
    uint32_t ulWhole = UPDATE_Crc32(0, data.data(), data.size());
    // Unlike the MPEG-2 routines, this one starts from 0 and takes a finished CRC to continue; the
    // all-ones start and final inversion stay inside it.
    uint32_t ulChained = UPDATE_Crc32(UPDATE_Crc32(0, data.data(), 1234), data.data() + 1234, data.size() - 1234);
    EXPECT_EQ(ulChained, ulWhole);
    // Reflected polynomial 0xEDB88320, initial value and final XOR all ones.
    uint32_t ulRef = 0xFFFFFFFFu;
    for (unsigned char ucByte : data) {
        ulRef ^= ucByte;
        for (int iBit = 0; iBit < 8; ++iBit) {
            ulRef = (ulRef & 1) != 0 ? (ulRef >> 1) ^ 0xEDB88320u : ulRef >> 1;
        }
    }
    EXPECT_EQ(ulWhole, ~ulRef);
}

}  // namespace
