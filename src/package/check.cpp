// The acceptance check of a package: board compatibility and version.
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/cause.h"
#include "common/device.h"
#include "common/io.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/request.h"
#include "common/result.h"
#include "common/trust.h"
#include "common/util.h"
#include "package/package.h"
#include "package/package_internal.h"

namespace {

// Empty entries count towards this limit too: "A$$B" uses up three.
constexpr size_t MAX_COMPAT_ENTRIES = 64;
// Entries are cut to this length and compared over it, so a longer board type matches on its first
// 19 characters alone.
constexpr size_t COMPAT_ENTRY_LEN = 19;

// The head texts come from the package: a text that fills its whole field
// is ended at the field's last byte so that nothing reads past the field.
void TerminateField(char *pszField, size_t ulSize)
{
    // Equality means that no NUL was found in the field; a shorter text is left untouched.
    if (strnlen(pszField, ulSize) == ulSize) {
        pszField[ulSize - 1] = '\0';
    }
}

// Cuts the next '$'-separated field off *ppszText, in place; an empty field
// between two '$' counts. nullptr after the last field.
char *NextField(char **ppszText)
{
    char *pszField = *ppszText;
    if (pszField == nullptr) {
        return nullptr;
    }
    // "A$$B" gives "A", "", "B" and then nullptr; an empty text still gives one empty field.
    char *pszSep = strchr(pszField, '$');
    if (pszSep != nullptr) {
        *pszSep = '\0';
        *ppszText = pszSep + 1;
    } else {
        *ppszText = nullptr;
    }
    return pszField;
}

// atoi on a signed 32-bit value: out-of-range values saturate.
int32_t ParseCrcSum(const char *pszText)
{
    // strtoll saturates at its own limits, so a number too long even for 64 bits still ends at one
    // of the bounds below. Text without digits gives 0.
    long long llValue = strtoll(pszText, nullptr, 10);
    if (llValue > INT32_MAX) {
        return INT32_MAX;
    }
    if (llValue < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(llValue);
}

}  // namespace

void UPDATE_ParseVersionInfo(char *pszVersionInfo, UPDATE_VERSION_FIELDS_S *pstFields)
{
    TerminateField(pszVersionInfo, UPDATE_VERSION_INFO_SIZE);
    char *pszRest = pszVersionInfo;
    // The calls consume the text from left to right, so their order is the field order of the
    // format.
    UPDATE_CopyField(pstFields->szInner, NextField(&pszRest));
    UPDATE_CopyField(pstFields->szTag, NextField(&pszRest));
    UPDATE_CopyField(pstFields->szPub, NextField(&pszRest));
    UPDATE_CopyField(pstFields->szCrcSum, NextField(&pszRest));
    // The cast keeps the bit pattern: "-1" becomes 4294967295, while "3000000000" has already been
    // held at 2147483647.
    pstFields->ulCrcNum = static_cast<uint32_t>(ParseCrcSum(pstFields->szCrcSum));
    // The version text carries no floor. An empty one makes UPDATE_JudgeVersion skip the package's
    // own floor, so a caller that has a floor must set it after this call.
    pstFields->szFloor[0] = '\0';
}

int UPDATE_CheckBoardCompat(char *pszCompatList, const char *pszBoardType)
{
    TerminateField(pszCompatList, UPDATE_COMPAT_LIST_SIZE);
    char *pszRest = pszCompatList;
    std::string boards;
    for (size_t i = 0; i < MAX_COMPAT_ENTRIES; ++i) {
        char *pszEntry = NextField(&pszRest);
        if (pszEntry == nullptr) {
            break;
        }
        char szEntry[COMPAT_ENTRY_LEN + 1];
        UPDATE_CopyField(szEntry, pszEntry);
        boards += (boards.empty() ? "" : ", ") + UPDATE_EscapeControl(szEntry);
        UPDATE_LOG_FILE("Get compatible board type: %s, pszBoardType: %s", UPDATE_EscapeControl(szEntry).c_str(),
                        pszBoardType);
        if (strncmp(szEntry, pszBoardType, COMPAT_ENTRY_LEN) == 0) {
            UPDATE_LOG_FILE("Board Compatible");
            return 0;
        }
    }
    UPDATE_LOG("Board type is not compatible.");
    return UPDATE_Fail(-1, UPDATE_CAUSE_BOARD_NOT_LISTED, {pszBoardType, boards.c_str()});
}

int UPDATE_CheckUpdateValid(UPDATE_RUN_S *pstRun, uint16_t usForceFlag, char *pszVersionInfo, char *pszCompatList,
                            uint32_t *puCrcNum, const char *pszFloor)
{
    char szPub[UPDATE_VERSION_LEN];
    char szNew[UPDATE_VERSION_LEN];
    char szInn[UPDATE_VERSION_LEN];
    char szDate[UPDATE_BUILD_DATE_LEN];
    char szTime[UPDATE_BUILD_TIME_LEN];
    *puCrcNum = 0;
    if (UPDATE_CheckHeadTexts(pszVersionInfo, pszCompatList) != 0) {
        UPDATE_LOG("Read version file failed!");
        return UPDATE_ERR_VERSION;
    }
    if (UPDATE_GetVersionInfo(szPub, szNew, szInn, szDate, szTime) != 0) {
        UPDATE_LOG_FILE("get Currentversion failed!");
        return UPDATE_ERR_VERSION;
    }
    UPDATE_CopyField(pstRun->szLocalPub, szPub);
    UPDATE_CopyField(pstRun->szLocalInner, szInn);

    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_ParseVersionInfo(pszVersionInfo, &stFields);
    UPDATE_CopyField(stFields.szFloor, pszFloor);
    UPDATE_CopyField(pstRun->szImagePub, stFields.szPub);
    *puCrcNum = stFields.ulCrcNum;
    UPDATE_LOG_FILE("crcSum:%s, *puCrcNum:%u", UPDATE_EscapeControl(stFields.szCrcSum).c_str(), *puCrcNum);

    char szBoardType[UPDATE_PROC_TEXT_LEN];
    UPDATE_GetBoardType(szBoardType, sizeof(szBoardType));
    return UPDATE_JudgePackage(usForceFlag, pszCompatList, szBoardType, szPub, szInn, &stFields);
}

namespace {

// The refusal of the package's signature named its cause already.
int Refused(int iCheck)
{
    if (iCheck == UPDATE_PKG_CRC_BAD) {
        UPDATE_LOG("update check crc failed.");
        (void)UPDATE_Fail(0, UPDATE_CAUSE_CRC_MISMATCH);
    }
    return UPDATE_ERR_CRC;
}

int Accept(const char *pszBinFile, const UPDATE_ACCEPT_POLICY_S &stPolicy, UPDATE_RUN_S *pstRun,
           UPDATE_ACCEPTED_S *pstAccepted)
{
    const bool bSigned = UPDATE_TrustedKeyCount() != 0;
    if (!bSigned && !stPolicy.bJudge && !stPolicy.bCheckCrc) {
        return 0;  // nothing to judge
    }
    // The board list is large for a worker's stack.
    std::unique_ptr<char[]> head(new (std::nothrow) char[UPDATE_VERSION_INFO_SIZE + UPDATE_COMPAT_LIST_SIZE]());
    if (!head) {
        UPDATE_LOG("compare version failed.");
        return UPDATE_ERR_FAILED;
    }
    char *pszVersionInfo = head.get();
    char *pszCompatList = head.get() + UPDATE_VERSION_INFO_SIZE;
    UniqueFd fd(UPDATE_OpenPackage(pszBinFile));
    if (!fd || UPDATE_ReadVersionHead(fd.get(), pszVersionInfo, pszCompatList) != 0) {
        return Refused(UPDATE_PKG_CRC_BAD);
    }
    fd.reset();
    UPDATE_VERSION_FIELDS_S &stImage = pstAccepted->stImage;
    {
        char szCopy[UPDATE_VERSION_INFO_SIZE];
        memcpy(szCopy, pszVersionInfo, sizeof(szCopy));
        UPDATE_ParseVersionInfo(szCopy, &stImage);
    }
    const uint32_t ulCrcNum = stPolicy.pulCrcNum != nullptr ? *stPolicy.pulCrcNum : stImage.ulCrcNum;
    // An updater that holds keys reads nothing more of a package than its
    // head before the signature over the whole of it holds; the same read
    // gives the CRC, judged last.
    int iCrc = 0;
    if (bSigned) {
        iCrc = UPDATE_CheckPackage(pszBinFile, ulCrcNum, stPolicy.bCheckCrc, pszVersionInfo, pszCompatList,
                                   stImage.szFloor);
        if (iCrc == UPDATE_PKG_SIG_REFUSED) {
            return Refused(iCrc);
        }
    }
    if (stPolicy.bJudge) {
        pstAccepted->table.reset(UPDATE_ReadFileTable(pszBinFile));
        if (!pstAccepted->table) {
            UPDATE_LOG("update failed! please try again!");
            return UPDATE_ERR_FAILED;
        }
        uint32_t ulHeadCrc = 0;
        const int iRet = UPDATE_CheckUpdateValid(pstRun, stPolicy.usForceFlag, pszVersionInfo, pszCompatList,
                                                 &ulHeadCrc, stImage.szFloor);
        if (iRet != 0) {
            UPDATE_LOG("check update valid failed.");
            return iRet;
        }
    }
    if (!bSigned && stPolicy.bCheckCrc) {
        iCrc = UPDATE_CheckCrc(ulCrcNum, pszBinFile) == 0 ? 0 : UPDATE_PKG_CRC_BAD;
    }
    return iCrc != 0 ? Refused(UPDATE_PKG_CRC_BAD) : 0;
}

}  // namespace

UPDATE_ACCEPTED_S UPDATE_AcceptPackage(const char *pszBinFile, const UPDATE_ACCEPT_POLICY_S &stPolicy,
                                       UPDATE_RUN_S *pstRun)
{
    UPDATE_ACCEPTED_S stAccepted = {};
    stAccepted.iVerdict = Accept(pszBinFile, stPolicy, pstRun, &stAccepted);
    return stAccepted;
}

// The force flag has no effect on the board check, which comes first. The inner versions are only
// logged; the public versions decide.
int UPDATE_JudgePackage(uint16_t usForceFlag, char *pszCompatList, const char *pszBoardType, const char *pszLocalPub,
                        const char *pszLocalInner, const UPDATE_VERSION_FIELDS_S *pstImage)
{
    if (UPDATE_CheckBoardCompat(pszCompatList, pszBoardType) != 0) {
        return UPDATE_ERR_BOARD;
    }
    UPDATE_LOG_FILE("BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: %s, "
                    "\nImage PubVersion: %s",
                    pszBoardType, pszLocalInner, UPDATE_EscapeControl(pstImage->szInner).c_str(), pszLocalPub,
                    UPDATE_EscapeControl(pstImage->szPub).c_str());
    UPDATE_ROLLBACK_S stRule = {};
    // A kept floor that cannot be read refuses the package here, even in a forced run.
    if (UPDATE_GetRollbackRule(&stRule) != 0) {
        return UPDATE_ERR_VERSION;
    }
    return UPDATE_JudgeVersion(usForceFlag, pszLocalPub, pstImage, &stRule);
}

int UPDATE_GetRollbackRule(UPDATE_ROLLBACK_S *pstRule)
{
    pstRule->szFloor[0] = '\0';
    // Without this guard the floor file is not even opened, and the older rules of
    // UPDATE_JudgeVersion apply.
    pstRule->bGuarded = UPDATE_TrustedKeyCount() != 0 && !UPDATE_DowngradeAllowed();
    if (!pstRule->bGuarded) {
        return 0;
    }
    // With O_NOFOLLOW a symbolic link at this path fails to open and takes the error branch,
    // instead of supplying a floor from elsewhere.
    UniqueFd fd(open(UPDATE_PATH_ROLLBACK_FLOOR, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // A missing file means that no floor has been kept yet; any other error must not be taken
        // for that.
        if (errno == ENOENT) {
            return 0;
        }
        UPDATE_LOG("the rollback floor %s cannot be read: %s", UPDATE_PATH_ROLLBACK_FLOOR, strerror(errno));
        return -1;
    }
    // One byte more than the field shows up a file that is too long: 27 characters and a line end
    // make 28 bytes and pass, 29 bytes are refused. The zero fill matters because
    // UPDATE_ReadFloorField wants zeros after the text.
    unsigned char aucField[UPDATE_FLOOR_SIZE + 1] = {};
    const ssize_t lGot = UPDATE_FullRead(fd.get(), aucField, sizeof(aucField));
    // The file holds the version and a line end.
    if (lGot > 0 && aucField[lGot - 1] == '\n') {
        aucField[lGot - 1] = '\0';
    }
    // A file with only a line end passes UPDATE_ReadFloorField as "no floor", so the last
    // condition refuses it; it must stay after that call, which fills szFloor.
    if (lGot <= 0 || static_cast<size_t>(lGot) > UPDATE_FLOOR_SIZE ||
        UPDATE_ReadFloorField(aucField, pstRule->szFloor) != 0 || pstRule->szFloor[0] == '\0') {
        UPDATE_LOG("the rollback floor %s is not a version", UPDATE_PATH_ROLLBACK_FLOOR);
        return -1;
    }
    return 0;
}

int UPDATE_ReadFloorField(const unsigned char *pucField, char *pszFloor)
{
    pszFloor[0] = '\0';
    const size_t ulLen = strnlen(reinterpret_cast<const char *>(pucField), UPDATE_FLOOR_SIZE);
    if (ulLen == UPDATE_FLOOR_SIZE) {
        return -1;
    }
    // Bytes behind the first NUL must be zero as well, so that an empty text below really means an
    // all-zero field.
    for (size_t i = ulLen; i < UPDATE_FLOOR_SIZE; ++i) {
        if (pucField[i] != 0) {
            return -1;
        }
    }
    if (ulLen == 0) {
        return 0;
    }
    char szType[6];
    char szValue[10];
    int iCFlag = 0;
    const char *pszText = reinterpret_cast<const char *>(pucField);
    if (ver_cmp_Parse(pszText, szType, szValue, &iCFlag) == 0) {
        return -1;
    }
    // ulLen is at most 27 here, so the text and its NUL fit the 28 bytes of the floor.
    memcpy(pszFloor, pszText, ulLen + 1);
    return 0;
}

int UPDATE_JudgeVersion(uint16_t usForceFlag, const char *pszLocalPub, const UPDATE_VERSION_FIELDS_S *pstImage,
                        const UPDATE_ROLLBACK_S *pstRule)
{
    if (!pstRule->bGuarded) {
        if (usForceFlag == 1 || ver_cmp_Compare(pstImage->szPub, pszLocalPub) > 0) {
            return 0;
        }
        UPDATE_LOG("Local version bigger than or equal as update version, not need update!");
        return UPDATE_Fail(UPDATE_ERR_VERSION, UPDATE_CAUSE_VERSION_NOT_NEWER,
                           {UPDATE_EscapeControl(pstImage->szPub).c_str(), pszLocalPub});
    }
    const std::string image = UPDATE_EscapeControl(pstImage->szPub);
    if (usForceFlag == 1) {
        UPDATE_LOG_FILE("-f does not skip the version check of an updater with trusted keys");
    }
    int iOrder = 0;
    if (pstImage->szFloor[0] != '\0' &&
        (ver_cmp_CompareStrict(pstImage->szPub, pstImage->szFloor, &iOrder) != 0 || iOrder < 0)) {
        UPDATE_LOG("package version %s is below its own rollback floor %s: refused", image.c_str(),
                   pstImage->szFloor);
        return UPDATE_Fail(UPDATE_ERR_VERSION, UPDATE_CAUSE_VERSION_REFUSED, {image.c_str(), pszLocalPub});
    }
    if (ver_cmp_CompareStrict(pstImage->szPub, pszLocalPub, &iOrder) != 0 || iOrder < 0) {
        UPDATE_LOG("package version %s is older than the device's %s, or not comparable: a device with trusted "
                   "keys does not go back",
                   image.c_str(), pszLocalPub);
        return UPDATE_Fail(UPDATE_ERR_VERSION, UPDATE_CAUSE_VERSION_REFUSED, {image.c_str(), pszLocalPub});
    }
    if (pstRule->szFloor[0] != '\0' &&
        (ver_cmp_CompareStrict(pstImage->szPub, pstRule->szFloor, &iOrder) != 0 || iOrder < 0)) {
        UPDATE_LOG("package version %s is below the device's rollback floor %s: refused", image.c_str(),
                   pstRule->szFloor);
        return UPDATE_Fail(UPDATE_ERR_VERSION, UPDATE_CAUSE_VERSION_REFUSED, {image.c_str(), pszLocalPub});
    }
    return 0;
}

int UPDATE_KeepFloor(const char *pszPackageFloor)
{
    UPDATE_ROLLBACK_S stRule = {};
    if (pszPackageFloor[0] == '\0' || UPDATE_GetRollbackRule(&stRule) != 0 || !stRule.bGuarded) {
        return 0;
    }
    // Starts as "newer", though with no kept floor the comparison is skipped and the package's
    // floor is written as it is.
    int iOrder = 1;
    // A floor that cannot be compared with the kept one also leaves the file as it is.
    if (stRule.szFloor[0] != '\0' &&
        (ver_cmp_CompareStrict(pszPackageFloor, stRule.szFloor, &iOrder) != 0 || iOrder <= 0)) {
        return 0;  // the kept floor is as high already
    }
    // UPDATE_GetRollbackRule strips this line end again; with it, a floor of 27 characters takes
    // 28 bytes, the most that reader accepts.
    const int iErr = UPDATE_ReplaceFile(UPDATE_PATH_ROLLBACK_FLOOR, std::string(pszPackageFloor) + "\n", 0644, true);
    if (iErr != 0) {
        UPDATE_LOG("the rollback floor %s cannot be written: %s", UPDATE_PATH_ROLLBACK_FLOOR, strerror(iErr));
        return -1;
    }
    UPDATE_LOG_FILE("rollback floor kept: %s", pszPackageFloor);
    return 0;
}
