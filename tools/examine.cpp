// The package examiner: reads a package with the updater's own decoder and
// readers, and shows, checks or unpacks what it holds.
#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/util.h"
#include "pkgtool_internal.h"

namespace {

// Text of a cell that has no value.
const char *OrDash(const char *pszText)
{
    return pszText != nullptr ? pszText : "-";
}

// A document of one failure: {"file": ..., "ok": false, "error": ...}.
int FailJson(const char *pszPath, const std::string &reason)
{
    PKGTOOL_JSON doc(cJSON_CreateObject());
    cJSON_AddStringToObject(doc.get(), "file", pszPath);
    cJSON_AddBoolToObject(doc.get(), "ok", false);
    cJSON_AddStringToObject(doc.get(), "error", reason.c_str());
    PKGTOOL_PrintJson(doc.get());
    return 1;
}

// The reason on standard error, and in the document when one is asked for.
int Refuse(const char *pszPath, bool bJson, const std::string &reason)
{
    PKGTOOL_Fail("%s", reason.c_str());
    return bJson ? FailJson(pszPath, reason) : 1;
}

// The signature block as a JSON object: {"block": "signed" | "unsigned" |
// "invalid", "key_id": ... or null, "verdict": ... (verify only)}.
cJSON *SignatureJson(const PKGTOOL_SIG_VIEW_S &stView, const char *pszVerdict)
{
    cJSON *pstSig = cJSON_CreateObject();
    cJSON_AddStringToObject(pstSig, "block", stView.iBlock == 0 ? "signed" : stView.iBlock == 1 ? "unsigned" : "invalid");
    if (stView.iBlock == 0) {
        cJSON_AddStringToObject(pstSig, "key_id", stView.keyId.c_str());
    } else {
        cJSON_AddNullToObject(pstSig, "key_id");
    }
    if (pszVerdict != nullptr) {
        cJSON_AddStringToObject(pstSig, "verdict", pszVerdict);
    }
    return pstSig;
}

}  // namespace

void PKGTOOL_JsonFree::operator()(cJSON *pstJson) const
{
    cJSON_Delete(pstJson);
}

bool PKGTOOL_PrintJson(const cJSON *pstJson)
{
    std::unique_ptr<char, void (*)(void *)> text(cJSON_Print(pstJson), cJSON_free);
    if (!text) {
        PKGTOOL_Fail("cannot render the JSON document");
        return false;
    }
    printf("%s\n", text.get());
    fflush(stdout);
    return true;
}

bool PKGTOOL_LoadPackage(const char *pszPath, PKGTOOL_PACKAGE_S *pstPkg, std::string *pReason)
{
    pstPkg->fd.reset(UPDATE_OpenPackage(pszPath));
    if (!pstPkg->fd) {
        *pReason = UPDATE_Format("cannot open %s: %s", pszPath, strerror(errno));
        return false;
    }
    char szReason[160];
    if (UPDATE_CheckPackageFile(pstPkg->fd.get(), &pstPkg->ullFileSize, szReason, sizeof(szReason)) != 0) {
        *pReason = UPDATE_Format("%s: %s", pszPath, szReason);
        return false;
    }
    unsigned char aucHead[UPDATE_PACKAGE_HEAD_SIZE] = {};
    if (UPDATE_FullRead(pstPkg->fd.get(), aucHead, sizeof(aucHead)) < 0) {
        *pReason = UPDATE_Format("cannot read %s: %s", pszPath, strerror(errno));
        return false;
    }
    UPDATE_PACKAGE_HEAD_S &stHead = pstPkg->stHead;
    switch (UPDATE_DecodePackageHead(aucHead, pstPkg->ullFileSize, &stHead, szReason, sizeof(szReason))) {
    case UPDATE_HEAD_OK:
        break;
    case UPDATE_HEAD_NO_COUNT:
    case UPDATE_HEAD_SHORT:
        *pReason = UPDATE_Format("%s is shorter than the %u-byte package head", pszPath, UPDATE_PACKAGE_HEAD_SIZE);
        return false;
    default:
        *pReason = szReason;
        return false;
    }
    if (UPDATE_CheckHeadTexts(stHead.szVersionInfo, stHead.szCompatList) != 0) {
        *pReason = "the version text or the compatibility list is not terminated inside its field";
        return false;
    }
    char szVersion[UPDATE_VERSION_INFO_SIZE];
    memcpy(szVersion, stHead.szVersionInfo, sizeof(szVersion));
    UPDATE_ParseVersionInfo(szVersion, &pstPkg->stFields);
    return true;
}

PKGTOOL_PLACE_S PKGTOOL_PlaceEntry(uint32_t ulIndex, const UPDATE_FILE_ENTRY_S &stEntry)
{
    PKGTOOL_PLACE_S stPlace = {PKGTOOL_ImageAt(ulIndex), nullptr, nullptr, 0, true};
    if (stPlace.pstImage == nullptr) {
        return stPlace;
    }
    stPlace.pstPart = PKGTOOL_ImagePart(*stPlace.pstImage);
    stPlace.pszDevice = PKGTOOL_ImageDevice(*stPlace.pstImage);
    if (stPlace.pstPart != nullptr) {
        stPlace.ullCapacity = UPDATE_PartCapacity(*stPlace.pstPart, PKGTOOL_Board()->ulFlashType);
        stPlace.bFits = stPlace.pstImage->iUse == PKGTOOL_IMAGE_ERASED || stEntry.ulFileLength <= stPlace.ullCapacity;
    }
    return stPlace;
}

const char *PKGTOOL_ImageUseText(int iUse)
{
    switch (iUse) {
    case PKGTOOL_IMAGE_WRITTEN:
        return "written";
    case PKGTOOL_IMAGE_ERASED:
        return "erased only";
    case PKGTOOL_IMAGE_LOGO:
        return "written by flash_tool";
    case PKGTOOL_IMAGE_RUN:
        return "run as the package's updater";
    default:
        return "unpacked and applied";
    }
}

cJSON *PKGTOOL_EntriesJson(const UPDATE_PACKAGE_HEAD_S &stHead)
{
    cJSON *pstEntries = cJSON_CreateArray();
    for (uint32_t i = 0; i < stHead.ulFileCount; ++i) {
        const UPDATE_FILE_ENTRY_S &stEntry = stHead.astFile[i];
        const PKGTOOL_PLACE_S stPlace = PKGTOOL_PlaceEntry(i, stEntry);
        cJSON *pstEntry = cJSON_CreateObject();
        cJSON_AddNumberToObject(pstEntry, "index", i);
        cJSON_AddStringToObject(pstEntry, "name", stEntry.szFileName);
        cJSON_AddNumberToObject(pstEntry, "length", stEntry.ulFileLength);
        cJSON_AddNumberToObject(pstEntry, "offset", stEntry.ulFileOffset);
        cJSON_AddNumberToObject(pstEntry, "flash_offset", stEntry.ulFlashOffset);
        if (stPlace.pstImage != nullptr) {
            cJSON_AddStringToObject(pstEntry, "image", stPlace.pstImage->pszName);
            cJSON_AddStringToObject(pstEntry, "use", PKGTOOL_ImageUseText(stPlace.pstImage->iUse));
        } else {
            cJSON_AddNullToObject(pstEntry, "image");
            cJSON_AddNullToObject(pstEntry, "use");
        }
        if (stPlace.pstPart != nullptr) {
            cJSON *pstPart = cJSON_AddObjectToObject(pstEntry, "partition");
            cJSON_AddStringToObject(pstPart, "name", stPlace.pstPart->szPartName);
            if (stPlace.pszDevice != nullptr && stPlace.pstImage->iUse != PKGTOOL_IMAGE_LOGO) {
                cJSON_AddStringToObject(pstPart, "device", stPlace.pszDevice);
            } else {
                cJSON_AddNullToObject(pstPart, "device");
            }
            cJSON_AddNumberToObject(pstPart, "size", stPlace.pstPart->ulPartSize);
            cJSON_AddNumberToObject(pstPart, "capacity", static_cast<double>(stPlace.ullCapacity));
        } else {
            cJSON_AddNullToObject(pstEntry, "partition");
        }
        cJSON_AddBoolToObject(pstEntry, "fits", stPlace.bFits);
        cJSON_AddItemToArray(pstEntries, pstEntry);
    }
    return pstEntries;
}

int PKGTOOL_ListPackage(const char *pszPath, bool bJson)
{
    PKGTOOL_PACKAGE_S stPkg;
    std::string reason;
    if (!PKGTOOL_LoadPackage(pszPath, &stPkg, &reason)) {
        return Refuse(pszPath, bJson, reason);
    }
    const UPDATE_PACKAGE_HEAD_S &stHead = stPkg.stHead;
    const UPDATE_VERSION_FIELDS_S &stFields = stPkg.stFields;
    if (bJson) {
        PKGTOOL_JSON doc(cJSON_CreateObject());
        cJSON_AddStringToObject(doc.get(), "file", pszPath);
        cJSON_AddBoolToObject(doc.get(), "ok", true);
        cJSON_AddStringToObject(doc.get(), "version_info", stHead.szVersionInfo);
        cJSON_AddStringToObject(doc.get(), "inner_version", stFields.szInner);
        cJSON_AddStringToObject(doc.get(), "tag", stFields.szTag);
        cJSON_AddStringToObject(doc.get(), "pub_version", stFields.szPub);
        cJSON_AddStringToObject(doc.get(), "crc_text", stFields.szCrcSum);
        cJSON_AddNumberToObject(doc.get(), "crc", stFields.ulCrcNum);
        cJSON_AddStringToObject(doc.get(), "compatible", stHead.szCompatList);
        cJSON_AddItemToObject(doc.get(), "signature", SignatureJson(PKGTOOL_SignatureOf(stHead), nullptr));
        cJSON_AddStringToObject(doc.get(), "rollback_floor", PKGTOOL_FloorText(stHead).c_str());
        cJSON_AddNumberToObject(doc.get(), "file_count", stHead.ulFileCount);
        cJSON_AddItemToObject(doc.get(), "entries", PKGTOOL_EntriesJson(stHead));
        return PKGTOOL_PrintJson(doc.get()) ? 0 : 1;
    }
    printf("version info:   %s\n", stHead.szVersionInfo);
    printf("inner version:  %s\n", stFields.szInner);
    printf("tag:            %s\n", stFields.szTag);
    printf("pub version:    %s\n", stFields.szPub);
    printf("crc:            %s (0x%08X)\n", stFields.szCrcSum, stFields.ulCrcNum);
    printf("compatible:     %s\n", stHead.szCompatList);
    printf("signature:      %s\n", PKGTOOL_SignatureOf(stHead).text.c_str());
    printf("rollback floor: %s\n", PKGTOOL_FloorText(stHead).c_str());
    printf("file count:     %u\n", stHead.ulFileCount);
    printf("%5s  %-32s %10s %10s %12s  %-13s %-15s %-10s %10s\n", "index", "name", "length", "offset",
           "flash offset", "image", "partition", "device", "size");
    for (uint32_t i = 0; i < stHead.ulFileCount; ++i) {
        const UPDATE_FILE_ENTRY_S &stEntry = stHead.astFile[i];
        const PKGTOOL_PLACE_S stPlace = PKGTOOL_PlaceEntry(i, stEntry);
        const bool bLogo = stPlace.pstImage != nullptr && stPlace.pstImage->iUse == PKGTOOL_IMAGE_LOGO;
        printf("%5u  %-32s %10u %10u   0x%08X  %-13s %-15s %-10s %10s\n", i, stEntry.szFileName,
               stEntry.ulFileLength, stEntry.ulFileOffset, stEntry.ulFlashOffset,
               stPlace.pstImage != nullptr ? stPlace.pstImage->pszName : "-",
               stPlace.pstPart != nullptr ? stPlace.pstPart->szPartName : "-",
               bLogo ? "flash_tool" : OrDash(stPlace.pszDevice),
               stPlace.pstPart != nullptr ? std::to_string(stPlace.pstPart->ulPartSize).c_str() : "-");
    }
    return 0;
}

int PKGTOOL_VerifyPackage(const char *pszPath, bool bJson, const std::vector<std::string> &keyPaths)
{
    PKGTOOL_PACKAGE_S stPkg;
    std::string reason;
    if (!PKGTOOL_LoadPackage(pszPath, &stPkg, &reason)) {
        return Refuse(pszPath, bJson, reason);
    }
    const UPDATE_VERSION_FIELDS_S &stFields = stPkg.stFields;
    if (stFields.szCrcSum[0] == '\0') {
        return Refuse(pszPath, bJson, "the version text has no CRC field");
    }
    const PKGTOOL_SIG_VIEW_S stSig = PKGTOOL_SignatureOf(stPkg.stHead);
    uint32_t ulCrc = 0;
    // With keys the signature is checked as a device checks it, and the same
    // read gives the CRC; without, the CRC is read on two threads and a
    // signer is only named.
    int iVerdict = UPDATE_SIG_VALID;
    std::string verdict = stSig.iBlock == 0 ? "not checked (no --key given)" : "none";
    if (!keyPaths.empty()) {
        if (!PKGTOOL_VerifySignature(stPkg.fd.get(), keyPaths, &ulCrc, &iVerdict, &reason)) {
            return Refuse(pszPath, bJson, reason);
        }
        verdict = UPDATE_SigVerdictText(iVerdict);
    } else {
        const uint64_t ullData =
            stPkg.ullFileSize > UPDATE_PACKAGE_HEAD_SIZE ? stPkg.ullFileSize - UPDATE_PACKAGE_HEAD_SIZE : 0;
        PKGTOOL_PROGRESS progress(("verifying " + std::string(pszPath)).c_str(), ullData);
        if (UPDATE_CountCrcTwoThreads(stPkg.fd.get(), &ulCrc, [&](uint64_t ullDone) { progress.Show(ullDone); }) !=
            0) {
            return Refuse(pszPath, bJson, UPDATE_Format("cannot read the data area of %s", pszPath));
        }
    }
    const bool bSigOk = iVerdict == UPDATE_SIG_VALID;
    const bool bCrcOk = ulCrc == stFields.ulCrcNum;
    const bool bOk = bSigOk && bCrcOk;
    if (!bSigOk) {
        PKGTOOL_Fail("signature refused: %s%s", verdict.c_str(),
                     stSig.iBlock == 0 ? (" (key " + stSig.keyId + ")").c_str() : "");
    }
    if (!bCrcOk) {
        PKGTOOL_Fail("CRC mismatch: the head gives %s (0x%08X), the data area has 0x%08X", stFields.szCrcSum,
                     stFields.ulCrcNum, ulCrc);
    }
    if (bJson) {
        PKGTOOL_JSON doc(cJSON_CreateObject());
        cJSON_AddStringToObject(doc.get(), "file", pszPath);
        cJSON_AddBoolToObject(doc.get(), "ok", bOk);
        cJSON_AddNumberToObject(doc.get(), "crc_expected", stFields.ulCrcNum);
        cJSON_AddNumberToObject(doc.get(), "crc_computed", ulCrc);
        cJSON_AddNumberToObject(doc.get(), "file_count", stPkg.stHead.ulFileCount);
        cJSON_AddItemToObject(doc.get(), "signature", SignatureJson(stSig, verdict.c_str()));
        if (!bOk) {
            cJSON_AddStringToObject(doc.get(), "error", !bSigOk ? "signature refused" : "CRC mismatch");
        }
        if (!PKGTOOL_PrintJson(doc.get())) {
            return 1;
        }
    } else if (bOk) {
        if (keyPaths.empty()) {
            printf("signature: %s%s\n", stSig.text.c_str(), stSig.iBlock == 0 ? ", not checked (no --key given)" : "");
        } else {
            printf("signature: key %s, valid\n", stSig.keyId.c_str());
        }
        printf("%s: OK (CRC 0x%08X, %u entries)\n", pszPath, ulCrc, stPkg.stHead.ulFileCount);
    }
    return bOk ? 0 : 1;
}

int PKGTOOL_ExtractEntry(const char *pszPath, uint32_t ulIndex, const char *pszOut)
{
    PKGTOOL_PACKAGE_S stPkg;
    std::string reason;
    if (!PKGTOOL_LoadPackage(pszPath, &stPkg, &reason)) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    const UPDATE_FILE_ENTRY_S &stEntry = stPkg.stHead.astFile[ulIndex];
    if (ulIndex >= stPkg.stHead.ulFileCount || stEntry.ulFileLength == 0) {
        PKGTOOL_Fail("entry %u is absent from %s", ulIndex, pszPath);
        return 1;
    }
    PKGTOOL_OUTPUT out;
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
