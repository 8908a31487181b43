// Files in folders that other users share ("/tmp" above all): which of them
// the updater, running as root, may trust, and how it creates its own there.
// A file is trusted only when nobody but root can have planted it or can
// change it between the check and the use.
#pragma once

#include <string>

// A trusted file: a regular file (not a link) owned by root and writable by
// root only, whose folders only root can change (each folder owned by root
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
// every fixed name is taken. Whatever another user put at the name is
// renamed aside, never followed nor opened; what stands there of the
// process's own user (a leftover of an earlier run, of any type, a second
// link or a link included) is removed through UPDATE_RemoveName, which
// follows nothing and so frees the memory it holds; UPDATE_CLAIM_OWN_FILE
// keeps the process's own regular file of one name that nobody else may
// write. The name is then made anew, exclusively
// (O_CREAT|O_EXCL|O_NOFOLLOW, or mkdir), with exactly uiMode. In a sticky
// folder nobody else can rename, remove or rewrite it afterwards: the name
// stays the run's. A few tries when someone races the creation; then a
// refusal with nothing made. The descriptor (read-write for a file, the
// folder itself for a folder; close-on-exec), or -1 with the reason in
// *pReason.
int UPDATE_ClaimName(const char *pszPath, UPDATE_CLAIM_E eClaim, unsigned int uiMode, std::string *pReason);
// UPDATE_ClaimName for a name whose descriptor the caller does not need:
// 0, or -1 with the reason logged.
int UPDATE_ClaimPath(const char *pszPath, UPDATE_CLAIM_E eClaim, unsigned int uiMode);

// Copies a regular file (never through a link) to a fixed name claimed for
// it with the mode given; nothing to do when it is that name already. The
// source is opened before the claim, so that a source at the name itself is
// read from what the claim moved aside. 0, or -1 with the reason logged
// (log file only).
int UPDATE_CopyToClaimed(const char *pszSource, const char *pszTarget, unsigned int uiMode);

// Removes a fixed name without following anything: a file, link or FIFO is
// unlinked; a folder is emptied by descriptors (openat with O_NOFOLLOW and
// O_DIRECTORY, unlinkat), so that a link swapped in on the way is removed,
// never entered. 0 when the name is gone (or was never there), else -1 with
// the reason logged (log file only).
int UPDATE_RemoveName(const char *pszPath);

// Replaces the file at a fixed name whole: the text goes into a new file of
// the same folder (mode uiMode whatever the umask), which is renamed over the
// name; a reader finds the previous text or the next, never a part. A folder
// or anything else standing at the name is renamed aside first. bDurable: the
// data and the rename reach the medium first. 0, or the error number.
int UPDATE_ReplaceFile(const char *pszPath, const std::string &text, unsigned int uiMode, bool bDurable);
