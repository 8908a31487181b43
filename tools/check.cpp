// pkgtool check: what a device would decide about a package and what a full
// update would write, answered on the build host with the device's own
// rules: the acceptance check, the signature check against the keys a device
// would hold, the CRC comparison, the slave boundary rule and the write
// table, on the profile the updater selects.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "common/log.h"
#include "common/request.h"
#include "common/util.h"
#include "pkgtool_commands.h"

namespace {

// One judged rule: passed, failed, or not judged (nothing to judge it on).
enum VERDICT_E { VERDICT_OK, VERDICT_FAILED, VERDICT_NOT_JUDGED };

// One line of the verdict, kept in the order of judging. The name is more than a label: PrintJson
// uses it as an object key, and PKGTOOL_CheckPackage looks for "updater" by it, so a name may
// occur once per answer and a renamed rule changes both.
struct RULE_S {
    const char *pszName;
    int iVerdict;
    std::string detail;
};

// One partition that a full update writes, and from what.
struct WRITE_S {
    // FullUpdate compares this by address with the layout's rows to find what stays unwritten, so
    // it has to point at the row itself and not at a copy.
    const UPDATE_FLASH_PART_S *pstPart;
    const char *pszDevice;  // null: written by the vendor's flash tool
    const char *pszImage;
    // The entry's number in the package's file table. For a partition that is only erased, the
    // package need not carry anything under it.
    uint32_t ulIndex;
};

// Collects everything before a word of it is printed: the Judge functions add rules, FullUpdate
// adds the plan, and then either PrintText or PrintJson reads the whole. The partition pointers
// are borrowed from the board's tables.
struct ANSWER_S {
    std::vector<RULE_S> rules;
    bool bHandOver = false;     // the package's updater does the writing
    bool bSlaveBoundary = false;
    std::vector<WRITE_S> writes;
    std::vector<const UPDATE_FLASH_PART_S *> left;
    std::vector<std::string> deviceSays;
    PKGTOOL_TRUST_S stTrust;  // the device's updater known to hold a record, else none
    // Starts true and is lowered by the last loop of PKGTOOL_CheckPackage, so it means nothing
    // until every rule has been added.
    bool bAccepted = true;
};

// The console lines the device's routines print while fnRun runs, collected
// instead of shown.
std::vector<std::string> DeviceSays(const std::function<void()> &fnRun)
{
    // Without a temporary file the lines go to stderr and the returned list is empty. They stay
    // off stdout either way, where they would mix with the answer, which may be JSON.
    UniqueFile sink(tmpfile());
    FILE *pstPrevious = UPDATE_LogSetConsole(sink ? sink.get() : stderr);
    fnRun();
    UPDATE_LogSetConsole(pstPrevious);
    std::vector<std::string> lines;
    if (!sink) {
        return lines;
    }
    // The stream was last written to; C asks for a repositioning before it is read, and the
    // reading has to start at the first line anyway.
    rewind(sink.get());
    char szLine[512];
    // A line longer than the buffer comes back in pieces: 600 characters give one entry of 511 and
    // one of 89. Blank lines are dropped.
    while (fgets(szLine, sizeof(szLine), sink.get()) != nullptr) {
        szLine[strcspn(szLine, "\n")] = '\0';
        if (szLine[0] != '\0') {
            lines.emplace_back(szLine);
        }
    }
    return lines;
}

// The board list and the version, by the acceptance check's own rules.
void JudgeHead(const PKGTOOL_CHECK_S &stCheck, const PKGTOOL_PACKAGE_S &stPkg, ANSWER_S *pstAnswer)
{
    // The judging gets a copy of the list, so the package's own, which the board rule prints
    // below, stays as it was read. The copy takes the full array size, not just the text up to its
    // terminator.
    char szCompat[UPDATE_COMPAT_LIST_SIZE];
    memcpy(szCompat, stPkg.stHead.szCompatList, sizeof(szCompat));
    const char *pszFrom = stCheck.pszFrom != nullptr ? stCheck.pszFrom : "";
    int iRet = 0;
    std::vector<std::string> said = DeviceSays([&] {
        // Unforced with a version to compare with, forced (the board alone)
        // without one.
        iRet = UPDATE_JudgePackage(stCheck.pszFrom != nullptr ? 0 : 1, szCompat, stCheck.pszBoard, pszFrom, "",
                                   &stPkg.stFields);
    });
    pstAnswer->deviceSays.insert(pstAnswer->deviceSays.end(), said.begin(), said.end());
    // Only -3 counts against the board. With --from, any other nonzero result leaves the board
    // rule passed and fails the version rule instead.
    const bool bBoardOk = iRet != -3;
    pstAnswer->rules.push_back({"board", bBoardOk ? VERDICT_OK : VERDICT_FAILED,
                                UPDATE_Format("%s is %sin the list %s", stCheck.pszBoard, bBoardOk ? "" : "not ",
                                              stPkg.stHead.szCompatList)});
    // The version has three outcomes: not judged without --from, not judged when the board already
    // failed (the result then says nothing about versions), and otherwise passed or failed.
    if (stCheck.pszFrom == nullptr) {
        pstAnswer->rules.push_back(
            {"version", VERDICT_NOT_JUDGED, UPDATE_Format("%s, not compared (no --from)", stPkg.stFields.szPub)});
    } else if (!bBoardOk) {
        pstAnswer->rules.push_back({"version", VERDICT_NOT_JUDGED,
                                    UPDATE_Format("%s, not compared: the board check comes first", stPkg.stFields.szPub)});
    } else {
        // A version the device cannot compare is named as the device names
        // it, the package's first, as the device reads them.
        std::string problem =
            PKGTOOL_VersionProblem(stPkg.stFields.szPub, "the public version", "Invalid img version", "it");
        // The device's version is looked at only when the package's has no problem, so the detail
        // names a single cause, the first one found.
        if (problem.empty()) {
            problem = PKGTOOL_VersionProblem(stCheck.pszFrom, "the device's version", "Invalid board version",
                                             "every package");
        }
        // Passing takes both a result of 0 and no problem text. A problem also replaces the
        // comparison in the detail, since "newer" or "not newer" would be meaningless for a
        // version that cannot be compared.
        pstAnswer->rules.push_back({"version", iRet == 0 && problem.empty() ? VERDICT_OK : VERDICT_FAILED,
                                    !problem.empty() ? problem
                                                     : UPDATE_Format("%s is %snewer than %s", stPkg.stFields.szPub,
                                                                     iRet == 0 ? "" : "not ", stCheck.pszFrom)});
    }
}

// The device's updater (--updater): an executable for the board's CPU that
// holds a trust record, as create asks of the package's updater. false when
// it is not: its keys are then not known.
bool JudgeUpdater(const PKGTOOL_CHECK_S &stCheck, ANSWER_S *pstAnswer)
{
    std::string reason;
    if (!PKGTOOL_CheckExecutable(stCheck.pszUpdater, *stCheck.pstCpu, &reason)) {
        pstAnswer->rules.push_back({"updater", VERDICT_FAILED, reason + ": it is not an updater this board runs"});
        return false;
    }
    // Only whether the record can be read matters here. What was read is dropped when the function
    // returns, and JudgeData reads it again for the keys.
    PKGTOOL_UPDATER_TRUST_S stTrust;
    if (!PKGTOOL_ReadUpdaterTrust(stCheck.pszUpdater, &stTrust, &reason)) {
        pstAnswer->rules.push_back({"updater", VERDICT_FAILED, reason});
        return false;
    }
    pstAnswer->rules.push_back({"updater", VERDICT_OK,
                                UPDATE_Format("%s runs on %s", stCheck.pszUpdater, stCheck.pstCpu->pszName)});
    return true;
}

// The signature, against the keys of a device built with them (--key, or
// those of an updater binary, --updater), and the CRC, from the one read of
// the device's own check. Without keys the signature is not judged: a
// device without keys does not require one.
void JudgeData(const PKGTOOL_CHECK_S &stCheck, const PKGTOOL_PACKAGE_S &stPkg, ANSWER_S *pstAnswer)
{
    const PKGTOOL_SIG_VIEW_S stSig = PKGTOOL_SignatureOf(stPkg.stHead);
    std::vector<PKGTOOL_RAW_KEY> keys;
    std::string reason;
    PKGTOOL_UPDATER_TRUST_S stTrust;
    // True also when no updater was named, so false means just one thing: one was named and failed
    // its own rule. That rule is added here, ahead of the signature's.
    const bool bUpdaterKnown = stCheck.pszUpdater == nullptr || JudgeUpdater(stCheck, pstAnswer);
    // The order of the conditions matters: an updater that already failed is not read a second
    // time, and the judging goes on with the --key keys alone. If keys that were asked for cannot
    // be loaded, the signature fails and no crc rule is added.
    if (!PKGTOOL_LoadPublicKeys(stCheck.keys, &keys, &reason) ||
        (stCheck.pszUpdater != nullptr && bUpdaterKnown &&
         !PKGTOOL_ReadUpdaterTrust(stCheck.pszUpdater, &stTrust, &reason))) {
        pstAnswer->rules.push_back({"signature", VERDICT_FAILED, reason});
        return;
    }
    // Both sources count together, so a signature may match a key from either. Without a readable
    // updater, stTrust is still empty and adds nothing.
    keys.insert(keys.end(), stTrust.keys.begin(), stTrust.keys.end());
    const bool bAsked = !stCheck.keys.empty() || stCheck.pszUpdater != nullptr;
    uint32_t ulCrc = 0;
    // Both branches have to leave the data area's CRC in ulCrc for the comparison at the end: the
    // plain scan computes it by itself, the signature check along with its verdict. Where either
    // cannot finish, the function returns before the comparison, as ulCrc would still be 0.
    if (keys.empty()) {
        std::string reason;
        auto stScan = std::make_unique<UPDATE_PACKAGE_SCAN_S>();
        if (UPDATE_ScanPackage(stPkg.fd.get(), false, stScan.get(), &reason) != 0) {
            pstAnswer->rules.push_back({"crc", VERDICT_FAILED, reason});
            return;
        }
        ulCrc = stScan->ulCrc;
        // The detail tells three cases apart: a named updater that failed, keys asked for but none
        // found, and no option given at all. The first is tested first because bAsked is true for
        // it as well.
        pstAnswer->rules.push_back({"signature", VERDICT_NOT_JUDGED,
                                    stSig.text + (!bUpdaterKnown ? ", not judged: the updater's keys are not known"
                                                  : bAsked       ? ", not required (the updater trusts no key)"
                                                                 : ", not required (no --key or --updater)")});
    } else {
        // Starts as bad, so the signature passes only if the check sets it to valid. A false
        // return is different: the check could not be carried out, and reason says why.
        int iVerdict = UPDATE_SIG_BAD;
        if (!PKGTOOL_VerifySignature(stPkg.fd.get(), keys, &ulCrc, &iVerdict, &reason)) {
            pstAnswer->rules.push_back({"signature", VERDICT_FAILED, reason});
            return;
        }
        pstAnswer->rules.push_back({"signature", iVerdict == UPDATE_SIG_VALID ? VERDICT_OK : VERDICT_FAILED,
                                    UPDATE_Format("%s: %s", stSig.text.c_str(), UPDATE_SigVerdictText(iVerdict))});
    }
    const bool bOk = ulCrc == stPkg.stFields.ulCrcNum;
    pstAnswer->rules.push_back({"crc", bOk ? VERDICT_OK : VERDICT_FAILED,
                                bOk ? UPDATE_Format("the data area matches %s (0x%08X)", stPkg.stFields.szCrcSum,
                                                    ulCrc)
                                    : UPDATE_Format("the head gives %s (0x%08X), the data area has 0x%08X",
                                                    stPkg.stFields.szCrcSum, stPkg.stFields.ulCrcNum, ulCrc)});
}

// Goes through all entries instead of stopping at the first that is too long, and joins the
// findings with "; ". Two oversized images thus give one failed rule that names both.
void JudgeFit(const PKGTOOL_PACKAGE_S &stPkg, ANSWER_S *pstAnswer)
{
    std::string over;
    for (uint32_t i = 0; i < stPkg.stHead.ulFileCount; ++i) {
        const uint32_t ulLength = stPkg.stHead.astFile[i].ulFileLength;
        const PKGTOOL_PLACE_S stPlace = PKGTOOL_PlaceEntry(i, ulLength);
        if (!stPlace.bFits) {
            over += (over.empty() ? "" : "; ") + PKGTOOL_OverText(i, ulLength, stPlace);
        }
    }
    pstAnswer->rules.push_back({"fit", over.empty() ? VERDICT_OK : VERDICT_FAILED,
                                over.empty() ? "every image fits its partition" : over});
}

// Finds the tool's row for an image by which field of UPDATE_BOARD_S it refers to, not by a name,
// so both tables have to use the same member pointer. Null when no row does; the caller then shows
// "-".
const PKGTOOL_IMAGE_S *ImageOfMap(UPDATE_MTD_MAP_S UPDATE_BOARD_S::*pMap)
{
    for (const PKGTOOL_IMAGE_S &stImage : PKGTOOL_ImageRows()) {
        if (stImage.pMap == pMap) {
            return &stImage;
        }
    }
    return nullptr;
}

// The partitions of a full update ("all"): the write table's rows that the
// full set's pass asks for, where the package carries the image, after the
// boot logo of the customization step; every other partition is left alone.
void FullUpdate(const PKGTOOL_CHECK_S &stCheck, const PKGTOOL_PACKAGE_S &stPkg, ANSWER_S *pstAnswer)
{
    const UPDATE_BOARD_S &stBoard = *PKGTOOL_Board();
    const UPDATE_FLASH_LAYOUT_S &stLayout = *stBoard.pstLayout;
    const UPDATE_FILE_ENTRY_S *pstTable = stPkg.stHead.astFile;
    // A full update asks for every component, cut down to those the board supports. Each row of
    // the write table is tested against these bits below.
    uint32_t ulPass = UPDATE_COMP_ALL & stBoard.ulSupportMask;
    pstAnswer->bHandOver = pstTable[UPDATE_UpdaterFileIdx(stBoard)].ulFileLength != 0;

    // The slave chip's generation boundary, on the versions the acceptance
    // check would have stored.
    if (stCheck.pszFrom != nullptr) {
        // Only the two versions are filled in and the rest stays zero. Just a result of 1 counts
        // as crossing the boundary.
        UPDATE_RUN_S stRun = {};
        UPDATE_CopyField(stRun.szLocalPub, stCheck.pszFrom);
        UPDATE_CopyField(stRun.szImagePub, stPkg.stFields.szPub);
        std::vector<std::string> said =
            DeviceSays([&] { pstAnswer->bSlaveBoundary = UPDATE_NeedSlaveUbootUp(stRun) == 1; });
        pstAnswer->deviceSays.insert(pstAnswer->deviceSays.end(), said.begin(), said.end());
        if (pstAnswer->bSlaveBoundary) {
            // Added after the support mask was applied, so the mask cannot take it out again, and
            // before the write rows are walked, which is where it takes effect.
            ulPass |= UPDATE_COMP_SLAVE_UBOOT;
        }
    }

    const PKGTOOL_IMAGE_S *pstLogo = PKGTOOL_FindImage("logo");
    // The logo is listed when the package carries the customization entry, the pass does not
    // include UPDATE_COMP_UBOOT, and the logo has a partition. The null device marks it as written
    // by the flash tool. The "logo" row must exist in the image table, as the pointer is used
    // unchecked.
    if (pstTable[UPDATE_CustomFileIdx(stBoard)].ulFileLength != 0 && (ulPass & UPDATE_COMP_UBOOT) == 0 &&
        PKGTOOL_ImagePart(*pstLogo) != nullptr) {
        pstAnswer->writes.push_back({PKGTOOL_ImagePart(*pstLogo), nullptr, pstLogo->pszName, PKGTOOL_ImageIndex(*pstLogo)});
    }
    for (const UPDATE_IMAGE_WRITE_S &stRow : UPDATE_ImageWriteRows()) {
        // A row names its map by member pointer and its partition by position, so the same write
        // table serves boards with different maps and layouts.
        const UPDATE_MTD_MAP_S &stMap = stBoard.*stRow.pMap;
        const UPDATE_FLASH_PART_S &stPart = stLayout.astPart[stRow.iPos];
        if ((ulPass & stRow.ulPassBits) == 0 || stMap.pszDevName == nullptr) {
            continue;
        }
        if ((stRow.uiFlags & UPDATE_IMAGE_NEEDS_PARTITION) != 0 && stPart.ulPartSize == 0) {
            continue;
        }
        // The range test has to come first: an index of UPDATE_MAX_FILE_COUNT or more must not
        // reach the table, and counts as an image not carried. Such a row can still be listed if
        // it is erase-only.
        const bool bCarried = stMap.ulFileIdx < UPDATE_MAX_FILE_COUNT && pstTable[stMap.ulFileIdx].ulFileLength != 0;
        if (!bCarried && (stRow.uiFlags & UPDATE_IMAGE_ERASE_ONLY) == 0) {
            continue;  // the writer skips an image the package does not carry
        }
        const PKGTOOL_IMAGE_S *pstImage = ImageOfMap(stRow.pMap);
        pstAnswer->writes.push_back(
            {&stPart, stMap.pszDevName, pstImage != nullptr ? pstImage->pszName : "-", stMap.ulFileIdx});
    }
    // Positions up to and including UPDATE_POS_CHIP are passed over, and partitions of size 0 do
    // not exist on this board. The writes must be complete by now, as whatever is missing from
    // them is reported as left alone.
    for (int iPos = UPDATE_POS_CHIP + 1; iPos < UPDATE_FLASH_PART_NUM; ++iPos) {
        const UPDATE_FLASH_PART_S &stPart = stLayout.astPart[iPos];
        bool bWritten = false;
        for (const WRITE_S &stWrite : pstAnswer->writes) {
            bWritten = bWritten || stWrite.pstPart == &stPart;
        }
        if (stPart.ulPartSize != 0 && !bWritten) {
            pstAnswer->left.push_back(&stPart);
        }
    }
}

// Any value other than the two verdicts shows as "-", which is how a rule that was not judged
// appears.
const char *VerdictText(int iVerdict)
{
    return iVerdict == VERDICT_OK ? "ok" : iVerdict == VERDICT_FAILED ? "FAILED" : "-";
}

void PrintText(const PKGTOOL_CHECK_S &stCheck, const PKGTOOL_PACKAGE_S &stPkg, const ANSWER_S &stAnswer)
{
    printf("package    %s: %s for %s\n", stCheck.pszFile, stPkg.stFields.szPub, stPkg.stHead.szCompatList);
    for (const RULE_S &stRule : stAnswer.rules) {
        printf("%-10s %-8s %s\n", stRule.pszName, VerdictText(stRule.iVerdict), stRule.detail.c_str());
    }
    PKGTOOL_PrintTrust(stAnswer.stTrust, "keys       ");
    printf("%5s  %-14s %10s  %-16s %10s\n", "index", "image", "length", "partition", "capacity");
    for (uint32_t i = 0; i < stPkg.stHead.ulFileCount; ++i) {
        const UPDATE_FILE_ENTRY_S &stEntry = stPkg.stHead.astFile[i];
        if (stEntry.ulFileLength == 0) {
            continue;
        }
        const PKGTOOL_PLACE_S stPlace = PKGTOOL_PlaceEntry(i, stEntry.ulFileLength);
        // The null test has to stay first, because the later branches read pstImage. A plain
        // "fits" needs a partition and an image that is not merely erased; for example, an entry
        // without a partition gets the text of its use instead.
        const char *pszUse = stPlace.pstImage == nullptr ? "not read by this board's updater"
                             : !stPlace.bFits            ? "DOES NOT FIT"
                             : stPlace.pstPart != nullptr && stPlace.pstImage->iUse != PKGTOOL_IMAGE_ERASED
                                 ? "fits"
                                 : PKGTOOL_ImageUseText(stPlace.pstImage->iUse);
        // The capacity is turned into text so that the same column can hold "-". The temporary
        // string lives until the printf call is over, so its pointer is good for that long and
        // must not be kept.
        printf("%5u  %-14s %10u  %-16s %10s  %s\n", i, stPlace.pstImage != nullptr ? stPlace.pstImage->pszName : "-",
               stEntry.ulFileLength, stPlace.pstPart != nullptr ? stPlace.pstPart->szPartName : "-",
               stPlace.pstPart != nullptr ? std::to_string(stPlace.ullCapacity).c_str() : "-", pszUse);
    }
    printf("a full update%s writes:\n", stAnswer.bHandOver ? ", handed over to the package's updater," : "");
    for (const WRITE_S &stWrite : stAnswer.writes) {
        printf("  %-16s %-12s from entry %u (%s)\n", stWrite.pstPart->szPartName,
               stWrite.pszDevice != nullptr ? stWrite.pszDevice : "flash_tool", stWrite.ulIndex, stWrite.pszImage);
    }
    if (stAnswer.writes.empty()) {
        printf("  nothing\n");
    }
    if (stAnswer.bSlaveBoundary) {
        printf("  and sets the slave boot command: the update crosses the slave chip's boundary\n");
    }
    std::string left;
    for (const UPDATE_FLASH_PART_S *pstPart : stAnswer.left) {
        left += (left.empty() ? "" : ", ") + std::string(pstPart->szPartName);
    }
    printf("and leaves alone: %s\n", left.empty() ? "nothing" : left.c_str());
    if (!stAnswer.deviceSays.empty()) {
        printf("the device says:\n");
        for (const std::string &line : stAnswer.deviceSays) {
            printf("  %s\n", line.c_str());
        }
    }
    printf("verdict    %s\n", stAnswer.bAccepted ? "accepted" : "refused");
}

// Gives the same answer as PrintText as one document. Items added to the tree belong to it and are
// freed with doc. The return value tells whether the printing worked, which the exit code takes
// into account.
bool PrintJson(const PKGTOOL_CHECK_S &stCheck, const PKGTOOL_PACKAGE_S &stPkg, const ANSWER_S &stAnswer)
{
    PKGTOOL_JSON doc(PKGTOOL_NewDocument());
    cJSON_AddStringToObject(doc.get(), "file", stCheck.pszFile);
    cJSON_AddStringToObject(doc.get(), "board", stCheck.pszBoard);
    if (stCheck.pszFrom != nullptr) {
        cJSON_AddStringToObject(doc.get(), "from", stCheck.pszFrom);
    } else {
        cJSON_AddNullToObject(doc.get(), "from");
    }
    cJSON_AddStringToObject(doc.get(), "inner", stPkg.stFields.szInner);
    cJSON_AddStringToObject(doc.get(), "pub", stPkg.stFields.szPub);
    // The package listing is built just to take its board list. The list has to be detached before
    // it is added here, or both trees would own it and free it twice.
    PKGTOOL_JSON list(PKGTOOL_ListJson(stCheck.pszFile, stPkg, nullptr, nullptr));
    cJSON_AddItemToObject(doc.get(), "boards",
                          cJSON_DetachItemFromObjectCaseSensitive(list.get(), "boards"));
    cJSON_AddBoolToObject(doc.get(), "accepted", stAnswer.bAccepted);
    cJSON *pstRules = cJSON_AddObjectToObject(doc.get(), "checks");
    for (const RULE_S &stRule : stAnswer.rules) {
        cJSON *pstRule = cJSON_AddObjectToObject(pstRules, stRule.pszName);
        // A rule that was not judged has null for "ok", so a reader can tell it from both true and
        // false. Testing "ok" for truth alone would count it as failed, although it does not
        // refuse the package.
        if (stRule.iVerdict == VERDICT_NOT_JUDGED) {
            cJSON_AddNullToObject(pstRule, "ok");
        } else {
            cJSON_AddBoolToObject(pstRule, "ok", stRule.iVerdict == VERDICT_OK);
        }
        cJSON_AddStringToObject(pstRule, "detail", stRule.detail.c_str());
    }
    cJSON_AddItemToObject(doc.get(), "entries", PKGTOOL_EntriesJson(stPkg.stHead, nullptr));
    cJSON *pstFull = cJSON_AddObjectToObject(doc.get(), "full_update");
    cJSON_AddBoolToObject(pstFull, "hand_over", stAnswer.bHandOver);
    cJSON_AddBoolToObject(pstFull, "slave_boundary", stAnswer.bSlaveBoundary);
    cJSON *pstWrites = cJSON_AddArrayToObject(pstFull, "writes");
    for (const WRITE_S &stWrite : stAnswer.writes) {
        cJSON *pstWrite = cJSON_CreateObject();
        cJSON_AddStringToObject(pstWrite, "partition", stWrite.pstPart->szPartName);
        // The null stands for the flash tool, which PrintText writes out as "flash_tool".
        if (stWrite.pszDevice != nullptr) {
            cJSON_AddStringToObject(pstWrite, "device", stWrite.pszDevice);
        } else {
            cJSON_AddNullToObject(pstWrite, "device");
        }
        cJSON_AddStringToObject(pstWrite, "image", stWrite.pszImage);
        cJSON_AddNumberToObject(pstWrite, "index", stWrite.ulIndex);
        cJSON_AddItemToArray(pstWrites, pstWrite);
    }
    cJSON *pstLeft = cJSON_AddArrayToObject(pstFull, "leaves");
    for (const UPDATE_FLASH_PART_S *pstPart : stAnswer.left) {
        cJSON_AddItemToArray(pstLeft, cJSON_CreateString(pstPart->szPartName));
    }
    cJSON_AddItemToObject(doc.get(), "device_says", PKGTOOL_TextsJson(stAnswer.deviceSays));
    cJSON_AddItemToObject(doc.get(), "trust", PKGTOOL_TrustJson(stAnswer.stTrust));
    return PKGTOOL_PrintJson(doc.get());
}

}  // namespace

// Returns 0 only for a package that is accepted and whose answer was printed, else 1. The steps
// depend on their order: JudgeData adds the updater rule that decides whose keys are read next,
// and every rule must be in place before the verdict is drawn.
int PKGTOOL_CheckPackage(const PKGTOOL_CHECK_S &stCheck)
{
    PKGTOOL_PACKAGE_S stPkg;
    std::string reason;
    if (!PKGTOOL_LoadPackage(stCheck.pszFile, &stPkg, &reason)) {
        // The device's readers refuse such a package before anything else.
        PKGTOOL_Fail("%s", reason.c_str());
        // With JSON asked for, a package that cannot be loaded still gets a document, with
        // "accepted" false and the reason under "error", but without the checks and the plan.
        if (stCheck.bJson) {
            PKGTOOL_JSON doc(PKGTOOL_NewDocument());
            cJSON_AddStringToObject(doc.get(), "file", stCheck.pszFile);
            cJSON_AddBoolToObject(doc.get(), "accepted", false);
            cJSON_AddStringToObject(doc.get(), "error", reason.c_str());
            PKGTOOL_PrintJson(doc.get());
        }
        return 1;
    }
    ANSWER_S stAnswer;
    JudgeHead(stCheck, stPkg, &stAnswer);
    JudgeData(stCheck, stPkg, &stAnswer);
    // The keys before and after the update: the device's updater's where it
    // is one, and the package's own updater's.
    bool bUpdaterOk = stCheck.pszUpdater != nullptr;
    // An updater that failed its rule is treated from here on as if none had been named, so null
    // is passed for it below.
    for (const RULE_S &stRule : stAnswer.rules) {
        bUpdaterOk = bUpdaterOk && !(strcmp(stRule.pszName, "updater") == 0 && stRule.iVerdict == VERDICT_FAILED);
    }
    (void)PKGTOOL_ReadTrust(stPkg, bUpdaterOk ? stCheck.pszUpdater : nullptr, &stAnswer.stTrust, &reason);
    // The warning adds no rule, so it does not change the verdict or the exit code.
    PKGTOOL_WarnLockout(stAnswer.stTrust);
    JudgeFit(stPkg, &stAnswer);
    // Worked out even if a rule has failed, so a refused package still shows what a full update
    // would write.
    FullUpdate(stCheck, stPkg, &stAnswer);
    for (const RULE_S &stRule : stAnswer.rules) {
        // Only a failed rule refuses. Board ok, version not judged, signature not judged and crc
        // ok gives accepted; one failure among them gives refused, whatever follows it.
        stAnswer.bAccepted = stAnswer.bAccepted && stRule.iVerdict != VERDICT_FAILED;
    }
    // The comma makes the text branch count as printed, while the JSON branch can report a
    // failure, which then gives 1 even for an accepted package.
    const bool bPrinted = stCheck.bJson ? PrintJson(stCheck, stPkg, stAnswer) : (PrintText(stCheck, stPkg, stAnswer), true);
    return bPrinted && stAnswer.bAccepted ? 0 : 1;
}
