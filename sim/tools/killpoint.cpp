// killpoint.so: numbers the steps of a process tree that change the device,
// and kills the whole tree at one of them, as a power cut would.
//
// Preloaded (LD_PRELOAD) into every dynamically linked program of the tree.
// A step is one of:
//   erase   MEMERASE / MEMERASE64 on a /dev/mtd* device
//   write   write, pwrite, writev or MEMWRITE on a /dev/mtd* device
//   bad     MEMSETBADBLOCK on a /dev/mtd* device
//   exec    execve / execv / execvp (a program start)
//   file    open with O_CREAT, link, symlink, rename or unlink under /tmp
//
// The tree is a session of its own (the harness starts it with setsid), and
// its settings are the file /run/killpoint/SID (SID: the session's id) of two
// lines, FILE and AT (AT empty: only number the steps). The library is
// loaded into every program (/etc/ld.so.preload, for as long as the harness
// runs a tree), since the updater gives its children a clean environment;
// a process of no such session does nothing. The variables KILLPOINT_FILE
// and KILLPOINT_AT, where a process still has them, serve as well.
//
// FILE names a file shared by the whole tree: the steps are
// numbered across processes in the order they happen (an flock on the file
// orders them), one line of LINE bytes per step is appended to it:
//   N KIND PID PATH
// (blank-padded; PATH: the device or file, for exec the program, cut to fit). When AT is N,
// step N is not carried out: the process sends SIGKILL to its process group
// instead, so that no process of the tree runs another instruction. The tree
// must be a process group of its own (started in a new session).
#include <dlfcn.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int LINE = 160;

template <typename F>
F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool FdPath(int fd, char *path, size_t size)
{
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, path, size - 1);
    if (len < 0) {
        return false;
    }
    path[len] = '\0';
    return true;
}

bool IsMtd(const char *path)
{
    return strncmp(path, "/dev/mtd", 8) == 0;
}

bool InTmp(const char *path)
{
    return path != nullptr && strncmp(path, "/tmp/", 5) == 0;
}

struct Settings {
    char file[256];
    long at;  // 0: only number the steps
};

// This process's settings: its variables, else its session's file; false
// for a process that numbers nothing.
bool GetSettings(Settings *settings)
{
    const char *file = getenv("KILLPOINT_FILE");
    if (file != nullptr) {
        snprintf(settings->file, sizeof(settings->file), "%s", file);
        const char *at = getenv("KILLPOINT_AT");
        settings->at = at != nullptr ? atol(at) : 0;
        return true;
    }
    char name[64];
    snprintf(name, sizeof(name), "/run/killpoint/%d", static_cast<int>(getsid(0)));
    const int fd = Next<int (*)(const char *, int, ...)>("open")(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[320] = {};
    const ssize_t len = read(fd, text, sizeof(text) - 1);
    close(fd);
    char *end = len > 0 ? strchr(text, '\n') : nullptr;
    if (end == nullptr || end == text || static_cast<size_t>(end - text) >= sizeof(settings->file)) {
        return false;
    }
    *end = '\0';
    snprintf(settings->file, sizeof(settings->file), "%s", text);
    settings->at = atol(end + 1);
    return true;
}

// Numbers one step; kills the process group when it is the chosen one.
void Step(const char *kind, const char *path)
{
    const int saved = errno;
    Settings settings;
    if (!GetSettings(&settings)) {
        errno = saved;
        return;
    }
    const char *file = settings.file;
    int fd = Next<int (*)(const char *, int, ...)>("open")(file, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        errno = saved;
        return;
    }
    flock(fd, LOCK_EX);
    // Lines of one length: the count of steps so far is the size / LINE.
    struct stat st;
    const long number = fstat(fd, &st) == 0 ? static_cast<long>(st.st_size / LINE) + 1 : 0;
    char line[2 * LINE];
    memset(line, ' ', sizeof(line));
    int len = snprintf(line, sizeof(line), "%ld %s %d %.*s", number, kind, static_cast<int>(getpid()), LINE - 40,
                       path ? path : "-");
    if (len >= 0 && len < LINE) {
        line[len] = ' ';
    }
    line[LINE - 1] = '\n';
    if (settings.at != 0 && settings.at == number) {
        kill(0, SIGKILL);
        pause();
    }
    Next<ssize_t (*)(int, const void *, size_t)>("write")(fd, line, LINE);
    close(fd);
    errno = saved;
}

void MtdStep(int fd, const char *kind)
{
    const int saved = errno;
    char path[256];
    if (FdPath(fd, path, sizeof(path)) && IsMtd(path)) {
        Step(kind, path);
    }
    errno = saved;
}

void IoctlStep(int fd, unsigned long request)
{
    if (request == MEMERASE || request == MEMERASE64) {
        MtdStep(fd, "erase");
    } else if (request == MEMWRITE) {
        MtdStep(fd, "write");
    } else if (request == MEMSETBADBLOCK) {
        MtdStep(fd, "bad");
    }
}

// An open that creates a file under /tmp is a step.
int OpenStep(const char *next, int dirfd, const char *path, int flags, mode_t mode)
{
    if ((flags & O_CREAT) && InTmp(path)) {
        Step("file", path);
    }
    return Next<int (*)(int, const char *, int, mode_t)>(next)(dirfd, path, flags, mode);
}

}  // namespace

// Built with the C library's own off_t (see CMakeLists.txt): a 32-bit program
// built with 64-bit offsets calls open64, openat64 and pwrite64, the others
// open, openat and pwrite; both kinds are caught.
extern "C" {

// A 32-bit program built with 64-bit times calls __ioctl_time64 for ioctl.
#define KILLPOINT_IOCTL(name)                                                  \
    int name(int fd, unsigned long request, ...)                               \
    {                                                                          \
        va_list ap;                                                            \
        va_start(ap, request);                                                 \
        void *arg = va_arg(ap, void *);                                        \
        va_end(ap);                                                            \
        IoctlStep(fd, request);                                                \
        return Next<int (*)(int, unsigned long, void *)>(#name)(fd, request, arg); \
    }
KILLPOINT_IOCTL(ioctl)
KILLPOINT_IOCTL(__ioctl_time64)

ssize_t write(int fd, const void *data, size_t size)
{
    MtdStep(fd, "write");
    return Next<ssize_t (*)(int, const void *, size_t)>("write")(fd, data, size);
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
{
    MtdStep(fd, "write");
    return Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite")(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset)
{
    MtdStep(fd, "write");
    return Next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64")(fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec *iov, int count)
{
    MtdStep(fd, "write");
    return Next<ssize_t (*)(int, const struct iovec *, int)>("writev")(fd, iov, count);
}

int execve(const char *path, char *const argv[], char *const envp[])
{
    Step("exec", path);
    return Next<int (*)(const char *, char *const[], char *const[])>("execve")(path, argv, envp);
}

int execv(const char *path, char *const argv[])
{
    Step("exec", path);
    return Next<int (*)(const char *, char *const[])>("execv")(path, argv);
}

int execvp(const char *file, char *const argv[])
{
    Step("exec", file);
    return Next<int (*)(const char *, char *const[])>("execvp")(file, argv);
}

// The mode argument of an open call, which is there only when it creates.
#define KILLPOINT_MODE(flags, mode)                                            \
    mode_t mode = 0;                                                           \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                                     \
        va_list ap;                                                            \
        va_start(ap, flags);                                                   \
        mode = va_arg(ap, mode_t);                                             \
        va_end(ap);                                                            \
    }

int open(const char *path, int flags, ...)
{
    KILLPOINT_MODE(flags, mode);
    return OpenStep("openat", AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    KILLPOINT_MODE(flags, mode);
    return OpenStep("openat64", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    KILLPOINT_MODE(flags, mode);
    return OpenStep("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    KILLPOINT_MODE(flags, mode);
    return OpenStep("openat64", dirfd, path, flags, mode);
}

int link(const char *from, const char *to)
{
    if (InTmp(to)) {
        Step("file", to);
    }
    return Next<int (*)(const char *, const char *)>("link")(from, to);
}

int symlink(const char *from, const char *to)
{
    if (InTmp(to)) {
        Step("file", to);
    }
    return Next<int (*)(const char *, const char *)>("symlink")(from, to);
}

int rename(const char *from, const char *to)
{
    if (InTmp(to) || InTmp(from)) {
        Step("file", to);
    }
    return Next<int (*)(const char *, const char *)>("rename")(from, to);
}

int unlink(const char *path)
{
    if (InTmp(path)) {
        Step("file", path);
    }
    return Next<int (*)(const char *)>("unlink")(path);
}

}  // extern "C"
