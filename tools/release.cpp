// The release description file: a package's whole request (versions,
// boards, images by name, updater, key, CPU) as one JSON document that
// create --from reads, and that describe writes back from a package or
// from the document of list --json, so that a package can be reviewed and
// made again. JSON, read with cJSON, the library of the tool's other
// documents.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/io.h"
#include "common/util.h"
#include "pkgtool_commands.h"

namespace {

// The words of a description and of an image or entry object in it.
const char *const g_apszTopWords[] = {"inner", "tag", "pub", "floor", "boards", "images", "entries", "count", "key",
                                      "cpu"};
// An image object has no "index" because its name in "images" already gives the position; an item
// of "entries" has no name and must carry one.
const char *const g_apszImageWords[] = {"path", "flash_offset", "sha256"};
const char *const g_apszEntryWords[] = {"index", "path", "flash_offset", "sha256"};

// The table is taken by reference to an array, so N is its real length and a word added to a table
// needs no count changed. The comparison is exact, upper and lower case included.
template <size_t N>
bool Known(const char *pszWord, const char *const (&apszWords)[N])
{
    for (const char *pszKnown : apszWords) {
        if (strcmp(pszWord, pszKnown) == 0) {
            return true;
        }
    }
    return false;
}

// The words of an object that a description does not know, as a reason.
template <size_t N>
bool OnlyKnown(const cJSON *pstObject, const char *const (&apszWords)[N], const char *pszWhere, std::string *pReason)
{
    // Only the object's own members are walked; the objects nested in "images" and "entries" get
    // their own pass from ReadEntry.
    for (const cJSON *pstItem = pstObject->child; pstItem != nullptr; pstItem = pstItem->next) {
        if (!Known(pstItem->string, apszWords)) {
            const std::vector<std::string> known(std::begin(apszWords), std::end(apszWords));
            *pReason = UPDATE_Format("%s: unknown word \"%s\"%s", pszWhere, pstItem->string,
                                     PKGTOOL_Nearest(pstItem->string, known).c_str());
            return false;
        }
    }
    return true;
}

// An absent word counts as success and leaves *pValue as it was, so the caller's default stands.
// True therefore does not mean the word was there: a caller that needs it must test the value
// afterwards, as ReadEntry does for "path".
bool Text(const cJSON *pstObject, const char *pszName, std::string *pValue, std::string *pReason)
{
    const cJSON *pstItem = cJSON_GetObjectItemCaseSensitive(pstObject, pszName);
    if (pstItem == nullptr) {
        return true;
    }
    // A JSON null is an item that is not a string, so it is refused here and not treated as
    // absent.
    if (!cJSON_IsString(pstItem)) {
        *pReason = UPDATE_Format("\"%s\" must be a text", pszName);
        return false;
    }
    *pValue = pstItem->valuestring;
    return true;
}

// Follows the rule of Text: an absent word leaves *pulValue alone. ullMax must not exceed
// UINT32_MAX, because the accepted value is narrowed to 32 bits.
bool Number(const cJSON *pstObject, const char *pszName, unsigned long long ullMax, uint32_t *pulValue,
            std::string *pReason)
{
    const cJSON *pstItem = cJSON_GetObjectItemCaseSensitive(pstObject, pszName);
    if (pstItem == nullptr) {
        return true;
    }
    // Anything that is not a number becomes -1 and so falls under the same refusal as a negative
    // one. A fraction is caught by the floor test: 3.5 gives 3 and is refused, while 3.0 passes.
    const double dValue = cJSON_IsNumber(pstItem) ? pstItem->valuedouble : -1;
    if (dValue < 0 || dValue > static_cast<double>(ullMax) || std::floor(dValue) != dValue) {
        *pReason = UPDATE_Format("\"%s\" must be a whole number from 0 to %llu", pszName, ullMax);
        return false;
    }
    *pulValue = static_cast<uint32_t>(dValue);
    return true;
}

// A path of the description, taken from its folder when relative.
std::string FromFolder(const std::string &folder, const std::string &path)
{
    // folder is empty or ends with a slash, so plain joining is enough: "rel/" and "a.bin" give
    // "rel/a.bin". An empty path stays empty and does not turn into the folder itself.
    return path.empty() || path[0] == '/' ? path : folder + path;
}

// An image or entry: "PATH", or {"path": ..., "flash_offset": ..., "sha256": ...}.
bool ReadEntry(const cJSON *pstItem, const std::string &folder, bool bByIndex, const char *pszWhere,
               UPDATE_PACK_ENTRY_S *pstEntry, std::string *pReason)
{
    // The short form sets the path only; the flash offset and the SHA-256 keep what the caller put
    // there, 0 and empty (not checked).
    if (cJSON_IsString(pstItem)) {
        pstEntry->path = FromFolder(folder, pstItem->valuestring);
        return true;
    }
    std::string path;
    // The chain stops at the first failure, so the object test must come first and *pReason holds
    // the first mistake found. Unknown words are refused before any value is read.
    if (!cJSON_IsObject(pstItem) ||
        !(bByIndex ? OnlyKnown(pstItem, g_apszEntryWords, pszWhere, pReason)
                   : OnlyKnown(pstItem, g_apszImageWords, pszWhere, pReason)) ||
        !Text(pstItem, "path", &path, pReason) ||
        !Number(pstItem, "flash_offset", UINT32_MAX, &pstEntry->ulFlashOffset, pReason) ||
        !Text(pstItem, "sha256", &pstEntry->sha256, pReason)) {
        // Every other step of the chain writes its own reason, so an empty one means the item was
        // not an object. This works only if the caller passes *pReason empty.
        if (pReason->empty()) {
            *pReason = UPDATE_Format("%s must be a path or an object with \"path\"", pszWhere);
        }
        return false;
    }
    // Catches both a missing "path" and an empty one, since Text accepts either.
    if (path.empty()) {
        *pReason = UPDATE_Format("%s has no \"path\"", pszWhere);
        return false;
    }
    pstEntry->path = FromFolder(folder, path);
    return true;
}

// Fills *pstSpec as it goes, so after false it may be partly filled. Boards and entries are
// appended to what the lists already hold, and *pReason must be empty on entry for the fallback
// reasons to appear.
bool ReadDoc(const cJSON *pstDoc, const std::string &folder, UPDATE_PACK_SPEC_S *pstSpec, std::string *pCpu,
             std::string *pReason)
{
    if (!cJSON_IsObject(pstDoc)) {
        *pReason = "a description is one JSON object";
        return false;
    }
    std::string key;
    // The word check leads, so that a misspelt optional word is reported and not silently taken as
    // absent.
    if (!OnlyKnown(pstDoc, g_apszTopWords, "the description", pReason) ||
        !Text(pstDoc, "inner", &pstSpec->inner, pReason) ||
        !Text(pstDoc, "tag", &pstSpec->tag, pReason) || !Text(pstDoc, "pub", &pstSpec->pub, pReason) ||
        !Text(pstDoc, "floor", &pstSpec->floor, pReason) ||
        !Text(pstDoc, "key", &key, pReason) || !Text(pstDoc, "cpu", pCpu, pReason) ||
        !Number(pstDoc, "count", UPDATE_MAX_FILE_COUNT, &pstSpec->ulFileCount, pReason)) {
        return false;
    }
    if (!key.empty()) {
        pstSpec->signingKey = FromFolder(folder, key);
    }
    // Without "boards" this is null and the loop makes no pass; "images" and "entries" are
    // optional in the same way.
    const cJSON *pstBoards = cJSON_GetObjectItemCaseSensitive(pstDoc, "boards");
    const cJSON *pstBoard = nullptr;
    cJSON_ArrayForEach(pstBoard, pstBoards)
    {
        if (!cJSON_IsString(pstBoard)) {
            *pReason = "\"boards\" must be a list of texts";
            return false;
        }
        pstSpec->boards.emplace_back(pstBoard->valuestring);
    }
    const cJSON *pstImages = cJSON_GetObjectItemCaseSensitive(pstDoc, "images");
    const cJSON *pstImage = nullptr;
    cJSON_ArrayForEach(pstImage, pstImages)
    {
        // Members of a JSON array have no name, so a null name is looked up as an empty text.
        const PKGTOOL_IMAGE_S *pstRow = PKGTOOL_FindImage(pstImage->string != nullptr ? pstImage->string : "");
        if (pstRow == nullptr) {
            *pReason = UPDATE_Format("\"images\": no image is named \"%s\" (pkgtool help create lists them)",
                                     pstImage->string != nullptr ? pstImage->string : "");
            return false;
        }
        // The position comes from the board profile through the row, so a description names images
        // without knowing their indexes.
        UPDATE_PACK_ENTRY_S stEntry = {PKGTOOL_ImageIndex(*pstRow), "", 0, ""};
        if (!ReadEntry(pstImage, folder, false, UPDATE_Format("image \"%s\"", pstImage->string).c_str(), &stEntry,
                       pReason)) {
            return false;
        }
        pstSpec->entries.push_back(stEntry);
    }
    const cJSON *pstEntries = cJSON_GetObjectItemCaseSensitive(pstDoc, "entries");
    const cJSON *pstItem = nullptr;
    cJSON_ArrayForEach(pstItem, pstEntries)
    {
        // UPDATE_MAX_FILE_COUNT marks "no index given": it is one above the highest value Number
        // accepts. With positions 0 to 13 the mark is 14, and finding it still there means the
        // word was absent.
        UPDATE_PACK_ENTRY_S stEntry = {UPDATE_MAX_FILE_COUNT, "", 0, ""};
        if (!cJSON_IsObject(pstItem) ||
            !Number(pstItem, "index", UPDATE_MAX_FILE_COUNT - 1, &stEntry.ulIndex, pReason) ||
            stEntry.ulIndex == UPDATE_MAX_FILE_COUNT) {
            if (pReason->empty()) {
                *pReason = "each of \"entries\" is an object with \"index\" and \"path\"";
            }
            return false;
        }
        // The item is read a second time as a whole; bByIndex makes "index" a known word there.
        if (!ReadEntry(pstItem, folder, true, UPDATE_Format("entry %u", stEntry.ulIndex).c_str(), &stEntry, pReason)) {
            return false;
        }
        pstSpec->entries.push_back(stEntry);
    }
    return true;
}

// The whole of a small file.
bool ReadSmallFile(const char *pszPath, std::string *pText, std::string *pReason)
{
    UniqueFile file(fopen(pszPath, "re"));
    if (!file) {
        *pReason = UPDATE_Format("cannot read %s: %s", pszPath, strerror(errno));
        return false;
    }
    char szChunk[4096];
    size_t ulRead = 0;
    // fread returns 0 both at the end of the file and on an error, so ferror has to tell them
    // apart after the loop.
    while ((ulRead = fread(szChunk, 1, sizeof(szChunk), file.get())) > 0) {
        pText->append(szChunk, ulRead);
    }
    if (ferror(file.get())) {
        *pReason = UPDATE_Format("cannot read %s: %s", pszPath, strerror(errno));
        return false;
    }
    return true;
}

// The description of a package from the document of list --json.
cJSON *Describe(const cJSON *pstList)
{
    // The caller owns the returned document. Its words must stay within the tables at the top, or
    // ReadDoc would refuse what is written here.
    cJSON *pstDoc = cJSON_CreateObject();
    // These three only receive the outputs of ver_cmp_Parse; its return value alone is used.
    char szType[6] = {};
    char szValue[10] = {};
    int iCFlag = 0;
    // Each pair is the description's word, then the word of the list document it is taken from.
    const char *const apszPairs[][2] = {{"inner", "inner_version"}, {"tag", "tag"}, {"pub", "pub_version"}};
    for (const auto &apszPair : apszPairs) {
        const cJSON *pstText = cJSON_GetObjectItemCaseSensitive(pstList, apszPair[1]);
        cJSON_AddStringToObject(pstDoc, apszPair[0], cJSON_IsString(pstText) ? pstText->valuestring : "");
    }
    // The rollback floor, where the package has one.
    const cJSON *pstFloor = cJSON_GetObjectItemCaseSensitive(pstList, "rollback_floor");
    // A text that does not parse as a version is left out, so "floor" either holds a version or is
    // absent.
    if (cJSON_IsString(pstFloor) && ver_cmp_Parse(pstFloor->valuestring, szType, szValue, &iCFlag) == 1) {
        cJSON_AddStringToObject(pstDoc, "floor", pstFloor->valuestring);
    }
    cJSON *pstBoards = cJSON_AddArrayToObject(pstDoc, "boards");
    const cJSON *pstCompat = cJSON_GetObjectItemCaseSensitive(pstList, "compatible");
    const std::string compat = cJSON_IsString(pstCompat) ? pstCompat->valuestring : "";
    // Splits at '$'. For "a$b" the first pass takes "a" and moves to 2, the second takes "b" up to
    // 3 and moves to 4, which ends the loop. Empty pieces, as from "$$" or a final '$', are
    // dropped.
    for (size_t ulAt = 0; ulAt <= compat.size();) {
        size_t ulEnd = compat.find('$', ulAt);
        ulEnd = ulEnd == std::string::npos ? compat.size() : ulEnd;
        if (ulEnd > ulAt) {
            cJSON_AddItemToArray(pstBoards, cJSON_CreateString(compat.substr(ulAt, ulEnd - ulAt).c_str()));
        }
        ulAt = ulEnd + 1;
    }
    cJSON *pstImages = cJSON_AddObjectToObject(pstDoc, "images");
    // Kept apart from pstDoc until it is known whether any entry needs it.
    cJSON *pstEntries = cJSON_CreateArray();
    // Starts at -1 so that highest index + 1 is 0 for a package without entries.
    double dHighest = -1;
    const cJSON *pstEntry = nullptr;
    cJSON_ArrayForEach(pstEntry, cJSON_GetObjectItemCaseSensitive(pstList, "entries"))
    {
        const cJSON *pstName = cJSON_GetObjectItemCaseSensitive(pstEntry, "name");
        const cJSON *pstLength = cJSON_GetObjectItemCaseSensitive(pstEntry, "length");
        const cJSON *pstImage = cJSON_GetObjectItemCaseSensitive(pstEntry, "image");
        const cJSON *pstIndex = cJSON_GetObjectItemCaseSensitive(pstEntry, "index");
        const cJSON *pstOffset = cJSON_GetObjectItemCaseSensitive(pstEntry, "flash_offset");
        const cJSON *pstSha = cJSON_GetObjectItemCaseSensitive(pstEntry, "sha256");
        const char *pszName = cJSON_IsString(pstName) ? pstName->valuestring : "";
        // Both must be missing: an entry with a name but no bytes, or with bytes but no name, is
        // still described. Skipped positions do not raise dHighest.
        if (pszName[0] == '\0' && (!cJSON_IsNumber(pstLength) || pstLength->valuedouble == 0)) {
            continue;  // a position the package leaves empty
        }
        cJSON *pstOut = cJSON_CreateObject();
        // An entry with an image name is found again by that name; only one without needs its
        // index written.
        if (!cJSON_IsString(pstImage) && cJSON_IsNumber(pstIndex)) {
            cJSON_AddNumberToObject(pstOut, "index", pstIndex->valuedouble);
        }
        // This is the name from the list document, so a relative one is later looked for in the
        // folder of the description file.
        cJSON_AddStringToObject(pstOut, "path", pszName);
        // Zero is what reading assumes when the word is absent, so it is not written.
        if (cJSON_IsNumber(pstOffset) && pstOffset->valuedouble != 0) {
            cJSON_AddNumberToObject(pstOut, "flash_offset", pstOffset->valuedouble);
        }
        if (cJSON_IsString(pstSha)) {
            cJSON_AddStringToObject(pstOut, "sha256", pstSha->valuestring);
        }
        // Either call hands pstOut to its container, which frees it with the document.
        if (cJSON_IsString(pstImage)) {
            cJSON_AddItemToObject(pstImages, pstImage->valuestring, pstOut);
        } else {
            cJSON_AddItemToArray(pstEntries, pstOut);
        }
        dHighest = cJSON_IsNumber(pstIndex) && pstIndex->valuedouble > dHighest ? pstIndex->valuedouble : dHighest;
    }
    // An unused array belongs to no document and has to be freed here.
    if (cJSON_GetArraySize(pstEntries) > 0) {
        cJSON_AddItemToObject(pstDoc, "entries", pstEntries);
    } else {
        cJSON_Delete(pstEntries);
    }
    // The CPU the package's updater is built for: the board's.
    const cJSON *pstCpu = cJSON_GetObjectItemCaseSensitive(pstList, "updater_cpu");
    if (cJSON_IsString(pstCpu)) {
        cJSON_AddStringToObject(pstDoc, "cpu", pstCpu->valuestring);
    }
    const cJSON *pstCount = cJSON_GetObjectItemCaseSensitive(pstList, "file_count");
    // A count is written only when it differs from the one create derives by itself. With highest
    // index 5, a file_count of 6 is left out, while 8 is written because trailing empty positions
    // would otherwise be lost.
    if (cJSON_IsNumber(pstCount) && pstCount->valuedouble != dHighest + 1) {
        cJSON_AddNumberToObject(pstDoc, "count", pstCount->valuedouble);
    }
    return pstDoc;
}

}  // namespace

// Words absent from the file leave *pstSpec and *pCpu unchanged, so defaults may be set before the
// call. *pReason must be empty on entry, and *pstSpec should not be used after false.
bool PKGTOOL_ReadDescription(const char *pszPath, UPDATE_PACK_SPEC_S *pstSpec, std::string *pCpu,
                             std::string *pReason)
{
    std::string text;
    if (!ReadSmallFile(pszPath, &text, pReason)) {
        return false;
    }
    const char *pszError = nullptr;
    // The last argument makes cJSON refuse text that follows the JSON value. ReadDoc copies every
    // text it keeps, so the request outlives this tree.
    PKGTOOL_JSON doc(cJSON_ParseWithOpts(text.c_str(), &pszError, 1));
    if (!doc) {
        const size_t ulAt = pszError != nullptr ? static_cast<size_t>(pszError - text.c_str()) : 0;
        const size_t ulLine = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + ulAt, '\n'));
        *pReason = UPDATE_Format("%s: not JSON (line %zu)", pszPath, ulLine);
        return false;
    }
    const std::string path = pszPath;
    const size_t ulSlash = path.rfind('/');
    // The slash is kept for FromFolder. "rel/a.json" gives "rel/"; a bare "a.json" gives an empty
    // folder, and paths then stay relative to the working directory.
    const std::string folder = ulSlash == std::string::npos ? "" : path.substr(0, ulSlash + 1);
    if (!ReadDoc(doc.get(), folder, pstSpec, pCpu, pReason)) {
        *pReason = UPDATE_Format("%s: %s", pszPath, pReason->c_str());
        return false;
    }
    return true;
}

// Both kinds of input are brought to the list --json document first, so Describe has a single form
// to read and a package and its listing go through the same conversion.
int PKGTOOL_Describe(const char *pszPath)
{
    std::string reason;
    PKGTOOL_JSON list;
    PKGTOOL_PACKAGE_S stPkg;
    std::string text;
    int iFirst = 0;  // the first character that is not a blank
    {
        // The inner block closes the file after the peek; the chosen reader then opens it again
        // from the start.
        UniqueFile file(fopen(pszPath, "re"));
        if (!file) {
            PKGTOOL_Fail("cannot read %s: %s", pszPath, strerror(errno));
            return 1;
        }
        // EOF is tested before isspace. A file that is empty or all blanks leaves EOF in iFirst
        // and takes the package branch.
        while ((iFirst = fgetc(file.get())) != EOF && isspace(iFirst)) {
        }
    }
    if (iFirst == '{') {
        if (!ReadSmallFile(pszPath, &text, &reason)) {
            PKGTOOL_Fail("%s", reason.c_str());
            return 1;
        }
        list.reset(cJSON_Parse(text.c_str()));
        const cJSON *pstOk = cJSON_GetObjectItemCaseSensitive(list.get(), "ok");
        // cJSON lookups on a null document return null, so a failed parse reaches this test
        // without harm. "ok" must be true, which also turns away a document that reports a
        // failure.
        if (!list || !cJSON_IsTrue(pstOk) || !cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(list.get(), "entries"))) {
            PKGTOOL_Fail("%s is not a document of pkgtool list --json", pszPath);
            return 1;
        }
    } else {
        std::vector<std::string> digests;
        if (!PKGTOOL_LoadPackage(pszPath, &stPkg, &reason) || !PKGTOOL_EntryDigests(stPkg, &digests)) {
            // PKGTOOL_EntryDigests gives no reason, so an empty one means that the digests could
            // not be read.
            PKGTOOL_Fail("%s", reason.empty() ? UPDATE_Format("cannot read %s", pszPath).c_str() : reason.c_str());
            return 1;
        }
        list.reset(PKGTOOL_ListJson(pszPath, stPkg, digests));
    }
    // Describe copies the texts it takes, so the two documents are owned and freed separately.
    PKGTOOL_JSON doc(Describe(list.get()));
    return PKGTOOL_PrintJson(doc.get()) ? 0 : 1;
}
