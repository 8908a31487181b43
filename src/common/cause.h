// The cause of a run's failure as a value: a stable key that a program (the
// web page, the cloud agent) branches on and translates, its parameters, and
// the English sentence made from them. The failing step names it where the
// failure happens; the first one named in a run is the run's cause, shown
// by the status document beside the result code. Log lines stay as they are.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

enum UPDATE_CAUSE_KEY_E : unsigned char {
    UPDATE_CAUSE_NONE,
    UPDATE_CAUSE_FAILED,
    UPDATE_CAUSE_FETCH_FAILED,
    UPDATE_CAUSE_HTTP_FAILED,
    UPDATE_CAUSE_FETCH_TOO_LARGE,
    UPDATE_CAUSE_PACKAGE_UNREADABLE,
    UPDATE_CAUSE_CRC_MISMATCH,
    UPDATE_CAUSE_SIGNATURE_REFUSED,
    UPDATE_CAUSE_BOARD_NOT_LISTED,
    UPDATE_CAUSE_VERSION_NOT_NEWER,
    UPDATE_CAUSE_VERSION_REFUSED,
    UPDATE_CAUSE_NO_UPDATER,
    UPDATE_CAUSE_IMAGE_TOO_BIG,
    UPDATE_CAUSE_IMAGE_OUTSIDE,
    UPDATE_CAUSE_PASS_REFUSED,
    UPDATE_CAUSE_TOOL_FAILED,
    UPDATE_CAUSE_WRITE_FAILED,
    UPDATE_CAUSE_READBACK_DIFFERS,
    UPDATE_CAUSE_ARCHIVE_TOO_LARGE,
    UPDATE_CAUSE_STALLED,
};

// One row per key, in the order of the keys: its name, its parameters
// (names separated by spaces) and the English sentence, where {NAME} stands
// for a parameter. The README's table of causes is this one.
struct UPDATE_CAUSE_ROW_S {
    const char *pszKey;
    const char *pszParams;
    const char *pszText;
};
inline constexpr UPDATE_CAUSE_ROW_S g_astCauseRows[] = {
    {"", "", ""},
    {"failed", "line", "{line}"},
    {"fetch_failed", "transport server tries", "{transport} from {server}: no answer after {tries} tries"},
    {"http_failed", "server reason", "HTTP from {server}: {reason}"},
    {"fetch_too_large", "bound_bytes", "the fetch is larger than {bound_bytes} bytes, the most the device can take"},
    {"package_unreadable", "reason", "the package cannot be read: {reason}"},
    {"crc_mismatch", "", "the package's CRC does not match the one in its head"},
    {"signature_refused", "reason", "the package's signature is refused: {reason}"},
    {"board_not_listed", "board boards", "the device's board {board} is not in the package's list ({boards})"},
    {"version_not_newer", "package device", "package version {package} is not newer than the device's {device}"},
    {"version_refused", "package device", "package version {package} is refused on a device at {device}"},
    {"no_updater", "", "the package carries no updater to hand the run over to"},
    {"image_too_big", "image partition need_bytes have_bytes",
     "{image} needs {need_bytes} bytes, partition {partition} has {have_bytes} bytes in its good blocks"},
    {"image_outside", "image partition", "{image} lies outside the package: partition {partition} is not written"},
    {"pass_refused", "image partition", "{image} cannot be written to partition {partition}: the pass is refused"},
    {"tool_failed", "tool status", "{tool} ended with exit status {status}"},
    {"write_failed", "image partition", "{image} could not be written to partition {partition}"},
    {"readback_differs", "partition", "partition {partition} does not read back as its image"},
    {"archive_too_large", "", "the customization archive unpacks to more than the device can hold"},
    {"stalled", "seconds", "the run made no progress for {seconds} s"},
};

struct UPDATE_CAUSE_S {
    std::string key;  // empty: no cause
    std::vector<std::pair<std::string, std::string>> params;
    std::string text;
};

// The cause of the key with its parameters, in the row's order.
UPDATE_CAUSE_S UPDATE_MakeCause(UPDATE_CAUSE_KEY_E eKey, std::initializer_list<const char *> params);
// Names the cause of a failure and returns its code: the first cause named
// since UPDATE_ClearCause stays the run's.
int UPDATE_Fail(int iCode, UPDATE_CAUSE_KEY_E eKey, std::initializer_list<const char *> params = {});
// Keeps a cause made elsewhere (another updater's), unless one was named.
void UPDATE_KeepCause(const UPDATE_CAUSE_S &stCause);
UPDATE_CAUSE_S UPDATE_FirstCause();
void UPDATE_ClearCause();
