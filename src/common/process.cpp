// Child processes: one starter (vfork and exec, with exec errors handed back
// through a close-on-exec pipe), one decoder of wait statuses, the shell
// runner, the argument-vector runner, and the reader of
// a command's first output line.
#include "common/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/io.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/util.h"

namespace {

constexpr size_t CMD_LIMIT = 512;  // a command line is shorter than this
constexpr int WORD_SLOTS = 30;
constexpr size_t WORD_SIZE = 64;  // a word is shorter than this
constexpr long FD_SCAN_LIMIT = 65536;

// The program that the argument-vector runner waits for, 0 while none.
std::atomic<long> g_lRunningProgram{0};

class RunningProgram {
public:
    explicit RunningProgram(pid_t pid) { g_lRunningProgram = static_cast<long>(pid); }
    ~RunningProgram() { g_lRunningProgram = 0; }
    RunningProgram(const RunningProgram &) = delete;
    RunningProgram &operator=(const RunningProgram &) = delete;
};

// The argument block: 31 slots of 64 bytes (30 words and the end of the
// vector), allocated per command.
class ArgBlock {
public:
    // 0, or the system error number when the block cannot be had.
    int Init()
    {
        m_pszSlots.reset(static_cast<char *>(calloc(WORD_SLOTS + 1, WORD_SIZE)));
        return m_pszSlots ? 0 : (errno != 0 ? errno : ENOMEM);
    }

    // Stores one word; -1 with the runner's message when it breaks a limit.
    int Add(const char *pszWord, size_t ulLen)
    {
        if (m_iCount >= WORD_SLOTS || ulLen >= WORD_SIZE) {
            UPDATE_LOG("Invalid argument: arg num %d arg len %d", m_iCount, static_cast<int>(ulLen));
            return -1;
        }
        char *pszSlot = m_pszSlots.get() + static_cast<size_t>(m_iCount) * WORD_SIZE;
        memcpy(pszSlot, pszWord, ulLen);
        pszSlot[ulLen] = '\0';
        m_apszArgv[m_iCount++] = pszSlot;
        return 0;
    }

    int Run()
    {
        m_apszArgv[m_iCount] = nullptr;
        return UPDATE_ExecArgv(m_apszArgv);
    }

private:
    struct FreeDeleter {
        void operator()(char *p) const { free(p); }
    };
    std::unique_ptr<char, FreeDeleter> m_pszSlots;
    char *m_apszArgv[WORD_SLOTS + 1] = {};
    int m_iCount = 0;
};

bool CheckLength(size_t ulLen)
{
    if (ulLen >= CMD_LIMIT) {
        UPDATE_LOG("Invalid argument: cmd len %d", static_cast<int>(ulLen));
        return false;
    }
    return true;
}

// Runs the words through one argument block: the first word that breaks a
// limit ends it with the runner's message.
int RunWords(const std::vector<std::string> &words)
{
    ArgBlock block;
    if (int iErr = block.Init(); iErr != 0) {
        return iErr;
    }
    for (const std::string &word : words) {
        if (block.Add(word.c_str(), word.size()) != 0) {
            return -1;
        }
    }
    return block.Run();
}

struct CHILD_S {
    pid_t pid;       // -1 when no child started
    int iStartErr;   // errno of the fork or pipe failure
    int iExecErr;    // errno of a failed exec, 0 when the program runs
};

// Starts the program with only descriptors 0, 1 and 2 inherited, and
// iKeepFd when it is not -1. The child uses only calls that are safe while it
// shares the parent's memory: it marks every other descriptor close-on-exec,
// execs, and on failure writes the error into the pipe and _exits.
CHILD_S StartChild(const char *pszPath, char *const apszArgv[], int iKeepFd = -1)
{
    CHILD_S stChild = {-1, 0, 0};
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        stChild.iStartErr = errno;
        return stChild;
    }
    UniqueFd readEnd(aiPipe[0]);
    UniqueFd writeEnd(aiPipe[1]);
    long lMaxFd = sysconf(_SC_OPEN_MAX);
    if (lMaxFd < 0 || lMaxFd > FD_SCAN_LIMIT) {
        lMaxFd = FD_SCAN_LIMIT;
    }
    const int iErrFd = writeEnd.get();

    pid_t pid = vfork();
    if (pid == 0) {
        if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int iFd = 3; iFd < lMaxFd; ++iFd) {
                (void)fcntl(iFd, F_SETFD, FD_CLOEXEC);
            }
        }
        if (iKeepFd >= 0) {
            (void)fcntl(iKeepFd, F_SETFD, 0);
        }
        execv(pszPath, apszArgv);
        int iErr = errno;
        if (write(iErrFd, &iErr, sizeof(iErr)) < 0) {
            // nothing left to tell
        }
        _exit(1);
    }
    if (pid < 0) {
        stChild.iStartErr = errno;
        return stChild;
    }
    stChild.pid = pid;
    writeEnd.reset();
    ssize_t n = UPDATE_FullRead(readEnd.get(), &stChild.iExecErr, sizeof(stChild.iExecErr));
    if (n != static_cast<ssize_t>(sizeof(stChild.iExecErr))) {
        stChild.iExecErr = 0;
    }
    return stChild;
}

// Waits for the child: its wait status, or -1 when waiting failed.
int WaitChild(pid_t pid, int *piStatus)
{
    for (;;) {
        pid_t waited = waitpid(pid, piStatus, 0);
        if (waited == pid) {
            return 0;
        }
        if (waited < 0 && errno == EINTR) {
            continue;
        }
        return -1;
    }
}

}  // namespace

int UPDATE_DecodeWaitStatus(int iStatus)
{
    if (WIFEXITED(iStatus)) {
        return WEXITSTATUS(iStatus);
    }
    return -1;
}

int UPDATE_ExecCmd(const char *pszCmd)
{
    return UPDATE_ExecCmdKeeping(pszCmd, -1);
}

int UPDATE_ExecCmdKeeping(const char *pszCmd, int iKeepFd)
{
    if (pszCmd == nullptr) {
        return -1;
    }
    char szShell[sizeof(UPDATE_PATH_SHELL)];
    memcpy(szShell, UPDATE_PATH_SHELL, sizeof(szShell));
    char szFlag[] = "-c";
    std::string cmd = pszCmd;
    char *apszArgv[] = {szShell, szFlag, &cmd[0], nullptr};
    CHILD_S stChild = StartChild(UPDATE_PATH_SHELL, apszArgv, iKeepFd);
    if (stChild.pid < 0) {
        return -1;
    }
    int iStatus = 0;
    if (WaitChild(stChild.pid, &iStatus) != 0 || stChild.iExecErr != 0) {
        return -1;
    }
    return UPDATE_DecodeWaitStatus(iStatus);
}

int UPDATE_ExecArgv(char *const apszArgv[])
{
    static char szEmpty[] = "";
    char *apszNone[] = {szEmpty, nullptr};
    char *const *apszRun = apszArgv != nullptr && apszArgv[0] != nullptr ? apszArgv : apszNone;

    CHILD_S stChild = StartChild(apszRun[0], apszRun);
    if (stChild.pid < 0) {
        UPDATE_LOG("Failed to vfork %s", strerror(stChild.iStartErr));
        return -1;
    }
    if (stChild.iExecErr != 0) {
        UPDATE_LOG("Failed to exe cmd %s", strerror(stChild.iExecErr));
    }

    const RunningProgram running(stChild.pid);
    // Stops and continuations are reported and waited through.
    for (;;) {
        int iStatus = 0;
        pid_t waited = waitpid(stChild.pid, &iStatus, WUNTRACED | WCONTINUED);
        if (waited < 0 && errno == EINTR) {
            continue;
        }
        if (waited != stChild.pid) {
            UPDATE_LOG("Failed to waitpid %s", strerror(errno));
            return -1;
        }
        if (WIFSTOPPED(iStatus)) {
            UPDATE_LOG("%d stopped by signal %d", static_cast<int>(stChild.pid), WSTOPSIG(iStatus));
            continue;
        }
        if (WIFCONTINUED(iStatus)) {
            UPDATE_LOG("%d continued by signal", static_cast<int>(stChild.pid));
            continue;
        }
        if (WIFSIGNALED(iStatus)) {
            UPDATE_LOG("%d killed by signal %d", static_cast<int>(stChild.pid), WTERMSIG(iStatus));
        }
        return UPDATE_DecodeWaitStatus(iStatus);
    }
}

int UPDATE_ExecArgs(const char *pszCmd)
{
    const char *pszLine = pszCmd != nullptr ? pszCmd : "";
    if (!CheckLength(strlen(pszLine))) {
        return -1;
    }
    return RunWords(UPDATE_SplitWords(pszLine, " \t"));
}

int UPDATE_ExecWords(const std::vector<std::string> &words)
{
    size_t ulLine = words.empty() ? 0 : words.size() - 1;  // the blanks between the words
    for (const std::string &word : words) {
        ulLine += word.size();
    }
    if (!CheckLength(ulLine)) {
        return -1;
    }
    return RunWords(words);
}

int UPDATE_ReadCmdLine(const char *pszCmd, char *pszLine, size_t ulSize)
{
    if (ulSize == 0) {
        return -1;
    }
    pszLine[0] = '\0';
    if (ulSize > static_cast<size_t>(INT32_MAX)) {
        ulSize = INT32_MAX;
    }
    // "e": the pipe's own descriptor is not inherited by later children.
    UniquePipe pipe(popen(pszCmd, "re"));
    if (!pipe) {
        return -1;
    }
    if (fgets(pszLine, static_cast<int>(ulSize), pipe.get()) == nullptr) {
        pszLine[0] = '\0';
        return -2;
    }
    return 0;
}

long UPDATE_RunningProgram()
{
    return g_lRunningProgram;
}

bool UPDATE_WordsFit(const std::vector<std::string> &words, std::string *pReason)
{
    // The runner's own order: the line first, then each word.
    size_t ulLine = words.empty() ? 0 : words.size() - 1;
    for (const std::string &word : words) {
        ulLine += word.size();
    }
    if (ulLine >= CMD_LIMIT) {
        *pReason = UPDATE_Format("cmd len %d (a command line is shorter than %u characters)", static_cast<int>(ulLine),
                                 static_cast<unsigned>(CMD_LIMIT));
        return false;
    }
    for (size_t i = 0; i < words.size(); ++i) {
        if (static_cast<int>(i) >= WORD_SLOTS || words[i].size() >= WORD_SIZE) {
            *pReason = UPDATE_Format("arg num %d arg len %d (at most %d words, each shorter than %u characters)",
                                     static_cast<int>(i), static_cast<int>(words[i].size()), WORD_SLOTS,
                                     static_cast<unsigned>(WORD_SIZE));
            return false;
        }
    }
    return true;
}
