// Entry and control: the command line and the runs.
#pragma once

#include <cstdint>

#include "common/request.h"

#define UPDATE_VERSION_STRING "v2.01"

// What the command line asks for. Every result but UPDATE_PARSE_RUN takes
// the hand-over run; only UPDATE_PARSE_PASS_ON has words to hand over: the
// other two leave the request at its defaults, which has no server
// address, so the hand-over run prints the usage text.
enum UPDATE_PARSE_E {
    UPDATE_PARSE_RUN = 0,            // a request this updater runs itself
    UPDATE_PARSE_PASS_ON = -1,       // words it does not know, gathered in szPassOn
    UPDATE_PARSE_COUNT_FAILED = -2,  // the first argument failed its argument-count rule
    UPDATE_PARSE_REFUSED = -3,       // words to pass on that do not fit or hold a blank
};

struct UPDATE_BOARD_S;

// Fills the request from the command line: an UPDATE_PARSE_E.
int UPDATE_ParseOption(int argc, char *argv[], UPDATE_OPTION_S *pstOption, char szPassOn[UPDATE_PASS_ON_SIZE]);
// The help text of a profile (null: the selected one).
void UPDATE_PrintUsage(const UPDATE_BOARD_S *pstBoard = nullptr);
int UPDATE_CheckRemoteAddr(const UPDATE_OPTION_S *pstOption);
int UPDATE_CheckIpAddr(const char *pszAddr);

// The `update` command: dispatch and the four runs.
int UPDATE_Main(int argc, char *argv[]);

// Helpers of the update run, exported for the tests.
int UPDATE_RunInMemory(char *argv[]);
int FUNC_CountPid(const char *pszName);
void UPDATE_LogStart(int argc, char *argv[], const UPDATE_OPTION_S *pstOption);
void UPDATE_ReportResult(const UPDATE_OPTION_S *pstOption);
void UPDATE_Reboot();
