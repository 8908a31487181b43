#include "common/util.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

std::string UPDATE_ShellQuote(const char *pszText)
{
    std::string word = "'";
    for (const char *p = pszText != nullptr ? pszText : ""; *p != '\0'; ++p) {
        if (*p == '\'') {
            word += "'\\''";
        } else {
            word += *p;
        }
    }
    word += '\'';
    return word;
}

uint16_t UPDATE_LoadLe16(const unsigned char *pucData)
{
    return static_cast<uint16_t>(pucData[0] | pucData[1] << 8);
}

uint32_t UPDATE_LoadLe32(const unsigned char *pucData)
{
    return static_cast<uint32_t>(UPDATE_LoadLe16(pucData)) | static_cast<uint32_t>(UPDATE_LoadLe16(pucData + 2)) << 16;
}

void UPDATE_StoreLe32(uint32_t ulValue, unsigned char *pucData)
{
    for (int i = 0; i < 4; ++i) {
        pucData[i] = static_cast<unsigned char>(ulValue >> (8 * i));
    }
}

std::vector<std::string> UPDATE_SplitWords(const char *pszText, const char *pszSeparators)
{
    std::vector<std::string> words;
    const char *p = pszText != nullptr ? pszText : "";
    for (;;) {
        p += strspn(p, pszSeparators);
        if (*p == '\0') {
            return words;
        }
        const size_t ulLen = strcspn(p, pszSeparators);
        words.emplace_back(p, ulLen);
        p += ulLen;
    }
}

std::string UPDATE_EscapeControl(const char *pszText)
{
    std::string text;
    for (const char *p = pszText != nullptr ? pszText : ""; *p != '\0'; ++p) {
        const unsigned char ucChar = static_cast<unsigned char>(*p);
        switch (ucChar) {
        case '\n':
            text += "\\n";
            break;
        case '\t':
            text += "\\t";
            break;
        case '\r':
            text += "\\r";
            break;
        default:
            if (ucChar < 0x20 || ucChar == 0x7f) {
                char szHex[5];
                snprintf(szHex, sizeof(szHex), "\\x%02x", ucChar);
                text += szHex;
            } else {
                text += *p;
            }
        }
    }
    return text;
}

namespace {

// The part of a URL behind "scheme://" with its secrets masked.
std::string MaskUrlRest(const std::string &rest)
{
    const size_t ulAuthEnd = std::min(rest.find_first_of("/?#"), rest.size());
    const size_t ulAt = rest.rfind('@', ulAuthEnd == 0 ? 0 : ulAuthEnd - 1);
    std::string masked;
    size_t ulPos = 0;
    if (ulAt != std::string::npos && ulAt < ulAuthEnd) {
        masked = std::string(UPDATE_PASSWORD_MASK) + "@";
        ulPos = ulAt + 1;
    }
    const size_t ulQuery = rest.find('?', ulPos);
    const size_t ulFragment = std::min(rest.find('#', ulPos), rest.size());
    if (ulQuery == std::string::npos || ulQuery > ulFragment) {
        return masked + rest.substr(ulPos);
    }
    masked.append(rest, ulPos, ulQuery + 1 - ulPos);
    size_t ulParam = ulQuery + 1;
    while (ulParam < ulFragment) {
        const size_t ulNext = std::min(rest.find('&', ulParam), ulFragment);
        const size_t ulEq = rest.find('=', ulParam);
        if (ulEq != std::string::npos && ulEq < ulNext) {
            masked.append(rest, ulParam, ulEq + 1 - ulParam);
        }
        if (ulNext > ulParam) {
            masked += UPDATE_PASSWORD_MASK;
        }
        if (ulNext < ulFragment) {
            masked += '&';
        }
        ulParam = ulNext + 1;
    }
    return masked + rest.substr(ulFragment);
}

bool EndsUrl(char c)
{
    const unsigned char uc = static_cast<unsigned char>(c);
    return uc <= 0x20 || uc == 0x7f || strchr("'\"`<>", c) != nullptr;
}

}  // namespace

std::string UPDATE_MaskUrlSecrets(const std::string &text)
{
    std::string shown;
    size_t ulPos = 0;
    for (;;) {
        const size_t ulScheme = text.find("://", ulPos);
        if (ulScheme == std::string::npos) {
            return shown + text.substr(ulPos);
        }
        size_t ulStart = ulScheme + 3;
        size_t ulEnd = ulStart;
        while (ulEnd < text.size() && !EndsUrl(text[ulEnd])) {
            ++ulEnd;
        }
        shown.append(text, ulPos, ulStart - ulPos);
        shown += MaskUrlRest(text.substr(ulStart, ulEnd - ulStart));
        ulPos = ulEnd;
    }
}

size_t UPDATE_CopyField(char *pszDst, size_t ulSize, const char *pszSrc)
{
    if (pszDst == nullptr || ulSize == 0) {
        return 0;
    }
    size_t ulLen = 0;
    if (pszSrc != nullptr) {
        while (ulLen + 1 < ulSize && pszSrc[ulLen] != '\0') {
            ++ulLen;
        }
        memcpy(pszDst, pszSrc, ulLen);
    }
    pszDst[ulLen] = '\0';
    return ulLen;
}

std::string UPDATE_FormatV(const char *pszFmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int iLen = vsnprintf(nullptr, 0, pszFmt, copy);
    va_end(copy);
    std::string text;
    if (iLen > 0) {
        text.resize(static_cast<size_t>(iLen) + 1);
        vsnprintf(&text[0], text.size(), pszFmt, args);
        text.resize(static_cast<size_t>(iLen));
    }
    return text;
}

std::string UPDATE_Format(const char *pszFmt, ...)
{
    va_list args;
    va_start(args, pszFmt);
    std::string text = UPDATE_FormatV(pszFmt, args);
    va_end(args);
    return text;
}

namespace {

void RealSleep(unsigned int uiSeconds)
{
    sleep(uiSeconds);
}

UPDATE_SLEEP_FN g_pfnSleep = RealSleep;

}  // namespace

UPDATE_SLEEP_FN UPDATE_SetSleepHook(UPDATE_SLEEP_FN pfnSleep)
{
    UPDATE_SLEEP_FN pfnOld = g_pfnSleep;
    g_pfnSleep = pfnSleep != nullptr ? pfnSleep : RealSleep;
    return pfnOld;
}

void UPDATE_Sleep(unsigned int uiSeconds)
{
    g_pfnSleep(uiSeconds);
}

std::string UPDATE_ValidUtf8(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char ucLead = static_cast<unsigned char>(text[i]);
        const size_t ulLen = ucLead < 0x80 ? 1 : ucLead < 0xC2 ? 0 : ucLead < 0xE0 ? 2 : ucLead < 0xF0 ? 3 : ucLead < 0xF5 ? 4 : 0;
        bool bValid = ulLen != 0 && i + ulLen <= text.size();
        for (size_t k = 1; bValid && k < ulLen; ++k) {
            bValid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (bValid && ulLen > 2) {
            // No overlong form, no surrogate, nothing above U+10FFFF.
            const unsigned char ucNext = static_cast<unsigned char>(text[i + 1]);
            bValid = !(ucLead == 0xE0 && ucNext < 0xA0) && !(ucLead == 0xED && ucNext >= 0xA0) &&
                     !(ucLead == 0xF0 && ucNext < 0x90) && !(ucLead == 0xF4 && ucNext >= 0x90);
        }
        if (bValid) {
            out.append(text, i, ulLen);
            i += ulLen;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}

std::string UPDATE_IsoTime(time_t tWhen)
{
    struct tm stTm = {};
    gmtime_r(&tWhen, &stTm);
    char szText[32];
    if (strftime(szText, sizeof(szText), "%Y-%m-%dT%H:%M:%SZ", &stTm) == 0) {
        return std::string();
    }
    return szText;
}
