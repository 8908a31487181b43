// The package inspector: reads a package with the updater's own decoder and
// readers, and shows, checks or unpacks what it holds.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pkgtool_internal.h"

bool PKGTOOL_LoadPackage(const char *pszPath, PKGTOOL_PACKAGE_S *pstPkg)
{
    pstPkg->fd.reset(UPDATE_OpenPackage(pszPath));
    if (!pstPkg->fd) {
        PKGTOOL_Fail("cannot open %s: %s", pszPath, strerror(errno));
        return false;
    }
    char szReason[160];
    if (UPDATE_CheckPackageFile(pstPkg->fd.get(), &pstPkg->ullFileSize, szReason, sizeof(szReason)) != 0) {
        PKGTOOL_Fail("%s: %s", pszPath, szReason);
        return false;
    }
    unsigned char aucHead[UPDATE_PACKAGE_HEAD_SIZE] = {};
    if (UPDATE_FullRead(pstPkg->fd.get(), aucHead, sizeof(aucHead)) < 0) {
        PKGTOOL_Fail("cannot read %s: %s", pszPath, strerror(errno));
        return false;
    }
    UPDATE_PACKAGE_HEAD_S &stHead = pstPkg->stHead;
    switch (UPDATE_DecodePackageHead(aucHead, pstPkg->ullFileSize, &stHead, szReason, sizeof(szReason))) {
    case UPDATE_HEAD_OK:
        break;
    case UPDATE_HEAD_NO_COUNT:
    case UPDATE_HEAD_SHORT:
        PKGTOOL_Fail("%s is shorter than the %u-byte package head", pszPath, UPDATE_PACKAGE_HEAD_SIZE);
        return false;
    default:
        PKGTOOL_Fail("%s", szReason);
        return false;
    }
    if (UPDATE_CheckHeadTexts(stHead.szVersionInfo, stHead.szCompatList) != 0) {
        PKGTOOL_Fail("the version text or the compatibility list is not terminated inside its field");
        return false;
    }
    return true;
}

int PKGTOOL_ListPackage(const char *pszPath)
{
    PKGTOOL_PACKAGE_S stPkg;
    if (!PKGTOOL_LoadPackage(pszPath, &stPkg)) {
        return 1;
    }
    const UPDATE_PACKAGE_HEAD_S &stHead = stPkg.stHead;
    char szVersion[UPDATE_VERSION_INFO_SIZE];
    memcpy(szVersion, stHead.szVersionInfo, sizeof(szVersion));
    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_ParseVersionInfo(szVersion, &stFields);

    printf("version info:   %s\n", stHead.szVersionInfo);
    printf("inner version:  %s\n", stFields.szInner);
    printf("tag:            %s\n", stFields.szTag);
    printf("pub version:    %s\n", stFields.szPub);
    printf("crc:            %s (0x%08X)\n", stFields.szCrcSum, stFields.ulCrcNum);
    printf("compatible:     %s\n", stHead.szCompatList);
    printf("file count:     %u\n", stHead.ulFileCount);
    printf("%5s  %-32s %10s %10s %12s\n", "index", "name", "length", "offset", "flash offset");
    for (uint32_t i = 0; i < stHead.ulFileCount; ++i) {
        const UPDATE_FILE_ENTRY_S &stEntry = stHead.astFile[i];
        printf("%5u  %-32s %10u %10u   0x%08X\n", i, stEntry.szFileName, stEntry.ulFileLength, stEntry.ulFileOffset,
               stEntry.ulFlashOffset);
    }
    return 0;
}

int PKGTOOL_VerifyPackage(const char *pszPath)
{
    PKGTOOL_PACKAGE_S stPkg;
    if (!PKGTOOL_LoadPackage(pszPath, &stPkg)) {
        return 1;
    }
    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_ParseVersionInfo(stPkg.stHead.szVersionInfo, &stFields);
    if (stFields.szCrcSum[0] == '\0') {
        PKGTOOL_Fail("the version text has no CRC field");
        return 1;
    }
    uint32_t ulCrc = 0;
    if (UPDATE_CountCrcTwoThreads(stPkg.fd.get(), &ulCrc) != 0) {
        PKGTOOL_Fail("cannot read the data area of %s", pszPath);
        return 1;
    }
    if (ulCrc != stFields.ulCrcNum) {
        PKGTOOL_Fail("CRC mismatch: the head gives %s (0x%08X), the data area has 0x%08X", stFields.szCrcSum,
                     stFields.ulCrcNum, ulCrc);
        return 1;
    }
    printf("%s: OK (CRC 0x%08X, %u entries)\n", pszPath, ulCrc, stPkg.stHead.ulFileCount);
    return 0;
}

int PKGTOOL_ExtractEntry(const char *pszPath, uint32_t ulIndex, const char *pszOut)
{
    PKGTOOL_PACKAGE_S stPkg;
    if (!PKGTOOL_LoadPackage(pszPath, &stPkg)) {
        return 1;
    }
    const UPDATE_FILE_ENTRY_S &stEntry = stPkg.stHead.astFile[ulIndex];
    if (ulIndex >= stPkg.stHead.ulFileCount || stEntry.ulFileLength == 0) {
        PKGTOOL_Fail("entry %u is absent from %s", ulIndex, pszPath);
        return 1;
    }
    PKGTOOL_OUTPUT out;
    std::string reason;
    if (!out.Open(pszOut, &reason)) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    if (UPDATE_UnpackFile(pszPath, stEntry.ulFileOffset, stEntry.ulFileLength, out.TempPath()) != 0) {
        PKGTOOL_Fail("cannot unpack entry %u into %s", ulIndex, pszOut);
        return 1;
    }
    if (!out.Commit(&reason)) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    return 0;
}
