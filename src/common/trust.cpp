/*
 * Decides whether a file may be believed, and makes files and folders at fixed names that another
 * user may have occupied first. The checks look at an open descriptor and then walk the folders
 * above it, so the file that was checked is the one the caller reads. Claiming a name inspects it
 * without following links, moves aside what another user owns, removes the process's own leftovers
 * and creates the object exclusively, starting over when the name changes in between. Copying
 * builds on claiming, while replacing writes a side file and renames it over the name.
 */
#include "common/trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/io.h"
#include "common/log.h"
#include "common/util.h"

namespace {

constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;

// Every folder from "/" down to the file's own: owned by root, and writable
// by root only unless sticky. The folder's real path is checked, so no link
// on the way can lead elsewhere later: only root can change these folders.
int CheckFolders(const char *pszPath, std::string *pReason)
{
    std::string folder(pszPath);
    const size_t ulSlash = folder.rfind('/');
    // A bare name gives ".", "/a" gives "/" and "/a/b/c" gives "/a/b".
    folder = ulSlash == std::string::npos ? "." : ulSlash == 0 ? "/" : folder.substr(0, ulSlash);
    std::unique_ptr<char, decltype(&free)> real(realpath(folder.c_str(), nullptr), &free);
    if (!real) {
        *pReason = UPDATE_Format("its folder %s cannot be resolved: %s", folder.c_str(), strerror(errno));
        return -1;
    }
    std::string path(real.get());
    for (;;) {
        struct stat stInfo;
        if (lstat(path.c_str(), &stInfo) != 0 || !S_ISDIR(stInfo.st_mode)) {
            *pReason = UPDATE_Format("its folder %s cannot be checked", path.c_str());
            return -1;
        }
        // In a sticky folder users can rename or delete just their own entries, so root's folder
        // of mode 1777 passes where 0777 is refused.
        if (stInfo.st_uid != 0 || ((stInfo.st_mode & OTHERS_WRITE) != 0 && (stInfo.st_mode & S_ISVTX) == 0)) {
            *pReason = UPDATE_Format("its folder %s can be changed by another user", path.c_str());
            return -1;
        }
        if (path == "/") {
            return 0;
        }
        // The real path is absolute, so a slash is found each time: "/usr/lib" leads to "/usr",
        // then to "/", which is checked itself before the loop ends.
        const size_t ulUp = path.rfind('/');
        path = ulUp == 0 ? "/" : path.substr(0, ulUp);
    }
}

}  // namespace

// Judges the open file by its descriptor, so swapping the name afterwards cannot change which file
// was examined; pszPath serves the folder walk alone. pReason must point to a string, which is
// written on failure.
int UPDATE_CheckTrustedFd(int iFd, const char *pszPath, std::string *pReason)
{
    struct stat stInfo;
    if (fstat(iFd, &stInfo) != 0) {
        *pReason = UPDATE_Format("it cannot be queried: %s", strerror(errno));
        return -1;
    }
    if (!S_ISREG(stInfo.st_mode)) {
        *pReason = "it is not a regular file";
        return -1;
    }
    if (stInfo.st_uid != 0) {
        *pReason = UPDATE_Format("it belongs to user %u, not to root", static_cast<unsigned>(stInfo.st_uid));
        return -1;
    }
    if ((stInfo.st_mode & OTHERS_WRITE) != 0) {
        *pReason = "another user can write it";
        return -1;
    }
    return CheckFolders(pszPath, pReason);
}

int UPDATE_OpenTrusted(const char *pszPath, std::string *pReason)
{
    // O_NOFOLLOW turns a link at the last part of the path into ELOOP, and O_NONBLOCK keeps the
    // open from hanging on a FIFO without a writer. The flag is cleared again once the file has
    // proved to be a regular one.
    UniqueFd fd(open(pszPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        *pReason = errno == ELOOP ? "it is a link" : strerror(errno);
        return -1;
    }
    if (UPDATE_CheckTrustedFd(fd.get(), pszPath, pReason) != 0) {
        return -1;
    }
    (void)fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // The descriptor passes to the caller, who has to close it.
    return fd.release();
}

int UPDATE_CheckTrustedPath(const char *pszPath, std::string *pReason)
{
    // The descriptor is closed on return, so the answer holds for the file as it stood during the
    // call. Code that goes on to read the content needs UPDATE_OpenTrusted, which keeps the
    // checked file open.
    UniqueFd fd(UPDATE_OpenTrusted(pszPath, pReason));
    return fd ? 0 : -1;
}

namespace {

// Bounds the retry loops below, so that a process that keeps recreating a name cannot hold the
// updater in them forever.
constexpr int CLAIM_TRIES = 5;

// A name beside pszPath that nobody can guess: "<folder>/.<name>.<tag>.<8 hex>".
std::string SideName(const char *pszPath, const char *pszTag)
{
    std::string path(pszPath);
    const size_t ulSlash = path.rfind('/');
    // The side name stays in the same folder, so a rename between the two does not cross file
    // systems. For "/name" the folder part is empty and the format still yields "/.name...".
    const std::string dir = ulSlash == std::string::npos ? "." : path.substr(0, ulSlash);
    const std::string name = ulSlash == std::string::npos ? path : path.substr(ulSlash + 1);
    uint32_t ulRandom = 0;
    if (getrandom(&ulRandom, sizeof(ulRandom), 0) != static_cast<ssize_t>(sizeof(ulRandom))) {
        static uint32_t s_ulCount = 0;
        ulRandom = static_cast<uint32_t>(getpid()) * 2654435761u + ++s_ulCount;
    }
    return UPDATE_Format("%s/.%s.%s.%08x", dir.c_str(), name.c_str(), pszTag, ulRandom);
}

// The folder of a fixed name must keep what the process makes there its
// own: root's folder that only root may write, or a sticky one ("/tmp").
int CheckNameFolder(const char *pszPath, std::string *pReason)
{
    std::string path(pszPath);
    const size_t ulSlash = path.rfind('/');
    const std::string dir = ulSlash == std::string::npos ? "." : ulSlash == 0 ? "/" : path.substr(0, ulSlash);
    struct stat stInfo;
    if (stat(dir.c_str(), &stInfo) != 0 || !S_ISDIR(stInfo.st_mode)) {
        *pReason = UPDATE_Format("its folder %s cannot be used", dir.c_str());
        return -1;
    }
    if ((stInfo.st_mode & OTHERS_WRITE) != 0 && (stInfo.st_mode & S_ISVTX) == 0) {
        *pReason = UPDATE_Format("its folder %s can be changed by another user", dir.c_str());
        return -1;
    }
    return 0;
}

// What stands at the name is the process's own of the kind asked for: no
// link, the same type, this user's, one name (files), writable by nobody else.
bool IsOwn(const struct stat &stInfo, bool bFolder)
{
    // A second hard link would let the same file be reached under another name, hence the count of
    // one. Folders are exempt because "." and their subfolders add links.
    return (bFolder ? S_ISDIR(stInfo.st_mode) : S_ISREG(stInfo.st_mode)) && stInfo.st_uid == geteuid() &&
           (bFolder || stInfo.st_nlink == 1) && (stInfo.st_mode & OTHERS_WRITE) == 0;
}

// Moves whatever stands at the name out of the way, never following it:
// 0 when the name is free (or was), else the error number.
int MoveAside(const char *pszPath)
{
    for (int iTry = 0; iTry < CLAIM_TRIES; ++iTry) {
        const std::string aside = SideName(pszPath, "aside");
        // RENAME_NOREPLACE makes a taken side name fail with EEXIST instead of overwriting it. A
        // link at the name is moved as a link, and ENOENT is success because the name is free
        // already.
        if (renameat2(AT_FDCWD, pszPath, AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT) {
            return 0;
        }
        if (errno == EINVAL || errno == ENOSYS) {  // a file system without RENAME_NOREPLACE
            struct stat stInfo;
            if (lstat(aside.c_str(), &stInfo) != 0 && errno == ENOENT && rename(pszPath, aside.c_str()) == 0) {
                return 0;
            }
        }
        // A taken side name is worth another random one; other errors go back to the caller at
        // once.
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

// Empties the folder open at iDirFd, following nothing. 0 or the error
// number.
int EmptyFolder(int iDirFd)
{
    // fdopendir takes over the descriptor it is given, and closedir closes it. The duplicate
    // leaves iDirFd open for unlinkat and openat below, and for the caller to close.
    UniqueFd walkFd(dup(iDirFd));
    if (!walkFd) {
        return errno;
    }
    DIR *pstDir = fdopendir(walkFd.get());
    if (pstDir == nullptr) {
        return errno;
    }
    (void)walkFd.release();
    struct DirCloser {
        void operator()(DIR *pstOpen) const { closedir(pstOpen); }
    };
    std::unique_ptr<DIR, DirCloser> dir(pstDir);
    int iErr = 0;
    while (struct dirent *pstEntry = readdir(pstDir)) {
        const char *pszName = pstEntry->d_name;
        if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) {
            continue;
        }
        // Trying unlink first deals with files and links without asking for their type. A folder
        // answers EISDIR on Linux or EPERM by POSIX, and just these two lead on to the descent.
        if (unlinkat(iDirFd, pszName, 0) == 0 || errno == ENOENT) {
            continue;
        }
        if (errno != EISDIR && errno != EPERM) {
            // An error is remembered but does not stop the walk, so the remaining entries are
            // still removed; the last error is the one returned.
            iErr = errno;
            continue;
        }
        UniqueFd sub(openat(iDirFd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            iErr = errno;
            continue;
        }
        // Depth first, because a folder must be empty before AT_REMOVEDIR accepts it. When its
        // content could not be cleared, the folder is left standing.
        int iSub = EmptyFolder(sub.get());
        if (iSub != 0) {
            iErr = iSub;
        } else if (unlinkat(iDirFd, pszName, AT_REMOVEDIR) != 0 && errno != ENOENT) {
            iErr = errno;
        }
    }
    return iErr;
}

}  // namespace

// Returns an open descriptor that the caller owns, or -1 with the reason. Each round first frees
// the name and then creates the object. UPDATE_CLAIM_OWN_FILE is the exception: a fitting file of
// this user is kept with its content and its present mode, and uiMode is not applied to it.
int UPDATE_ClaimName(const char *pszPath, UPDATE_CLAIM_E eClaim, unsigned int uiMode, std::string *pReason)
{
    if (CheckNameFolder(pszPath, pReason) != 0) {
        *pReason = UPDATE_Format("%s cannot be claimed: %s", pszPath, pReason->c_str());
        return -1;
    }
    const bool bFolder = eClaim == UPDATE_CLAIM_FOLDER;
    const mode_t mode = static_cast<mode_t>(uiMode) & 07777;
    // This text stands when every round was lost to a change of the name.
    std::string why = "someone keeps making it";
    for (int iTry = 0; iTry < CLAIM_TRIES; ++iTry) {
        struct stat stInfo;
        if (lstat(pszPath, &stInfo) == 0) {
            // lstat reports a link's own owner, not its target's. Another user's entry is renamed
            // rather than deleted, so its content is neither entered nor lost.
            if (stInfo.st_uid != geteuid()) {
                int iErr = MoveAside(pszPath);
                if (iErr != 0) {
                    why = UPDATE_Format("what stands there cannot be moved aside: %s", strerror(iErr));
                    break;
                }
            } else if (eClaim == UPDATE_CLAIM_OWN_FILE && IsOwn(stInfo, false)) {
                UniqueFd fd(open(pszPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                struct stat stOpen;
                // The name may have changed between lstat and open. Equal inode and device numbers
                // prove that the opened file is the inspected one; otherwise the next round looks
                // again.
                if (fd && fstat(fd.get(), &stOpen) == 0 && stOpen.st_ino == stInfo.st_ino &&
                    stOpen.st_dev == stInfo.st_dev && IsOwn(stOpen, false)) {
                    (void)fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
                    return fd.release();
                }
                continue;
            } else if (UPDATE_RemoveName(pszPath) != 0) {
                why = "the leftover of an earlier run cannot be removed";
                break;
            }
        } else if (errno != ENOENT) {
            why = strerror(errno);
            break;
        }
        UniqueFd fd;
        if (bFolder) {
            if (mkdir(pszPath, 0700) == 0) {
                fd.reset(open(pszPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
        } else {
            // O_EXCL refuses whatever already stands at the name, even a dangling link. The narrow
            // 0600, like the 0700 for folders, applies until fchmod sets the requested mode.
            fd.reset(open(pszPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        }
        if (!fd) {
            if (errno == EEXIST || errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
                continue;  // someone was faster: again
            }
            why = strerror(errno);
            break;
        }
        // The exact mode, whatever the umask.
        struct stat stMade;
        // IsOwn also tests the new mode, so uiMode must not grant write to group or others: 0755
        // passes, 0775 ends here. For a folder it also catches another user's folder put in place
        // between mkdir and open.
        if (fchmod(fd.get(), mode) != 0 || fstat(fd.get(), &stMade) != 0 || !IsOwn(stMade, bFolder)) {
            why = "what was made is not the process's own";
            break;
        }
        return fd.release();
    }
    *pReason = UPDATE_Format("%s cannot be claimed: %s", pszPath, why.c_str());
    return -1;
}

int UPDATE_ClaimPath(const char *pszPath, UPDATE_CLAIM_E eClaim, unsigned int uiMode)
{
    std::string reason;
    // The descriptor is closed on return, while the claimed file or folder stays at the name.
    UniqueFd fd(UPDATE_ClaimName(pszPath, eClaim, uiMode, &reason));
    if (!fd) {
        UPDATE_LOG("%s: refused", reason.c_str());
        return -1;
    }
    return 0;
}

int UPDATE_CopyToClaimed(const char *pszSource, const char *pszTarget, unsigned int uiMode)
{
    // Claiming takes the present target away, so copying a name onto itself would put the file at
    // risk for nothing.
    if (strcmp(pszSource, pszTarget) == 0) {
        return 0;
    }
    // The source is opened and checked before the target is claimed, so an unusable source leaves
    // the target untouched.
    UniqueFd in(open(pszSource, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat stInfo;
    if (!in || fstat(in.get(), &stInfo) != 0 || !S_ISREG(stInfo.st_mode)) {
        UPDATE_LOG_FILE("%s cannot be copied to %s: not a readable regular file", pszSource, pszTarget);
        return -1;
    }
    std::string reason;
    UniqueFd out(UPDATE_ClaimName(pszTarget, UPDATE_CLAIM_FILE, uiMode, &reason));
    if (!out) {
        UPDATE_LOG_FILE("%s cannot be copied to %s: %s", pszSource, pszTarget, reason.c_str());
        return -1;
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t lGot = UPDATE_FullRead(in.get(), buffer.data(), buffer.size());
        // A short write counts as a failure. After -1 the target may hold a part of the data.
        if (lGot < 0 || (lGot > 0 && UPDATE_FullWrite(out.get(), buffer.data(), static_cast<size_t>(lGot)) != lGot)) {
            UPDATE_LOG_FILE("%s cannot be copied to %s: %s", pszSource, pszTarget, strerror(errno));
            return -1;
        }
        if (lGot == 0) {
            return 0;
        }
    }
}

int UPDATE_RemoveName(const char *pszPath)
{
    if (unlink(pszPath) == 0 || errno == ENOENT) {
        return 0;
    }
    // EPERM may also mean a file that cannot be unlinked. The open below then fails with ENOTDIR
    // and the unlink is tried once more, which gives the error to report.
    if (errno != EISDIR && errno != EPERM) {
        UPDATE_LOG_FILE("%s cannot be removed: %s", pszPath, strerror(errno));
        return -1;
    }
    int iErr = 0;
    {
        UniqueFd dir(open(pszPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
            // Swapped for something else since: that is removed instead.
            iErr = errno == ENOTDIR || errno == ELOOP ? (unlink(pszPath) == 0 ? 0 : errno) : errno;
        } else {
            iErr = EmptyFolder(dir.get());
        }
    }
    // If the branch above has already unlinked the name, rmdir finds nothing and its ENOENT counts
    // as done.
    if (iErr == 0 && rmdir(pszPath) != 0 && errno != ENOENT) {
        iErr = errno;
    }
    if (iErr != 0 && iErr != ENOENT) {
        UPDATE_LOG_FILE("%s cannot be removed: %s", pszPath, strerror(iErr));
        return -1;
    }
    return 0;
}

// Returns 0 or an error number. Because the text is complete before the rename, a reader of the
// name finds the old file or the whole new one, not a half-written one.
int UPDATE_ReplaceFile(const char *pszPath, const std::string &text, unsigned int uiMode, bool bDurable)
{
    std::string reason;
    if (CheckNameFolder(pszPath, &reason) != 0) {
        return EPERM;
    }
    int iErr = EEXIST;
    for (int iTry = 0; iTry < CLAIM_TRIES; ++iTry) {
        const std::string temp = SideName(pszPath, "new");
        UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            iErr = errno;
            if (iErr == EEXIST) {
                continue;
            }
            return iErr;
        }
        // With bDurable the data is synced before the rename, so that after a power loss the name
        // does not lead to a file whose content never reached storage.
        bool bOk = fchmod(fd.get(), static_cast<mode_t>(uiMode) & 07777) == 0 &&
                   UPDATE_FullWrite(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   (!bDurable || fsync(fd.get()) == 0);
        iErr = bOk ? 0 : (errno != 0 ? errno : EIO);
        fd.reset();
        // A folder (or anything a rename cannot replace) at the name is
        // moved aside; a file is replaced by the rename itself.
        for (int iMove = 0; bOk && iMove < CLAIM_TRIES; ++iMove) {
            // With a folder at the name, the first rename fails with EISDIR, MoveAside clears the
            // name and the second round succeeds.
            if (rename(temp.c_str(), pszPath) == 0) {
                iErr = 0;
                break;
            }
            iErr = errno;
            if ((iErr != EISDIR && iErr != ENOTEMPTY && iErr != EEXIST && iErr != ENOTDIR) ||
                MoveAside(pszPath) != 0) {
                break;
            }
        }
        if (!bOk || iErr != 0) {
            (void)unlink(temp.c_str());
            return iErr != 0 ? iErr : EIO;
        }
        // The rename is a change of the folder, so the folder is synced too. A failure here is not
        // reported, since the new file is already in place.
        if (bDurable) {
            std::string dir(pszPath);
            const size_t ulSlash = dir.rfind('/');
            dir = ulSlash == std::string::npos ? "." : ulSlash == 0 ? "/" : dir.substr(0, ulSlash);
            UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (dirFd) {
                (void)fsync(dirFd.get());
            }
        }
        return 0;
    }
    return iErr;
}
