// The key commands of the package tool: keygen, sign, and keys (what an
// updater binary trusts).
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/util.h"
#include "pkgtool_commands.h"

// Creates the private file exclusively, then writes the public one through PKGTOOL_OUTPUT. A
// failure after the private file exists ends at one exit that removes it again. The key id is
// printed only when both files are complete; the result is 0 then and 1 otherwise.
int PKGTOOL_Keygen(const char *pszPrivate, const char *pszPublic)
{
    std::string privateText;
    std::string publicText;
    std::string keyId;
    if (!PKGTOOL_NewKeyPair(&privateText, &publicText, &keyId)) {
        PKGTOOL_Fail("cannot make an Ed25519 key pair");
        return 1;
    }
    // The private key never replaces a file, and nobody else may read it.
    UniqueFd fd(open(pszPrivate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // With O_EXCL an existing file or symbolic link fails here. The return comes before any
    // unlink, so a file this call did not create stays untouched.
    if (!fd) {
        PKGTOOL_Fail("cannot create the private key %s: %s", pszPrivate, strerror(errno));
        return 1;
    }
    std::string reason;
    PKGTOOL_OUTPUT out;
    // The umask filters the mode given to open, so fchmod sets exactly 0600 before the first key
    // byte is written. The fsync comes before the public file is opened, so a public key is not
    // published while its private half may still be only in the page cache.
    bool bDone = fchmod(fd.get(), 0600) == 0 &&
                 UPDATE_FullWrite(fd.get(), privateText.data(), privateText.size()) ==
                     static_cast<ssize_t>(privateText.size()) &&
                 fsync(fd.get()) == 0;
    if (!bDone) {
        reason = UPDATE_Format("cannot write the private key %s: %s", pszPrivate, strerror(errno));
    } else {
        bDone = out.Open(pszPublic, &reason) &&
                UPDATE_FullWrite(out.Fd(), publicText.data(), publicText.size()) ==
                    static_cast<ssize_t>(publicText.size()) &&
                out.Commit(&reason);
        // A reason set by Open or Commit is kept. One that is still empty, as after a short write,
        // is filled from errno.
        if (!bDone && reason.empty()) {
            reason = UPDATE_Format("cannot write the public key %s: %s", pszPublic, strerror(errno));
        }
    }
    if (!bDone) {
        // No half pair is left behind.
        (void)unlink(pszPrivate);
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    printf("key id %s\n", keyId.c_str());
    return 0;
}

// The key, the package, the device rules and the floor are checked before any output is opened, so
// a refusal leaves the package as it was. Returns 0 when signed, 2 when the floor is refused and 1
// for other failures.
int PKGTOOL_SignPackage(const char *pszKey, const char *pszPath, const PKGTOOL_RULES_S &stRules, const char *pszFloor)
{
    PKGTOOL_SIGNING_KEY key;
    std::string reason;
    if (!key.Load(pszKey, &reason)) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    PKGTOOL_PACKAGE_S stPkg;
    if (!PKGTOOL_LoadPackage(pszPath, &stPkg, &reason)) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    // With bForce set, PKGTOOL_Refuse prints the reasons as warnings and returns 0, so signing
    // goes on.
    if (PKGTOOL_Refuse(PKGTOOL_PackageRefusals(stPkg, *stRules.pstCpu), stRules.bForce) != 0) {
        return 1;
    }
    // A null floor means none was asked for: the check and the later write are both skipped, and
    // the copy keeps the floor bytes it already had.
    if (pszFloor != nullptr && !PKGTOOL_CheckFloor(pszFloor, stPkg.stFields.szPub, &reason)) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 2;
    }
    const PKGTOOL_SIG_VIEW_S stOld = PKGTOOL_SignatureOf(stPkg.stHead);
    // The signed package is written beside the old one and renamed over it:
    // what is signed is the copy's own bytes.
    PKGTOOL_OUTPUT out;
    std::vector<unsigned char> buffer(UPDATE_PACKAGE_BUF_SIZE);
    constexpr int WRITE_FAILED = 1;
    // Starts as a failure, so when Open fails the floor and the signing are skipped and Open's own
    // reason is reported.
    int iRet = -1;
    if (out.Open(pszPath, &reason)) {
        // The length UINT64_MAX asks for everything up to the end of the file. A short write makes
        // the callback return WRITE_FAILED, which turns up as a nonzero iRet.
        iRet = UPDATE_ReadRange(stPkg.fd.get(), 0, UINT64_MAX, buffer.data(), buffer.size(),
                                [&](const unsigned char *pucData, size_t ulLength) {
                                    return UPDATE_FullWrite(out.Fd(), pucData, ulLength) ==
                                                   static_cast<ssize_t>(ulLength)
                                               ? 0
                                               : WRITE_FAILED;
                                });
        if (iRet != 0) {
            reason = UPDATE_Format("cannot copy %s: %s", pszPath, strerror(errno));
        }
    }
    // The whole zero-filled field is written, not just the text, so a shorter floor leaves no tail
    // of a longer one: "1.2" over "1.2.10" becomes three characters followed by zeros.
    unsigned char aucFloor[UPDATE_FLOOR_SIZE] = {};
    if (iRet == 0 && pszFloor != nullptr) {
        memcpy(aucFloor, pszFloor, strlen(pszFloor));
        if (pwrite(out.Fd(), aucFloor, sizeof(aucFloor), UPDATE_FLOOR_OFFSET) != static_cast<ssize_t>(sizeof(aucFloor))) {
            reason = UPDATE_Format("cannot write the rollback floor: %s", strerror(errno));
            iRet = -1;
        }
    }
    // The order matters: the floor is already in the copy when Sign gets its descriptor, and
    // Commit puts the copy in place only after signing succeeded. A failure before Commit leaves
    // the old package under its name.
    if (iRet != 0 || !key.Sign(out.Fd(), &reason) || !out.Commit(&reason)) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    // What a key rotation changed, in words.
    const std::string replaced = stOld.iBlock != 0            ? ""
                                 : stOld.keyId == key.KeyId() ? " again (the old signature was by the same key)"
                                                              : ", replacing the signature by key " + stOld.keyId;
    printf("%s: signed by key %s%s\n", pszPath, key.KeyId().c_str(), replaced.c_str());
    return 0;
}

int PKGTOOL_ShowKeys(const char *pszUpdater, bool bJson)
{
    PKGTOOL_UPDATER_TRUST_S stTrust;
    std::string reason;
    if (!PKGTOOL_ReadUpdaterTrust(pszUpdater, &stTrust, &reason)) {
        PKGTOOL_Fail("%s", reason.c_str());
        return 1;
    }
    // An updater without keys keeps the version rules it always had: -f
    // skips the comparison. With keys the build option decides.
    const bool bDowngrade = stTrust.keys.empty() || stTrust.bAllowDowngrade;
    // The empty key list is tested first, so an updater without keys is described as allowing
    // downgrades even if its build option is off.
    const char *pszPolicy = stTrust.keys.empty()      ? "allowed with -f (an updater without keys)"
                            : stTrust.bAllowDowngrade ? "allowed with -f (built with UPDATE_ALLOW_DOWNGRADE=ON)"
                                                      : "refused, -f included (built with UPDATE_ALLOW_DOWNGRADE=OFF)";
    if (bJson) {
        PKGTOOL_JSON doc(PKGTOOL_NewDocument());
        cJSON_AddStringToObject(doc.get(), "updater", pszUpdater);
        cJSON *pstKeys = cJSON_AddArrayToObject(doc.get(), "key_ids");
        // Without keys the loop adds nothing, and key_ids is an empty array beside a false
        // signature_required.
        for (const PKGTOOL_RAW_KEY &key : stTrust.keys) {
            cJSON_AddItemToArray(pstKeys, cJSON_CreateString(PKGTOOL_KeyIdOf(key.data()).c_str()));
        }
        cJSON_AddBoolToObject(doc.get(), "signature_required", !stTrust.keys.empty());
        // The effective policy and the build option are separate members because they can differ:
        // with no keys and the option off, allow_downgrade is true and built_allow_downgrade is
        // false.
        cJSON_AddBoolToObject(doc.get(), "allow_downgrade", bDowngrade);
        cJSON_AddBoolToObject(doc.get(), "built_allow_downgrade", stTrust.bAllowDowngrade);
        return PKGTOOL_PrintJson(doc.get()) ? 0 : 1;
    }
    printf("updater:     %s\n", pszUpdater);
    if (stTrust.keys.empty()) {
        printf("keys:        none: packages need no signature\n");
    }
    // Only the first key carries the label. Twelve padded columns and a space make 13, the width
    // of the other labels with their spaces, so the ids line up.
    for (size_t i = 0; i < stTrust.keys.size(); ++i) {
        printf("%-12s %s\n", i == 0 ? "keys:" : "", PKGTOOL_KeyIdOf(stTrust.keys[i].data()).c_str());
    }
    printf("downgrades:  %s\n", pszPolicy);
    return 0;
}
