// The language configuration from the device capability file: the supported
// languages and the default one are read from "/var/devcap/devcap.xml",
// written as the configuration information file "/tmp/cfginfo.txt", loaded
// and removed again. No failure stops the update.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <mxml.h>

#include "common/io.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/trust.h"
#include "common/util.h"
#include "custom/custom.h"
#include "custom/custom_internal.h"

namespace {

// Turns the language settings of the capability file into a short text file for the configuration
// loader. UPDATE_LoadLanguageCfg drives the steps in order: read and check the XML, write the text
// file, load it, remove it. Between the steps the supported languages travel as four 32-bit words,
// language n being bit n % 32 of word n / 32, and the default as one byte, where 255 means none.
// The names come from a constant table, so the functions share no state that changes.
constexpr size_t LANG_LINE_SIZE = 64;

// The abbreviations of the languages the user interface knows (0..31).
constexpr const char *LANG_ABBREVIATIONS[] = {
    "ZH", "EN", "ZH_TW", "JA", "KO", "FR", "ES", "RU", "DE", "FA", "PL", "ID", "TH", "PT", "AR", "IW",
    "IT", "EL", "CS", "TR", "DA", "NO", "RO", "DU", "SK", "HU", "BUL", "CRO", "LV", "UK", "SER", "VN",
};
// Taken from the array, so a name appended there moves the border between named and numbered rows
// by itself.
constexpr uint32_t LANG_NAMED = sizeof(LANG_ABBREVIATIONS) / sizeof(LANG_ABBREVIATIONS[0]);

// The array sits in a struct because a function cannot return a bare array.
struct LANGUAGE_TABLE_S {
    UPDATE_LANGUAGE_S astLang[UPDATE_LANG_COUNT];
};

// The table of all 128 language numbers. A language from 32 to 127 has no
// abbreviation yet, though the capability file may mark it and make it the
// default: its row carries the number itself in decimal ("45"). The line
// "DEFAULT_LANGUAGE:45" then names that language unmistakably, where any
// borrowed abbreviation would name another one; a loader that does not know
// the number keeps the default it has.
constexpr LANGUAGE_TABLE_S MakeLanguageTable()
{
    // The zeroed rows supply the end of each name: the loops below copy characters only, no
    // terminator.
    LANGUAGE_TABLE_S stTable = {};
    for (uint32_t ulLang = 0; ulLang < UPDATE_LANG_COUNT; ++ulLang) {
        UPDATE_LANGUAGE_S &stRow = stTable.astLang[ulLang];
        stRow.ulLangNo = ulLang;
        if (ulLang < LANG_NAMED) {
            for (size_t i = 0; LANG_ABBREVIATIONS[ulLang][i] != '\0'; ++i) {
                stRow.szName[i] = LANG_ABBREVIATIONS[ulLang][i];
            }
            continue;
        }
        size_t ulLen = 0;
        // Room for the three digits of 127. The digits come out lowest first, so 45 is stored as
        // "54" and the next loop turns it round. Zero would yield no digit at all, but language 0
        // has an abbreviation and never gets here.
        char szDigits[4] = {};
        for (uint32_t ulRest = ulLang; ulRest != 0; ulRest /= 10) {
            szDigits[ulLen++] = static_cast<char>('0' + ulRest % 10);
        }
        for (size_t i = 0; i < ulLen; ++i) {
            stRow.szName[i] = szDigits[ulLen - 1 - i];
        }
    }
    return stTable;
}

constexpr LANGUAGE_TABLE_S LANGUAGE_TABLE = MakeLanguageTable();

// Deletes the whole tree. The nodes, attributes and texts found in it belong to it and must not be
// used afterwards.
struct XmlDeleter {
    void operator()(mxml_node_t *pstNode) const { mxmlDelete(pstNode); }
};
using XmlTree = std::unique_ptr<mxml_node_t, XmlDeleter>;

mxml_node_t *FindElement(mxml_node_t *pstTree, const char *pszName)
{
    return mxmlFindElement(pstTree, pstTree, pszName, nullptr, nullptr, MXML_DESCEND);
}

}  // namespace

// An empty piece does not hold its place: "1,,6" gives 1 and 6 in the first two slots. Slots past
// the returned count are left as they were, so the caller zeroes the array first. Null text counts
// as empty.
int update_comm_ParseNumList(const char *pszText, int iMax, uint32_t *pulNums)
{
    int iCount = 0;
    const char *p = pszText != nullptr ? pszText : "";
    while (iCount < iMax && *p != '\0') {
        size_t ulLen = strcspn(p, ",");
        if (ulLen != 0) {
            std::string piece(p, ulLen);
            pulNums[iCount++] = static_cast<uint32_t>(strtoul(piece.c_str(), nullptr, 10));
        }
        p += ulLen;
        // Without this step the next piece would have length 0 at the same comma and the loop
        // would never end.
        if (*p == ',') {
            ++p;
        }
    }
    return iCount;
}

int update_comm_IsAllZero(const uint32_t *pulWords, int iCount)
{
    for (int i = 0; i < iCount; ++i) {
        if (pulWords[i] != 0) {
            return 0;
        }
    }
    return 1;
}

int update_comm_IsLangSupported(const uint32_t *pulSupportLang, uint32_t ulLang)
{
    // Keeps the word index below 4, and makes 255, the mark for no default, count as unsupported.
    if (ulLang >= UPDATE_LANG_COUNT) {
        return 0;
    }
    // Language 45 is bit 13 of word 1.
    return static_cast<int>((pulSupportLang[ulLang / 32] >> (ulLang % 32)) & 1U);
}

const char *update_comm_GetLangName(uint32_t ulLang)
{
    for (const UPDATE_LANGUAGE_S &stRow : LANGUAGE_TABLE.astLang) {
        if (stRow.ulLangNo == ulLang) {
            return stRow.szName;
        }
    }
    return "";
}

int update_comm_ReadXmlLanguage(const char *pszPath, uint32_t *pulSupportLang, uint8_t *pucDefaultLang)
{
    uint32_t aulSupport[UPDATE_LANG_WORDS] = {};
    uint8_t ucDefault = UPDATE_LANG_NONE;
    if (access(pszPath, F_OK) != 0) {
        UPDATE_LOG("%s inexistence", pszPath);
        return -1;
    }
    UniqueFile file(fopen(pszPath, "re"));
    if (!file) {
        UPDATE_LOG("Failed to open file(%s)", pszPath);
        return -1;
    }
    // The tree is built completely in memory, so the file can be closed before the nodes are
    // searched.
    XmlTree tree(mxmlLoadFile(nullptr, file.get(), MXML_NO_CALLBACK));
    file.reset();
    if (!tree) {
        UPDATE_LOG("XmlNode is NULL.");
        return -1;
    }

    mxml_node_t *pstCustom = FindElement(tree.get(), "ACustomCfg");
    if (pstCustom == nullptr) {
        UPDATE_LOG("A custom node is NULL.");
    } else if (const char *pszSupport = mxmlElementGetAttr(pstCustom, "SupportLanguage")) {
        (void)update_comm_ParseNumList(pszSupport, UPDATE_LANG_WORDS, aulSupport);
    }
    mxml_node_t *pstCurrent = FindElement(tree.get(), "CurLanguage");
    if (pstCurrent == nullptr) {
        UPDATE_LOG("Current language node is NULL.");
    } else if (const char *pszCurrent = mxmlGetText(pstCurrent, nullptr)) {
        ucDefault = static_cast<uint8_t>(strtoul(pszCurrent, nullptr, 10));
    }

    // This case only gets a message of its own; the next check would refuse it too.
    if (ucDefault == UPDATE_LANG_NONE && update_comm_IsAllZero(aulSupport, UPDATE_LANG_WORDS)) {
        UPDATE_LOG("Default and support language are inexistence.");
        return -1;
    }
    // Success therefore means a default below 128 whose bit is set, and so a set that is not all
    // zero.
    if (!update_comm_IsLangSupported(aulSupport, ucDefault)) {
        UPDATE_LOG("Default language(%u) is not in support language(%u/%u/%u/%u).", ucDefault, aulSupport[0],
                   aulSupport[1], aulSupport[2], aulSupport[3]);
        return -1;
    }
    // The caller's array must hold four words.
    memcpy(pulSupportLang, aulSupport, sizeof(aulSupport));
    *pucDefaultLang = ucDefault;
    return 0;
}

int update_comm_GetXmlLanguage(uint32_t *pulSupportLang, uint8_t *pucDefaultLang)
{
    return update_comm_ReadXmlLanguage(UPDATE_PATH_DEVCAP, pulSupportLang, pucDefaultLang);
}

int update_comm_WriteLanguageCfg(const char *pszPath, const uint32_t *pulSupportLang, uint8_t ucDefaultLang)
{
    // The name claimed for the file, which the loader reads: nothing that
    // lies at the name is written through.
    std::string reason;
    UniqueFd fd(UPDATE_ClaimName(pszPath, UPDATE_CLAIM_FILE, 0644, &reason));
    UniqueFile file(fd ? fdopen(fd.get(), "w") : nullptr);
    // Once fdopen succeeds the stream owns the descriptor; keeping it in both would close it
    // twice.
    if (file) {
        (void)fd.release();
    }
    if (!file) {
        UPDATE_LOG_FILE("%s", reason.c_str());
        UPDATE_LOG("Failed to open %s.", pszPath);
        return -1;
    }
    std::string text = "@@\r\nE_CONFIG_VER:1.00\r\n";
    char szLine[LANG_LINE_SIZE];
    if (ucDefaultLang < UPDATE_LANG_COUNT) {
        snprintf(szLine, sizeof(szLine), "DEFAULT_LANGUAGE:%s", update_comm_GetLangName(ucDefaultLang));
        text += szLine;
        text += "\r\n";
    }
    if (!update_comm_IsAllZero(pulSupportLang, UPDATE_LANG_WORDS)) {
        // The words are decimal in the XML but hexadecimal here: 8194 becomes 2002. The longest
        // line has 52 characters, which fits szLine.
        snprintf(szLine, sizeof(szLine), "SUPPORT_LANGUAGE:%x,%x,%x,%x", pulSupportLang[0], pulSupportLang[1],
                 pulSupportLang[2], pulSupportLang[3]);
        text += szLine;
        text += "\r\n";
    }
    text += "$$\r\n";
    bool bWritten = fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    // Closing flushes the buffer, so a full disk may show only here. The close stands first in the
    // condition so that it also runs after a short write.
    bWritten = fclose(file.release()) == 0 && bWritten;
    if (!bWritten) {
        UPDATE_LOG("Failed to write %s.", pszPath);
        return -2;
    }
    return 0;
}

void UPDATE_LoadLanguageCfg()
{
    uint32_t aulSupport[UPDATE_LANG_WORDS] = {};
    uint8_t ucDefault = UPDATE_LANG_NONE;
    if (update_comm_GetXmlLanguage(aulSupport, &ucDefault) != 0) {
        return;
    }
    UPDATE_LOG("Get xml language default:%u, support:%u,%u,%u,%u.", ucDefault, aulSupport[0], aulSupport[1],
               aulSupport[2], aulSupport[3]);
    // Nothing planted at its name is written through or loaded instead: the
    // writer claims the name.
    const std::string cfg = UPDATE_PATH_CFG_INFO;
    int iWritten = update_comm_WriteLanguageCfg(cfg.c_str(), aulSupport, ucDefault);
    // A result of -2 goes on past this point: the partial file is not loaded, but it still has to
    // be removed.
    if (iWritten == -1) {
        return;  // not created
    }
    if (iWritten == 0) {
        int iRet = UPDATE_LoadCfgInfo(cfg.c_str());
        if (iRet != 0) {
            UPDATE_LOG("Failed to load %s, %ld.", cfg.c_str(), static_cast<long>(iRet));
        }
    }
    (void)UPDATE_RemoveName(cfg.c_str());
}
