// Files in folders that other users share ("/tmp" above all): which of them
// the updater, running as root, may trust, and how it creates its own there.
// A file is trusted only when nobody but root can have planted it or can
// change it between the check and the use.
#pragma once

#include <cstdint>
#include <string>

// A trusted file: a regular file (not a link) owned by root and writable by
// root only, of one name (or with the second name "ln..." of a hand-over
// pass beside it), whose folders only root can change (each folder owned by root
// and writable by root only, or sticky like "/tmp", where nobody removes or
// renames another's file). 0, or -1 with the reason in *pReason.
int UPDATE_CheckTrustedFd(int iFd, const char *pszPath, std::string *pReason);
int UPDATE_CheckTrustedPath(const char *pszPath, std::string *pReason);
// Opens a trusted file for reading (never through a link; a FIFO without a
// writer does not hold it up), checked through the descriptor it returns.
// The descriptor, or -1 with the reason in *pReason.
int UPDATE_OpenTrusted(const char *pszPath, std::string *pReason);

// What a claim makes of a fixed name.
enum UPDATE_CLAIM_E {
    UPDATE_CLAIM_FILE,      // a new, empty regular file
    UPDATE_CLAIM_FOLDER,    // a new, empty folder
    UPDATE_CLAIM_OWN_FILE,  // the process's own file as it stands (content kept), else a new one
};

// Claims a fixed name in a shared folder ("/tmp") for the run, the one way
// every fixed name is taken. The run's own file or folder is made under a
// name beside it that nobody can guess (O_CREAT|O_EXCL|O_NOFOLLOW, or mkdir),
// with exactly uiMode, and put at the name in one atomic step that swaps it
// with whatever stands there (renameat2). What was swapped out is moved
// aside when another user's, never followed nor opened, and removed through
// UPDATE_RemoveName when the process's own (a leftover of an earlier run, of
// any type, a second link or a link included), which frees the memory it
// holds. UPDATE_CLAIM_OWN_FILE keeps the process's own regular file of one
// name that nobody else may write. In a sticky folder nobody else can
// rename, remove or rewrite the name afterwards: it stays the run's. The
// claim ends within a few steps whatever a racer does; a refusal leaves
// nothing made. The descriptor (read-write for a file, the folder itself
// for a folder; close-on-exec), or -1 with the reason in *pReason.
int UPDATE_ClaimName(const char *pszPath, UPDATE_CLAIM_E eClaim, unsigned int uiMode, std::string *pReason);
// Makes a second name pszPath of the file pszExisting, put at the name as
// UPDATE_ClaimName puts what it makes. 0, or the error number.
int UPDATE_LinkAtName(const char *pszExisting, const char *pszPath);
// UPDATE_ClaimName for a name whose descriptor the caller does not need:
// 0, or -1 with the reason logged.
int UPDATE_ClaimPath(const char *pszPath, UPDATE_CLAIM_E eClaim, unsigned int uiMode);

// Copies a regular file (never through a link) to a fixed name claimed for
// it with the mode given; nothing to do when it is that name already. The
// source is opened before the claim, so that a source at the name itself is
// read from what the claim moved aside. 0, or -1 with the reason logged
// (log file only).
int UPDATE_CopyToClaimed(const char *pszSource, const char *pszTarget, unsigned int uiMode);
// Copies what the descriptor reads, to its end, to a fixed name claimed for
// it, at most ullBound bytes: past them the copy is removed and the result
// is UPDATE_COPY_TOO_LARGE. 0, or -1 with the reason logged (log file only).
constexpr int UPDATE_COPY_TOO_LARGE = -2;
int UPDATE_CopyFdToClaimed(int iFd, const char *pszTarget, unsigned int uiMode, uint64_t ullBound);

// Removes a fixed name without following anything: a file, link or FIFO is
// unlinked; a folder is emptied by descriptors (openat with O_NOFOLLOW and
// O_DIRECTORY, unlinkat), so that a link swapped in on the way is removed,
// never entered, holding a few descriptors however deep the tree is. 0 when the name is gone (or was never there), else -1 with
// the reason logged (log file only).
int UPDATE_RemoveName(const char *pszPath);

// Room kept in a folder for a file that is replaced whole, so that it can
// still be written when the file system is full: a file of the process's
// own at a side name, one block allocated.
constexpr unsigned int UPDATE_ROOM_SIZE = 4096;
struct UPDATE_ROOM_S {
    int iFd = -1;
    std::string name;
};
// Reserves the room for pszPath (an earlier one of pstRoom is released):
// 0, or the error number.
int UPDATE_ReserveRoom(const char *pszPath, UPDATE_ROOM_S *pstRoom);
void UPDATE_ReleaseRoom(UPDATE_ROOM_S *pstRoom);

// Replaces the file at a fixed name whole: the text goes into a new file of
// the same folder (mode uiMode whatever the umask), which is put at the name
// in one step (UPDATE_ClaimName's); a reader finds the previous text or the
// next, never a part. Whatever else stood there is swapped out. bDurable:
// the data and the rename reach the medium first. With no room for a new
// file, a text of at most UPDATE_ROOM_SIZE bytes goes through the room
// reserved for it, if any. 0, or the error number.
int UPDATE_ReplaceFile(const char *pszPath, const std::string &text, unsigned int uiMode, bool bDurable,
                       UPDATE_ROOM_S *pstRoom = nullptr);
