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
// refuse it unless forced; then its summary (each image's size and SHA-256,
// the signer, the CRC), as text or as the document of list --json.
int PKGTOOL_Create(const UPDATE_PACK_SPEC_S &stSpec, const char *pszOut, const PKGTOOL_RULES_S &stRules,
                   bool bJson = false);

// The release description file (JSON): the same request as create's flags.
// Relative image paths are taken from the file's folder. 0, or 1 when the
// file cannot be read and 2 when it is not a description (a field of a wrong
// type, unknown or empty), with the reason naming the file and the field.
int PKGTOOL_ReadDescription(const char *pszPath, UPDATE_PACK_SPEC_S *pstSpec, std::string *pCpu,
                            std::string *pReason);
// The description's fields: the description, an image object, an entry
// object.
std::vector<PKGTOOL_FIELD_TABLE_S> PKGTOOL_DescriptionTables();
// describe: the description of a package, or of the document "pkgtool list
// --json" printed, on standard output.
int PKGTOOL_Describe(const char *pszPath);

// The keys a key rotation touches: those the device's updater trusts now
// (--updater), those the package's own updater will trust once it is
// installed, and the key that signed the package.
struct PKGTOOL_TRUST_S {
    std::string signer;                 // key id; empty: unsigned
    const char *pszDevice = nullptr;    // the device's updater; null: none given
    PKGTOOL_UPDATER_TRUST_S stDevice;
    bool bPackageUpdater = false;       // the package carries an updater
    bool bPackageRecord = false;        // and it holds a trust record
    PKGTOOL_UPDATER_TRUST_S stPackage;
};
// The trust of a package and of the device's updater (null: none). false
// with the reason when the device's updater cannot be read.
bool PKGTOOL_ReadTrust(const PKGTOOL_PACKAGE_S &stPkg, const char *pszDevice, PKGTOOL_TRUST_S *pstTrust,
                       std::string *pReason);
// Whether the keys trust the key id.
bool PKGTOOL_Trusts(const PKGTOOL_UPDATER_TRUST_S &stTrust, const std::string &keyId);
// The warning when the package's updater would not trust its signer, which
// would lock the device out of the next release signed the same way; "" for
// none.
std::string PKGTOOL_LockoutText(const PKGTOOL_TRUST_S &stTrust);
// That warning on standard error, where there is one.
void PKGTOOL_WarnLockout(const PKGTOOL_TRUST_S &stTrust);
// The trust as lines of text, and as the "trust" object of the documents.
void PKGTOOL_PrintTrust(const PKGTOOL_TRUST_S &stTrust, const char *pszLabel);
cJSON *PKGTOOL_TrustJson(const PKGTOOL_TRUST_S &stTrust);

// list (with the device's updater: its keys beside the package's), verify
// (with public key files: a valid signature by one of them is required; the
// entries' SHA-256 with bSha256) and extract (by image name or position).
int PKGTOOL_ListPackage(const char *pszPath, bool bJson, const char *pszUpdater = nullptr);
// The document of list --json (the caller owns it); the entries' SHA-256
// where pDigests gives them, the trust where pstTrust does.
cJSON *PKGTOOL_ListJson(const char *pszPath, const PKGTOOL_PACKAGE_S &stPkg, const std::vector<std::string> *pDigests,
                        const PKGTOOL_TRUST_S *pstTrust);
int PKGTOOL_VerifyPackage(const char *pszPath, bool bJson, const std::vector<std::string> &keyPaths,
                          bool bSha256 = false);
int PKGTOOL_ExtractEntry(const char *pszPath, uint32_t ulIndex, const char *pszOut);

// A version outside the version grammar (or with a letter where a device
// compares digits), named for pszWhose ("the public version", "the device's
// version") with the line the device logs for it (pszDeviceLine, "Invalid
// img version") and what it then refuses (pszRefused, "it"); "" for a
// version a device can compare.
std::string PKGTOOL_VersionProblem(const char *pszVersion, const char *pszWhose, const char *pszDeviceLine,
                                   const char *pszRefused);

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
    const PKGTOOL_CPU_S *pstCpu = nullptr;  // the board's CPU, for the updater's check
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
