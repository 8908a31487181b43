// Internals of the customization module shared by its own sources, its tests
// and its fuzzers: the single customization steps, the manufacturing
// information merge, the archive check and the language configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Commands of the customization are built in buffers of this size; one that
// would not fit is refused.
#define UPDATE_CUSTOM_CMD_SIZE 512
// The merge reads the manufacturing information in pieces of at most 511
// characters.
#define UPDATE_MANU_LINE_SIZE 512

// Merges and loads the manufacturing information file: 0 when it does not
// exist, -1 when the merge fails, else the loader's result.
int UPDATE_LoadManuInfo(const char *pszManuInfoFile);
// Writes pszOutFile: pszInFile with every line whose key is a device
// identity key replaced by the device's own line. 0 or -1.
int UPDATE_AdaptManuInfo(const char *pszInFile, const char *pszOutFile);
// Loads a configuration information file: 0 when it does not exist, else the
// loader's result.
int UPDATE_LoadCfgInfo(const char *pszCfgFile);
// Moves the named file of "/tmp/oem" into "/tmp" (its name there claimed)
// and writes it to its flash area: 0 when it does not exist, else the
// writer's result.
int UPDATE_LoadLogoFile(const char *pszFileName);
// Packs the named file of "/tmp/oem" into the claimed
// "/tmp/res_compress.tar.gz" and writes that: 0 when it does not exist, else
// the writer's result.
int UPDATE_LoadResFile(const char *pszFileName);

// Checks a zip archive before it is unpacked into a folder in "/tmp": 0 when
// every entry stays below that folder for any unpacker and the entries'
// sizes keep within the bounds (the unpacked total within the room left in
// "/tmp" and a fixed most, no entry a bomb), UPDATE_ARCHIVE_TOO_LARGE when
// the sizes break a bound, -1 (logged) otherwise. The
// optional *pullLargest receives the largest entry's unpacked size, the most
// the unpacker may write into one file, the optional *pReason the reason of
// a refusal.
int UPDATE_CheckCustomArchive(const char *pszArchive, uint64_t *pullLargest = nullptr, std::string *pReason = nullptr);
// The result of an archive refused for what it unpacks to.
#define UPDATE_ARCHIVE_TOO_LARGE (-2)
// The same check with the room given (tests, fuzzing).
int UPDATE_CheckArchiveIn(const char *pszArchive, uint64_t ullRoom, uint64_t *pullLargest = nullptr,
                          std::string *pReason = nullptr);

// A language number and its abbreviation.
struct UPDATE_LANGUAGE_S {
    uint32_t ulLangNo;
    char szName[20];
};

#define UPDATE_LANG_WORDS 4      // words of the supported-language set
#define UPDATE_LANG_COUNT 128    // languages 0..127
#define UPDATE_LANG_NONE 255     // no default language

// Reads the supported-language set and the default language of the
// capability file at pszPath: 0 with both filled, or -1 (logged; nothing
// written to the caller).
int update_comm_ReadXmlLanguage(const char *pszPath, uint32_t *pulSupportLang, uint8_t *pucDefaultLang);
// The same for "/var/devcap/devcap.xml".
int update_comm_GetXmlLanguage(uint32_t *pulSupportLang, uint8_t *pucDefaultLang);
// Converts up to iMax comma-separated decimal numbers of pszText into
// pulNums (empty pieces skipped); returns how many were converted.
int update_comm_ParseNumList(const char *pszText, int iMax, uint32_t *pulNums);
// 1 when all iCount words are zero, else 0.
int update_comm_IsAllZero(const uint32_t *pulWords, int iCount);
// The bit of language ulLang in the set; 0 for 128 and above.
int update_comm_IsLangSupported(const uint32_t *pulSupportLang, uint32_t ulLang);
// The abbreviation of a language ("" for a number without one).
const char *update_comm_GetLangName(uint32_t ulLang);
// Writes the configuration information file for the set and the default:
// 0, -1 when it cannot be created, -2 when it was created but not fully
// written (both logged).
int update_comm_WriteLanguageCfg(const char *pszPath, const uint32_t *pulSupportLang, uint8_t ucDefaultLang);
