// The package tool's view of a package: the images it carries by name and
// where the updater's board profile puts them, a package's head read with
// the updater's own rules, the place of each entry, its SHA-256, and the
// JSON helpers of the commands' documents.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flash/flash.h"
#include "package/package.h"
#include "pkgtool_base.h"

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
// What the device does with an image: a sentence for the text ("erased
// only", ...) and a fixed word for the documents ("erased", ...).
const char *PKGTOOL_ImageUseText(int iUse);
const char *PKGTOOL_ImageUseWord(int iUse);

// A package's head and its open file, read with the updater's own rules; a
// package that breaks them is refused whole, with the reason.
struct PKGTOOL_PACKAGE_S {
    UPDATE_PACKAGE_HEAD_S stHead;
    UPDATE_VERSION_FIELDS_S stFields;  // the version text's fields
    uint64_t ullFileSize;
    UniqueFd fd;
};
bool PKGTOOL_LoadPackage(const char *pszPath, PKGTOOL_PACKAGE_S *pstPkg, std::string *pReason);

// The CPU the package's updater is built for, or null (none, or not an
// executable of a known CPU).
const PKGTOOL_CPU_S *PKGTOOL_UpdaterCpu(const PKGTOOL_PACKAGE_S &stPkg);

// Where an entry of a package goes on the updater's profile, and whether it
// fits there.
struct PKGTOOL_PLACE_S {
    const PKGTOOL_IMAGE_S *pstImage;     // null: no image of the profile has this position
    const UPDATE_FLASH_PART_S *pstPart;  // null: it goes to no partition
    const char *pszDevice;               // null: none
    uint64_t ullCapacity;                // bytes the image may fill there (0 without a partition)
    bool bFits;                          // true also when nothing is written into a partition
};
PKGTOOL_PLACE_S PKGTOOL_PlaceEntry(uint32_t ulIndex, uint64_t ullLength);
// "kernel (entry 3, N bytes) is M bytes over partition kernel (...)" for an
// entry that does not fit.
std::string PKGTOOL_OverText(uint32_t ulIndex, uint64_t ullLength, const PKGTOOL_PLACE_S &stPlace);

// A SHA-256 fed piece by piece; its hexadecimal digest at the end.
class PKGTOOL_SHA256 {
public:
    PKGTOOL_SHA256();
    ~PKGTOOL_SHA256();
    PKGTOOL_SHA256(const PKGTOOL_SHA256 &) = delete;
    PKGTOOL_SHA256 &operator=(const PKGTOOL_SHA256 &) = delete;
    bool Update(const unsigned char *pucData, size_t ulLength);
    // "" when the digest cannot be made.
    std::string Hex();

private:
    struct evp_md_ctx_st *m_pstCtx;
    bool m_bOk;
};

// The SHA-256 (lower-case hexadecimal) of every entry of an open package,
// in file table order ("" for an absent entry); false when it cannot be read.
bool PKGTOOL_EntryDigests(const PKGTOOL_PACKAGE_S &stPkg, std::vector<std::string> *pDigests);
// The SHA-256 of a whole file; false with the reason when it cannot be read.
bool PKGTOOL_FileDigest(const char *pszPath, std::string *pDigest, std::string *pReason);

// JSON documents on standard output (cJSON, the status document's library).
// Each names its format first; the fields of the documents are the rows of
// PKGTOOL_DocumentFields, from which their documentation is written.
#define PKGTOOL_FORMAT "pkgtool/1"
struct cJSON;
struct PKGTOOL_JsonFree {
    void operator()(cJSON *pstJson) const;
};
using PKGTOOL_JSON = std::unique_ptr<cJSON, PKGTOOL_JsonFree>;
// A new document: {"format": PKGTOOL_FORMAT}.
cJSON *PKGTOOL_NewDocument();
// Prints the document with a line end; false when it cannot be rendered.
bool PKGTOOL_PrintJson(const cJSON *pstJson);
// A list of texts as a JSON array.
cJSON *PKGTOOL_TextsJson(const std::vector<std::string> &texts);

// The fields of a file or document, for the reader that checks them and for
// the documentation written from them.
enum PKGTOOL_FIELD_TYPE_E {
    PKGTOOL_FIELD_TEXT,     // a text, never empty
    PKGTOOL_FIELD_TEXTS,    // a list of texts
    PKGTOOL_FIELD_NUMBER,   // a whole number
    PKGTOOL_FIELD_IMAGES,   // an object of images by name
    PKGTOOL_FIELD_ENTRIES,  // a list of entry objects
};
enum PKGTOOL_FIELD_NEED_E {
    PKGTOOL_FIELD_REQUIRED,
    PKGTOOL_FIELD_OPTIONAL,
    PKGTOOL_FIELD_ONE_OF,  // at least one image between the fields so marked
};
struct PKGTOOL_FIELD_S {
    const char *pszName;
    int iType;  // PKGTOOL_FIELD_TYPE_E
    int iNeed;  // PKGTOOL_FIELD_NEED_E
    const char *pszMeaning;
};
struct PKGTOOL_FIELD_TABLE_S {
    const char *pszTitle;
    const PKGTOOL_FIELD_S *pstRows;
    size_t ulRows;
};

// A field of a --json document: its path ("entries[].partition.name"), its
// JSON types ("text", "number", "boolean", "object", "array", "null",
// joined by " | ") and its meaning.
struct PKGTOOL_DOC_FIELD_S {
    const char *pszPath;
    const char *pszTypes;
    const char *pszMeaning;
};
struct PKGTOOL_DOCUMENT_S {
    const char *pszName;     // "list", "verify", ...
    const char *pszSummary;  // which command prints it, and when
    std::vector<PKGTOOL_DOC_FIELD_S> rows;
};
std::vector<PKGTOOL_DOCUMENT_S> PKGTOOL_DocumentFields();
// The images of the profile as a JSON array: name, file table index, use,
// partition and device (null where the writer writes none), the table the
// build writes for the simulated board.
cJSON *PKGTOOL_ImagesJson();
// The entries of a package as a JSON array, with their places, and their
// SHA-256 where pDigests gives them.
cJSON *PKGTOOL_EntriesJson(const UPDATE_PACKAGE_HEAD_S &stHead, const std::vector<std::string> *pDigests);
