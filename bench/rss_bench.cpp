// Peak memory of the updater's package readers against the package's size.
//
//   rss_bench make PATH MIB   writes a package of MIB MiB (one sub-image)
//   rss_bench read PATH       lists its table, checks its CRC and unpacks its
//                             sub-image beside it, then prints the peak
//                             resident size before and after, in KiB
//
// bench/run reads two sizes in fresh processes: the readers stream through
// one buffer, so the growth stays the same whatever the package's size.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/io.h"
#include "common/util.h"
#include "package/package.h"
#include "package/package_internal.h"

namespace {

// The peak resident size of this program's memory (VmHWM: unlike
// ru_maxrss it starts afresh at exec, whatever the parent used).
long PeakKiB()
{
    FILE *pstStatus = fopen("/proc/self/status", "re");
    char szLine[256];
    long lKiB = -1;
    while (pstStatus != nullptr && fgets(szLine, sizeof(szLine), pstStatus) != nullptr) {
        if (sscanf(szLine, "VmHWM: %ld kB", &lKiB) == 1) {
            break;
        }
    }
    if (pstStatus != nullptr) {
        fclose(pstStatus);
    }
    return lKiB;
}

int Make(const char *pszPath, size_t ulMiB)
{
    UniqueFd fd(open(pszPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        perror(pszPath);
        return 1;
    }
    std::vector<unsigned char> chunk(1 << 20);
    uint32_t ulCrc = 0xFFFFFFFFu;
    uint32_t ulState = 1;
    if (lseek(fd.get(), UPDATE_PACKAGE_HEAD_SIZE, SEEK_SET) < 0) {
        return 1;
    }
    for (size_t i = 0; i < ulMiB; ++i) {
        for (unsigned char &ucByte : chunk) {
            ulState = ulState * 1103515245u + 12345u;
            ucByte = static_cast<unsigned char>(ulState >> 24);
        }
        ulCrc = UPDATE_CrcMpeg2(chunk.data(), chunk.size(), ulCrc);
        if (UPDATE_FullWrite(fd.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            return 1;
        }
    }
    unsigned char aucHead[UPDATE_PACKAGE_HEAD_SIZE] = {};
    snprintf(reinterpret_cast<char *>(aucHead), UPDATE_VERSION_INFO_SIZE, "INNER$tag$B2016P06$%d",
             static_cast<int32_t>(ulCrc));
    memcpy(aucHead + UPDATE_VERSION_INFO_SIZE, "BOARD", 5);
    UPDATE_StoreLe32(1, aucHead + UPDATE_FILE_COUNT_OFFSET);
    UPDATE_FILE_ENTRY_S stEntry = {};
    memcpy(stEntry.szFileName, "Program.bin", 12);
    stEntry.ulFileLength = static_cast<uint32_t>(ulMiB << 20);
    stEntry.ulFileOffset = UPDATE_PACKAGE_HEAD_SIZE;
    UPDATE_EncodeFileEntry(&stEntry, aucHead + UPDATE_FILE_TABLE_OFFSET);
    return pwrite(fd.get(), aucHead, sizeof(aucHead), 0) == static_cast<ssize_t>(sizeof(aucHead)) ? 0 : 1;
}

int Read(const char *pszPath, int iOut)
{
    const long lBefore = PeakKiB();
    UniqueFileTable table(UPDATE_ReadFileTable(pszPath));
    if (!table) {
        return 1;
    }
    UniqueFd fd(open(pszPath, O_RDONLY | O_CLOEXEC));
    char szVersion[UPDATE_VERSION_INFO_SIZE];
    char szCompat[UPDATE_COMPAT_LIST_SIZE];
    if (!fd || UPDATE_ReadVersionHead(fd.get(), szVersion, szCompat) != 0) {
        return 1;
    }
    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_ParseVersionInfo(szVersion, &stFields);
    if (UPDATE_CheckCrc(stFields.ulCrcNum, pszPath) != 0) {
        fprintf(stderr, "rss_bench: CRC check failed\n");
        return 1;
    }
    const std::string out = std::string(pszPath) + ".unpacked";
    if (UPDATE_UnpackFile(pszPath, table[0].ulFileOffset, table[0].ulFileLength, out.c_str()) != 0) {
        return 1;
    }
    unlink(out.c_str());
    dprintf(iOut, "peak_kib %ld %ld\n", lBefore, PeakKiB());
    return 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc == 4 && strcmp(argv[1], "make") == 0) {
        return Make(argv[2], strtoul(argv[3], nullptr, 10));
    }
    if (argc == 3 && strcmp(argv[1], "read") == 0) {
        const int iOut = dup(STDOUT_FILENO);
        const int iNull = open("/dev/null", O_WRONLY);
        dup2(iNull, STDOUT_FILENO);  // the readers' own lines
        return Read(argv[2], iOut);
    }
    fprintf(stderr, "usage: rss_bench make PATH MIB | read PATH\n");
    return 2;
}
