// The device's CRC routine (the portable method) against the one-table
// method, built for the device and run under qemu-arm by bench/run:
//
//   crc_portable_bench speed           MiB/s of both over an 8 MiB buffer
//   crc_portable_bench once METHOD N   one pass of METHOD ("portable" or
//                                      "table", or "sha256": the SHA-256 of
//                                      libcrypto that the signature check
//                                      runs) over N bytes (at most 1 MiB),
//                                      for counting the instructions it runs
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "package/package.h"
#include "package/package_internal.h"

namespace {

using CrcFn = uint32_t (*)(const void *, size_t, uint32_t);

std::vector<unsigned char> Data(size_t ulSize)
{
    std::vector<unsigned char> data(ulSize);
    uint32_t ulState = 0x12345678u;
    for (unsigned char &ucByte : data) {
        ulState = ulState * 1103515245u + 12345u;
        ucByte = static_cast<unsigned char>(ulState >> 24);
    }
    return data;
}

double MiBs(CrcFn pfnCrc, const std::vector<unsigned char> &data, int iRounds, uint32_t *pulCrc)
{
    double dBest = 1e30;
    for (int i = 0; i < iRounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        *pulCrc = pfnCrc(data.data(), data.size(), 0xFFFFFFFFu);
        double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        dBest = dSeconds < dBest ? dSeconds : dBest;
    }
    return static_cast<double>(data.size()) / (1024.0 * 1024.0) / dBest;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && strcmp(argv[1], "speed") == 0) {
        std::vector<unsigned char> data = Data(8u << 20);
        uint32_t ulPortable = 0;
        uint32_t ulTable = 0;
        double dTable = 0;
        double dPortable = 0;
        for (int iTurn = 0; iTurn < 3; ++iTurn) {  // in turns, the best of each
            double d = MiBs(UPDATE_CrcMpeg2ByteTable, data, 1, &ulTable);
            dTable = d > dTable ? d : dTable;
            d = MiBs(UPDATE_CrcMpeg2Portable, data, 1, &ulPortable);
            dPortable = d > dPortable ? d : dPortable;
        }
        if (ulPortable != ulTable) {
            fprintf(stderr, "CRC disagreement: %08X %08X\n", ulPortable, ulTable);
            return 1;
        }
        printf("portable method  %8.1f MiB/s\n", dPortable);
        printf("byte table       %8.1f MiB/s\n", dTable);
        printf("figure portable_vs_table %.3f\n", dPortable / dTable);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "once") == 0) {
        CrcFn pfnCrc = strcmp(argv[2], "table") == 0 ? UPDATE_CrcMpeg2ByteTable : UPDATE_CrcMpeg2Portable;
        // The same buffer whatever N, so that two counts differ by the CRC alone.
        std::vector<unsigned char> data = Data(1u << 20);
        size_t ulLength = strtoul(argv[3], nullptr, 10);
        ulLength = ulLength < data.size() ? ulLength : data.size();
        if (strcmp(argv[2], "sha256") == 0) {
            unsigned char aucDigest[UPDATE_SHA256_SIZE];
            if (UPDATE_Sha256(data.data(), ulLength, aucDigest) != 0) {
                return 1;
            }
            printf("%02X%02X%02X%02X\n", aucDigest[0], aucDigest[1], aucDigest[2], aucDigest[3]);
            return 0;
        }
        printf("%08X\n", pfnCrc(data.data(), ulLength, 0xFFFFFFFFu));
        return 0;
    }
    fprintf(stderr, "usage: crc_portable_bench speed | once portable|table|sha256 BYTES\n");
    return 2;
}
