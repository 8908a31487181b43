// The results of a run, named once: what a run returns, what the progress
// record holds and what the status document shows as `result`. A run's
// result becomes the process exit status modulo 256, so a package's updater
// that fails with UPDATE_ERR_CRC ends with exit status 252.
#pragma once

enum UPDATE_RESULT_E : int {
    UPDATE_OK = 0,
    UPDATE_ERR_FAILED = -1,         // any other failure; the message says which
    UPDATE_ERR_VERSION = -2,        // version not accepted or unreadable
    UPDATE_ERR_BOARD = -3,          // the device's board is not in the package's list
    UPDATE_ERR_CRC = -4,            // CRC mismatch or signature refused
    UPDATE_ERR_STALL = -5,          // no progress for about ten minutes
    UPDATE_ERR_PASS_REFUSED = -6,   // a pass that cannot be written, refused before its first erase
    UPDATE_ERR_TOO_LARGE = -7,      // what comes in is past its bound (a fetch, the customization archive)
};

// The named result codes with the meaning the README's table gives them,
// failures first as listed there.
struct UPDATE_RESULT_NAME_S {
    int iCode;
    const char *pszMeaning;
};
inline constexpr UPDATE_RESULT_NAME_S g_astResultNames[] = {
    {UPDATE_OK, "success, or the run is still going"},
    {UPDATE_ERR_FAILED, "any other failure (fetch, write, a tool, the environment); `message` says which"},
    {UPDATE_ERR_VERSION, "the package's version is not accepted (or a version cannot be read)"},
    {UPDATE_ERR_BOARD, "the device's board is not in the package's list"},
    {UPDATE_ERR_CRC, "the package's CRC does not match, or its signature is refused"},
    {UPDATE_ERR_STALL, "the run made no progress for about ten minutes"},
    {UPDATE_ERR_PASS_REFUSED, "a pass refused before its first erase: an image lies outside the package, does not "
                              "fit its partition's good blocks, or a command line of the pass would break the "
                              "command runner's limits"},
    {UPDATE_ERR_TOO_LARGE, "what comes in is past its bound: a fetch larger than the largest package the board "
                           "can take or the room left in /tmp, or a customization archive that unpacks to more "
                           "than the device can hold"},
};

// The run's result as the status document shows it: a named code stays; an
// exit status that carries one (a package's updater that failed with -4
// exits with 252) becomes that code again; any other value (a tool's exit
// status, 126 for a program that could not run) is UPDATE_ERR_FAILED.
constexpr int UPDATE_RunResult(int iValue)
{
    for (const UPDATE_RESULT_NAME_S &stName : g_astResultNames) {
        if (iValue == stName.iCode || (stName.iCode < 0 && iValue == 256 + stName.iCode)) {
            return stName.iCode;
        }
    }
    return UPDATE_ERR_FAILED;
}
