// Shared parts of the board's stand-in tools: the call log, the fault switch
// of the board description, argument and file helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace board {

// The board's run-time state directory: $BOARD_STATE, else "/run/board".
std::string StateDir();

// One invocation of a stand-in tool, started when the object is made.
// Finish() appends one JSON line {"tool": NAME, "argv": [...], "status": N,
// "start": NS} to STATE/calls.log (NS: CLOCK_MONOTONIC time of the start).
class ToolCall {
public:
    ToolCall(const char *name, int argc, char **argv);
    const char *Name() const { return name_; }
    // True when the board description lists this tool under fail_tools.
    bool MustFail() const;
    // Prints "NAME: message" on standard error and returns 1.
    int Error(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
    // Records the call with its exit status and returns the status.
    int Finish(int status) const;
    // The usual ending of a tool that was asked to fail.
    int FinishFailed() const;

private:
    const char *name_;
    std::vector<std::string> argv_;
    int64_t start_ns_;
};

// Parses a whole decimal (or 0x-prefixed hexadecimal) number.
bool ParseNumber(const char *text, uint64_t *value);
std::string BaseName(const std::string &path);
// Keeps the byte range [offset, offset + length) of src (the whole rest of
// the file when length is absent) as STATE/kind/name, and finishes the call:
// returns its exit status.
int KeepAndFinish(const ToolCall &call, const std::string &src, uint64_t offset, const uint64_t *length,
                  const std::string &kind, const std::string &name);

} // namespace board
