// The data-area CRC of the package tool on two threads: each reads and
// checks one half of the data area, and the two CRCs are joined by the
// algebra of the CRC (the first half's register carried across the length
// of the second half).
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/io.h"
#include "common/log.h"
#include "common/util.h"
#include "package/package.h"
#include "package/package_internal.h"

namespace {

// a * b mod P, polynomials of degree below 32 with bit i the coefficient of
// x^i.
uint32_t MulMod(uint32_t a, uint32_t b)
{
    uint32_t r = 0;
    for (int i = 31; i >= 0; --i) {
        r = UPDATE_CrcShiftBit(r);
        if (((a >> i) & 1u) != 0) {
            r ^= b;
        }
    }
    return r;
}

// x^k mod P.
uint32_t XPowMod(uint64_t ullK)
{
    uint32_t ulResult = 1;
    uint32_t ulBase = 2;  // x
    for (; ullK != 0; ullK >>= 1) {
        if ((ullK & 1u) != 0) {
            ulResult = MulMod(ulResult, ulBase);
        }
        ulBase = MulMod(ulBase, ulBase);
    }
    return ulResult;
}

// The CRC register from *pulCrc over [ullFrom, ullTo) of the file, through a
// 256 KiB buffer of this thread's own, counting the bytes read into
// *pullDone; pfnShow, when set, is told the count of both threads after each
// chunk. 0, or -1 on a read error or a file that ends early.
int CrcRange(int iFd, uint64_t ullFrom, uint64_t ullTo, uint32_t *pulCrc, std::atomic<uint64_t> *pullDone,
             const UPDATE_CRC_PROGRESS_FN *pfnShow)
{
    std::vector<unsigned char> buffer(UPDATE_PACKAGE_BUF_SIZE);
    uint32_t ulCrc = *pulCrc;
    uint64_t ullRead = 0;
    int iRet = UPDATE_ReadRange(
        iFd, ullFrom, ullTo - ullFrom, buffer.data(), buffer.size(),
        [&](const unsigned char *pucData, size_t ulLength) {
            ulCrc = UPDATE_CrcMpeg2(pucData, ulLength, ulCrc);
            const uint64_t ullDone = pullDone->fetch_add(ulLength) + ulLength;
            if (pfnShow != nullptr && *pfnShow) {
                (*pfnShow)(ullDone);
            }
            return 0;
        },
        &ullRead);
    if (iRet != 0 || ullRead != ullTo - ullFrom) {
        return -1;
    }
    *pulCrc = ulCrc;
    return 0;
}

}  // namespace

int UPDATE_CountCrcTwoThreads(int iFd, uint32_t *pulCrc, const UPDATE_CRC_PROGRESS_FN &fnShow)
{
    std::string reason;
    uint64_t ullSize = 0;
    if (UPDATE_CheckPackageFile(iFd, &ullSize, &reason) != 0) {
        UPDATE_PRINT("%s", reason.c_str());
        return -1;
    }
    const uint64_t ullStart = UPDATE_PACKAGE_HEAD_SIZE;
    if (ullSize <= ullStart) {
        *pulCrc = 0xFFFFFFFFu;  // no data area: the CRC of nothing
        return 0;
    }
    // The second half starts on a buffer boundary, so both read whole chunks.
    uint64_t ullMid = ullStart + (ullSize - ullStart) / 2;
    ullMid -= (ullMid - ullStart) % UPDATE_PACKAGE_BUF_SIZE;

    // Only this thread shows the progress: the other one only counts.
    std::atomic<uint64_t> ullDone{0};
    uint32_t ulSecond = 0;
    int iSecond = 0;
    std::thread second([&] { iSecond = CrcRange(iFd, ullMid, ullSize, &ulSecond, &ullDone, nullptr); });
    uint32_t ulFirst = 0xFFFFFFFFu;
    const int iFirst = CrcRange(iFd, ullStart, ullMid, &ulFirst, &ullDone, &fnShow);
    second.join();
    if (iFirst != 0 || iSecond != 0) {
        UPDATE_PRINT("read head file failed!");
        return -1;
    }
    if (fnShow) {
        fnShow(ullDone.load());
    }
    // The register after both halves: the second half's own CRC from 0, plus
    // the first half's register moved across the second half's bits.
    *pulCrc = ulSecond ^ MulMod(ulFirst, XPowMod(8 * (ullSize - ullMid)));
    return 0;
}
