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

// Creates a new file of root's at a fixed name: whatever lies there (a file,
// a link) is removed first, then the file is created with O_EXCL and
// O_NOFOLLOW, so that nothing planted in its place is ever written through.
// The descriptor (write-only), or -1 with the reason in *pReason.
int UPDATE_CreateFresh(const char *pszPath, unsigned int uiMode, std::string *pReason);

// Opens a file at a fixed name that other programs read (the progress
// file, the download status file) to replace its text: created when missing
// (never through a link), refused when it is not a regular file (or a device
// node, which only root can make) of root's that only root can write;
// emptied only once it passed. The descriptor
// (write-only, with iFlags added), or -1 with the reason in *pReason.
int UPDATE_OpenSharedOutput(const char *pszPath, int iFlags, unsigned int uiMode, std::string *pReason);
