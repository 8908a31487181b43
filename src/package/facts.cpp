// The installed version: the version file, the date suffix and the version
// text of the command line.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/device.h"
#include "common/log.h"
#include "common/io.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/util.h"
#include "package/package.h"
#include "package/package_internal.h"

namespace {

// Reads the installed versions from a text file of tagged lines and prints them for the command
// line. UPDATE_GetVersionInfo fills the caller's buffers line by line through TakeWord, and
// UPDATE_GetDateSuffix turns the build date into a short suffix. UPDATE_ShowVersion runs them in
// that order, because the suffix is made from the date just read and appended to the NEW value.
// Nothing is kept between calls.
const char *const UNKNOWN = "Unknown";

// Copies the first blank-delimited word of pszText into a field of ulSize
// bytes (cut to fit). Returns the text after the word; nullptr when there is
// no word (the field is then left as it was).
const char *TakeWord(const char *pszText, char *pszField, size_t ulSize)
{
    pszText += strspn(pszText, " \t\r\n");
    // The same set ends the word, so the line end that fgets leaves in the line never gets into a
    // value.
    size_t ulLen = strcspn(pszText, " \t\r\n");
    if (ulLen == 0) {
        return nullptr;
    }
    // The temporary string ends the word with a NUL; in the line itself more text may follow.
    UPDATE_CopyField(pszField, ulSize, std::string(pszText, ulLen).c_str());
    return pszText + ulLen;
}

}  // namespace

int UPDATE_GetVersionInfo(char *pszPub, char *pszNew, char *pszInn, char *pszDate, char *pszTime)
{
    // Set before the file is opened, so the buffers hold valid texts even on failure; TakeWord
    // leaves them alone when a tag has no value.
    UPDATE_CopyField(pszPub, UPDATE_VERSION_LEN, UNKNOWN);
    UPDATE_CopyField(pszNew, UPDATE_VERSION_LEN, UNKNOWN);
    UPDATE_CopyField(pszInn, UPDATE_VERSION_LEN, UNKNOWN);
    pszDate[0] = '\0';
    pszTime[0] = '\0';

    // Existence alone chooses the file: if the first one exists but cannot be opened, the second
    // is not tried.
    const char *pszPath =
        access(UPDATE_PATH_PROGRAM_VERSION, F_OK) == 0 ? UPDATE_PATH_PROGRAM_VERSION : UPDATE_PATH_ROOT_VERSION;
    UniqueFile file(fopen(pszPath, "re"));
    if (!file) {
        UPDATE_LOG("open version file error");
        return -1;
    }
    // fgets stores up to 127 characters, so a value after a four-character tag has at most 123 and
    // fits its field.
    char szLine[128];
    while (fgets(szLine, sizeof(szLine), file.get()) != nullptr) {
        // When a tag occurs again, the later value replaces the earlier one.
        if (strncmp(szLine, "PUB:", 4) == 0) {
            TakeWord(szLine + 4, pszPub, UPDATE_VERSION_LEN);
        } else if (strncmp(szLine, "NEW:", 4) == 0) {
            TakeWord(szLine + 4, pszNew, UPDATE_VERSION_LEN);
        } else if (strncmp(szLine, "INN:", 4) == 0) {
            TakeWord(szLine + 4, pszInn, UPDATE_VERSION_LEN);
        } else if (strncmp(szLine, "BUILD:", 6) == 0) {
            const char *pszRest = TakeWord(szLine + 6, pszDate, UPDATE_BUILD_DATE_LEN);
            // The time is the second word of the line; without a date there is none to look for.
            if (pszRest != nullptr) {
                TakeWord(pszRest, pszTime, UPDATE_BUILD_TIME_LEN);
            }
        }
    }
    return 0;
}

int UPDATE_GetDateSuffix(const char *pszDate, char *pszSuffix, char *pszTarget, size_t ulTargetSize)
{
    int iYear = 0;
    unsigned char ucMonth = 0;
    unsigned char ucDay = 0;
    // Parts that do not parse keep their zeros, so an empty date gives ".000000".
    sscanf(pszDate, "%d-%hhu-%hhu", &iYear, &ucMonth, &ucDay);
    // "2021-03-07" becomes ".210307". Month and day are not range-checked and can take three
    // digits each, hence room for nine characters.
    snprintf(pszSuffix, UPDATE_DATE_SUFFIX_LEN, ".%02d%02hhu%02hhu", iYear % 100, ucMonth, ucDay);

    size_t ulUsed = strnlen(pszTarget, ulTargetSize);
    // No NUL within the buffer means there is no end to append to.
    if (ulUsed >= ulTargetSize) {
        return -1;
    }
    size_t ulCopied = UPDATE_CopyField(pszTarget + ulUsed, ulTargetSize - ulUsed, pszSuffix);
    // A copied length shorter than the suffix shows that it was cut.
    return ulCopied == strlen(pszSuffix) ? 0 : -1;
}

void UPDATE_ShowVersion(int iMode)
{
    char szPub[UPDATE_VERSION_LEN];
    // Room for the longest value and its date suffix.
    char szNew[UPDATE_VERSION_LEN + UPDATE_DATE_SUFFIX_LEN];
    char szInn[UPDATE_VERSION_LEN];
    char szDate[UPDATE_BUILD_DATE_LEN];
    char szTime[UPDATE_BUILD_TIME_LEN];
    char szBoardType[UPDATE_PROC_TEXT_LEN];
    char szUboot[UPDATE_PROC_TEXT_LEN];
    char szSuffix[UPDATE_DATE_SUFFIX_LEN];

    // The result can be ignored, because the defaults are printable when the file cannot be
    // opened.
    UPDATE_GetVersionInfo(szPub, szNew, szInn, szDate, szTime);
    UPDATE_GetBoardType(szBoardType, sizeof(szBoardType));
    UPDATE_GetUbootVersion(szUboot, sizeof(szUboot));
    // szNew must already hold its value, as the suffix goes behind it; only the mode 20 report
    // shows the result.
    UPDATE_GetDateSuffix(szDate, szSuffix, szNew, sizeof(szNew));

    if (iMode == 0) {
        UPDATE_PRINT("Inerversion: %s\n", szInn);
    } else if (iMode == 20) {
        UPDATE_PRINT("Current version: %s\n", szPub);
        UPDATE_PRINT("New Pub version: %s\n", szNew);
        UPDATE_PRINT("Inerversion: %s\n", szInn);
        UPDATE_PRINT("Board type: %s\n", szBoardType);
        UPDATE_PRINT("Uboot version: %s\n", szUboot);
        UPDATE_PRINT("Build date: %s %s\n", szDate, szTime);
    }
}
