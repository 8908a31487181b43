#include "common/log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "common/util.h"

namespace {

std::mutex g_logLock;  // keeps the lines of the two threads whole
FILE *g_pstLogFile = nullptr;
FILE *g_pstConsole = nullptr;  // nullptr: standard output

// Turns a negative value into 0 and wraps the rest below iLimit, which caps the printed width:
// 2024 with 10000 stays 2024, so a date needs 10 characters and its end mark, within the 12 bytes.
int Bounded(int iValue, int iLimit)
{
    return iValue < 0 ? 0 : iValue % iLimit;
}

}  // namespace

int UPDATE_LogOpen(const char *pszPath)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    // The old stream goes first, so a failed open leaves no file log at all.
    if (g_pstLogFile != nullptr) {
        fclose(g_pstLogFile);
        g_pstLogFile = nullptr;
    }
    // "e": the log stream is not inherited by the programs the run starts.
    g_pstLogFile = fopen(pszPath, "a+e");
    return g_pstLogFile != nullptr ? 0 : -1;
}

void UPDATE_LogClose()
{
    std::lock_guard<std::mutex> lock(g_logLock);
    if (g_pstLogFile != nullptr) {
        fclose(g_pstLogFile);
        g_pstLogFile = nullptr;
    }
}

// The stream stays the caller's: nothing here closes it, so it must be replaced here before the
// caller closes it.
FILE *UPDATE_LogSetConsole(FILE *pstConsole)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    FILE *pstPrevious = g_pstConsole;
    g_pstConsole = pstConsole;
    return pstPrevious;
}

bool UPDATE_LogIsOpen()
{
    std::lock_guard<std::mutex> lock(g_logLock);
    return g_pstLogFile != nullptr;
}

void UPDATE_LogWriteV(unsigned uiFlags, const char *pszSource, int iLine, const char *pszFmt, va_list args)
{
    // The log is world-readable and the console is shared: no line shows
    // the credentials of a URL.
    std::string message = UPDATE_MaskUrlSecrets(UPDATE_FormatV(pszFmt, args));
    size_t fmtLen = strlen(pszFmt);
    bool bOwnEnd = fmtLen > 0 && pszFmt[fmtLen - 1] == '\n';
    if (!bOwnEnd && (uiFlags & UPDATE_LOG_NO_LF) == 0) {
        message += '\n';
    }
    std::lock_guard<std::mutex> lock(g_logLock);
    if ((uiFlags & UPDATE_LOG_TO_FILE) != 0 && g_pstLogFile != nullptr) {
        time_t now = time(nullptr);
        struct tm stTm = {};
        localtime_r(&now, &stTm);
        char szDate[12];
        char szTime[12];
        // The fields are in range; Bounded only tells the compiler so.
        snprintf(szDate, sizeof(szDate), "%.4d-%.2d-%.2d", Bounded(stTm.tm_year + 1900, 10000),
                 Bounded(stTm.tm_mon + 1, 100), Bounded(stTm.tm_mday, 100));
        snprintf(szTime, sizeof(szTime), "%.2d:%.2d:%.2d", Bounded(stTm.tm_hour, 100), Bounded(stTm.tm_min, 100),
                 Bounded(stTm.tm_sec, 100));
        fprintf(g_pstLogFile, "%s %s[%s %d]%s", szDate, szTime, pszSource, iLine, message.c_str());
        fflush(g_pstLogFile);
    }
    if ((uiFlags & UPDATE_LOG_TO_CONSOLE) != 0) {
        FILE *pstConsole = g_pstConsole != nullptr ? g_pstConsole : stdout;
        fputs(message.c_str(), pstConsole);
        fflush(pstConsole);
    }
}

void UPDATE_LogWrite(unsigned uiFlags, const char *pszSource, int iLine, const char *pszFmt, ...)
{
    va_list args;
    va_start(args, pszFmt);
    UPDATE_LogWriteV(uiFlags, pszSource, iLine, pszFmt, args);
    va_end(args);
}

void UPDATE_ToolErrorV(const char *pszPrefix, const char *pszFmt, va_list args)
{
    std::string message = UPDATE_FormatV(pszFmt, args);
    // Keeps earlier buffered output ahead of the error when both streams share a terminal.
    fflush(stdout);
    fprintf(stderr, "%s%s", pszPrefix, message.c_str());
    fflush(stderr);
}

void UPDATE_AppletError(const char *pszFmt, ...)
{
    va_list args;
    va_start(args, pszFmt);
    UPDATE_ToolErrorV("update: ", pszFmt, args);
    va_end(args);
}
