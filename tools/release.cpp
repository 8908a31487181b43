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
#include <iterator>
#include <string>
#include <vector>

#include "common/io.h"
#include "common/util.h"
#include "pkgtool_commands.h"

namespace {

using FIELD = PKGTOOL_FIELD_S;

// The description's fields, and those of an image or entry object in it:
// the reader walks these tables, and the documentation is written from them.
const FIELD g_astTopFields[] = {
    {"format", PKGTOOL_FIELD_TEXT, PKGTOOL_FIELD_OPTIONAL,
     "the format of the file, \"" PKGTOOL_FORMAT "\" (describe writes it)"},
    {"inner", PKGTOOL_FIELD_TEXT, PKGTOOL_FIELD_REQUIRED, "the image inner version (up to 128 characters)"},
    {"tag", PKGTOOL_FIELD_TEXT, PKGTOOL_FIELD_OPTIONAL,
     "the version text's second field, not read by the device (up to 32 characters)"},
    {"pub", PKGTOOL_FIELD_TEXT, PKGTOOL_FIELD_REQUIRED, "the image public version, in the device's version grammar"},
    {"floor", PKGTOOL_FIELD_TEXT, PKGTOOL_FIELD_OPTIONAL,
     "the rollback floor: the lowest public version a device with keys may take after the package"},
    {"boards", PKGTOOL_FIELD_TEXTS, PKGTOOL_FIELD_REQUIRED, "the compatible board types, at least one"},
    {"images", PKGTOOL_FIELD_IMAGES, PKGTOOL_FIELD_ONE_OF,
     "the images by name (pkgtool help create names them): each a path, or an image object"},
    {"entries", PKGTOOL_FIELD_ENTRIES, PKGTOOL_FIELD_ONE_OF, "images by file table position: entry objects"},
    {"count", PKGTOOL_FIELD_NUMBER, PKGTOOL_FIELD_OPTIONAL,
     "the file table's entry count, 1 to 14 (default: the highest position + 1)"},
    {"cpu", PKGTOOL_FIELD_TEXT, PKGTOOL_FIELD_OPTIONAL,
     "the board's CPU, for the check of the package's updater (default: " UPDATE_BOARD_CPU ")"},
    {"key", PKGTOOL_FIELD_TEXT, PKGTOOL_FIELD_OPTIONAL, "the private key (PEM) that signs the package"},
};
// An image object has no "index": its position comes from the name it stands under, so "index"
// written here is refused as an unknown field.
const FIELD g_astImageFields[] = {
    {"path", PKGTOOL_FIELD_TEXT, PKGTOOL_FIELD_REQUIRED, "the image file"},
    {"flash_offset", PKGTOOL_FIELD_NUMBER, PKGTOOL_FIELD_OPTIONAL, "the entry's flash offset (default 0)"},
    {"sha256", PKGTOOL_FIELD_TEXT, PKGTOOL_FIELD_OPTIONAL,
     "the file's SHA-256 (64 lower-case hexadecimal digits), required of the file"},
};
// The same fields as an image object plus the required "index", since an entry object stands in a
// list and has no name to find its position by.
const FIELD g_astEntryFields[] = {
    {"index", PKGTOOL_FIELD_NUMBER, PKGTOOL_FIELD_REQUIRED, "the file table position, 0 to 13"},
    {"path", PKGTOOL_FIELD_TEXT, PKGTOOL_FIELD_REQUIRED, "the image file"},
    {"flash_offset", PKGTOOL_FIELD_NUMBER, PKGTOOL_FIELD_OPTIONAL, "the entry's flash offset (default 0)"},
    {"sha256", PKGTOOL_FIELD_TEXT, PKGTOOL_FIELD_OPTIONAL,
     "the file's SHA-256 (64 lower-case hexadecimal digits), required of the file"},
};

// The wanted type, worded to fit "X must be ..., not ..." in Typed; JsonKind gives the other half
// of that sentence.
const char *TypeText(int iType)
{
    switch (iType) {
    case PKGTOOL_FIELD_TEXT:
        return "a text";
    case PKGTOOL_FIELD_TEXTS:
        return "a list of texts";
    case PKGTOOL_FIELD_NUMBER:
        return "a whole number";
    case PKGTOOL_FIELD_IMAGES:
        return "an object of images by name";
    default:
        return "a list of entry objects";
    }
}

// Names what the file really holds. The cJSON_Is tests answer false for a null pointer, so that
// falls through to "null" just as a JSON null does.
const char *JsonKind(const cJSON *pstItem)
{
    return cJSON_IsString(pstItem)   ? "a text"
           : cJSON_IsNumber(pstItem) ? "a number"
           : cJSON_IsArray(pstItem)  ? "a list"
           : cJSON_IsObject(pstItem) ? "an object"
           : cJSON_IsBool(pstItem)   ? "true or false"
                                     : "null";
}

// Whether an item has its field's type; a wrong one is named with what the
// file gives instead.
bool Typed(const cJSON *pstItem, const FIELD &stField, const std::string &where, std::string *pReason)
{
    // Only the outer type is judged here. Both list types share the default case, and their
    // elements are checked later by ReadDoc; a number's range and wholeness are left to
    // WholeNumber.
    bool bOk = false;
    switch (stField.iType) {
    case PKGTOOL_FIELD_TEXT:
        bOk = cJSON_IsString(pstItem);
        break;
    case PKGTOOL_FIELD_NUMBER:
        bOk = cJSON_IsNumber(pstItem);
        break;
    case PKGTOOL_FIELD_IMAGES:
        bOk = cJSON_IsObject(pstItem);
        break;
    default:
        bOk = cJSON_IsArray(pstItem);
        break;
    }
    if (!bOk) {
        *pReason = UPDATE_Format("%s must be %s, not %s", where.c_str(), TypeText(stField.iType), JsonKind(pstItem));
        return false;
    }
    // Refusing an empty text here is what lets TextOf return "" for an absent field: once
    // CheckObject has passed, the two cannot be confused.
    if (cJSON_IsString(pstItem) && pstItem->valuestring[0] == '\0') {
        *pReason = where + " is empty";
        return false;
    }
    return true;
}

// A table of fields, and whether its required fields must stand in the
// object itself (those of the description may come from the flags: they
// are checked once the two are merged).
struct TABLE_S {
    const FIELD *pstBegin;
    const FIELD *pstEnd;
    bool bRequiredHere;
    const FIELD *begin() const { return pstBegin; }
    const FIELD *end() const { return pstEnd; }
};
// Only the description itself leaves missing required fields to be found later. ReadEntry also
// recognises g_stImage by its address, so callers must pass this very object and not a copy of it.
const TABLE_S g_stTop = {std::begin(g_astTopFields), std::end(g_astTopFields), false};
const TABLE_S g_stImage = {std::begin(g_astImageFields), std::end(g_astImageFields), true};
const TABLE_S g_stEntry = {std::begin(g_astEntryFields), std::end(g_astEntryFields), true};

// Every member of an object known to its table and of its field's type, and
// every required member there.
bool CheckObject(const cJSON *pstObject, const TABLE_S &stTable, const std::string &where, std::string *pReason)
{
    // The field names again as strings, the candidates from which PKGTOOL_Nearest makes its hint
    // for an unknown field.
    std::vector<std::string> known;
    for (const FIELD &stField : stTable) {
        known.emplace_back(stField.pszName);
    }
    // Walks the members in file order, so the first wrong one is the one reported. A repeated
    // member passes this check, and the later lookups by name take its first occurrence.
    for (const cJSON *pstItem = pstObject->child; pstItem != nullptr; pstItem = pstItem->next) {
        const FIELD *pstField = nullptr;
        for (const FIELD &stField : stTable) {
            // Keeps the match found so far and runs on to the end of the table; field names are
            // unique within a table, so at most one row matches.
            pstField = strcmp(stField.pszName, pstItem->string) == 0 ? &stField : pstField;
        }
        const std::string name = where + "\"" + pstItem->string + "\"";
        if (pstField == nullptr) {
            *pReason = "unknown field " + name + PKGTOOL_Nearest(pstItem->string, known);
            return false;
        }
        if (!Typed(pstItem, *pstField, name, pReason)) {
            return false;
        }
    }
    // Runs after the member check, so a misspelt required field is reported as unknown, with its
    // hint, and not as missing. For example, {"path": "a.img"} as first entry gives: "entries"[0]:
    // "index" is missing (the file table position, 0 to 13).
    for (const FIELD &stField : stTable) {
        if (stTable.bRequiredHere && stField.iNeed == PKGTOOL_FIELD_REQUIRED &&
            cJSON_GetObjectItemCaseSensitive(pstObject, stField.pszName) == nullptr) {
            *pReason = UPDATE_Format("%s\"%s\" is missing (%s)", where.c_str(), stField.pszName, stField.pszMeaning);
            return false;
        }
    }
    return true;
}

// The text of a member, or "" when it is absent or of another type. Callers rely on this to copy
// optional fields without testing for them first.
std::string TextOf(const cJSON *pstObject, const char *pszName)
{
    const cJSON *pstItem = cJSON_GetObjectItemCaseSensitive(pstObject, pszName);
    return cJSON_IsString(pstItem) ? pstItem->valuestring : "";
}

// Reads an optional number into *pulValue. An absent field succeeds and leaves the value as it
// was, so the caller's initial value is the default. It reads valuedouble without looking at the
// type, so CheckObject must have accepted the object first.
bool WholeNumber(const cJSON *pstObject, const char *pszName, const std::string &where, unsigned long long ullMin,
                 unsigned long long ullMax, uint32_t *pulValue, std::string *pReason)
{
    const cJSON *pstItem = cJSON_GetObjectItemCaseSensitive(pstObject, pszName);
    if (pstItem == nullptr) {
        return true;
    }
    const double dValue = pstItem->valuedouble;
    // cJSON keeps numbers as doubles, so the range is tested before the cast: converting a double
    // outside uint32_t is undefined. 2.5 is refused because its floor is 2, and 14 is refused for
    // "index", whose maximum is 13.
    if (dValue < static_cast<double>(ullMin) || dValue > static_cast<double>(ullMax) || std::floor(dValue) != dValue) {
        *pReason = UPDATE_Format("%s\"%s\" must be a whole number from %llu to %llu", where.c_str(), pszName, ullMin,
                                 ullMax);
        return false;
    }
    *pulValue = static_cast<uint32_t>(dValue);
    return true;
}

// A path of the description, taken from its folder when relative.
std::string FromFolder(const std::string &folder, const std::string &path)
{
    // The folder is empty or ends in a slash, so joining is plain concatenation: "rel/" and
    // "kernel.img" give "rel/kernel.img". An empty path stays empty, which keeps an absent "key"
    // from turning into the folder's own path.
    return path.empty() || path[0] == '/' ? path : folder + path;
}

// An image ("PATH", or an image object) or an entry (an entry object).
bool ReadEntry(const cJSON *pstItem, const std::string &folder, const TABLE_S &stTable, const std::string &where,
               UPDATE_PACK_ENTRY_S *pstEntry, std::string *pReason)
{
    // The table's address tells the two callers apart: an image may be a bare path, an entry must
    // be an object. pstEntry->ulIndex is not set here; the caller fills it from the image's name
    // or from "index".
    const bool bImage = &stTable == &g_stImage;
    if (cJSON_IsString(pstItem) && bImage) {
        // The values inside "images" have not been through Typed, which saw just the object around
        // them, so the empty text is refused here as well.
        if (pstItem->valuestring[0] == '\0') {
            *pReason = where + " is empty";
            return false;
        }
        pstEntry->path = FromFolder(folder, pstItem->valuestring);
        return true;
    }
    if (!cJSON_IsObject(pstItem)) {
        *pReason = UPDATE_Format("%s must be %s, not %s", where.c_str(),
                                 bImage ? "a path or an image object" : "an entry object", JsonKind(pstItem));
        return false;
    }
    const std::string inside = where + ": ";
    // CheckObject must come first: it proves that flash_offset is a number before WholeNumber
    // reads it, and that the texts taken below are texts and not empty.
    if (!CheckObject(pstItem, stTable, inside, pReason) ||
        !WholeNumber(pstItem, "flash_offset", inside, 0, UINT32_MAX, &pstEntry->ulFlashOffset, pReason)) {
        return false;
    }
    pstEntry->sha256 = TextOf(pstItem, "sha256");
    const std::string &sha = pstEntry->sha256;
    // An empty value means the field was not given, which is allowed. Upper-case digits are
    // refused, not converted.
    if (!sha.empty() && (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos)) {
        *pReason = inside + "\"sha256\" must be 64 lower-case hexadecimal digits";
        return false;
    }
    // The path cannot be empty here, because both tables require it in the object and Typed
    // refuses an empty text.
    pstEntry->path = FromFolder(folder, TextOf(pstItem, "path"));
    return true;
}

// Fills the spec while it checks, so after a failure the spec may be partly filled. Texts are
// overwritten, with "" where the file has none, while boards and entries are appended to what the
// spec already holds.
bool ReadDoc(const cJSON *pstDoc, const std::string &folder, UPDATE_PACK_SPEC_S *pstSpec, std::string *pCpu,
             std::string *pReason)
{
    if (!cJSON_IsObject(pstDoc)) {
        *pReason = UPDATE_Format("a description is one JSON object, not %s", JsonKind(pstDoc));
        return false;
    }
    if (!CheckObject(pstDoc, g_stTop, "", pReason) ||
        !WholeNumber(pstDoc, "count", "", 1, UPDATE_MAX_FILE_COUNT, &pstSpec->ulFileCount, pReason)) {
        return false;
    }
    // A description without "format" is accepted. Where it stands, CheckObject has proved it a
    // text, so its string can be compared without another test.
    const cJSON *pstFormat = cJSON_GetObjectItemCaseSensitive(pstDoc, "format");
    if (pstFormat != nullptr && strcmp(pstFormat->valuestring, PKGTOOL_FORMAT) != 0) {
        *pReason = UPDATE_Format("\"format\" is %s: this pkgtool reads " PKGTOOL_FORMAT, pstFormat->valuestring);
        return false;
    }
    pstSpec->inner = TextOf(pstDoc, "inner");
    pstSpec->tag = TextOf(pstDoc, "tag");
    pstSpec->pub = TextOf(pstDoc, "pub");
    pstSpec->floor = TextOf(pstDoc, "floor");
    *pCpu = TextOf(pstDoc, "cpu");
    pstSpec->signingKey = FromFolder(folder, TextOf(pstDoc, "key"));
    const cJSON *pstItem = nullptr;
    size_t ulAt = 0;
    // The macro runs zero times over a null list, so an absent "boards" needs no test of its own.
    // The elements are checked one by one here because Typed looked at the list alone.
    cJSON_ArrayForEach(pstItem, cJSON_GetObjectItemCaseSensitive(pstDoc, "boards"))
    {
        const std::string where = UPDATE_Format("\"boards\"[%zu]", ulAt++);
        if (!cJSON_IsString(pstItem) || pstItem->valuestring[0] == '\0') {
            *pReason = where + (cJSON_IsString(pstItem) ? " is empty" : std::string(" must be a text, not ") +
                                                                            JsonKind(pstItem));
            return false;
        }
        pstSpec->boards.emplace_back(pstItem->valuestring);
    }
    const cJSON *pstBoards = cJSON_GetObjectItemCaseSensitive(pstDoc, "boards");
    // An absent list passes, since the boards may still come from the flags. A list that is given
    // but leaves the spec without a board is an error.
    if (pstBoards != nullptr && pstSpec->boards.empty()) {
        *pReason = "\"boards\" is empty";
        return false;
    }
    std::vector<std::string> names;
    for (const PKGTOOL_IMAGE_S &stImage : PKGTOOL_ImageRows()) {
        names.emplace_back(stImage.pszName);
    }
    // The macro walks an object's members as it does a list's elements; here the member's key is
    // the image's name and its value the path or image object.
    cJSON_ArrayForEach(pstItem, cJSON_GetObjectItemCaseSensitive(pstDoc, "images"))
    {
        const PKGTOOL_IMAGE_S *pstRow = PKGTOOL_FindImage(pstItem->string);
        if (pstRow == nullptr) {
            *pReason = UPDATE_Format("\"images\": no image is named \"%s\"%s (pkgtool help create lists them)",
                                     pstItem->string, PKGTOOL_Nearest(pstItem->string, names).c_str());
            return false;
        }
        // The position is taken from the board profile through the image's row, so the file need
        // not know it. The flash offset stays 0 unless the object gives one.
        UPDATE_PACK_ENTRY_S stEntry = {PKGTOOL_ImageIndex(*pstRow), "", 0, ""};
        if (!ReadEntry(pstItem, folder, g_stImage, UPDATE_Format("\"images\": \"%s\"", pstItem->string),
                       &stEntry, pReason)) {
            return false;
        }
        pstSpec->entries.push_back(stEntry);
    }
    ulAt = 0;
    cJSON_ArrayForEach(pstItem, cJSON_GetObjectItemCaseSensitive(pstDoc, "entries"))
    {
        const std::string where = UPDATE_Format("\"entries\"[%zu]", ulAt++);
        UPDATE_PACK_ENTRY_S stEntry = {0, "", 0, ""};
        // "index" is read after ReadEntry because that call proves it is present and a number. The
        // 0 put in stEntry above is therefore a placeholder, not a default position.
        if (!ReadEntry(pstItem, folder, g_stEntry, where, &stEntry, pReason) ||
            !WholeNumber(pstItem, "index", where + ": ", 0, UPDATE_MAX_FILE_COUNT - 1, &stEntry.ulIndex, pReason)) {
            return false;
        }
        pstSpec->entries.push_back(stEntry);
    }
    return true;
}

// The whole of a small file.
bool ReadSmallFile(const char *pszPath, std::string *pText, std::string *pReason)
{
    // Appends to *pText without clearing it, so callers pass an empty string. A file of 10000
    // bytes arrives as pieces of 4096, 4096 and 1808, then a read of 0 ends the loop.
    UniqueFile file(fopen(pszPath, "re"));
    if (!file) {
        *pReason = UPDATE_Format("cannot read %s: %s", pszPath, strerror(errno));
        return false;
    }
    char szChunk[4096];
    size_t ulRead = 0;
    while ((ulRead = fread(szChunk, 1, sizeof(szChunk), file.get())) > 0) {
        pText->append(szChunk, ulRead);
    }
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart. On
    // Linux a directory can be opened for reading and fails at this point.
    if (ferror(file.get())) {
        *pReason = UPDATE_Format("cannot read %s: %s", pszPath, strerror(errno));
        return false;
    }
    return true;
}

// The description of a package from the document of list --json: the
// fields of the same name, the images by name and the other entries by
// position.
cJSON *Describe(const cJSON *pstList)
{
    // The caller owns the returned document. Lookups tolerate absent members, so a list document
    // made without digests or a CPU gives a description without those fields.
    cJSON *pstDoc = cJSON_CreateObject();
    cJSON_AddStringToObject(pstDoc, "format", PKGTOOL_FORMAT);
    for (const char *pszName : {"inner", "tag", "pub"}) {
        cJSON_AddStringToObject(pstDoc, pszName, TextOf(pstList, pszName).c_str());
    }
    if (TextOf(pstDoc, "tag").empty()) {
        cJSON_DeleteItemFromObjectCaseSensitive(pstDoc, "tag");  // an empty value is not a description's
    }
    // The rollback floor, where the package has one.
    const cJSON *pstFloor = cJSON_GetObjectItemCaseSensitive(pstList, "floor");
    if (cJSON_IsString(pstFloor)) {
        cJSON_AddStringToObject(pstDoc, "floor", pstFloor->valuestring);
    }
    cJSON *pstBoards = cJSON_AddArrayToObject(pstDoc, "boards");
    const cJSON *pstBoard = nullptr;
    cJSON_ArrayForEach(pstBoard, cJSON_GetObjectItemCaseSensitive(pstList, "boards"))
    {
        // Empty board names are dropped because ReadDoc would refuse the written description for
        // them.
        if (cJSON_IsString(pstBoard) && pstBoard->valuestring[0] != '\0') {
            cJSON_AddItemToArray(pstBoards, cJSON_CreateString(pstBoard->valuestring));
        }
    }
    cJSON *pstImages = cJSON_AddObjectToObject(pstDoc, "images");
    // Kept apart from the document until the loop shows whether it has elements; it is then either
    // handed to the document or deleted, so it is released once in both cases.
    cJSON *pstEntries = cJSON_CreateArray();
    // Starts at -1 so that, with no entry kept, the default count dHighest + 1 is 0.
    double dHighest = -1;
    const cJSON *pstEntry = nullptr;
    cJSON_ArrayForEach(pstEntry, cJSON_GetObjectItemCaseSensitive(pstList, "entries"))
    {
        const cJSON *pstLength = cJSON_GetObjectItemCaseSensitive(pstEntry, "length");
        const cJSON *pstImage = cJSON_GetObjectItemCaseSensitive(pstEntry, "image");
        const cJSON *pstIndex = cJSON_GetObjectItemCaseSensitive(pstEntry, "index");
        const cJSON *pstOffset = cJSON_GetObjectItemCaseSensitive(pstEntry, "flash_offset");
        const std::string name = TextOf(pstEntry, "name");
        // Both signs must agree before a position is skipped: an entry that has a name but no
        // bytes is kept, and so is one that has bytes but no name.
        if (name.empty() && (!cJSON_IsNumber(pstLength) || pstLength->valuedouble == 0)) {
            continue;  // a position the package leaves empty
        }
        cJSON *pstOut = cJSON_CreateObject();
        // An entry that goes under "images" gets no index, since the reader's table for image
        // objects would refuse it as an unknown field.
        if (!cJSON_IsString(pstImage) && cJSON_IsNumber(pstIndex)) {
            cJSON_AddNumberToObject(pstOut, "index", pstIndex->valuedouble);
        }
        cJSON_AddStringToObject(pstOut, "path", name.c_str());
        // 0 is the reader's default for the offset, so writing it would add nothing.
        if (cJSON_IsNumber(pstOffset) && pstOffset->valuedouble != 0) {
            cJSON_AddNumberToObject(pstOut, "flash_offset", pstOffset->valuedouble);
        }
        if (!TextOf(pstEntry, "sha256").empty()) {
            cJSON_AddStringToObject(pstOut, "sha256", TextOf(pstEntry, "sha256").c_str());
        }
        // Adding hands pstOut over to the images object or to the list, so it must not be deleted
        // here.
        if (cJSON_IsString(pstImage)) {
            cJSON_AddItemToObject(pstImages, pstImage->valuestring, pstOut);
        } else {
            cJSON_AddItemToArray(pstEntries, pstOut);
        }
        // Only entries that were kept reach this line; skipped positions do not raise the maximum.
        dHighest = cJSON_IsNumber(pstIndex) && pstIndex->valuedouble > dHighest ? pstIndex->valuedouble : dHighest;
    }
    if (cJSON_GetArraySize(pstEntries) > 0) {
        cJSON_AddItemToObject(pstDoc, "entries", pstEntries);
    } else {
        cJSON_Delete(pstEntries);
    }
    // The CPU the package's updater is built for: the board's.
    const cJSON *pstCpu = cJSON_GetObjectItemCaseSensitive(pstList, "cpu");
    if (cJSON_IsString(pstCpu)) {
        cJSON_AddStringToObject(pstDoc, "cpu", pstCpu->valuestring);
    }
    const cJSON *pstCount = cJSON_GetObjectItemCaseSensitive(pstList, "count");
    // The count is written where it differs from the one create would derive. With kept entries at
    // 0, 1 and 5 the default is 6: a package of 6 positions needs no "count", while one of 8,
    // whose last two are empty, does.
    if (cJSON_IsNumber(pstCount) && pstCount->valuedouble != dHighest + 1) {
        cJSON_AddNumberToObject(pstDoc, "count", pstCount->valuedouble);
    }
    return pstDoc;
}

}  // namespace

std::vector<PKGTOOL_FIELD_TABLE_S> PKGTOOL_DescriptionTables()
{
    // The rows are pointers to the constant tables above, which last as long as the program, so
    // the result may be kept.
    return {{"the description", g_astTopFields, std::size(g_astTopFields)},
            {"an image object", g_astImageFields, std::size(g_astImageFields)},
            {"an entry object", g_astEntryFields, std::size(g_astEntryFields)}};
}

int PKGTOOL_ReadDescription(const char *pszPath, UPDATE_PACK_SPEC_S *pstSpec, std::string *pCpu,
                            std::string *pReason)
{
    std::string text;
    if (!ReadSmallFile(pszPath, &text, pReason)) {
        return 1;
    }
    const char *pszError = nullptr;
    // The last argument makes cJSON refuse anything but blanks after the object. On failure
    // pszError points into text, so text must stay unchanged until the line number is worked out.
    PKGTOOL_JSON doc(cJSON_ParseWithOpts(text.c_str(), &pszError, 1));
    if (!doc) {
        const size_t ulAt = pszError != nullptr ? static_cast<size_t>(pszError - text.c_str()) : 0;
        const size_t ulLine = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + ulAt, '\n'));
        *pReason = UPDATE_Format("%s:%zu: not JSON", pszPath, ulLine);
        return 2;
    }
    const std::string path = pszPath;
    const size_t ulSlash = path.rfind('/');
    // The slash is kept for FromFolder: "rel/a.json" gives "rel/", "/a.json" gives "/", and a bare
    // "a.json" gives "", which leaves relative paths to the working directory.
    const std::string folder = ulSlash == std::string::npos ? "" : path.substr(0, ulSlash + 1);
    if (!ReadDoc(doc.get(), folder, pstSpec, pCpu, pReason)) {
        *pReason = UPDATE_Format("%s: %s", pszPath, pReason->c_str());
        return 2;
    }
    return 0;
}

int PKGTOOL_Describe(const char *pszPath)
{
    std::string reason;
    PKGTOOL_JSON list;
    PKGTOOL_PACKAGE_S stPkg;
    std::string text;
    // Decides the kind of input: '{' means a saved list document, anything else is tried as a
    // package. An empty file leaves EOF here and so goes to the package reader.
    int iFirst = 0;  // the first character that is not a blank
    {
        // The inner block closes this handle before the file is opened again, from its start, by
        // one of the two readers below.
        UniqueFile file(fopen(pszPath, "re"));
        if (!file) {
            PKGTOOL_Fail("cannot read %s: %s", pszPath, strerror(errno));
            return 1;
        }
        // EOF is tested before isspace, which accepts no other negative value.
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
        // The lookup above yields null for a null document, so text that is not JSON ends up in
        // this same refusal. A list document whose "ok" is not true is refused too.
        if (!list || !cJSON_IsTrue(pstOk) || TextOf(list.get(), "format") != PKGTOOL_FORMAT ||
            !cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(list.get(), "entries"))) {
            PKGTOOL_Fail("%s is not a document of pkgtool list --json", pszPath);
            return 1;
        }
    } else {
        std::vector<std::string> digests;
        // Digests are read only from a package that loaded. PKGTOOL_EntryDigests gives no reason
        // of its own, so an empty reason marks its failure and the general message is used.
        if (!PKGTOOL_LoadPackage(pszPath, &stPkg, &reason) || !PKGTOOL_EntryDigests(stPkg, &digests)) {
            PKGTOOL_Fail("%s", reason.empty() ? UPDATE_Format("cannot read %s", pszPath).c_str() : reason.c_str());
            return 1;
        }
        // A package is first turned into the document list --json would print, so both kinds of
        // input pass through the same Describe. The digests go along to put a sha256 on the
        // entries; the trust is not used there, hence null.
        list.reset(PKGTOOL_ListJson(pszPath, stPkg, &digests, nullptr));
    }
    PKGTOOL_JSON doc(Describe(list.get()));
    return PKGTOOL_PrintJson(doc.get()) ? 0 : 1;
}
