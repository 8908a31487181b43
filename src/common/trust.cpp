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

// How many names of the file the folder of pszPath holds: pszPath's own
// and those of a hand-over pass ("ln<pass>").
nlink_t PassNames(const char *pszPath, const struct stat &stFile)
{
    std::string dir(pszPath);
    const size_t ulSlash = dir.rfind('/');
    const std::string own = ulSlash == std::string::npos ? dir : dir.substr(ulSlash + 1);
    dir = ulSlash == std::string::npos ? "." : ulSlash == 0 ? "/" : dir.substr(0, ulSlash);
    nlink_t count = 0;
    if (DIR *pstDir = opendir(dir.c_str())) {
        while (struct dirent *pstEntry = readdir(pstDir)) {
            struct stat stEntry;
            if (pstEntry->d_ino == stFile.st_ino &&
                (own == pstEntry->d_name || strncmp(pstEntry->d_name, "ln", 2) == 0) &&
                fstatat(dirfd(pstDir), pstEntry->d_name, &stEntry, AT_SYMLINK_NOFOLLOW) == 0 &&
                stEntry.st_ino == stFile.st_ino && stEntry.st_dev == stFile.st_dev) {
                ++count;
            }
        }
        closedir(pstDir);
    }
    return count;
}

}  // namespace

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
    // A second name (another user's link to a file of root's, an older
    // package, say) does not stand for the file: the one accepted is the
    // name beside it that keeps a package over a hand-over pass.
    if (stInfo.st_nlink > 1 && PassNames(pszPath, stInfo) != stInfo.st_nlink) {
        *pReason = "it has another name";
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

constexpr int CLAIM_TRIES = 8;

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

// Puts what stands at the side name at pszPath in one atomic step, whatever
// a racer does: where nothing stands the rename makes the name
// (RENAME_NOREPLACE), else it swaps the two (RENAME_EXCHANGE). What was
// swapped out stays at the side name when another user's (moved aside,
// never followed), and is removed when the process's own (a leftover, whose
// memory it frees). A racer that removes and re-makes the name between the
// two steps costs a try; a racer that keeps it cannot win. 0, or the error
// number, with the side name left as it was.
int PutAtName(const std::string &side, const char *pszPath)
{
    for (int iTry = 0; iTry < CLAIM_TRIES; ++iTry) {
        if (renameat2(AT_FDCWD, side.c_str(), AT_FDCWD, pszPath, RENAME_NOREPLACE) == 0) {
            return 0;
        }
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the flags: the plain rename replaces a
            // file or an empty folder.
            return rename(side.c_str(), pszPath) == 0 ? 0 : errno;
        }
        if (errno != EEXIST) {
            return errno;
        }
        if (renameat2(AT_FDCWD, side.c_str(), AT_FDCWD, pszPath, RENAME_EXCHANGE) == 0) {
            struct stat stOut;
            if (lstat(side.c_str(), &stOut) == 0 && stOut.st_uid == geteuid()) {
                (void)UPDATE_RemoveName(side.c_str());
            } else {
                UPDATE_LOG_FILE("what stood at %s is kept aside at %s", pszPath, side.c_str());
            }
            return 0;
        }
        if (errno != ENOENT) {
            return errno;
        }
    }
    return EAGAIN;
}

// Removes what the folder open at iTop holds, following nothing, with a
// bounded number of descriptors whatever the depth: the walk holds only the
// folder it is in. It goes down into the first folder that is not empty and
// back up through "..", which must be the folder it came from (the identity
// of each one above is kept, not its descriptor): a folder moved by another
// user on the way ends the walk, never leads it elsewhere. 0 or the error
// number.
int EmptyFolder(int iTop)
{
    struct ID_S {
        dev_t dev;
        ino_t ino;
    };
    std::vector<ID_S> above;
    UniqueFd cur(fcntl(iTop, F_DUPFD_CLOEXEC, 0));
    struct DirCloser {
        void operator()(DIR *pstOpen) const { closedir(pstOpen); }
    };
    while (cur) {
        std::string sub;
        {
            const int iWalk = fcntl(cur.get(), F_DUPFD_CLOEXEC, 0);
            std::unique_ptr<DIR, DirCloser> dir(iWalk < 0 ? nullptr : fdopendir(iWalk));
            if (!dir) {
                if (iWalk >= 0) {
                    close(iWalk);
                }
                return errno;
            }
            while (struct dirent *pstEntry = readdir(dir.get())) {
                const char *pszName = pstEntry->d_name;
                if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0 ||
                    unlinkat(cur.get(), pszName, 0) == 0 || errno == ENOENT) {
                    continue;
                }
                if (errno != EISDIR && errno != EPERM) {
                    return errno;
                }
                if (unlinkat(cur.get(), pszName, AT_REMOVEDIR) == 0 || errno == ENOENT) {
                    continue;
                }
                if (errno != ENOTEMPTY && errno != EEXIST) {
                    return errno;
                }
                sub = pszName;
                break;
            }
        }
        struct stat stCur;
        if (fstat(cur.get(), &stCur) != 0) {
            return errno;
        }
        if (!sub.empty()) {
            UniqueFd down(openat(cur.get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!down) {
                if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
                    return errno;
                }
                continue;  // gone, or swapped for something the next look unlinks
            }
            above.push_back({stCur.st_dev, stCur.st_ino});
            cur = std::move(down);
            continue;
        }
        if (above.empty()) {
            return 0;
        }
        // Emptied: back up, where the next look removes it.
        UniqueFd up(openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat stUp;
        if (!up || fstat(up.get(), &stUp) != 0 || stUp.st_dev != above.back().dev ||
            stUp.st_ino != above.back().ino) {
            return ESTALE;
        }
        above.pop_back();
        cur = std::move(up);
    }
    return errno;
}

}  // namespace

int UPDATE_ClaimName(const char *pszPath, UPDATE_CLAIM_E eClaim, unsigned int uiMode, std::string *pReason)
{
    if (CheckNameFolder(pszPath, pReason) != 0) {
        *pReason = UPDATE_Format("%s cannot be claimed: %s", pszPath, pReason->c_str());
        return -1;
    }
    const bool bFolder = eClaim == UPDATE_CLAIM_FOLDER;
    struct stat stInfo;
    if (eClaim == UPDATE_CLAIM_OWN_FILE && lstat(pszPath, &stInfo) == 0 && IsOwn(stInfo, false)) {
        UniqueFd fd(open(pszPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat stOpen;
        if (fd && fstat(fd.get(), &stOpen) == 0 && stOpen.st_ino == stInfo.st_ino && stOpen.st_dev == stInfo.st_dev &&
            IsOwn(stOpen, false)) {
            (void)fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
            return fd.release();
        }
    }
    // The run's own file or folder, made under a name nobody can guess, is
    // then put at the name in one step.
    const std::string side = SideName(pszPath, "aside");
    UniqueFd fd;
    if (bFolder) {
        if (mkdir(side.c_str(), 0700) == 0) {
            fd.reset(open(side.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
    } else {
        fd.reset(open(side.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    int iErr = errno;
    struct stat stMade;
    if (fd && (fchmod(fd.get(), static_cast<mode_t>(uiMode) & 07777) != 0 || fstat(fd.get(), &stMade) != 0 ||
               !IsOwn(stMade, bFolder))) {
        iErr = EPERM;
        fd.reset();
    }
    if (fd && (iErr = PutAtName(side, pszPath)) == 0) {
        return fd.release();
    }
    (void)(bFolder ? rmdir(side.c_str()) : unlink(side.c_str()));
    *pReason = UPDATE_Format("%s cannot be claimed: %s", pszPath,
                             iErr == EAGAIN ? "someone keeps making it" : strerror(iErr));
    return -1;
}

int UPDATE_LinkAtName(const char *pszExisting, const char *pszPath)
{
    std::string reason;
    if (CheckNameFolder(pszPath, &reason) != 0) {
        return EPERM;
    }
    const std::string side = SideName(pszPath, "aside");
    if (link(pszExisting, side.c_str()) != 0) {
        return errno;
    }
    const int iErr = PutAtName(side, pszPath);
    if (iErr != 0) {
        (void)unlink(side.c_str());
    }
    return iErr;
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

int UPDATE_CopyFdToClaimed(int iFd, const char *pszTarget, unsigned int uiMode, uint64_t ullBound)
{
    std::string reason;
    UniqueFd out(UPDATE_ClaimName(pszTarget, UPDATE_CLAIM_FILE, uiMode, &reason));
    if (!out) {
        UPDATE_LOG_FILE("cannot be copied to %s: %s", pszTarget, reason.c_str());
        return -1;
    }
    std::vector<char> buffer(64 * 1024);
    uint64_t ullCopied = 0;
    for (;;) {
        ssize_t lGot = UPDATE_FullRead(iFd, buffer.data(), buffer.size());
        if (lGot > 0 && (ullCopied += static_cast<uint64_t>(lGot)) > ullBound) {
            (void)UPDATE_RemoveName(pszTarget);
            return UPDATE_COPY_TOO_LARGE;
        }
        if (lGot < 0 || (lGot > 0 && UPDATE_FullWrite(out.get(), buffer.data(), static_cast<size_t>(lGot)) != lGot)) {
            UPDATE_LOG_FILE("cannot be copied to %s: %s", pszTarget, strerror(errno));
            (void)UPDATE_RemoveName(pszTarget);
            return -1;
        }
        if (lGot == 0) {
            return 0;
        }
    }
}

int UPDATE_CopyToClaimed(const char *pszSource, const char *pszTarget, unsigned int uiMode)
{
    if (strcmp(pszSource, pszTarget) == 0) {
        return 0;
    }
    UniqueFd in(open(pszSource, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat stInfo;
    if (!in || fstat(in.get(), &stInfo) != 0 || !S_ISREG(stInfo.st_mode)) {
        UPDATE_LOG_FILE("%s cannot be copied to %s: not a readable regular file", pszSource, pszTarget);
        return -1;
    }
    return UPDATE_CopyFdToClaimed(in.get(), pszTarget, uiMode, UINT64_MAX) == 0 ? 0 : -1;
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

int UPDATE_ReserveRoom(const char *pszPath, UPDATE_ROOM_S *pstRoom)
{
    UPDATE_ReleaseRoom(pstRoom);
    std::string reason;
    if (CheckNameFolder(pszPath, &reason) != 0) {
        return EPERM;
    }
    pstRoom->name = SideName(pszPath, "room");
    pstRoom->iFd = open(pstRoom->name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (pstRoom->iFd < 0 || fallocate(pstRoom->iFd, 0, 0, UPDATE_ROOM_SIZE) != 0) {
        const int iErr = errno;
        UPDATE_ReleaseRoom(pstRoom);
        return iErr;
    }
    return 0;
}

void UPDATE_ReleaseRoom(UPDATE_ROOM_S *pstRoom)
{
    if (pstRoom->iFd >= 0) {
        close(pstRoom->iFd);
        (void)unlink(pstRoom->name.c_str());
    }
    pstRoom->iFd = -1;
}

namespace {

// Writes the text into a file of the folder kept for it, then puts it at
// the name. A file of the reservation's size that is rewritten within its
// first block needs no room that a full file system lacks; what it swaps out
// (the previous text, in a block of its own) becomes the room of the next
// write.
int ReplaceInRoom(const char *pszPath, const std::string &text, unsigned int uiMode, UPDATE_ROOM_S *pstRoom)
{
    if (pstRoom == nullptr || pstRoom->iFd < 0 || text.size() > UPDATE_ROOM_SIZE ||
        pwrite(pstRoom->iFd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ftruncate(pstRoom->iFd, static_cast<off_t>(text.size())) != 0 ||
        fchmod(pstRoom->iFd, static_cast<mode_t>(uiMode) & 07777) != 0) {
        return ENOSPC;
    }
    close(pstRoom->iFd);
    pstRoom->iFd = -1;
    if (renameat2(AT_FDCWD, pstRoom->name.c_str(), AT_FDCWD, pszPath, RENAME_EXCHANGE) != 0) {
        return rename(pstRoom->name.c_str(), pszPath) == 0 ? 0 : errno;
    }
    UniqueFd old(open(pstRoom->name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat stOld;
    if (old && fstat(old.get(), &stOld) == 0 && IsOwn(stOld, false)) {
        pstRoom->iFd = old.release();
    }
    return 0;
}

}  // namespace

int UPDATE_ReplaceFile(const char *pszPath, const std::string &text, unsigned int uiMode, bool bDurable,
                       UPDATE_ROOM_S *pstRoom)
{
    std::string reason;
    if (CheckNameFolder(pszPath, &reason) != 0) {
        return EPERM;
    }
    const std::string temp = SideName(pszPath, "new");
    UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool bOk = fd && fchmod(fd.get(), static_cast<mode_t>(uiMode) & 07777) == 0 &&
               UPDATE_FullWrite(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
               (!bDurable || fsync(fd.get()) == 0);
    int iErr = bOk ? 0 : (errno != 0 ? errno : EIO);
    fd.reset();
    // A folder (or anything else) at the name is swapped out, never
    // written through.
    if (bOk) {
        iErr = PutAtName(temp, pszPath);
    }
    if (iErr != 0) {
        (void)unlink(temp.c_str());
        return iErr == ENOSPC || iErr == EDQUOT ? ReplaceInRoom(pszPath, text, uiMode, pstRoom) : iErr;
    }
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
