// What create and sign refuse because a device would: the device's own
// rules (partition capacity with the NAND reserve, the version grammar) and
// the one thing a device can only find out by running it, that the
// package's updater is an executable for its CPU.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/util.h"
#include "pkgtool_commands.h"

namespace {

const char CANNOT_RUN[] = ": a device cannot run it (--cpu names the board's CPU)";

void VersionReason(const char *pszPub, std::vector<std::string> *pReasons)
{
    const std::string problem = PKGTOOL_VersionProblem(pszPub, "the public version", "Invalid img version", "it");
    if (!problem.empty()) {
        pReasons->push_back(problem);
    }
}

void FitReason(uint32_t ulIndex, uint64_t ullLength, std::vector<std::string> *pReasons)
{
    const PKGTOOL_PLACE_S stPlace = PKGTOOL_PlaceEntry(ulIndex, ullLength);
    if (!stPlace.bFits) {
        pReasons->push_back(PKGTOOL_OverText(ulIndex, ullLength, stPlace) + ": a device refuses to write it");
    }
}

uint32_t UpdaterIndex()
{
    return UPDATE_UpdaterFileIdx(*PKGTOOL_Board());
}

}  // namespace

// A version the device's comparison can accept: one ending in 'T' (always
// installed), or one of the version grammar whose type and value (the
// positions the device compares) are decimal digits: a letter there, such as
// an O for a 0, makes a type that no device has.
std::string PKGTOOL_VersionProblem(const char *pszVersion, const char *pszWhose, const char *pszDeviceLine,
                                   const char *pszRefused)
{
    char szType[6] = {};
    char szValue[10] = {};
    int iCFlag = 0;
    const size_t ulLen = strlen(pszVersion);
    if (ulLen > 0 && pszVersion[ulLen - 1] == 'T') {
        return "";
    }
    if (ulLen == 0 || ver_cmp_Parse(pszVersion, szType, szValue, &iCFlag) != 1) {
        return UPDATE_Format("%s %s is not in the version grammar: a device reports \"%s %s\" and refuses %s",
                             pszWhose, pszVersion, pszDeviceLine, pszVersion, pszRefused);
    }
    const std::string compared = std::string(szType) + szValue;
    if (compared.find_first_not_of("0123456789") != std::string::npos) {
        return UPDATE_Format("%s %s has a character other than a digit where a device compares it (type %s, value "
                             "%s): no device has such a version",
                             pszWhose, pszVersion, szType, szValue);
    }
    return "";
}

std::vector<std::string> PKGTOOL_SpecRefusals(const UPDATE_PACK_SPEC_S &stSpec, const PKGTOOL_CPU_S &stCpu)
{
    std::vector<std::string> reasons;
    VersionReason(stSpec.pub.c_str(), &reasons);
    for (const UPDATE_PACK_ENTRY_S &stEntry : stSpec.entries) {
        struct stat stStat = {};
        if (stat(stEntry.path.c_str(), &stStat) != 0 || !S_ISREG(stStat.st_mode)) {
            continue;  // the writer refuses it with its own reason
        }
        FitReason(stEntry.ulIndex, static_cast<uint64_t>(stStat.st_size), &reasons);
        std::string reason;
        if (stEntry.ulIndex == UpdaterIndex() && !PKGTOOL_CheckExecutable(stEntry.path.c_str(), stCpu, &reason)) {
            reasons.push_back(reason + CANNOT_RUN);
        }
    }
    return reasons;
}

std::vector<std::string> PKGTOOL_PackageRefusals(const PKGTOOL_PACKAGE_S &stPkg, const PKGTOOL_CPU_S &stCpu)
{
    std::vector<std::string> reasons;
    VersionReason(stPkg.stFields.szPub, &reasons);
    for (uint32_t i = 0; i < stPkg.stHead.ulFileCount; ++i) {
        const UPDATE_FILE_ENTRY_S &stEntry = stPkg.stHead.astFile[i];
        if (stEntry.ulFileLength == 0) {
            continue;
        }
        FitReason(i, stEntry.ulFileLength, &reasons);
        if (i == UpdaterIndex()) {
            unsigned char aucHead[PKGTOOL_ELF_HEAD_SIZE] = {};
            const size_t ulHave = std::min<size_t>(sizeof(aucHead), stEntry.ulFileLength);
            std::string reason;
            if (pread(stPkg.fd.get(), aucHead, ulHave, stEntry.ulFileOffset) != static_cast<ssize_t>(ulHave) ||
                !PKGTOOL_CheckElfHead(aucHead, ulHave, stCpu, UPDATE_Format("entry %u", i).c_str(), &reason)) {
                if (reason.empty()) {
                    reason = UPDATE_Format("the updater (entry %u) cannot be read", i);
                }
                reasons.push_back(reason + CANNOT_RUN);
            }
        }
    }
    return reasons;
}

int PKGTOOL_Refuse(const std::vector<std::string> &reasons, bool bForce)
{
    for (const std::string &reason : reasons) {
        if (bForce) {
            PKGTOOL_Warn("%s (built anyway: --force)", reason.c_str());
        } else {
            PKGTOOL_Fail("%s", reason.c_str());
        }
    }
    if (!reasons.empty() && !bForce) {
        PKGTOOL_Fail("refused: a device would not install this package (--force builds it anyway)");
        return 1;
    }
    return 0;
}
