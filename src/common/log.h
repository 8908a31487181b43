// Logging of the updater: every message goes to the log stream (when an
// update run has opened it) with a date, time and source-position prefix,
// and to standard output without the prefix.
#pragma once

#include <cstdarg>
#include <cstdio>

#ifdef __FILE_NAME__
#define UPDATE_SOURCE_NAME __FILE_NAME__
#else
#define UPDATE_SOURCE_NAME __FILE__
#endif

enum UPDATE_LOG_FLAG_E : unsigned {
    UPDATE_LOG_TO_FILE = 0x1,
    UPDATE_LOG_TO_CONSOLE = 0x2,
    UPDATE_LOG_NO_LF = 0x4,  // the message continues on the same line
};

// Opens the log stream in append mode; closes a stream that is already open.
// Returns 0, or -1 when the file cannot be opened (the stream stays closed).
int UPDATE_LogOpen(const char *pszPath);
void UPDATE_LogClose();
bool UPDATE_LogIsOpen();

// Line ends: a format ending in "\n" is written as it is; any other format
// gets one line end added unless UPDATE_LOG_NO_LF is given.
void UPDATE_LogWrite(unsigned uiFlags, const char *pszSource, int iLine, const char *pszFmt, ...)
    __attribute__((format(printf, 4, 5)));
void UPDATE_LogWriteV(unsigned uiFlags, const char *pszSource, int iLine, const char *pszFmt, va_list args);

// Where the console copy of the messages goes: standard output unless a
// tool that answers for the device (the package tool's check) collects the
// device's messages itself. nullptr restores standard output. Returns the
// previous stream (nullptr for standard output).
FILE *UPDATE_LogSetConsole(FILE *pstConsole);

// A tool's error: standard output flushed, then the prefix and the message on
// standard error; the caller gives the line end.
void UPDATE_ToolErrorV(const char *pszPrefix, const char *pszFmt, va_list args);
// Errors of the applets: "update: " and the message on standard error; the
// caller gives the line end.
void UPDATE_AppletError(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));

// Log and console.
#define UPDATE_LOG(...) \
    UPDATE_LogWrite(UPDATE_LOG_TO_FILE | UPDATE_LOG_TO_CONSOLE, UPDATE_SOURCE_NAME, __LINE__, __VA_ARGS__)
#define UPDATE_LOG_NOLF(...)                                                                      \
    UPDATE_LogWrite(UPDATE_LOG_TO_FILE | UPDATE_LOG_TO_CONSOLE | UPDATE_LOG_NO_LF, UPDATE_SOURCE_NAME, \
                    __LINE__, __VA_ARGS__)
// Log stream only; nothing is written while it is closed.
#define UPDATE_LOG_FILE(...) UPDATE_LogWrite(UPDATE_LOG_TO_FILE, UPDATE_SOURCE_NAME, __LINE__, __VA_ARGS__)
#define UPDATE_LOG_FILE_NOLF(...) \
    UPDATE_LogWrite(UPDATE_LOG_TO_FILE | UPDATE_LOG_NO_LF, UPDATE_SOURCE_NAME, __LINE__, __VA_ARGS__)
// Console only.
#define UPDATE_PRINT(...) UPDATE_LogWrite(UPDATE_LOG_TO_CONSOLE, UPDATE_SOURCE_NAME, __LINE__, __VA_ARGS__)
#define UPDATE_PRINT_NOLF(...) \
    UPDATE_LogWrite(UPDATE_LOG_TO_CONSOLE | UPDATE_LOG_NO_LF, UPDATE_SOURCE_NAME, __LINE__, __VA_ARGS__)
