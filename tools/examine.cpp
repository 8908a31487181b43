// The package examiner: list, verify and extract, on a package read with
// the updater's own decoder and readers.
#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/util.h"
#include "pkgtool_commands.h"

namespace {

// Text of a cell that has no value.
const char *OrDash(const char *pszText)
{
    // Passing a null pointer to printf for %s is undefined, so a table cell that may have no text
    // goes through here first.
    return pszText != nullptr ? pszText : "-";
}

// A document of one failure: {"file": ..., "ok": false, "error": ...}.
int FailJson(const char *pszPath, const std::string &reason)
{
    // Returns 1 whether or not the document could be printed, since the command has already failed
    // by then and the exit code would be the same.
    PKGTOOL_JSON doc(PKGTOOL_NewDocument());
    cJSON_AddStringToObject(doc.get(), "file", pszPath);
    cJSON_AddBoolToObject(doc.get(), "ok", false);
    cJSON_AddStringToObject(doc.get(), "error", reason.c_str());
    PKGTOOL_PrintJson(doc.get());
    return 1;
}

// The reason on standard error, and in the document when one is asked for.
int Refuse(const char *pszPath, bool bJson, const std::string &reason)
{
    // The reason goes out through PKGTOOL_Fail in both modes, so a caller asking for JSON gets it
    // twice, once as a message and once in the document. Both branches give 1, which lets the
    // commands end with "return Refuse(...)".
    PKGTOOL_Fail("%s", reason.c_str());
    return bJson ? FailJson(pszPath, reason) : 1;
}

// The signature block as a JSON object: {"block": "signed" | "unsigned" |
// "invalid", "key_id": ... or null, "verdict": ... (verify only)}.
cJSON *SignatureJson(const PKGTOOL_SIG_VIEW_S &stView, const char *pszVerdict)
{
    // The tree is returned as a raw pointer; the callers hand it to cJSON_AddItemToObject, which
    // makes the parent document its owner. iBlock is 0 for a signed head and 1 for an unsigned
    // one, and any other value counts as invalid. The key id is written for 0 alone, so an invalid
    // block gets null just like an unsigned one, and "block" is what tells them apart.
    cJSON *pstSig = cJSON_CreateObject();
    cJSON_AddStringToObject(pstSig, "block", stView.iBlock == 0 ? "signed" : stView.iBlock == 1 ? "unsigned" : "invalid");
    if (stView.iBlock == 0) {
        cJSON_AddStringToObject(pstSig, "key_id", stView.keyId.c_str());
    } else {
        cJSON_AddNullToObject(pstSig, "key_id");
    }
    // A null verdict leaves the member out altogether instead of writing null, which is how the
    // list document comes without it.
    if (pszVerdict != nullptr) {
        cJSON_AddStringToObject(pstSig, "verdict", pszVerdict);
    }
    return pstSig;
}

// The SHA-256 of every entry the package carries, one line each.
void PrintDigests(const UPDATE_PACKAGE_HEAD_S &stHead, const std::vector<std::string> &digests)
{
    printf("sha256:\n");
    // The digests are indexed by file table position, so the vector needs at least ulFileCount
    // elements. An empty string marks an entry without a digest and is skipped, while the printed
    // number stays the table position: with entries 0 and 2 present, the lines are numbered 0 and
    // 2.
    for (uint32_t i = 0; i < stHead.ulFileCount; ++i) {
        if (!digests[i].empty()) {
            const PKGTOOL_IMAGE_S *pstImage = PKGTOOL_ImageAt(i);
            printf("%5u  %-13s %s\n", i, pstImage != nullptr ? pstImage->pszName : "-", digests[i].c_str());
        }
    }
}

// The key ids of an updater's trust, as text ("none" for none).
std::string KeyIdsText(const PKGTOOL_UPDATER_TRUST_S &stTrust)
{
    std::string text;
    for (const PKGTOOL_RAW_KEY &key : stTrust.keys) {
        // The separator is put in front of each id but the first, so two ids A and B give "A, B"
        // with nothing trailing.
        text += (text.empty() ? "" : ", ") + PKGTOOL_KeyIdOf(key.data());
    }
    // With no keys the result is the phrase "no key (packages need no signature)", not an empty
    // text, so it reads properly after the word "trusts" in the messages.
    return text.empty() ? "no key (packages need no signature)" : text;
}

// Keeps the order of the updater's keys. No keys give an empty list of ids, which is distinct from
// the null that PKGTOOL_TrustJson writes when there is no trust record.
cJSON *KeyIdsJson(const PKGTOOL_UPDATER_TRUST_S &stTrust)
{
    std::vector<std::string> ids;
    for (const PKGTOOL_RAW_KEY &key : stTrust.keys) {
        ids.push_back(PKGTOOL_KeyIdOf(key.data()));
    }
    return PKGTOOL_TextsJson(ids);
}

void AddTrustsSigner(cJSON *pstObject, const PKGTOOL_UPDATER_TRUST_S &stTrust, const std::string &signer)
{
    // Without a signer there is nothing to judge, so the answer is null. Writing false would claim
    // that the updater rejects a key.
    if (signer.empty()) {
        cJSON_AddNullToObject(pstObject, "trusts_signer");
    } else {
        cJSON_AddBoolToObject(pstObject, "trusts_signer", PKGTOOL_Trusts(stTrust, signer));
    }
}

// The boards of a compatibility list, in its order.
std::vector<std::string> Boards(const char *pszList)
{
    std::vector<std::string> boards;
    const std::string list = pszList;
    // Splits at '$' and drops empty pieces, so a doubled or trailing separator adds no board. With
    // "A$$B" the first pass stores "A" and moves to 2, the second finds '$' at 2 itself and stores
    // nothing, and the third finds no separator, takes the end 4 and stores "B". The next start is
    // then 5, past the size, which ends the loop. An empty list gives no boards.
    for (size_t ulAt = 0; ulAt < list.size();) {
        size_t ulEnd = list.find('$', ulAt);
        ulEnd = ulEnd == std::string::npos ? list.size() : ulEnd;
        if (ulEnd > ulAt) {
            boards.push_back(list.substr(ulAt, ulEnd - ulAt));
        }
        ulAt = ulEnd + 1;
    }
    return boards;
}

}  // namespace

// Compares key ids, not the raw keys, because a package's signature block names its signer by id.
// An updater without keys gives false for any id, although it takes unsigned packages, so a caller
// that cares about that case has to test for an empty key list itself, as PKGTOOL_LockoutText
// does.
bool PKGTOOL_Trusts(const PKGTOOL_UPDATER_TRUST_S &stTrust, const std::string &keyId)
{
    for (const PKGTOOL_RAW_KEY &key : stTrust.keys) {
        if (PKGTOOL_KeyIdOf(key.data()) == keyId) {
            return true;
        }
    }
    return false;
}

// Gathers the three facts that the text, JSON and lockout functions below work from: who signed
// the package, what the device's updater trusts now, and what the package's updater will trust. It
// fails when the device's updater was named but cannot be read; a package without an updater, or
// one whose updater has no trust record, is an ordinary result. pszDevice is stored as a pointer,
// so the text must outlive the struct.
bool PKGTOOL_ReadTrust(const PKGTOOL_PACKAGE_S &stPkg, const char *pszDevice, PKGTOOL_TRUST_S *pstTrust,
                       std::string *pReason)
{
    const PKGTOOL_SIG_VIEW_S stSig = PKGTOOL_SignatureOf(stPkg.stHead);
    // Unsigned and invalid blocks both become an empty signer, and the functions below take an
    // empty signer to mean that no key signed the package.
    pstTrust->signer = stSig.iBlock == 0 ? stSig.keyId : "";
    pstTrust->pszDevice = pszDevice;
    if (pszDevice != nullptr && !PKGTOOL_ReadUpdaterTrust(pszDevice, &pstTrust->stDevice, pReason)) {
        return false;
    }
    // The package's updater: an executable of at most a few hundred KiB; a
    // longer entry is read no further than this.
    constexpr uint64_t MAX_UPDATER = 64ull << 20;
    const uint32_t ulIndex = UPDATE_UpdaterFileIdx(*PKGTOOL_Board());
    // The index is compared with the entry count before the table is read at it, so the order of
    // the two tests matters. An entry of length 0 is absent. This return leaves the package flags
    // as they were passed in, so the struct has to arrive with them cleared.
    if (ulIndex >= stPkg.stHead.ulFileCount || stPkg.stHead.astFile[ulIndex].ulFileLength == 0) {
        return true;
    }
    const UPDATE_FILE_ENTRY_S &stEntry = stPkg.stHead.astFile[ulIndex];
    pstTrust->bPackageUpdater = true;
    std::vector<unsigned char> bytes;
    // Reserving the capped length avoids repeated reallocation as the pieces arrive, and the cap
    // of 64 MiB (67108864 bytes) keeps a large length in the file table from reserving more than
    // that.
    bytes.reserve(std::min<uint64_t>(stEntry.ulFileLength, MAX_UPDATER));
    std::vector<unsigned char> buffer(UPDATE_PACKAGE_BUF_SIZE);
    (void)UPDATE_ReadRange(stPkg.fd.get(), stEntry.ulFileOffset, std::min<uint64_t>(stEntry.ulFileLength, MAX_UPDATER),
                           buffer.data(), buffer.size(), [&](const unsigned char *pucData, size_t ulLength) {
                               // The entry arrives in pieces that pass through the one buffer, so
                               // each is appended to keep the bytes in order for the search of the
                               // whole.
                               bytes.insert(bytes.end(), pucData, pucData + ulLength);
                               return 0;
                           });
    // A false result here says that the updater exists but its keys are unknown. That is why
    // bPackageRecord is kept beside bPackageUpdater and is not folded into an empty key list.
    pstTrust->bPackageRecord = PKGTOOL_ReadTrustRecord(bytes.data(), bytes.size(), &pstTrust->stPackage);
    return true;
}

// Returns an empty text when there is no lockout to report, and callers use that emptiness as the
// answer. An unsigned package, an updater without a readable record, and one that holds no keys
// all count as no lockout. For example, a package signed with key A whose updater trusts just B
// gives the warning, while one whose updater trusts A and B gives none.
std::string PKGTOOL_LockoutText(const PKGTOOL_TRUST_S &stTrust)
{
    if (stTrust.signer.empty() || !stTrust.bPackageRecord || stTrust.stPackage.keys.empty() ||
        PKGTOOL_Trusts(stTrust.stPackage, stTrust.signer)) {
        return "";
    }
    return UPDATE_Format("the package's updater does not trust key %s that signed the package (it trusts %s): once "
                         "it is installed, the device refuses the next release signed with that key",
                         stTrust.signer.c_str(), KeyIdsText(stTrust.stPackage).c_str());
}

void PKGTOOL_WarnLockout(const PKGTOOL_TRUST_S &stTrust)
{
    const std::string lockout = PKGTOOL_LockoutText(stTrust);
    if (!lockout.empty()) {
        PKGTOOL_Warn("%s", lockout.c_str());
    }
}

// The label goes on the first line printed and spaces of the same width on the next, so a label of
// 16 characters indents the second line by 16. When no device updater was named and the package
// has none either, nothing is printed, not even the label.
void PKGTOOL_PrintTrust(const PKGTOOL_TRUST_S &stTrust, const char *pszLabel)
{
    const std::string pad(strlen(pszLabel), ' ');
    const char *pszFirst = pszLabel;
    if (stTrust.pszDevice != nullptr) {
        printf("%snow:   the device's updater %s trusts %s\n", pszFirst, stTrust.pszDevice,
               KeyIdsText(stTrust.stDevice).c_str());
        // From here on the label is used up; if the device line was skipped, pszFirst still holds
        // it for the "after" line.
        pszFirst = pad.c_str();
    }
    if (stTrust.bPackageUpdater) {
        printf("%safter: the package's updater trusts %s\n", pszFirst,
               stTrust.bPackageRecord ? KeyIdsText(stTrust.stPackage).c_str()
                                      : "nothing that can be read (it holds no trust record)");
    } else if (stTrust.pszDevice != nullptr) {
        printf("%safter: the same (the package carries no updater)\n", pszFirst);
    }
}

// The caller owns the returned tree until it is added to a document. "device" and "package" are
// written in every case, as an object or as null, so a reader can tell "none" from a member that
// was dropped.
cJSON *PKGTOOL_TrustJson(const PKGTOOL_TRUST_S &stTrust)
{
    cJSON *pstTrust = cJSON_CreateObject();
    if (stTrust.signer.empty()) {
        cJSON_AddNullToObject(pstTrust, "signer");
    } else {
        cJSON_AddStringToObject(pstTrust, "signer", stTrust.signer.c_str());
    }
    if (stTrust.pszDevice != nullptr) {
        cJSON *pstDevice = cJSON_AddObjectToObject(pstTrust, "device");
        cJSON_AddStringToObject(pstDevice, "updater", stTrust.pszDevice);
        cJSON_AddItemToObject(pstDevice, "key_ids", KeyIdsJson(stTrust.stDevice));
        AddTrustsSigner(pstDevice, stTrust.stDevice, stTrust.signer);
    } else {
        cJSON_AddNullToObject(pstTrust, "device");
    }
    if (stTrust.bPackageUpdater) {
        cJSON *pstPackage = cJSON_AddObjectToObject(pstTrust, "package");
        // Without a record both members are null, because the trust is not known; an empty array
        // or false would state something about keys that nobody read.
        if (stTrust.bPackageRecord) {
            cJSON_AddItemToObject(pstPackage, "key_ids", KeyIdsJson(stTrust.stPackage));
            AddTrustsSigner(pstPackage, stTrust.stPackage, stTrust.signer);
        } else {
            cJSON_AddNullToObject(pstPackage, "key_ids");
            cJSON_AddNullToObject(pstPackage, "trusts_signer");
        }
    } else {
        cJSON_AddNullToObject(pstTrust, "package");
    }
    // Derived from the same text as the printed warning, so the flag and the warning cannot
    // disagree.
    cJSON_AddBoolToObject(pstTrust, "lockout", !PKGTOOL_LockoutText(stTrust).empty());
    return pstTrust;
}

// Builds the document without printing it; the caller owns the result. A null pstTrust leaves the
// "trust" member out, and pDigests may be null as well, as PKGTOOL_VerifyPackage passes it to
// PKGTOOL_EntriesJson when no SHA-256 was asked for.
cJSON *PKGTOOL_ListJson(const char *pszPath, const PKGTOOL_PACKAGE_S &stPkg, const std::vector<std::string> *pDigests,
                        const PKGTOOL_TRUST_S *pstTrust)
{
    const UPDATE_PACKAGE_HEAD_S &stHead = stPkg.stHead;
    const UPDATE_VERSION_FIELDS_S &stFields = stPkg.stFields;
    cJSON *pstDoc = PKGTOOL_NewDocument();
    cJSON_AddStringToObject(pstDoc, "file", pszPath);
    cJSON_AddBoolToObject(pstDoc, "ok", true);
    cJSON_AddStringToObject(pstDoc, "version_info", stHead.szVersionInfo);
    cJSON_AddStringToObject(pstDoc, "inner", stFields.szInner);
    cJSON_AddStringToObject(pstDoc, "tag", stFields.szTag);
    cJSON_AddStringToObject(pstDoc, "pub", stFields.szPub);
    cJSON_AddStringToObject(pstDoc, "crc_text", stFields.szCrcSum);
    // A cJSON number is a double, which holds any 32-bit value exactly, so a CRC of 0xFFFFFFFF
    // appears as 4294967295 and not as a negative number.
    cJSON_AddNumberToObject(pstDoc, "crc", stFields.ulCrcNum);
    cJSON_AddItemToObject(pstDoc, "boards", PKGTOOL_TextsJson(Boards(stHead.szCompatList)));
    cJSON_AddItemToObject(pstDoc, "signature", SignatureJson(PKGTOOL_SignatureOf(stHead), nullptr));
    char szFloor[UPDATE_FLOOR_SIZE];
    // The return value is tested first, so szFloor is looked at just when the read succeeded. A
    // failed read and an empty floor both end as null.
    if (UPDATE_ReadFloorField(reinterpret_cast<const unsigned char *>(stHead.szFloor), szFloor) == 0 &&
        szFloor[0] != '\0') {
        cJSON_AddStringToObject(pstDoc, "floor", szFloor);
    } else {
        cJSON_AddNullToObject(pstDoc, "floor");
    }
    cJSON_AddNumberToObject(pstDoc, "count", stHead.ulFileCount);
    const PKGTOOL_CPU_S *pstCpu = PKGTOOL_UpdaterCpu(stPkg);
    if (pstCpu != nullptr) {
        cJSON_AddStringToObject(pstDoc, "cpu", pstCpu->pszName);
    } else {
        cJSON_AddNullToObject(pstDoc, "cpu");
    }
    cJSON_AddItemToObject(pstDoc, "entries", PKGTOOL_EntriesJson(stHead, pDigests));
    if (pstTrust != nullptr) {
        cJSON_AddItemToObject(pstDoc, "trust", PKGTOOL_TrustJson(*pstTrust));
    }
    return pstDoc;
}

// Reads everything that can fail before it prints the listing, so a refusal does not come after
// half a table.
int PKGTOOL_ListPackage(const char *pszPath, bool bJson, const char *pszUpdater)
{
    PKGTOOL_PACKAGE_S stPkg;
    std::string reason;
    if (!PKGTOOL_LoadPackage(pszPath, &stPkg, &reason)) {
        return Refuse(pszPath, bJson, reason);
    }
    const UPDATE_PACKAGE_HEAD_S &stHead = stPkg.stHead;
    const UPDATE_VERSION_FIELDS_S &stFields = stPkg.stFields;
    std::vector<std::string> digests;
    if (!PKGTOOL_EntryDigests(stPkg, &digests)) {
        return Refuse(pszPath, bJson, UPDATE_Format("cannot read the entries of %s", pszPath));
    }
    PKGTOOL_TRUST_S stTrust;
    if (!PKGTOOL_ReadTrust(stPkg, pszUpdater, &stTrust, &reason)) {
        return Refuse(pszPath, bJson, reason);
    }
    // Placed before the choice of output, so the warning is given in both text and JSON mode.
    PKGTOOL_WarnLockout(stTrust);
    if (bJson) {
        PKGTOOL_JSON doc(PKGTOOL_ListJson(pszPath, stPkg, &digests, &stTrust));
        return PKGTOOL_PrintJson(doc.get()) ? 0 : 1;
    }
    printf("version info:   %s\n", stHead.szVersionInfo);
    printf("inner version:  %s\n", stFields.szInner);
    printf("tag:            %s\n", stFields.szTag);
    printf("pub version:    %s\n", stFields.szPub);
    printf("crc:            %s (0x%08X)\n", stFields.szCrcSum, stFields.ulCrcNum);
    printf("compatible:     %s\n", stHead.szCompatList);
    printf("signature:      %s\n", PKGTOOL_SignatureOf(stHead).text.c_str());
    PKGTOOL_PrintTrust(stTrust, "keys:           ");
    printf("rollback floor: %s\n", PKGTOOL_FloorText(stHead).c_str());
    printf("file count:     %u\n", stHead.ulFileCount);
    printf("%5s  %-32s %10s %10s %12s  %-13s %-15s %-10s %10s\n", "index", "name", "length", "offset",
           "flash offset", "image", "partition", "device", "size");
    for (uint32_t i = 0; i < stHead.ulFileCount; ++i) {
        const UPDATE_FILE_ENTRY_S &stEntry = stHead.astFile[i];
        const PKGTOOL_PLACE_S stPlace = PKGTOOL_PlaceEntry(i, stEntry.ulFileLength);
        // Logo entries show "flash_tool" in the device column whatever pszDevice holds; for the
        // others a null device becomes "-".
        const bool bLogo = stPlace.pstImage != nullptr && stPlace.pstImage->iUse == PKGTOOL_IMAGE_LOGO;
        // An entry may have no image or partition, so each pointer is tested before its name is
        // read. The temporary string from std::to_string lives until the end of the full printf
        // call, which makes its c_str() valid there.
        printf("%5u  %-32s %10u %10u   0x%08X  %-13s %-15s %-10s %10s\n", i, stEntry.szFileName,
               stEntry.ulFileLength, stEntry.ulFileOffset, stEntry.ulFlashOffset,
               stPlace.pstImage != nullptr ? stPlace.pstImage->pszName : "-",
               stPlace.pstPart != nullptr ? stPlace.pstPart->szPartName : "-",
               bLogo ? "flash_tool" : OrDash(stPlace.pszDevice),
               stPlace.pstPart != nullptr ? std::to_string(stPlace.pstPart->ulPartSize).c_str() : "-");
    }
    PrintDigests(stHead, digests);
    return 0;
}

int PKGTOOL_VerifyPackage(const char *pszPath, bool bJson, const std::vector<std::string> &keyPaths, bool bSha256)
{
    PKGTOOL_PACKAGE_S stPkg;
    std::string reason;
    if (!PKGTOOL_LoadPackage(pszPath, &stPkg, &reason)) {
        return Refuse(pszPath, bJson, reason);
    }
    const UPDATE_VERSION_FIELDS_S &stFields = stPkg.stFields;
    // Without this field there is no stated CRC to compare the computed one with, so the package
    // is refused before its data is read.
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
    std::vector<PKGTOOL_RAW_KEY> keys;
    // Runs with an empty list too. The keys are loaded ahead of the data area, so an unusable key
    // file is reported without waiting for the long read.
    if (!PKGTOOL_LoadPublicKeys(keyPaths, &keys, &reason)) {
        return Refuse(pszPath, bJson, reason);
    }
    if (!keyPaths.empty()) {
        if (!PKGTOOL_VerifySignature(stPkg.fd.get(), keys, &ulCrc, &iVerdict, &reason)) {
            return Refuse(pszPath, bJson, reason);
        }
        verdict = UPDATE_SigVerdictText(iVerdict);
    } else {
        // The subtraction is unsigned, so a file no longer than the head has to give 0 here;
        // otherwise the total would wrap to a huge number. The value is the progress display's
        // total and plays no part in the CRC.
        const uint64_t ullData =
            stPkg.ullFileSize > UPDATE_PACKAGE_HEAD_SIZE ? stPkg.ullFileSize - UPDATE_PACKAGE_HEAD_SIZE : 0;
        PKGTOOL_PROGRESS progress(("verifying " + std::string(pszPath)).c_str(), ullData);
        if (UPDATE_CountCrcTwoThreads(stPkg.fd.get(), &ulCrc, [&](uint64_t ullDone) { progress.Show(ullDone); }) !=
            0) {
            return Refuse(pszPath, bJson, UPDATE_Format("cannot read the data area of %s", pszPath));
        }
    }
    // The entries' SHA-256 only when asked: a second read, and the hashing
    // that would make the check several times slower than the read.
    std::vector<std::string> digests;
    if (bSha256 && !PKGTOOL_EntryDigests(stPkg, &digests)) {
        return Refuse(pszPath, bJson, UPDATE_Format("cannot read the entries of %s", pszPath));
    }
    // iVerdict starts as UPDATE_SIG_VALID and is changed just by the check with keys, so without
    // --key this is true and the CRC alone decides the result.
    const bool bSigOk = iVerdict == UPDATE_SIG_VALID;
    const bool bCrcOk = ulCrc == stFields.ulCrcNum;
    const bool bOk = bSigOk && bCrcOk;
    // Both failures are tested on their own, so a package with a bad signature and a bad CRC gets
    // both messages.
    if (!bSigOk) {
        PKGTOOL_Fail("signature refused: %s%s", verdict.c_str(),
                     stSig.iBlock == 0 ? (" (key " + stSig.keyId + ")").c_str() : "");
    }
    if (!bCrcOk) {
        PKGTOOL_Fail("CRC mismatch: the head gives %s (0x%08X), the data area has 0x%08X", stFields.szCrcSum,
                     stFields.ulCrcNum, ulCrc);
    }
    if (bJson) {
        PKGTOOL_JSON doc(PKGTOOL_NewDocument());
        cJSON_AddStringToObject(doc.get(), "file", pszPath);
        cJSON_AddBoolToObject(doc.get(), "ok", bOk);
        cJSON_AddStringToObject(doc.get(), "inner", stFields.szInner);
        cJSON_AddStringToObject(doc.get(), "pub", stFields.szPub);
        cJSON_AddItemToObject(doc.get(), "boards", PKGTOOL_TextsJson(Boards(stPkg.stHead.szCompatList)));
        cJSON_AddNumberToObject(doc.get(), "crc_expected", stFields.ulCrcNum);
        cJSON_AddNumberToObject(doc.get(), "crc_computed", ulCrc);
        cJSON_AddNumberToObject(doc.get(), "count", stPkg.stHead.ulFileCount);
        cJSON_AddItemToObject(doc.get(), "signature", SignatureJson(stSig, verdict.c_str()));
        cJSON_AddItemToObject(doc.get(), "entries", PKGTOOL_EntriesJson(stPkg.stHead, bSha256 ? &digests : nullptr));
        if (!bOk) {
            // One reason fits in the document, and the signature comes first: when both checks
            // fail, "error" says "signature refused", while the two CRC members still show the
            // mismatch.
            cJSON_AddStringToObject(doc.get(), "error", !bSigOk ? "signature refused" : "CRC mismatch");
        }
        // A document that could not be printed makes the command fail even for a good package,
        // since the reader did not get the result.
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
        if (bSha256) {
            PrintDigests(stPkg.stHead, digests);
        }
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
    // The entry is unpacked to the output's temporary path, and Commit follows once that has
    // succeeded. A failed unpack returns before Commit, so partial bytes are not committed as the
    // result.
    PKGTOOL_OUTPUT out;
    if (!out.Open(pszOut, &reason)) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    if (UPDATE_UnpackFile(pszPath, stEntry.ulFileOffset, stEntry.ulFileLength, out.TempPath()) != 0) {
        PKGTOOL_Fail("cannot unpack entry %u into %s", ulIndex, pszOut);
        return 1;
    }
    // Commit can fail too, and the command reports success only after it has gone through.
    if (!out.Commit(&reason)) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    return 0;
}
