// Pieces of the package tool shared by its command line, its writer, its
// examiner and the commands that live in files of their own.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/io.h"
#include "flash/flash.h"
#include "package/package.h"

// One command of the tool: a row of the command table (cli.cpp). pfnRun
// takes the words after the command's name and returns the exit status:
// 0 success, 1 failure (reason on standard error), 2 usage.
struct PKGTOOL_COMMAND_S {
    const char *pszName;
    const char *pszArgs;     // the words after the name, for the usage text
    const char *pszSummary;  // what it does, one line
    const char *pszExample;  // a whole command line
    int (*pfnRun)(int argc, char *argv[]);
};

// The commands of the table.
int PKGTOOL_RunCreate(int argc, char *argv[]);
int PKGTOOL_RunList(int argc, char *argv[]);
int PKGTOOL_RunVerify(int argc, char *argv[]);
int PKGTOOL_RunExtract(int argc, char *argv[]);
int PKGTOOL_RunCheck(int argc, char *argv[]);
int PKGTOOL_RunKeygen(int argc, char *argv[]);
int PKGTOOL_RunSign(int argc, char *argv[]);

// "pkgtool: " and the message on standard error, with a line end.
void PKGTOOL_Fail(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));
// A whole unsigned number, decimal or 0x hexadecimal, up to ullMax.
bool PKGTOOL_ParseNumber(const std::string &text, unsigned long long ullMax, unsigned long long *pullValue);
// A file table position, 0 to UPDATE_MAX_FILE_COUNT - 1.
bool PKGTOOL_ParseIndex(const std::string &text, uint32_t *pulIndex);

// A file written beside its final path and renamed into place on Commit;
// removed when it is dropped before that. The final path may be new or a
// regular file: a device node, a FIFO, a directory or a symbolic link
// standing there is never replaced.
class PKGTOOL_OUTPUT {
public:
    PKGTOOL_OUTPUT() = default;
    PKGTOOL_OUTPUT(const PKGTOOL_OUTPUT &) = delete;
    PKGTOOL_OUTPUT &operator=(const PKGTOOL_OUTPUT &) = delete;
    ~PKGTOOL_OUTPUT();
    bool Open(const char *pszPath, std::string *pReason);
    int Fd() const { return m_fd.get(); }
    const char *TempPath() const { return m_temp.c_str(); }
    bool Commit(std::string *pReason);

private:
    std::string m_final;
    std::string m_temp;
    UniqueFd m_fd;
};

// A package's head and its open file, read with the updater's own rules; a
// package that breaks them is refused whole, with the reason.
struct PKGTOOL_PACKAGE_S {
    UPDATE_PACKAGE_HEAD_S stHead;
    UPDATE_VERSION_FIELDS_S stFields;  // the version text's fields
    uint64_t ullFileSize;
    UniqueFd fd;
};
bool PKGTOOL_LoadPackage(const char *pszPath, PKGTOOL_PACKAGE_S *pstPkg, std::string *pReason);

// The examiner's commands; each returns the exit status. bJson: one JSON
// document on standard output instead of the text. verify requires, with
// one or more public key files, a valid signature by one of them.
int PKGTOOL_ListPackage(const char *pszPath, bool bJson);
int PKGTOOL_VerifyPackage(const char *pszPath, bool bJson, const std::vector<std::string> &keyPaths);
int PKGTOOL_ExtractEntry(const char *pszPath, uint32_t ulIndex, const char *pszOut);

// What pkgtool check is asked: would a device of this board, on this public
// version (none: the version is not judged), holding these public keys
// (none: a signature is not required), accept the package, and what would a
// full update write. 0 when it would accept and every image fits, else 1.
struct PKGTOOL_CHECK_S {
    const char *pszFile = nullptr;
    const char *pszBoard = nullptr;
    const char *pszFrom = nullptr;
    std::vector<std::string> keys;
    bool bJson = false;
};
int PKGTOOL_CheckPackage(const PKGTOOL_CHECK_S &stCheck);

// The images a package carries, by name, on the updater's own board profile
// (the one it selects): each row finds its file table position through the
// profile's mapping, so the names follow the profile and never a copy of it.
enum PKGTOOL_IMAGE_USE_E {
    PKGTOOL_IMAGE_WRITTEN,   // written into its partition by the flash writer
    PKGTOOL_IMAGE_ERASED,    // its partition is erased; the image itself is not written
    PKGTOOL_IMAGE_LOGO,      // written into its partition by the vendor's flash tool
    PKGTOOL_IMAGE_RUN,       // the package's updater, run from RAM
    PKGTOOL_IMAGE_APPLIED,   // the customization archive, unpacked into files
};
struct PKGTOOL_IMAGE_S {
    const char *pszName;                       // "kernel": the option --kernel, the name in list and check
    UPDATE_MTD_MAP_S UPDATE_BOARD_S::*pMap;    // its mapping, or null for pfnIndex
    uint32_t (*pfnIndex)(const UPDATE_BOARD_S &stBoard);  // position of an image without a mapping
    int iPos;                                  // its layout partition, or -1
    int iUse;                                  // PKGTOOL_IMAGE_USE_E
};
struct PKGTOOL_IMAGE_ROWS_S {
    const PKGTOOL_IMAGE_S *pstBegin;
    const PKGTOOL_IMAGE_S *pstEnd;
    const PKGTOOL_IMAGE_S *begin() const { return pstBegin; }
    const PKGTOOL_IMAGE_S *end() const { return pstEnd; }
};
PKGTOOL_IMAGE_ROWS_S PKGTOOL_ImageRows();
// The profile the updater selects, with its layout.
const UPDATE_BOARD_S *PKGTOOL_Board();
// The file table position of an image on that profile.
uint32_t PKGTOOL_ImageIndex(const PKGTOOL_IMAGE_S &stImage);
// The row of a name ("kernel"), or of a file table position; null for none.
const PKGTOOL_IMAGE_S *PKGTOOL_FindImage(const std::string &name);
const PKGTOOL_IMAGE_S *PKGTOOL_ImageAt(uint32_t ulIndex);
// The image's partition in the layout, or null when it has none; its device
// (null for none).
const UPDATE_FLASH_PART_S *PKGTOOL_ImagePart(const PKGTOOL_IMAGE_S &stImage);
const char *PKGTOOL_ImageDevice(const PKGTOOL_IMAGE_S &stImage);

// A progress line on standard error for a long job: shown only when
// standard error is a terminal and the job is larger than
// PKGTOOL_PROGRESS_MIN bytes, redrawn when the percentage changes, ended by
// Done (or by the destructor, when the job stopped early).
#define PKGTOOL_PROGRESS_MIN (16ull * 1024 * 1024)
class PKGTOOL_PROGRESS {
public:
    PKGTOOL_PROGRESS(const char *pszWhat, uint64_t ullTotal);
    PKGTOOL_PROGRESS(const PKGTOOL_PROGRESS &) = delete;
    PKGTOOL_PROGRESS &operator=(const PKGTOOL_PROGRESS &) = delete;
    ~PKGTOOL_PROGRESS();
    void Show(uint64_t ullDone);
    void Done();

private:
    std::string m_what;
    uint64_t m_ullTotal;
    bool m_bShown;
    int m_iPercent = -1;
};

// Where an entry of a package goes on the updater's profile, and whether it
// fits there.
struct PKGTOOL_PLACE_S {
    const PKGTOOL_IMAGE_S *pstImage;     // null: no image of the profile has this position
    const UPDATE_FLASH_PART_S *pstPart;  // null: it goes to no partition
    const char *pszDevice;               // null: none
    uint64_t ullCapacity;                // bytes the image may fill there (0 without a partition)
    bool bFits;                          // true also when nothing is written into a partition
};
PKGTOOL_PLACE_S PKGTOOL_PlaceEntry(uint32_t ulIndex, const UPDATE_FILE_ENTRY_S &stEntry);
// What the device does with an image ("written", "erased only", ...).
const char *PKGTOOL_ImageUseText(int iUse);

// JSON documents on standard output (cJSON, the status document's library).
struct cJSON;
struct PKGTOOL_JsonFree {
    void operator()(cJSON *pstJson) const;
};
using PKGTOOL_JSON = std::unique_ptr<cJSON, PKGTOOL_JsonFree>;
// Prints the document with a line end; false when it cannot be rendered.
bool PKGTOOL_PrintJson(const cJSON *pstJson);
// The entries of a package as a JSON array, with their places.
cJSON *PKGTOOL_EntriesJson(const UPDATE_PACKAGE_HEAD_S &stHead);

struct PKGTOOL_PKEY_FREE {
    void operator()(EVP_PKEY *pstKey) const { EVP_PKEY_free(pstKey); }
};
using PKGTOOL_PKEY = std::unique_ptr<EVP_PKEY, PKGTOOL_PKEY_FREE>;

// An Ed25519 private key (PEM) that signs packages.
class PKGTOOL_SIGNING_KEY {
public:
    bool Load(const char *pszPath, std::string *pReason);
    std::string KeyId() const;
    // Signs the package open read-write at iFd in place: its board list must
    // end before the block and its CRC must hold; the block is then written
    // over bytes 1920 to 2047.
    bool Sign(int iFd, std::string *pReason) const;

private:
    PKGTOOL_PKEY m_key;
    unsigned char m_aucPublic[UPDATE_SIG_KEY_SIZE] = {};
};

// The raw 32 bytes of an Ed25519 public key file (PEM).
bool PKGTOOL_LoadPublicKey(const char *pszPath, unsigned char *pucRaw, std::string *pReason);

// What the 128 bytes at offset 1920 of a package hold, for list and verify:
// iBlock as UPDATE_ReadSigBlock gives it, the key id of a block, and a
// phrase ("key ... (PKGSIG01 block at offset 1920)", "none (unsigned)", ...).
struct PKGTOOL_SIG_VIEW_S {
    int iBlock;
    std::string keyId;
    std::string text;
};
PKGTOOL_SIG_VIEW_S PKGTOOL_SignatureOf(const UPDATE_PACKAGE_HEAD_S &stHead);
// A rollback floor for a package of public version pszPub: a version of the
// grammar that fits the head's field and is not above pszPub. true, or
// false with the reason.
bool PKGTOOL_CheckFloor(const std::string &floor, const char *pszPub, std::string *pReason);
// The head's floor field as text: the floor, "none", or a note that the
// bytes are not a floor.
std::string PKGTOOL_FloorText(const UPDATE_PACKAGE_HEAD_S &stHead);
// The signature of an open package against public key files, from one read
// that also gives the data-area CRC: true with the verdict
// (UPDATE_SIG_VERDICT_E), or false with the reason when a key or the file
// cannot be read.
bool PKGTOOL_VerifySignature(int iFd, const std::vector<std::string> &keyPaths, uint32_t *pulCrc, int *piVerdict,
                             std::string *pReason);
