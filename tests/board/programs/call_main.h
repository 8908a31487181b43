// The one main of the board scenarios' entry programs (board_call,
// custom_call, fetch_call, confirm_call): each program gives its table of
// calls, the main picks the call by its verb and word count, runs it and
// prints what the call printed, then a line feed and "result=N" on a line of
// its own (some messages end without a line end), then what the call left
// for after the result.
//
//   PROGRAM [--log FILE] VERB WORD...
//
// A bad command line, a program outside its test device or a log that does
// not open exits with 2 and a message on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BOARD_CALL_S {
    const char *pszVerb;
    size_t ulWords;  // words after the verb
    // The call's result; pAfter takes what is printed after the result line.
    int (*pfnRun)(const std::vector<std::string> &words, std::string *pAfter);
};

struct BOARD_PROGRAM_S {
    const char *pszName;
    bool bTestRoot;             // also runs in a test root of tests/support/isolate
    const char *pszDefaultLog;  // the log stream when no --log names one, or nullptr for none
    int (*pfnPrepare)();        // run before the log opens (0: go on), or nullptr
    std::vector<BOARD_CALL_S> calls;
};

// Defined by each program.
extern const BOARD_PROGRAM_S g_stBoardProgram;

// A number word of a call (decimal, 0x hex or 0 octal).
uint32_t BOARD_Number(const std::string &word);
