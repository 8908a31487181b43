// Throughput of the package CRC over a package in the page cache: pkgtool's
// verify (UPDATE_CountCrcTwoThreads) and the updater's UPDATE_CountCrc against
// a plain read loop with the same 256 KiB buffer, and the portable method
// against the one-table CRC.
//
// Usage: crc_bench [SIZE_MIB [DIR]]   (default 256 MiB in /tmp)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/io.h"
#include "common/util.h"
#include "package/package.h"
#include "package/package_internal.h"

namespace {

using CrcFn = uint32_t (*)(const void *, size_t, uint32_t);

// The loop of UPDATE_CountCrc with a chosen CRC routine (nullptr: read only).
uint32_t ReadLoop(int iFd, CrcFn pfnCrc)
{
    std::vector<unsigned char> buffer(UPDATE_PACKAGE_BUF_SIZE);
    lseek(iFd, UPDATE_PACKAGE_HEAD_SIZE, SEEK_SET);
    uint32_t ulCrc = 0xFFFFFFFFu;
    ssize_t lGot;
    while ((lGot = read(iFd, buffer.data(), buffer.size())) > 0) {
        if (pfnCrc != nullptr) {
            ulCrc = pfnCrc(buffer.data(), static_cast<size_t>(lGot), ulCrc);
        } else {
            ulCrc ^= buffer[0];  // keep the read from being dropped
        }
    }
    return ulCrc;
}

uint32_t CountCrc(int iFd, CrcFn)
{
    uint32_t ulCrc = 0;
    if (UPDATE_CountCrc(iFd, &ulCrc) != 0) {
        fprintf(stderr, "UPDATE_CountCrc failed\n");
        exit(1);
    }
    return ulCrc;
}

uint32_t CountCrcTwoThreads(int iFd, CrcFn)
{
    uint32_t ulCrc = 0;
    if (UPDATE_CountCrcTwoThreads(iFd, &ulCrc) != 0) {
        fprintf(stderr, "UPDATE_CountCrcTwoThreads failed\n");
        exit(1);
    }
    return ulCrc;
}

// UPDATE_CrcMpeg2 alone over one 256 KiB buffer that stays in the cache: the
// bound that the CRC puts on UPDATE_CountCrc.
double CacheMiBs(std::vector<unsigned char> &buffer)
{
    double dBest = 0;
    for (int iRound = 0; iRound < 5; ++iRound) {
        uint32_t ulCrc = 0xFFFFFFFFu;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i) {
            ulCrc = UPDATE_CrcMpeg2(buffer.data(), buffer.size(), ulCrc);
        }
        double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        buffer[0] = static_cast<unsigned char>(ulCrc);
        dBest = std::max(dBest, 1000 * 0.25 / dSeconds);
    }
    return dBest;
}

struct Result {
    double dSeconds;
    uint32_t ulCrc;
};

// One way of reading the package and its best time.
struct Way {
    uint32_t (*pfnRun)(int, CrcFn);
    CrcFn pfnCrc;
    int iRounds;
    Result best;
};

// The ways take turns, round after round, so that each ratio compares times
// taken side by side under the same load; the best round of each counts.
void Measure(int iFd, std::vector<Way *> ways)
{
    for (Way *pWay : ways) {
        pWay->best = {1e30, 0};
    }
    for (int iRound = 0;; ++iRound) {
        bool bAny = false;
        for (Way *pWay : ways) {
            if (iRound >= pWay->iRounds) {
                continue;
            }
            bAny = true;
            auto start = std::chrono::steady_clock::now();
            uint32_t ulCrc = pWay->pfnRun(iFd, pWay->pfnCrc);
            double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (dSeconds < pWay->best.dSeconds) {
                pWay->best = {dSeconds, ulCrc};
            }
        }
        if (!bAny) {
            return;
        }
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    size_t ulMiB = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
    std::string dir = argc > 2 ? argv[2] : "/tmp";
    if (ulMiB == 0) {
        fprintf(stderr, "usage: crc_bench [SIZE_MIB [DIR]]\n");
        return 2;
    }
    std::string path = dir + "/crc_bench-XXXXXX";
    UniqueFd fd(mkstemp(&path[0]));
    if (!fd) {
        perror("mkstemp");
        return 1;
    }
    unlink(path.c_str());

    // A head and ulMiB MiB of data that no compressor or zero page shortcut
    // makes cheaper.
    std::vector<unsigned char> chunk(1 << 20);
    uint64_t ullState = 0x9E3779B97F4A7C15ull;
    std::vector<unsigned char> head(UPDATE_PACKAGE_HEAD_SIZE);
    if (write(fd.get(), head.data(), head.size()) != static_cast<ssize_t>(head.size())) {
        perror("write");
        return 1;
    }
    for (size_t i = 0; i < ulMiB; ++i) {
        for (unsigned char &ucByte : chunk) {
            ullState = ullState * 6364136223846793005ull + 1442695040888963407ull;
            ucByte = static_cast<unsigned char>(ullState >> 56);
        }
        if (write(fd.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            perror("write");
            return 1;
        }
    }
    ReadLoop(fd.get(), nullptr);  // into the page cache

    const int iRounds = 9;
    Way wayRead = {ReadLoop, nullptr, iRounds, {}};
    Way wayCount = {CountCrc, nullptr, iRounds, {}};
    Way wayVerify = {CountCrcTwoThreads, nullptr, iRounds, {}};
    Way wayPortable = {ReadLoop, UPDATE_CrcMpeg2Portable, 3, {}};
    Way wayTable = {ReadLoop, UPDATE_CrcMpeg2ByteTable, 2, {}};
    Measure(fd.get(), {&wayRead, &wayVerify, &wayCount, &wayPortable, &wayTable});
    const Result &read = wayRead.best, &count = wayCount.best, &verify = wayVerify.best;
    const Result &portable = wayPortable.best, &table = wayTable.best;
    if (count.ulCrc != portable.ulCrc || count.ulCrc != table.ulCrc || count.ulCrc != verify.ulCrc) {
        fprintf(stderr, "CRC disagreement: %08X %08X %08X %08X\n", count.ulCrc, portable.ulCrc, table.ulCrc,
                verify.ulCrc);
        return 1;
    }

    std::vector<unsigned char> buffer(chunk.begin(), chunk.begin() + UPDATE_PACKAGE_BUF_SIZE);
    double dCacheMiBs = CacheMiBs(buffer);

    double dMiB = static_cast<double>(ulMiB);
    printf("package data area: %zu MiB in the page cache, 256 KiB buffer, best of %d rounds\n", ulMiB, iRounds);
    printf("carry-less multiply path: %s\n", UPDATE_CrcMpeg2HasFastPath() ? "in use" : "not available");
    printf("%-44s %9.1f MiB/s\n", "plain read loop", dMiB / read.dSeconds);
    printf("%-44s %9.1f MiB/s\n", "pkgtool verify (read and check on two threads)", dMiB / verify.dSeconds);
    printf("%-44s %9.1f MiB/s\n", "UPDATE_CountCrc (the updater, one thread)", dMiB / count.dSeconds);
    printf("%-44s %9.1f MiB/s\n", "read + portable method", dMiB / portable.dSeconds);
    printf("%-44s %9.1f MiB/s\n", "read + byte table", dMiB / table.dSeconds);
    printf("%-44s %9.1f MiB/s\n", "UPDATE_CrcMpeg2 alone, in cache", dCacheMiBs);
    // Lines for bench/run: "figure NAME RATIO".
    printf("figure verify_vs_read %.3f\n", read.dSeconds / verify.dSeconds);
    printf("figure countcrc_vs_read %.3f\n", read.dSeconds / count.dSeconds);
    printf("figure portable_vs_table %.3f\n", table.dSeconds / portable.dSeconds);
    printf("CRC-32/MPEG-2: 0x%08X\n", count.ulCrc);
    return 0;
}
