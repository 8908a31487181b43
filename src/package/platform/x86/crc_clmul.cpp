// CRC-32/MPEG-2 on x86 hosts with a carry-less multiply: the bulk of a
// buffer is folded in 256-byte steps on 512-bit registers, 128-byte steps on
// 256-bit ones or 64-byte steps on 128-bit ones, whichever the host has; the
// portable method finishes the rest. Chosen at run time.
#include <immintrin.h>

#include "package/package.h"
#include "package/package_internal.h"

namespace {

constexpr uint32_t ShiftBit(uint32_t ulCrc)
{
    return UPDATE_CrcShiftBit(ulCrc);
}

// x^k mod P, the constants of the folding.
constexpr uint32_t XPowMod(int k)
{
    uint32_t ulRem = 1;
    for (int i = 0; i < k; ++i) {
        ulRem = ShiftBit(ulRem);
    }
    return ulRem;
}

// 16 bytes as a polynomial: bit i of the register is the coefficient of x^i.
__attribute__((target("pclmul,ssse3"))) inline __m128i LoadChunk(const unsigned char *pucData, __m128i mask)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pucData)), mask);
}

// X * x^(distance) folded back to 128 bits: kHi = x^(distance + 64) mod P in
// the low lane, kLo = x^distance mod P in the high lane.
__attribute__((target("pclmul,ssse3"))) inline __m128i Fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x01), _mm_clmulepi64_si128(x, k, 0x10));
}

// Processes a multiple of 64 bytes (at least 128) and returns the running
// CRC after them.
__attribute__((target("pclmul,ssse3"))) uint32_t CrcMpeg2Clmul(const unsigned char *pucData, size_t ulLength,
                                                             uint32_t ulCrc)
{
    const __m128i mask = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    constexpr long long K512 = XPowMod(512), K576 = XPowMod(512 + 64);
    constexpr long long K128 = XPowMod(128), K192 = XPowMod(128 + 64);
    const __m128i k512 = _mm_set_epi64x(K512, K576);
    const __m128i k128 = _mm_set_epi64x(K128, K192);

    __m128i x0 = LoadChunk(pucData, mask);
    __m128i x1 = LoadChunk(pucData + 16, mask);
    __m128i x2 = LoadChunk(pucData + 32, mask);
    __m128i x3 = LoadChunk(pucData + 48, mask);
    // The running CRC enters as the first four bytes' highest coefficients.
    x0 = _mm_xor_si128(x0, _mm_set_epi32(static_cast<int>(ulCrc), 0, 0, 0));
    for (size_t ulPos = 64; ulPos < ulLength; ulPos += 64) {
        x0 = _mm_xor_si128(Fold(x0, k512), LoadChunk(pucData + ulPos, mask));
        x1 = _mm_xor_si128(Fold(x1, k512), LoadChunk(pucData + ulPos + 16, mask));
        x2 = _mm_xor_si128(Fold(x2, k512), LoadChunk(pucData + ulPos + 32, mask));
        x3 = _mm_xor_si128(Fold(x3, k512), LoadChunk(pucData + ulPos + 48, mask));
    }
    __m128i x = _mm_xor_si128(Fold(x0, k128), x1);
    x = _mm_xor_si128(Fold(x, k128), x2);
    x = _mm_xor_si128(Fold(x, k128), x3);

    // The message is now congruent to these 128 bits; their CRC from 0 is the
    // running value.
    unsigned char aucRest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(aucRest), _mm_shuffle_epi8(x, mask));
    return UPDATE_CrcMpeg2Portable(aucRest, sizeof(aucRest), 0);
}

// The same folding on 256-bit registers: each half folds its own 16-byte
// stream, four registers take 128 bytes per step. Processes a multiple of
// 128 bytes (at least 256).
__attribute__((target("avx2,vpclmulqdq,pclmul"))) uint32_t CrcMpeg2Vclmul(const unsigned char *pucData,
                                                                          size_t ulLength, uint32_t ulCrc)
{
    constexpr int kAccs = 4;
    constexpr size_t STEP = 32 * kAccs;
    const __m256i mask = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6,
                                         7, 8, 9, 10, 11, 12, 13, 14, 15);
    constexpr long long KFAR = XPowMod(STEP * 8), KFAR64 = XPowMod(STEP * 8 + 64);
    const __m256i kFar = _mm256_set_epi64x(KFAR, KFAR64, KFAR, KFAR64);

    __m256i x[kAccs];
#pragma GCC unroll 16
    for (int i = 0; i < kAccs; ++i) {
        x[i] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(pucData + 32 * i)), mask);
    }
    x[0] = _mm256_xor_si256(x[0], _mm256_set_epi32(0, 0, 0, 0, static_cast<int>(ulCrc), 0, 0, 0));
    for (size_t ulPos = STEP; ulPos < ulLength; ulPos += STEP) {
    #pragma GCC unroll 16
    for (int i = 0; i < kAccs; ++i) {
            __m256i data = _mm256_shuffle_epi8(
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pucData + ulPos + 32 * i)), mask);
            x[i] = _mm256_xor_si256(
                _mm256_xor_si256(_mm256_clmulepi64_epi128(x[i], kFar, 0x01), _mm256_clmulepi64_epi128(x[i], kFar, 0x10)),
                data);
        }
    }

    constexpr long long K128 = XPowMod(128), K192 = XPowMod(128 + 64);
    const __m128i k128 = _mm_set_epi64x(K128, K192);
    __m128i acc = _mm256_castsi256_si128(x[0]);
    acc = _mm_xor_si128(Fold(acc, k128), _mm256_extracti128_si256(x[0], 1));
#pragma GCC unroll 16
    for (int i = 1; i < kAccs; ++i) {
        acc = _mm_xor_si128(Fold(acc, k128), _mm256_castsi256_si128(x[i]));
        acc = _mm_xor_si128(Fold(acc, k128), _mm256_extracti128_si256(x[i], 1));
    }
    unsigned char aucRest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(aucRest),
                     _mm_shuffle_epi8(acc, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
    return UPDATE_CrcMpeg2Portable(aucRest, sizeof(aucRest), 0);
}

// The same folding on 512-bit registers: each of the four 128-bit lanes of a
// register folds its own 16-byte stream, four registers take 256 bytes per
// step. Processes a multiple of 256 bytes (at least 512).
__attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul"))) uint32_t CrcMpeg2Vclmul512(
    const unsigned char *pucData, size_t ulLength, uint32_t ulCrc)
{
    constexpr int kAccs = 4;
    constexpr size_t STEP = 64 * kAccs;
    // Byte reversal in each lane (sets rather than broadcasts: GCC 12 warns on
    // the broadcast intrinsics' undefined start value).
    const __m512i mask = _mm512_set4_epi32(0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F);
    constexpr long long KFAR = XPowMod(STEP * 8), KFAR64 = XPowMod(STEP * 8 + 64);
    const __m512i kFar = _mm512_set4_epi64(KFAR, KFAR64, KFAR, KFAR64);

    __m512i x[kAccs];
#pragma GCC unroll 16
    for (int i = 0; i < kAccs; ++i) {
        x[i] = _mm512_shuffle_epi8(_mm512_loadu_si512(pucData + 64 * i), mask);
    }
    x[0] = _mm512_xor_si512(x[0], _mm512_castsi128_si512(_mm_set_epi32(static_cast<int>(ulCrc), 0, 0, 0)));
    for (size_t ulPos = STEP; ulPos < ulLength; ulPos += STEP) {
#pragma GCC unroll 16
        for (int i = 0; i < kAccs; ++i) {
            __m512i data = _mm512_shuffle_epi8(_mm512_loadu_si512(pucData + ulPos + 64 * i), mask);
            // hi * x^(distance + 64) ^ lo * x^distance ^ data in one three-way XOR.
            x[i] = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x[i], kFar, 0x01),
                                             _mm512_clmulepi64_epi128(x[i], kFar, 0x10), data, 0x96);
        }
    }

    constexpr long long K128 = XPowMod(128), K192 = XPowMod(128 + 64);
    const __m128i k128 = _mm_set_epi64x(K128, K192);
    __m128i aLanes[kAccs * 4];
    for (int i = 0; i < kAccs; ++i) {
        _mm512_storeu_si512(&aLanes[4 * i], x[i]);
    }
    __m128i acc = aLanes[0];
    for (int i = 1; i < kAccs * 4; ++i) {
        acc = _mm_xor_si128(Fold(acc, k128), aLanes[i]);
    }
    unsigned char aucRest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(aucRest),
                     _mm_shuffle_epi8(acc, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
    return UPDATE_CrcMpeg2Portable(aucRest, sizeof(aucRest), 0);
}

bool HostHasClmul()
{
    static const bool s_bHas = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return s_bHas;
}

bool HostHasVclmul()
{
    static const bool s_bHas = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
    return s_bHas;
}

bool HostHasVclmul512()
{
    static const bool s_bHas = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                               __builtin_cpu_supports("vpclmulqdq");
    return s_bHas;
}

// The folds from the widest down to iWidth bits (128, 256 or 512) over the
// bulk of a buffer: the length of the prefix they took.
size_t FoldBulk(const unsigned char *pucData, size_t ulLength, uint32_t *pulCrc, int iWidth)
{
    size_t ulDone = 0;
    if (iWidth >= 512 && ulLength >= 512 && HostHasVclmul512()) {
        ulDone = ulLength & ~static_cast<size_t>(255);
        *pulCrc = CrcMpeg2Vclmul512(pucData, ulDone, *pulCrc);
    }
    if (iWidth >= 256 && ulLength - ulDone >= 256 && HostHasVclmul()) {
        size_t ulBulk = (ulLength - ulDone) & ~static_cast<size_t>(127);
        *pulCrc = CrcMpeg2Vclmul(pucData + ulDone, ulBulk, *pulCrc);
        ulDone += ulBulk;
    }
    if (ulLength - ulDone >= 128 && HostHasClmul()) {
        size_t ulBulk = (ulLength - ulDone) & ~static_cast<size_t>(63);
        *pulCrc = CrcMpeg2Clmul(pucData + ulDone, ulBulk, *pulCrc);
        ulDone += ulBulk;
    }
    return ulDone;
}

template <int WIDTH>
uint32_t CrcMpeg2Width(const void *pvData, size_t ulLength, uint32_t ulCrc)
{
    const unsigned char *pucData = static_cast<const unsigned char *>(pvData);
    size_t ulDone = FoldBulk(pucData, ulLength, &ulCrc, WIDTH);
    return UPDATE_CrcMpeg2Portable(pucData + ulDone, ulLength - ulDone, ulCrc);
}

}  // namespace

bool UPDATE_CrcMpeg2HasFastPath()
{
    return HostHasClmul();
}

size_t UPDATE_CrcMpeg2Fast(const unsigned char *pucData, size_t ulLength, uint32_t *pulCrc)
{
    return FoldBulk(pucData, ulLength, pulCrc, 512);
}

size_t UPDATE_CrcMpeg2HostMethods(UPDATE_CRC_METHOD_S *pstMethods, size_t ulMax)
{
    const UPDATE_CRC_METHOD_S astAll[] = {
        {"carry-less multiply, 128-bit", CrcMpeg2Width<128>, HostHasClmul()},
        {"carry-less multiply, 256-bit", CrcMpeg2Width<256>, HostHasClmul() && HostHasVclmul()},
        {"carry-less multiply, 512-bit", CrcMpeg2Width<512>, HostHasClmul() && HostHasVclmul512()},
    };
    size_t ulCount = 0;
    for (const UPDATE_CRC_METHOD_S &stMethod : astAll) {
        if (stMethod.bAvailable && ulCount < ulMax) {
            pstMethods[ulCount++] = stMethod;
        }
    }
    return ulCount;
}
