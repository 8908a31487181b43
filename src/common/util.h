// Small helpers shared by every subsystem: shell quoting, bounded copies into
// fixed fields, the rows of a table, the word splitter, formatting without truncation, and the
// pause, UTF-8 cleaning and the ISO time of the status texts.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// What a log line or the console shows in place of a password.
inline constexpr const char UPDATE_PASSWORD_MASK[] = "******";

// Makes any text exactly one shell word: 'text' with every ' written as '\''.
std::string UPDATE_ShellQuote(const char *pszText);
inline std::string UPDATE_ShellQuote(const std::string &text) { return UPDATE_ShellQuote(text.c_str()); }

// Copies at most ulSize - 1 characters of pszSrc into pszDst and always
// terminates it (a null source gives an empty text). Returns the number of
// characters copied.
size_t UPDATE_CopyField(char *pszDst, size_t ulSize, const char *pszSrc);
template <size_t N>
size_t UPDATE_CopyField(char (&szDst)[N], const char *pszSrc)
{
    return UPDATE_CopyField(szDst, N, pszSrc);
}

// The text with every control character written as an escape ("\n", "\t",
// "\r", else "\xNN"): one line whatever it holds.
std::string UPDATE_EscapeControl(const char *pszText);

// The rows of a static table, for range loops.
template <typename ROW>
struct UPDATE_ROWS_S {
    const ROW *pstBegin;
    const ROW *pstEnd;
    const ROW *begin() const { return pstBegin; }
    const ROW *end() const { return pstEnd; }
};
template <typename ROW, size_t N>
UPDATE_ROWS_S<ROW> UPDATE_Rows(const ROW (&astRows)[N])
{
    return {astRows, astRows + N};
}

// The words of a text: the runs of characters between separators (any
// character of pszSeparators), runs of separators collapsed, no quoting.
std::vector<std::string> UPDATE_SplitWords(const char *pszText, const char *pszSeparators);

// The text with the credentials of every URL in it masked: the user
// information of "scheme://user:password@host" and the value of every query
// parameter (a token or a signature) are written as "******". A URL ends at a
// blank, a quote or a control character.
std::string UPDATE_MaskUrlSecrets(const std::string &text);

// Little-endian integers of the file formats (package, customization
// archive, boot environment), whatever the host's byte order.
uint16_t UPDATE_LoadLe16(const unsigned char *pucData);
uint32_t UPDATE_LoadLe32(const unsigned char *pucData);
void UPDATE_StoreLe32(uint32_t ulValue, unsigned char *pucData);

// printf into a string of whatever length the result needs.
std::string UPDATE_Format(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));
std::string UPDATE_FormatV(const char *pszFmt, va_list args);

// The pause of the retries, the watch and the daemon stop; tests replace it.
using UPDATE_SLEEP_FN = void (*)(unsigned int uiSeconds);
UPDATE_SLEEP_FN UPDATE_SetSleepHook(UPDATE_SLEEP_FN pfnSleep);
void UPDATE_Sleep(unsigned int uiSeconds);

// The text with every byte that is not part of a valid UTF-8 sequence
// (overlong forms, surrogates and code points above U+10FFFF included)
// replaced by '?': texts of a package or a log line may hold any byte, and a
// JSON document must be valid UTF-8 for every reader.
std::string UPDATE_ValidUtf8(const std::string &text);
// The time in UTC, ISO 8601 ("2026-12-21T06:15:40Z"); empty when it cannot
// be formatted.
std::string UPDATE_IsoTime(time_t tWhen);
