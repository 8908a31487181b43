// The package tool's view of a package: its head read with the updater's
// own decoder and readers, where each entry goes on the updater's profile,
// the entries' SHA-256, and the JSON helpers of the documents.
#include <cjson/cJSON.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/util.h"
#include "pkgtool_view.h"

namespace {

// The SHA-256 of ullLength bytes of iFd from ullOffset, as hexadecimal.
bool Sha256Range(int iFd, uint64_t ullOffset, uint64_t ullLength, std::string *pDigest)
{
    PKGTOOL_SHA256 sha;
    std::vector<unsigned char> buffer(UPDATE_PACKAGE_BUF_SIZE);
    uint64_t ullRead = 0;
    // The count is compared as well, because a file may end inside the range: if 60 of 100 bytes
    // exist, the result is a failure and not the digest of 60 bytes.
    if (UPDATE_ReadRange(iFd, ullOffset, ullLength, buffer.data(), buffer.size(),
                         [&](const unsigned char *pucData, size_t ulLength) {
                             return sha.Update(pucData, ulLength) ? 0 : 1;
                         },
                         &ullRead) != 0 ||
        ullRead != ullLength) {
        return false;
    }
    *pDigest = sha.Hex();
    // Hex reports a failure as an empty string, so an empty digest counts as one here.
    return !pDigest->empty();
}

}  // namespace

// A failed allocation or initialisation is not thrown but kept in m_bOk; the caller learns of it
// from Update returning false or Hex returning an empty string.
PKGTOOL_SHA256::PKGTOOL_SHA256() : m_pstCtx(EVP_MD_CTX_new())
{
    m_bOk = m_pstCtx != nullptr && EVP_DigestInit_ex(m_pstCtx, EVP_sha256(), nullptr) == 1;
}

PKGTOOL_SHA256::~PKGTOOL_SHA256()
{
    // OpenSSL accepts a null context here, so a failed allocation needs no test.
    EVP_MD_CTX_free(m_pstCtx);
}

bool PKGTOOL_SHA256::Update(const unsigned char *pucData, size_t ulLength)
{
    // The failure is sticky: after one failed update no further data is hashed, and Hex cannot
    // give a digest of partial input.
    m_bOk = m_bOk && EVP_DigestUpdate(m_pstCtx, pucData, ulLength) == 1;
    return m_bOk;
}

std::string PKGTOOL_SHA256::Hex()
{
    unsigned char aucDigest[EVP_MAX_MD_SIZE];
    unsigned int uiLength = 0;
    if (!m_bOk || EVP_DigestFinal_ex(m_pstCtx, aucDigest, &uiLength) != 1) {
        return "";
    }
    // A finalised context takes no more data without a new initialisation, so the object is closed
    // here: a later Update returns false and a second Hex returns an empty string.
    m_bOk = false;
    std::string digest;
    for (unsigned int i = 0; i < uiLength; ++i) {
        // Two digits keep the leading zero, so byte 10 becomes "0a" and the 32 bytes of SHA-256
        // always give 64 characters.
        digest += UPDATE_Format("%02x", aucDigest[i]);
    }
    return digest;
}

// The result has one string for each entry, at the entry's own index. An empty entry keeps "",
// which PKGTOOL_EntriesJson takes as no digest. The first unreadable entry ends the work with
// false and leaves the later strings empty.
bool PKGTOOL_EntryDigests(const PKGTOOL_PACKAGE_S &stPkg, std::vector<std::string> *pDigests)
{
    pDigests->assign(stPkg.stHead.ulFileCount, "");
    for (uint32_t i = 0; i < stPkg.stHead.ulFileCount; ++i) {
        const UPDATE_FILE_ENTRY_S &stEntry = stPkg.stHead.astFile[i];
        if (stEntry.ulFileLength != 0 && !Sha256Range(stPkg.fd.get(), stEntry.ulFileOffset, stEntry.ulFileLength,
                                                      &(*pDigests)[i])) {
            return false;
        }
    }
    return true;
}

// The size comes from the open descriptor, not from the path, so size and bytes belong to the same
// file. If the file shrinks while it is read, the byte count no longer matches and the call fails.
bool PKGTOOL_FileDigest(const char *pszPath, std::string *pDigest, std::string *pReason)
{
    UniqueFd fd(open(pszPath, O_RDONLY | O_CLOEXEC));
    struct stat stStat = {};
    if (!fd || fstat(fd.get(), &stStat) != 0 ||
        !Sha256Range(fd.get(), 0, static_cast<uint64_t>(stStat.st_size), pDigest)) {
        *pReason = UPDATE_Format("cannot read %s: %s", pszPath, strerror(errno));
        return false;
    }
    return true;
}

// Null covers several cases the caller cannot tell apart: the package has no updater entry, the
// entry is empty, or its head cannot be read.
const PKGTOOL_CPU_S *PKGTOOL_UpdaterCpu(const PKGTOOL_PACKAGE_S &stPkg)
{
    const uint32_t ulIndex = UPDATE_UpdaterFileIdx(*PKGTOOL_Board());
    if (ulIndex >= stPkg.stHead.ulFileCount || stPkg.stHead.astFile[ulIndex].ulFileLength == 0) {
        return nullptr;
    }
    const UPDATE_FILE_ENTRY_S &stEntry = stPkg.stHead.astFile[ulIndex];
    unsigned char aucHead[PKGTOOL_ELF_HEAD_SIZE] = {};
    // An updater shorter than the ELF head is read only to its own end; otherwise the bytes of
    // whatever follows it in the package would be judged as part of it.
    const size_t ulHave = std::min<size_t>(sizeof(aucHead), stEntry.ulFileLength);
    if (pread(stPkg.fd.get(), aucHead, ulHave, stEntry.ulFileOffset) != static_cast<ssize_t>(ulHave)) {
        return nullptr;
    }
    return PKGTOOL_CpuOfElfHead(aucHead, ulHave);
}

// Meant for a place whose bFits is false: pstPart is dereferenced, and the unsigned subtraction
// needs a length above the capacity. With 1100 bytes and a capacity of 1000, the text says 100
// bytes over.
std::string PKGTOOL_OverText(uint32_t ulIndex, uint64_t ullLength, const PKGTOOL_PLACE_S &stPlace)
{
    const UPDATE_FLASH_PART_S &stPart = *stPlace.pstPart;
    const uint32_t ulReserve = UPDATE_PartReserveBlocks(stPart, PKGTOOL_Board()->ulFlashType);
    std::string text = UPDATE_Format("%s (entry %u, %llu bytes) is %llu bytes over partition %s (%llu usable of %u",
                                     stPlace.pstImage->pszName, ulIndex, static_cast<unsigned long long>(ullLength),
                                     static_cast<unsigned long long>(ullLength - stPlace.ullCapacity),
                                     stPart.szPartName, static_cast<unsigned long long>(stPlace.ullCapacity),
                                     stPart.ulPartSize);
    // The block counts are worked out only when there is a reserve. A partition of 1048576 bytes
    // in blocks of 131072 has 8 blocks, so a reserve of 2 reads "2 of 8 blocks".
    return text + (ulReserve == 0 ? ")"
                                  : UPDATE_Format(", %u of %u blocks kept for bad blocks)", ulReserve,
                                                  stPart.ulPartSize / stPart.ulBlockSize));
}

// cJSON_Delete frees the whole tree, so only the root of a document needs an owner; nodes attached
// to it must not be freed separately.
void PKGTOOL_JsonFree::operator()(cJSON *pstJson) const
{
    cJSON_Delete(pstJson);
}

// The document stays the caller's. The rendered text is a separate allocation of cJSON and goes
// back through cJSON_free.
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

// Each step relies on the one before: the file check yields the size the decoder needs, and the
// texts are parsed only once known to be terminated. After false, pstPkg may be partly filled and
// should not be used.
bool PKGTOOL_LoadPackage(const char *pszPath, PKGTOOL_PACKAGE_S *pstPkg, std::string *pReason)
{
    // The descriptor stays open in pstPkg, since the digests, the updater's CPU check and the copy
    // made for signing read through it later.
    pstPkg->fd.reset(UPDATE_OpenPackage(pszPath));
    if (!pstPkg->fd) {
        *pReason = UPDATE_Format("cannot open %s: %s", pszPath, strerror(errno));
        return false;
    }
    std::string reason;
    if (UPDATE_CheckPackageFile(pstPkg->fd.get(), &pstPkg->ullFileSize, &reason) != 0) {
        *pReason = UPDATE_Format("%s: %s", pszPath, reason.c_str());
        return false;
    }
    unsigned char aucHead[UPDATE_PACKAGE_HEAD_SIZE] = {};
    // Only a negative result is an error here. A file that ends early leaves zeros in the buffer,
    // and the decoder, which is given the real size, judges it.
    if (UPDATE_FullRead(pstPkg->fd.get(), aucHead, sizeof(aucHead)) < 0) {
        *pReason = UPDATE_Format("cannot read %s: %s", pszPath, strerror(errno));
        return false;
    }
    UPDATE_PACKAGE_HEAD_S &stHead = pstPkg->stHead;
    switch (UPDATE_DecodePackageHead(aucHead, pstPkg->ullFileSize, &stHead, pReason)) {
    case UPDATE_HEAD_OK:
        break;
    // These two results get their text here, with the path and the head size. For the other
    // failures the reason passed to the decoder is left as it is.
    case UPDATE_HEAD_NO_COUNT:
    case UPDATE_HEAD_SHORT:
        *pReason = UPDATE_Format("%s is shorter than the %u-byte package head", pszPath, UPDATE_PACKAGE_HEAD_SIZE);
        return false;
    default:
        return false;
    }
    if (UPDATE_CheckHeadTexts(stHead.szVersionInfo, stHead.szCompatList) != 0) {
        *pReason = "the version text or the compatibility list is not terminated inside its field";
        return false;
    }
    // Parsing works on a copy, so stHead keeps the version text as decoded, whatever the parser
    // does to its buffer.
    char szVersion[UPDATE_VERSION_INFO_SIZE];
    memcpy(szVersion, stHead.szVersionInfo, sizeof(szVersion));
    UPDATE_ParseVersionInfo(szVersion, &pstPkg->stFields);
    return true;
}

// An entry fits unless a limit says otherwise: an index without an image, or an image without a
// partition, has no capacity to exceed and keeps bFits true.
PKGTOOL_PLACE_S PKGTOOL_PlaceEntry(uint32_t ulIndex, uint64_t ullLength)
{
    PKGTOOL_PLACE_S stPlace = {PKGTOOL_ImageAt(ulIndex), nullptr, nullptr, 0, true};
    if (stPlace.pstImage == nullptr) {
        return stPlace;
    }
    stPlace.pstPart = PKGTOOL_ImagePart(*stPlace.pstImage);
    stPlace.pszDevice = PKGTOOL_ImageDevice(*stPlace.pstImage);
    if (stPlace.pstPart != nullptr) {
        stPlace.ullCapacity = UPDATE_PartCapacity(*stPlace.pstPart, PKGTOOL_Board()->ulFlashType);
        // An image that is only erased has no bytes written, so its length does not matter. For
        // the others the limit is inclusive: with a capacity of 1000, 1000 bytes fit and 1001 do
        // not.
        stPlace.bFits = stPlace.pstImage->iUse == PKGTOOL_IMAGE_ERASED || ullLength <= stPlace.ullCapacity;
    }
    return stPlace;
}

namespace {

// What the device does with an image: the fixed word of the documents and
// the sentence of the text, by PKGTOOL_IMAGE_USE_E.
const char *const g_apszUses[][2] = {
    {"written", "written"},
    {"erased", "erased only"},
    {"flash_tool", "written by flash_tool"},
    {"run", "run as the package's updater"},
    {"applied", "unpacked and applied"},
};

}  // namespace

// iUse is the row number and is not checked, so the table needs a row for each value of
// PKGTOOL_IMAGE_USE_E, in the order of the enumeration.
const char *PKGTOOL_ImageUseText(int iUse)
{
    return g_apszUses[iUse][1];
}

// Programs that read the JSON see this word, so rewording belongs in the sentence column.
const char *PKGTOOL_ImageUseWord(int iUse)
{
    return g_apszUses[iUse][0];
}

// The caller owns the returned root; PKGTOOL_ShowKeys, for one, puts it straight into a
// PKGTOOL_JSON.
cJSON *PKGTOOL_NewDocument()
{
    cJSON *pstDoc = cJSON_CreateObject();
    cJSON_AddStringToObject(pstDoc, "format", PKGTOOL_FORMAT);
    return pstDoc;
}

// No texts give an empty array, not null. cJSON copies the strings, so the vector need not outlive
// the result.
cJSON *PKGTOOL_TextsJson(const std::vector<std::string> &texts)
{
    cJSON *pstArray = cJSON_CreateArray();
    for (const std::string &text : texts) {
        cJSON_AddItemToArray(pstArray, cJSON_CreateString(text.c_str()));
    }
    return pstArray;
}

// pDigests may be null when no digests are wanted; otherwise it needs a string for each entry, as
// PKGTOOL_EntryDigests makes it. The caller owns the array until it is attached to a document.
cJSON *PKGTOOL_EntriesJson(const UPDATE_PACKAGE_HEAD_S &stHead, const std::vector<std::string> *pDigests)
{
    cJSON *pstEntries = cJSON_CreateArray();
    for (uint32_t i = 0; i < stHead.ulFileCount; ++i) {
        const UPDATE_FILE_ENTRY_S &stEntry = stHead.astFile[i];
        const PKGTOOL_PLACE_S stPlace = PKGTOOL_PlaceEntry(i, stEntry.ulFileLength);
        cJSON *pstEntry = cJSON_CreateObject();
        cJSON_AddNumberToObject(pstEntry, "index", i);
        cJSON_AddStringToObject(pstEntry, "name", stEntry.szFileName);
        cJSON_AddNumberToObject(pstEntry, "length", stEntry.ulFileLength);
        cJSON_AddNumberToObject(pstEntry, "offset", stEntry.ulFileOffset);
        cJSON_AddNumberToObject(pstEntry, "flash_offset", stEntry.ulFlashOffset);
        if (pDigests != nullptr && !(*pDigests)[i].empty()) {
            cJSON_AddStringToObject(pstEntry, "sha256", (*pDigests)[i].c_str());
        }
        // Members without a value are written as null, so readers find the same names in every
        // entry. The exception is sha256, which is left out when there is no digest.
        if (stPlace.pstImage != nullptr) {
            cJSON_AddStringToObject(pstEntry, "image", stPlace.pstImage->pszName);
            cJSON_AddStringToObject(pstEntry, "use", PKGTOOL_ImageUseWord(stPlace.pstImage->iUse));
        } else {
            cJSON_AddNullToObject(pstEntry, "image");
            cJSON_AddNullToObject(pstEntry, "use");
        }
        if (stPlace.pstPart != nullptr) {
            cJSON *pstPart = cJSON_AddObjectToObject(pstEntry, "partition");
            cJSON_AddStringToObject(pstPart, "name", stPlace.pstPart->szPartName);
            // The device of a logo image is given as null even when PKGTOOL_PlaceEntry found one;
            // PKGTOOL_ImagesJson keeps the same rule, so both lists agree.
            if (stPlace.pszDevice != nullptr && stPlace.pstImage->iUse != PKGTOOL_IMAGE_LOGO) {
                cJSON_AddStringToObject(pstPart, "device", stPlace.pszDevice);
            } else {
                cJSON_AddNullToObject(pstPart, "device");
            }
            cJSON_AddNumberToObject(pstPart, "size", stPlace.pstPart->ulPartSize);
            // cJSON stores numbers as doubles, hence the cast; whole numbers stay exact up to 2 to
            // the power of 53.
            cJSON_AddNumberToObject(pstPart, "capacity", static_cast<double>(stPlace.ullCapacity));
        } else {
            cJSON_AddNullToObject(pstEntry, "partition");
        }
        cJSON_AddBoolToObject(pstEntry, "fits", stPlace.bFits);
        cJSON_AddItemToArray(pstEntries, pstEntry);
    }
    return pstEntries;
}


// Lists the image table itself, independent of any package, so there are no lengths or fit results
// here. Missing partitions and devices are null, as in the entries.
cJSON *PKGTOOL_ImagesJson()
{
    cJSON *pstImages = cJSON_CreateArray();
    for (const PKGTOOL_IMAGE_S &stImage : PKGTOOL_ImageRows()) {
        const UPDATE_FLASH_PART_S *pstPart = PKGTOOL_ImagePart(stImage);
        const char *pszDevice = stImage.iUse == PKGTOOL_IMAGE_LOGO ? nullptr : PKGTOOL_ImageDevice(stImage);
        cJSON *pstImage = cJSON_CreateObject();
        cJSON_AddStringToObject(pstImage, "name", stImage.pszName);
        cJSON_AddNumberToObject(pstImage, "index", PKGTOOL_ImageIndex(stImage));
        cJSON_AddStringToObject(pstImage, "use", PKGTOOL_ImageUseWord(stImage.iUse));
        if (pstPart != nullptr) {
            cJSON_AddStringToObject(pstImage, "partition", pstPart->szPartName);
        } else {
            cJSON_AddNullToObject(pstImage, "partition");
        }
        if (pszDevice != nullptr) {
            cJSON_AddStringToObject(pstImage, "device", pszDevice);
        } else {
            cJSON_AddNullToObject(pstImage, "device");
        }
        cJSON_AddItemToArray(pstImages, pstImage);
    }
    return pstImages;
}
