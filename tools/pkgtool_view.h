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
// What the device does with an image ("written", "erased only", ...).
const char *PKGTOOL_ImageUseText(int iUse);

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

// The SHA-256 (lower-case hexadecimal) of every entry of an open package,
// in file table order ("" for an absent entry); false when it cannot be read.
bool PKGTOOL_EntryDigests(const PKGTOOL_PACKAGE_S &stPkg, std::vector<std::string> *pDigests);
// The SHA-256 of a whole file; false with the reason when it cannot be read.
bool PKGTOOL_FileDigest(const char *pszPath, std::string *pDigest, std::string *pReason);

// JSON documents on standard output (cJSON, the status document's library).
struct cJSON;
struct PKGTOOL_JsonFree {
    void operator()(cJSON *pstJson) const;
};
using PKGTOOL_JSON = std::unique_ptr<cJSON, PKGTOOL_JsonFree>;
// Prints the document with a line end; false when it cannot be rendered.
bool PKGTOOL_PrintJson(const cJSON *pstJson);
// The images of the profile as a JSON array: name, file table index, use,
// partition and device (null where the writer writes none), the table the
// build writes for the simulated board.
cJSON *PKGTOOL_ImagesJson();
// The entries of a package as a JSON array, with their places, and their
// SHA-256 where pDigests gives them.
cJSON *PKGTOOL_EntriesJson(const UPDATE_PACKAGE_HEAD_S &stHead, const std::vector<std::string> *pDigests);
