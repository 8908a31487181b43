// The one home of child processes: the shell runner of the command
// templates, the argument-vector runner of the flash tools, and the reader of a command's first output line. Every child
// starts with only standard input, output and error open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The result of a wait status: the exit code (0..255), or -1 when the child
// was ended by a signal.
int UPDATE_DecodeWaitStatus(int iStatus);

// Runs the text with the system shell ("/bin/sh -c") and waits for it: 0, the
// command's exit code (1..255), or -1 when the shell could not start or the
// command was ended by a signal.
int UPDATE_ExecCmd(const char *pszCmd);
// The same with one more descriptor that the command inherits (-1: none),
// and the updater's own standard error: the command (the package's updater)
// logs what its tools write itself, so that each line is logged once.
int UPDATE_ExecCmdKeeping(const char *pszCmd, int iKeepFd);
// The same with no file of the command (and its children) growing beyond
// ullMaxFile bytes: a write past it fails, or ends the writer (SIGXFSZ).
int UPDATE_ExecCmdBounded(const char *pszCmd, uint64_t ullMaxFile);

// Replaces the process with the program at pszPath (the relocated copy of
// the updater), with the clean environment every child gets. Returns only
// on failure: -1.
int UPDATE_ExecClean(const char *pszPath, char *const apszArgv[]);

// Runs the program named by apszArgv[0] (a path, no search) with the vector as
// its arguments. The exit status (0..255; 1 when it could not be executed),
// or -1 when it was killed by a signal, waiting failed or no child started.
int UPDATE_ExecArgv(char *const apszArgv[]);

// Runs a command line without a shell: the words (separated by blanks and
// tabs, no quoting) are the program's path and its arguments. The line must be
// shorter than 512 characters and have at most 30 words, each shorter than 64
// characters. Returns UPDATE_ExecArgv's result, -1 for a line that breaks a
// limit, or the system error number when the argument block cannot be had.
int UPDATE_ExecArgs(const char *pszCmd);

// Runs the words as one command without a shell, under the limits of
// UPDATE_ExecArgs (the words joined by blanks shorter than 512 characters, at
// most 30 words, each shorter than 64 characters). Each word stays one
// argument whatever it contains. Returns what UPDATE_ExecArgs returns.
int UPDATE_ExecWords(const std::vector<std::string> &words);

// True when UPDATE_ExecWords can run the words, else false and the broken
// limit in *pReason ("arg num 8 arg len 71 (...)"): the check a caller makes
// before it starts what it cannot finish.
bool UPDATE_WordsFit(const std::vector<std::string> &words, std::string *pReason);

// The process id of the program that UPDATE_ExecArgv waits for now (any
// thread's), 0 while none runs.
long UPDATE_RunningProgram();

// The first line of the output of a shell command, line end included when
// the line has one, cut to ulSize - 1 characters. 0; -1 when the command
// could not be started, -2 when it printed nothing (the buffer is then empty).
int UPDATE_ReadCmdLine(const char *pszCmd, char *pszLine, size_t ulSize);
