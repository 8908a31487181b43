// The package readers on any bytes: version head, file table, data-area CRC
// and the unpacking of every entry the table accepts.
#include <cstring>

#include "common/util.h"
#include "fuzz_support.h"
#include "package/package.h"
#include "package/package_internal.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    // Both files are static and serve every input. Nothing here empties the output between
    // entries, so the size check below also catches a tail left by a longer earlier entry.
    static MemFile pkg("package");
    static MemFile out("unpacked");
    pkg.Fill(pucData, ulSize);

    char szVersion[UPDATE_VERSION_INFO_SIZE] = {};
    char szCompat[UPDATE_COMPAT_LIST_SIZE] = {};
    lseek(pkg.Fd(), 0, SEEK_SET);
    // Reading the head has to succeed on any input, even an empty one; only the text check that
    // follows may refuse it.
    FUZZ_CHECK(UPDATE_ReadVersionHead(pkg.Fd(), szVersion, szCompat) == 0);
    if (UPDATE_CheckHeadTexts(szVersion, szCompat) == 0) {
        UPDATE_VERSION_FIELDS_S stFields;
        UPDATE_ParseVersionInfo(szVersion, &stFields);
        FUZZ_CHECK(strlen(stFields.szPub) < sizeof(stFields.szPub));
    }

    uint32_t ulCount = 0;
    UniqueFileTable table(UPDATE_ReadFileTable(pkg.Path(), &ulCount));
    if (table) {
        FUZZ_CHECK(ulCount >= 1 && ulCount <= UPDATE_MAX_FILE_COUNT);
        // The loop covers the whole table, not just ulCount slots: with a count of 3, slots 3 and
        // up must still have an ended name and a length of 0.
        for (uint32_t i = 0; i < UPDATE_MAX_FILE_COUNT; ++i) {
            const UPDATE_FILE_ENTRY_S &stEntry = table[i];
            FUZZ_CHECK(strnlen(stEntry.szFileName, UPDATE_FILE_NAME_SIZE) < UPDATE_FILE_NAME_SIZE);
            if (i >= ulCount) {
                FUZZ_CHECK(stEntry.ulFileLength == 0);
                continue;
            }
            // Every accepted entry lies whole inside the data area.
            std::string reason;
            // This bound also keeps the pucData index below inside the input.
            FUZZ_CHECK(UPDATE_CheckFileEntry(i, &stEntry, static_cast<uint64_t>(ulSize), &reason) == 0);
            FUZZ_CHECK(UPDATE_UnpackFile(pkg.Path(), stEntry.ulFileOffset, stEntry.ulFileLength, out.Path()) == 0);
            FUZZ_CHECK(out.Size() == static_cast<off_t>(stEntry.ulFileLength));
            if (stEntry.ulFileLength > 0) {
                unsigned char aucFirst = 0;
                FUZZ_CHECK(pread(out.Fd(), &aucFirst, 1, 0) == 1 && aucFirst == pucData[stEntry.ulFileOffset]);
            }
        }
    }

    uint32_t ulCrc = 0;
    FUZZ_CHECK(UPDATE_CountCrc(pkg.Fd(), &ulCrc) == 0);
    // An input 5 bytes longer than the head gives 5, so the sum starts right after the head; one
    // no longer than the head gives 0 and no byte is read.
    const size_t ulData = ulSize > UPDATE_PACKAGE_HEAD_SIZE ? ulSize - UPDATE_PACKAGE_HEAD_SIZE : 0;
    FUZZ_CHECK(ulCrc == UPDATE_CrcMpeg2Bitwise(pucData + ulSize - ulData, ulData, 0xFFFFFFFFu));
    FUZZ_CHECK(UPDATE_CheckCrc(ulCrc, pkg.Path()) == 0);
    return 0;
}
