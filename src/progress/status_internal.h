// What the status document shares with its heartbeat: where the bytes done
// of the component in progress come from, and the beat.
#pragma once

#include <ctime>
#include <string>

enum UPDATE_BYTES_FROM_E {
    UPDATE_BYTES_SET,      // set by the steps themselves
    UPDATE_BYTES_FILE,     // the size of the file a fetch fills
    UPDATE_BYTES_PROGRAM,  // what the running flash tool has read from the package
};

struct UPDATE_BYTE_SOURCE_S {
    UPDATE_BYTES_FROM_E eFrom = UPDATE_BYTES_SET;
    std::string file;              // the file a fetch fills
    struct timespec stSince = {};  // a file older than this is an earlier run's
};

// The bytes done (and, for an HTTP download, the total) of the component in
// progress where a fetch or a flash tool does them: a fetch the size of the
// file it fills (a file that no write has touched since the watch began is
// an earlier run's: 0), while an HTTP download runs with the bytes before
// its current pass and that pass's length as the total; a flash tool what it
// has read, never more than the total, never less than before. True when a
// count changed.
bool UPDATE_RefreshBytes(const UPDATE_BYTE_SOURCE_S &stSource, long long *pllDone, long long *pllTotal);

// The heartbeat thread of a run: started by the status's begin, stopped
// (and joined) by its end, and at the latest when the process exits. It
// beats every half second.
void UPDATE_HeartbeatStart();
void UPDATE_HeartbeatStop();
// One beat of an active status (on the heartbeat thread): the bytes, the
// progress and the rate brought up to date, and the document rewritten when
// they moved or it grew old.
void UPDATE_StatusBeat();
