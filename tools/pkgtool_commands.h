// The package tool's commands, each called by the command line (cli.cpp)
// with its words already parsed; each returns the exit status: 0 success,
// 1 failure (the reason on standard error).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkgtool.h"
#include "pkgtool_keys.h"
#include "pkgtool_view.h"

// What create and sign check as the device would: every image fits its
// partition (with the NAND reserve), the public version is in the version
// grammar, and the updater is an executable for the board's CPU. One reason
// per rule broken.
struct PKGTOOL_RULES_S {
    const PKGTOOL_CPU_S *pstCpu = nullptr;  // the board's CPU
    bool bForce = false;                    // warn instead of refusing
};
// The reasons a device would refuse the package made from stSpec (sizes
// from its input files).
std::vector<std::string> PKGTOOL_SpecRefusals(const UPDATE_PACK_SPEC_S &stSpec, const PKGTOOL_CPU_S &stCpu);
// The reasons for a package already made.
std::vector<std::string> PKGTOOL_PackageRefusals(const PKGTOOL_PACKAGE_S &stPkg, const PKGTOOL_CPU_S &stCpu);
// Prints the reasons: refusals (1) or, with bForce, warnings (0).
int PKGTOOL_Refuse(const std::vector<std::string> &reasons, bool bForce);

// create: the package of stSpec at pszOut, refused as the device would
// refuse it unless forced.
int PKGTOOL_Create(const UPDATE_PACK_SPEC_S &stSpec, const char *pszOut, const PKGTOOL_RULES_S &stRules);

// The release description file (JSON): the same request as create's flags.
// Relative image paths are taken from the file's folder. false with the
// reason when the file is not a description.
bool PKGTOOL_ReadDescription(const char *pszPath, UPDATE_PACK_SPEC_S *pstSpec, std::string *pCpu,
                             std::string *pReason);
// describe: the description of a package, or of the document "pkgtool list
// --json" printed, on standard output.
int PKGTOOL_Describe(const char *pszPath);

// list, verify (with public key files: a valid signature by one of them is
// required) and extract.
int PKGTOOL_ListPackage(const char *pszPath, bool bJson);
// The document of list --json (the caller owns it).
cJSON *PKGTOOL_ListJson(const char *pszPath, const PKGTOOL_PACKAGE_S &stPkg, const std::vector<std::string> &digests);
int PKGTOOL_VerifyPackage(const char *pszPath, bool bJson, const std::vector<std::string> &keyPaths);
int PKGTOOL_ExtractEntry(const char *pszPath, uint32_t ulIndex, const char *pszOut);

// What pkgtool check is asked: would a device of this board, on this public
// version (none: the version is not judged), holding these public keys or
// those of this updater binary (none: a signature is not required), accept
// the package, and what would a full update write. 0 when it would accept
// and every image fits, else 1.
struct PKGTOOL_CHECK_S {
    const char *pszFile = nullptr;
    const char *pszBoard = nullptr;
    const char *pszFrom = nullptr;
    const char *pszUpdater = nullptr;
    std::vector<std::string> keys;
    bool bJson = false;
};
int PKGTOOL_CheckPackage(const PKGTOOL_CHECK_S &stCheck);

// keygen, sign (refused as create refuses, unless forced) and keys (the key
// ids and downgrade policy of an updater binary).
int PKGTOOL_Keygen(const char *pszPrivate, const char *pszPublic);
// pszFloor: the rollback floor to set before signing (nullptr: kept).
int PKGTOOL_SignPackage(const char *pszKey, const char *pszPath, const PKGTOOL_RULES_S &stRules,
                        const char *pszFloor = nullptr);
int PKGTOOL_ShowKeys(const char *pszUpdater, bool bJson);
