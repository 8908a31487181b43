// Entry and control: the command line and the runs.
#pragma once

#include <cstdint>

#include "common/request.h"

#define UPDATE_VERSION_STRING "v2.01"

// Fills the request from the command line. 0, or -1 when the hand-over run
// must be taken (unknown words, gathered in szPassOn, or a first argument
// with the wrong argument count).
int UPDATE_ParseOption(int argc, char *argv[], UPDATE_OPTION_S *pstOption, char szPassOn[UPDATE_PASS_ON_SIZE]);
void UPDATE_PrintUsage();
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
